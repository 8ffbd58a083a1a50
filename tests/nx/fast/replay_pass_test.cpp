/*
 * Exercises the per-thread replay pass number. Beginning a pass returns the number in force before
 * it and makes the thread's next one current; restoring puts the returned value back, so every
 * begin here is paired with a restore on the same thread. Tests that need a known count start on
 * new threads.
 */
#include "nx/fast/fast_paths.h"
#include "nx/fast/front_end_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using nx::fast::begin_replay_pass;
using nx::fast::current_replay_pass;
using nx::fast::restore_replay_pass;

// Each test runs on a thread of its own, whose passes start afresh.
template <class F> void on_new_thread(F f) {
    // Joined before returning, so the test does not end until the body's expectations have run.
    std::thread(f).join();
}

TEST(ReplayPasses, CountFromOneAndAreZeroOutsideAReplay) {
    on_new_thread([] {
        EXPECT_EQ(current_replay_pass(), 0u);
        std::vector<uint64_t> passes;
        for (int k = 0; k < 3; ++k) {
            const uint64_t before = begin_replay_pass();
            EXPECT_EQ(before, 0u);
            passes.push_back(current_replay_pass());
            restore_replay_pass(before);
        }
        EXPECT_EQ(passes, (std::vector<uint64_t>{1, 2, 3}));
        EXPECT_EQ(current_replay_pass(), 0u);
    });
}

TEST(ReplayPasses, TwoThreadsCountApart) {
    std::vector<uint64_t> a, b;
    std::thread first([&] {
        for (int k = 0; k < 200; ++k) {
            const uint64_t before = begin_replay_pass();
            a.push_back(current_replay_pass());
            // Invites the other thread in while this pass is open; a counter shared by both would
            // leave gaps in a or b.
            std::this_thread::yield();
            restore_replay_pass(before);
        }
    });
    std::thread second([&] {
        for (int k = 0; k < 200; ++k) {
            const uint64_t before = begin_replay_pass();
            b.push_back(current_replay_pass());
            std::this_thread::yield();
            restore_replay_pass(before);
        }
    });
    first.join();
    second.join();
    std::vector<uint64_t> expected;
    for (uint64_t k = 1; k <= 200; ++k) expected.push_back(k);
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
}

TEST(ReplayPasses, AnExhaustedCounterGivesPassZeroAndStays) {
    on_new_thread([] {
        nx::fast::FrontEndThreadState& state = nx::fast::front_end_thread_state();
        // The largest value: one more increment would wrap to 0 and then hand out 1, 2, 3 a second
        // time.
        state.replay_pass_counter = ~uint64_t{0};
        const uint64_t before = begin_replay_pass();
        EXPECT_EQ(current_replay_pass(), 0u) << "no pass: nothing captured counts as current";
        EXPECT_EQ(state.replay_pass_counter, ~uint64_t{0}) << "the counter is kept";
        restore_replay_pass(before);
    });
}

} // namespace
