# Every dependency is a Debian package (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tl-expected REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kestrune_asio INTERFACE)
target_include_directories(kestrune_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio decides between aligned_alloc/free and operator new/delete from a libstdc++ macro that is
# defined only if a standard header came first: translation units that include Asio first would
# pair one with the other (AddressSanitizer: alloc-dealloc-mismatch). Every unit makes the same
# choice when it is set here.
target_compile_definitions(kestrune_asio INTERFACE
  ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1 ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(kestrune_asio INTERFACE Threads::Threads)

if(KESTRUNE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KESTRUNE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
