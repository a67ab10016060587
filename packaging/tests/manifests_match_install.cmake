# SPDX-License-Identifier: MIT
# The manifests CMake installs are the ones `nesk-bridge install --system` writes:
#  1. the binary, copied to an awkward path (blanks, quotes, non-ASCII), writes every system
#     manifest it knows below DESTDIR; each is byte for byte what CMake renders for that path
#     and those ids, and lies in a folder CMake installs a manifest to by default;
#  2. `cmake --install` into a staging root puts each configured manifest in its folder, naming
#     the installed binary, byte for byte as rendered.
# Usage: cmake -DSETTINGS=<build>/packaging/test_settings.cmake -P manifests_match_install.cmake
cmake_minimum_required(VERSION 3.25)
include("${SETTINGS}")
include("${NESK_SOURCE_DIR}/cmake/NeskManifest.cmake")

set(failures 0)
macro(fail text)
    message(SEND_ERROR "${text}")
    math(EXPR failures "${failures} + 1")
endmacro()

# Expected text for family at path: the build's ids first, then the extra ones, as the binary
# orders them.
function(expected out family path extra_ids)
    nesk_extension_ids(ids ${family} "${NESK_${family}_IDS};${extra_ids}")
    nesk_configure_manifest("${WORK}/expected.json" ${family} "${NESK_HOST_NAME}" "${path}" "${ids}")
    file(READ "${WORK}/expected.json" text)
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(compare what actual_file expected_text)
    file(READ "${actual_file}" actual)
    if(NOT actual STREQUAL expected_text)
        fail("${what}: ${actual_file} differs.\n--- written ---\n${actual}--- expected ---\n${expected_text}")
    endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(REAL_PATH "${WORK}" WORK)

# --- 1. What the binary writes ------------------------------------------------------------
set(host_dir "${WORK}/opt/nesk \"bridge\" Grüße")
file(MAKE_DIRECTORY "${host_dir}" "${WORK}/root/usr/lib64")
file(COPY_FILE "${NESK_BINARY}" "${host_dir}/nesk-bridge")
file(CHMOD "${host_dir}/nesk-bridge" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(chromium_extra "abcdefghijklmnopabcdefghijklmnop;ponmlkjihgfedcbaponmlkjihgfedcba")
set(firefox_extra "odd\"quote\\slash@nesk.test;{12345678-aaaa-bbbb-cccc-1234567890ab}")
set(arguments install --system)
foreach(browser chromium chrome edge vivaldi brave opera firefox librewolf waterfox)
    list(APPEND arguments --browser ${browser})
endforeach()
foreach(id IN LISTS chromium_extra firefox_extra)
    list(APPEND arguments --extension-id "${id}")
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${WORK}/root" "${host_dir}/nesk-bridge" ${arguments}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "install --system exited ${status}:\n${output}")
endif()

file(GLOB_RECURSE written RELATIVE "${WORK}/root" "${WORK}/root/*.json")
set(families_seen "")
foreach(relative IN LISTS written)
    get_filename_component(folder "/${relative}" DIRECTORY)
    set(family "")
    foreach(entry IN LISTS NESK_DEFAULT_FOLDERS)
        string(REGEX REPLACE "^([a-z]+)\\|(.*)$" "\\1" entry_family "${entry}")
        string(REGEX REPLACE "^([a-z]+)\\|(.*)$" "\\2" entry_folder "${entry}")
        if(entry_folder STREQUAL folder)
            set(family "${entry_family}")
        endif()
    endforeach()
    if(family STREQUAL "")
        fail("install --system writes ${folder}, a folder CMake installs no manifest to (see cmake/NeskInstall.cmake)")
        continue()
    endif()
    list(APPEND families_seen ${family})
    expected(text ${family} "${host_dir}/nesk-bridge" "${${family}_extra}")
    compare("install --system" "${WORK}/root/${relative}" "${text}")
endforeach()
foreach(family chromium firefox)
    if(NOT family IN_LIST families_seen)
        fail("install --system wrote no ${family}-family manifest:\n${output}")
    endif()
endforeach()

# --- 2. What cmake --install puts in place -------------------------------------------------
if(NESK_INSTALLED_MANIFESTS)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${WORK}/stage" "${CMAKE_COMMAND}" --install "${NESK_BUILD_DIR}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cmake --install exited ${status}:\n${output}")
    endif()
    if(NOT EXISTS "${WORK}/stage${NESK_INSTALLED_BINARY}")
        fail("the manifests name ${NESK_INSTALLED_BINARY}, which cmake --install did not install")
    endif()
    foreach(entry IN LISTS NESK_INSTALLED_MANIFESTS)
        string(REGEX REPLACE "^([a-z]+)\\|(.*)$" "\\1" family "${entry}")
        string(REGEX REPLACE "^([a-z]+)\\|(.*)$" "\\2" folder "${entry}")
        expected(text ${family} "${NESK_INSTALLED_BINARY}" "")
        compare("cmake --install" "${WORK}/stage${folder}/${NESK_HOST_NAME}.json" "${text}")
    endforeach()
else()
    message(STATUS "no extension ids configured: cmake --install installs no manifest, part 2 left out")
endif()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} manifest(s) differ")
endif()
file(REMOVE_RECURSE "${WORK}")
