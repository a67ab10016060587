# SPDX-License-Identifier: MIT
# What `cmake --install` puts where: the binary; a host manifest in the system-wide folder of
# every browser vendor that reads one; the man page; the bash, zsh and fish completions; the
# copyright (with the licence) and changelog files, as Debian wants them.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/NeskManifest.cmake)

# The same modes whatever the umask of the one who installs or packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# --- System-wide host manifests ------------------------------------------------------------
# family | cache variable | folder the browser reads | browser. An empty folder installs nothing
# there. Brave has no folder of its own here: it is not documented, and builds differ.
set(nesk_manifest_folders
    "chromium|NESK_CHROMIUM_MANIFEST_DIR|/etc/chromium/native-messaging-hosts|Chromium"
    "chromium|NESK_CHROME_MANIFEST_DIR|/etc/opt/chrome/native-messaging-hosts|Google Chrome"
    "chromium|NESK_EDGE_MANIFEST_DIR|/etc/opt/edge/native-messaging-hosts|Microsoft Edge"
    "chromium|NESK_VIVALDI_MANIFEST_DIR|/etc/opt/vivaldi/native-messaging-hosts|Vivaldi"
    "chromium|NESK_BRAVE_MANIFEST_DIR||Brave"
    "firefox|NESK_FIREFOX_MANIFEST_DIR|/usr/lib/mozilla/native-messaging-hosts|Firefox"
    "firefox|NESK_FIREFOX_LIB64_MANIFEST_DIR|/usr/lib64/mozilla/native-messaging-hosts|Firefox on /usr/lib64 systems"
    "firefox|NESK_LIBREWOLF_MANIFEST_DIR|/usr/lib/librewolf/native-messaging-hosts|LibreWolf"
    "firefox|NESK_WATERFOX_MANIFEST_DIR|/usr/lib/waterfox/native-messaging-hosts|Waterfox")

nesk_extension_ids(nesk_chromium_ids chromium "${NESK_CHROMIUM_EXTENSION_IDS}")
nesk_extension_ids(nesk_firefox_ids firefox "${NESK_FIREFOX_EXTENSION_IDS}")
set(NESK_INSTALLED_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/nesk-bridge")
# family|folder of each manifest installed, and of each default folder, for the tests.
set(NESK_INSTALLED_MANIFESTS "")
set(NESK_DEFAULT_MANIFEST_FOLDERS "")
set(nesk_manifest_files "")
set(nesk_manifest_folders_used "")
foreach(entry IN LISTS nesk_manifest_folders)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 family)
    list(GET fields 1 variable)
    list(GET fields 3 browser)
    string(REGEX REPLACE "^[^|]*\\|[^|]*\\|([^|]*)\\|.*$" "\\1" default "${entry}")
    list(APPEND NESK_DEFAULT_MANIFEST_FOLDERS "${family}|${default}")
    set(${variable} "${default}"
        CACHE STRING "Where ${browser} reads system-wide host manifests; empty: none installed there")
    set(folder "${${variable}}")
    if(folder STREQUAL "" OR "${nesk_${family}_ids}" STREQUAL "")
        continue()
    endif()
    if(NOT IS_ABSOLUTE "${folder}")
        message(FATAL_ERROR "${variable} must be an absolute folder: '${folder}'")
    endif()
    string(TOLOWER "${variable}" name)
    set(manifest "${CMAKE_BINARY_DIR}/manifests/${name}/${NESK_HOST_NAME}.json")
    nesk_configure_manifest("${manifest}" ${family} "${NESK_HOST_NAME}" "${NESK_INSTALLED_BINARY}"
                            "${nesk_${family}_ids}")
    list(APPEND NESK_INSTALLED_MANIFESTS "${family}|${folder}")
    list(APPEND nesk_manifest_files "${manifest}")
    list(APPEND nesk_manifest_folders_used "${folder}")
endforeach()
set(nesk_families_without_ids "")
foreach(family chromium firefox)
    if("${nesk_${family}_ids}" STREQUAL "")
        string(TOUPPER "${family}" upper)
        list(APPEND nesk_families_without_ids "${family} (NESK_${upper}_EXTENSION_IDS)")
    endif()
endforeach()
if(nesk_families_without_ids)
    list(JOIN nesk_families_without_ids " and " missing)
    message(WARNING "No extension id is configured for ${missing}: cmake --install installs no "
                    "system-wide host manifest for those browsers. Set the ids (;-separated) to ship them.")
