# SPDX-License-Identifier: BSD-3-Clause
# Installation: the program, the libraries, the public headers, a CMake
# package (find_package(tolm CONFIG)), pkg-config files, and the manual
# pages and licence where they exist. Every file installed finds the others
# relative to itself, so an installed tree can be moved as a whole.
#
# Each file belongs to one install component, and each component is one
# Debian package (cmake/package.cmake): `codec` and `imageio` the two runtime
# libraries, `dev` what a program is built with, `tools` the program; the
# bindings add `python`, `desktop` and `magick`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The Debian package of each component, by the distribution's names: a
# runtime library's package is named for its SONAME.
set(TOLM_PACKAGE_codec libtolm${PROJECT_VERSION_MAJOR})
set(TOLM_PACKAGE_imageio libtolm-imageio${PROJECT_VERSION_MAJOR})
set(TOLM_PACKAGE_dev libtolm-dev)
set(TOLM_PACKAGE_tools tolm)
set(TOLM_PACKAGE_python python3-tolm)
set(TOLM_PACKAGE_desktop tolm-desktop)
set(TOLM_PACKAGE_magick tolm-imagemagick)
set(TOLM_PACKAGE_qt tolm-qt)
set(TOLM_PACKAGE_qt6 tolm-qt6)
set(TOLM_PACKAGE_vips tolm-vips)
set(TOLM_PACKAGE_gimp tolm-gimp)

