# The npm files of cmake/web-assets.lock, fetched by scripts/fetch-web-assets. For each package
# this sets QUARVIX_WEB_<NAME>_FILE (where the file is) and QUARVIX_WEB_<NAME>_SHA256 (the
# digest it must have), NAME being the package name in upper case with '-' as '_'
# (QUARVIX_WEB_BOOTSTRAP_FILE, QUARVIX_WEB_AXE_CORE_FILE).
#
# Bootstrap's stylesheet is compiled into the node: configuring fails when it is missing or
# differs from the lock. axe-core serves only the browser test, which skips without it.
set(QUARVIX_WEB_ASSETS_DIR "/opt/quarvix-web-assets" CACHE PATH
    "Folder where scripts/fetch-web-assets puts the npm files of cmake/web-assets.lock")

set(QUARVIX_WEB_ASSETS_LOCK ${CMAKE_CURRENT_LIST_DIR}/web-assets.lock)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUARVIX_WEB_ASSETS_LOCK})
file(STRINGS ${QUARVIX_WEB_ASSETS_LOCK} lock_lines REGEX "^[a-z]")
foreach(line IN LISTS lock_lines)
    string(REGEX MATCH "^([a-z0-9-]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([0-9a-f]+)$" _ "${line}")
    if(NOT CMAKE_MATCH_4)
        message(FATAL_ERROR "cmake/web-assets.lock: unreadable line: ${line}")
    endif()
    string(TOUPPER "${CMAKE_MATCH_1}" name)
    string(REPLACE "-" "_" name "${name}")
    get_filename_component(file_name "${CMAKE_MATCH_3}" NAME)
    set(QUARVIX_WEB_${name}_VERSION "${CMAKE_MATCH_2}")
    set(QUARVIX_WEB_${name}_FILE
        "${QUARVIX_WEB_ASSETS_DIR}/${CMAKE_MATCH_1}-${CMAKE_MATCH_2}/${file_name}")
    set(QUARVIX_WEB_${name}_SHA256 "${CMAKE_MATCH_4}")
endforeach()

if(NOT EXISTS "${QUARVIX_WEB_BOOTSTRAP_FILE}")
    message(FATAL_ERROR "The dashboard's stylesheet is missing: ${QUARVIX_WEB_BOOTSTRAP_FILE}. "
                        "Run scripts/install-deps (or scripts/fetch-web-assets), or point "
                        "QUARVIX_WEB_ASSETS_DIR at the folder it fetched into.")
endif()
file(SHA256 "${QUARVIX_WEB_BOOTSTRAP_FILE}" bootstrap_digest)
if(NOT bootstrap_digest STREQUAL QUARVIX_WEB_BOOTSTRAP_SHA256)
    message(FATAL_ERROR "${QUARVIX_WEB_BOOTSTRAP_FILE} has SHA-256 ${bootstrap_digest}, but "
                        "cmake/web-assets.lock expects ${QUARVIX_WEB_BOOTSTRAP_SHA256}: it is not "
                        "the pinned Bootstrap. Fetch it again with scripts/fetch-web-assets.")
endif()
