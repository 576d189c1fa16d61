# Public headers, laid out the way Qt's are: every header and a CamelCase
# header per class in one folder named after the package's module, VoPty, so
# that a program may write <VoPty/voptyprocess.h>, <voptyprocess.h> or
# <VoPtyProcess> alike. Installed, that folder is include/VoPty for Qt 5 and
# include/VoPty6/VoPty for Qt 6 (the two builds install side by side and a
# program's includes read the same on both); the build tree has the same
# folder, of one-line forwards to the sources, so that the targets work the
# same before installation.
#
#   vopty_public_headers(<target> [HEADERS h...] [GENERATED h...] [CLASSES Class=header...])

set(VOPTY_BUILD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
set(VOPTY_BUILD_MODULE_DIR ${VOPTY_BUILD_INCLUDE_DIR}/VoPty)

function(vopty_public_headers target)
  cmake_parse_arguments(ARG "" "" "HEADERS;GENERATED;CLASSES" ${ARGN})
  set(_installed)
  foreach(_header IN LISTS ARG_HEADERS ARG_GENERATED)
    get_filename_component(_path ${_header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(_name ${_header} NAME)
    file(CONFIGURE OUTPUT ${VOPTY_BUILD_MODULE_DIR}/${_name}
      CONTENT "#include \"${_path}\"\n" @ONLY)
    list(APPEND _installed ${_path})
  endforeach()
  foreach(_pair IN LISTS ARG_CLASSES)
    string(REPLACE "=" ";" _pair "${_pair}")
    list(GET _pair 0 _class)
    list(GET _pair 1 _header)
    file(CONFIGURE OUTPUT ${VOPTY_BUILD_MODULE_DIR}/${_class}
      CONTENT "#include \"${_header}\"\n" @ONLY)
    list(APPEND _installed ${VOPTY_BUILD_MODULE_DIR}/${_class})
    set_property(GLOBAL APPEND PROPERTY VOPTY_PUBLIC_CLASS_HEADERS ${_class})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VOPTY_PUBLIC_HEADERS ${_installed})
  install(FILES ${_installed} DESTINATION ${VOPTY_INCLUDE_INSTALL_DIR})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${VOPTY_BUILD_INCLUDE_DIR}>
    $<BUILD_INTERFACE:${VOPTY_BUILD_MODULE_DIR}>
    $<INSTALL_INTERFACE:${VOPTY_INCLUDE_INSTALL_DIR}>
    $<INSTALL_INTERFACE:${VOPTY_INCLUDE_BASE_DIR}>)
endfunction()
