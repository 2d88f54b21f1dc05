# QUARN_SANITIZE: "" (none), "address" (ASan + UBSan), "thread" (TSan) or
# "fuzz" (clang: libFuzzer coverage with ASan + UBSan, for fuzz/).
set(QUARN_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or fuzz")
add_library(quarn_sanitizers INTERFACE)
if(QUARN_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(QUARN_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(QUARN_SANITIZE STREQUAL "fuzz")
  set(_san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
           -fno-sanitize-recover=undefined)
endif()
if(_san)
  target_compile_options(quarn_sanitizers INTERFACE ${_san})
  target_link_options(quarn_sanitizers INTERFACE ${_san})
endif()
