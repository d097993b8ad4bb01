# Every outside library is found here once and exposed as an interface target,
# so folders name what they need instead of repeating find logic.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(FlatBuffers REQUIRED)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
find_program(FLATC flatc REQUIRED)

add_library(vesk_deps_base INTERFACE)
target_link_libraries(vesk_deps_base INTERFACE Boost::headers Boost::json fmt::fmt OpenSSL::Crypto Threads::Threads)

add_library(vesk_deps_asio INTERFACE)
target_link_libraries(vesk_deps_asio INTERFACE Boost::headers Threads::Threads)

add_library(vesk_deps_crypto INTERFACE)
target_link_libraries(vesk_deps_crypto INTERFACE PkgConfig::SECP256K1 OpenSSL::Crypto)

add_library(vesk_deps_lmdb INTERFACE)
target_link_libraries(vesk_deps_lmdb INTERFACE PkgConfig::LMDB flatbuffers::flatbuffers)

add_library(vesk_deps_beast INTERFACE)
target_link_libraries(vesk_deps_beast INTERFACE Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)

add_library(vesk_deps_app INTERFACE)
target_link_libraries(vesk_deps_app INTERFACE spdlog::spdlog CLI11::CLI11 LibArchive::LibArchive ZLIB::ZLIB Boost::url)
