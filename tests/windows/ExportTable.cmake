# Checks the export tables of the built DLLs, on the build machine:
#   cmake -DOBJDUMP=... -DCXXFILT=... -DOXAPLW60_DLL=... -DPLWRT_DLL=...
#         -DEXPECTED=oxaplw60-exports.txt -DWORK_DIR=... -P ExportTable.cmake
# oxaplw60.dll must export every member listed in EXPECTED and nothing that is
# not part of its public classes (named OxaPLW...); plwrt.dll must export the
# sixteen runtime functions of plwrt.h and the forwarding function of
# plwrtForward.h under their plain C names and nothing else.
cmake_minimum_required(VERSION 3.25)

# The names in the export table of `dll`, demangled, in `out`.
function(exported_names dll out)
  execute_process(COMMAND ${OBJDUMP} -p ${dll} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} -p ${dll} failed")
  endif()
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${dll} has no export name table")
  endif()
  string(SUBSTRING "${dump}" ${start} -1 dump)
  string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" rows "${dump}")
  string(REGEX REPLACE "\n\t\\[ *[0-9]+\\] " "\n" mangled "${rows}")
  string(REPLACE ";" "" mangled "${mangled}")
  # -n: the names stand as compiled, with no leading underscore to strip.
  file(WRITE ${WORK_DIR}/exports-mangled.txt "${mangled}\n")
  execute_process(COMMAND ${CXXFILT} -n INPUT_FILE ${WORK_DIR}/exports-mangled.txt
    OUTPUT_VARIABLE demangled RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CXXFILT} failed")
  endif()
  string(REPLACE "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
    "std::string" demangled "${demangled}")
  string(STRIP "${demangled}" demangled)
  string(REPLACE "\n" ";" names "${demangled}")
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(faults)

exported_names(${OXAPLW60_DLL} library)
file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
foreach(name IN LISTS expected)
  if(NOT name IN_LIST library)
    list(APPEND faults "oxaplw60.dll does not export ${name}")
  endif()
endforeach()
foreach(name IN LISTS library)
  if(NOT name MATCHES "^((typeinfo|vtable) for )?OxaPLW[A-Za-z0-9]*(::|$)")
    list(APPEND faults "oxaplw60.dll exports ${name}, which is no part of its public classes")
  endif()
endforeach()

exported_names(${PLWRT_DLL} runtime)
set(runtime_functions
  PLWR_Initialize PLWR_Finalize PLWR_FileBufferFlush PLWR_PutWithId
  PLWR_SetLogLevel PLWR_SetFileThreshold PLWR_SetShmThreshold PLWR_LogFileClear
  PLWR_GetLastError PLWR_CreateInstance PLWR_DeleteInstance PLWR_InstanceFileBufferFlush
  PLWR_PutInstanceWithId PLWR_SetInstanceLogLevel PLWR_SetInstanceFileThreshold
  PLWR_SetInstanceShmThreshold
  PLWR_SetForward)
foreach(name IN LISTS runtime_functions)
  if(NOT name IN_LIST runtime)
    list(APPEND faults "plwrt.dll does not export ${name} under its plain name")
  endif()
endforeach()
foreach(name IN LISTS runtime)
  if(NOT name IN_LIST runtime_functions)
    list(APPEND faults "plwrt.dll exports ${name}, which is no runtime function")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Export tables:\n  ${text}")
endif()
list(LENGTH library library_count)
message(STATUS "oxaplw60.dll: ${library_count} exports, all expected present; plwrt.dll: the 16 runtime functions and PLWR_SetForward")
