# SPDX-License-Identifier: MIT
# CPack: a .deb and an .rpm of what `cmake --install` puts in place. Build them from a
# configuration with -DNESK_STATIC=OFF -DCMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does):
#   cmake --build build && (cd build && cpack -G DEB && cpack -G RPM)
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${NESK_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Nesk bridge authors")
set(CPACK_PACKAGE_CONTACT "${NESK_PACKAGE_MAINTAINER}")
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

# Debian: dependencies from the binary's shared objects, /etc files as conffiles.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NESK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(nesk_conffiles "")
foreach(entry IN LISTS NESK_INSTALLED_MANIFESTS)
    string(REGEX REPLACE "^[^|]*\\|" "" folder "${entry}")
    if(folder MATCHES "^/etc/")
        string(APPEND nesk_conffiles "${folder}/${NESK_HOST_NAME}.json\n")
    endif()
endforeach()
if(nesk_conffiles)
    file(WRITE "${CMAKE_BINARY_DIR}/packaging/conffiles" "${nesk_conffiles}")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/conffiles")
endif()

# RPM: dependencies found by rpm itself; folders other packages own are not claimed.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "MIT")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
# The manifests name the binary by absolute path: the package cannot move.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /etc/opt /usr/lib/mozilla /usr/lib64/mozilla /usr/lib/librewolf /usr/lib/waterfox
    /usr/share/man /usr/share/man/man1 /usr/share/doc /usr/share/lintian /usr/share/lintian/overrides
    /usr/share/bash-completion /usr/share/bash-completion/completions /usr/share/zsh
    /usr/share/zsh/site-functions /usr/share/zsh/vendor-completions /usr/share/fish
    /usr/share/fish/vendor_completions.d)
set(CPACK_GENERATOR "DEB;RPM")
include(CPack)
