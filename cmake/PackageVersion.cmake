# Read by cpack when it starts (CPACK_PROJECT_CONFIG_FILE): the package's
# version is the version text of the build's quarn, "0.1.0+1a2b3c4d5e6f" in a
# git checkout, taken from the header that the build wrote for this binary, so
# `dpkg-deb -f` and `quarn --version` agree even after commits made since the
# configure step.
file(STRINGS "${CPACK_QUARN_VERSION_HEADER}" _line REGEX "kVersion\\[\\] = \"")
if(NOT _line MATCHES "kVersion\\[\\] = \"([^\"]+)\"")
  message(FATAL_ERROR "no version text in ${CPACK_QUARN_VERSION_HEADER}; build quarn first")
endif()
set(CPACK_PACKAGE_VERSION "${CMAKE_MATCH_1}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${CMAKE_MATCH_1}")
