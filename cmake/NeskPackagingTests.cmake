# SPDX-License-Identifier: MIT
# Tests of what is installed: the manifests against the binary's own, the completions, and the
# man page and completions against what the binary takes.
set(nesk_test_work "${CMAKE_BINARY_DIR}/packaging-tests")
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/packaging/test_settings.cmake" CONTENT "\
set(NESK_SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==])
set(NESK_BUILD_DIR [==[${CMAKE_BINARY_DIR}]==])
set(NESK_BINARY [==[$<TARGET_FILE:nesk-bridge>]==])
set(NESK_HOST_NAME [==[${NESK_HOST_NAME}]==])
set(NESK_chromium_IDS [==[${NESK_CHROMIUM_EXTENSION_IDS}]==])
set(NESK_firefox_IDS [==[${NESK_FIREFOX_EXTENSION_IDS}]==])
set(NESK_INSTALLED_BINARY [==[${NESK_INSTALLED_BINARY}]==])
set(NESK_INSTALLED_MANIFESTS [==[${NESK_INSTALLED_MANIFESTS}]==])
set(NESK_DEFAULT_FOLDERS [==[${NESK_DEFAULT_MANIFEST_FOLDERS}]==])
set(WORK [==[${nesk_test_work}/manifests]==])
")
add_test(NAME packaging.manifests_match_install
         COMMAND "${CMAKE_COMMAND}" "-DSETTINGS=${CMAKE_BINARY_DIR}/packaging/test_settings.cmake"
                 -P "${PROJECT_SOURCE_DIR}/packaging/tests/manifests_match_install.cmake")
add_test(NAME packaging.bash_completion
         COMMAND bash "${PROJECT_SOURCE_DIR}/packaging/tests/bash_completion.sh"
                 "${CMAKE_BINARY_DIR}/packaging/completions/nesk-bridge")
add_test(NAME packaging.documented
         COMMAND bash "${PROJECT_SOURCE_DIR}/packaging/tests/documented.sh" "$<TARGET_FILE:nesk-bridge>"
                 "${CMAKE_BINARY_DIR}/packaging/nesk-bridge.1" "${CMAKE_BINARY_DIR}/packaging/completions")
set_tests_properties(packaging.documented PROPERTIES SKIP_RETURN_CODE 77)
# The blocks scripts/package.sh runs word for word in a clean root are there and parse.
add_test(NAME packaging.documented_blocks
         COMMAND bash "${PROJECT_SOURCE_DIR}/packaging/tests/documented_build.sh" --check-blocks)
set_tests_properties(packaging.manifests_match_install packaging.bash_completion packaging.documented
                     packaging.documented_blocks PROPERTIES TIMEOUT 120)
