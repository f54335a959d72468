# SPDX-License-Identifier: BSD-3-Clause
# Installs the build tree into a temporary prefix, then configures, builds
# and runs the consumer program against it with find_package(tolm).
# Variables: BUILD_DIR (TOLM's build tree), SOURCE_DIR (the consumer), WORK_DIR,
# CONSUMER_FLAGS (compiler and linker flags the consumer needs, may be empty),
# EXAMPLES (the library's documentation, whose marked examples are built and
# run too), STATIC (the static libraries are installed too: their consumers
# are run as well).
file(REMOVE_RECURSE ${WORK_DIR})
file(COPY ${SOURCE_DIR}/ DESTINATION ${WORK_DIR}/src)
# Each example follows a line "<!-- name -->" in a fenced block.
file(READ ${EXAMPLES} examples)
foreach(name library_example.cpp library_example.c)
  string(FIND "${examples}" "<!-- ${name} -->" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${EXAMPLES} has no example ${name}")
  endif()
  string(SUBSTRING "${examples}" ${at} -1 rest)
  string(REGEX MATCH "```[a-z]*\n([^`]*)```" block "${rest}")
  file(WRITE ${WORK_DIR}/src/${name} "${CMAKE_MATCH_1}")
endforeach()
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${WORK_DIR}/src -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
run(${WORK_DIR}/build/c_consumer)
run(${WORK_DIR}/build/library_example)
run(${WORK_DIR}/build/library_example_c)
if(STATIC)
  run(${WORK_DIR}/build/consumer_static)
  run(${WORK_DIR}/build/c_consumer_static)
  # Linked statically: the programs must not need the shared libraries.
  foreach(program consumer_static c_consumer_static)
    execute_process(COMMAND objdump -p ${WORK_DIR}/build/${program} OUTPUT_VARIABLE headers)
    if(headers MATCHES "NEEDED +libtolm")
      message(FATAL_ERROR "${program} needs a shared TOLM library")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
