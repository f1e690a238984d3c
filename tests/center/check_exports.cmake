# SPDX-License-Identifier: Apache-2.0
# The shared library exports only its public names: the center's class and
# the constants that begin with VelkMessageServices. Run as
#   cmake -DLIBRARY=path -DNM=nm -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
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
  if(NOT name MATCHES "^VelkMessageServices")
    message(FATAL_ERROR "exported beyond the public interface: ${name}")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()
message(STATUS "${count} public names exported")
