# Run by cpack before and after it builds each package, so that the modes in
# a package are the same whatever the umask of whoever builds it.
#
# Before (CPACK_PRE_BUILD_SCRIPTS): every directory of the tree about to be
# packed, its top included, becomes 0755; cpack and the install made them
# with the builder's umask (0775 under 002, 0700 under 077).
#
# After (CPACK_POST_BUILD_SCRIPTS): a .deb is an ar archive whose members
# (debian-binary, control.tar.gz, data.tar.gz) cpack adds with the modes
# the umask gave their files; they become 0644, as dpkg-deb writes them.
# Each ar member header is 60 ASCII bytes, after the 8 of "!<arch>\n": the
# mode is 8 bytes at offset 40, the size 10 at offset 48, and the member's
# data follows, padded to an even length.
set(dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(NOT DEFINED CPACK_PACKAGE_FILES)
  file(GLOB_RECURSE dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  foreach(dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${dirs})
    if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
      file(CHMOD "${dir}" DIRECTORY_PERMISSIONS ${dir_mode})
    endif()
  endforeach()
  return()
endif()

set(mode_file "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode")
file(WRITE "${mode_file}" "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" size)
  set(offset 8)
  while(offset LESS size)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    math(EXPR mode_at "${offset} + 40")
    execute_process(COMMAND dd "of=${package}" bs=1 seek=${mode_at} conv=notrunc status=none
                    INPUT_FILE "${mode_file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${package}: cannot set the mode of the ar member at byte ${offset}")
    endif()
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
file(REMOVE "${mode_file}")
