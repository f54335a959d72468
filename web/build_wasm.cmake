# SPDX-License-Identifier: BSD-3-Clause
# Builds the WebAssembly tree for a native build's tests:
#   cmake -DEMCMAKE=... -DSOURCE_DIR=... -DWASM_DIR=... -P build_wasm.cmake
# It is configured once, with the documented commands; after that its own
# build re-runs its configuration when the CMake files change.
if(NOT EXISTS ${WASM_DIR}/CMakeCache.txt)
  execute_process(COMMAND ${EMCMAKE} ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WASM_DIR} -DCMAKE_BUILD_TYPE=Release
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${WASM_DIR}/CMakeCache.txt)
    message(FATAL_ERROR "emcmake could not configure the WebAssembly build in ${WASM_DIR}")
  endif()
endif()
# Four jobs of its own: the outer make's job server does not reach a
# command CMake runs.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS ${CMAKE_COMMAND} --build ${WASM_DIR} -j 4
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the WebAssembly build in ${WASM_DIR} failed")
endif()
