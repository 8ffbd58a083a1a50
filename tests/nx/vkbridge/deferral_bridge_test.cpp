// The generated bridges over the deferral layer. Once the layer is
// installed the slots a bridge loads hold the wrappers; a guest thread is
// never the deferring one, so its calls reach the driver at once, past the
// deferring thread's pending records, and take nothing from the ring. The
// layer is installed once per process: this executable is its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_functions.h"
#include "guest_calls.h"
#include "nx/core/host_thread_state.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/vulkan/vulkan_function_table.h"
#include "nx/vkdefer/install.h"
#include "nx/vkdefer/layer.h"

namespace {

struct Seen {
    std::string name;
    uint64_t command_buffer;
    uint32_t first_vertex;
    DWORD thread;
};

std::mutex seen_mutex;
std::vector<Seen> seen;
// Holds the replay of the deferring thread's draws on command buffer 1, so
// that its record stays pending while the guest thread calls.
std::atomic<bool> hold_buffer_one{false};

void note(const char* name, VkCommandBuffer cb, uint32_t first_vertex) {
    std::lock_guard lock(seen_mutex);
    seen.push_back({name, reinterpret_cast<uint64_t>(cb), first_vertex, GetCurrentThreadId()});
}

std::vector<Seen> seen_so_far() {
    std::lock_guard lock(seen_mutex);
    return seen;
}

void VKAPI_CALL driver_draw(VkCommandBuffer cb, uint32_t, uint32_t, uint32_t first_vertex,
                            uint32_t) {
    while (reinterpret_cast<uint64_t>(cb) == 1 && hold_buffer_one.load()) Sleep(1);
    note("vkCmdDraw", cb, first_vertex);
}

VkResult VKAPI_CALL driver_end(VkCommandBuffer cb) {
    note("vkEndCommandBuffer", cb, 0);
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

struct Counters {
    uint64_t deferred = 0, drains = 0, fallbacks = 0;
};
Counters counters() {
    Counters c;
    nx::vkdefer::read_counters(&c.deferred, &c.drains, &c.fallbacks);
    return c;
}

constexpr uint64_t kReturn = 0x7000040004;

// A guest call of `name` through its stub: X0.. from `args`; the result X0.
uint64_t guest_call(const char* name, std::initializer_list<uint64_t> args) {
    nx::GuestContext ctx{};
    size_t i = 0;
    for (uint64_t a : args) ctx.x[i++] = a;
    nx::fixture::call_indirect(&ctx, nx::nvn::graphics_proc_address(name), kReturn);
    return ctx.x[0];
}

TEST(BridgesOverTheDeferralLayer, AGuestThreadReachesTheDriverAtOnceTheDeferringThreadDefers) {
    ::vkCmdDraw = driver_draw;
    ::vkEndCommandBuffer = driver_end;
    nx::vkdefer::on_submit(); // this thread now defers
    ASSERT_NE(nx::vkdefer::deferral_ring(), nullptr);
    ASSERT_NE(::vkCmdDraw, &driver_draw) << "the slot holds the wrapper";
    nx::vkdefer::DeferralRing& ring = *nx::vkdefer::deferral_ring();

    // A record of this thread that cannot run yet.
    hold_buffer_one = true;
    ::vkCmdDraw(reinterpret_cast<VkCommandBuffer>(1), 3, 1, 100, 0);
    ring.publish_and_wake();
    ASSERT_TRUE(ring.pending());
    const uint64_t write_pos = ring.write_pos;
    const Counters before = counters();

    uint64_t end_result = 0;
    DWORD guest_thread = 0;
    std::thread([&] {
        // A guest thread has its state block, with the flag clear.
        ASSERT_EQ(nx::host_thread_state().vk_deferring, 0);
        guest_thread = GetCurrentThreadId();
        guest_call("vkCmdDraw", {2, 3, 1, 200, 0});
        end_result = guest_call("vkEndCommandBuffer", {2});
    }).join();

    // Both reached the driver on the guest thread while the record pended,
    // and the ring and its counters did not move.
    std::vector<Seen> log = seen_so_far();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "vkCmdDraw");
    EXPECT_EQ(log[0].command_buffer, 2u);
    EXPECT_EQ(log[0].first_vertex, 200u);
    EXPECT_EQ(log[0].thread, guest_thread);
    EXPECT_EQ(log[1].name, "vkEndCommandBuffer");
    EXPECT_EQ(log[1].thread, guest_thread);
    EXPECT_EQ(end_result, static_cast<uint32_t>(VK_ERROR_OUT_OF_DEVICE_MEMORY));
    EXPECT_TRUE(ring.pending());
    EXPECT_EQ(ring.write_pos, write_pos);
    const Counters after = counters();
    EXPECT_EQ(after.deferred, before.deferred);
    EXPECT_EQ(after.drains, before.drains);

    // The deferring thread's own bridge call is deferred behind its record.
    guest_call("vkCmdDraw", {1, 3, 1, 300, 0});
    EXPECT_EQ(counters().deferred, before.deferred + 1);
    EXPECT_NE(ring.write_pos, write_pos);
    EXPECT_EQ(seen_so_far().size(), 2u);
    hold_buffer_one = false;
    nx::vkdefer::drain();
    log = seen_so_far();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2].first_vertex, 100u);
    EXPECT_EQ(log[3].first_vertex, 300u);
    for (size_t i = 2; i < 4; ++i) EXPECT_NE(log[i].thread, guest_thread);
}

} // namespace
