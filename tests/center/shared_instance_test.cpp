// SPDX-License-Identifier: Apache-2.0
// The shared center: one per process, made once, connecting to nothing.
#include <thread>

#include "center_fixture.h"

namespace center_test {
namespace {

TEST(SharedInstanceTest, ConcurrentFirstCallersGetOneCenterAndNothingIsCalled) {
    pd::reset();
    constexpr int kThreads = 8;
    std::vector<VelkMessageServicesCenter*> seen(kThreads, nullptr);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&seen, i] { seen[i] = VelkMessageServicesCenter::sharedInstance(); });
        }
    }
    ASSERT_NE(seen[0], nullptr);
    for (VelkMessageServicesCenter* center : seen) EXPECT_EQ(center, seen[0]);
    EXPECT_EQ(VelkMessageServicesCenter::sharedInstance(), seen[0]);
    EXPECT_EQ(seen[0]->connection(), nullptr);
    // Obtaining it makes no connection and logs nothing.
    EXPECT_THAT(pd::calls(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace center_test
