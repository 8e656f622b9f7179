# What a Windows build (mingw-w64, tests run under wine) needs beyond the
# common build:
#  - the DLLs carry their plain module names, and every program and DLL lands in one folder, bin/, with the compiler's C++
#    runtime DLLs copied beside them, so that a program finds oxa60.dll,
#    plwrt.dll, oxaplw60.dll and the runtime without any search path;
#  - oxaplw_find_gtest(), oxaplw_single_module() and oxaplw_add_library_objects()
#    for the tests, described below.
if(WIN32)
  # The modules are oxa60.dll, plwrt.dll and oxaplw60.dll, without "lib".
  set(CMAKE_SHARED_LIBRARY_PREFIX "")
  if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  endif()
  if(MINGW)
    foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(IS_ABSOLUTE "${dll_path}" AND EXISTS "${dll_path}")
        file(COPY ${dll_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
      endif()
    endforeach()
  endif()
endif()

# oxaplw_find_gtest(): provides GTest::gtest and GTest::gtest_main. A cross
# build compiles GoogleTest from its sources (OXAPLW_GOOGLETEST_SOURCE_DIR),
# as no GoogleTest is installed for the target; a native build uses the
# installed package.
macro(oxaplw_find_gtest)
  if(CMAKE_CROSSCOMPILING)
    if(NOT TARGET gtest)
      set(OXAPLW_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
        "GoogleTest sources, compiled for cross builds")
      if(NOT EXISTS ${OXAPLW_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
        message(FATAL_ERROR "No GoogleTest sources in ${OXAPLW_GOOGLETEST_SOURCE_DIR}: "
          "install them (package googletest) or set OXAPLW_GOOGLETEST_SOURCE_DIR")
      endif()
      set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
      set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
      set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
      add_subdirectory(${OXAPLW_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest
        EXCLUDE_FROM_ALL)
      if(NOT TARGET GTest::gtest)
        add_library(GTest::gtest ALIAS gtest)
        add_library(GTest::gtest_main ALIAS gtest_main)
      endif()
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
endmacro()

# oxaplw_single_module(TARGET): makes a test program that replaces the global
# operator new see every allocation of the code it tests.
#
# On Windows each DLL resolves operator new inside itself, so a replacement in
# the program never reaches oxa60.dll, plwrt.dll, oxaplw60.dll or the C++
# runtime DLL. There the program is made one module instead: it gets the
# objects of oxa60 and, when it links them, of plwrt and oxaplw60 (compiled
# without dllimport), and the C++ runtime statically. The DLLs it still names
# are then left unused by the linker. Elsewhere the replacement reaches shared
# libraries anyway, and nothing changes.
#
# oxaplw_add_test() applies this to every program labelled allocfail.
function(oxaplw_single_module target)
  set_target_properties(${target} PROPERTIES OXAPLW_SINGLE_MODULE ON)
  if(NOT WIN32)
    return()
  endif()
  _oxaplw_single_module_objects()
  target_compile_definitions(${target} PRIVATE OXA60_STATIC OXAPLW60_STATIC)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:oxa60_objects>)
  # What else goes in depends on what the program links, known only once its
  # folder is read to the end.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL _oxaplw_single_module_links [[${target}]])")
endfunction()

function(_oxaplw_single_module_links target)
  get_target_property(links ${target} LINK_LIBRARIES)
  if(NOT links)
    set(links)
  endif()
  # The system libraries that the DLLs link privately become the program's own.
  get_target_property(extra oxa60 LINK_LIBRARIES)
  if("plwrt" IN_LIST links OR "oxaplw::plwrt" IN_LIST links)
    target_sources(${target} PRIVATE ${OXAPLW_PLWRT_OBJECTS})
    get_target_property(plwrt_links plwrt LINK_LIBRARIES)
    list(APPEND extra ${plwrt_links})
  endif()
  if("oxaplw60" IN_LIST links OR "oxaplw::oxaplw60" IN_LIST links)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:oxaplw60_single_module_objects>)
  endif()
  list(FILTER extra EXCLUDE REGEX "-NOTFOUND$")
  if(extra)
    target_link_libraries(${target} PRIVATE ${extra})
  endif()
endfunction()

# oxaplw_add_library_objects(TARGET): puts the objects of oxaplw60 into a test
# program that holds the library itself (the recorded tests): those of the
# DLL, or on Windows for a single-module program (above) those compiled to
# call oxa60 directly.
function(oxaplw_add_library_objects target)
  get_target_property(single ${target} OXAPLW_SINGLE_MODULE)
  if(single AND WIN32)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:oxaplw60_single_module_objects>)
  else()
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:oxaplw60_objects>)
  endif()
endfunction()

# oxaplw60's sources once more, as oxaplw60_objects but with oxa60 linked in
# statically (OXA60_STATIC) rather than imported from oxa60.dll.
function(_oxaplw_single_module_objects)
  if(TARGET oxaplw60_single_module_objects)
    return()
  endif()
  get_target_property(source_dir oxaplw60_objects SOURCE_DIR)
  get_target_property(sources oxaplw60_objects SOURCES)
  set(absolute_sources)
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE "${source}" AND NOT source MATCHES "^\\$<")
      set(source ${source_dir}/${source})
    endif()
    list(APPEND absolute_sources ${source})
  endforeach()
  add_library(oxaplw60_single_module_objects OBJECT EXCLUDE_FROM_ALL ${absolute_sources})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value oxaplw60_objects ${property})
    if(value)
      set_property(TARGET oxaplw60_single_module_objects PROPERTY ${property} "${value}")
    endif()
  endforeach()
  target_compile_definitions(oxaplw60_single_module_objects PRIVATE OXA60_STATIC)
  get_target_property(links oxaplw60_objects LINK_LIBRARIES)
  if(links)
    target_link_libraries(oxaplw60_single_module_objects PRIVATE ${links})
  endif()
endfunction()
