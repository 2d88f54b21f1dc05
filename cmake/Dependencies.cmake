find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
# OpenSSL's libcrypto for HMAC-SHA256 and random challenges (core only). On
# macOS: brew install openssl@3, found through OPENSSL_ROOT_DIR or the
# Homebrew prefix below.
if(APPLE AND NOT OPENSSL_ROOT_DIR)
  foreach(_prefix /opt/homebrew/opt/openssl@3 /usr/local/opt/openssl@3)
    if(EXISTS ${_prefix})
      set(OPENSSL_ROOT_DIR ${_prefix})
      break()
    endif()
  endforeach()
endif()
find_package(OpenSSL 1.1.1 REQUIRED COMPONENTS Crypto)
# SQLite for the state files (statefile only).
find_package(SQLite3 REQUIRED)
# Boost.Asio and Boost.Beast, header-only, for the HTTP server (net only).
find_package(Boost 1.74 REQUIRED)
# cpp-httplib only for the devstack stand-ins and the tests' loopback fakes.
# The Debian build is a compiled library; its pkg-config flags (OpenSSL,
# zlib, brotli) decide the class layouts and must be used as given.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
