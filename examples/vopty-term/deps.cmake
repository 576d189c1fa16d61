# What vopty-term needs beyond the library: Qt Widgets and libvoterminal
# (built when libvterm is found). Sets VOPTY_TERM_DEPS_FOUND; included by the
# example and by its tests.
find_package(${VOPTY_QT} QUIET COMPONENTS Widgets)
if(TARGET ${VOPTY_QT}::Widgets AND TARGET VoTerminal::VoTerminal)
  set(VOPTY_TERM_DEPS_FOUND TRUE)
else()
  set(VOPTY_TERM_DEPS_FOUND FALSE)
endif()
