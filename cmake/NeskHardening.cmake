# SPDX-License-Identifier: MIT
# The hardening distributions build with (Debian's `hardening=+all`, Fedora's defaults), in
# every build, so that the documented configure line gives the binary a package would ship:
# fortified libc calls, stack protector and clash protection, control-flow protection, full
# RELRO with immediate binding, and a position-independent executable where it links
# dynamically. Flags a packager passes come first and win. The sanitizer builds leave it out
# (their run-times and _FORTIFY_SOURCE do not mix), and so does a Debug build's fortify, which
# needs the optimiser.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

option(NESK_HARDENING "Build with the distributions' hardening flags" ON)
if(NOT NESK_HARDENING OR NESK_SANITIZE)
    return()
endif()

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "nesk_has${flag}" known)
    check_cxx_compiler_flag(${flag} ${known})
    if(${known})
        add_compile_options(${flag})
    endif()
endforeach()
add_compile_options(-Wformat -Werror=format-security)

# A compiler or packager that sets _FORTIFY_SOURCE already (Ubuntu's gcc, dpkg-buildflags) keeps
# its level; redefining it would only warn.
set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS} -O2")
check_cxx_source_compiles("#ifdef _FORTIFY_SOURCE\n#error set\n#endif\nint main() {}" nesk_fortify_unset)
unset(CMAKE_REQUIRED_FLAGS)
if(nesk_fortify_unset)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()

add_link_options(LINKER:-z,relro LINKER:-z,now)
if(NOT NESK_STATIC)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
