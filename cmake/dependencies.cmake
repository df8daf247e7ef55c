# Third-party libraries, all from Debian's packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

# Standalone asio (header-only, libasio-dev) with one configuration for every user: no Boost, no
# deprecated interfaces. Every target that includes an asio header links this.
add_library(quarvel_asio INTERFACE)
target_compile_definitions(quarvel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(quarvel_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Workaround (asio 1.22, Debian 12): asio looks for <experimental/coroutine> to enable co_await
  # under clang, which libstdc++ does not ship; clang 16 has the standard <coroutine>, which asio
  # then uses. Remove once asio detects it (1.24 and later do).
  target_compile_definitions(quarvel_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
