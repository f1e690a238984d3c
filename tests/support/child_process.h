// SPDX-License-Identifier: Apache-2.0
// A program run as a real second process for a test: child_process_core.h's
// process, whose failure to start fails the calling test.
#pragma once

#include <string>
#include <vector>

#include "child_process_core.h"

namespace velk::test {

using velk::process::child_options;
using velk::process::command_line;
using velk::process::output_files_in;
using velk::process::piped_output;

class child_process : public velk::process::spawned_process {
public:
    // As spawned_process; a process that cannot start also fails the
    // calling test.
    explicit child_process(std::vector<std::string> argv, child_options options = {});
};

struct run_result {
    int exit_code = -1;  // as wait_exit gives it; -1 when it did not end in time
    std::string output;
    std::string errors;
};

// Runs a program to its end, killed after `timeout_seconds` (a hang guard);
// `options` should name the files whose text the result carries.
run_result run_program(const std::vector<std::string>& argv, const child_options& options, double timeout_seconds);

}  // namespace velk::test
