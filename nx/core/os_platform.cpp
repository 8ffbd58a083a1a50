// Window-system answers that are constant on this platform, and the
// presentation counter.
#include "nx/core/os.h"

#include <atomic>

namespace nx::os {
namespace {

std::atomic<uint64_t>& presentation_counter() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

} // namespace

// The renderer's threads stay unnamed here.
void set_thread_name(const char*) {}

// The window belongs to the window thread, which outlives every swapchain.
void release_native_window(void*) {}

// One window for the life of the process, so swapchains never see it change.
uint64_t window_generation() {
    return 1;
}

void count_present() {
    presentation_counter().fetch_add(1, std::memory_order_relaxed);
}

uint64_t present_count() {
    return presentation_counter().load(std::memory_order_relaxed);
}

} // namespace nx::os
