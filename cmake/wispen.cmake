# wispen_library(<name> SOURCES <files...> [LINKS <targets...>])
# One shared library per module.
function(wispen_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# wispen_tests(<name> SOURCES <files...> [LINKS <targets...>])
# One GoogleTest executable; every test case runs as its own ctest entry (own process).
function(wispen_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  if(NOT WISPEN_TESTS OR NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    WISPEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" WISPEN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Leaks are looked for (the sanitizer's default) in every test process and in every program a
  # test runs that ends through exit(); what a third-party library keeps by design to the end of
  # the process is named in the suppressions file, each with its reason.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0")
endfunction()

# Sources of a directory: every .cc except tests (*_test.cc).
function(wispen_glob_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER all EXCLUDE REGEX "_test\\.cc$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(wispen_glob_tests out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*_test.cc)
  set(${out} ${all} PARENT_SCOPE)
endfunction()
