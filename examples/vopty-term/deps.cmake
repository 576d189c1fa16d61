# What vopty-term needs beyond the library: Qt Widgets and libvterm. Sets
# VOPTY_TERM_DEPS_FOUND; included by the example and by its tests, which are
# configured first.
find_package(${VOPTY_QT} QUIET COMPONENTS Widgets)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT TARGET PkgConfig::VTERM)
  pkg_check_modules(VTERM QUIET IMPORTED_TARGET vterm)
endif()
if(TARGET ${VOPTY_QT}::Widgets AND TARGET PkgConfig::VTERM)
  set(VOPTY_TERM_DEPS_FOUND TRUE)
else()
  set(VOPTY_TERM_DEPS_FOUND FALSE)
endif()
