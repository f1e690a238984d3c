// SPDX-License-Identifier: Apache-2.0
// The gates: from the environment, from code, and under concurrent change.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "log/log_gates.h"
#include "log_test_support.h"
#include "orv/OrvLog.h"
#include "pello/Pello.h"
#include "platform/log_control.h"

namespace {

// Sets the log gates by two routes, environment variables followed by a reset and direct setter
// calls, and checks what PelloShouldLogZarnLevel and _OrvWillLog then answer. The settings are
// shared by the whole process, so a test that asks a gate runs on the fixture, whose clean_gates
// member surrounds it. A changed variable is followed by lumo_log_gates_reset_from_environment
// before a gate is asked. The last test changes the settings while other threads ask.
constexpr const char* category = "VelkMessageServices";

// GoogleTest builds a new fixture object for each test, so `clean_` is made before a test body and
// destroyed after it.
class log_gates : public testing::Test {
protected:
    log_test::clean_gates clean_;
};

TEST_F(log_gates, closed_with_nothing_set) {
    EXPECT_FALSE(PelloShouldLogZarnLevel(category, 0));
    EXPECT_FALSE(PelloShouldLogZarnLevel(category, 1));
    EXPECT_FALSE(_OrvWillLog("MessageServices"));
    EXPECT_FALSE(_OrvWillLog(nullptr));
}

// `value` is the text of PELLO_LOG_LEVEL; the flags are the answers expected for levels 0 and 1.
struct pello_case {
    const char* value;
    bool level0;
    bool level1;
};

TEST_F(log_gates, pello_threshold_from_environment) {
    // Only a complete decimal number opens a gate: a leading space or plus sign or a trailing
    // letter closes both levels. "99999999999" does not fit in 32 bits and counts as unreadable;
    // it is not clamped to a high threshold.
    const pello_case cases[] = {
        {"0", true, false}, {"1", true, true},   {"7", true, true},    {"-1", false, false},
        {"", false, false}, {"x", false, false}, {"1x", false, false}, {" 1", false, false},
        {"+1", false, false}, {"99999999999", false, false},
    };
    for (const pello_case& c : cases) {
        setenv("PELLO_LOG_LEVEL", c.value, 1);
        lumo_log_gates_reset_from_environment();
        EXPECT_EQ(PelloShouldLogZarnLevel(category, 0), c.level0) << "PELLO_LOG_LEVEL=" << c.value;
        EXPECT_EQ(PelloShouldLogZarnLevel(category, 1), c.level1) << "PELLO_LOG_LEVEL=" << c.value;
    }
    // The variable is now absent, which the table can't express, since setenv needs a value.
    unsetenv("PELLO_LOG_LEVEL");
    lumo_log_gates_reset_from_environment();
    EXPECT_FALSE(PelloShouldLogZarnLevel(category, 0));
}

// Needs no fixture because it calls the parser directly and asks no gate. Unreadable text and each
// negative number tried give the same -1, so "-3" does not come back as -3.
TEST(log_gates_parse, pello_threshold_text) {
    EXPECT_EQ(lumo::log_detail::parse_pello_threshold(nullptr), -1);
    EXPECT_EQ(lumo::log_detail::parse_pello_threshold("12"), 12);
    EXPECT_EQ(lumo::log_detail::parse_pello_threshold("-3"), -1);
    EXPECT_EQ(lumo::log_detail::parse_pello_threshold("2 "), -1);
}

// A level passes when it is not above the threshold: 1 opens levels 0 and 1 but not 2.
TEST_F(log_gates, pello_threshold_from_code) {
    pello_set_log_threshold(0);
    EXPECT_TRUE(PelloShouldLogZarnLevel(category, 0));
    EXPECT_FALSE(PelloShouldLogZarnLevel(category, 1));
    pello_set_log_threshold(1);
    EXPECT_TRUE(PelloShouldLogZarnLevel(category, 0));
    EXPECT_TRUE(PelloShouldLogZarnLevel(category, 1));
    EXPECT_FALSE(PelloShouldLogZarnLevel(category, 2));
    pello_set_log_threshold(-1);
    EXPECT_FALSE(PelloShouldLogZarnLevel(category, 0));
    pello_set_log_threshold(-1000);
    EXPECT_FALSE(PelloShouldLogZarnLevel(category, 0)) << "every negative threshold closes";
}

struct orv_case {
    const char* value;
    bool message_services;
    bool other;
};

// Both Orv tests below use this table, so the variable and the setter must read a list alike.
// Entries are split at commas, trimmed of spaces and compared whole and by case:
// "MessageServicesX,Message" opens neither category. "all" works anywhere in the list, and empty
// entries match nothing.
const orv_case orv_cases[] = {
    {"MessageServices", true, false},
    {"all", true, true},
    {"Other, MessageServices ,Third", true, true},
    {"Other", false, true},
    {"MessageServicesX,Message", false, false},
    {"messageservices", false, false},
    {"", false, false},
    {" , ,", false, false},
    {"Other,all", true, true},
};

TEST_F(log_gates, orv_categories_from_environment) {
    for (const orv_case& c : orv_cases) {
        setenv("ORV_LOG_CATEGORIES", c.value, 1);
        lumo_log_gates_reset_from_environment();
        EXPECT_EQ(_OrvWillLog("MessageServices"), c.message_services) << "ORV_LOG_CATEGORIES=" << c.value;
        EXPECT_EQ(_OrvWillLog("Other"), c.other) << "ORV_LOG_CATEGORIES=" << c.value;
    }
}

TEST_F(log_gates, orv_categories_from_code) {
    // A call replaces the earlier list and does not add to it: the row "Other" must close
    // MessageServices, which the row before it opened.
    for (const orv_case& c : orv_cases) {
        orv_set_log_categories(c.value);
        EXPECT_EQ(_OrvWillLog("MessageServices"), c.message_services) << c.value;
        EXPECT_EQ(_OrvWillLog("Other"), c.other) << c.value;
    }
    // A null category matches no name, so it passes under "all" and is refused under a list of
    // names.
    orv_set_log_categories("all");
    EXPECT_TRUE(_OrvWillLog(nullptr));
    orv_set_log_categories("MessageServices");
    EXPECT_FALSE(_OrvWillLog(nullptr));
    orv_set_log_categories(nullptr);
    EXPECT_FALSE(_OrvWillLog("MessageServices"));
}

TEST_F(log_gates, reset_returns_to_the_environment) {
    setenv("PELLO_LOG_LEVEL", "0", 1);
    setenv("ORV_LOG_CATEGORIES", "Other", 1);
    // The values from code differ from those in the environment, so after the reset the answers
    // for level 1, MessageServices and Other must all flip.
    pello_set_log_threshold(1);
    orv_set_log_categories("MessageServices");
    ASSERT_TRUE(PelloShouldLogZarnLevel(category, 1));
    ASSERT_TRUE(_OrvWillLog("MessageServices"));

    lumo_log_gates_reset_from_environment();
    EXPECT_TRUE(PelloShouldLogZarnLevel(category, 0));
    EXPECT_FALSE(PelloShouldLogZarnLevel(category, 1));
    EXPECT_FALSE(_OrvWillLog("MessageServices"));
    EXPECT_TRUE(_OrvWillLog("Other"));
}

// A gate asked while another thread changes it answers for one of the
// settings, never for a half-installed one (and, under the sanitizers,
// never reads freed memory).
TEST_F(log_gates, settings_change_safely_under_concurrent_checks) {
    const char* const settings[] = {"A,B", "B,C", " B ", "B", "C,B,A"};  // each opens B, none D
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    // Set before the readers start, because a reader that met closed gates would count that as a
    // wrong answer.
    orv_set_log_categories(settings[0]);
    pello_set_log_threshold(0);

    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (!_OrvWillLog("B")) ++wrong;
                if (_OrvWillLog("D")) ++wrong;
                if (!PelloShouldLogZarnLevel(category, 0)) ++wrong;
            }
        });
    }
    // Each list is installed 400 times. The threshold alternates between 0 and 1, and level 0 is
    // open under both, so no reader should ever see it closed.
    for (int round = 0; round < 2000; ++round) {
        orv_set_log_categories(settings[round % 5]);
        pello_set_log_threshold(round % 2);
    }
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
