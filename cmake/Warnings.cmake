add_library(quarn_warnings INTERFACE)
option(QUARN_WERROR "Treat warnings as errors" OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(quarn_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)
  if(QUARN_WERROR)
    target_compile_options(quarn_warnings INTERFACE -Werror)
  endif()
endif()
