# Helpers that every component's CMakeLists.txt uses.

# Adds every folder below the given roots that holds a CMakeLists.txt, in a
# stable order. Link dependencies between libraries resolve at generate time,
# so the order does not matter. With EXCLUDE_FROM_ALL their targets are built
# only on demand.
function(quorvex_add_component_dirs)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "" "" ${ARGN})
  set(exclude "")
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  foreach(root IN LISTS ARG_UNPARSED_ARGUMENTS)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt")
    list(SORT lists)
    foreach(list_file IN LISTS lists)
      get_filename_component(dir "${list_file}" DIRECTORY)
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
      string(REPLACE "/" "_" bin "${rel}")
      add_subdirectory("${dir}" "${CMAKE_BINARY_DIR}/${bin}" ${exclude})
    endforeach()
  endforeach()
endfunction()

# Precompiled headers. The heavy third-party headers (the JSON library, fmt,
# and for tests GoogleTest) are parsed once per build tree instead of once per
# file: two owner targets build them, one with the libraries' -fPIC and one
# with the executables' -fPIE (GCC refuses a header precompiled with the
# other), and every library and test reuses its owner's. Unity builds (turned
# on with CMAKE_UNITY_BUILD) combine with them.
# Test programs check the libraries, which keep the build type's
# optimisation; their own code (assertions, fixtures, small oracles) needs
# none of -O3's work, and compiling them at -O1 saves a good part of a
# Release build's time. The test header owner uses the same level, so that
# its precompiled header matches. At -O1, GCC 12's flow and object-size
# analyses see half-inlined standard-library code and report bounds and
# uninitialised reads they cannot prove (the sanitizer builds drop the latter
# for the same reason); those reports are about that code, not the tests.
# The sanitizer builds compile the test programs without optimisation: the
# instrumentation makes optimising them the larger part of those builds, and
# the checks still cover every access the tests and the libraries make.
# Both sanitizers stay on the test code too: an inline function of a
# library's header is compiled in the test programs as well, and the linker
# may keep their copy for the library's calls. Only the null and alignment
# checks are left out of the test code: they guard every member access and
# reference the tests' own bodies make, which costs a fifth of the build, and
# a null access still stops the program under AddressSanitizer. The libraries
# keep them, except in a header function whose copy the linker takes from a
# test program.
if(QUORVEX_SANITIZE)
  set(QUORVEX_TEST_OPTIMIZATION -O0)
  if(QUORVEX_SANITIZE MATCHES "undefined")
    list(APPEND QUORVEX_TEST_OPTIMIZATION -fno-sanitize=null,alignment)
  endif()
else()
  set(QUORVEX_TEST_OPTIMIZATION
      $<$<CONFIG:Release>:-O1$<SEMICOLON>-Wno-array-bounds$<SEMICOLON>-Wno-stringop-overflow$<SEMICOLON>-Wno-restrict$<SEMICOLON>-Wno-maybe-uninitialized>)
endif()

