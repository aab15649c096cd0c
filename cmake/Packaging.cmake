# SPDX-License-Identifier: MIT
# Where `cmake --install` puts things, and the Debian package CPack builds
# from the same install rules:
#   bin/                          scsi2tap, tapcheck, mktap
#   share/man/man1/               their manual pages (gzipped when gzip exists,
#                                 as Debian installs them)
#   share/doc/scsi2tap/           README.md, docs/*.md, copyright, changelog.gz
#   share/scsi2tap/               the demonstration tape and bus for SCSIMGR=sim:...,
#                                 the records' JSON Schemas (docs/*.schema.json)
# Included from the top-level CMakeLists.txt after every program's directory,
# so that `if(TARGET ...)` sees what was built.
include(GNUInstallDirs)

# ------------------------------------------------------------ manual pages
set(s2t_man_pages ${CMAKE_SOURCE_DIR}/man/scsi2tap.1)
foreach(tool tapcheck mktap)
  if(TARGET ${tool})
    list(APPEND s2t_man_pages ${CMAKE_SOURCE_DIR}/man/${tool}.1)
  endif()
endforeach()
find_program(S2T_GZIP gzip)
set(s2t_man_outputs)
foreach(page ${s2t_man_pages})
  if(NOT EXISTS ${page})
    continue()
  endif()
  get_filename_component(name ${page} NAME)
  if(S2T_GZIP)
    # -n: no name or time stamp inside, so the package is reproducible.
    set(out ${CMAKE_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${page} ${CMAKE_BINARY_DIR}/man/${name}
      COMMAND ${S2T_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/${name}
      DEPENDS ${page}
      COMMENT "Compressing manual page ${name}"
      VERBATIM)
    list(APPEND s2t_man_outputs ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
if(s2t_man_outputs)
  add_custom_target(man_pages ALL DEPENDS ${s2t_man_outputs})
endif()

# ------------------------------------------------------------ documentation
set(s2t_docs)
if(EXISTS ${CMAKE_SOURCE_DIR}/README.md)
  list(APPEND s2t_docs ${CMAKE_SOURCE_DIR}/README.md)
endif()
file(GLOB s2t_doc_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
list(APPEND s2t_docs ${s2t_doc_pages})
if(s2t_docs)
  install(FILES ${s2t_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The licence as Debian reads it, and the changelog, both naming the
# maintainer this build is made for.
set(SCSI2TAP_MAINTAINER "scsi2tap developers <scsi2tap@scsi2tap.org>" CACHE STRING
    "Maintainer named in the Debian package, its copyright file and changelog: packagers set their own")
set(S2T_MAINTAINER "${SCSI2TAP_MAINTAINER}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(S2T_GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${S2T_GZIP} -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
    COMMENT "Compressing the changelog")
  add_custom_target(changelog_gz ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# ------------------------------------------------------------ demonstration tape
# The tape the build makes from demo/demo.tapdesc, else the committed copy.
set(s2t_demo_dir ${CMAKE_INSTALL_DATADIR}/scsi2tap)
if(TARGET demo_tape)
  install(FILES ${CMAKE_BINARY_DIR}/demo.tap DESTINATION ${s2t_demo_dir})
elseif(EXISTS ${CMAKE_SOURCE_DIR}/demo/demo.tap)
  install(FILES ${CMAKE_SOURCE_DIR}/demo/demo.tap DESTINATION ${s2t_demo_dir})
endif()
file(GLOB s2t_demo_extras CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/demo/*.tapdesc ${CMAKE_SOURCE_DIR}/demo/*.bus)
if(s2t_demo_extras)
  install(FILES ${s2t_demo_extras} DESTINATION ${s2t_demo_dir})
endif()

# ------------------------------------------------------------ the records' schemas
# Data for the programs that check records, not documentation that a
# system may leave out: beside the demonstration tape.
file(GLOB s2t_schemas CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.schema.json)
if(s2t_schemas)
  install(FILES ${s2t_schemas} DESTINATION ${CMAKE_INSTALL_DATADIR}/scsi2tap)
endif()

# ------------------------------------------------------------ Debian package
set(CPACK_PACKAGE_NAME scsi2tap)
set(CPACK_PACKAGE_VENDOR "scsi2tap developers")
set(CPACK_PACKAGE_CONTACT "${SCSI2TAP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy a SCSI tape into a SIMH .tap tape image")
set(CPACK_PACKAGE_DESCRIPTION
"scsi2tap reads a magnetic tape in a SCSI tape drive block by block and
writes it into a tape image in the SIMH magnetic tape format, keeping a
text log of the copy. Drives are reached through the Linux SCSI generic
driver, over iSCSI, or on an emulated SCSI bus that plays back existing
images for dry runs and demonstrations. tapcheck lists and checks the
structure of an image; mktap makes images from a short description.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "simh, mt-st, sg3-utils")
set(CPACK_STRIP_FILES ON)

find_program(S2T_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(S2T_DPKG_SHLIBDEPS)
  # Depends from the libraries the programs really link: libc6, libstdc++6,
  # libgcc-s1, libssl3 (libcrypto, for the digests), and libiscsi7 when the
  # iSCSI back-end is built in.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # The same by hand, without versions, where dpkg-dev is not installed.
  set(s2t_depends "libc6, libstdc++6, libgcc-s1, libssl3")
  if(TARGET s2t_libiscsi)
    string(APPEND s2t_depends ", libiscsi7")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${s2t_depends}")
endif()

find_program(S2T_DPKG dpkg)
if(S2T_DPKG)
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/demo-out/")
include(CPack)
