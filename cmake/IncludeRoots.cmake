# SPDX-License-Identifier: Apache-2.0
# Include roots: each part of the tree is reached through a folder of its
# own, which holds that part's folders and nothing else, so that an include
# of another part's internal header fails to build unless the target links
# that part.
#
# velk_include_root(NAME FOLDER...) makes the interface target
# velk_root_NAME, whose include folder ${PROJECT_BINARY_DIR}/include-roots/NAME
# holds a link to each FOLDER under the FOLDER's own name: with
# velk_include_root(center src/center), "center/send_request.h" resolves for
# whoever links velk_root_center, and "service/listener.h" beside it does not.
# The links are made when CMake configures; the sources stay where they are.
function(velk_include_root name)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${name})
  file(MAKE_DIRECTORY ${root})
  foreach(folder ${ARGN})
    get_filename_component(source ${folder} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(leaf ${source} NAME)
    set(link ${root}/${leaf})
    set(target "")
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} target)
    endif()
    if(NOT target STREQUAL source)
      file(REMOVE ${link})
      file(CREATE_LINK ${source} ${link} SYMBOLIC)
    endif()
  endforeach()
  add_library(velk_root_${name} INTERFACE)
  target_include_directories(velk_root_${name} INTERFACE $<BUILD_INTERFACE:${root}>)
endfunction()
