# The terminal benchmark at tiny sizes: every mode runs and succeeds.
set(_input ${WORK}/voterminal-smoke.txt)
execute_process(COMMAND ${BENCH} generate short-lines 200000 OUTPUT_FILE ${_input} RESULT_VARIABLE _r)
if(NOT _r EQUAL 0)
  message(FATAL_ERROR "generate failed")
endif()
foreach(_args "parse;vterm;${_input}" "parse;tsm;${_input}" "parse;screen;${_input}"
    "expect;device;1000000" "expect;expect;1000000" "expect;screen;1000000" "start;bare;3" "start;terminal;3")
  execute_process(COMMAND ${BENCH} ${_args} RESULT_VARIABLE _r OUTPUT_VARIABLE _out)
  if(NOT _r EQUAL 0)
    message(FATAL_ERROR "voterminal-bench ${_args} failed: ${_out}")
  endif()
  message(STATUS "${_out}")
endforeach()
