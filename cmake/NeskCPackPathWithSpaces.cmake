# SPDX-License-Identifier: MIT
# Read by cpack, once per generator, where the build folder's path holds a space
# (CPACK_PROJECT_CONFIG_FILE, cmake/NeskPackage.cmake). CPack's RPM generator refuses such a
# path, since rpmbuild cannot take one; so the RPM is made through a link without a space, in a
# private temporary folder, to the package folder, and the .rpm still lands in the build folder.
# CPack has no step after it copies the package out, so each run takes away the link the last
# one left, which the build folder records: one link at most is left per build folder.
if(CPACK_GENERATOR STREQUAL "RPM" AND CPACK_PACKAGE_DIRECTORY MATCHES " ")
    set(nesk_record "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/nesk-rpm-link")
    if(EXISTS "${nesk_record}")
        file(READ "${nesk_record}" nesk_old)
        # Only what this file made: a folder of mktemp's holding the one link.
        if(nesk_old MATCHES "/nesk-cpack\\.[A-Za-z0-9]+$" AND IS_SYMLINK "${nesk_old}/package")
            file(REMOVE "${nesk_old}/package")
            execute_process(COMMAND rmdir "${nesk_old}" ERROR_QUIET)
        endif()
    endif()
    execute_process(COMMAND mktemp -d -t nesk-cpack.XXXXXX OUTPUT_VARIABLE nesk_link_folder
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE nesk_failed)
    if(nesk_failed OR NOT nesk_link_folder OR nesk_link_folder MATCHES " ")
        message(FATAL_ERROR "no temporary folder without a space for rpmbuild ('${nesk_link_folder}'): "
                            "build the .rpm in a folder whose path has none")
    endif()
    file(CREATE_LINK "${CPACK_PACKAGE_DIRECTORY}" "${nesk_link_folder}/package" SYMBOLIC)
    file(WRITE "${nesk_record}" "${nesk_link_folder}")
    set(CPACK_PACKAGE_DIRECTORY "${nesk_link_folder}/package")
endif()
