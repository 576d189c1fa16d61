# Installs the build into a fresh prefix, moves the prefix elsewhere, checks
# that no installed file names the build directory, and then builds and runs
# the consumer in project/ twice: with find_package() and with pkg-config.
# Both find the German catalogue installed in the moved prefix.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DPROJECT_DIR=... -DPACKAGE=VoPty
#         -DPC_NAME=vopty -DTEXT_DOMAIN=vopty5 -DQT_PC=Qt5Core -DGENERATOR=...
#         -DCXX=... [-DOBJCOPY=...] [-DPKG_CONFIG=...] -P runconsumer.cmake

foreach(_var BUILD_DIR WORK_DIR PROJECT_DIR PACKAGE PC_NAME TEXT_DOMAIN GENERATOR CXX)
  if(NOT ${_var})
    message(FATAL_ERROR "runconsumer.cmake needs -D${_var}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _result EQUAL 0)
    string(REPLACE ";" " " _command "${ARGN}")
    message(FATAL_ERROR "failed (${_result}): ${_command}\n${_out}")
  endif()
  set(RUN_OUTPUT "${_out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(_staging ${WORK_DIR}/staging)
set(_prefix ${WORK_DIR}/elsewhere/prefix)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_staging})
file(MAKE_DIRECTORY ${WORK_DIR}/elsewhere)
file(RENAME ${_staging} ${_prefix})

