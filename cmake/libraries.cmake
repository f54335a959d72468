# SPDX-License-Identifier: BSD-3-Clause
# The targets of one library NAME whose sources are in the object library
# NAME_objects:
#   NAME_static  the static library (libNAME.a), with every internal symbol:
#                what the program, the tests, the benchmarks and the
#                fuzzers link;
#   NAME         what applications link: the shared library libNAME.so.MAJOR
#                made from the same objects, exporting only the functions
#                the public headers mark TOLM_API (TOLM_BUILD_SHARED), or
#                else an interface target over NAME_static.
# The objects are compiled once, with their symbols hidden and as
# position-independent code wherever the platform has shared libraries, so
# that the static library can also go into another shared object.
set(TOLM_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/exports.map)

function(tolm_library name)
  set(objects ${name}_objects)
  set_target_properties(${objects} PROPERTIES
    POSITION_INDEPENDENT_CODE ${TOLM_SHARED_SUPPORTED}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${objects} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
  target_compile_options(${objects} PRIVATE ${TOLM_WARNINGS})

  set(public_includes $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
      $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  add_library(${name}_static STATIC $<TARGET_OBJECTS:${objects}>)
  set_target_properties(${name}_static PROPERTIES OUTPUT_NAME ${name})
  target_include_directories(${name}_static PUBLIC ${public_includes})

  if(TOLM_BUILD_SHARED)
    add_library(${name} SHARED $<TARGET_OBJECTS:${objects}>)
    set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                             LINK_DEPENDS ${TOLM_EXPORT_MAP})
    target_include_directories(${name} PUBLIC ${public_includes})
    # The library's helper threads outlive every call: it stays loaded once
    # loaded, so that no dlclose can take their code from under them.
    target_link_options(${name} PRIVATE -Wl,--version-script=${TOLM_EXPORT_MAP} -Wl,-z,nodelete)
    # Every symbol resolved when the library is made, not when it is loaded;
    # the sanitizers' runtimes come with the program, so their builds cannot.
    if(NOT TOLM_SANITIZE AND NOT TOLM_SANITIZE_THREAD AND NOT TOLM_BUILD_FUZZERS)
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${name}_static)
  endif()
endfunction()

# A dependency of the library's implementation: the objects compile against
# it, and the static and the shared library link it.
function(tolm_link_private name)
  target_link_libraries(${name}_objects PRIVATE ${ARGN})
  target_link_libraries(${name}_static PRIVATE ${ARGN})
  if(TOLM_BUILD_SHARED)
    target_link_libraries(${name} PRIVATE ${ARGN})
  endif()
endfunction()
