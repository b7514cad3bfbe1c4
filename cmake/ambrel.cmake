# Warning flags for the project's own targets (never for third-party code).
function(ambrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Werror)
  # g++ 12 reports std::string copies as overlapping at -O3 (GCC bug 105329)
  # and, with the sanitizers, std::variant members of vectors as
  # maybe-uninitialized: both false positives fixed in later releases.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
endfunction()

# ambrel_test(<source> LIBS <libs...>): one GoogleTest binary per test file,
# registered with CTest under the file's base name.
function(ambrel_test source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  ambrel_warnings(${name})
  # For the test data in tests/vectors (testing/test_data.h).
  target_compile_definitions(${name} PRIVATE AMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
endfunction()
