# Compile options shared by every target of the project.
add_library(kestrune_options INTERFACE)
target_compile_options(kestrune_options INTERFACE
  -Wall -Wextra -Wshadow -Wpedantic -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  # Designated initialisers that leave members at their defaults are the point, not a slip.
  -Wno-missing-field-initializers)
if(KESTRUNE_WERROR)
  target_compile_options(kestrune_options INTERFACE -Werror)
endif()
target_include_directories(kestrune_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)

if(KESTRUNE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KESTRUNE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KESTRUNE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KESTRUNE_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(KESTRUNE_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "Fuzz targets need clang (use the 'fuzz' preset)")
  endif()
  # Libraries get coverage instrumentation; only fuzz executables link the fuzzer's main.
  # clang 14 cannot emit coroutine frames with -fsanitize=function ("Cannot represent a
  # difference across sections"); the other UBSan checks stay on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# One precompiled header with the heavy third-party headers, reused by every target that
# uses Asio, spdlog or nlohmann-json: it roughly halves a clean build on two cores.
# A target that uses the header must see the same definitions, so it links what the header needs.
add_library(kestrune_pch_deps INTERFACE)
target_link_libraries(kestrune_pch_deps INTERFACE kestrune_options kestrune_asio spdlog::spdlog fmt::fmt
  nlohmann_json::nlohmann_json tl::expected)
# The header is seen by every file that uses it, so a file that forgets an include still builds
# here; one tree built without it shows such a file.
option(KESTRUNE_PCH "Compile with the shared precompiled headers" ON)
set(kestrune_pch_headers
  <asio.hpp> <asio/experimental/awaitable_operators.hpp> <asio/experimental/as_tuple.hpp>
  <spdlog/spdlog.h> <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>
  <string> <vector> <span> <optional> <memory> <chrono> <array> <cstdint>)
if(KESTRUNE_PCH)
  add_library(kestrune_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kestrune_pch PUBLIC kestrune_pch_deps)
  target_precompile_headers(kestrune_pch PRIVATE ${kestrune_pch_headers})
endif()

function(kestrune_use_pch target)
  # A fuzz-only tree builds a few libraries; the shared header would not pay for itself there.
  if(KESTRUNE_PCH AND NOT KESTRUNE_FUZZ_ONLY)
    target_precompile_headers(${target} REUSE_FROM kestrune_pch)
  endif()
endfunction()

# Test code may be compiled with other flags than the code under test: CI builds the tests of
# its optimised tree at -O0, which takes about a third less compile time for the test files,
# while the libraries and programs they exercise stay as shipped.
set(KESTRUNE_TEST_CXX_FLAGS "" CACHE STRING "Extra compile flags for test drivers only (e.g. -O0)")
separate_arguments(kestrune_test_flags UNIX_COMMAND "${KESTRUNE_TEST_CXX_FLAGS}")
if(KESTRUNE_BUILD_TESTS AND KESTRUNE_PCH AND NOT KESTRUNE_FUZZ_ONLY)
  # The test drivers' own precompiled header: the shared one plus GoogleTest and GoogleMock,
  # built with the test flags (a precompiled header serves only the flags it was built with).
  add_library(kestrune_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kestrune_test_pch PUBLIC kestrune_pch_deps GTest::gtest GTest::gmock)
  target_compile_options(kestrune_test_pch PRIVATE ${kestrune_test_flags})
  target_precompile_headers(kestrune_test_pch PRIVATE ${kestrune_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# A GoogleTest driver (unit, integration or system): test flags and the tests' precompiled header.
function(kestrune_test_target target)
  target_link_libraries(${target} PRIVATE kestrune_pch_deps GTest::gtest GTest::gmock)
  target_compile_options(${target} PRIVATE ${kestrune_test_flags})
  if(KESTRUNE_PCH)
    target_precompile_headers(${target} REUSE_FROM kestrune_test_pch)
  endif()
endfunction()

# kestrune_add_test(<name> SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(kestrune_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main kestrune_options)
  kestrune_test_target(${name})
  # One label per test: "unit" unless the caller names another (such as "system"). A list
  # would be split into separate properties on its way through gtest_discover_tests.
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${T_LABELS})
endfunction()
