# What is installed, and the packages made of it: a .deb on Debian
# (`cpack -G DEB`) and, for Windows, a zip with one folder (`cpack -G ZIP`).
set(TRACKOSC_PROGRAMS trackosc)
if(TRACKOSC_HAVE_TOOLS)
  list(APPEND TRACKOSC_PROGRAMS trackosc-tap trackosc-replay)
endif()

if(WIN32)
  # What Windows users expect of a zip: one folder with the programs, the
  # DLL beside them, the documents and the examples; no Unix tree.
  install(TARGETS ${TRACKOSC_PROGRAMS} RUNTIME DESTINATION .)
  install(TARGETS sixense RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  # The guides the README links to, beside it as in the source tree.
  install(DIRECTORY docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN man EXCLUDE)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  install(DIRECTORY examples/ DESTINATION examples)
  # Starting the bridge and a tap at logon (docs/installation.md).
  install(FILES packaging/windows/at-logon.ps1 DESTINATION startup)
  # The C and C++ runtimes linked in statically come with notices of their
  # own (GCC's runtime library exception, mingw-w64's runtime and threads).
  foreach(notice gcc-mingw-w64-base mingw-w64-common)
    if(EXISTS /usr/share/doc/${notice}/copyright)
      install(FILES /usr/share/doc/${notice}/copyright DESTINATION licenses RENAME ${notice}.txt)
    endif()
  endforeach()
else()
  install(TARGETS ${TRACKOSC_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS sixense LIBRARY DESTINATION ${TRACKOSC_PRIVATE_LIBDIR})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
          FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN man EXCLUDE)
  install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

  # The units (docs/installation.md): the performer's, for the user's own
  # manager, and the installation's, for the system's; with the prefix
  # /usr, where the .deb puts it, they are where systemd looks.
  foreach(unit trackosc.service trackosc-tap@.service)
    install(FILES packaging/systemd/system/${unit} DESTINATION lib/systemd/system)
    install(FILES packaging/systemd/user/${unit} DESTINATION lib/systemd/user)
  endforeach()

  # Debian's documents: the licence as a machine-readable copyright file,
  # and a changelog, both where Debian policy puts them.
  set(_changelog ${CMAKE_BINARY_DIR}/debian/changelog.gz)
  add_custom_command(OUTPUT ${_changelog}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
                     COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${_changelog}
                     DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog VERBATIM)
  set(_docs_outputs ${_changelog})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # Manual pages, written in scdoc and built to roff here (Debian: scdoc).
  find_program(TRACKOSC_SCDOC scdoc)
  if(TRACKOSC_SCDOC)
    foreach(program trackosc trackosc-tap trackosc-replay)
      set(_page ${CMAKE_BINARY_DIR}/man/${program}.1)
      add_custom_command(OUTPUT ${_page}.gz
                         COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                         COMMAND sh -c "${TRACKOSC_SCDOC} < '${PROJECT_SOURCE_DIR}/docs/man/${program}.1.scd' > '${_page}'"
                         COMMAND gzip -9n -f -k ${_page}
                         DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.scd VERBATIM)
      list(APPEND _docs_outputs ${_page}.gz)
      install(FILES ${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
  else()
    message(STATUS "manual pages not built: scdoc not found (Debian: scdoc)")
  endif()
  add_custom_target(trackosc_docs ALL DEPENDS ${_docs_outputs})
endif()

set(CPACK_PACKAGE_NAME trackosc)
set(CPACK_PACKAGE_VENDOR "trackosc developers")
set(CPACK_PACKAGE_CONTACT "trackosc developers <developers@trackosc.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "motion controllers to OSC bundles on localhost:7022, 250 a second")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Debian wants the long description in lines of at most 80 characters;
# CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "trackosc reads two hand-held motion controllers through the tracker SDK and
sends each sample pair as one OSC 1.0 bundle of 52 messages to UDP port 7022
on localhost, on a fixed 4 ms grid. Without tracker hardware it runs on a
simulated base whose controllers move.
.
trackosc-tap watches the stream, forwards it to several listeners (also
reshaped for float-only programs and Wekinator, or at a lower rate) and
records it as a pcap capture; trackosc-replay plays a capture back on its
recorded timing.")
if(WIN32)
  set(TRACKOSC_WINDOWS_ARCH x64)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(TRACKOSC_WINDOWS_ARCH x86)
  endif()
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-windows-${TRACKOSC_WINDOWS_ARCH}")
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "liblo-tools, python3-liblo, puredata-core")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
