# SPDX-License-Identifier: MIT
# The version the binary reports and the packages carry.
#
# NESK_VERSION set (a release tarball has no git history): that, as it is.
# Otherwise, in a git checkout, `git describe`: "0.2.0" on the tag v0.2.0, "0.2.0-3-gabc1234"
# three commits later, "-dirty" appended for uncommitted changes; with no tag yet,
# "<project version>-g<commit>". Outside git: the project version.
#
# Sets NESK_BUILD_VERSION (for --version) and NESK_PACKAGE_VERSION (the same with "+" and "."
# for "-", which Debian and RPM version strings need).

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
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --match "v[0-9]*" --dirty
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE described
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed)
        string(REGEX REPLACE "^v" "" described "${described}")
        set(${out} "${described}" PARENT_SCOPE)
        return()
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --abbrev=7 --dirty
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE commit
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND commit)
        set(${out} "${PROJECT_VERSION}-g${commit}" PARENT_SCOPE)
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
if(NOT NESK_BUILD_VERSION MATCHES "^[0-9][0-9A-Za-z.+~-]*$")
    message(FATAL_ERROR "The version must start with a digit and hold only letters, digits and . + ~ -: "
                        "'${NESK_BUILD_VERSION}' (set NESK_VERSION)")
endif()

# 0.2.0-3-gabc1234-dirty -> 0.2.0+3.gabc1234.dirty: the first "-" starts what follows the
# release, which both package formats sort after the release itself.
set(NESK_PACKAGE_VERSION "${NESK_BUILD_VERSION}")
string(FIND "${NESK_BUILD_VERSION}" "-" dash)
if(dash GREATER -1)
    string(SUBSTRING "${NESK_BUILD_VERSION}" 0 ${dash} release)
    math(EXPR dash "${dash} + 1")
    string(SUBSTRING "${NESK_BUILD_VERSION}" ${dash} -1 rest)
    string(REPLACE "-" "." rest "${rest}")
    set(NESK_PACKAGE_VERSION "${release}+${rest}")
endif()
if(CMAKE_SCRIPT_MODE_FILE)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${NESK_BUILD_VERSION}")
else()
    message(STATUS "nesk-bridge version: ${NESK_BUILD_VERSION}")
endif()
