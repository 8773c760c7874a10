# Helpers so that every folder declares its library, tests, fuzzers and benchmarks the same way.

# qv_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [APART "A.cpp B.cpp" ...])
# APART: sets of files (one quoted argument each, names as in SOURCES) whose file-private helpers
# share names; no two files of one set are compiled in the same unit (see _qv_library_units).
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;APART" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _qv_library_units(${name} "${ARG_SOURCES}" "${ARG_APART}")
  set_property(GLOBAL APPEND PROPERTY QV_PCH_LIBRARIES ${name})
endfunction()

# A library's files compile a few at a time as one unit, as the test programs' do: under the
# sanitizers at -O0 most of a file's time goes to emitting the standard library's, JSON's and
# GLib's inline functions and templates again, which the files of one unit share. Files fill the
# first unit that has room and holds no file they are kept APART from; a unit's files must not
# define the same file-private name twice (a file's anonymous namespace is then its unit's).
function(_qv_library_units name sources apart)
  if(NOT QV_LIBRARY_UNITY)
    return()
  endif()
  set(units 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(c|cc|cpp)$")
      continue()
    endif()
    # Xlib's headers define macros such as Status, Bool and None that break any file after
    # them in a unit, so a file that includes them is compiled on its own.
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${src} text)
    if(text MATCHES "#include <(gdk/gdkx\\.h|X11/)")
      set_property(SOURCE ${src} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    set(avoid "")
    foreach(set IN LISTS apart)
      string(STRIP "${set}" members)
      string(REGEX REPLACE "[ \t\n]+" ";" members "${members}")
      if(src IN_LIST members)
        list(APPEND avoid ${members})
      endif()
    endforeach()
    set(chosen "")
    set(u 0)
    while(u LESS units AND chosen STREQUAL "")
      list(LENGTH unit_${u} size)
      set(fits TRUE)
      if(NOT size LESS QV_LIBRARY_UNITY_BATCH)
        set(fits FALSE)
      endif()
      foreach(other IN LISTS unit_${u})
        if(other IN_LIST avoid)
          set(fits FALSE)
        endif()
      endforeach()
      if(fits)
        set(chosen ${u})
      endif()
      math(EXPR u "${u} + 1")
    endwhile()
    if(chosen STREQUAL "")
      set(chosen ${units})
      math(EXPR units "${units} + 1")
    endif()
    list(APPEND unit_${chosen} ${src})
    set_property(SOURCE ${src} PROPERTY UNITY_GROUP ${name}_${chosen})
  endforeach()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # As in the test programs: GCC takes every included file for a header here.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# qv_test_uses(KIND TEST ...): what each CTest entry mostly spends, as RESOURCE_GROUPS that
# scripts/test gives CTest a resource spec for. "cpu": it computes (a sanitized test program, a
# check); CTest runs as many of those at once as there are processors. "desktop": a run of the
# whole program that waits on its lab, X server and timers for part of its time; a few of those
# run beside the computing ones. Every entry names one (scripts/test refuses a run where one does
# not), so that nothing new runs unbounded beside the rest.
function(qv_test_uses kind)
  if(NOT kind MATCHES "^(cpu|desktop)$")
    message(FATAL_ERROR "qv_test_uses: cpu or desktop, not ${kind}")
  endif()
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "${kind}:1"
    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${QV_TEST_PYTHON_DIR}")
endfunction()

# The folder whose python3 the entries' scripts start (`#!/usr/bin/env python3`, and the scripts
# they start in turn): Debian's interpreter itself. A version manager's shim first on PATH costs a
# shell and a few of its scripts at every start, most of a processor second each, hundreds of
# times in a run.
if(QV_TESTS)
  set(QV_TEST_PYTHON_DIR ${CMAKE_BINARY_DIR}/test-python)
  find_program(QV_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  file(MAKE_DIRECTORY ${QV_TEST_PYTHON_DIR})
  file(CREATE_LINK ${QV_TEST_PYTHON} ${QV_TEST_PYTHON_DIR}/python3 SYMBOLIC)
endif()

# qv_tests(NAME SOURCES ... DEPS ... [DEFINITIONS ...] [SHARDS N] [COST S]): one GoogleTest
# executable per folder, run by CTest (see qv_gtest_entries). Its compile definitions go through here too, so that a tree configured without tests
# (the release tree) never names a test target that does not exist.
function(qv_tests name)
  cmake_parse_arguments(ARG "" "SHARDS;COST" "SOURCES;DEPS;DEFINITIONS" ${ARGN})
  if(NOT QV_TESTS OR QV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_property(GLOBAL APPEND PROPERTY QV_PCH_PROGRAMS ${name})
  # A program's test files compile a few at a time as one unit: past the headers, most of a test
  # file's time goes to instantiating and emitting the same GoogleTest, JSON and standard library
  # templates as its neighbours. Names private to a file must therefore differ within a program.
  # A file whose names could meet a neighbour's wraps them in a namespace named after itself.
  # GCC's -Wsubobject-linkage, meant for headers, would take every included test file for one.
  if(QV_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${QV_TEST_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  qv_gtest_entries(${name} SHARDS ${ARG_SHARDS} COST ${ARG_COST})
endfunction()

# qv_gtest_entries(PROGRAM [SHARDS N] [COST S] [ENVIRONMENT VAR=VALUE ...]): the CTest entries
# that run a GoogleTest program, every test of it, as N entries of GoogleTest's own sharding (one
# when not told). An entry per test cost a sanitized process start each (AddressSanitizer's set-up, the
# relocations and static set-up of GTK and WebKit where linked): about 2,000 of them, plus a
# serial listing of every program as CTest started, most of the test phase on two cores. A
# program whose tests take long is split so that two cores share it. An entry is named after its
# program, "gtest." first, so that no name meets the "app_" of the desktop runs, and GoogleTest's
# closing summary names each test that failed. -DQV_CTEST_EACH_TEST=ON gives one entry per test
# instead, listed by running each program as CTest starts.
function(qv_gtest_entries name)
  cmake_parse_arguments(ARG "" "SHARDS;COST" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  # COST: about the seconds the whole program takes in the sanitized tree on two cores, shared
  # among its shards. A fresh tree (as in CI) has no timings of CTest's own, and starts entries
  # by COST: a long program left to start among the many unnamed ones ran on alone at the end.
  set(cost 0)
  if(ARG_COST)
    math(EXPR cost "${ARG_COST} / ${ARG_SHARDS}")
  endif()
  set(env "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${ARG_ENVIRONMENT})
  if(QV_CTEST_EACH_TEST)
    # Listing a program's tests loads every library it links (WebKit, GTK) under the sanitizers;
    # on a busy machine that takes well over CMake's default 5 s, which would fail the whole run.
    # (One variable only: a list would not reach the tests whole.)
    if(NOT ARG_ENVIRONMENT)
      set(ARG_ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    return()
  endif()
  # A whole program may take longer than the 600 s that scripts/test gives a single test.
  set(timeout 1200)
  if(ARG_SHARDS EQUAL 1)
    add_test(NAME gtest.${name} COMMAND ${name})
    set_tests_properties(gtest.${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${timeout}
                         COST ${cost})
    qv_test_uses(cpu gtest.${name})
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    set(entry gtest.${name}.${n}of${ARG_SHARDS})
    add_test(NAME ${entry} COMMAND ${name})
    set_tests_properties(${entry} PROPERTIES TIMEOUT ${timeout} COST ${cost} ENVIRONMENT
                         "${env};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}")
    qv_test_uses(cpu ${entry})
  endforeach()
endfunction()

# qv_fuzzer(NAME SOURCE DEPS ... [COST S]): a libFuzzer target under clang with QV_FUZZ=ON; in
# every other tree with tests the same entry point goes into a replay program
# (qv_fuzz_replay_programs), which CTest runs as NAME_replay over the target's seed corpus, so
# that the inputs that once crashed stay covered. COST as for qv_gtest_entries: a replay that
# takes minutes on two cores says so, so that a fresh tree starts it early.
function(qv_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE;COST" "DEPS" ${ARGN})
  if(QV_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY QV_FUZZERS ${name})
  elseif(QV_TESTS)
    qv_fuzz_replay_target(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE} ${ARG_DEPS})
    # Which program holds the target is known once every library is declared.
    set(program $<TARGET_PROPERTY:qv_fuzz_replay,QV_FUZZ_PROGRAM_${name}>)
    add_test(NAME ${name}_replay COMMAND $<TARGET_FILE:${program}> ${name}
                                         ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    qv_test_uses(cpu ${name}_replay)
    if(ARG_COST)
      set_tests_properties(${name}_replay PROPERTIES COST ${ARG_COST})
    endif()
  endif()
endfunction()

# qv_fuzz_replay_target(NAME SOURCE DEPS ...): puts a fuzz target's source (a full path) into
# a replay program without a CTest entry of its own.
function(qv_fuzz_replay_target name source)
  set_property(GLOBAL APPEND PROPERTY QV_FUZZ_REPLAY_TARGETS ${name})
  set_property(GLOBAL PROPERTY QV_FUZZ_REPLAY_SOURCE_${name} ${source})
  set_property(GLOBAL PROPERTY QV_FUZZ_REPLAY_DEPS_${name} ${ARGN})
endfunction()

# The fuzz targets' replays are two programs whose first argument picks the target: about fifty
# programs of one small file each cost a sanitized link apiece, most of their build. Loading
# GTK and WebKit under the sanitizers takes most of a second, which every CTest entry would pay
# in a single program: the targets whose libraries link them go into qv_fuzz_replay_desktop,
# the rest (and the driver's own planted target) into qv_fuzz_replay. Called once every library
# and fuzz target is declared.
function(qv_fuzz_replay_programs)
  get_property(names GLOBAL PROPERTY QV_FUZZ_REPLAY_TARGETS)
  set(light "")
  set(desktop "")
  foreach(name IN LISTS names)
    get_property(deps GLOBAL PROPERTY QV_FUZZ_REPLAY_DEPS_${name})
    _qv_links_any(heavy "${deps}" "${QV_TEST_PCH_GTK_TARGETS}")
    if(heavy)
      list(APPEND desktop ${name})
    else()
      list(APPEND light ${name})
    endif()
  endforeach()
  _qv_fuzz_replay_program(qv_fuzz_replay "${light}")
  _qv_fuzz_replay_program(qv_fuzz_replay_desktop "${desktop}")
  foreach(name IN LISTS light)
    set_property(TARGET qv_fuzz_replay PROPERTY QV_FUZZ_PROGRAM_${name} qv_fuzz_replay)
  endforeach()
  foreach(name IN LISTS desktop)
    set_property(TARGET qv_fuzz_replay PROPERTY QV_FUZZ_PROGRAM_${name} qv_fuzz_replay_desktop)
  endforeach()
endfunction()

# Whether linking the libraries deps brings in any of wanted.
function(_qv_links_any out deps wanted)
  set(seen "")
  set(queue ${deps})
  while(queue)
    list(POP_FRONT queue t)
    # A static library's private dependencies are linked too; other expressions are not ours.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t IN_LIST wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND queue ${links})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# One replay program of the fuzz targets names. Each source is compiled through a generated unit
# that renames its libFuzzer entry points after its target (the table that fuzz/FuzzTarget.h
# declares maps names to them), a few sources to a unit when QV_TEST_UNITY is on, as the test
# programs' files are: names private to a fuzz source must then differ from its neighbours'.
function(_qv_fuzz_replay_program program names)
  if(NOT names)
    return()
  endif()
  set(batch 1)
  if(QV_TEST_UNITY)
    set(batch ${QV_TEST_UNITY_BATCH})
  endif()
  set(units "")
  set(text "")
  set(in_unit 0)
  set(deps "")
  foreach(name IN LISTS names)
    get_property(source GLOBAL PROPERTY QV_FUZZ_REPLAY_SOURCE_${name})
    get_property(name_deps GLOBAL PROPERTY QV_FUZZ_REPLAY_DEPS_${name})
    list(APPEND deps ${name_deps})
    string(APPEND text "#define LLVMFuzzerTestOneInput QvFuzzTestOneInput_${name}\n"
           "#define LLVMFuzzerInitialize QvFuzzInitialize_${name}\n#include \"${source}\"\n"
           "#undef LLVMFuzzerTestOneInput\n#undef LLVMFuzzerInitialize\n")
    math(EXPR in_unit "${in_unit} + 1")
    if(in_unit EQUAL batch)
      _qv_fuzz_replay_unit(units ${program} "${text}")
      set(text "")
      set(in_unit 0)
    endif()
  endforeach()
  if(in_unit GREATER 0)
    _qv_fuzz_replay_unit(units ${program} "${text}")
  endif()
  _qv_fuzz_replay_table(table ${program} "${names}")
  add_executable(${program} ${PROJECT_SOURCE_DIR}/fuzz/FuzzReplayMain.cpp ${table} ${units})
  target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR})
  list(REMOVE_DUPLICATES deps)
  target_link_libraries(${program} PRIVATE ${deps})
  # A fuzz source's compile is most of it JSON's and the standard library's headers (two thirds
  # of its time under the sanitizers): the programs reuse the test programs' precompiled header.
  set_property(GLOBAL APPEND PROPERTY QV_PCH_PROGRAMS ${program})
  # The header was built with GoogleTest's own definitions; GCC refuses it (and says so, once
  # a file) to a program compiled without them, which these are.
  target_compile_options(${program} PRIVATE -DGTEST_HAS_PTHREAD=1)
  # As in the test programs: GCC takes every included fuzz source for a header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${program} PRIVATE -Wno-subobject-linkage)
  endif()
  # CTest starts a program once per target, and most of a start goes to page faults: a
  # position-independent program of this size writes a million addresses into its data as it
  # loads, a third of its start. ThreadSanitizer wants position-independent programs.
  if(NOT QV_TSAN)
    target_link_options(${program} PRIVATE -no-pie)
  endif()
endfunction()

# Writes the next generated unit of program and adds it to the list named out.
function(_qv_fuzz_replay_unit out program text)
  set(list ${${out}})
  list(LENGTH list n)
  set(file ${CMAKE_BINARY_DIR}/${program}/FuzzUnit${n}.cpp)
  # Written only when it changes, so that configuring again rebuilds nothing.
  file(GENERATE OUTPUT ${file} CONTENT "${text}")
  list(APPEND list ${file})
  set(${out} ${list} PARENT_SCOPE)
endfunction()

# Writes the table of program's targets; out names the file.
function(_qv_fuzz_replay_table out program names)
  set(declarations "")
  set(rows "")
  foreach(name IN LISTS names)
    get_property(source GLOBAL PROPERTY QV_FUZZ_REPLAY_SOURCE_${name})
    file(READ ${source} text)
    set(init nullptr)
    string(APPEND declarations
           "extern \"C\" int QvFuzzTestOneInput_${name}(const uint8_t* data, size_t size);\n")
    # Only a target that defines the optional set-up gets a declaration of it: a reference to
    # one that nobody defines would not link.
    if(text MATCHES "LLVMFuzzerInitialize")
      set(init QvFuzzInitialize_${name})
      string(APPEND declarations "extern \"C\" int ${init}(int* argc, char*** argv);\n")
    endif()
    string(APPEND rows "      {\"${name}\", QvFuzzTestOneInput_${name}, ${init}},\n")
  endforeach()
  string(CONCAT table "#include \"fuzz/FuzzTarget.h\"\n\n${declarations}\n"
         "namespace Quorvane::Fuzz {\n\nstd::span<const FuzzTarget> FuzzTargets() {\n"
         "  static const FuzzTarget targets[] = {\n${rows}  };\n  return targets;\n}\n\n"
         "} // namespace Quorvane::Fuzz\n")
  set(file ${CMAKE_BINARY_DIR}/${program}/FuzzTargets.cpp)
  file(GENERATE OUTPUT ${file} CONTENT "${table}")
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# Test programs spend a third to a half of their compile time parsing GoogleTest, JSON, the
# standard library and (in the GTK ones) GTK's headers, the same in every file. Each program
# therefore reuses one of two precompiled headers: the common one, or the same plus GTK for the
# programs that see GTK's include directories (and so do the fuzz targets' replay programs). Called
# once every target exists, since a test's libraries may be declared after it. QV_TEST_PCH=OFF
# builds without them.
set(QV_TEST_PCH_HEADERS <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <array> <atomic>
    <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <filesystem>
    <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <unordered_map> <utility> <variant> <vector> <random> <queue>
    <charconv> <span>)
set(QV_TEST_PCH_GTK_TARGETS PkgConfig::QV_GTK PkgConfig::QV_GTK3 PkgConfig::QV_WEBKIT)

# Whether target's include directories reach out (directly or through the libraries it uses).
function(_qv_sees_any out target wanted)
  set(seen "")
  set(queue ${target})
  set(first TRUE)
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t IN_LIST wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(first)
      get_target_property(links ${t} LINK_LIBRARIES)
      set(first FALSE)
    else()
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(l IN LISTS links)
      # Private dependencies of static libraries are listed as $<LINK_ONLY:...> and bring no
      # include directories.
      if(l AND NOT l MATCHES "^\\$<")
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(_qv_pch_donor name)
  set(main ${CMAKE_BINARY_DIR}/${name}.cpp)
  file(WRITE ${main} "int main() { return 0; }\n")
  # An executable like the programs it serves, so that it is compiled with the same flags
  # (position-independent executable code); GCC refuses a header built otherwise.
  add_executable(${name} EXCLUDE_FROM_ALL ${main})
  target_link_libraries(${name} PRIVATE GTest::gtest ${ARGN})
  _qv_pch_donor_options(${name} QV_TEST_PCH_HEADERS ${ARGN})
endfunction()

# What every donor of a precompiled header is: the headers named by the list HEADERS, with GTK's
# where a GTK target lends its include folders (ARGN). clang writes the time stamp of each header
# it read into the precompiled file, so each rebuild of it (a fresh tree) would differ and miss the
# compiler cache for every file that uses it; without the stamps it stays the same file.
function(_qv_pch_donor_options name headers)
  set(list ${${headers}})
  if(ARGN)
    list(APPEND list <gtk/gtk.h>)
  endif()
  target_precompile_headers(${name} PRIVATE ${list})
  target_compile_options(${name} PRIVATE -pthread)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  if(QV_PCH_CODEGEN)
    _qv_pch_code(${name})
  endif()
endfunction()

# With QV_PCH_CODEGEN, the header's inline functions and the templates it instantiates are
# compiled once, from the precompiled header itself, into NAME_code, which every target using
# the header links; its files no longer emit their own copies. In the sanitized tree at -O0 that
# emitting is a fifth to a third of a unit's time, the same in every unit. The code is compiled
# with the tree's own code generation options; the header sets the rest (its language and
# visibility). Whatever the inline functions call comes from the donor's own libraries.
function(_qv_pch_code name)
  target_compile_options(${name} PRIVATE -fpch-codegen)
  set(pch ${CMAKE_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.pch)
  set(object ${CMAKE_BINARY_DIR}/CMakeFiles/${name}_code.dir/cmake_pch.hxx.pch.o)
  get_target_property(type ${name} TYPE)
  set(pic -fPIC)
  if(type STREQUAL "EXECUTABLE")
    set(pic -fPIE)
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND
                     "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  # The tree's sanitizer and frame options (add_compile_options); warnings do not apply to code
  # generated from a header already checked.
  get_directory_property(options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  list(FILTER options INCLUDE REGEX "^-f")
  # Named relative to the build folder, as cmake/compile-relative names every other compile's
  # files: the address sanitizer writes the input's name into the object.
  file(RELATIVE_PATH pch_name ${CMAKE_BINARY_DIR} ${pch})
  file(RELATIVE_PATH object_name ${CMAKE_BINARY_DIR} ${object})
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} ${options} ${pic} -c ${pch_name} -o ${object_name}
    DEPENDS ${pch}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Compiling the code of ${name}'s precompiled header"
    VERBATIM)
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  add_library(${name}_code STATIC EXCLUDE_FROM_ALL ${object})
  set_target_properties(${name}_code PROPERTIES LINKER_LANGUAGE CXX)
  # Every inline function of the headers is compiled, used or not, and a few call what the
  # installed libraries leave out (GoogleTest's char8_t printers, built for C++17); the linker
  # drops the unused ones before it looks for what they call.
  target_link_options(${name}_code INTERFACE -Wl,--gc-sections)
  get_target_property(deps ${name} LINK_LIBRARIES)
  if(deps)
    target_link_libraries(${name}_code PUBLIC ${deps})
  endif()
  add_dependencies(${name}_code ${name})
endfunction()

function(qv_test_precompiled_headers)
  get_property(programs GLOBAL PROPERTY QV_PCH_PROGRAMS)
  if(NOT QV_TEST_PCH OR NOT programs)
    return()
  endif()
  _qv_pch_donor(qv_test_pch)
  _qv_gtk_pch_donor(gtk_donor _qv_pch_donor qv_test_pch_gtk)
  foreach(p IN LISTS programs)
    _qv_reuse_pch(${p} qv_test_pch "${gtk_donor}")
  endforeach()
endfunction()

# The donor of the header with GTK, made by `maker` as NAME from the first GTK target there is
# (whose include directories it needs); none in a tree without one.
function(_qv_gtk_pch_donor out maker name)
  foreach(t IN LISTS QV_TEST_PCH_GTK_TARGETS)
    if(TARGET ${t})
      cmake_language(CALL ${maker} ${name} ${t})
      set(${out} ${name} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# TARGET compiles against a donor's header: the GTK one where it sees GTK and there is one.
function(_qv_reuse_pch target plain gtk_donor)
  _qv_sees_any(gtk ${target} "${QV_TEST_PCH_GTK_TARGETS}")
  set(donor ${plain})
  if(gtk AND gtk_donor)
    set(donor ${gtk_donor})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
  if(TARGET ${donor}_code)
    target_link_libraries(${target} PRIVATE ${donor}_code)
  endif()
  # A header is refused (-Winvalid-pch, an error under -Werror) by a file whose macros differ
  # from the ones it was built with. GLib's and PulseAudio's flags bring -pthread (so _REENTRANT)
  # to some targets only; all of them and the headers get it, which every GoogleTest program
  # needs at link time anyway.
  target_compile_options(${target} PRIVATE -pthread)
  # Lets the compiler cache hash the header when it falls back to preprocessing.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

# qv_bench_uses_test_pch(PROGRAM): a benchmark compiles against the test programs' precompiled
# header in a tree that has one (the sanitized trees, where CI builds every benchmark): its files
# parse the same standard library and JSON headers, which is most of their compile.
function(qv_bench_uses_test_pch name)
  if(NOT QV_TESTS OR QV_FUZZ)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_PCH_PROGRAMS ${name})
  # The header was built with GoogleTest's own definitions; GCC refuses it (and says so, once a
  # file) to a program compiled without them.
  target_compile_options(${name} PRIVATE -DGTEST_HAS_PTHREAD=1)
endfunction()

# qv_without_sanitizers(TARGET): the target compiles and links without the sanitizer and fuzzer
# options the tree's add_compile_options / add_link_options gave it (its other options kept), for
# code that must run on the C library's own allocator even in a sanitized tree.
function(qv_without_sanitizers name)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${name} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "^-fsanitize|^-fno-sanitize")
      set_target_properties(${name} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()

# qv_zero_on_free(TARGET): a shipped program zeroes the blocks it frees (platform/memory), where
# the C library's allocator is the one in use; a sanitizer's or fuzzer's fills them itself.
# Its test checks the linked program: free and realloc defined in its dynamic symbol table are
# what the shared libraries' calls bind to.
function(qv_zero_on_free name)
  if(NOT QV_SANITIZE AND NOT QV_TSAN AND NOT QV_FUZZ)
    target_link_libraries(${name} PRIVATE platform_memory)
    if(QV_TESTS)
      add_test(NAME ${name}_zeroes_freed_blocks
               COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-zero-on-free $<TARGET_FILE:${name}>)
    endif()
  endif()
endfunction()

# The libraries' own files parse the standard library and JSON (and, in the desktop libraries,
# GTK) again in every unit: about a third of a library unit's time in the sanitized tree. Each
# qv_library reuses one of two precompiled headers built as a static library like theirs (code
# for a library is position-independent, a program's is not, and a header serves only one kind).
# Called once every library exists. QV_LIBRARY_PCH=OFF builds without them.
set(QV_LIBRARY_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib>
    <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <set> <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant>
    <vector> <nlohmann/json.hpp> <condition_variable> <random> <queue> <charconv> <future>)
# clang instantiates the templates a precompiled header uses once, in the header: the instances
# most units use go there too (see the headers themselves). In the sanitized clang tree that cost
# units about a fifth less processor time (nine units of libraries and test programs, measured
# side by side: 211 s against 169 s), for about eight seconds more per header. GCC would instead
# instantiate them again in every unit.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QV_LIBRARY_PCH_HEADERS ${PROJECT_SOURCE_DIR}/cmake/pch/CommonInstances.h)
  list(APPEND QV_TEST_PCH_HEADERS ${PROJECT_SOURCE_DIR}/cmake/pch/CommonInstances.h
       ${PROJECT_SOURCE_DIR}/cmake/pch/TestInstances.h)
endif()

function(_qv_library_pch_donor name)
  set(source ${CMAKE_BINARY_DIR}/${name}.cpp)
  file(WRITE ${source} "namespace {}\n")
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  _qv_pch_donor_options(${name} QV_LIBRARY_PCH_HEADERS ${ARGN})
endfunction()

function(qv_library_precompiled_headers)
  get_property(libraries GLOBAL PROPERTY QV_PCH_LIBRARIES)
  if(NOT QV_LIBRARY_PCH OR NOT libraries)
    return()
  endif()
  _qv_library_pch_donor(qv_library_pch)
  _qv_gtk_pch_donor(gtk_donor _qv_library_pch_donor qv_library_pch_gtk)
  foreach(l IN LISTS libraries)
    # A header serves only files compiled as it was: a library built without the tree's
    # sanitizers, or with C files, compiles its headers itself.
    get_target_property(sources ${l} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    get_target_property(options ${l} COMPILE_OPTIONS)
    if(sources OR (QV_SANITIZE AND NOT options MATCHES "-fsanitize"))
      continue()
    endif()
    _qv_reuse_pch(${l} qv_library_pch "${gtk_donor}")
  endforeach()
endfunction()
