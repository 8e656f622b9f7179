# cmake --install: the headers, the three shared libraries, plwrt-tail and
# plwrt-export, the lnav format in share/oxaplw/, a CMake
# config package (find_package(oxaplw CONFIG) gives oxaplw::oxaplw60,
# oxaplw::plwrt and oxaplw::oxa60) and the pkg-config file oxaplw.pc.
# Needs OxaplwPackage.cmake first.

include(CMakePackageConfigHelpers)

set(oxaplw_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/oxaplw)
set(oxaplw_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installed binaries find the libraries relative to themselves, so the prefix
# can be moved: plwrt-tail in <prefix>/bin, each library beside the others.
if(NOT WIN32)
  file(RELATIVE_PATH oxaplw_bin_to_lib
    /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${OXAPLW_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS ${OXAPLW_LIBRARIES}
  EXPORT oxaplwTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES ${OXAPLW_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/oxaplw)

if(TARGET plwrt-tail)
  if(NOT WIN32)
    set_target_properties(plwrt-tail PROPERTIES INSTALL_RPATH "$ORIGIN/${oxaplw_bin_to_lib}")
  endif()
  install(TARGETS plwrt-tail RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET plwrt-export)
  install(TARGETS plwrt-export RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# lnav's format for the trace files: lnav -i <prefix>/share/oxaplw/oxaplw_trace.json
install(FILES ${PROJECT_SOURCE_DIR}/plwrt/tools/lnav/oxaplw_trace.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/oxaplw)

# The CMake package.
install(EXPORT oxaplwTargets
  NAMESPACE oxaplw::
  FILE oxaplwTargets.cmake
  DESTINATION ${oxaplw_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/oxaplwConfig.cmake.in
  ${PROJECT_BINARY_DIR}/oxaplwConfig.cmake
  INSTALL_DESTINATION ${oxaplw_cmake_dir})
# Same major version: the libraries keep their binary interface within a major
# version (their SOVERSION), so 3.x satisfies a request for 3.20 when x >= 20,
# and no 4.x does.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/oxaplwConfigVersion.cmake
  VERSION ${OXAPLW_LIBRARY_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/oxaplwConfig.cmake
  ${PROJECT_BINARY_DIR}/oxaplwConfigVersion.cmake
  DESTINATION ${oxaplw_cmake_dir})

# The pkg-config file, relocatable: every path is relative to the file itself.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(oxaplw_pc_prefix ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH oxaplw_pc_to_prefix /prefix/${oxaplw_pkgconfig_dir} /prefix)
  string(REGEX REPLACE "/$" "" oxaplw_pc_to_prefix "${oxaplw_pc_to_prefix}")
  set(oxaplw_pc_prefix "\${pcfiledir}/${oxaplw_pc_to_prefix}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(oxaplw_pc_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(oxaplw_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(oxaplw_pc_defines)
foreach(define ${OXAPLW_IMPORT_DEFINES})
  string(APPEND oxaplw_pc_defines " -D${define}")
endforeach()
set(oxaplw_pc_libs)
foreach(library ${OXAPLW_LIBRARIES})
  string(APPEND oxaplw_pc_libs " -l$<TARGET_FILE_BASE_NAME:${library}>")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/oxaplw.pc.in ${PROJECT_BINARY_DIR}/oxaplw.pc.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/oxaplw.pc INPUT ${PROJECT_BINARY_DIR}/oxaplw.pc.in)
install(FILES ${PROJECT_BINARY_DIR}/oxaplw.pc DESTINATION ${oxaplw_pkgconfig_dir})
