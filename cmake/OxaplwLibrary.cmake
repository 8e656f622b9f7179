# oxaplw_add_library(): one of the project's three shared libraries, made the
# same way for all three.
#
#   oxaplw_add_library(NAME
#     SOURCES         <file>...   compiled into NAME_objects (relative to the
#                                 library's folder)
#     SHARED_SOURCES  <file>...   only in the shared library, not in the objects
#                                 (a version resource)
#     PUBLIC_HEADERS  <file>...   the headers users include, in include/oxaplw/
#     PRIVATE_INCLUDES <dir>...   extra include folders of the library's own sources
#     DEPS            <target>... libraries whose headers the public headers
#                                 include and whose functions it calls (PUBLIC)
#     SYSTEM_LIBS     <lib>...    system libraries it needs (PRIVATE)
#     EXPORT_DEFINE   <name>      defined while the library's sources compile
#     IMPORT_DEFINE   <name>)     defined for every user of the shared library
#
# It makes
#   - NAME_objects, an OBJECT library of SOURCES: position-independent, hidden
#     visibility (inline functions too), -fno-gnu-unique with g++, the
#     project's warnings, EXPORT_DEFINE. Programs of this tree that hold the
#     library's code themselves (tests, plwrt-tail) take these objects;
#   - NAME, the SHARED library of those objects, with VERSION and SOVERSION,
#     and the ALIAS oxaplw::NAME;
#   - both include forms for users, <oxaplw/X.h> and "X.h", in the build tree
#     (the library's include/ and include/oxaplw/) and installed
#     (<includedir> and <includedir>/oxaplw);
#   - IMPORT_DEFINE as an INTERFACE definition of NAME, so that on Windows a
#     program that links the DLL imports its symbols, and one that holds the
#     objects (linking no NAME) does not;
#   - the target property OXAPLW_PUBLIC_HEADERS (absolute paths), which
#     OxaplwPackage.cmake collects for installation and the header tests read.
#
# -fno-gnu-unique keeps the library unloadable: g++ marks function-local
# statics of inline functions and templates (the digit table of std::to_chars,
# for one) as STB_GNU_UNIQUE, and the loader never unloads a module that
# defines such a symbol, so dlclose would leave the library, its statics and
# its count of formatters in place. Every module here hides those symbols
# anyway, so each keeps its own copy.
include(GNUInstallDirs)

# The libraries' version, also that of the CMake package and of oxaplw.pc.
set(OXAPLW_LIBRARY_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})

function(oxaplw_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "EXPORT_DEFINE;IMPORT_DEFINE"
    "SOURCES;SHARED_SOURCES;PUBLIC_HEADERS;PRIVATE_INCLUDES;DEPS;SYSTEM_LIBS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "oxaplw_add_library(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(include_dir ${CMAKE_CURRENT_SOURCE_DIR}/include)
  set(usage_includes
    $<BUILD_INTERFACE:${include_dir}>
    $<BUILD_INTERFACE:${include_dir}/oxaplw>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/oxaplw>)

  # Nothing leaves a library unless its headers mark it for export.
  set(hidden CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  set(objects ${name}_objects)
  add_library(${objects} OBJECT ${arg_SOURCES} ${arg_PUBLIC_HEADERS})
  set_target_properties(${objects} PROPERTIES POSITION_INDEPENDENT_CODE ON ${hidden})
  target_include_directories(${objects} PUBLIC ${usage_includes})
  if(arg_PRIVATE_INCLUDES)
    list(TRANSFORM arg_PRIVATE_INCLUDES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    target_include_directories(${objects} PRIVATE ${arg_PRIVATE_INCLUDES})
  endif()
  if(arg_EXPORT_DEFINE)
    target_compile_definitions(${objects} PRIVATE ${arg_EXPORT_DEFINE})
  endif()
  target_compile_options(${objects} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_libraries(${objects} PRIVATE oxaplw_warnings ${arg_SYSTEM_LIBS})
  if(arg_DEPS)
    target_link_libraries(${objects} PUBLIC ${arg_DEPS})
  endif()

  add_library(${name} SHARED $<TARGET_OBJECTS:${objects}> ${arg_SHARED_SOURCES})
  add_library(oxaplw::${name} ALIAS ${name})
  # SOVERSION is the major version: a new major version is the only change
  # that may break the binary interface.
  set_target_properties(${name} PROPERTIES
    VERSION ${OXAPLW_LIBRARY_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    ${hidden})
  target_include_directories(${name} PUBLIC ${usage_includes})
  target_link_libraries(${name} PRIVATE oxaplw_warnings ${arg_SYSTEM_LIBS})
  if(arg_DEPS)
    target_link_libraries(${name} PUBLIC ${arg_DEPS})
  endif()
  if(arg_IMPORT_DEFINE)
    target_compile_definitions(${name} INTERFACE ${arg_IMPORT_DEFINE})
  endif()

  set(headers)
  foreach(header IN LISTS arg_PUBLIC_HEADERS)
    list(APPEND headers ${CMAKE_CURRENT_SOURCE_DIR}/${header})
  endforeach()
  set_target_properties(${name} PROPERTIES OXAPLW_PUBLIC_HEADERS "${headers}")
endfunction()
