find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
# SQLite for the dispatcher's state file (dispatcher only).
find_package(SQLite3 REQUIRED)
# Boost.Asio and Boost.Beast, header-only, for the HTTP server (net only).
find_package(Boost 1.74 REQUIRED)
# cpp-httplib only for the devstack stand-ins and the tests' loopback fakes.
# The Debian build is a compiled library; its pkg-config flags (OpenSSL,
# zlib, brotli) decide the class layouts and must be used as given.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
