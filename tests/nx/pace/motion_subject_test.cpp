// The motion subject as the game's actor-update loop sets it around each
// actor's update: nested updates restore the outer one, and each thread has
// its own.
#include "nx/pace/motion_subject.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace nx::pace;

TEST(MotionSubject, NestedUpdatesRestoreTheOuterOne) {
    EXPECT_EQ(current_motion_subject(), 0u);
    EXPECT_EQ(is_motion_subject(0), 0u) << "0 is never the subject, even with none set";
    // The exchange returns the subject it replaces; the caller keeps it and puts it back when its
    // update ends.
    const uint64_t none = exchange_motion_subject(0x7100001000);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(is_motion_subject(0x7100001000), 1u);
    const uint64_t outer = exchange_motion_subject(0x7100002000);
    EXPECT_EQ(outer, 0x7100001000u);
    EXPECT_EQ(is_motion_subject(0x7100001000), 0u);
    EXPECT_EQ(is_motion_subject(0x7100002000), 1u);
    // Unwinding goes inner to outer, each level restoring the value it was given, down to the 0
    // found at the start.
    set_motion_subject(outer);
    EXPECT_EQ(current_motion_subject(), 0x7100001000u);
    set_motion_subject(none);
    EXPECT_EQ(current_motion_subject(), 0u);
    EXPECT_EQ(is_motion_subject(0), 0u);
}

TEST(MotionSubject, EachThreadSeesItsOwn) {
    exchange_motion_subject(0x7100003000);
    // The starting values are the opposite of what is expected, so the checks fail if the thread
    // did not write them.
    uint64_t other_before = 1, other_after = 0;
    uint32_t other_sees_mine = 1;
    std::thread other([&] {
        other_before = current_motion_subject();
        other_sees_mine = is_motion_subject(0x7100003000);
        exchange_motion_subject(0x7100004000);
        other_after = current_motion_subject();
    });
    other.join();
    EXPECT_EQ(other_before, 0u);
    EXPECT_EQ(other_sees_mine, 0u);
    EXPECT_EQ(other_after, 0x7100004000u);
    EXPECT_EQ(current_motion_subject(), 0x7100003000u);
    // Later tests may run on this same thread, so it is left without a subject.
    set_motion_subject(0);
}

} // namespace
