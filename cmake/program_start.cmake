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

# Makes TARGET (the program, or a module that carries the static
# image-file library, such as the Python extension) load libpng and libjpeg
# by their sonames when it first needs them, rather than at start: the
# object comes before the static image-file library, whose own tables are
# then never linked, nor, with --as-needed, the libraries. Sets
# TOLM_IMAGE_LIBRARIES_LOADED in the caller's scope.
function(tolm_load_image_libraries target)
  set(TOLM_IMAGE_LIBRARIES_LOADED OFF PARENT_SCOPE)
  if(NOT TOLM_LOAD_IMAGE_LIBRARIES OR TOLM_PROGRAM_PLAIN_LINKS OR NOT (TOLM_HAVE_PNG OR TOLM_HAVE_JPEG))
    return()
  endif()
  if(TOLM_HAVE_PNG)
    tolm_soname(png_soname "${PNG_LIBRARY}")
    if(NOT png_soname)
      return()
    endif()
  endif()
  if(TOLM_HAVE_JPEG)
    tolm_soname(jpeg_soname "${JPEG_LIBRARY}")
    if(NOT jpeg_soname)
      return()
    endif()
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/imageio/image_libraries_loaded.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  if(TOLM_HAVE_PNG)
    target_compile_definitions(${target} PRIVATE TOLM_HAVE_PNG TOLM_PNG_SONAME="${png_soname}")
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:PNG::PNG,INTERFACE_INCLUDE_DIRECTORIES>)
  endif()
  if(TOLM_HAVE_JPEG)
    target_compile_definitions(${target} PRIVATE TOLM_HAVE_JPEG TOLM_JPEG_SONAME="${jpeg_soname}")
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:JPEG::JPEG,INTERFACE_INCLUDE_DIRECTORIES>)
  endif()
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  set(TOLM_IMAGE_LIBRARIES_LOADED ON PARENT_SCOPE)
  set(TOLM_PNG_SONAME "${png_soname}" PARENT_SCOPE)
  set(TOLM_JPEG_SONAME "${jpeg_soname}" PARENT_SCOPE)
endfunction()

tolm_load_image_libraries(TOLM)
if(TOLM_IMAGE_LIBRARIES_LOADED)
  list(APPEND TOLM_PROGRAM_UNNEEDED libpng libjpeg libz)
  message(STATUS "TOLM: the program loads ${TOLM_PNG_SONAME} ${TOLM_JPEG_SONAME} when it first needs them")
elseif(TOLM_HAVE_PNG OR TOLM_HAVE_JPEG)
  message(STATUS "TOLM: the program links libpng and libjpeg")
endif()
