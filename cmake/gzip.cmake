# cmake -DIN=file -DOUT=file.gz -P gzip.cmake
# gzip -9n: the best compression, and no name or time stamp in the header,
# so that the same input always gives the same bytes.
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9nc ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "gzip ${IN} failed: ${_result}")
endif()
