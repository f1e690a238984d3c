// SPDX-License-Identifier: Apache-2.0
// lumo_ref, the one owning handle of the platform and the programs on it:
// each way of making, copying, moving and dropping one holds exactly the
// references it should, shown by when a probe object is destroyed.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core_test_support.h"
#include "lumo/lumo_ref.h"

namespace {

using core_test::make_probe;

TEST(LumoRef, AdoptTakesOverAndRetainTakesItsOwn) {
    int destroyed = 0;
    {
        lumo_ref adopted = lumo_ref::adopt(make_probe(&destroyed));
        {
            lumo_ref retained = lumo_ref::retain(adopted.get());
            EXPECT_EQ(retained, adopted);
        }
        EXPECT_EQ(destroyed, 0);  // the retained one dropped only its own
    }
    EXPECT_EQ(destroyed, 1);  // the adopted one dropped the creator's
    EXPECT_FALSE(lumo_ref::retain(nullptr));
    EXPECT_TRUE(lumo_ref() == nullptr);
}

TEST(LumoRef, CopiesShareAndMovesHandOver) {
    int destroyed = 0;
    lumo_ref first = lumo_ref::adopt(make_probe(&destroyed));
    lumo_ref copy = first;
    lumo_ref moved = std::move(first);
    EXPECT_FALSE(first);  // a move leaves it empty
    EXPECT_EQ(moved, copy);
    copy = lumo_ref();
    EXPECT_EQ(destroyed, 0);
    lumo_ref& same = moved;
    moved = std::move(same);  // assigning a handle to itself keeps the reference
    moved = same;
    EXPECT_EQ(destroyed, 0);
    ASSERT_TRUE(moved);
    moved = nullptr;
    EXPECT_EQ(destroyed, 1);
}

TEST(LumoRef, AssigningDropsWhatWasHeld) {
    int old_destroyed = 0;
    int new_destroyed = 0;
    lumo_ref held = lumo_ref::adopt(make_probe(&old_destroyed));
    const lumo_ref other = lumo_ref::adopt(make_probe(&new_destroyed));
    held = other;
    EXPECT_EQ(old_destroyed, 1);
    EXPECT_EQ(held, other);
    held.reset(make_probe(&old_destroyed));
    EXPECT_EQ(new_destroyed, 0);  // `other` still holds it
    held.reset();
    EXPECT_EQ(old_destroyed, 2);
}

TEST(LumoRef, ReleaseHandsTheReferenceToTheCaller) {
    int destroyed = 0;
    lumo_object_t raw = nullptr;
    {
        lumo_ref held = lumo_ref::adopt(make_probe(&destroyed));
        raw = held.release();
        EXPECT_FALSE(held);
    }
    EXPECT_EQ(destroyed, 0);
    lumo_release(raw);
    EXPECT_EQ(destroyed, 1);
}

TEST(LumoRef, ContainersMoveRatherThanCopy) {
    int destroyed = 0;
    std::vector<lumo_ref> handles;
    for (int i = 0; i < 100; ++i) handles.push_back(lumo_ref::adopt(make_probe(&destroyed)));
    std::vector<lumo_ref> copies = handles;
    handles.clear();
    EXPECT_EQ(destroyed, 0);
    copies.clear();
    EXPECT_EQ(destroyed, 100);
}

}  // namespace
