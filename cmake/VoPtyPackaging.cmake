# The Debian packages are made from debian/ (scripts/package runs
# dpkg-buildpackage), one package per install component and soname:
#
#   component  Qt 5 packages                     Qt 6 packages
#   runtime    libvopty0, libvosupport0,         libvopty6-0, libvosupport6-0,
#              libvoi18n0 (catalogues: libvopty0) libvoi18n6-0
#   dev        libvopty-dev                      libvopty6-dev
#   tool       vopty-run                         vopty-run6
#   doc        libvopty-doc                      libvopty6-doc
#   terminal-runtime  libvoterminal0             libvoterminal6-0
#   terminal-dev      libvoterminal-dev          libvoterminal6-dev
#
# The packages' version is debian/changelog's; debian/rules refuses to build
# when its upstream part is not this project's version.
