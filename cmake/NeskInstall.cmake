# SPDX-License-Identifier: MIT
# What `cmake --install` puts where: the binary; a host manifest in the system-wide folder of
# every browser vendor that reads one; the man page; the bash, zsh and fish completions; the
# copyright (with the licence) and changelog files, as Debian wants them.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/NeskManifest.cmake)

# Which package this configuration makes (cmake/NeskPackage.cmake): DEB, RPM, or none for a
# plain `cmake --install`. Each format gets a configuration of its own, since the layouts
# differ: where Firefox and zsh look, and how /etc/opt is handled.
set(NESK_PACKAGE_FORMAT "" CACHE STRING "Package this configuration makes: DEB, RPM, or empty for cmake --install alone")
set_property(CACHE NESK_PACKAGE_FORMAT PROPERTY STRINGS "" DEB RPM)
if(NOT NESK_PACKAGE_FORMAT MATCHES "^(|DEB|RPM)$")
    message(FATAL_ERROR "NESK_PACKAGE_FORMAT must be DEB, RPM or empty: '${NESK_PACKAGE_FORMAT}'")
endif()
# Debian's layout for a .deb, and for a plain install on a Debian-based system.
if(NESK_PACKAGE_FORMAT STREQUAL "DEB" OR (NESK_PACKAGE_FORMAT STREQUAL "" AND EXISTS /etc/debian_version))
    set(nesk_debian_layout TRUE)
else()
    set(nesk_debian_layout FALSE)
endif()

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

# An install into a home folder cannot write /etc or /usr/lib: it installs no system-wide
# manifest, and `nesk-bridge install` registers the binary for the user's own profiles.
set(nesk_system_manifests_default ON)
file(TO_CMAKE_PATH "$ENV{HOME}" nesk_home)
if(nesk_home MATCHES "^/.+" AND CMAKE_INSTALL_PREFIX MATCHES "^${nesk_home}(/|$)")
    set(nesk_system_manifests_default OFF)
endif()
option(NESK_INSTALL_SYSTEM_MANIFESTS "Install the system-wide host manifests (off for a prefix in the home folder)"
       ${nesk_system_manifests_default})
if(NOT NESK_INSTALL_SYSTEM_MANIFESTS)
    message(STATUS "No system-wide host manifest is installed (NESK_INSTALL_SYSTEM_MANIFESTS): after "
                   "cmake --install, run `${CMAKE_INSTALL_PREFIX}/bin/nesk-bridge install` for your browsers")
endif()

nesk_extension_ids(nesk_chromium_ids chromium "${NESK_CHROMIUM_EXTENSION_IDS}")
nesk_extension_ids(nesk_firefox_ids firefox "${NESK_FIREFOX_EXTENSION_IDS}")
set(NESK_INSTALLED_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/nesk-bridge")
# family|folder of each manifest installed, and of each default folder, for the tests.
set(NESK_INSTALLED_MANIFESTS "")
set(NESK_DEFAULT_MANIFEST_FOLDERS "")
set(nesk_manifest_files "")
set(nesk_manifest_folders_used "")
# A .deb ships no file under /etc/opt, which Debian leaves to the software under /opt: the
# manifests for those browsers lie in the package's own folder, and its maintainer scripts link
# them into place (packaging/debian/). "installed file|link" for each.
set(NESK_ETC_OPT_LINKS "")
set(nesk_own_manifest_dir "${CMAKE_INSTALL_FULL_DATADIR}/${PROJECT_NAME}/etc-opt")
foreach(entry IN LISTS nesk_manifest_folders)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 family)
    list(GET fields 1 variable)
    list(GET fields 3 browser)
    string(REGEX REPLACE "^[^|]*\\|[^|]*\\|([^|]*)\\|.*$" "\\1" default "${entry}")
    list(APPEND NESK_DEFAULT_MANIFEST_FOLDERS "${family}|${default}")
    # Debian's Firefox reads /usr/lib/mozilla only: no /usr/lib64 in its layout.
    set(cache_default "${default}")
    if(variable STREQUAL "NESK_FIREFOX_LIB64_MANIFEST_DIR" AND nesk_debian_layout)
        set(cache_default "")
    endif()
    set(${variable} "${cache_default}"
        CACHE STRING "Where ${browser} reads system-wide host manifests; empty: none installed there")
    set(folder "${${variable}}")
    if(folder STREQUAL "" OR "${nesk_${family}_ids}" STREQUAL "" OR NOT NESK_INSTALL_SYSTEM_MANIFESTS)
        continue()
    endif()
    if(NOT IS_ABSOLUTE "${folder}")
        message(FATAL_ERROR "${variable} must be an absolute folder: '${folder}'")
    endif()
    string(TOLOWER "${variable}" name)
    set(manifest "${CMAKE_BINARY_DIR}/manifests/${name}/${NESK_HOST_NAME}.json")
    nesk_configure_manifest("${manifest}" ${family} "${NESK_HOST_NAME}" "${NESK_INSTALLED_BINARY}"
                            "${nesk_${family}_ids}")
    if(NESK_PACKAGE_FORMAT STREQUAL "DEB" AND folder MATCHES "^/etc/opt/(.+)$")
        set(link "${folder}/${NESK_HOST_NAME}.json")
        set(folder "${nesk_own_manifest_dir}/${CMAKE_MATCH_1}")
        list(APPEND NESK_ETC_OPT_LINKS "${folder}/${NESK_HOST_NAME}.json|${link}")
    endif()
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
if(nesk_families_without_ids AND NESK_INSTALL_SYSTEM_MANIFESTS)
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
# A folder under the prefix is given relative to it: CPack's RPM takes every file installed to
# an absolute folder for configuration, and only those under /etc are.
foreach(manifest folder IN ZIP_LISTS nesk_manifest_files nesk_manifest_folders_used)
    string(LENGTH "${CMAKE_INSTALL_PREFIX}/" prefix_length)
    string(SUBSTRING "${folder}" 0 ${prefix_length} folder_start)
    if(folder_start STREQUAL "${CMAKE_INSTALL_PREFIX}/")
        string(SUBSTRING "${folder}" ${prefix_length} -1 folder)
    endif()
    install(FILES "${manifest}" DESTINATION "${folder}")
