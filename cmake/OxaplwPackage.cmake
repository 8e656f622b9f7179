# The three shared libraries as a package: their names, version and public
# headers, for OxaplwInstall.cmake. Included from the top-level CMakeLists.txt
# once the targets exist; oxaplw_add_library() (OxaplwLibrary.cmake) gives each
# library its version numbers and both include forms, <oxaplw/Name.h> and
# "Name.h", in the build tree and installed. Each library keeps its public
# headers at their installed path, <lib>/include/oxaplw/; installed, all of
# them sit in <includedir>/oxaplw.

include(GNUInstallDirs)

set(OXAPLW_LIBRARIES oxaplw60 plwrt oxa60)

# The headers users may include: those of the library, of the trace runtime
# and of the base class library, as each library lists them.
set(OXAPLW_PUBLIC_HEADERS)
foreach(library ${OXAPLW_LIBRARIES})
  get_target_property(headers ${library} OXAPLW_PUBLIC_HEADERS)
  list(APPEND OXAPLW_PUBLIC_HEADERS ${headers})
endforeach()

# What a user's compiler needs beyond the include folders: the import defines
# of the libraries (INTERFACE definitions of the CMake targets), for users of
# the pkg-config file.
set(OXAPLW_IMPORT_DEFINES)
foreach(library ${OXAPLW_LIBRARIES})
  get_target_property(defines ${library} INTERFACE_COMPILE_DEFINITIONS)
  if(defines)
    list(APPEND OXAPLW_IMPORT_DEFINES ${defines})
  endif()
endforeach()
