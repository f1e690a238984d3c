# SPDX-License-Identifier: Apache-2.0
# Link-time layering: each layer links with the layers beneath it and
# nothing else, so that a call into a layer above fails the build, as an
# include of that layer's internal header fails to compile (IncludeRoots.cmake).
#
# velk_links_alone(OBJECTS [BELOW TARGET...]) links the object library
# OBJECTS into a shared library of its own, OBJECTS_links_alone, with only
# BELOW beside it and every symbol required to resolve (--no-undefined). It is
# built with everything else and used by nothing: its link is the check.
# velk_no_undefined(TARGET) asks the same of a shared library we ship.
#
# Not in the fuzzing build: clang links the sanitizers' runtimes into the
# programs only, so every shared library there leaves their symbols open.
function(velk_no_undefined target)
  if(NOT VELK_BUILD_FUZZERS)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

function(velk_links_alone objects)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "BELOW")
  if(VELK_BUILD_FUZZERS)
    return()
  endif()
  add_library(${objects}_links_alone SHARED $<TARGET_OBJECTS:${objects}>)
  target_link_libraries(${objects}_links_alone PRIVATE ${arg_BELOW})
  velk_no_undefined(${objects}_links_alone)
endfunction()
