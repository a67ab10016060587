# SPDX-License-Identifier: MIT
# Writes the bash, zsh and fish completions from their templates, with the --browser names the
# binary accepts: `nesk-bridge install --system --browser x` refuses the name and lists them all.
# Usage: cmake -DBINARY=... [-DEMULATOR=...] -DTEMPLATES=... -DOUTPUT=... -P NeskCompletions.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${EMULATOR} "${BINARY}" install --system --browser x
                OUTPUT_QUIET ERROR_VARIABLE listing RESULT_VARIABLE status)
# "known: chromium, chromium-flatpak, ... (and google-chrome, microsoft-edge)"; the exit
# status is not looked at, as a sanitizer build may add its own.
if(NOT listing MATCHES "\nknown: ([^\n]*)")
    message(FATAL_ERROR "${BINARY} did not list the browsers it knows (exit ${status}):\n${listing}")
endif()
set(known "${CMAKE_MATCH_1}")
string(REGEX REPLACE " *\\(and ([^)]*)\\)$" ", \\1" known "${known}")
string(REPLACE ", " ";" names "${known}")
# A packaging's name is its browser's bare name with a suffix, and the bare name is taken even
# where it is not listed (ungoogled-chromium, known only as a Flatpak).
foreach(name IN LISTS names)
    if(name MATCHES "^(.+)-(flatpak|snap)$")
        list(APPEND names "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
foreach(name IN LISTS names)
    if(NOT name MATCHES "^[a-z0-9-]+$")
        message(FATAL_ERROR "unexpected browser name '${name}' in: ${known}")
    endif()
endforeach()
list(JOIN names " " NESK_BROWSER_NAMES)

file(MAKE_DIRECTORY "${OUTPUT}")
configure_file("${TEMPLATES}/nesk-bridge.bash.in" "${OUTPUT}/nesk-bridge" @ONLY)
configure_file("${TEMPLATES}/_nesk-bridge.zsh.in" "${OUTPUT}/_nesk-bridge" @ONLY)
configure_file("${TEMPLATES}/nesk-bridge.fish.in" "${OUTPUT}/nesk-bridge.fish" @ONLY)
