# SPDX-License-Identifier: BSD-3-Clause
# Installation: the program, the libraries, the public headers, a CMake
# package (find_package(tolm CONFIG)), a pkg-config file, and the manual
# pages and licence where they exist. Every file installed finds the others
# relative to itself, so an installed tree can be moved as a whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS TOLM RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# tolm::tolm and tolm::tolm_imageio are the shared libraries, or interface
# targets over the static ones in a static build. tolm::tolm_static and
# tolm::tolm_imageio_static are the static libraries wherever installed.
install(TARGETS tolm tolm_imageio EXPORT tolmTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(NOT TOLM_BUILD_SHARED OR TOLM_INSTALL_STATIC)
  install(TARGETS tolm_static tolm_imageio_static EXPORT tolmStaticTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(DIRECTORY include/tolm DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/tolm/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolm)

set(TOLM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolm)
install(EXPORT tolmTargets NAMESPACE tolm:: DESTINATION ${TOLM_CMAKE_DIR})
if(NOT TOLM_BUILD_SHARED OR TOLM_INSTALL_STATIC)
  install(EXPORT tolmStaticTargets NAMESPACE tolm:: DESTINATION ${TOLM_CMAKE_DIR})
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tolmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolmConfig.cmake INSTALL_DESTINATION ${TOLM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolmConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolmConfig.cmake ${PROJECT_BINARY_DIR}/tolmConfigVersion.cmake
  DESTINATION ${TOLM_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place (${pcfiledir}),
# so the file is right for any --prefix and any DESTDIR. A static link
# needs what the libraries are made of: the C++ runtime, the threads, and
# the image libraries, named in Libs.private rather than Requires.private
# because no public header includes theirs, so that --cflags and a shared
# link work without libpng's and libjpeg's development files.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TOLM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TOLM_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TOLM_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(TOLM_PC_PREFIX "\${pcfiledir}/${up}")
  set(TOLM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TOLM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(TOLM_PC_LIBS_PRIVATE "")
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
    string(APPEND TOLM_PC_LIBS_PRIVATE " -L${folder}")
  endif()
  string(APPEND TOLM_PC_LIBS_PRIVATE " -l${CMAKE_MATCH_1}")
endforeach()
string(APPEND TOLM_PC_LIBS_PRIVATE " -lstdc++ -lm -pthread")
string(STRIP "${TOLM_PC_LIBS_PRIVATE}" TOLM_PC_LIBS_PRIVATE)
set(TOLM_PC_LIBS "-L\${libdir} -ltolm_imageio -ltolm")
if(NOT TOLM_BUILD_SHARED)
  # Static libraries only: every link is a static one.
  string(APPEND TOLM_PC_LIBS " ${TOLM_PC_LIBS_PRIVATE}")
  set(TOLM_PC_LIBS_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tolm.pc.in ${PROJECT_BINARY_DIR}/tolm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tolm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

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
    install(FILES ${PROJECT_BINARY_DIR}/man/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  else()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()
if(TOLM_MAN_OUTPUTS)
  add_custom_target(tolm_man_pages ALL DEPENDS ${TOLM_MAN_OUTPUTS})
endif()

# The program's completion for bash, where bash-completion loads it by the
# command's name.
install(FILES ${PROJECT_SOURCE_DIR}/src/cli/completion.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME TOLM)

if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolm RENAME copyright)
endif()
