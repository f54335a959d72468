# SPDX-License-Identifier: BSD-3-Clause
# Installs the desktop component into a fresh prefix as `cmake --install`
# does for a user, then checks that every file is where gdk-pixbuf, the MIME
# database, file managers and ImageMagick look for it, that the install
# built the prefix's MIME database, and that the installed module loads.
# Variables: BUILD_DIR, PREFIX, MODULEDIR (relative to the prefix, or
# absolute), QUERY_LOADERS, PRELOAD (as for query_loaders.cmake).
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component desktop
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}\n${err}")
endif()
if(IS_ABSOLUTE ${MODULEDIR})
  message(FATAL_ERROR "the module folder ${MODULEDIR} is not relative to the install prefix")
endif()
set(module ${PREFIX}/${MODULEDIR}/libpixbufloader-tlm.so)
foreach(file ${module} ${PREFIX}/share/mime/packages/tolm.xml ${PREFIX}/share/mime/mime.cache
             ${PREFIX}/share/thumbnailers/tolm.thumbnailer)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "the install left out ${file}:\n${out}")
  endif()
endforeach()
file(READ ${PREFIX}/share/mime/types types)
if(NOT types MATCHES "image/x-tlm")
  message(FATAL_ERROR "the MIME database of ${PREFIX} lacks image/x-tlm")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DQUERY_LOADERS=${QUERY_LOADERS} -DMODULE=${module}
                        -DOUTPUT=${PREFIX}/loaders.cache -DPRELOAD=${PRELOAD} -P ${CMAKE_CURRENT_LIST_DIR}/query_loaders.cmake
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed module does not load:\n${err}")
endif()
