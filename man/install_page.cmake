# Run by `cmake --install` for each manual page: fills in the page for the prefix being
# installed to, compresses it and installs it (DESTDIR honoured, as by every install rule).
if(IS_ABSOLUTE "${RADPROG_PAGE_DOCDIR}")
  set(RADPROG_DOC_DIR "${RADPROG_PAGE_DOCDIR}")
else()
  set(RADPROG_DOC_DIR "${CMAKE_INSTALL_PREFIX}/${RADPROG_PAGE_DOCDIR}")
endif()
configure_file("${RADPROG_PAGE_SOURCE}" "${RADPROG_PAGE_WORK}" @ONLY)
execute_process(COMMAND gzip -9nf "${RADPROG_PAGE_WORK}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${RADPROG_PAGE_WORK}")
endif()
file(INSTALL "${RADPROG_PAGE_WORK}.gz" DESTINATION "${CMAKE_INSTALL_PREFIX}/${RADPROG_PAGE_MANDIR}/man1")
