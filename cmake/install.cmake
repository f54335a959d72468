# Installation: the program, the libraries, the public headers, a CMake
# package (find_package(tolm CONFIG)) and a pkg-config file.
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

# Image libraries a static tolm_imageio needs at link time.
set(TOLM_PC_REQUIRES_PRIVATE "")
if(TOLM_HAVE_PNG)
  string(APPEND TOLM_PC_REQUIRES_PRIVATE " libpng")
endif()
if(TOLM_HAVE_JPEG)
  string(APPEND TOLM_PC_REQUIRES_PRIVATE " libjpeg")
endif()
string(STRIP "${TOLM_PC_REQUIRES_PRIVATE}" TOLM_PC_REQUIRES_PRIVATE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tolm.pc.in ${PROJECT_BINARY_DIR}/tolm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tolm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
