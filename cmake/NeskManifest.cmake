# SPDX-License-Identifier: MIT
# The native-messaging host manifest as text, byte for byte what `nesk-bridge install` writes:
# used for the installed manifests, and by the test that holds the two together. Works in
# script mode too (cmake -P), so the test can render one for any path.

# text quoted as a JSON string. The binary escapes control characters; a path or id holding one
# is refused here instead, as nothing sane needs it.
function(nesk_json_string out text)
    string(ASCII 1 first)
    string(ASCII 31 last)
    if(text MATCHES "[${first}-${last}]")
        message(FATAL_ERROR "'${text}' holds a control character, which a host manifest cannot carry")
    endif()
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# The ids of a ";"-separated list, blanks trimmed, empty ones and repeats dropped, each checked
# as `install` checks it: a Chromium id is 32 letters a-p, a Firefox id printable ASCII that
# holds "@" or is a GUID in braces.
function(nesk_extension_ids out family list)
    set(ids "")
    foreach(id IN LISTS list)
        string(STRIP "${id}" id)
        if(id STREQUAL "")
            continue()
        endif()
        if(family STREQUAL "chromium")
            set(valid FALSE)
            if(id MATCHES "^[a-p]+$")
                string(LENGTH "${id}" length)
                if(length EQUAL 32)
                    set(valid TRUE)
                endif()
            endif()
        elseif(family STREQUAL "firefox")
            set(valid FALSE)
            if(id MATCHES "^[!-~]+$" AND (id MATCHES "@" OR id MATCHES "^{.+}$"))
                set(valid TRUE)
            endif()
        else()
            message(FATAL_ERROR "unknown browser family '${family}': chromium or firefox")
        endif()
        if(NOT valid)
            message(FATAL_ERROR "'${id}' is not a ${family} extension id: a Chromium id is 32 letters a-p, "
                                "a Firefox id holds \"@\" or is a GUID in braces")
        endif()
        list(APPEND ids "${id}")
    endforeach()
    list(REMOVE_DUPLICATES ids)
    set(${out} "${ids}" PARENT_SCOPE)
endfunction()

set(NESK_MANIFEST_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/../packaging/host-manifest.json.in")

# Writes to output the manifest for host_name at path (absolute) allowing ids (a list, checked
# by nesk_extension_ids); the file is left alone when it already holds that.
function(nesk_configure_manifest output family host_name path ids)
    if(family STREQUAL "chromium")
        set(NESK_MANIFEST_KEY "allowed_origins")
    else()
        set(NESK_MANIFEST_KEY "allowed_extensions")
    endif()
    set(NESK_MANIFEST_ENTRIES "")
    foreach(id IN LISTS ids)
        if(family STREQUAL "chromium")
            set(id "chrome-extension://${id}/")
        endif()
        nesk_json_string(quoted "${id}")
        if(NOT NESK_MANIFEST_ENTRIES STREQUAL "")
            string(APPEND NESK_MANIFEST_ENTRIES ",\n")
        endif()
        string(APPEND NESK_MANIFEST_ENTRIES "    ${quoted}")
    endforeach()
    nesk_json_string(NESK_MANIFEST_NAME "${host_name}")
    nesk_json_string(NESK_MANIFEST_DESCRIPTION "Nesk download manager: hands downloads from the browser to Nesk")
    nesk_json_string(NESK_MANIFEST_PATH "${path}")
    configure_file("${NESK_MANIFEST_TEMPLATE}" "${output}" @ONLY)
endfunction()
