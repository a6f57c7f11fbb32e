# Run by cpack on the finished package (CPACK_POST_BUILD_SCRIPTS): the three members of a .deb
# (debian-binary, control.tar.gz, data.tar.gz) are ar archive members whose headers record the
# mode of the files cpack wrote for them, which the umask sets; dpkg-deb writes 0644 there. The
# mode field of each member header becomes 100644 in place, so that the package's bytes do not
# depend on the packager's umask.
#
# An ar archive: the 8 bytes "!<arch>\n", then per member a 60-byte header (name 16, time 12,
# owner 6, group 6, mode 8 in octal, size 10 in decimal, "`\n") and the member's data, padded to
# an even length.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" length)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  set(offset 8)
  while(offset LESS length)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(LENGTH "${header}" header_length)
    if(NOT header_length EQUAL 60)
      message(FATAL_ERROR "${package}: member header at byte ${offset} is cut short")
    endif()
    string(SUBSTRING "${header}" 40 8 mode)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    if(NOT mode MATCHES "^100[0-7][0-7][0-7]  $" OR NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: unexpected member header at byte ${offset}: \"${header}\"")
    endif()
    if(NOT mode STREQUAL "100644  ")
      math(EXPR mode_offset "${offset} + 40")
      execute_process(
        COMMAND sh -c "printf 100644 | dd of=\"$1\" bs=1 seek=\"$2\" conv=notrunc status=none"
                sh "${package}" ${mode_offset}
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "${package}: cannot set the mode of the member at byte ${offset}")
      endif()
    endif()
    math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
