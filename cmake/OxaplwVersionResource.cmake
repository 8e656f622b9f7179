# The version resource of oxaplw60, generated from the project version, the one
# source of truth for the numbers:
#   - everywhere but Windows, a C++ source with the resource as plain data
#     (oxa60/include/oxaplw/OxaVersionResource.h), exported as `oxa_version_resource`;
#   - on Windows, a .rc file compiled into oxaplw60.dll.
# Both carry the same string tables with the same keys and values.
# oxaplw_version_resource(VAR) generates the source of this platform and sets
# VAR to it; oxaplw60/CMakeLists.txt compiles it into the shared library.

set(_oxaplw_v1 ${PROJECT_VERSION_MAJOR})
set(_oxaplw_v2 ${PROJECT_VERSION_MINOR})
set(_oxaplw_v3 ${PROJECT_VERSION_PATCH})
set(_oxaplw_v4 ${PROJECT_VERSION_TWEAK})
foreach(_part _oxaplw_v1 _oxaplw_v2 _oxaplw_v3 _oxaplw_v4)
  if("${${_part}}" STREQUAL "")
    set(${_part} 0)
  endif()
endforeach()

# The release label, two digits each for major and minor: 3.20 is "03-20".
foreach(_pair "major;_oxaplw_v1" "minor;_oxaplw_v2")
  list(GET _pair 0 _which)
  list(GET _pair 1 _number)
  string(LENGTH "${${_number}}" _len)
  if(_len LESS 2)
    set(_oxaplw_label_${_which} "0${${_number}}")
  else()
    set(_oxaplw_label_${_which} "${${_number}}")
  endif()
endforeach()

set(OXAPLW_RESOURCE_FIXED_VERSION "${_oxaplw_v1}, ${_oxaplw_v2}, ${_oxaplw_v3}, ${_oxaplw_v4}")
set(OXAPLW_RESOURCE_RC_VERSION "${_oxaplw_v1},${_oxaplw_v2},${_oxaplw_v3},${_oxaplw_v4}")

# The entries of both string tables, "040904b0" and "041104b0", as key/value
# pairs. Values are plain text: no quote and no backslash.
set(_oxaplw_resource_strings
  CompanyName      "The oxaplw developers"
  FileDescription  "oxaplw"
  FileVersion      "${OXAPLW_RESOURCE_FIXED_VERSION}"
  InternalName     "oxaplw"
  LegalCopyright   "Copyright (C) The oxaplw developers"
  OriginalFilename "oxaplw60.dll"
  ProductName      "oxaplw trace formatting library"
  ProductVersion   "oxaplw release ${_oxaplw_label_major}-${_oxaplw_label_minor}"
)

set(OXAPLW_RESOURCE_CXX_STRINGS "")
set(OXAPLW_RESOURCE_RC_STRINGS "")
list(LENGTH _oxaplw_resource_strings _count)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE 0 ${_last} 2)
  math(EXPR _j "${_i} + 1")
  list(GET _oxaplw_resource_strings ${_i} _key)
  list(GET _oxaplw_resource_strings ${_j} _value)
  if(_value MATCHES "[\"\\\\]")
    message(FATAL_ERROR "version resource value of ${_key} holds a quote or a backslash")
  endif()
  string(APPEND OXAPLW_RESOURCE_CXX_STRINGS "    {\"${_key}\", \"${_value}\"},\n")
  string(APPEND OXAPLW_RESOURCE_RC_STRINGS "      VALUE \"${_key}\", \"${_value}\"\n")
endforeach()

set(OXAPLW_RESOURCE_DIR ${PROJECT_BINARY_DIR}/generated/version)

function(oxaplw_version_resource out)
  if(WIN32)
    enable_language(RC)
    set(source ${OXAPLW_RESOURCE_DIR}/oxaplw60.rc)
    configure_file(${PROJECT_SOURCE_DIR}/oxaplw60/src/version/oxaplw60.rc.in ${source} @ONLY)
  else()
    set(source ${OXAPLW_RESOURCE_DIR}/OxaPLWVersionResource.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/oxaplw60/src/version/OxaPLWVersionResource.cpp.in
      ${source} @ONLY)
  endif()
  set(${out} ${source} PARENT_SCOPE)
endfunction()
