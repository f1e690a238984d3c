# SPDX-License-Identifier: Apache-2.0
# Third-party code, all from Debian packages, reached through plain
# interface targets, so that the same targets serve the 32-bit build, where
# the packages' own CMake files do not apply.
find_package(Threads REQUIRED)

find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
add_library(velk_json INTERFACE)
target_include_directories(velk_json SYSTEM INTERFACE ${NLOHMANN_JSON_INCLUDE_DIR})

# libsystemd, for the agent's notices to the service manager (sd_notify):
# Debian's libsystemd-dev, and libsystemd-dev:i386 for the 32-bit build.
# Linked by name, so that the compiler's multiarch search picks the flavour
# that matches -m32.
find_path(SYSTEMD_INCLUDE_DIR systemd/sd-daemon.h REQUIRED)
add_library(velk_systemd INTERFACE)
target_include_directories(velk_systemd SYSTEM INTERFACE ${SYSTEMD_INCLUDE_DIR})
target_link_libraries(velk_systemd INTERFACE systemd)

if(VELK_BUILD_TESTS OR VELK_BUILD_FUZZERS)
  # msgpack-cxx (header-only): only the codec's tests and the decoder's
  # fuzzer use it, as a second opinion on the wire format the platform reads
  # and writes with its own codec. A build without them, and an installed
  # tree, do not ask for it.
  find_path(MSGPACK_INCLUDE_DIR msgpack.hpp REQUIRED)
  add_library(velk_msgpack INTERFACE)
  target_include_directories(velk_msgpack SYSTEM INTERFACE ${MSGPACK_INCLUDE_DIR})
  target_compile_definitions(velk_msgpack INTERFACE MSGPACK_NO_BOOST)
endif()

if(VELK_BUILD_TESTS)
  # GoogleTest from the source tree of Debian's googletest package, so that
  # the 32-bit build has it too.
  set(VELK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${VELK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
