# Run by cpack on the staged package tree before it packs it (CPACK_PRE_BUILD_SCRIPTS): gives
# every folder and file of the package its mode, whatever the umask of the packager. The install
# rules set the modes of the files they copy, but the folders that the install and cpack create
# take theirs from the umask (0750 under 027, whose folders no other user may enter; 0775 under
# 002), and the package would carry them onto the system, where dpkg keeps the modes of folders
# that exist. Folders are 0755, the programs in bin 0755, every other file 0644.
if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
  message(FATAL_ERROR "no staged package tree at \"${CPACK_TEMPORARY_DIRECTORY}\"")
endif()
set(programs "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/")
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "${programs}" program_at)
  if(IS_SYMLINK "${entry}")
    # A link has no mode of its own; the entry it names gets its mode here.
    continue()
  elseif(IS_DIRECTORY "${entry}" OR program_at EQUAL 0)
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
