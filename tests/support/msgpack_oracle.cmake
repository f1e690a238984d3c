# SPDX-License-Identifier: Apache-2.0
# msgpack-c as the judge of the decoder (msgpack_oracle.h), included by the
# tests' support and by the fuzzers, whichever comes first.
include_guard(GLOBAL)
add_library(velk_msgpack_oracle STATIC ${CMAKE_CURRENT_LIST_DIR}/msgpack_oracle.cpp)
target_include_directories(velk_msgpack_oracle PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velk_msgpack_oracle PUBLIC velk_msgpack lumo_core)
target_compile_options(velk_msgpack_oracle PRIVATE ${VELK_WARNINGS})