install(TARGETS TOLM RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# tolm::tolm and tolm::tolm_imageio are the shared libraries, or interface
# targets over the static ones in a static build. tolm::tolm_static and
# tolm::tolm_imageio_static are the static libraries wherever installed.
# The runtime files (libtolm.so.0 and the file it names) are the library's
# own component, the link a program is built against (libtolm.so) goes with
# the headers.
install(TARGETS tolm EXPORT tolmTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT codec NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tolm_imageio EXPORT tolmTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT imageio NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(NOT TOLM_BUILD_SHARED OR TOLM_INSTALL_STATIC)
  install(TARGETS tolm_static tolm_imageio_static EXPORT tolmStaticTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(DIRECTORY include/tolm DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/tolm/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolm COMPONENT dev)

set(TOLM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolm)
install(EXPORT tolmTargets NAMESPACE tolm:: DESTINATION ${TOLM_CMAKE_DIR} COMPONENT dev)
if(NOT TOLM_BUILD_SHARED OR TOLM_INSTALL_STATIC)
  install(EXPORT tolmStaticTargets NAMESPACE tolm:: DESTINATION ${TOLM_CMAKE_DIR} COMPONENT dev)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tolmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolmConfig.cmake INSTALL_DESTINATION ${TOLM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolmConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolmConfig.cmake ${PROJECT_BINARY_DIR}/tolmConfigVersion.cmake
  DESTINATION ${TOLM_CMAKE_DIR} COMPONENT dev)

# Installs FILES into DESTINATION (relative to the prefix) from SYSTEM_DIR
# when the install goes under /usr, where the distribution's own files are,
# and from RELOCATABLE_DIR under any other prefix. The choice is made when
# installing, since `cmake --install --prefix` and the packages pick the
# prefix then.
function(tolm_install_by_prefix component destination system_dir relocatable_dir)
  set(names "")
  foreach(name IN LISTS ARGN)
    string(APPEND names " \"${name}\"")
  endforeach()
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(tolm_from \"${system_dir}\")
    else()
      set(tolm_from \"${relocatable_dir}\")
    endif()
    set(tolm_files \"\")
    foreach(tolm_name ${names})
      list(APPEND tolm_files \"\${tolm_from}/\${tolm_name}\")
    endforeach()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE FILES \${tolm_files})
  " COMPONENT ${component})
endfunction()

# pkg-config: tolm.pc is the codec alone, tolm-imageio.pc the image-file
# library over it. Under /usr the files name the system's folders, which
# pkg-config then leaves out of the flags it gives; under any other prefix
# they find it from their own place (${pcfiledir}), so that they are right
# for any --prefix and any DESTDIR, and for a tree moved after installing.
# A static link needs what each library is made of: the C++ runtime and
# the threads for both, libpng and libjpeg for the image files, named in
# Libs.private rather than Requires.private because no public header
# includes theirs, so that --cflags and a shared link work without their
# development files.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(pc_relocatable_prefix "${CMAKE_INSTALL_PREFIX}")
  set(pc_relocatable_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(pc_relocatable_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(pc_relocatable_prefix "\${pcfiledir}/${up}")
  set(pc_relocatable_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(pc_relocatable_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(pc_system_prefix "/usr")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(pc_system_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(pc_system_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(pc_system_libdir "${pc_system_LIBDIR}")
set(pc_system_includedir "${pc_system_INCLUDEDIR}")

set(TOLM_PC_RUNTIME "-lstdc++ -lm -pthread")
set(TOLM_PC_IMAGE_LIBS "")
set(image_libraries "")
if(TOLM_HAVE_PNG)
  list(APPEND image_libraries ${PNG_LIBRARIES})
endif()
if(TOLM_HAVE_JPEG)
  list(APPEND image_libraries ${JPEG_LIBRARIES})
endif()
foreach(library IN LISTS image_libraries)
  get_filename_component(file "${library}" NAME)
  get_filename_component(folder "${library}" DIRECTORY)
  if(NOT file MATCHES "^lib([^.]+)\\.(so|a)")
    continue()
  endif()
  if(folder AND NOT folder IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    string(APPEND TOLM_PC_IMAGE_LIBS " -L${folder}")
  endif()
  string(APPEND TOLM_PC_IMAGE_LIBS " -l${CMAKE_MATCH_1}")
endforeach()
string(STRIP "${TOLM_PC_IMAGE_LIBS} ${TOLM_PC_RUNTIME}" TOLM_PC_IMAGEIO_PRIVATE)
set(TOLM_PC_CODEC_LIBS "-L\${libdir} -ltolm")
set(TOLM_PC_CODEC_PRIVATE "${TOLM_PC_RUNTIME}")
set(TOLM_PC_IMAGEIO_LIBS "-L\${libdir} -ltolm_imageio")
if(NOT TOLM_BUILD_SHARED)
  # Static libraries only: every link is a static one.
  string(APPEND TOLM_PC_CODEC_LIBS " ${TOLM_PC_CODEC_PRIVATE}")
  string(APPEND TOLM_PC_IMAGEIO_LIBS " ${TOLM_PC_IMAGEIO_PRIVATE}")
  set(TOLM_PC_CODEC_PRIVATE "")
  set(TOLM_PC_IMAGEIO_PRIVATE "")
endif()
foreach(kind system relocatable)
  set(TOLM_PC_PREFIX "${pc_${kind}_prefix}")
  set(TOLM_PC_LIBDIR "${pc_${kind}_libdir}")
  set(TOLM_PC_INCLUDEDIR "${pc_${kind}_includedir}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tolm.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${kind}/tolm.pc @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tolm-imageio.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${kind}/tolm-imageio.pc
                 @ONLY)
endforeach()
tolm_install_by_prefix(dev ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${PROJECT_BINARY_DIR}/pkgconfig/system
                       ${PROJECT_BINARY_DIR}/pkgconfig/relocatable tolm.pc tolm-imageio.pc)

# Manual pages kept as docs/NAME.SECTION, compressed as Debian keeps them.
file(GLOB TOLM_MAN_PAGES ${PROJECT_SOURCE_DIR}/docs/*.[1-8])
find_program(TOLM_GZIP gzip)
foreach(page IN LISTS TOLM_MAN_PAGES)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\." "" section ${name})
  if(TOLM_GZIP)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${TOLM_GZIP} -9 -n -c ${page} > ${PROJECT_BINARY_DIR}/man/${name}.gz
      DEPENDS ${page} VERBATIM)
    list(APPEND TOLM_MAN_OUTPUTS ${PROJECT_BINARY_DIR}/man/${name}.gz)
    install(FILES ${PROJECT_BINARY_DIR}/man/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
  else()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
  endif()
endforeach()
if(TOLM_MAN_OUTPUTS)
  add_custom_target(tolm_man_pages ALL DEPENDS ${TOLM_MAN_OUTPUTS})
endif()

# The program's completion for bash, where bash-completion loads it by the
# command's name, and the entry that lets file(1) tell a TLM file
# (`file -m .../tolm.magic`; docs/packaging.md).
install(FILES ${PROJECT_SOURCE_DIR}/src/cli/completion.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME TOLM COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/tolm.magic DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/tolm COMPONENT tools)

# Every package carries the licence, as a machine-readable copyright file,
# and the changelog, in its own documentation folder. A component's folder
# is named for its package, so that an install and the packages hold the
# same files.
set(TOLM_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/debian/changelog.gz)
if(TOLM_GZIP)
  add_custom_command(OUTPUT ${TOLM_CHANGELOG_GZ}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
    COMMAND ${TOLM_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${TOLM_CHANGELOG_GZ}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog VERBATIM)
  add_custom_target(tolm_changelog ALL DEPENDS ${TOLM_CHANGELOG_GZ})
endif()
function(tolm_install_package_docs component)
  set(folder ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TOLM_PACKAGE_${component}})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${folder} COMPONENT ${component})
  if(TOLM_GZIP)
    install(FILES ${TOLM_CHANGELOG_GZ} DESTINATION ${folder} COMPONENT ${component})
  endif()
endfunction()
foreach(component codec imageio dev tools)
  tolm_install_package_docs(${component})
endforeach()
