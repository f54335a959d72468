# Installation: the libraries, the public headers, the program, a CMake
# package (find_package(tolm CONFIG)) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tolm tolm_imageio EXPORT tolmTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS TOLM RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/tolm DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/tolm/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolm)

set(TOLM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolm)
install(EXPORT tolmTargets NAMESPACE tolm:: DESTINATION ${TOLM_CMAKE_DIR})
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
