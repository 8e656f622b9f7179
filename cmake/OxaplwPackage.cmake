# The three shared libraries as their users see them: version numbers and the
# include directories, in the build tree (add_subdirectory users) and when
# installed. Included from the top-level CMakeLists.txt once the targets exist.
#
# Users include the headers either as <oxaplw/Name.h> or as "Name.h"; both
# forms work in both trees. Installed, all public and platform headers sit in
# <includedir>/oxaplw. In the build tree, <oxaplw/Name.h> is a generated
# one-line header that includes the source header.

include(GNUInstallDirs)

set(OXAPLW_LIBRARIES oxaplw60 plwrt oxa60)
set(OXAPLW_LIBRARY_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})

# The headers users may include: include/ for the library, platform/ for the
# trace runtime and the base class library, which are installed with it.
file(GLOB OXAPLW_PUBLIC_HEADERS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/*.h
  ${PROJECT_SOURCE_DIR}/platform/*.h)

set(oxaplw_forward_dir ${PROJECT_BINARY_DIR}/include)
foreach(header ${OXAPLW_PUBLIC_HEADERS})
  get_filename_component(header_name ${header} NAME)
  file(CONFIGURE OUTPUT ${oxaplw_forward_dir}/oxaplw/${header_name}
    CONTENT "// Generated: the build tree's <oxaplw/${header_name}>.\n#include \"${header}\"\n"
    @ONLY)
endforeach()

foreach(library ${OXAPLW_LIBRARIES})
  # SOVERSION is the major version: a new major version is the only change
  # that may break the binary interface.
  set_target_properties(${library} PROPERTIES
    VERSION ${OXAPLW_LIBRARY_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${library} PUBLIC
    $<BUILD_INTERFACE:${oxaplw_forward_dir}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/oxaplw>)
endforeach()
