# Ways to build faster that change nothing in what is built:
# - QUARN_USE_MOLD (on): link with mold where the compiler can use it;
# - QUARN_USE_CCACHE (on): compile through ccache where it is installed and
#   no launcher is given (it helps rebuilds; ccache caches the compiles that
#   use a precompiled header only with sloppiness pch_defines,time_macros);
# - QUARN_PCH (on): precompiled headers of the third-party and standard
#   headers nearly every file includes, built once per build and shared
#   by the targets whose flags are equal (quarn_precompile_headers);
# - QUARN_UNITY_BUILD (off): compile each target's files in batches of 16,
#   each batch as one file (scripts/test.sh turns it on). Most of a file's
#   compile time goes to instantiating the same templates of the JSON
#   library, fmt, Asio and GoogleTest; a batch does it once, which halves a
#   build's CPU time. A rebuild recompiles a changed file's whole batch, and
#   a file that lacks an include can compile in a batch, so day-to-day
#   builds compile file by file.
option(QUARN_USE_MOLD "Link with mold where the compiler supports it" ON)
option(QUARN_USE_CCACHE "Compile through ccache where it is installed" ON)
option(QUARN_PCH "Precompiled headers for the heavy third-party headers" ON)
option(QUARN_UNITY_BUILD "Compile each target's files in batches" OFF)

if(QUARN_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
  # GCC takes a file included by a batch for a header, and warns about a
  # type of a named namespace that holds one of the file's own (anonymous
  # namespace) types; the file by itself is fine, as the file-by-file
  # builds show.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

if(QUARN_USE_MOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold QUARN_HAVE_MOLD)
  if(QUARN_HAVE_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

if(QUARN_USE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER
   AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  find_program(QUARN_CCACHE ccache)
  if(QUARN_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${QUARN_CCACHE})
  endif()
endif()

# quarn_precompile_headers(<owner> HEADERS <header>... [SHARED_WITH <target>...]):
# the owner builds the precompiled header and the other targets use it; all
# must be compiled with the same flags (GCC refuses a header built with
# other flags, and -Winvalid-pch with -Werror says so).
function(quarn_precompile_headers owner)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;SHARED_WITH")
  if(NOT QUARN_PCH)
    return()
  endif()
  target_precompile_headers(${owner} PRIVATE ${arg_HEADERS})
  foreach(target IN LISTS arg_SHARED_WITH)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endforeach()
endfunction()
