# What the quarn binary loads at start. Every shared library costs start-up
# time (the loader maps it and resolves its symbols before main), so:
# - fmt's compiled part is built once into quarn_core
#   (src/core/fmt_compiled.cpp) instead of loading libfmt.so, which would
#   also bring the shared C++ runtime; header-only fmt would compile it again
#   into every file that formats, several times the build time;
# - yaml-cpp is linked from its static archive when the system has one
#   (Debian does), else from the shared library;
# - the C++ runtime is linked statically where GCC on Linux supports it
#   (quarn_static_runtime below); glibc stays shared, as dlopen and the
#   resolver need it;
# - SQLite, which only the state files use (statefile), is linked from its
#   static archive when the system has one (Debian does): `quarn --help` took
#   a median 1.03 ms without it, 1.33 ms with the shared library and 1.10 ms
#   with the archive (600 runs each, interleaved);
# - OpenSSL's libcrypto comes from its static archive in the quarn binary
#   when the system has one (below);
# - libcurl is not linked at all: src/net/curl_library.cpp loads it at the
#   first request, so only its headers are used here.

add_library(quarn_fmt INTERFACE)
target_include_directories(quarn_fmt INTERFACE
  $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
set(QUARN_FMT_TARGET quarn_fmt)

set(QUARN_YAML_CPP_TARGET yaml-cpp)
if(NOT APPLE)
  get_target_property(_yaml_cpp_shared yaml-cpp LOCATION)
  get_filename_component(_yaml_cpp_dir "${_yaml_cpp_shared}" DIRECTORY)
  find_library(QUARN_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a PATHS ${_yaml_cpp_dir} NO_DEFAULT_PATH)
endif()
if(QUARN_YAML_CPP_ARCHIVE)
  add_library(quarn_yaml_cpp STATIC IMPORTED)
  get_target_property(_yaml_cpp_includes yaml-cpp INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(quarn_yaml_cpp PROPERTIES
    IMPORTED_LOCATION ${QUARN_YAML_CPP_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES "${_yaml_cpp_includes}")
  set(QUARN_YAML_CPP_TARGET quarn_yaml_cpp)
endif()

set(QUARN_SQLITE_TARGET SQLite::SQLite3)
if(NOT APPLE)
  get_filename_component(_sqlite_dir "${SQLite3_LIBRARY}" DIRECTORY)
  find_library(QUARN_SQLITE_ARCHIVE NAMES libsqlite3.a PATHS ${_sqlite_dir} NO_DEFAULT_PATH)
endif()
if(QUARN_SQLITE_ARCHIVE)
  add_library(quarn_sqlite STATIC IMPORTED)
  set_target_properties(quarn_sqlite PROPERTIES
    IMPORTED_LOCATION ${QUARN_SQLITE_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES "${SQLite3_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};m")
  set(QUARN_SQLITE_TARGET quarn_sqlite)
endif()

# OpenSSL's libcrypto (core/hmac): the quarn binary links its static archive
# when the system has one (Debian does), as the shared library would be
# mapped and relocated at every start. Everything else (the tests, the
# stand-ins) keeps the shared library: cpp-httplib loads that one, and two
# copies of OpenSSL in one process would each keep state of their own. An
# executable asks for the archive with the property QUARN_STATIC_CRYPTO.
set(QUARN_CRYPTO_TARGET OpenSSL::Crypto)
if(NOT APPLE)
  get_filename_component(_crypto_dir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
  find_library(QUARN_CRYPTO_ARCHIVE NAMES libcrypto.a PATHS ${_crypto_dir} NO_DEFAULT_PATH)
endif()
if(QUARN_CRYPTO_ARCHIVE)
  add_library(quarn_crypto_archive STATIC IMPORTED)
  set_target_properties(quarn_crypto_archive PROPERTIES
    IMPORTED_LOCATION ${QUARN_CRYPTO_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
  add_library(quarn_crypto INTERFACE)
  target_link_libraries(quarn_crypto INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:QUARN_STATIC_CRYPTO>>,quarn_crypto_archive,OpenSSL::Crypto>)
  set(QUARN_CRYPTO_TARGET quarn_crypto)
endif()

add_library(quarn_curl_headers INTERFACE)
target_include_directories(quarn_curl_headers INTERFACE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(quarn_curl_headers INTERFACE ${CMAKE_DL_LIBS})

# Linked to the executables that are started often. Not with sanitizers,
# whose runtimes expect the shared C++ runtime.
add_library(quarn_static_runtime INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND NOT QUARN_SANITIZE)
  target_link_options(quarn_static_runtime INTERFACE -static-libstdc++ -static-libgcc)
endif()
