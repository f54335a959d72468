# SPDX-License-Identifier: BSD-3-Clause
# Installs one component into a fresh prefix as `cmake --install` does for a
# user, and checks that it put FILE (relative to the prefix) there.
# Variables: BUILD_DIR, PREFIX, COMPONENT, FILE.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component ${COMPONENT}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install --component ${COMPONENT} failed (${status}):\n${out}\n${err}")
endif()
if(IS_ABSOLUTE ${FILE})
  message(FATAL_ERROR "${FILE} is not relative to the install prefix")
endif()
if(NOT EXISTS ${PREFIX}/${FILE})
  message(FATAL_ERROR "the install left out ${FILE}:\n${out}")
endif()
