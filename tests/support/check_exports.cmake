# SPDX-License-Identifier: Apache-2.0
# A shared library exports only its public names. Run as
#   cmake -DLIBRARY=path -DNM=nm -DALLOWED=regex [-DHEADERS=dir] [-DEXTRA=names]
#         -P check_exports.cmake
# Every exported name (demangled) must begin with a match of ALLOWED. With
# HEADERS, its first component ("lumo_listener_create" of
# "lumo_listener_create(char const*, ...)", "lumo_settings" of
# "lumo_settings::~lumo_settings()") must also be a word of a header under
# that directory: a name that merely looks public, an internal helper with the
# public prefix, fails. EXTRA lists further entities (as "ns::name", the part
# before the parameter list) exported on purpose.
cmake_minimum_required(VERSION 3.25)
foreach(required LIBRARY NM ALLOWED)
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
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "ADDRESS TYPE NAME..."
  string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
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
if(count EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()
message(STATUS "${count} public names exported")