option(QUORVEX_PRECOMPILE_HEADERS "Precompile the JSON, fmt and GoogleTest headers" ON)
if(QUORVEX_PRECOMPILE_HEADERS)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/quorvex_pch.cpp"
       CONTENT "// Owner of the precompiled headers; compiles to nothing.\n")
  add_library(quorvex_pch_library OBJECT "${CMAKE_BINARY_DIR}/quorvex_pch.cpp")
  target_link_libraries(quorvex_pch_library PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(quorvex_pch_library PRIVATE <nlohmann/json.hpp> <fmt/format.h>)
  if(QUORVEX_BUILD_TESTS)
    add_library(quorvex_pch_test OBJECT "${CMAKE_BINARY_DIR}/quorvex_pch.cpp")
    set_target_properties(quorvex_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(quorvex_pch_test PRIVATE -fPIE ${QUORVEX_TEST_OPTIMIZATION})
    target_link_libraries(quorvex_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt
                                                   GTest::gtest GTest::gmock)
    target_precompile_headers(quorvex_pch_test PRIVATE
      <nlohmann/json.hpp> <fmt/format.h> <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# Every library and test reuses its owner's precompiled header. GCC accepts
# one only when the macros it saw are defined alike (fmt's, which a target
# that does not link fmt lacks) and the instruction-set flags are equal, so
# files with their own -m flags (the per-ISA kernels) go without it.
function(quorvex_reuse_precompiled_headers target owner)
  if(NOT QUORVEX_PRECOMPILE_HEADERS)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
  target_compile_definitions(${target} PRIVATE
    $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  # The folder sets per-file flags after the target is made; look at the end.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL quorvex_skip_pch_for_flagged_sources [[${target}]])")
endfunction()

function(quorvex_skip_pch_for_flagged_sources target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_source_file_property(options "${source}" COMPILE_OPTIONS)
    if(options)
      set_source_files_properties("${source}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# Only the test files that hold a test whose name matches this pattern are
# compiled; empty compiles them all. The ThreadSanitizer configuration runs the
# stress tests alone and so builds only the files that hold them.
set(QUORVEX_TESTS_ONLY "" CACHE STRING "Regular expression: build only the test files holding matching test names")

# quorvex_library(<target> ALIAS <ns::name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# One static library per folder. Without SOURCES it takes every .cpp file of
# the folder (not below it), so adding a file needs no build edit. Headers are
# included by their path from the repository root ("src/common/result.h").
function(quorvex_library target)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  quorvex_reuse_precompiled_headers(${target} quorvex_pch_library)
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${target})
  endif()
endfunction()

# quorvex_test(<target> [SOURCES ...] DEPS ...): one GoogleTest executable,
# registered with ctest test by test. Without SOURCES it takes every
# *_test.cpp file of the folder.
function(quorvex_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  endif()
  if(QUORVEX_TESTS_ONLY)
    # A file is kept when its text matches the pattern anywhere, which keeps
    # every file whose tests could match (a superset is harmless); editing a
    # test file re-runs the selection. A test executable left with no file is
    # still defined, so that its folder can name it, but never built: the
    # test folders are then excluded from "all" (see the top CMakeLists.txt)
    # and only executables with kept files are put back.
    set(kept "")
    foreach(source IN LISTS ARG_SOURCES)
      get_filename_component(path "${source}" ABSOLUTE)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
      file(STRINGS "${path}" matches REGEX "${QUORVEX_TESTS_ONLY}" LIMIT_COUNT 1)
      if(matches)
        list(APPEND kept "${source}")
      endif()
    endforeach()
    if(NOT kept)
      add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
      return()
    endif()
    set(ARG_SOURCES ${kept})
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} quorvex::test_support
                                          GTest::gtest GTest::gmock GTest::gtest_main)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL quorvex_group_test_sources [[${target}]])")
  target_compile_options(${target} PRIVATE ${QUORVEX_TEST_OPTIMIZATION})
  # A test program linked as a position-independent executable carries up to
  # two million relative relocations (vtables, test registrations, the
  # sanitizers' global descriptors): the linker writes them, and every test
  # process, one per test under ctest, applies them before it starts. Linked
  # at a fixed address it has none. Its files stay compiled with -fPIE,
  # which a fixed-address program accepts, so the precompiled header still
  # fits. The ThreadSanitizer build keeps the default: its runtime has only
  # been run here with position-independent programs, and its few tests
  # gain little.
  if(NOT QUORVEX_SANITIZE MATCHES "thread")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  quorvex_reuse_precompiled_headers(${target} quorvex_pch_test)
  if(QUORVEX_TESTS_ONLY)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL OFF)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# Unity builds of test programs. Test files keep their small helpers in an
# anonymous namespace under the names that read best there, so two files of
# one folder often both define a `D`, a `make_index` or a `Fixture`; compiled
# as one, they would collide, or worse, one file's call could quietly pick the
# other's overload. So the files are grouped, not batched blindly: a file joins
# a group only when none of the names it declares at file scope (on lines
# starting in column 0: functions, variables, types, aliases, gMock matchers)
# is declared by a file already there. A file that brings a namespace into
# scope or defines a macro changes what follows it and is compiled alone, as
# are files with their own flags. The scan is read at configure time; each
# test file is a configure dependency, so a new helper regroups at once.
set(QUORVEX_TEST_UNITY_GROUP_SIZE 8 CACHE STRING "Most test files compiled as one in a unity build")

function(quorvex_group_test_sources target)
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(candidates "")
  foreach(source IN LISTS sources)
    get_source_file_property(skip "${source}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(no_pch "${source}" SKIP_PRECOMPILE_HEADERS)
    get_source_file_property(options "${source}" COMPILE_OPTIONS)
    get_source_file_property(definitions "${source}" COMPILE_DEFINITIONS)
    if(skip OR no_pch OR options OR definitions OR NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    list(APPEND candidates "${source}")
  endforeach()
  quorvex_plan_unity_groups(plan ${candidates})
  set(group 1)
  while(group LESS_EQUAL plan_count)
    set_source_files_properties(${plan_${group}} PROPERTIES UNITY_GROUP "${target}_${group}")
    math(EXPR group "${group} + 1")
  endwhile()
  # Files left out of every group are compiled one by one.
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()

# quorvex_plan_unity_groups(<prefix> sources...): sets <prefix>_count to the
# number of groups and <prefix>_<n> to the files of group n. A file that must
# be compiled alone is in no group.
function(quorvex_plan_unity_groups prefix)
  set(groups 0)
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE)
    quorvex_file_scope_names("${path}" declared imported alone)
    if(alone)
      continue()
    endif()
    # The first group with room where no name this file declares is declared
    # (other than as the same alias) or imported by another, and no name it
    # imports is declared by another or imported from elsewhere; a new group
    # otherwise.
    set(chosen 0)
    set(group 1)
    while(chosen EQUAL 0 AND group LESS_EQUAL groups)
      list(LENGTH group_${group}_files count)
      set(fits ON)
      if(count GREATER_EQUAL QUORVEX_TEST_UNITY_GROUP_SIZE)
        set(fits OFF)
      endif()
      foreach(entry IN LISTS declared)
        string(REGEX REPLACE "=.*" "" name "${entry}")
        if(name IN_LIST group_${group}_imported_names OR
           (name IN_LIST group_${group}_names AND
            NOT (entry MATCHES "=" AND entry IN_LIST group_${group}_declared)))
          set(fits OFF)
        endif()
      endforeach()
      foreach(entry IN LISTS imported)
        string(REGEX REPLACE "=.*" "" name "${entry}")
        if(name IN_LIST group_${group}_names OR
           (name IN_LIST group_${group}_imported_names AND
            NOT entry IN_LIST group_${group}_imported))
          set(fits OFF)
        endif()
      endforeach()
      if(fits)
        set(chosen ${group})
      endif()
      math(EXPR group "${group} + 1")
    endwhile()
    if(chosen EQUAL 0)
      math(EXPR groups "${groups} + 1")
      set(chosen ${groups})
    endif()
    list(APPEND group_${chosen}_files "${source}")
    list(APPEND group_${chosen}_declared ${declared})
    list(APPEND group_${chosen}_imported ${imported})
    foreach(entry IN LISTS declared)
      string(REGEX REPLACE "=.*" "" name "${entry}")
      list(APPEND group_${chosen}_names "${name}")
    endforeach()
    foreach(entry IN LISTS imported)
      string(REGEX REPLACE "=.*" "" name "${entry}")
      list(APPEND group_${chosen}_imported_names "${name}")
    endforeach()
  endforeach()
  set(${prefix}_count ${groups} PARENT_SCOPE)
  set(group 1)
  while(group LESS_EQUAL groups)
    set(${prefix}_${group} "${group_${group}_files}" PARENT_SCOPE)
    math(EXPR group "${group} + 1")
  endwhile()
endfunction()

# Reads the column-0 lines of a source file: <declared> gets the names it
# declares there (an alias as "name=what it names"), <imported> those its
# using-declarations bring in (as "name=where from"), and <alone> is ON when
# the file must not share its compilation with another.
function(quorvex_file_scope_names path declared_var imported_var alone_var)
  file(STRINGS "${path}" lines REGEX "^[A-Za-z_#]")
  set(declared "")
  set(imported "")
  set(alone OFF)
  set(name_re "[A-Za-z_][A-Za-z0-9_]*")
  foreach(line IN LISTS lines)
    # file(STRINGS) keeps a line's semicolons: only the text before the
    # first one is read, the declaration that starts the line.
    if(NOT line MATCHES "^[A-Za-z_#]")
      continue()
    endif()
    string(REGEX REPLACE "[;].*$" "" line "${line}")
    string(REGEX REPLACE "//.*$" "" line "${line}")
    string(REGEX REPLACE "^template[ \t]*<[^>]*>[ \t]*" "" line "${line}")
    if(line MATCHES "^#[ \t]*define" OR
       (line MATCHES "^using[ \t]+namespace" AND NOT line MATCHES "_literals[ \t]*$"))
      set(alone ON)
    elseif(line MATCHES "^namespace[ \t]+(${name_re})[ \t]*=[ \t]*([A-Za-z0-9_:]*)")
      # The same alias may be declared twice; another meaning may not.
      list(APPEND declared "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
    elseif(line STREQUAL "" OR
           line MATCHES "^(#|namespace|using[ \t]+namespace|extern|template|static_assert|TEST|TYPED_TEST|INSTANTIATE_|REGISTER_TYPED_TEST)")
      # Includes, namespaces and tests, whose generated names GoogleTest
      # already keeps unique within one program.
    elseif(line MATCHES "^MATCHER[A-Z_0-9]*\\([ \t]*(${name_re})")
      list(APPEND declared "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^(struct|class|enum|union)[ \t]+(class[ \t]+|struct[ \t]+)?(${name_re})")
      list(APPEND declared "${CMAKE_MATCH_3}")
    elseif(line MATCHES "^using[ \t]+(${name_re})[ \t]*=[ \t]*(.*)$")
      # So may the same type alias. (The replacement below resets the match
      # variables, so the name is taken first.)
      set(alias "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "[ \t]+" " " aliased "${CMAKE_MATCH_2}")
      string(STRIP "${aliased}" aliased)
      list(APPEND declared "${alias}=${aliased}")
    elseif(line MATCHES "^using[ \t]+(::)?([A-Za-z0-9_:]*::(${name_re}))[ \t]*$")
      # Two files may bring in the same name from the same place.
      list(APPEND imported "${CMAKE_MATCH_3}=${CMAKE_MATCH_2}")
    else()
      # A function or a variable: the last name before its parameters, its
      # initialiser or its end. An operator counts under that word.
      string(REGEX REPLACE "[(={[].*$" "" head "${line}")
      if(head MATCHES "(${name_re})[^A-Za-z0-9_]*$")
        list(APPEND declared "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES declared)
  list(REMOVE_DUPLICATES imported)
  set(${declared_var} "${declared}" PARENT_SCOPE)
  set(${imported_var} "${imported}" PARENT_SCOPE)
  set(${alone_var} ${alone} PARENT_SCOPE)
endfunction()

# quorvex_benchmark(<target> SOURCES ... DEPS ...)
function(quorvex_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
