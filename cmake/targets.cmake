# Helpers that every component's CMakeLists.txt uses.

# Adds every folder below the given roots that holds a CMakeLists.txt, in a
# stable order. Link dependencies between libraries resolve at generate time,
# so the order does not matter.
function(quorvex_add_component_dirs)
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt")
    list(SORT lists)
    foreach(list_file IN LISTS lists)
      get_filename_component(dir "${list_file}" DIRECTORY)
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
      string(REPLACE "/" "_" bin "${rel}")
      add_subdirectory("${dir}" "${CMAKE_BINARY_DIR}/${bin}")
    endforeach()
  endforeach()
endfunction()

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
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# quorvex_benchmark(<target> SOURCES ... DEPS ...)
function(quorvex_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
