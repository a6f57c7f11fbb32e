# Registration with Linux desktops: a desktop entry that passes the chosen file to the program,
# and the MIME type of ".qelvox" files (by name and by the header's opening text), so that file
# managers open encrypted files with ombreluneui.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ombreluneui.desktop DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/ombrelune-qelvox.xml DESTINATION share/mime/packages)
