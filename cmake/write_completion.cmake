# Writes `PROGRAM completion SHELL_NAME` to OUTPUT; run by the build with
# cmake -P, so that the installed scripts are the program's own.
execute_process(COMMAND ${PROGRAM} completion ${SHELL_NAME}
  OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL_NAME} failed: ${status}")
endif()
