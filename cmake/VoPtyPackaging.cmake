# The Debian packages are made from debian/ (scripts/package runs
# dpkg-buildpackage), one package per install component and soname:
#
#   component  Qt 5 packages                     Qt 6 packages
#   runtime    libvopty0, libvosupport0,         libvopty6-0, libvosupport6-0,
#              libvoi18n0 (catalogues: libvopty0) libvoi18n6-0
#   dev        libvopty-dev                      libvopty6-dev
#   tool       vopty-run                         vopty-run6
#   doc        libvopty-doc                      libvopty6-doc
#
# The packages' version is the release's, so the changelog's top entry must
# name this project's version.
set(_vopty_changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
if(EXISTS ${_vopty_changelog})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vopty_changelog})
  file(STRINGS ${_vopty_changelog} _vopty_changelog_top LIMIT_COUNT 1)
  if(NOT _vopty_changelog_top MATCHES "^libvopty \\(${PROJECT_VERSION}-[0-9.]+\\) ")
    message(FATAL_ERROR "debian/changelog's top entry is not for ${PROJECT_VERSION}: ${_vopty_changelog_top}")
  endif()
endif()
