# SPDX-License-Identifier: BSD-3-Clause
# Writes a gdk-pixbuf loader cache that names one module.
# Variables: QUERY_LOADERS (gdk-pixbuf-query-loaders), MODULE, OUTPUT,
# PRELOAD (libraries the program needs first, ":"-separated, may be empty).
set(env "")
if(PRELOAD)
  set(env ${CMAKE_COMMAND} -E env LD_PRELOAD=${PRELOAD} ASAN_OPTIONS=detect_leaks=0)
endif()
execute_process(COMMAND ${env} ${QUERY_LOADERS} ${MODULE} OUTPUT_VARIABLE cache ERROR_VARIABLE err
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT cache MATCHES "\"image/x-tlm\"")
  message(FATAL_ERROR "${QUERY_LOADERS} ${MODULE} gave no TLM loader (${status}):\n${cache}\n${err}")
endif()
file(WRITE ${OUTPUT} "${cache}")
