# Run by `cmake --install` (and by CPack): writes the service files with the
# path of the quarn being installed, known only now (--prefix, or /usr in the
# package), and installs them: the systemd user unit in <prefix>/lib/systemd/user,
# where `systemctl --user` looks for /usr and /usr/local, the launchd agent
# and the example env file under <datadir>/quarn. Expects QUARN_SOURCE_DIR,
# QUARN_STAGING_DIR, QUARN_BINDIR and QUARN_DATADIR.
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
configure_file("${packaging}/systemd/quarn-dispatcher.service.in"
               "${QUARN_STAGING_DIR}/systemd/quarn-dispatcher.service" @ONLY)
configure_file("${packaging}/launchd/com.zembrook.quarn.dispatcher.plist.in"
               "${QUARN_STAGING_DIR}/launchd/com.zembrook.quarn.dispatcher.plist" @ONLY)
file(INSTALL DESTINATION "${share}" TYPE FILE FILES "${packaging}/dispatcher.env.example")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     FILES "${QUARN_STAGING_DIR}/systemd/quarn-dispatcher.service")
file(INSTALL DESTINATION "${share}/launchd" TYPE FILE
     FILES "${QUARN_STAGING_DIR}/launchd/com.zembrook.quarn.dispatcher.plist")
