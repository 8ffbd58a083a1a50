// The submit path against plain baselines measured in the same run, ratio
// first: QueueSubmitCommands + QueueFinish of one empty list against a bare
// vkQueueSubmit + vkWaitForFences of an empty command buffer, and
// QueueSubmitCommands alone against a bare mutex and condition-variable
// handoff to a worker thread. Run on the software driver without a window.
#include "bench/bench_clock.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace nx::nvn;

using nx::bench::now_ns;

// Returns the mean time of a call, not the best, after a tenth as many untimed calls: 2,000 rounds
// make 200 warm-up calls and then 2,000 timed ones. Any work that f leaves queued from the warm-up
// is still pending when timing starts.
template <typename F> double per_call_ns(int rounds, F f) {
    for (int i = 0; i < rounds / 10; ++i) f(); // warm
    const double start = now_ns();
    for (int i = 0; i < rounds; ++i) f();
    return (now_ns() - start) / rounds;
}

// Needs the device to exist already. It holds the Vulkan lock for the whole measurement, so the
// lock is taken once and isn't part of the time per call.
double bare_submit_and_wait_ns(int rounds) {
    VulkanLock lock;
    const VulkanContext& c = vulkan_context();
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = c.command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cb;
    vkAllocateCommandBuffers(c.device, &alloc, &cb);
    VkCommandBufferBeginInfo begin{};
    // No one-time-submit flag is set, because this one recording is submitted again in every
    // round.
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb, &begin);
    vkEndCommandBuffer(cb);
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence;
    vkCreateFence(c.device, &fence_info, nullptr, &fence);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    const double ns = per_call_ns(rounds, [&] {
        // A fence must be unsignalled when it is submitted, so each round resets it first. The
        // wait at the end of the round also means the command buffer is no longer pending when it
        // is submitted again, and that nothing is in flight when the fence and buffer are freed
        // below.
        vkResetFences(c.device, 1, &fence);
        queue_submit(c.queue, 1, &submit, fence);
        vkWaitForFences(c.device, 1, &fence, VK_TRUE, ~0ull);
    });
    vkDestroyFence(c.device, fence, nullptr);
    vkFreeCommandBuffers(c.device, c.command_pool, 1, &cb);
    return ns;
}

// A worker thread that takes empty jobs from a deque.
struct BareHandoff {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::function<void()>> jobs;
    bool stop = false;
    // Members are initialised in declaration order and the thread starts at once, so the mutex,
    // condition variable, deque and stop flag must stay above it. The done counter may follow,
    // since only posted jobs touch it and nothing can post before construction ends.
    std::thread thread{[this] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // The predicate is checked under the lock, so a job posted before the worker gets here
            // is found without a notification, and a spurious wake goes back to sleep.
            work.wait(lock, [this] { return stop || !jobs.empty(); });
            // Stop alone doesn't end the thread: it returns only once the deque is empty, so jobs
            // already posted still run.
            if (jobs.empty()) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            // The job runs without the mutex so that post isn't held up by it; the lock is taken
            // again before the deque is next examined.
            lock.unlock();
            job();
            lock.lock();
        }
    }};
    std::atomic<uint64_t> done{0};
    void post() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back([this] { done.fetch_add(1); });
        }
        // Notifying after the mutex is released spares the woken worker from blocking on it
        // straight away.
        work.notify_one();
    }
    // Stop is set under the mutex so the change can't fall between the worker's check and its
    // sleep, where the notification would be lost. The join then waits for the remaining jobs,
    // which use done, before any member is destroyed.
    ~BareHandoff() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        work.notify_one();
        thread.join();
    }
};

} // namespace

int main() {
    set_window_handle_source(nullptr);
    {
        VulkanLock lock;
        if (!create_vulkan_device()) {
            std::fprintf(stderr, "nvn_submit_bench: no Vulkan device\n");
            return 1;
        }
    }
    const uint64_t cb = 0x1300000000;
    initialize_command_buffer(cb);
    begin_recording(cb);
    // One empty list is recorded once, and its handle is submitted by every call below.
    const uint64_t handle = end_recording(cb, 0);

    nx::CPU submit{};
    const uint64_t handles[1] = {handle};
    // Passes its arguments in guest registers: x[1] is the number of handles and x[2] the address
    // of the array. All three are written again before each call, so nothing left in them by the
    // previous one matters.
    auto queue_submit = [&] {
        submit.x[0] = 0x1200000000;
        submit.x[1] = 1;
        submit.x[2] = reinterpret_cast<uint64_t>(handles);
        QueueSubmitCommands(submit);
    };
    nx::CPU finish{};
    constexpr int kRounds = 2000;
    // Alternating runs, the best of each: a shared machine's noise only ever
    // adds time.
    double ours = 1e300, bare = 1e300;
    for (int i = 0; i < 3; ++i) {
        ours = std::min(ours, per_call_ns(kRounds, [&] {
                            queue_submit();
                            QueueFinish(finish);
                        }));
        bare = std::min(bare, bare_submit_and_wait_ns(kRounds));
    }
    std::printf("submit + finish of an empty list: %.2fx (%.0f ns against %.0f ns for a bare "
                "vkQueueSubmit + vkWaitForFences)\n",
                ours / bare, ours, bare);

    const double submit_only = per_call_ns(kRounds, queue_submit);
    // The timed submits above had no finish between them; this drains them outside the timing, so
    // the single-submit part doesn't start behind a backlog.
    QueueFinish(finish);
    double handoff;
    {
        BareHandoff bare_handoff;
        handoff = per_call_ns(kRounds, [&] { bare_handoff.post(); });
    }
    std::printf("submit alone: %.2fx (%.0f ns against %.0f ns for a bare mutex and condition "
                "variable handoff)\n",
                submit_only / handoff, submit_only, handoff);

    // One submit at a time, as a game makes them: only the call is timed, and
    // the worker has taken and finished the previous job first.
    constexpr int kSingles = 500;
    // These are sums over kSingles calls. The ratio can use them directly because both cover the
    // same number of calls; only the printed times are divided.
    double single = 0, single_handoff = 0;
    for (int i = 0; i < kSingles; ++i) {
        const double t0 = now_ns();
        queue_submit();
        single += now_ns() - t0;
        QueueFinish(finish);
    }
    {
        BareHandoff bare_handoff;
        for (int i = 0; i < kSingles; ++i) {
            const double t0 = now_ns();
            // The timer stops as soon as post returns. The loop then waits for done to reach i +
            // 1, so after the third post (i = 2) it waits for 3 before posting again.
            bare_handoff.post();
            single_handoff += now_ns() - t0;
            while (bare_handoff.done.load() != uint64_t(i) + 1) std::this_thread::yield();
        }
    }
    std::printf("one submit to an idle replay thread: %.2fx (%.0f ns against %.0f ns for the "
                "bare handoff to an idle worker)\n",
                single / single_handoff, single / kSingles, single_handoff / kSingles);
    return 0;
}
