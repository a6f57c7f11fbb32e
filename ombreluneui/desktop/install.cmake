# Registration with Linux desktops: a desktop entry that passes the chosen file to the program,
# the MIME type of ".qelvox" files (by name and by the header's opening text), so that file
# managers open encrypted files with ombreluneui, the icons of the program and of those files in
# the hicolor theme, and the manual page.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ombreluneui.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ombrelune-qelvox.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/mime/packages)
foreach(icon ombreluneui:apps application-x-qelvox:mimetypes)
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 name)
  list(GET icon 1 context)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/${name}.svg
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/${context})
  foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/${size}x${size}/${name}.png
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/${context})
  endforeach()
endforeach()
ob_install_man_page(${CMAKE_CURRENT_LIST_DIR}/ombreluneui.1)
