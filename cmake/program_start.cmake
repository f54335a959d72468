# SPDX-License-Identifier: BSD-3-Clause
# What the TOLM program pays for before its work starts. A decode of a small
# file is over in a few million instructions, so the dynamic loader's work
# for the libraries a run does not use would be a large share of it:
#   - the C++ runtime is linked into the program (the libraries that
#     applications link keep using the system's);
#   - libpng and libjpeg are loaded by their fixed sonames when a PNG or
#     JPEG file is first read or written (src/imageio/image_libraries_loaded.cpp),
#     so they, and zlib with libpng, still come from the system with its
#     updates, but a run on BMP files never maps them.
# The sanitizers' builds keep the plain links: their runtimes expect them.
option(TOLM_LOAD_IMAGE_LIBRARIES "The TOLM program loads libpng and libjpeg when it first needs them" ON)

# The soname a shared library is loaded by: its SONAME entry, else its file
# name up to the major version; empty for a static library.
function(tolm_soname out library)
  set(name "")
  get_filename_component(real "${library}" REALPATH)
  if(real MATCHES "\\.so(\\.|$)")
    if(CMAKE_READELF)
      execute_process(COMMAND ${CMAKE_READELF} -d "${real}" OUTPUT_VARIABLE dynamic ERROR_QUIET RESULT_VARIABLE failed)
      if(NOT failed AND dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
        set(name "${CMAKE_MATCH_1}")
      endif()
    endif()
    get_filename_component(file "${real}" NAME)
    if(NOT name AND file MATCHES "^(lib[^.]+\\.so\\.[0-9]+)")
      set(name "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

set(TOLM_PROGRAM_PLAIN_LINKS OFF)
if(TOLM_SANITIZE OR TOLM_SANITIZE_THREAD OR TOLM_BUILD_FUZZERS OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(TOLM_PROGRAM_PLAIN_LINKS ON)
endif()

# The libraries the program must not need at start, for its test.
set(TOLM_PROGRAM_UNNEEDED "")
if(NOT TOLM_PROGRAM_PLAIN_LINKS AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_link_options(TOLM PRIVATE -static-libstdc++ -static-libgcc)
  list(APPEND TOLM_PROGRAM_UNNEEDED libstdc++ libgcc_s)
endif()

if(TOLM_LOAD_IMAGE_LIBRARIES AND NOT TOLM_PROGRAM_PLAIN_LINKS AND (TOLM_HAVE_PNG OR TOLM_HAVE_JPEG))
  set(loaded ON)
  if(TOLM_HAVE_PNG)
    tolm_soname(TOLM_PNG_SONAME "${PNG_LIBRARY}")
    if(NOT TOLM_PNG_SONAME)
      set(loaded OFF)
    endif()
  endif()
  if(TOLM_HAVE_JPEG)
    tolm_soname(TOLM_JPEG_SONAME "${JPEG_LIBRARY}")
    if(NOT TOLM_JPEG_SONAME)
      set(loaded OFF)
    endif()
  endif()
  if(loaded)
    # The object comes before the static image-file library, whose own
    # tables are then never linked, nor, with --as-needed, the libraries.
    target_sources(TOLM PRIVATE src/imageio/image_libraries_loaded.cpp)
    target_include_directories(TOLM PRIVATE ${PROJECT_SOURCE_DIR}/src)
    if(TOLM_HAVE_PNG)
      target_compile_definitions(TOLM PRIVATE TOLM_HAVE_PNG TOLM_PNG_SONAME="${TOLM_PNG_SONAME}")
      target_include_directories(TOLM PRIVATE $<TARGET_PROPERTY:PNG::PNG,INTERFACE_INCLUDE_DIRECTORIES>)
    endif()
    if(TOLM_HAVE_JPEG)
      target_compile_definitions(TOLM PRIVATE TOLM_HAVE_JPEG TOLM_JPEG_SONAME="${TOLM_JPEG_SONAME}")
      target_include_directories(TOLM PRIVATE $<TARGET_PROPERTY:JPEG::JPEG,INTERFACE_INCLUDE_DIRECTORIES>)
    endif()
    target_link_options(TOLM PRIVATE -Wl,--as-needed)
    target_link_libraries(TOLM PRIVATE ${CMAKE_DL_LIBS})
    list(APPEND TOLM_PROGRAM_UNNEEDED libpng libjpeg libz)
    message(STATUS "TOLM: the program loads ${TOLM_PNG_SONAME} ${TOLM_JPEG_SONAME} when it first needs them")
  else()
    message(STATUS "TOLM: the program links libpng and libjpeg: no soname found to load them by")
  endif()
endif()
