# SPDX-License-Identifier: MIT
# The extension's zip holds every file of the extension folder, byte for byte, and nothing else.
# cmake -DZIP=<nesk-extension.zip> -DFOLDER=<extension/> -P zip_holds_the_folder.cmake

set(unpacked "${CMAKE_CURRENT_BINARY_DIR}/extension-zip-unpacked")
file(REMOVE_RECURSE "${unpacked}")
file(MAKE_DIRECTORY "${unpacked}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${ZIP}" WORKING_DIRECTORY "${unpacked}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ZIP} cannot be unpacked: ${status}")
endif()

file(GLOB_RECURSE expected RELATIVE "${FOLDER}" "${FOLDER}/*")
file(GLOB_RECURSE shipped RELATIVE "${unpacked}" "${unpacked}/*")
list(SORT expected)
list(SORT shipped)
if(NOT expected STREQUAL shipped)
    set(missing ${expected})
    list(REMOVE_ITEM missing ${shipped})
    set(extra ${shipped})
    list(REMOVE_ITEM extra ${expected})
    message(FATAL_ERROR "the zip differs from the folder: missing [${missing}], extra [${extra}]")
endif()
foreach(file IN LISTS expected)
    file(SHA256 "${FOLDER}/${file}" want)
    file(SHA256 "${unpacked}/${file}" got)
    if(NOT want STREQUAL got)
        message(FATAL_ERROR "${file} in the zip is not the folder's")
    endif()
endforeach()
file(REMOVE_RECURSE "${unpacked}")
