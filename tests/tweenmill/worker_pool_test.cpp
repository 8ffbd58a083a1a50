#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/tweenmill/test_support.h"
#include "tweenmill/worker_pool.h"

namespace tweenmill {
namespace {

using testing::PoolGate;
using testing::wait_until;

// Every test starts from a stopped pool with a known setting and leaves the
// pool stopped again.
class WorkerPool : public ::testing::Test {
protected:
    void SetUp() override { resize_pool(0); }
    void TearDown() override {
        set_thread_setting(0);
        resize_pool(0);
    }

    // Runs the prioritised tasks on a one-worker pool held by a gate, so they
    // are all queued before any runs; returns the order they ran in.
    std::vector<int32_t> run_order(const std::vector<int32_t>& priorities) {
        set_thread_setting(1);
        PoolGate gate;
        gate.close();
        std::mutex lock;
        std::vector<int32_t> order;
        std::atomic<size_t> ran{0};
        for (size_t i = 0; i < priorities.size(); ++i) {
            push_task(
                [&, i] {
                    std::lock_guard guard(lock);
                    order.push_back(int32_t(i));
                    ran += 1;
                },
                priorities[i]);
        }
        gate.open();
        EXPECT_TRUE(wait_until([&] { return ran.load() == priorities.size(); }));
        std::lock_guard guard(lock);
        return order;
    }
};

TEST_F(WorkerPool, RunsLowerPrioritiesFirstAndEqualOnesInPushOrder) {
    // Indexes of the pushed tasks, in the order they must run.
    EXPECT_EQ(run_order({5, 3, 3, 7}), (std::vector<int32_t>{1, 2, 0, 3}));
    EXPECT_EQ(run_order({0, -1}), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(run_order({INT32_MAX, 2, INT32_MIN + 1, 2, 2}),
              (std::vector<int32_t>{2, 1, 3, 4, 0}));
}

TEST_F(WorkerPool, StartsAtTheThreadSettingOnTheFirstPush) {
    EXPECT_EQ(pool_state().target, 0u);
    EXPECT_EQ(pool_state().live, 0u);
    set_thread_setting(3);
    EXPECT_EQ(pool_state().target, 0u); // a stopped pool waits for work
    std::atomic<bool> ran{false};
    push_task([&] { ran = true; }, 0);
    EXPECT_EQ(pool_state().target, 3u);
    EXPECT_EQ(pool_state().live, 3u);
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));

    set_thread_setting(-3); // as 0: one worker per processor
    EXPECT_EQ(thread_setting(), 0u);
    EXPECT_EQ(pool_state().target, processor_count());
}

TEST_F(WorkerPool, ShrinkingLeavesTheNewCountOnceTheQueueIsEmpty) {
    set_thread_setting(8);
    std::atomic<bool> ran{false};
    push_task([&] { ran = true; }, 0);
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));
    EXPECT_EQ(pool_state().live, 8u);
    set_thread_setting(2);
    EXPECT_EQ(pool_state().target, 2u);
    EXPECT_TRUE(wait_until([] { return pool_state().live == 2; }));
    // The survivors still serve the queue.
    std::atomic<int> count{0};
    for (int i = 0; i < 50; ++i) push_task([&] { count += 1; }, i);
    EXPECT_TRUE(wait_until([&] { return count.load() == 50; }));
    EXPECT_EQ(pool_state().live, 2u);
}

TEST_F(WorkerPool, StoppingFromAWorkerReturnsAtOnce) {
    set_thread_setting(2);
    std::atomic<bool> returned{false};
    push_task(
        [&] {
            EXPECT_TRUE(on_pool_worker());
            resize_pool(0);
            returned = true;
        },
        0);
    EXPECT_TRUE(wait_until([&] { return returned.load(); }));
    EXPECT_FALSE(on_pool_worker());
    // From outside the pool, stopping waits for every worker to exit.
    resize_pool(0);
    EXPECT_EQ(pool_state().live, 0u);
    EXPECT_EQ(pool_state().target, 0u);
}

TEST_F(WorkerPool, StoppingDrainsTheQueueFirstAndAPushRestartsThePool) {
    set_thread_setting(2);
    std::atomic<int> count{0};
    {
        PoolGate gate;
        gate.close();
        for (int i = 0; i < 20; ++i) push_task([&] { count += 1; }, i);
        gate.open();
        resize_pool(0);
    }
    EXPECT_EQ(count.load(), 20);
    EXPECT_EQ(pool_state().live, 0u);

    set_thread_setting(1);
    push_task([&] { count += 1; }, 0);
    EXPECT_EQ(pool_state().target, 1u);
    EXPECT_TRUE(wait_until([&] { return count.load() == 21; }));
}

} // namespace
} // namespace tweenmill
