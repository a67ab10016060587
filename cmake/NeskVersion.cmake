# SPDX-License-Identifier: MIT
# The version the binary reports and the packages carry.
#
# NESK_VERSION set (a release tarball has no git history): that, as it is.
# Otherwise, in a git checkout, from `git describe`, so that snapshots sort by history in dpkg
# and rpm alike: "0.2.0" on the tag v0.2.0; "0.2.0+3.gabc1234" three commits later (after the
# release, before the next); with no tag yet, "<project version>~<commits>.gabc1234" (before
# the release project() names: "~" sorts before the end in both formats); ".dirty" appended for
# uncommitted changes. Outside git: the project version.
# Tag policy (docs/packaging.md): a release is the tag vX.Y.Z on the commit whose project()
# says X.Y.Z.
#
# Sets NESK_BUILD_VERSION (for --version) and NESK_PACKAGE_VERSION, which is the same.

# Also runs as a script, for scripts/package.sh: cmake -DSOURCE=<tree> -P NeskVersion.cmake
# prints the version a build of that tree would get.
if(CMAKE_SCRIPT_MODE_FILE)
    set(PROJECT_SOURCE_DIR "${SOURCE}")
    file(STRINGS "${SOURCE}/CMakeLists.txt" project_line REGEX "^project\\(")
    string(REGEX MATCH "VERSION ([0-9.]+)" matched "${project_line}")
    set(PROJECT_VERSION "${CMAKE_MATCH_1}")
endif()

set(NESK_VERSION "" CACHE STRING "Version to report and package; empty: from git describe, else the project version")

function(nesk_version_from_git out)
    set(${out} "" PARENT_SCOPE)
    find_package(Git QUIET)
    if(NOT GIT_FOUND)
        return()
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel --absolute-git-dir
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE found
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    # A tarball unpacked inside some other repository (a distribution's) is not a checkout.
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" source)
    string(REPLACE "\n" ";" found "${found}")
    list(LENGTH found lines)
    if(failed OR NOT lines EQUAL 2)
        return()
    endif()
    list(GET found 0 top)
    list(GET found 1 git_dir)
    if(NOT top STREQUAL source)
        return()
    endif()
    # A commit or checkout moves HEAD: configure again, so the version follows it.
    foreach(moved "${git_dir}/HEAD" "${git_dir}/logs/HEAD")
        if(EXISTS "${moved}" AND NOT CMAKE_SCRIPT_MODE_FILE)
            set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${moved}")
        endif()
    endforeach()
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --match "v[0-9]*" --long --abbrev=7 --dirty
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE described
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    set(dirty "")
    if(described MATCHES "-dirty$")
        set(dirty ".dirty")
    endif()
    # v0.2.0-3-gabc1234[-dirty]
    if(NOT failed AND described MATCHES "^v([0-9][0-9A-Za-z.]*)-([0-9]+)-g([0-9a-f]+)(-dirty)?$")
        if(CMAKE_MATCH_2 EQUAL 0 AND dirty STREQUAL "")
            set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
        else()
            set(${out} "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}${dirty}" PARENT_SCOPE)
        endif()
        return()
    endif()
    # No tag yet: the commits since the first one count the snapshots.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE count
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --abbrev=7 --dirty
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE commit
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed_commit)
    if(NOT failed AND NOT failed_commit AND count MATCHES "^[0-9]+$"
       AND commit MATCHES "^([0-9a-f]+)(-dirty)?$")
        if(CMAKE_MATCH_2)
            set(dirty ".dirty")
        endif()
        set(${out} "${PROJECT_VERSION}~${count}.g${CMAKE_MATCH_1}${dirty}" PARENT_SCOPE)
    endif()
endfunction()

if(NESK_VERSION)
    set(NESK_BUILD_VERSION "${NESK_VERSION}")
else()
    nesk_version_from_git(NESK_BUILD_VERSION)
    if(NOT NESK_BUILD_VERSION)
        set(NESK_BUILD_VERSION "${PROJECT_VERSION}")
    endif()
endif()
# It lands in a C++ string literal and in package metadata: printable ASCII, no quotes or blanks.
if(NOT NESK_BUILD_VERSION MATCHES "^[0-9][0-9A-Za-z.+~]*$")
    message(FATAL_ERROR "The version must start with a digit and hold only letters, digits and . + ~: "
                        "'${NESK_BUILD_VERSION}' (set NESK_VERSION)")
endif()

# Already in a form both package formats take.
set(NESK_PACKAGE_VERSION "${NESK_BUILD_VERSION}")
if(CMAKE_SCRIPT_MODE_FILE)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${NESK_BUILD_VERSION}")
else()
    message(STATUS "nesk-bridge version: ${NESK_BUILD_VERSION}")
endif()
