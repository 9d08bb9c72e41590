# Fails when the committed list DOC differs from what TOOL prints for LIST.
execute_process(COMMAND ${TOOL} ${LIST} OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kavex-interop ${LIST} failed: ${status}")
endif()
file(READ ${DOC} committed)
if(NOT printed STREQUAL committed)
  message(FATAL_ERROR "${DOC} is out of date: kavex-interop ${LIST} > ${DOC}")
endif()
