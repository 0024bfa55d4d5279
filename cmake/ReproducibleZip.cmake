# Run by CPack once it has made the release ZIP (CPACK_POST_BUILD_SCRIPTS, see Packaging.cmake):
# replaces that archive with one whose bytes depend only on the files it holds, so that two
# builds of one commit, in any folders and at any times, give the same package:
#   - files only (no folder entries), in the byte order of their names;
#   - the executables (CPACK_QUARVIX_EXECUTABLES) with mode 0755, every other file 0644;
#   - every member dated SOURCE_DATE_EPOCH: the environment's, else the time of the source
#     tree's last commit, else 1980-01-01 (a ZIP holds no earlier date); read in UTC;
#   - no extra fields (zip -X): no owner, group or access time of the build machine.
# The members are the staged install tree CPack packed (CPACK_TEMPORARY_DIRECTORY), already
# stripped. The archive is written beside CPack's and renamed over it, which CPack then copies
# to the packages folder.
set(staged "${CPACK_TEMPORARY_DIRECTORY}")
set(archive "${CPACK_PACKAGE_FILES}")
list(LENGTH archive archive_count)
if(NOT archive_count EQUAL 1 OR NOT EXISTS "${archive}" OR NOT IS_DIRECTORY "${staged}")
    message(FATAL_ERROR "ReproducibleZip: expected one package and its staged files, got "
                        "'${CPACK_PACKAGE_FILES}' from '${staged}'")
endif()

# The oldest date a ZIP member can carry: 1980-01-01 00:00:00 UTC.
set(earliest 315532800)
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch MATCHES "^[0-9]+$")
    execute_process(COMMAND git -C "${CPACK_QUARVIX_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE git_status)
    if(NOT git_status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
        set(epoch ${earliest})
    endif()
endif()
if(epoch LESS earliest)
    set(epoch ${earliest})
endif()

file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE "${staged}" "${staged}/*")
# CMake sorts by bytes, whatever the locale.
list(SORT members)
if(NOT members)
    message(FATAL_ERROR "ReproducibleZip: nothing staged in ${staged}")
endif()
foreach(member IN LISTS members)
    if(IS_SYMLINK "${staged}/${member}")
        message(FATAL_ERROR "ReproducibleZip: ${member} is a link; a package holds files only")
    endif()
    if(member IN_LIST CPACK_QUARVIX_EXECUTABLES)
        file(CHMOD "${staged}/${member}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
        file(CHMOD "${staged}/${member}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
             WORLD_READ)
    endif()
endforeach()
execute_process(COMMAND touch --no-dereference --date=@${epoch} -- ${members}
                WORKING_DIRECTORY "${staged}" RESULT_VARIABLE touch_status)
if(NOT touch_status EQUAL 0)
    message(FATAL_ERROR "ReproducibleZip: cannot date the staged files (touch: ${touch_status})")
endif()

# zip reads default options from ZIPOPT and ZIP: none may change this archive. -nw takes the
# names literally; TZ=UTC makes the DOS dates the same on every machine.
set(fresh "${archive}.reproducible")
file(REMOVE "${fresh}")
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=ZIPOPT --unset=ZIP TZ=UTC
            "${CPACK_QUARVIX_ZIP_PROGRAM}" -q -X -D -9 -nw "${fresh}" -- ${members}
    WORKING_DIRECTORY "${staged}" RESULT_VARIABLE zip_status)
if(NOT zip_status EQUAL 0 OR NOT EXISTS "${fresh}")
    file(REMOVE "${fresh}")
    message(FATAL_ERROR "ReproducibleZip: zip failed (status ${zip_status}) for ${archive}")
endif()
file(RENAME "${fresh}" "${archive}")
