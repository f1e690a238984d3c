// SPDX-License-Identifier: Apache-2.0
// The message service's settings: defaults, the environment, bad values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lumo/lumo_settings.h"
#include "platform/log_control.h"
#include "service_test_support.h"

namespace {

using service_test::scoped_env;

// Each test starts from an environment without any of the variables.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // The variables go before the reload, so the settings are rebuilt from an empty
        // environment and not from what the test runner was started with.
        for (const char* name : kNames) ::unsetenv(name);
        lumo_settings_reload();
    }
    // Clears again so nothing leaks into later tests of the same process. Values the variables had
    // before the first test are not put back.
    void TearDown() override { SetUp(); }

    // Must name each variable a test here sets or relies on being unset; one left out could change
    // the expected defaults from outside.
    static constexpr const char* kNames[] = {"LUMO_SERVICE_DIR",      "XDG_RUNTIME_DIR",      "TMPDIR",
                                             "LUMO_MAX_FRAME_BYTES",  "LUMO_MAX_QUEUED_BYTES", "LUMO_MAX_DEPTH",
                                             "LUMO_REPLY_TIMEOUT_MS", "LUMO_FIRST_FRAME_TIMEOUT_MS",
                                             "LUMO_MAX_CLIENTS", "LUMO_PARTIAL_FRAME_TIMEOUT_MS"};
};

TEST_F(Settings, DefaultsWithNothingSet) {
    const lumo_settings& s = lumo_settings_get();
    EXPECT_EQ(s.max_frame_bytes, size_t{4} << 20);
    EXPECT_EQ(s.max_queued_bytes, size_t{16} << 20);
    EXPECT_EQ(s.max_depth, 64u);
    EXPECT_EQ(s.reply_timeout_ms, 0u);
    EXPECT_EQ(s.first_frame_timeout_ms, 5000u);
    EXPECT_EQ(s.max_clients, 4096u);
    // With no directory variable set, the path ends in the effective uid: for uid 1000 it is
    // /tmp/lumo-1000.
    EXPECT_EQ(s.service_dir, "/tmp/lumo-" + std::to_string(::geteuid()));
}

TEST_F(Settings, ServiceDirectoryPrecedence) {
    {
        // The variables are added from weakest to strongest and stay set together, so each
        // expectation shows the newer one winning over those before it. The trailing slash must
        // not be doubled in the result.
        scoped_env tmp("TMPDIR", "/var/tmp/");
        EXPECT_EQ(lumo_settings_get().service_dir, "/var/tmp/lumo-" + std::to_string(::geteuid()));
        scoped_env xdg("XDG_RUNTIME_DIR", "/run/user/1234");
        // Unlike TMPDIR, this directory is used as it stands, with no lumo-uid part added.
        EXPECT_EQ(lumo_settings_get().service_dir, "/run/user/1234");
        scoped_env own("LUMO_SERVICE_DIR", "/srv/lumo");
        EXPECT_EQ(lumo_settings_get().service_dir, "/srv/lumo");
    }
    // An empty value counts as unset.
    scoped_env empty("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(lumo_settings_get().service_dir, "/tmp/lumo-" + std::to_string(::geteuid()));
}

TEST_F(Settings, NumbersFromTheEnvironment) {
    // Each number differs from its default, so a variable that was ignored would show up as a
    // failure.
    scoped_env frame("LUMO_MAX_FRAME_BYTES", "1024");
    scoped_env queued("LUMO_MAX_QUEUED_BYTES", "2048");
    scoped_env depth("LUMO_MAX_DEPTH", "8");
    scoped_env timeout("LUMO_REPLY_TIMEOUT_MS", "250");
    scoped_env first_frame("LUMO_FIRST_FRAME_TIMEOUT_MS", "750");
    scoped_env clients("LUMO_MAX_CLIENTS", "12");
    const lumo_settings& s = lumo_settings_get();
    EXPECT_EQ(s.max_frame_bytes, 1024u);
    EXPECT_EQ(s.max_queued_bytes, 2048u);
    EXPECT_EQ(s.max_depth, 8u);
    EXPECT_EQ(s.reply_timeout_ms, 250u);
    EXPECT_EQ(s.first_frame_timeout_ms, 750u);
    EXPECT_EQ(s.max_clients, 12u);
}

TEST_F(Settings, BadNumbersKeepTheDefaultWithALogLine) {
    // A sign, trailing letters, a hex prefix, a leading space, zero, a number too large for 64
    // bits and a fraction: only plain positive decimal digits in range count.
    const char* bad[] = {"-1", "12abc", "0x100", " 5", "0", "99999999999999999999999", "1.5"};
    for (const char* value : bad) {
        // Capture begins before the variable is set, so the log line is caught whether it comes on
        // setting or on reading.
        lumo_log_capture_begin();
        scoped_env frame("LUMO_MAX_FRAME_BYTES", value);
        EXPECT_EQ(lumo_settings_get().max_frame_bytes, size_t{4} << 20) << value;
        EXPECT_EQ(service_test::captured_lumo_lines_containing(std::string("ignoring LUMO_MAX_FRAME_BYTES=") + value),
                  1)
            << value << "\n"
            << service_test::captured_lumo_lines();
        lumo_log_capture_end();
    }
    // Zero is a valid timeout: it turns the timeout off. A cap of no
    // clients at all is not.
    scoped_env timeout("LUMO_REPLY_TIMEOUT_MS", "0");
    EXPECT_EQ(lumo_settings_get().reply_timeout_ms, 0u);
    scoped_env first_frame("LUMO_FIRST_FRAME_TIMEOUT_MS", "0");
    // The default is 5000, so reading 0 proves the zero was accepted rather than ignored.
    EXPECT_EQ(lumo_settings_get().first_frame_timeout_ms, 0u);
    lumo_log_capture_begin();
    scoped_env clients("LUMO_MAX_CLIENTS", "0");
    EXPECT_EQ(lumo_settings_get().max_clients, 4096u);
    EXPECT_EQ(service_test::captured_lumo_lines_containing("ignoring LUMO_MAX_CLIENTS=0"), 1);
    lumo_log_capture_end();
}

// The deadline for a frame begun: none by default (a busy caller is no
// stalled peer), a number of its own from the environment, and 0 for none.
TEST_F(Settings, PartialFrameTimeout) {
    EXPECT_EQ(lumo_settings_get().partial_frame_timeout_ms, 0u);
    const std::pair<const char*, uint64_t> cases[] = {{"250", 250}, {"0", 0}, {"-3", 0}};
    for (const auto& [text, expected] : cases) {
        scoped_env value("LUMO_PARTIAL_FRAME_TIMEOUT_MS", text);
        EXPECT_EQ(lumo_settings_get().partial_frame_timeout_ms, expected) << text;
    }
}

}  // namespace
