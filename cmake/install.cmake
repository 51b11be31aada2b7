# `cmake --install`: the program, its desktop entry (the handler of .torrent
# files and magnet links), its icon in the hicolor theme and the language
# files. The entry names the program by its installed path, worked out at
# install time so that --prefix and DESTDIR both hold.
include(GNUInstallDirs)
install(TARGETS vellox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/data/vellox.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/lang/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vellox/lang OPTIONAL FILES_MATCHING PATTERN "*.lang")
install(CODE "
  set(VELLOX_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vellox\")
  set(entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/vellox.desktop\")
  message(STATUS \"Installing: \${entry}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/data/vellox.desktop.in\" \"\${entry}\" @ONLY)
")
