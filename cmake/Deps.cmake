# Third-party libraries, found once here under stable names. Folders link these names only:
#   Boost::headers (Asio), CURL::libcurl, OpenSSL::SSL OpenSSL::Crypto, nlohmann_json::nlohmann_json,
#   pugixml::pugixml, fmt::fmt, Threads::Threads, GTest::gtest GTest::gmock benchmark::benchmark (QV_TESTS),
#   PkgConfig::isal PkgConfig::pcre2 PkgConfig::icu PkgConfig::sodium PkgConfig::brotli PkgConfig::blkid
#   PkgConfig::gtk PkgConfig::webkit PkgConfig::appindicator PkgConfig::secret
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(pugixml REQUIRED)
find_package(fmt REQUIRED)
# The test and benchmark frameworks only where tests and benchmarks are built (QV_TESTS).
if(QV_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(isal REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(pcre2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(icu REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(brotli REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(blkid REQUIRED IMPORTED_TARGET blkid)
pkg_check_modules(gtk REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(webkit REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(appindicator REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(secret REQUIRED IMPORTED_TARGET libsecret-1)

# Asio with C++20 coroutines; no deprecated interfaces.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
