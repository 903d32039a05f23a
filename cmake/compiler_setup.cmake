# Compiler flags shared by every target.
#
# Distance kernels, SQ8 and BM25 must give bit-identical results on every
# processor, so the compiler may never contract a*b+c into a fused
# multiply-add on its own and fast-math is never allowed.

find_program(QUORVEX_CCACHE ccache)
if(QUORVEX_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${QUORVEX_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${QUORVEX_CCACHE}")
endif()

add_compile_options(-ffp-contract=off -Wall -Wextra)

# Every library of ours is static and ends up inside one executable or the
# Python module, so none of its functions is ever interposed: without these,
# position-independent code would call each of them through the PLT and GCC
# could not inline a function into its callers in the same file. The module
# exports its init function only.
add_compile_options(-fno-semantic-interposition)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
if(QUORVEX_WERROR)
  add_compile_options(-Werror)
endif()

if(QUORVEX_SANITIZE)
  add_compile_options(-fsanitize=${QUORVEX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # The sanitizers' instrumentation defeats GCC's flow analysis, which then
  # reports uninitialised reads that the plain build proves impossible.
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(-fsanitize=${QUORVEX_SANITIZE})
endif()

# Configure-time guard: refuse any flag set that enables fast-math or
# re-enables contraction, wherever it came from.
foreach(flags_var CMAKE_CXX_FLAGS CMAKE_C_FLAGS CMAKE_CXX_FLAGS_RELEASE CMAKE_CXX_FLAGS_DEBUG
                  CMAKE_CXX_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_MINSIZEREL)
  if("${${flags_var}}" MATCHES "-ffast-math|-Ofast|-ffp-contract=(fast|on)|-funsafe-math-optimizations")
    message(FATAL_ERROR "${flags_var} enables floating-point contraction or fast-math: '${${flags_var}}'")
  endif()
endforeach()

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-ffp-contract=off")
check_cxx_source_compiles([=[
#ifdef __FAST_MATH__
#error fast-math is enabled
#endif
int main() { return 0; }
]=] QUORVEX_NO_FAST_MATH)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT QUORVEX_NO_FAST_MATH)
  message(FATAL_ERROR "The compiler defines __FAST_MATH__; quorvex must be built without fast-math")
endif()
