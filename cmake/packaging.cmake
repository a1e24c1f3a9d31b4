# What the packages hold. On POSIX the install rules below lay out the files of the two Debian
# packages, which debian/ makes with debhelper (scripts/package.sh): the wizard and its FTP
# helper (qlstep1) and the reference update server with its systemd unit (qlupdate-server).
# On Windows cpack makes a zip of qlstep1.exe and kovftp.exe. Each carries the sample
# settings files, with the line ends the product's own files have.
set(QL_SAMPLES_DIR ${PROJECT_BINARY_DIR}/samples)
configure_file(${PROJECT_SOURCE_DIR}/deploy/samples/QLSTEP1.CFG.in ${QL_SAMPLES_DIR}/QLSTEP1.CFG
               @ONLY NEWLINE_STYLE CRLF)
foreach(sample QLSTEP1.INI kovftp.ini)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/samples/${sample} ${QL_SAMPLES_DIR}/${sample}
                 @ONLY NEWLINE_STYLE CRLF)
endforeach()
set(QL_SAMPLES ${QL_SAMPLES_DIR}/QLSTEP1.INI ${QL_SAMPLES_DIR}/QLSTEP1.CFG
    ${QL_SAMPLES_DIR}/kovftp.ini)

set(CPACK_PACKAGE_NAME qlstep1)
set(CPACK_PACKAGE_VENDOR "kov Systems")
set(CPACK_PACKAGE_CONTACT "kov Systems Technical Support <support@kovsystems.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS qlstep1 kovftp RUNTIME DESTINATION . COMPONENT workstation)
  install(FILES ${QL_SAMPLES} ${PROJECT_SOURCE_DIR}/deploy/samples/README.md DESTINATION examples
          COMPONENT workstation)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENTS_ALL workstation)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME qlstep1-${PROJECT_VERSION}-windows-x86_64)
  # The zip opens onto one folder of that name.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

# The wizard finds kovftp and its settings files beside itself: the two programs share a
# folder of their own, and the command is a link to it.
install(TARGETS qlstep1 kovftp RUNTIME DESTINATION lib/qlstep1 COMPONENT workstation)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package-links)
file(CREATE_LINK ../lib/qlstep1/qlstep1 ${PROJECT_BINARY_DIR}/package-links/qlstep1 SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/package-links/qlstep1 DESTINATION bin COMPONENT workstation)
install(FILES ${QL_SAMPLES} ${PROJECT_SOURCE_DIR}/deploy/samples/README.md
        DESTINATION share/doc/qlstep1/examples COMPONENT workstation)

install(TARGETS qlupdate-server RUNTIME DESTINATION bin COMPONENT server)
# Debian 12 keeps system units in /lib/systemd/system, where dh_installsystemd finds them.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/packaging/qlupdate-server.service
        DESTINATION /lib/systemd/system COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/packaging/qlupdate-server.default
        DESTINATION /etc/default RENAME qlupdate-server COMPONENT server)
# The operator's guide.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/packaging/qlupdate-server.README.md
        DESTINATION share/doc/qlupdate-server RENAME README.md COMPONENT server)

