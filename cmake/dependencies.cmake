# System libraries, found the same way on Debian 12 and Debian 13.
find_package(Threads REQUIRED)
find_package(tl-expected REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(absl REQUIRED)
find_package(TBB REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)

# CRoaring ships a CMake config on both releases, but its target name moved;
# fall back to the plain library so either works.
find_package(roaring CONFIG QUIET)
if(NOT TARGET roaring::roaring)
  find_library(QUORVEX_ROARING_LIB roaring REQUIRED)
  add_library(roaring::roaring UNKNOWN IMPORTED)
  set_target_properties(roaring::roaring PROPERTIES IMPORTED_LOCATION "${QUORVEX_ROARING_LIB}")
endif()

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_package(ICU REQUIRED COMPONENTS uc)
find_library(QUORVEX_STEMMER_LIB stemmer REQUIRED)
add_library(quorvex_stemmer INTERFACE)
target_link_libraries(quorvex_stemmer INTERFACE "${QUORVEX_STEMMER_LIB}")
add_library(stemmer::stemmer ALIAS quorvex_stemmer)

if(QUORVEX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
# Test builds with the Python module also make the two benchmark programs
# that the smoke tests run (see the top CMakeLists.txt).
if(QUORVEX_BUILD_BENCH OR (QUORVEX_BUILD_TESTS AND QUORVEX_BUILD_PYTHON))
  find_package(benchmark REQUIRED)
endif()