endif()
if(NESK_INSTALLED_MANIFESTS)
    # The manifests name the binary where this configuration installs it; a prefix given only
    # to `cmake --install` would leave them naming a binary that is not there. Checked before
    # anything is installed.
    install(CODE "
        if(NOT \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
            message(FATAL_ERROR \"The host manifests name ${NESK_INSTALLED_BINARY}, but the binary \"
                                \"would go to \${CMAKE_INSTALL_PREFIX}: configure with \"
                                \"-DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX} instead of passing \"
                                \"--prefix to cmake --install.\")
        endif()")
endif()
install(TARGETS nesk-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(manifest folder IN ZIP_LISTS nesk_manifest_files nesk_manifest_folders_used)
    install(FILES "${manifest}" DESTINATION "${folder}")
endforeach()

# --- Man page and shell completions -------------------------------------------------------
# Debian's zsh reads vendor-completions; elsewhere zsh's own site-functions is the place.
if(EXISTS /etc/debian_version)
    set(nesk_zsh_default "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")
else()
    set(nesk_zsh_default "${CMAKE_INSTALL_DATADIR}/zsh/site-functions")
endif()
set(NESK_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING "Where bash completions go")
set(NESK_ZSH_COMPLETION_DIR "${nesk_zsh_default}" CACHE STRING "Where zsh completions go")
set(NESK_FISH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d" CACHE STRING "Where fish completions go")

set(nesk_packaging "${PROJECT_SOURCE_DIR}/packaging")
set(nesk_generated "${CMAKE_BINARY_DIR}/packaging")
set(NESK_PACKAGE_MAINTAINER "The Nesk bridge authors <bridge@nesk.app>" CACHE STRING "Maintainer named in the packages and their changelog")
# The package's changelog: one entry for this version, dated by the commit (or
# SOURCE_DATE_EPOCH), so two builds of one source agree.
set(nesk_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(nesk_date_epoch STREQUAL "")
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                        OUTPUT_VARIABLE nesk_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
endif()
if(NOT nesk_date_epoch MATCHES "^[0-9]+$")
    set(nesk_date_epoch 1767225600)  # 2026-01-01
endif()
set(ENV{SOURCE_DATE_EPOCH} "${nesk_date_epoch}")
string(TIMESTAMP NESK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${nesk_packaging}/changelog.in" "${nesk_generated}/changelog" @ONLY)
# The man page carries the same date.
string(TIMESTAMP NESK_MAN_DATE "%Y-%m-%d" UTC)
configure_file("${nesk_packaging}/nesk-bridge.1.in" "${nesk_generated}/nesk-bridge.1" @ONLY)

# gzip -n: no name or time stamp in the header, so the bytes depend on the text alone.
set(nesk_compressed "")
foreach(file nesk-bridge.1 changelog)
    add_custom_command(OUTPUT "${nesk_generated}/${file}.gz"
                       COMMAND gzip -9 -n -c "${nesk_generated}/${file}" > "${nesk_generated}/${file}.gz"
                       DEPENDS "${nesk_generated}/${file}" VERBATIM)
    list(APPEND nesk_compressed "${nesk_generated}/${file}.gz")
endforeach()

# The completions offer the --browser names the binary itself accepts.
set(nesk_completions "${nesk_generated}/completions/nesk-bridge" "${nesk_generated}/completions/_nesk-bridge"
                     "${nesk_generated}/completions/nesk-bridge.fish")
add_custom_command(OUTPUT ${nesk_completions}
                   COMMAND "${CMAKE_COMMAND}" "-DBINARY=$<TARGET_FILE:nesk-bridge>"
                           "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" "-DTEMPLATES=${nesk_packaging}/completions"
                           "-DOUTPUT=${nesk_generated}/completions" -P "${PROJECT_SOURCE_DIR}/cmake/NeskCompletions.cmake"
                   DEPENDS nesk-bridge "${PROJECT_SOURCE_DIR}/cmake/NeskCompletions.cmake"
                           "${nesk_packaging}/completions/nesk-bridge.bash.in"
                           "${nesk_packaging}/completions/_nesk-bridge.zsh.in"
                           "${nesk_packaging}/completions/nesk-bridge.fish.in"
                   VERBATIM)
add_custom_target(nesk_docs ALL DEPENDS ${nesk_compressed} ${nesk_completions})

install(FILES "${nesk_generated}/nesk-bridge.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${nesk_generated}/completions/nesk-bridge" DESTINATION "${NESK_BASH_COMPLETION_DIR}")
install(FILES "${nesk_generated}/completions/_nesk-bridge" DESTINATION "${NESK_ZSH_COMPLETION_DIR}")
install(FILES "${nesk_generated}/completions/nesk-bridge.fish" DESTINATION "${NESK_FISH_COMPLETION_DIR}")
install(FILES "${nesk_packaging}/copyright" "${nesk_generated}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# Chrome, Edge and Vivaldi install under /opt and read system-wide hosts from /etc/opt only.
install(FILES "${nesk_packaging}/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME "${PROJECT_NAME}")
