# The reference manual (`cmake --build build --target docs`): HTML from
# Doxygen into <build>/docs/html, installed to share/doc/<package>/html with
# the component "doc" once it has been built. VOPTY_DOCS_WERROR makes any
# warning fail the target.
find_package(Doxygen QUIET)
option(VOPTY_DOCS_WERROR "Fail the docs target on any Doxygen warning" OFF)
set(VOPTY_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vopty${VOPTY_SUFFIX}/html
  CACHE STRING "Where the HTML manual is installed, relative to the prefix")

if(NOT DOXYGEN_EXECUTABLE)
  message(STATUS "VoPty: no doxygen, no docs target")
  return()
endif()

set(VOPTY_DOCS_OUTPUT_DIR ${PROJECT_BINARY_DIR}/docs)
set(VOPTY_DOCS_GENERATED_HEADERS ${PROJECT_BINARY_DIR}/src/voptyversion.h)
# The folders of optional libraries whose classes join the manual, each in
# the group of its example page (docs/example-toolkit.md): every optional
# library this build makes, and whatever folders the cache adds. The list is
# worked out at each configure, so switching a library off takes its classes
# out of the manual again.
set(VOPTY_DOCS_OPTIONAL_DIRS "" CACHE STRING
  "Further folders of optional libraries whose classes join the manual (the built ones always do)")
set(_vopty_docs_optional_dirs ${VOPTY_DOCS_OPTIONAL_DIRS})
if(VOPTY_TERMINAL_BUILT)
  list(APPEND _vopty_docs_optional_dirs terminal)
endif()
list(REMOVE_DUPLICATES _vopty_docs_optional_dirs)
set(VOPTY_DOCS_OPTIONAL_INPUTS "")
foreach(_dir ${_vopty_docs_optional_dirs})
  if(EXISTS ${PROJECT_SOURCE_DIR}/${_dir}/CMakeLists.txt)
    string(APPEND VOPTY_DOCS_OPTIONAL_INPUTS " ${PROJECT_SOURCE_DIR}/${_dir}")
  endif()
endforeach()
# The manual describes the build's own Qt: the child set-up hook has the
# name the compiler sees (see vocompat.h).
if(VOPTY_QT_MAJOR STREQUAL "6")
  set(VOPTY_DOCS_QT_VERSION 0x060400)
  set(VOPTY_DOCS_SETUP_NAME setupChild)
  set(VOPTY_DOCS_SETUP_OVERRIDE "")
else()
  set(VOPTY_DOCS_QT_VERSION 0x050f00)
  set(VOPTY_DOCS_SETUP_NAME setupChildProcess)
  set(VOPTY_DOCS_SETUP_OVERRIDE override)
endif()
if(VOPTY_DOCS_WERROR)
  set(VOPTY_DOCS_WARN_AS_ERROR FAIL_ON_WARNINGS)
else()
  set(VOPTY_DOCS_WARN_AS_ERROR NO)
endif()
# A Qt Help file (vopty.qch, vopty6.qch) for Qt Creator and Qt Assistant,
# made by the build's own Qt's qhelpgenerator (Debian: qhelpgenerator-qt5,
# qt6-documentation-tools) and installed where Debian keeps Qt's own.
find_program(VOPTY_QHELPGENERATOR qhelpgenerator
  HINTS /usr/lib/qt${VOPTY_QT_MAJOR}/bin /usr/lib/qt${VOPTY_QT_MAJOR}/libexec
  NO_DEFAULT_PATH)
set(VOPTY_QCH_NAME vopty${VOPTY_SUFFIX}.qch)
set(VOPTY_QCH_INSTALL_DIR ${CMAKE_INSTALL_DATAROOTDIR}/qt${VOPTY_QT_MAJOR}/doc
  CACHE STRING "Where the Qt Help file is installed, relative to the prefix")
if(VOPTY_QHELPGENERATOR)
  set(VOPTY_DOCS_QHP YES)
