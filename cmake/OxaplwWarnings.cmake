# oxaplw_warnings: the warning flags every target of the project builds with.
add_library(oxaplw_warnings INTERFACE)
if(MSVC)
  target_compile_options(oxaplw_warnings INTERFACE /W4 $<$<BOOL:${OXAPLW_WARNINGS_AS_ERRORS}>:/WX>)
else()
  # C and C++ only: a library's resource script goes through the same target.
  target_compile_options(oxaplw_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic>
    $<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<BOOL:${OXAPLW_WARNINGS_AS_ERRORS}>>:-Werror>)
  # Test programs (property OXAPLW_TEST_PROGRAM): GoogleTest's typed-test
  # macros take an optional argument that clang's pedantic mode flags, and tests
  # own formatters through unique_ptr of the concrete class, which is how a
  # formatter (non-virtual destructor by design) is meant to be destroyed.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(oxaplw_warnings INTERFACE
      $<$<BOOL:$<TARGET_PROPERTY:OXAPLW_TEST_PROGRAM>>:-Wno-gnu-zero-variadic-macro-arguments>
      $<$<BOOL:$<TARGET_PROPERTY:OXAPLW_TEST_PROGRAM>>:-Wno-delete-non-abstract-non-virtual-dtor>)
  endif()
endif()
