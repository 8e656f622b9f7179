# Checks the export and import tables of the built libraries, on the build
# machine (no program of the target runs):
#   cmake -DFORMAT=elf -DNM=nm ...            (shared libraries, read with nm -D)
#   cmake -DFORMAT=pe -DOBJDUMP=... -DCXXFILT=... ...   (DLLs, read with objdump -p)
#   with -DOXAPLW60=... -DOXA60=... -DPLWRT=... -DEXPECTED=oxaplw60-exports.txt
#        -DIMPORTS=oxa60-imports.txt -DWORK_DIR=... -P SymbolTables.cmake
# oxaplw60 must
#   - export every name listed in EXPECTED (its members and all its class
#     constants) and nothing that is not part of its own classes (named
#     OxaPLW...) or the version table;
#   - import from oxa60 only the names listed in IMPORTS and members of the
#     interface OxaCoTraceFormatter, so that it runs on any base library that
#     keeps that contract.
# plwrt must export the sixteen runtime functions of plwrt.h, PLWR_SetForward
# of plwrtForward.h, PLWR_GetStats of plwrtStats.h and the two functions of
# plwrtRecorder.h under their plain C names, and nothing else (the shared library and the DLL alike).
cmake_minimum_required(VERSION 3.25)

# Demangled names as the lists write them: std::string for the standard string
# type, no ABI tags.
function(plain_names text out)
  string(REPLACE "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
    "std::string" text "${text}")
  string(REPLACE "[abi:cxx11]" "" text "${text}")
  string(REPLACE ";" "" text "${text}")
  string(STRIP "${text}" text)
  if(text STREQUAL "")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\n" ";" names "${text}")
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# ELF: the dynamic symbols of `library` that it defines (`defined` ON) or
# takes from other modules.
function(elf_names library defined out)
  if(defined)
    set(which --defined-only)
  else()
    set(which --undefined-only)
  endif()
  execute_process(COMMAND ${NM} -D -C ${which} ${library}
    OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} -D ${library} failed")
  endif()
  # "<address> <type> <name>" or "<blanks> U <name>".
  string(REGEX REPLACE "(^|\n) *[0-9a-fA-F]* [A-Za-z] " "\\1" dump "${dump}")
  plain_names("${dump}" names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(demangle mangled out)
  # -n: the names stand as compiled, with no leading underscore to strip.
  file(WRITE ${WORK_DIR}/symbols-mangled.txt "${mangled}\n")
  execute_process(COMMAND ${CXXFILT} -n INPUT_FILE ${WORK_DIR}/symbols-mangled.txt
    OUTPUT_VARIABLE demangled RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CXXFILT} failed")
  endif()
  plain_names("${demangled}" names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(pe_dump dll out)
  execute_process(COMMAND ${OBJDUMP} -p ${dll} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} -p ${dll} failed")
  endif()
  set(${out} "${dump}" PARENT_SCOPE)
endfunction()

# PE: the demangled names of the rows of `dump` that start with `lead`.
function(pe_rows dump lead out)
  string(REGEX MATCHALL "\n${lead}[^\n]+" rows "${dump}")
  string(REGEX REPLACE "\n${lead}" "\n" mangled "${rows}")
  string(REPLACE ";" "" mangled "${mangled}")
  demangle("${mangled}" names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# PE: the names in the export table of `dll`, demangled.
function(pe_exports dll out)
  pe_dump(${dll} dump)
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${dll} has no export name table")
  endif()
  string(SUBSTRING "${dump}" ${start} -1 dump)
  # "[<ordinal>] <name>" rows.
  pe_rows("${dump}" "\t\\[ *[0-9]+\\] " names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# PE: the names that `dll` imports from the module `from` (e.g. oxa60.dll).
function(pe_imports dll from out)
  pe_dump(${dll} dump)
  string(FIND "${dump}" "DLL Name: ${from}" start)
  if(start EQUAL -1)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${dump}" ${start} -1 dump)
  # The module's rows end at the first blank line.
  string(FIND "${dump}" "\n\n" end)
  string(SUBSTRING "${dump}" 0 ${end} dump)
  # "<vma> <hint> <name>" rows, after the header row.
  pe_rows("${dump}" "\t[0-9a-fA-F]+\t *[0-9]+ +" names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(faults)

if(FORMAT STREQUAL "elf")
  elf_names(${OXAPLW60} ON library)
  elf_names(${OXAPLW60} OFF needed)
  elf_names(${OXA60} ON base)
  set(from_base)
  foreach(name IN LISTS needed)
    if(name IN_LIST base)
      list(APPEND from_base "${name}")
    endif()
  endforeach()
  elf_names(${PLWRT} ON runtime)
elseif(FORMAT STREQUAL "pe")
  pe_exports(${OXAPLW60} library)
  get_filename_component(base_module ${OXA60} NAME)
  pe_imports(${OXAPLW60} ${base_module} from_base)
  pe_exports(${PLWRT} runtime)
else()
  message(FATAL_ERROR "FORMAT must be elf or pe")
endif()

# Exports of oxaplw60.
file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
foreach(name IN LISTS expected)
  if(NOT name IN_LIST library)
    list(APPEND faults "oxaplw60 does not export ${name}")
  endif()
endforeach()
foreach(name IN LISTS library)
  if(NOT name MATCHES "^((typeinfo|typeinfo name|vtable) for )?OxaPLW[A-Za-z0-9]*(::|$)"
     AND NOT name STREQUAL "oxa_version_resource")
    list(APPEND faults "oxaplw60 exports ${name}, which is no part of its classes or version table")
  endif()
endforeach()

# Imports of oxaplw60 from oxa60.
file(STRINGS ${IMPORTS} allowed REGEX "^[^#]")
if(NOT from_base)
  list(APPEND faults "oxaplw60 imports nothing from ${OXA60}: the tables were not read")
endif()
foreach(name IN LISTS from_base)
  if(NOT name IN_LIST allowed
     AND NOT name MATCHES "^((typeinfo|typeinfo name|vtable) for )?OxaCoTraceFormatter(::|$)")
    list(APPEND faults "oxaplw60 imports ${name} from oxa60, which its contract does not offer")
  endif()
endforeach()

# Exports of plwrt.
set(runtime_functions
  PLWR_Initialize PLWR_Finalize PLWR_FileBufferFlush PLWR_PutWithId
  PLWR_SetLogLevel PLWR_SetFileThreshold PLWR_SetShmThreshold PLWR_LogFileClear
  PLWR_GetLastError PLWR_CreateInstance PLWR_DeleteInstance PLWR_InstanceFileBufferFlush
  PLWR_PutInstanceWithId PLWR_SetInstanceLogLevel PLWR_SetInstanceFileThreshold
  PLWR_SetInstanceShmThreshold PLWR_SetForward PLWR_GetStats PLWR_DumpRecorder
  PLWR_DumpInstanceRecorder)
foreach(name IN LISTS runtime_functions)
  if(NOT name IN_LIST runtime)
    list(APPEND faults "plwrt does not export ${name} under its plain name")
  endif()
endforeach()
foreach(name IN LISTS runtime)
  if(NOT name IN_LIST runtime_functions)
    list(APPEND faults "plwrt exports ${name}, which is no runtime function")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Symbol tables:\n  ${text}")
endif()
list(LENGTH library library_count)
list(LENGTH from_base import_count)
message(STATUS "oxaplw60: ${library_count} exports, all expected present; "
  "${import_count} imports from oxa60, all offered; plwrt: the 16 runtime functions, PLWR_SetForward, PLWR_GetStats and the recorder's two")
