# SPDX-License-Identifier: BSD-3-Clause
# Packages of the installed tree: `cpack -G DEB` in the build folder makes
# one Debian package of everything `cmake --install` installs (the program,
# the libraries, the headers, the CMake and pkg-config files, the manual
# pages and whatever the bindings install), under /usr.
set(TOLM_PACKAGE_MAINTAINER "TOLM maintainers <maintainers@tolm.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME tolm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lossy still-image codec: the TOLM program and libraries")
set(CPACK_PACKAGE_CONTACT "${TOLM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The summary above is the first line of the Description field; this is
# the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "TOLM compresses photographs into TLM files and decodes them again.
This package holds the TOLM program, the shared and static libraries tolm
and tolm_imageio with their headers, CMake package and pkg-config file.")
# The run-time dependencies are read from the binaries by dpkg-shlibdeps;
# the package's own libraries are found in it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

include(CPack)