else()
  set(VOPTY_DOCS_QHP NO)
  message(STATUS "VoPty: no qhelpgenerator for Qt ${VOPTY_QT_MAJOR}, no Qt Help file")
endif()
# Links into Qt's own manual: a tag file made from the qdoc index of Qt Core
# (Debian: qtbase5-doc-html; Debian 12 has no Qt 6 one, and the Qt 5 index
# names the same pages and anchors for what this library uses), pointing at
# the online manual of the build's Qt.
find_file(VOPTY_DOCS_QT_INDEX qtcore.index
  PATHS /usr/share/qt${VOPTY_QT_MAJOR}/doc/qtcore /usr/share/qt5/doc/qtcore
  NO_DEFAULT_PATH)
set(VOPTY_DOCS_QT_URL https://doc.qt.io/qt-${VOPTY_QT_MAJOR}/
  CACHE STRING "Where the manual's links to Qt's classes point")
find_package(Python3 QUIET COMPONENTS Interpreter)
set(VOPTY_DOCS_TAGFILES "")
set(_vopty_docs_tag_deps "")
if(VOPTY_DOCS_QT_INDEX AND Python3_Interpreter_FOUND)
  set(_vopty_qt_tags ${VOPTY_DOCS_OUTPUT_DIR}/qtcore.tags)
  add_custom_command(OUTPUT ${_vopty_qt_tags}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/docs/qt-tags.py ${VOPTY_DOCS_QT_INDEX} ${_vopty_qt_tags}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/qt-tags.py ${VOPTY_DOCS_QT_INDEX}
    COMMENT "Making the tag file of Qt Core"
    VERBATIM)
  set(VOPTY_DOCS_TAGFILES "\"${_vopty_qt_tags}=${VOPTY_DOCS_QT_URL}\"")
  set(_vopty_docs_tag_deps ${_vopty_qt_tags})
else()
  message(STATUS "VoPty: no qtcore.index (qtbase5-doc-html), the manual does not link into Qt's")
endif()
if(NOT DEFINED VOPTY_DOCS_XML)
  set(VOPTY_DOCS_XML NO)
endif()
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${VOPTY_DOCS_OUTPUT_DIR}/Doxyfile @ONLY)

file(GLOB_RECURSE _vopty_doc_inputs CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/docs/*.md
  ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cpp
  ${PROJECT_SOURCE_DIR}/companions/*.h ${PROJECT_SOURCE_DIR}/companions/*.cpp
  ${PROJECT_SOURCE_DIR}/terminal/*.h ${PROJECT_SOURCE_DIR}/terminal/*.cpp)
add_custom_command(OUTPUT ${VOPTY_DOCS_OUTPUT_DIR}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${VOPTY_DOCS_OUTPUT_DIR}/html
  COMMAND ${CMAKE_COMMAND} -E rm -f ${VOPTY_DOCS_OUTPUT_DIR}/${VOPTY_QCH_NAME}
  COMMAND ${DOXYGEN_EXECUTABLE} ${VOPTY_DOCS_OUTPUT_DIR}/Doxyfile
  DEPENDS ${VOPTY_DOCS_OUTPUT_DIR}/Doxyfile ${_vopty_doc_inputs} ${_vopty_docs_tag_deps} ${VOPTY_DOCS_GENERATED_HEADERS}
  WORKING_DIRECTORY ${VOPTY_DOCS_OUTPUT_DIR}
  COMMENT "Building the reference manual"
  VERBATIM)
add_custom_target(docs DEPENDS ${VOPTY_DOCS_OUTPUT_DIR}/html/index.html)

install(DIRECTORY ${VOPTY_DOCS_OUTPUT_DIR}/html/
  DESTINATION ${VOPTY_DOC_INSTALL_DIR}
  COMPONENT doc
  OPTIONAL)
install(FILES ${VOPTY_DOCS_OUTPUT_DIR}/${VOPTY_QCH_NAME}
  DESTINATION ${VOPTY_QCH_INSTALL_DIR}
  COMPONENT doc
  OPTIONAL)
