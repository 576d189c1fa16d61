# Fails unless the shared library exports its public classes and nothing else.
#
#   cmake -DNM=<nm> -DLIBRARY=<libvopty.so> [-DEXPECT_LEAKS=<regex;...>] -P checksymbols.cmake
#   cmake -DNM=<nm> -DLIBRARY=<libvosupport.so> -DCOMPANION=vosupport -P checksymbols.cmake
#
# With EXPECT_LEAKS the roles turn: the library is one built with its
# internals visible, and the run passes only when every regex matches a
# symbol that was reported, which shows that the check finds such leaks.

if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIBRARY=<file> -P checksymbols.cmake")
endif()

execute_process(COMMAND ${NM} -D --defined-only --demangle ${LIBRARY}
  OUTPUT_VARIABLE _output ERROR_VARIABLE _error RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${_error}")
endif()

# The classes whose members, vtables, typeinfo, meta-objects and thunks are
# the library's interface.
if(COMPANION STREQUAL "vosupport")
  set(_public "(VoProcess|VoUser)")
else()
  set(_public "(VoPty|VoPtyDevice|VoPtyProcess)")
endif()
set(_allowed "^((non-)?virtual thunk to |vtable for |typeinfo for |typeinfo name for )?${_public}(::|$)")

# Members of the classes that must be there: an empty or half-hidden table
# would pass the other check. Only names that read the same with Qt 5 and 6.
set(_required
  "VoPty::VoPty()" "VoPty::~VoPty()"
  "VoPty::open()" "VoPty::open(int)" "VoPty::close()" "VoPty::closeSlave()" "VoPty::openSlave()"
  "VoPty::setCTtyEnabled(bool)" "VoPty::setCTty()"
  "VoPty::login(char const*, char const*)" "VoPty::logout()"
  "VoPty::tcGetAttr(termios*) const" "VoPty::tcSetAttr(termios*)"
  "VoPty::setWinSize(int, int, int, int)" "VoPty::setWinSize(int, int)" "VoPty::setEcho(bool)"
  "VoPty::ttyName() const" "VoPty::masterFd() const" "VoPty::slaveFd() const"
  "VoPty::winSize() const" "VoPty::pixelSize() const" "VoPty::setWinSize(QSize const&)"
  "VoPty::setWinSize(QSize const&, QSize const&)" "VoPty::setPixelSize(QSize const&)"
  "VoPty::slaveName() const" "VoPty::isEchoEnabled() const" "VoPty::isCTtyEnabled() const"
  "VoPty::tcSetAttr(termios const*)"
  "VoPtyDevice::VoPtyDevice(QObject*)" "VoPtyDevice::~VoPtyDevice()"
  "VoPtyDevice::staticMetaObject" "VoPtyDevice::readEof()" "VoPtyDevice::waitForReadyRead(int)"
  "VoPtyDevice::setSuspended(bool)" "vtable for VoPtyDevice" "typeinfo for VoPtyDevice"
  "VoPtyProcess::VoPtyProcess(QObject*)" "VoPtyProcess::VoPtyProcess(int, QObject*)"
  "VoPtyProcess::~VoPtyProcess()" "VoPtyProcess::staticMetaObject" "VoPtyProcess::pty() const"
  "VoPtyProcess::setPtyChannels(QFlags<VoPtyProcess::PtyChannelFlag>)"
  "VoPtyProcess::setUseUtmp(bool)" "vtable for VoPtyProcess" "typeinfo for VoPtyProcess")
if(COMPANION STREQUAL "vosupport")
  # What <VoProcess> and <VoUser> declare beside QProcess's own overloads
  # (setProgram(QString, QStringList) reads differently on Qt 6, where
  # QStringList is QList<QString>).
  set(_required
    "VoProcess::VoProcess(QObject*)" "VoProcess::~VoProcess()" "VoProcess::staticMetaObject"
    "VoProcess::setShellCommand(QString const&)" "VoProcess::execute(int)"
    "vtable for VoProcess" "typeinfo for VoProcess"
    "VoUser::VoUser(VoUser::UIDMode)" "VoUser::userId() const" "VoUser::loginName() const"
    "VoUser::VoUser(VoUser const&)" "VoUser::VoUser(VoUser&&)" "VoUser::~VoUser()"
    "VoUser::operator=(VoUser const&)" "VoUser::operator=(VoUser&&)")
endif()

string(REPLACE "\n" ";" _lines "${_output}")
set(_names)
set(_leaks)
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    continue()
  endif()
  set(_type "${CMAKE_MATCH_1}")
  set(_name "${CMAKE_MATCH_2}")
  list(APPEND _names "${_name}")

  if(_name MATCHES "^__(odr_asan|asan|ubsan|sancov|tsan)")
    # Made by the compiler for a sanitizer build.
    continue()
  endif()
  if(_type MATCHES "^[VW]$" AND _name MATCHES "^typeinfo (name )?for Q")
    # A weak copy of a Qt class's own typeinfo, which -fsanitize=vptr emits;
    # the definition that counts is Qt's.
    continue()
  endif()
  if(_name MATCHES "${_allowed}" AND NOT _name MATCHES "Private")
    continue()
  endif()
  # Records and anything that takes one (the protected constructor) are
  # internal even when they carry a public class's name.
  list(APPEND _leaks "${_name}")
endforeach()

if(DEFINED EXPECT_LEAKS)
  set(_unseen)
  foreach(_expected IN LISTS EXPECT_LEAKS)
    set(_seen FALSE)
    foreach(_leak IN LISTS _leaks)
      if(_leak MATCHES "${_expected}")
        set(_seen TRUE)
        break()
      endif()
    endforeach()
    if(NOT _seen)
      list(APPEND _unseen "${_expected}")
    endif()
  endforeach()
  if(_unseen)
    list(JOIN _leaks "\n  " _shown)
    message(FATAL_ERROR "the check missed leaks matching: ${_unseen}\nreported:\n  ${_shown}")
  endif()
  list(LENGTH _leaks _count)
  message(STATUS "the check reports all ${_count} internal symbols of ${LIBRARY}")
  return()
endif()

set(_missing)
foreach(_symbol IN LISTS _required)
  list(FIND _names "${_symbol}" _index)
  if(_index EQUAL -1)
    list(APPEND _missing "${_symbol}")
  endif()
endforeach()

if(_leaks OR _missing)
  list(JOIN _leaks "\n  " _shownLeaks)
  list(JOIN _missing "\n  " _shownMissing)
  message(FATAL_ERROR "${LIBRARY}:\nexported but internal:\n  ${_shownLeaks}\npublic but not exported:\n  ${_shownMissing}")
endif()
list(LENGTH _names _count)
message(STATUS "${LIBRARY}: ${_count} exported symbols, all of them public")
