# SPDX-License-Identifier: BSD-3-Clause
# Debian packages of the installed tree: `cpack -G DEB` in the build folder
# makes one package of each install component (cmake/install.cmake), under
# /usr, split as the distribution splits a library:
#   libtolm0            the codec's shared library (named for its SONAME)
#   libtolm-imageio0    the image-file library
#   libtolm-dev         headers, the .so links, static libraries, pkg-config
#                       and CMake files
#   tolm                the program, its manual page, completion and magic entry
#   python3-tolm        the Python module (when built)
#   tolm-desktop        the gdk-pixbuf loader, MIME type and thumbnailer
#                       (when built)
#   tolm-imagemagick    the ImageMagick coder (when built)
#   tolm-qt, tolm-qt6   the Qt 5 and Qt 6 image plug-ins (when built)
#   tolm-vips           the libvips module (when built)
#   tolm-gimp           the GIMP file plug-in (when built)
# What each needs from the system is read from its binaries by
# dpkg-shlibdeps; what it needs of the others is declared here.
set(TOLM_PACKAGE_MAINTAINER "TOLM maintainers <maintainers@tolm.invalid>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME tolm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TOLM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install runs with the prefix /usr and the staging folder as DESTDIR,
# so that what is chosen by the prefix (the pkg-config files, the Python
# folder) is chosen for /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libtolm_imageio needs libtolm, which is made here, not installed: its
# package comes from the component's dependency below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# A program built against this version runs on any later one of the same
# SONAME.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

get_cmake_property(tolm_components COMPONENTS)
set(CPACK_COMPONENTS_ALL ${tolm_components})

# Summary (the Description's first line) and the rest, for each package.
set(tolm_about "TOLM codes photographs in 4 x 4 blocks: smooth, a short sum of patterns
cut from the image's own downscaled luminance, or raw, with static Huffman
codes; its files are TLM files.")
macro(tolm_package component summary details)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${TOLM_PACKAGE_${component}})
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${summary}\n${tolm_about}\n.\n${details}")
endmacro()
tolm_package(codec "lossy still-image codec for TLM files - shared library"
  "This package holds the codec's shared library, libtolm.")
set(CPACK_DEBIAN_CODEC_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_CODEC_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
tolm_package(imageio "lossy still-image codec for TLM files - image-file library"
  "This package holds libtolm_imageio: BMP, PNG, JPEG and PPM files and the
codec's file front ends.")
set(CPACK_DEBIAN_IMAGEIO_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_IMAGEIO_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_IMAGEIO_DEPENDS codec)
tolm_package(dev "lossy still-image codec for TLM files - development files"
  "This package holds the C and C++ headers, the links and static libraries,
the pkg-config files tolm and tolm-imageio and the CMake package.")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS codec imageio)
# The static image-file library links libpng and libjpeg again.
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "libpng-dev, libjpeg62-turbo-dev")
tolm_package(tools "lossy still-image codec for TLM files - command-line program"
  "This package holds the TOLM program, which encodes BMP, PNG, JPEG, PGM and
PPM images into TLM files and decodes them, with its manual page, its bash
completion and an entry for file(1).")
# The program carries the codec; it loads libpng and libjpeg for PNG and
# JPEG files only, and reads BMP and PPM files without them.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "libpng16-16, libjpeg62-turbo")
if(TARGET tolm_python)
  math(EXPR Python3_VERSION_MINOR_NEXT "${Python3_VERSION_MINOR} + 1")
  tolm_package(python "lossy still-image codec for TLM files - Python 3 module"
    "This package holds the module tolm for Python 3: numpy arrays to TLM files
and back, a Pillow plugin and batches on Dask.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR_NEXT}), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pil, python3-dask")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "libpng16-16, libjpeg62-turbo")
endif()
if(TARGET pixbufloader-tlm)
  tolm_package(desktop "lossy still-image codec for TLM files - desktop integration"
    "This package lets GTK programs and file managers' thumbnails open TLM
files: a gdk-pixbuf loader, the MIME type image/x-tlm and a thumbnailer
entry.")
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "shared-mime-info")
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "libgdk-pixbuf2.0-bin")
endif()
if(TARGET tolm_magick_coder)
  tolm_package(magick "lossy still-image codec for TLM files - ImageMagick coder"
    "This package lets ImageMagick's programs (convert, identify, mogrify) and
every program on its MagickCore library read and write TLM files; -quality N
chooses the rate-distortion encoder at quality N.")
endif()
if(TARGET tolm-imageformat)
  tolm_package(qt "lossy still-image codec for TLM files - Qt 5 image plug-in"
    "This package lets Qt 5 programs read and write TLM files through QImage,
QImageReader and QImageWriter: KDE's viewers, file managers' thumbnails and
editors among them.")
  set(CPACK_DEBIAN_QT_PACKAGE_SECTION kde)
  # KDE's file managers choose a thumbnailer by the MIME type, which the
  # desktop package registers.
  if(TARGET pixbufloader-tlm)
    set(CPACK_DEBIAN_QT_PACKAGE_RECOMMENDS ${TOLM_PACKAGE_desktop})
  endif()
endif()
if(TARGET tolm-imageformat6)
  tolm_package(qt6 "lossy still-image codec for TLM files - Qt 6 image plug-in"
    "This package lets Qt 6 programs read and write TLM files through QImage,
QImageReader and QImageWriter.")
  set(CPACK_DEBIAN_QT6_PACKAGE_SECTION kde)
  if(TARGET pixbufloader-tlm)
    set(CPACK_DEBIAN_QT6_PACKAGE_RECOMMENDS ${TOLM_PACKAGE_desktop})
  endif()
endif()
if(TARGET vips-tlm)
  tolm_package(vips "lossy still-image codec for TLM files - libvips module"
    "This package lets libvips and its tools (vips, vipsheader, vipsthumbnail)
and bindings read and write TLM files: tlmload, tlmload_buffer, tlmload_source,
tlmsave, tlmsave_buffer and tlmsave_target; Q=N chooses the rate-distortion
encoder at quality N.")
  set(CPACK_DEBIAN_VIPS_PACKAGE_SECTION libs)
endif()
if(TARGET file-tlm)
  tolm_package(gimp "lossy still-image codec for TLM files - GIMP plug-in"
    "This package lets GIMP open and export TLM files, interactively and from
scripts.")
  set(CPACK_DEBIAN_GIMP_PACKAGE_DEPENDS "gimp (>= 2.10)")
endif()

# A runtime library's package registers it with the dynamic loader through
# the ldconfig trigger (cmake/debian/triggers); the maintainer scripts that
# would call ldconfig themselves are taken out once the packages are made.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/without_ldconfig_scripts.cmake)

include(CPack)
