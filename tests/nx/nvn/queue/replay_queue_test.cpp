// The replay queue: tickets, the two waits, inline mode, and order under many
// producers and waiters.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nx/core/env_switch.h"
#include "nx/nvn/queue/replay_queue.h"

namespace {

using namespace std::chrono_literals;
using nx::nvn::ReplayQueue;
using nx::nvn::ReplayTicket;

TEST(ReplayQueue, InlineRunsTheJobAtOnceWithTicketZero) {
    ReplayQueue queue(false);
    int runs = 0;
    EXPECT_EQ(queue.enqueue([&] { ++runs; }), 0u);
    EXPECT_EQ(runs, 1);
    queue.wait(0);
    queue.wait_idle();
    EXPECT_EQ(queue.last_issued(), 0u);
}

// Small captures are held in the job itself, large ones on the heap: either
// way the queue destroys the job once it has run.
TEST(ReplayQueue, EveryJobIsDestroyedOnceItHasRun) {
    for (const bool threaded : {false, true}) {
        std::optional<ReplayQueue> queue;
        queue.emplace(threaded);
        auto small = std::make_shared<int>(1);
        auto large = std::make_shared<int>(2);
        std::weak_ptr<int> small_watch = small, large_watch = large;
        std::array<char, 200> padding{};
        int runs = 0;
        queue->enqueue([held = std::move(small), &runs] { runs += *held; });
        const ReplayTicket last = queue->enqueue(
            [held = std::move(large), padding, &runs] { runs += *held + padding[0]; });
        queue->wait(last);
        // The thread destroys a job after announcing it; joining it settles that.
        queue.reset();
        EXPECT_EQ(runs, 3) << threaded;
        EXPECT_TRUE(small_watch.expired()) << threaded;
        EXPECT_TRUE(large_watch.expired()) << threaded;
    }
}

TEST(ReplayQueue, AnEmptyJobIsAProgrammingError) {
    ReplayQueue queue(false);
    EXPECT_THROW(queue.enqueue(nx::nvn::ReplayJob()), std::bad_function_call);
}

TEST(ReplayQueue, ThreadedWithNoJobWaitIdleReturnsAtOnce) {
    ReplayQueue queue(true);
    queue.wait_idle(); // would block forever if it waited for ticket 1
    queue.wait(0);
    EXPECT_EQ(queue.last_finished(), 0u);
}

TEST(ReplayQueue, TicketsCountFromOneAndAWaitBlocksUntilItsJobHasRun) {
    ReplayQueue queue(true);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(queue.enqueue([&] { ++ran; }), ReplayTicket(i));
    const auto blocker = queue.enqueue([&] {
        while (!release.load()) std::this_thread::sleep_for(1ms);
        ++ran;
    });
    EXPECT_EQ(blocker, 4u);
    const auto fifth = queue.enqueue([&] { ++ran; });
    EXPECT_EQ(fifth, 5u);

    queue.wait(3); // finished or finishing: returns
    EXPECT_GE(ran.load(), 3);
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        queue.wait(5);
        waited = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waited.load()); // job 4 still runs
    release = true;
    waiter.join();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(queue.last_finished(), 5u);
    queue.wait(2); // long finished
}

TEST(ReplayQueue, ManyProducersKeepTicketOrderAndEveryWaitEnds) {
    constexpr int kProducers = 8, kJobs = 5000, kWaiters = 4;
    ReplayQueue queue(true);
    std::vector<nx::nvn::ReplayTicket> order;
    order.reserve(kProducers * kJobs);
    std::atomic<bool> out_of_order{false};
    std::atomic<int> producers_done{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&] {
            for (int j = 0; j < kJobs; ++j) {
                // The job learns its own ticket through a shared cell, set
                // before the job can read it (it runs after the enqueue).
                auto ticket = std::make_shared<std::atomic<uint64_t>>(0);
                auto job = [&order, ticket] {
                    uint64_t t;
                    while ((t = ticket->load(std::memory_order_acquire)) == 0) {
                    }
                    order.push_back(t); // only the replay thread writes
                };
                ticket->store(queue.enqueue(std::move(job)), std::memory_order_release);
            }
            ++producers_done;
        });
    for (int w = 0; w < kWaiters; ++w)
        threads.emplace_back([&, w] {
            std::mt19937 random(w);
            while (producers_done.load() < kProducers) {
                const uint64_t issued = queue.last_issued();
                if (issued == 0) continue;
                const uint64_t ticket = 1 + random() % issued;
                queue.wait(ticket);
                if (queue.last_finished() < ticket) out_of_order = true;
            }
        });
    for (std::thread& t : threads) t.join();
    queue.wait_idle();
    ASSERT_EQ(order.size(), size_t{kProducers * kJobs});
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] != i + 1) {
            ADD_FAILURE() << "job " << i << " ran with ticket " << order[i];
            break;
        }
    EXPECT_FALSE(out_of_order.load());
}

// The process queue follows NX_REPLAY_THREAD; each run of this test sets it
// and says what it expects in NX_TEST_EXPECT_REPLAY_THREAD.
TEST(ReplayQueueSwitch, TheProcessQueueFollowsTheSwitch) {
    const bool expected = nx::env::on_when_exactly_one("NX_TEST_EXPECT_REPLAY_THREAD");
    EXPECT_EQ(nx::nvn::replay_queue().threaded(), expected);
    int runs = 0;
    const nx::nvn::ReplayTicket ticket = nx::nvn::enqueue_replay_job([&] { ++runs; });
    if (expected) {
        EXPECT_EQ(ticket, 1u);
        nx::nvn::wait_replay_ticket(ticket);
    } else {
        EXPECT_EQ(ticket, 0u);
    }
    EXPECT_EQ(runs, 1);
    nx::nvn::wait_replay_idle();
}

} // namespace