endforeach()

# --- Man page and shell completions -------------------------------------------------------
# Debian's zsh reads /usr/share/zsh/vendor-completions; zsh's own site-functions is the place
# elsewhere, and under any other prefix (Debian's zsh reads /usr/local/share/zsh/site-functions
# too; for a prefix in the home folder, add its folder to fpath).
if(nesk_debian_layout AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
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
set(NESK_HOMEPAGE "https://nesk.app/" CACHE STRING "Home page named in the packages")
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

# What the package allows and where the extension comes from, for the distribution's users:
# README.Debian in a .deb, README elsewhere. RPM distributions keep the licence apart.
list(JOIN nesk_chromium_ids ", " NESK_README_CHROMIUM_IDS)
list(JOIN nesk_firefox_ids ", " NESK_README_FIREFOX_IDS)
foreach(family CHROMIUM FIREFOX)
    if(NESK_README_${family}_IDS STREQUAL "")
        set(NESK_README_${family}_IDS "none (this build ships no manifest for the family)")
    endif()
endforeach()
if(NESK_INSTALL_SYSTEM_MANIFESTS AND NESK_INSTALLED_MANIFESTS)
    set(NESK_README_MANIFESTS "")
    foreach(entry IN LISTS NESK_INSTALLED_MANIFESTS)
        string(REGEX REPLACE "^[^|]*\\|" "" folder "${entry}")
        string(APPEND NESK_README_MANIFESTS "  ${folder}/${NESK_HOST_NAME}.json\n")
    endforeach()
    foreach(pair IN LISTS NESK_ETC_OPT_LINKS)
        string(REGEX REPLACE "^[^|]*\\|" "" link "${pair}")
        string(APPEND NESK_README_MANIFESTS "  ${link} (a link the package makes)\n")
    endforeach()
else()
    set(NESK_README_MANIFESTS "  none: run `nesk-bridge install` for your own profiles\n")
endif()
configure_file("${nesk_packaging}/README.package.in" "${nesk_generated}/README.package" @ONLY)
if(NESK_PACKAGE_FORMAT STREQUAL "DEB")
    install(FILES "${nesk_generated}/README.package" DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME README.Debian)
else()
    install(FILES "${nesk_generated}/README.package" DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME README)
endif()
if(NESK_PACKAGE_FORMAT STREQUAL "RPM")
    install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DATADIR}/licenses/${PROJECT_NAME}")
endif()

# The manifests a package provides, one path a line: `install --system` and
# `uninstall --system` leave these alone, since the package manager owns them.
if(NESK_PACKAGE_FORMAT)
    set(nesk_packaged "")
    foreach(entry IN LISTS NESK_INSTALLED_MANIFESTS)
        string(REGEX REPLACE "^[^|]*\\|" "" folder "${entry}")
        string(APPEND nesk_packaged "${folder}/${NESK_HOST_NAME}.json\n")
    endforeach()
    foreach(pair IN LISTS NESK_ETC_OPT_LINKS)
        string(REGEX REPLACE "^[^|]*\\|" "" link "${pair}")
        string(APPEND nesk_packaged "${link}\n")
    endforeach()
    file(WRITE "${nesk_generated}/packaged-manifests" "${nesk_packaged}")
    install(FILES "${nesk_generated}/packaged-manifests" DESTINATION "${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME}")
endif()
