# SPDX-License-Identifier: MIT
# CPack: the package of what `cmake --install` puts in place, in the format this configuration
# is for (NESK_PACKAGE_FORMAT; the deb and rpm presets set it). docs/packaging.md has the lines:
#   cmake --preset deb && cmake --build --preset deb && (cd build/deb && cpack)
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${NESK_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Nesk bridge authors")
set(CPACK_PACKAGE_CONTACT "${NESK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${NESK_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "native-messaging host for the Nesk download manager")
# Lines of at most 80, as Debian wants them.
set(CPACK_PACKAGE_DESCRIPTION "\
The browser extension of the Nesk download manager talks to this host over
native messaging; it relays each message to the Nesk application's local
server and answers with its reply. A download the application cannot take is
kept in the pending-download list and handed to it as a nesk:// link.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# The manifests name the binary under CMAKE_INSTALL_PREFIX: the packages install it there.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
# doctor counts a missing xdg-open as a problem: a queued download's link reaches no Nesk
# application without it.
set(nesk_recommends "xdg-utils")

if(NESK_PACKAGE_FORMAT STREQUAL "DEB")
    set(CPACK_GENERATOR "DEB")
elseif(NESK_PACKAGE_FORMAT STREQUAL "RPM")
    set(CPACK_GENERATOR "RPM")
else()
    # No package: cpack says so instead of making one in a layout meant for neither.
    set(CPACK_GENERATOR "")
endif()

# --- Debian: dependencies from the binary's shared objects, /etc files as conffiles ----------
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NESK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${NESK_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${nesk_recommends}")
set(nesk_control_extra "")
set(nesk_conffiles "")
foreach(entry IN LISTS NESK_INSTALLED_MANIFESTS)
    string(REGEX REPLACE "^[^|]*\\|" "" folder "${entry}")
    if(folder MATCHES "^/etc/")
        string(APPEND nesk_conffiles "${folder}/${NESK_HOST_NAME}.json\n")
    endif()
endforeach()
if(nesk_conffiles)
    file(WRITE "${CMAKE_BINARY_DIR}/packaging/debian/conffiles" "${nesk_conffiles}")
    list(APPEND nesk_control_extra "${CMAKE_BINARY_DIR}/packaging/debian/conffiles")
endif()
# The links into /etc/opt (cmake/NeskInstall.cmake), made and taken away by maintainer scripts.
if(NESK_ETC_OPT_LINKS)
    set(NESK_LINK_PAIRS "")
    foreach(pair IN LISTS NESK_ETC_OPT_LINKS)
        if(pair MATCHES "'")
            message(FATAL_ERROR "a manifest folder holds a quote: ${pair}")
        endif()
        string(APPEND NESK_LINK_PAIRS " '${pair}'")
    endforeach()
    string(STRIP "${NESK_LINK_PAIRS}" NESK_LINK_PAIRS)
    foreach(script postinst postrm)
        configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in"
                       "${CMAKE_BINARY_DIR}/packaging/debian/${script}" @ONLY
                       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                        WORLD_READ WORLD_EXECUTE)
        list(APPEND nesk_control_extra "${CMAKE_BINARY_DIR}/packaging/debian/${script}")
    endforeach()
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${nesk_control_extra}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# --- RPM: static, so one package installs on every RPM distribution -------------------------
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "MIT")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_URL "${NESK_HOMEPAGE}")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
# The manifests name the binary by absolute path: the package cannot move.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# A changelog of this version in RPM's form, dated as the Debian one.
string(TIMESTAMP nesk_rpm_date "%a %b %d %Y" UTC)
file(WRITE "${CMAKE_BINARY_DIR}/packaging/rpm/changelog"
     "* ${nesk_rpm_date} ${NESK_PACKAGE_MAINTAINER} - ${NESK_PACKAGE_VERSION}-1\n- Release ${NESK_BUILD_VERSION} of nesk-bridge.\n")
set(CPACK_RPM_CHANGELOG_FILE "${CMAKE_BINARY_DIR}/packaging/rpm/changelog")
# Only the manifests under /etc are configuration, and an edited one is kept on upgrade; the
# licence is marked as such.
set(CPACK_RPM_USER_FILELIST "")
foreach(entry IN LISTS NESK_INSTALLED_MANIFESTS)
    string(REGEX REPLACE "^[^|]*\\|" "" folder "${entry}")
    if(folder MATCHES "^/etc/")
        list(APPEND CPACK_RPM_USER_FILELIST "%config(noreplace) ${folder}/${NESK_HOST_NAME}.json")
    endif()
endforeach()
list(APPEND CPACK_RPM_USER_FILELIST "%license ${CMAKE_INSTALL_FULL_DATADIR}/licenses/${PROJECT_NAME}/LICENSE")
# Reproducible: the build time and the files' times are the changelog's date, the commit's
# day, and the build host a fixed name. CPack leaves weak dependencies out with this rpm, so
# the Recommends line comes here, among the header's lines.
set(CPACK_RPM_SPEC_MORE_DEFINE "\
Recommends: ${nesk_recommends}
%define _buildhost reproducible
%define source_date_epoch_from_changelog 1
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /etc/opt /etc/opt/chrome /etc/opt/edge /etc/opt/vivaldi /etc/chromium /usr/lib/mozilla
    /usr/lib64/mozilla /usr/lib/librewolf /usr/lib/waterfox /usr/share/man /usr/share/man/man1
    /usr/share/doc /usr/share/licenses /usr/share/bash-completion /usr/share/bash-completion/completions
    /usr/share/zsh /usr/share/zsh/site-functions /usr/share/zsh/vendor-completions /usr/share/fish
    /usr/share/fish/vendor_completions.d)
# rpmbuild cannot take a path with a space: there, the RPM is made through a link without one.
if(CMAKE_BINARY_DIR MATCHES " ")
    set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/NeskCPackPathWithSpaces.cmake")
endif()
include(CPack)
