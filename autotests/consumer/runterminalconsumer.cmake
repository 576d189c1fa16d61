# libvoterminal's install contract: the installed tree, moved elsewhere,
# serves a CMake consumer (find_package) and a pkg-config one.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DPROJECT_DIR=... -DPACKAGE=VoTerminal
#         -DPC_NAME=voterminal -DGENERATOR=... -DCXX=... -DPKG_CONFIG=... -P runterminalconsumer.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _result EQUAL 0)
    string(REPLACE ";" " " _command "${ARGN}")
    message(FATAL_ERROR "failed (${_result}): ${_command}\n${_out}")
  endif()
  set(RUN_OUTPUT "${_out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/elsewhere)
set(_prefix ${WORK_DIR}/elsewhere/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/staging)
file(RENAME ${WORK_DIR}/staging ${_prefix})

file(GLOB_RECURSE _private ${_prefix}/*voterminal*_p.h)
if(_private)
  message(FATAL_ERROR "private headers installed: ${_private}")
endif()

set(_cmakeBuild ${WORK_DIR}/cmake-consumer)
run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${_cmakeBuild} -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX}
  -DCMAKE_PREFIX_PATH=${_prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  -DVOTERMINAL_PACKAGE=${PACKAGE})
file(STRINGS ${_cmakeBuild}/CMakeCache.txt _dirLine REGEX "^${PACKAGE}_DIR:")
string(FIND "${_dirLine}" "${_prefix}/" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "find_package(${PACKAGE}) found ${_dirLine}, not the moved prefix")
endif()
run(${CMAKE_COMMAND} --build ${_cmakeBuild})
run(${_cmakeBuild}/voterminal-consumer)
string(FIND "${RUN_OUTPUT}" "got it" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "the CMake consumer said: ${RUN_OUTPUT}")
endif()

file(GLOB_RECURSE _pcFile ${_prefix}/*/${PC_NAME}.pc)
get_filename_component(_pcDir "${_pcFile}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${_pcDir})
run(${PKG_CONFIG} --cflags --libs ${PC_NAME})
string(STRIP "${RUN_OUTPUT}" _flags)
separate_arguments(_flags UNIX_COMMAND "${_flags}")
run(${CXX} -std=c++17 -fPIC ${PROJECT_DIR}/main.cpp ${_flags} -o ${WORK_DIR}/pc-consumer)
get_filename_component(_libDir "${_pcDir}" DIRECTORY)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${_libDir} ${WORK_DIR}/pc-consumer)
string(FIND "${RUN_OUTPUT}" "got it" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "the pkg-config consumer said: ${RUN_OUTPUT}")
endif()
message(STATUS "both consumers ran from the moved prefix")
