// SPDX-License-Identifier: Apache-2.0
// What the center's unit tests share: a fresh center over a freshly reset
// double, the expected log calls of each pattern, and a completion recorder.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "platform_double.h"

namespace center_test {

namespace pd = platform_double;
using pd::call;
using pd::h;
using pd::value;

inline const std::vector<std::string> kLogCallNames{"PelloShouldLogZarnLevel", "PelloLogZarnLevel", "PelloWarnZarn",
                                                    "_OrvWillLog",             "_OrvAlwaysLog",     "_OrvWarn"};

inline bool is_log_call(const call& c) {
    for (const std::string& name : kLogCallNames) {
        if (c.name == name) return true;
    }
    return false;
}

// Every call that is not a log call, in order.
inline std::vector<call> platform_calls() {
    std::vector<call> chosen;
    for (call& c : pd::calls()) {
        if (!is_log_call(c)) chosen.push_back(std::move(c));
    }
    return chosen;
}

inline std::vector<call> log_calls() { return pd::calls_named(kLogCallNames); }

inline std::vector<value> concat(std::vector<value> head, const std::vector<value>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// An event with both gates open: Pello gate at level 0, Pello write at
// `level`, Orv gate, Orv write.
inline std::vector<call> event_calls(int level, const std::string& format, const std::vector<value>& args = {}) {
    return {
        call{"PelloShouldLogZarnLevel", {std::string("VelkMessageServices"), 0}},
        call{"PelloLogZarnLevel",
             concat({std::string("VelkMessageServices"), level, std::string("MessageServices"), format}, args)},
        call{"_OrvWillLog", {std::string("MessageServices")}},
        call{"_OrvAlwaysLog", concat({0, std::string("MessageServices"), format}, args)},
    };
}

inline std::vector<call> warning_calls(const std::string& format, const std::vector<value>& args = {}) {
    return {
        call{"PelloWarnZarn", concat({std::string("VelkMessageServices"), std::string("Warning"), format}, args)},
        call{"_OrvWarn", concat({format}, args)},
    };
}

inline std::vector<call> joined(std::initializer_list<std::vector<call>> parts) {
    std::vector<call> all;
    for (const std::vector<call>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Records each call of a completion callback, and how many platform calls
// had been made by then (to show what came before it).
struct completion_recorder {
    struct received {
        lumo_object_t dictionary;
        double interval;
        size_t calls_before;
    };
    std::vector<received> calls;

    VelkMessageServicesCompletion callback() {
        return [this](lumo_object_t dictionary, double interval) {
            calls.push_back(received{dictionary, interval, pd::calls().size()});
        };
    }
};

class CenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        pd::reset();
        center_ = VelkMessageServicesCenter::init();
    }

    void TearDown() override {
        center_->_disconnect();
        pd::run_main_queue();
        EXPECT_EQ(center_->_retainCount(), 1);
        center_->release();
        EXPECT_THAT(pd::misuses(), ::testing::IsEmpty());
        pd::reset();
    }

    // Connects and forgets the calls that took, so that a test sees only its
    // own steps.
    lumo_connection_t connect_quietly() {
        EXPECT_TRUE(center_->_connect());
        pd::clear_calls();
        return center_->connection();
    }

    VelkMessageServicesCenter* center_ = nullptr;
};

}  // namespace center_test
