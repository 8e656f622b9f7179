# oxaplw_warnings: the warning flags every target of the project builds with.
add_library(oxaplw_warnings INTERFACE)
if(MSVC)
  target_compile_options(oxaplw_warnings INTERFACE /W4 $<$<BOOL:${OXAPLW_WARNINGS_AS_ERRORS}>:/WX>)
else()
  target_compile_options(oxaplw_warnings INTERFACE -Wall -Wextra -Wpedantic
    $<$<BOOL:${OXAPLW_WARNINGS_AS_ERRORS}>:-Werror>)
endif()
