# The three shared libraries as their users see them: version numbers and the
# include directories, in the build tree (add_subdirectory users) and when
# installed. Included from the top-level CMakeLists.txt once the targets exist.
#
# Users include the headers either as <oxaplw/Name.h> or as "Name.h"; both
# forms work in both trees. Each library keeps its public headers at their
# installed path, <lib>/include/oxaplw/; installed, all of them sit in
# <includedir>/oxaplw.

include(GNUInstallDirs)

set(OXAPLW_LIBRARIES oxaplw60 plwrt oxa60)
set(OXAPLW_LIBRARY_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})

# The headers users may include: those of the library, of the trace runtime
# and of the base class library, which are installed with it.
file(GLOB OXAPLW_PUBLIC_HEADERS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/oxaplw60/include/oxaplw/*.h
  ${PROJECT_SOURCE_DIR}/plwrt/include/oxaplw/*.h
  ${PROJECT_SOURCE_DIR}/oxa60/include/oxaplw/*.h)

foreach(library ${OXAPLW_LIBRARIES})
  # SOVERSION is the major version: a new major version is the only change
  # that may break the binary interface.
  set_target_properties(${library} PROPERTIES
    VERSION ${OXAPLW_LIBRARY_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${library} PUBLIC
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/oxaplw>)
endforeach()
