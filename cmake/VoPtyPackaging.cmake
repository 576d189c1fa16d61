# Debian packages from the install components, with `cpack -G DEB` in a
# build configured for the /usr prefix (scripts/package does it all):
#
#   component  Qt 5 package  Qt 6 package    what
#   runtime    libvopty0     libvopty6-0     the three shared libraries, the catalogues
#   dev        libvopty-dev  libvopty6-dev   headers, CMake package, pkg-config file, .so links
#   tool       vopty-run     vopty-run6      the relay tool and its manual page
#   terminal-runtime  libvoterminal0    libvoterminal6-0  libvoterminal (when built)
#   terminal-dev      libvoterminal-dev libvoterminal6-dev its headers, CMake package, pkg-config file
#   terminal-tool     vopty-drive       vopty-drive6      the driver on libvoterminal and its manual page
#
# Every package carries the Debian changelog and the machine-readable
# copyright file in /usr/share/doc/<package>/.

set(VOPTY_DEB_MAINTAINER "libvopty maintainers <maintainers@users.noreply.c-seed-8bc8d889.example>")
set(VOPTY_DEB_REVISION 1)
set(VOPTY_DEB_VERSION ${PROJECT_VERSION}-${VOPTY_DEB_REVISION})
set(VOPTY_RUN_NAME vopty-run${VOPTY_SUFFIX})
# Debian names a library package after its soname; a name that ends in a
# digit takes a hyphen before the soname's version.
if(VOPTY_SUFFIX)
  set(_vopty_runtime_package libvopty${VOPTY_SUFFIX}-${PROJECT_VERSION_MAJOR})
else()
  set(_vopty_runtime_package libvopty${PROJECT_VERSION_MAJOR})
endif()
set(_vopty_packages
  runtime ${_vopty_runtime_package}
  dev libvopty${VOPTY_SUFFIX}-dev
  tool ${VOPTY_RUN_NAME})
if(VOPTY_TERMINAL_BUILT)
  if(VOPTY_SUFFIX)
    set(_voterminal_runtime_package libvoterminal${VOPTY_SUFFIX}-${PROJECT_VERSION_MAJOR})
  else()
    set(_voterminal_runtime_package libvoterminal${PROJECT_VERSION_MAJOR})
  endif()
  list(APPEND _vopty_packages
    terminal-runtime ${_voterminal_runtime_package}
    terminal-dev libvoterminal${VOPTY_SUFFIX}-dev)
  list(APPEND _vopty_packages terminal-tool vopty-drive${VOPTY_SUFFIX})
endif()

configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in
  ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_BINARY_DIR}/packaging/changelog.Debian
          -DOUT=${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
          -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
  VERBATIM)
add_custom_target(vopty-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)

while(_vopty_packages)
  list(POP_FRONT _vopty_packages _component _package)
  string(TOUPPER ${_component} _COMPONENT)
  set(CPACK_DEBIAN_${_COMPONENT}_PACKAGE_NAME ${_package})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
                ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}
    COMPONENT ${_component})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libvopty${VOPTY_SUFFIX})
set(CPACK_PACKAGE_VENDOR "libvopty developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VOPTY_DEB_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
if(VOPTY_TERMINAL_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL terminal-runtime terminal-dev)
  list(APPEND CPACK_COMPONENTS_ALL terminal-tool)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE libvopty)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VOPTY_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VOPTY_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Qt's and glibc's packages from dpkg-shlibdeps; ours from the components.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/terminal
  ${PROJECT_BINARY_DIR}/src
  ${PROJECT_BINARY_DIR}/companions/vosupport
  ${PROJECT_BINARY_DIR}/companions/voi18n)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Login records go through the utempter helper, which the library runs by
# path and so no linker sees.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS libutempter0)
# The linker cache through dpkg's trigger, as Debian's policy asks. CPack
# still adds its own ldconfig calls to postinst and postrm (lintian warns,
# maintscript-calls-ldconfig), which do no harm.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "pseudo-terminals for Qt ${VOPTY_QT_MAJOR} programs
libvopty opens and configures Linux pseudo-terminals, reads and writes
them without blocking the caller's event loop, and runs a QProcess whose
standard channels are on the terminal. This package holds the shared
libraries and their message catalogues.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
if(VOPTY_QT_MAJOR STREQUAL "6")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS qt6-base-dev)
else()
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS qtbase5-dev)
endif()
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "pseudo-terminals for Qt ${VOPTY_QT_MAJOR} programs (development files)
libvopty opens and configures Linux pseudo-terminals, reads and writes
them without blocking the caller's event loop, and runs a QProcess whose
standard channels are on the terminal. This package holds the headers,
the CMake package ${VOPTY_PACKAGE} and the pkg-config file vopty${VOPTY_SUFFIX}.")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "run a command on a new pseudo-terminal and relay it
${VOPTY_RUN_NAME} runs a command on a pseudo-terminal of its own and relays
standard input to it and its output to standard output, as script(1)
does, ending the command's input when its own input ends.")

# libvoterminal: its own runtime and -dev packages, on libvopty's.
set(CPACK_COMPONENT_TERMINAL-RUNTIME_DEPENDS runtime)
set(CPACK_COMPONENT_TERMINAL-DEV_DEPENDS terminal-runtime dev)
set(CPACK_DEBIAN_TERMINAL-RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_TERMINAL-RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_COMPONENT_TERMINAL-RUNTIME_DESCRIPTION
  "drive terminal programs from Qt ${VOPTY_QT_MAJOR} programs
libvoterminal runs a program on a pseudo-terminal and drives it as a test
or a tool does: expectations on its output with pexpect's semantics, keys
by name as xterm sends them, a headless screen (libvterm) to wait on and
snapshot, and transcripts. This package holds the shared library.")
set(CPACK_DEBIAN_TERMINAL-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TERMINAL-DEV_PACKAGE_DEPENDS ${CPACK_DEBIAN_DEV_PACKAGE_DEPENDS})
set(CPACK_COMPONENT_TERMINAL-DEV_DESCRIPTION
  "drive terminal programs from Qt ${VOPTY_QT_MAJOR} programs (development files)
libvoterminal runs a program on a pseudo-terminal and drives it as a test
or a tool does: expectations on its output with pexpect's semantics, keys
by name as xterm sends them, a headless screen (libvterm) to wait on and
snapshot, and transcripts. This package holds the headers, the CMake
package VoTerminal${VOPTY_SUFFIX} and the pkg-config file voterminal${VOPTY_SUFFIX}.")

# vopty-drive: the command-line driver, on libvoterminal.
set(CPACK_COMPONENT_TERMINAL-TOOL_DEPENDS terminal-runtime runtime)
set(CPACK_DEBIAN_TERMINAL-TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TERMINAL-TOOL_DESCRIPTION
  "drive a terminal program from a shell script
vopty-drive${VOPTY_SUFFIX} runs a program on a pseudo-terminal with a headless
screen and carries out steps on it in order (type, press keys by name, wait
for text or quiet, print the screen, resize), as CI jobs do with tmux
send-keys and capture-pane, in one process and without polling; its exit
status is the program's, or 124 when a wait fails.")

include(CPack)
