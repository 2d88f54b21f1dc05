# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged installation before it
# becomes the Debian package: what Debian asks of a package and
# `cmake --install` leaves out. The manual pages are compressed
# (gzip -9n: no name or time stamp, so the same pages give the same bytes),
# and /usr/share/doc/quarn gets the copyright file and a changelog naming the
# package's version (changelog.gz: the version has no Debian revision, so the
# package is a native one).
set(_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(NOT EXISTS "${_root}/usr/bin/quarn")
  message(FATAL_ERROR "no usr/bin/quarn under the staging directory ${_root}")
endif()
find_program(_gzip gzip REQUIRED)

file(GLOB _pages "${_root}/usr/share/man/man1/*.1")
foreach(_page IN LISTS _pages)
  execute_process(COMMAND "${_gzip}" -9nf "${_page}" RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "gzip ${_page}: ${_status}")
  endif()
endforeach()

set(_doc "${_root}/usr/share/doc/quarn")
file(MAKE_DIRECTORY "${_doc}")
file(COPY_FILE "${CPACK_QUARN_SOURCE_DIR}/packaging/debian/copyright" "${_doc}/copyright")
# The entry's date is SOURCE_DATE_EPOCH's where that is set.
string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${_doc}/changelog"
  "quarn (${CPACK_DEBIAN_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Package of quarn ${CPACK_PACKAGE_VERSION}.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${_date}\n")
execute_process(COMMAND "${_gzip}" -9nf "${_doc}/changelog" RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "gzip changelog: ${_status}")
endif()
