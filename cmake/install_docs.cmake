# The administrator documents, the README and the manual pages.
#
# Only the product is installed: the programs install themselves, and the
# stand-ins, tests and benchmarks have no install rule, as they are of use
# only inside this tree.

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

file(GLOB drennik_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${drennik_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Every page under docs/man goes to the section its suffix names (drennik.1
# to man1, vbox_job.xml.5 to man5). The glob is read again at each build, so
# a page added later is installed without touching this file.
file(GLOB drennik_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[0-9])
foreach(page IN LISTS drennik_man_pages)
  string(REGEX MATCH "[0-9]$" section "${page}")
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
