# Build pieces of the sanitizer and fuzzing runs (see
# tools/test-all and fuzz/README.md).

option(SYMPATH_SANITIZE "The build is compiled with -fsanitize (preset asan): give the program sanitizer defaults" OFF)
option(SYMPATH_FUZZ "Build the libFuzzer targets of fuzz/ (preset fuzz, clang only)" OFF)

if(SYMPATH_SANITIZE)
  target_sources(sympath PRIVATE "${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp")
  if(SYMPATH_TESTS)
    # Compiled into every test executable that links test_support.
    target_sources(test_support INTERFACE "${CMAKE_CURRENT_LIST_DIR}/sanitizer_test_defaults.cpp")
  endif()
endif()

if(SYMPATH_FUZZ)
  add_subdirectory("${PROJECT_SOURCE_DIR}/fuzz" "${CMAKE_BINARY_DIR}/fuzz")
endif()
