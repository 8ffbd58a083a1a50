// Live resolution in the program as linked, with the renderer's wiring: the
// wait for an idle GPU is the submission path's own. Before any Vulkan
// device it fails and the change is rejected; on the test device the step
// waits for the replay work queued before it, then reserves.
#include "live_resolution_fixture.h"

#include "nx/nvn/queue/replay_queue.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/pace/live_resolution.h"
#include "nx/pace/pace.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace nx::test;
namespace pace = nx::pace;

std::atomic<bool> replay_done{false};
std::atomic<int> allocations_before_replay_done{0};

void note_allocation() {
    if (!replay_done.load()) ++allocations_before_replay_done;
}

TEST(LiveResolutionDevice, TheStepWaitsForTheGpuThroughTheSubmissionPath) {
    nx::GuestContext ctx{};
    reset_renderer(1080);
    pace::set_gpu_idle_wait_for_testing(nullptr);
    pace::request_live_resolution(1440);
    EXPECT_FALSE(main_loop_pass(&ctx));
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRejected)
        << "no device: the GPU cannot be waited for";
    EXPECT_EQ(render_fixture().allocator_calls, 0u);

    nx::nvn::set_window_handle_source(nullptr);
    {
        std::lock_guard lock(nx::nvn::vulkan_mutex());
        ASSERT_TRUE(nx::nvn::create_vulkan_device());
    }
    render_fixture().on_allocate = &note_allocation;
    // Replay work that takes a while: the reserve must not start before it.
    nx::nvn::enqueue_replay_job([] {
        Sleep(300);
        replay_done.store(true);
    });
    pace::request_live_resolution(1440);
    EXPECT_TRUE(main_loop_pass(&ctx));
    EXPECT_TRUE(replay_done.load());
    EXPECT_EQ(allocations_before_replay_done.load(), 0);
    EXPECT_EQ(render_fixture().redirected, 9u);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied);
    EXPECT_EQ(renderer_height(), 1440u);
    EXPECT_EQ(render_fixture().faults, 0u);
}

// Window-side threads request while the main loop steps through the real
// wait: nothing deadlocks, and the last request is applied.
TEST(LiveResolutionDevice, RequestsFromManyThreadsBesideTheRealWait) {
    nx::GuestContext ctx{};
    reset_renderer(1080);
    pace::set_gpu_idle_wait_for_testing(nullptr);
    {
        std::lock_guard lock(nx::nvn::vulkan_mutex());
        ASSERT_TRUE(nx::nvn::create_vulkan_device());
    }
    std::atomic<int> running{4};
    std::vector<std::thread> window;
    for (int t = 0; t < 4; ++t)
        window.emplace_back([&, t] {
            std::mt19937 random(t + 7);
            const uint32_t heights[] = {720, 1080, 1440, 2160};
            for (int i = 0; i < 2000; ++i) {
                pace::request_live_resolution(heights[random() % 4]);
                if (i % 64 == 0) nx::nvn::enqueue_replay_job([] {});
            }
            --running;
        });
    while (running.load() > 0) main_loop_pass(&ctx);
    for (std::thread& w : window) w.join();
    const uint64_t last = pace::request_live_resolution(2160);
    for (int i = 0; i < 100 && pace::live_resolution_completed_generation() < last; ++i)
        main_loop_pass(&ctx);
    EXPECT_EQ(pace::live_resolution_completed_generation(), last);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied);
    EXPECT_EQ(renderer_height(), 2160u);
    EXPECT_EQ(render_fixture().faults, 0u);
}

} // namespace
