# SPDX-License-Identifier: BSD-3-Clause
# Runs examples/encode_png on a PNG of the sample image and compares its
# output with what TOLM writes for the sample BMP.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}\n${err}")
  endif()
endfunction()
file(COPY ${SAMPLE} DESTINATION ${WORK_DIR})
get_filename_component(name ${SAMPLE} NAME)
run(${PYTHON} ${SCRIPTS}/bmp_to_png.py ${name} sample.png)
run(${EXAMPLE} sample.png from_png.tlm)
run(${TOLM} e ${name} from_bmp.tlm)
file(SHA256 ${WORK_DIR}/from_png.tlm png_digest)
file(SHA256 ${WORK_DIR}/from_bmp.tlm bmp_digest)
if(NOT png_digest STREQUAL bmp_digest)
  message(FATAL_ERROR "the PNG example wrote other bytes than the BMP encode")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
