// SPDX-License-Identifier: Apache-2.0
// What the integration tests share: a private service directory, open and
// captured log gates, a center of the test's own, and running the main queue
// until something has happened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "child_process.h"
#include "lumo/lumo_main_queue.h"
#include "platform/log_control.h"
#include "service_directory.h"

namespace integration {

using velk::test::child_process;

// Starts velk_test_agent with `args`, its standard output on a pipe, and
// waits until it says it listens; null on failure (with the reason added to
// the test's failures).
inline std::unique_ptr<child_process> start_agent(const std::vector<std::string>& args) {
    auto agent = std::make_unique<child_process>(velk::test::command_line(VELK_TEST_AGENT_PATH, args),
                                                 velk::test::piped_output());
    // A hang guard only: a healthy agent is ready in milliseconds.
    const std::string first = agent->read_line(10.0);
    if (first != "ready") {
        ADD_FAILURE() << "the test agent did not get ready (said \"" << first << "\")";
        return nullptr;
    }
    return agent;
}

// What one completion call received, copied out while the dictionary was
// valid.
struct completion_call {
    bool had_dictionary = false;
    double interval = -12345.0;
    bool on_test_thread = false;
    bool while_queue_ran = false;
    std::string command, guid, chat_guid;
    bool has_error_entry = false;
    int64_t error = 0;
};

class IntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        pello_set_log_threshold(1);
        orv_set_log_categories("all");
        lumo_log_capture_begin(true);
        center_ = VelkMessageServicesCenter::init();
    }

    void TearDown() override {
        center_->_disconnect();
        lumo_main_queue_drain();
        center_->release();
        lumo_log_capture_end();
        lumo_log_gates_reset_from_environment();
    }

    // Runs the main queue until `done` holds; false when the hang guard
    // passed first. The queue is run in short turns so that `done` is also
    // asked about what happens outside it (the agent's output).
    bool pump_until(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pumping_ = true;
        while (!done() && std::chrono::steady_clock::now() < give_up) lumo_main_queue_run_until(done, 0.02);
        pumping_ = false;
        return done();
    }

    // Lets whatever is queued now run, so that a second call would show: a
    // marker posted behind it, and the queue run until the marker has run
    // (then whatever that left ready), rather than for a fixed time.
    void settle() {
        bool reached = false;
        lumo_queue_async(lumo_get_main_queue(), [&reached] { reached = true; });
        pumping_ = true;
        EXPECT_TRUE(lumo_main_queue_run_until([&reached] { return reached; }, 20.0));
        lumo_main_queue_drain();
        pumping_ = false;
    }

    // A completion callback recording into `into`.
    VelkMessageServicesCompletion recorder(std::vector<completion_call>& into) {
        const std::thread::id test_thread = std::this_thread::get_id();
        return [this, &into, test_thread](lumo_object_t dictionary, double interval) {
            completion_call c;
            c.had_dictionary = dictionary != nullptr;
            c.interval = interval;
            c.on_test_thread = std::this_thread::get_id() == test_thread;
            c.while_queue_ran = pumping_;
            if (dictionary != nullptr) {
                c.command = text_or_empty(lumo_dictionary_get_string(dictionary, "command"));
                c.guid = text_or_empty(lumo_dictionary_get_string(dictionary, "GUID"));
                c.chat_guid = text_or_empty(lumo_dictionary_get_string(dictionary, "chatGUID"));
                c.has_error_entry = lumo_dictionary_get_value(dictionary, "error") != nullptr;
                c.error = lumo_dictionary_get_int64(dictionary, "error");
            }
            into.push_back(c);
        };
    }

    // Waits until the agent has reported `count` requests.
    bool agent_received(child_process& agent, int count) {
        int seen = 0;
        return pump_until([&] {
            std::string line;
            while (agent.try_line(line)) {
                if (line.rfind("got ", 0) == 0) ++seen;
            }
            return seen >= count;
        });
    }

    // The captured lines of the center's categories, as "sink:level:text"
    // for events and "sink:warning:text" for warnings.
    static std::vector<std::string> center_lines() {
        std::vector<std::string> lines;
        for (const lumo_log_record& r : lumo_log_capture_snapshot()) {
            if (r.sink == lumo_log_sink::lumo) continue;
            const std::string sink = r.sink == lumo_log_sink::pello ? "pello" : "orv";
            lines.push_back(sink + ":" + (r.warning ? std::string("warning") : std::to_string(r.level)) + ":" +
                            r.message);
        }
        return lines;
    }

    static size_t count_lines(const std::string& line) {
        size_t n = 0;
        for (const std::string& l : center_lines()) n += l == line ? 1 : 0;
        return n;
    }

    static size_t count_lines_starting(const std::string& prefix) {
        size_t n = 0;
        for (const std::string& l : center_lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    static std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

    velk::test::service_directory directory_;
    VelkMessageServicesCenter* center_ = nullptr;
    bool pumping_ = false;
};

}  // namespace integration
