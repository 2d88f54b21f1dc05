find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
# The Debian build of cpp-httplib is a compiled library; its pkg-config flags
# (OpenSSL, zlib, brotli) decide the class layouts and must be used as given.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
