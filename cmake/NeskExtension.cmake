# SPDX-License-Identifier: MIT
# The reference browser extension (extension/): the files that ship, an install component for
# packages, a zip for loading by hand, and its unit tests under node.

# Every file of the folder: the manifest names icons and pages as well as scripts.
file(GLOB_RECURSE NESK_EXTENSION_FILES CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/extension"
     "${PROJECT_SOURCE_DIR}/extension/*")
list(SORT NESK_EXTENSION_FILES)

# Not part of a plain install: a package takes it with --component extension, into the
# browsers' own folders (see docs/packaging.md).
set(NESK_EXTENSION_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/nesk-bridge/extension"
    CACHE STRING "Where the extension component installs the unpacked extension")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/extension/" DESTINATION "${NESK_EXTENSION_INSTALL_DIR}"
        COMPONENT extension EXCLUDE_FROM_ALL FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# build/nesk-extension.zip, the same bytes from the same sources (fixed order and times).
set(nesk_extension_zip "${CMAKE_BINARY_DIR}/nesk-extension.zip")
list(TRANSFORM NESK_EXTENSION_FILES PREPEND "${PROJECT_SOURCE_DIR}/extension/" OUTPUT_VARIABLE nesk_extension_sources)
add_custom_command(
    OUTPUT "${nesk_extension_zip}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${nesk_extension_zip}"
    COMMAND ${CMAKE_COMMAND} -E tar cf "${nesk_extension_zip}" --format=zip "--mtime=1980-01-02 00:00:00"
            ${NESK_EXTENSION_FILES}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/extension"
    DEPENDS ${nesk_extension_sources}
    COMMENT "The extension as a zip: ${nesk_extension_zip}"
    VERBATIM)
add_custom_target(extension-zip ALL DEPENDS "${nesk_extension_zip}")

if(NESK_BUILD_TESTS)
    find_program(NESK_NODE NAMES node nodejs)
    if(NESK_NODE)
        add_test(NAME extension.unit COMMAND "${NESK_NODE}" --test "${PROJECT_SOURCE_DIR}/tests/extension/")
    else()
        message(STATUS "node not found: the extension's unit tests are left out of ctest")
    endif()
    # A browser refuses an unpacked extension that lacks a file its manifest names.
    add_test(NAME extension.zip
             COMMAND ${CMAKE_COMMAND} "-DZIP=${nesk_extension_zip}" "-DFOLDER=${PROJECT_SOURCE_DIR}/extension"
                     -P "${PROJECT_SOURCE_DIR}/tests/extension/zip_holds_the_folder.cmake")
endif()
