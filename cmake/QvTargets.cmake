# Helpers so that every folder declares its library, tests, fuzzers and benchmarks the same way.

# qv_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# qv_tests(NAME SOURCES ... DEPS ... [DEFINITIONS ...]): one GoogleTest executable per folder, run
# by CTest. Its compile definitions go through here too, so that a tree configured without tests
# (the release tree) never names a test target that does not exist.
function(qv_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFINITIONS" ${ARGN})
  if(NOT QV_TESTS OR QV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  # Listing a program's tests loads every library it links (WebKit, GTK) under the sanitizers; on
  # a busy machine that takes well over CMake's default 5 s, which would fail the whole run.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# qv_fuzzer(NAME SOURCE DEPS ...): a libFuzzer target under clang with QV_FUZZ=ON; in every other
# build the same entry point is linked with a replay driver and run over its seed corpus by CTest,
# so that the inputs that once crashed stay covered.
function(qv_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE" "DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(QV_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY QV_FUZZERS ${name})
  elseif(QV_TESTS)
    add_executable(${name} ${ARG_SOURCE})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} qv_fuzz_replay)
    add_test(NAME ${name}_replay COMMAND ${name} ${corpus})
  endif()
endfunction()
