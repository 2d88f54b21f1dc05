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
