# SPDX-License-Identifier: BSD-3-Clause
# Installs the vips component into a fresh prefix, as `cmake --install` does
# for a user, and makes HOME a libvips home (VIPSHOME) whose module folder is
# the installed one, so that the tests' libvips loads the installed module
# and no other. libvips says where it searches when asked for its info.
# Variables: BUILD_DIR, PREFIX, MODULEDIR (relative to the prefix), HOME, VIPS.
file(REMOVE_RECURSE ${PREFIX} ${HOME})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component vips
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install --component vips failed (${status}):\n${out}\n${err}")
endif()
if(IS_ABSOLUTE ${MODULEDIR})
  message(FATAL_ERROR "the module folder ${MODULEDIR} is not relative to the install prefix")
endif()
if(NOT EXISTS ${PREFIX}/${MODULEDIR}/vips-tlm.so)
  message(FATAL_ERROR "the install left out ${MODULEDIR}/vips-tlm.so:\n${out}")
endif()
file(MAKE_DIRECTORY ${HOME})
execute_process(COMMAND ${CMAKE_COMMAND} -E env VIPSHOME=${HOME} G_MESSAGES_DEBUG=VIPS ${VIPS} --version
                OUTPUT_VARIABLE info ERROR_VARIABLE info)
if(NOT info MATCHES "searching \"([^\"]*/vips-modules-[0-9.]+)\"")
  message(FATAL_ERROR "libvips does not say where it looks for modules:\n${info}")
endif()
get_filename_component(parent ${CMAKE_MATCH_1} DIRECTORY)
file(MAKE_DIRECTORY ${parent})
file(CREATE_LINK ${PREFIX}/${MODULEDIR} ${CMAKE_MATCH_1} SYMBOLIC)
