# `cpack -G DEB` in the build directory makes quarn_<version>_<arch>.deb
# (<version> as `quarn --version` prints it): what `cmake --install`
# installs, under /usr, binaries stripped, manual pages compressed, with
# /usr/share/doc/quarn/copyright and changelog.gz. The runtime
# dependencies of what is linked are computed by dpkg-shlibdeps (Boost is
# header-only, cpp-httplib serves only the tests and stand-ins); libcurl is
# loaded at run time (src/net/curl_library.cpp), so it is named here. zstd is
# recommended, as `ci logs --logs` runs it.
set(CPACK_PACKAGE_NAME quarn)
set(CPACK_PACKAGE_VENDOR "Zembrook")
set(CPACK_PACKAGE_CONTACT "quarn maintainers <quarn@zembrook.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Command-line glue for coding-agent sessions on a Forgejo repository")
set(CPACK_PACKAGE_DESCRIPTION
    "quarn runs beside several coding-agent sessions that work side by side on
one Forgejo repository, each in its own git worktree (a slot). 'quarn agent'
runs inside a slot (wakeup listener, relay registration, slot identity),
'quarn dispatcher run' is the service that hands /claude requests to free
slots, and 'quarn ci' shows and triggers Forgejo Actions runs.")
set(CPACK_GENERATOR DEB)
# The install step sees /usr as its prefix (the staging directory goes into
# DESTDIR), so the service files name /usr/bin/quarn.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS libcurl4)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS zstd)
# The version with the build's commit (cmake/PackageVersion.cmake, read when
# cpack starts), and what Debian asks of the staged files besides
# (cmake/DebianStaging.cmake: compressed manual pages, copyright, changelog).
set(CPACK_QUARN_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_QUARN_VERSION_HEADER "${QUARN_GENERATED_DIR}/config/version.hpp")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackageVersion.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/DebianStaging.cmake")
include(CPack)
