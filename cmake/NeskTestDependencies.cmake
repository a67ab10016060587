# SPDX-License-Identifier: MIT
# Whether to build the test suite. NESK_BUILD_TESTS=AUTO (the default) builds it when what it
# compiles against is there (GoogleTest with GoogleMock, and libsystemd through pkg-config) and
# otherwise builds the binary alone and says what is missing, so that a machine set up only to
# run the bridge builds it with the plain CMake line. ON insists (a missing one stops the
# configuration), OFF leaves the tests out. Leaves NESK_BUILD_TESTS ON or OFF for the rest of
# the build.
set(NESK_BUILD_TESTS AUTO CACHE STRING "Build the test suite: AUTO (when its dependencies are found), ON or OFF")
set_property(CACHE NESK_BUILD_TESTS PROPERTY STRINGS AUTO ON OFF)

if(NESK_BUILD_TESTS STREQUAL "AUTO")
    set(nesk_tests_missing "")
    find_package(GTest QUIET)
    if(NOT GTest_FOUND OR NOT TARGET GTest::gmock)
        list(APPEND nesk_tests_missing "GoogleTest and GoogleMock (libgtest-dev libgmock-dev)")
    endif()
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
        pkg_check_modules(nesk_libsystemd QUIET libsystemd)
    endif()
    if(NOT PKG_CONFIG_FOUND)
        list(APPEND nesk_tests_missing "pkg-config")
    elseif(NOT nesk_libsystemd_FOUND)
        list(APPEND nesk_tests_missing "libsystemd (libsystemd-dev)")
    endif()
    if(nesk_tests_missing)
        list(JOIN nesk_tests_missing ", " missing)
        message(STATUS "Tests: off, as ${missing} cannot be found. `scripts/install_packages.sh test` "
                       "installs what the suite needs; -DNESK_BUILD_TESTS=OFF says you want none.")
        set(NESK_BUILD_TESTS OFF)
    else()
        message(STATUS "Tests: on (their dependencies are found; -DNESK_BUILD_TESTS=OFF leaves them out)")
        set(NESK_BUILD_TESTS ON)
    endif()
endif()
