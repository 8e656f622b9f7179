# Keeps the shared libraries unloadable. g++ marks function-local statics of
# inline functions and templates (the digit table of std::to_chars, for one)
# as STB_GNU_UNIQUE, and the loader never unloads a module that defines such a
# symbol: dlclose would leave the library, its statics and its count of
# formatters in place. Every module here hides those symbols anyway, so each
# keeps its own copy.
foreach(_oxaplw_objects oxa60_objects plwrt_objects oxaplw60_objects)
  if(TARGET ${_oxaplw_objects})
    target_compile_options(${_oxaplw_objects} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  endif()
endforeach()
