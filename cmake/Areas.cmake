# The areas under src/ and, for each, the areas whose headers it may include
# besides its own. The build links each area's library to exactly these, and
# the area_includes test (cmake/CheckAreaIncludes.cmake) fails when a file
# includes a header of any other area. A new folder under src/ needs a line
# here. Files directly in src/ (main.cpp) follow the driver's row.
set(QUARN_AREAS core net proc slot relay forgejo cli config reporting agent ci statefile status engine dispatcher relayd relayservice driver)

set(QUARN_USES_core)
set(QUARN_USES_config)
set(QUARN_USES_net core)
set(QUARN_USES_proc core)
set(QUARN_USES_slot core)
set(QUARN_USES_relay net core)
set(QUARN_USES_forgejo net core)
set(QUARN_USES_cli core)
set(QUARN_USES_reporting core)
set(QUARN_USES_agent cli config slot relay net core)
set(QUARN_USES_ci cli config forgejo proc net core)
set(QUARN_USES_statefile core)
# The dispatcher's records and its /status report, and the clients that read
# the service (`dispatcher status`, `dispatcher broadcast`).
set(QUARN_USES_status cli config reporting slot net core)
# The dispatcher's engine: the slot table, dispatching, draining, stopping,
# intake, authors, the commenter and the slot link. No server.
set(QUARN_USES_engine status reporting forgejo slot net core)
# The dispatcher service: the HTTP adapter over the engine, its commands.
set(QUARN_USES_dispatcher engine status statefile reporting cli config forgejo slot relay net core)
# The relay service's logic: webhook signatures, translation, duplicates,
# registrations, delivery, and the relay they make together (no server, no
# SQLite).
set(QUARN_USES_relayd reporting slot relay net core)
# The relay service: its HTTP routes, state file, `relay run` and `relay
# status`.
set(QUARN_USES_relayservice relayd statefile reporting cli config slot relay net core)
# The composition root knows every area.
set(QUARN_USES_driver ${QUARN_AREAS})
list(REMOVE_ITEM QUARN_USES_driver driver)

# Third-party headers that one area alone may include, as "<prefix>=<area>":
# the libraries behind them are linked to that area only. cpp-httplib is for
# the devstack stand-ins and the tests' fakes: no area may include it.
set(QUARN_AREA_ONLY_HEADERS "openssl/=core" "boost/=net" "curl/=net" "yaml-cpp/=forgejo" "sqlite3.h=statefile" "httplib.h=devstack")
