# Builds the libFuzzer targets with clang in a nested build directory and runs
# each for a short, fixed time from its seed corpus as a CTest test labelled
# "fuzz". The list of targets is shared with the nested build.

include(ExternalProject)
include("${PROJECT_SOURCE_DIR}/tests/fuzz/targets.cmake")

find_program(TARVOLIN_CLANG_CXX NAMES clang++ clang++-14)
find_program(TARVOLIN_CLANG_C NAMES clang clang-14)
if(NOT TARVOLIN_CLANG_CXX OR NOT TARVOLIN_CLANG_C)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "clang is required for the fuzz targets in CI")
  endif()
  message(WARNING "clang not found: the fuzz targets are not built")
  return()
endif()

set(TARVOLIN_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs in the test suite")
set(fuzz_binary_dir "${CMAKE_BINARY_DIR}/fuzz")
set(fuzz_byproducts "")
foreach(target IN LISTS TARVOLIN_FUZZ_TARGETS)
  list(APPEND fuzz_byproducts "${fuzz_binary_dir}/tests/fuzz/fuzz_${target}")
endforeach()

ExternalProject_Add(tarvolin_fuzzers
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${fuzz_binary_dir}"
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_C_COMPILER=${TARVOLIN_CLANG_C}
    -DCMAKE_CXX_COMPILER=${TARVOLIN_CLANG_CXX}
    -DTARVOLIN_FUZZ_ONLY=ON
    -DTARVOLIN_WERROR=${TARVOLIN_WERROR}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target tarvolin_fuzz_targets
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${fuzz_byproducts}
  INSTALL_COMMAND ""
  USES_TERMINAL_CONFIGURE ON
  USES_TERMINAL_BUILD ON)

foreach(target IN LISTS TARVOLIN_FUZZ_TARGETS)
  add_test(NAME fuzz.${target}
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/run-fuzz-target"
      "${fuzz_binary_dir}/tests/fuzz/fuzz_${target}"
      "${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${target}"
      "${CMAKE_BINARY_DIR}/fuzz-work/${target}"
      "${TARVOLIN_FUZZ_SECONDS}")
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 120)
endforeach()
