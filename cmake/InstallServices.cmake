# Run by `cmake --install` (and by CPack): writes the service files with the
# path of the quarn being installed, known only now (--prefix, or /usr in the
# package), and installs them: the systemd user unit in <prefix>/lib/systemd/user,
# where `systemctl --user` looks for /usr and /usr/local, the launchd agent
# and the example env file under <datadir>/quarn, for the dispatcher and for
# the relay. Expects QUARN_SOURCE_DIR, QUARN_STAGING_DIR, QUARN_BINDIR and
# QUARN_DATADIR.
if(IS_ABSOLUTE "${QUARN_BINDIR}")
  set(QUARN_EXECUTABLE "${QUARN_BINDIR}/quarn")
else()
  set(QUARN_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/${QUARN_BINDIR}/quarn")
endif()
if(IS_ABSOLUTE "${QUARN_DATADIR}")
  set(share "${QUARN_DATADIR}/quarn")
else()
  set(share "${CMAKE_INSTALL_PREFIX}/${QUARN_DATADIR}/quarn")
endif()
set(packaging "${QUARN_SOURCE_DIR}/packaging")
foreach(service dispatcher relay)
  configure_file("${packaging}/systemd/quarn-${service}.service.in"
                 "${QUARN_STAGING_DIR}/systemd/quarn-${service}.service" @ONLY)
  configure_file("${packaging}/launchd/com.zembrook.quarn.${service}.plist.in"
                 "${QUARN_STAGING_DIR}/launchd/com.zembrook.quarn.${service}.plist" @ONLY)
  file(INSTALL DESTINATION "${share}" TYPE FILE FILES "${packaging}/${service}.env.example")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
       FILES "${QUARN_STAGING_DIR}/systemd/quarn-${service}.service")
  file(INSTALL DESTINATION "${share}/launchd" TYPE FILE
       FILES "${QUARN_STAGING_DIR}/launchd/com.zembrook.quarn.${service}.plist")
endforeach()
