# What `cmake --install` puts under the prefix: bin/quarn, the bash, zsh and
# fish completions where each shell looks, one manual page per command in
# share/man/man1, and the dispatcher's service files in share/quarn. The
# completions and pages are made at build time from the built command tree,
# so they always match the binary. The devstack stand-ins only with
# -DQUARN_INSTALL_DEVSTACK=ON.
include(GNUInstallDirs)
option(QUARN_INSTALL_DEVSTACK "Install quarn-devstack-relay and quarn-devstack-forgejo" OFF)

# The manual pages: a generator over driver::newRootCommand(), not installed.
add_executable(quarn-gen-manpages ${PROJECT_SOURCE_DIR}/tools/gen_manpages.cpp)
target_link_libraries(quarn-gen-manpages PRIVATE quarn_driver)
set(QUARN_MAN_DIR ${CMAKE_BINARY_DIR}/man/man1)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/pages.stamp
  COMMAND quarn-gen-manpages ${QUARN_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/man/pages.stamp
  DEPENDS quarn-gen-manpages
  COMMENT "Writing the manual pages"
  VERBATIM)
add_custom_target(quarn_manpages ALL DEPENDS ${CMAKE_BINARY_DIR}/man/pages.stamp)

# The completion scripts, from `quarn completion <shell>` of the built binary.
set(QUARN_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completions)
set(QUARN_COMPLETIONS
  ${QUARN_COMPLETION_DIR}/quarn ${QUARN_COMPLETION_DIR}/_quarn ${QUARN_COMPLETION_DIR}/quarn.fish)
add_custom_command(OUTPUT ${QUARN_COMPLETIONS}
  COMMAND ${CMAKE_COMMAND} -DQUARN=$<TARGET_FILE:quarn> -DOUTPUT_DIR=${QUARN_COMPLETION_DIR}
          -P ${PROJECT_SOURCE_DIR}/cmake/WriteCompletions.cmake
  DEPENDS quarn ${PROJECT_SOURCE_DIR}/cmake/WriteCompletions.cmake
  COMMENT "Writing the shell completions"
  VERBATIM)
add_custom_target(quarn_completions ALL DEPENDS ${QUARN_COMPLETIONS})

install(TARGETS quarn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(QUARN_INSTALL_DEVSTACK)
  install(TARGETS quarn-devstack-relay quarn-devstack-forgejo
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${QUARN_COMPLETION_DIR}/quarn
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${QUARN_COMPLETION_DIR}/_quarn DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${QUARN_COMPLETION_DIR}/quarn.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(DIRECTORY ${QUARN_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        FILES_MATCHING PATTERN "*.1")
install(CODE "
  set(QUARN_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(QUARN_STAGING_DIR \"${CMAKE_BINARY_DIR}/packaging\")
  set(QUARN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QUARN_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallServices.cmake\")")
