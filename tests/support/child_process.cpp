// SPDX-License-Identifier: Apache-2.0
#include "child_process.h"

#include <gtest/gtest.h>

#include <utility>

namespace velk::test {

child_process::child_process(std::vector<std::string> argv, child_options options)
    : spawned_process(std::move(argv), std::move(options)) {
    // A constructor cannot return an error, so a failed start is recorded as a non-fatal test
    // failure and the caller carries on.
    if (!start_error().empty()) ADD_FAILURE() << start_error();
}

run_result run_program(const std::vector<std::string>& argv, const child_options& options, double timeout_seconds) {
    child_process child(argv, options);
    run_result result;
    // -1 stands for no exit code, which keeps it apart from a normal exit status.
    result.exit_code = child.wait_exit(timeout_seconds).value_or(-1);
    result.output = child.output();
    result.errors = child.errors();
    return result;
}

}  // namespace velk::test
