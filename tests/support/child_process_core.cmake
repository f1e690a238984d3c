# SPDX-License-Identifier: Apache-2.0
# The process helper without GoogleTest (child_process_core.h), included by
# the tests' support library and by the benchmarks, whichever comes first.
include_guard(GLOBAL)
add_library(velk_child_process STATIC ${CMAKE_CURRENT_LIST_DIR}/child_process_core.cpp)
target_include_directories(velk_child_process PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(velk_child_process PRIVATE ${VELK_WARNINGS})
