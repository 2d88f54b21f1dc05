# QUARN_SANITIZE: "" (none), "address" (ASan + UBSan), "thread" (TSan) or
# "fuzz" (clang: libFuzzer coverage with ASan + UBSan, for fuzz/).
set(QUARN_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or fuzz")
add_library(quarn_sanitizers INTERFACE)
if(QUARN_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(QUARN_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  # GCC warns that ThreadSanitizer does not model the fences Asio places
  # around handler calls; the handlers reach the loop through its locked
  # queue, which it does model.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND _san -Wno-tsan)
  endif()
elseif(QUARN_SANITIZE STREQUAL "fuzz")
  set(_san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
           -fno-sanitize-recover=undefined)
endif()
if(_san)
  # A target may leave its own code uninstrumented (target property
  # QUARN_UNINSTRUMENTED) and still link the runtime: the ASan build's test
  # code, whose instrumented compile took about twice as long.
  target_compile_options(quarn_sanitizers
    INTERFACE "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:QUARN_UNINSTRUMENTED>>>:${_san}>")
  target_link_options(quarn_sanitizers INTERFACE ${_san})
endif()
