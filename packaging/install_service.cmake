# Run at install time, when the prefix is known (cpack installs with /usr): writes the service
# unit with the program's path under that prefix and installs it where systemd looks. A /usr
# prefix is a system package's, whose units go in /lib/systemd/system; any other prefix keeps
# the unit under itself.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(TROUPE_BINDIR ${CMAKE_INSTALL_PREFIX}/${TROUPE_INSTALL_BINDIR})
configure_file(${TROUPE_SOURCE_DIR}/packaging/troupe.service.in
               ${TROUPE_BINARY_DIR}/troupe.service @ONLY)
file(INSTALL ${TROUPE_BINARY_DIR}/troupe.service DESTINATION ${unit_dir}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