# No installed file may name the build tree (the staging prefix lies inside
# it too). Debug information names it by nature, so binaries are searched
# with that stripped; what remains (runtime paths, strings) must not.
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" _buildPattern "${BUILD_DIR}")
file(GLOB_RECURSE _installed LIST_DIRECTORIES false ${_prefix}/*)
set(_offenders)
foreach(_file IN LISTS _installed)
  if(IS_SYMLINK ${_file})
    continue()
  endif()
  set(_searched ${_file})
  file(READ ${_file} _magic LIMIT 4 HEX)
  if(_magic STREQUAL "7f454c46")
    if(NOT OBJCOPY)
      message(FATAL_ERROR "no objcopy to strip debug information from ${_file}")
    endif()
    set(_searched ${WORK_DIR}/stripped.bin)
    run(${OBJCOPY} --strip-debug ${_file} ${_searched})
  endif()
  file(STRINGS ${_searched} _hits REGEX "${_buildPattern}")
  if(_hits)
    list(GET _hits 0 _first)
    list(APPEND _offenders "${_file}: ${_first}")
  endif()
endforeach()
file(REMOVE ${WORK_DIR}/stripped.bin)
if(_offenders)
  list(JOIN _offenders "\n  " _shown)
  message(FATAL_ERROR "installed files name the build directory ${BUILD_DIR}:\n  ${_shown}")
endif()

# The library's messages in German, from the catalogue of the moved prefix:
# with it in place, and English once it is gone, so the text cannot have come
# from another installation. The program binds nothing itself; one that does
# keeps its own choice (here a folder with no catalogue).
file(GLOB_RECURSE _catalogue ${_prefix}/${TEXT_DOMAIN}.mo)
list(FILTER _catalogue INCLUDE REGEX "/de/LC_MESSAGES/[^/]*$")
if(NOT _catalogue)
  message(FATAL_ERROR "no German catalogue ${TEXT_DOMAIN}.mo under ${_prefix}")
endif()
function(check_error_text consumer expected)
  foreach(_catalogueThere TRUE FALSE)
    if(NOT _catalogueThere)
      file(RENAME ${_catalogue} ${_catalogue}.away)
      set(expected "Error opening PTY")
    endif()
    run(${CMAKE_COMMAND} -E env LANGUAGE=de LC_ALL=C.UTF-8 ${ARGN} ${consumer} --error-text)
    if(NOT _catalogueThere)
      file(RENAME ${_catalogue}.away ${_catalogue})
    endif()
    string(FIND "${RUN_OUTPUT}" "${expected}\n" _at)
    if(_at EQUAL -1)
      message(FATAL_ERROR "${consumer} under LANGUAGE=de said:\n${RUN_OUTPUT}\nnot: ${expected}")
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${WORK_DIR}/no-catalogues)
  run(${CMAKE_COMMAND} -E env LANGUAGE=de LC_ALL=C.UTF-8 ${ARGN} ${consumer} --error-text ${WORK_DIR}/no-catalogues)
  string(FIND "${RUN_OUTPUT}" "Error opening PTY\n" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "${consumer} with its own binding said:\n${RUN_OUTPUT}")
  endif()
  message(STATUS "${consumer}: translated from the moved prefix")
endfunction()

# Each installed header, named by its module folder, builds with nothing
# but the folder above that module on the include path, as a program that
# uses no build system writes it.
if(NOT QT_PC OR NOT PKG_CONFIG)
  message(FATAL_ERROR "runconsumer.cmake needs -DQT_PC=... and pkg-config for the header check")
endif()
run(${PKG_CONFIG} --cflags ${QT_PC})
string(STRIP "${RUN_OUTPUT}" _qtFlags)
separate_arguments(_qtFlags UNIX_COMMAND "${_qtFlags}")
file(GLOB_RECURSE _moduleHeaders ${_prefix}/include/*)
list(FILTER _moduleHeaders INCLUDE REGEX "/VoPty/[^/]+$")
if(NOT _moduleHeaders)
  message(FATAL_ERROR "no headers in a VoPty folder under ${_prefix}/include")
endif()
foreach(_header IN LISTS _moduleHeaders)
  get_filename_component(_moduleDir ${_header} DIRECTORY)
  get_filename_component(_baseDir ${_moduleDir} DIRECTORY)
  get_filename_component(_name ${_header} NAME)
  file(WRITE ${WORK_DIR}/header.cpp "#include <VoPty/${_name}>\n")
  run(${CXX} -std=c++17 -fPIC -fsyntax-only -I${_baseDir} ${_qtFlags} ${WORK_DIR}/header.cpp)
endforeach()
list(LENGTH _moduleHeaders _count)
message(STATUS "${_count} installed headers build as <VoPty/...> from ${_baseDir}")

# Private headers stay in the source tree: a consumer that could include
# them would come to depend on them.
file(GLOB_RECURSE _private ${_prefix}/*_p.h ${_prefix}/*_debug.h)
if(_private)
  message(FATAL_ERROR "private headers installed: ${_private}")
endif()

# The CMake consumer. Neither the package registry nor the environment may
# lead find_package() to anything but the moved prefix.
set(_cmakeBuild ${WORK_DIR}/cmake-consumer)
run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${_cmakeBuild} -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_CXX_COMPILER=${CXX}
  -DCMAKE_PREFIX_PATH=${_prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  -DVOPTY_PACKAGE=${PACKAGE})
file(STRINGS ${_cmakeBuild}/CMakeCache.txt _dirLine REGEX "^${PACKAGE}_DIR:")
string(REGEX REPLACE "^[^=]*=" "" _packageDir "${_dirLine}")
string(FIND "${_packageDir}" "${_prefix}/" _at)
if(NOT _at EQUAL 0)
  message(FATAL_ERROR "find_package(${PACKAGE}) found ${_packageDir}, not the moved prefix ${_prefix}")
endif()
run(${CMAKE_COMMAND} --build ${_cmakeBuild})
run(${_cmakeBuild}/vopty-consumer)
message(STATUS "find_package consumer: ${RUN_OUTPUT}")
check_error_text(${_cmakeBuild}/vopty-consumer "Fehler beim Öffnen des PTY")

# The pkg-config consumer, one compiler call.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is needed for the second consumer")
endif()
file(GLOB_RECURSE _pcFile ${_prefix}/*/${PC_NAME}.pc)
if(NOT _pcFile)
  message(FATAL_ERROR "no ${PC_NAME}.pc under ${_prefix}")
endif()
get_filename_component(_pcDir "${_pcFile}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${_pcDir})
run(${PKG_CONFIG} --cflags --libs ${PC_NAME})
string(STRIP "${RUN_OUTPUT}" _flags)
separate_arguments(_flags UNIX_COMMAND "${_flags}")
# -fPIC: Qt is built with reduced relocations and refuses position
# dependent code; its pkg-config file does not say so.
run(${PKG_CONFIG} --modversion ${PC_NAME})
string(STRIP "${RUN_OUTPUT}" _version)
run(${CXX} -std=c++17 -fPIC "-DVOPTY_EXPECTED_VERSION=\"${_version}\"" ${PROJECT_DIR}/main.cpp ${_flags}
  -o ${WORK_DIR}/pc-consumer)
get_filename_component(_libDir "${_pcDir}" DIRECTORY)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${_libDir} ${WORK_DIR}/pc-consumer)
message(STATUS "pkg-config consumer: ${RUN_OUTPUT}")
check_error_text(${WORK_DIR}/pc-consumer "Fehler beim Öffnen des PTY" LD_LIBRARY_PATH=${_libDir})
