# SPDX-License-Identifier: Apache-2.0
# A shared library exports only its public names, each with a version node.
# Run as
#   cmake -DLIBRARY=path -DNM=nm -DALLOWED=regex -DNODES=regex [-DHEADERS=dir]
#         [-DEXTRA=names] -P check_exports.cmake
# Every exported name (demangled) must begin with a match of ALLOWED. With
# HEADERS, its first component ("lumo_listener_create" of
# "lumo_listener_create(char const*, ...)", "lumo_settings" of
# "lumo_settings::~lumo_settings()") must also be a word of a header under
# that directory: a name that merely looks public, an internal helper with the
# public prefix, fails. EXTRA lists further entities (as "ns::name", the part
# before the parameter list) exported on purpose. Every exported name must
# carry a version node that matches NODES as a whole ("name@@LUMO_0.2"): a
# symbol that the version script left without one would bind any program to
# whatever a later release puts under its name.
cmake_minimum_required(VERSION 3.25)
foreach(required LIBRARY NM ALLOWED NODES)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check_exports.cmake needs -D${required}=...")
  endif()
endforeach()

set(declared)
if(DEFINED HEADERS)
  file(GLOB_RECURSE headers ${HEADERS}/*.h)
  foreach(header IN LISTS headers)
    file(READ ${header} text)
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${text}")
    list(APPEND declared ${words})
  endforeach()
  list(REMOVE_DUPLICATES declared)
endif()

execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
set(refused)
set(unversioned)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "ADDRESS TYPE NAME..."; the version nodes themselves are absolute
  # symbols ("A") named after the node.
  if(line MATCHES "^[0-9a-fA-F]+ A ")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
  # "NAME@@NODE" (the default version) or "NAME@NODE" (an older one kept).
  set(node "")
  if(name MATCHES "@@?([A-Za-z0-9_.]+)$")
    set(node "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "@@?[A-Za-z0-9_.]+$" "" name "${name}")
  endif()
  if(NOT node MATCHES "^(${NODES})$")
    list(APPEND unversioned "${name} (node: '${node}')")
  endif()
  # AddressSanitizer adds an ODR indicator beside each exported variable.
  if(name MATCHES "^__odr_asan\\.")
    continue()
  endif()
  # The entity: the name before its parameter list.
  string(REGEX REPLACE "\\(.*" "" entity "${name}")
  if(entity IN_LIST EXTRA)
    math(EXPR count "${count} + 1")
    continue()
  endif()
  set(ok FALSE)
  if(name MATCHES "^(${ALLOWED})")
    set(ok TRUE)
    if(DEFINED HEADERS)
      string(REGEX REPLACE "::.*" "" first "${entity}")
      if(NOT first IN_LIST declared)
        set(ok FALSE)
      endif()
    endif()
  endif()
  if(ok)
    math(EXPR count "${count} + 1")
  else()
    list(APPEND refused "${name}")
  endif()
endforeach()
if(refused)
  list(LENGTH refused how_many)
  list(JOIN refused "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} exports ${how_many} names beyond its public interface:\n  ${shown}")
endif()
if(unversioned)
  list(LENGTH unversioned how_many)
  list(JOIN unversioned "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} exports ${how_many} names outside the version nodes '${NODES}':\n  ${shown}")
endif()
if(count EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()
message(STATUS "${count} public names exported")
