# Checks for VESK_FUZZ: the targets need clang (libFuzzer ships with its compiler-rt)
# and a clang that compiles this C++23 code against the installed standard library.
# Debian bookworm's libstdc++ 12 offers std::expected only to compilers that report
# C++20 concepts at level 202002, which clang does from version 19 (clang-19 and
# libclang-rt-19-dev in bookworm; clang-14, the default `clang`, cannot).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VESK_FUZZ needs clang: configure with CC=clang-19 CXX=clang++-19 "
                      "(scripts/fuzz.sh does)")
endif()
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles([=[
#include <expected>
int main() { std::expected<int, int> e = 1; return *e - 1; }
]=] VESK_FUZZ_HAVE_EXPECTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT VESK_FUZZ_HAVE_EXPECTED)
  message(FATAL_ERROR "VESK_FUZZ: ${CMAKE_CXX_COMPILER} cannot use std::expected from this "
                      "standard library; use clang 19 or newer (clang-19 in Debian bookworm)")
endif()
# GCC-only warning switches in VESK_WARNINGS are not errors for clang; libstdc++ 12's
# std::stable_sort calls get_temporary_buffer, which clang flags as deprecated in C++23.
add_compile_options(-Wno-unknown-warning-option -Wno-deprecated-declarations)
