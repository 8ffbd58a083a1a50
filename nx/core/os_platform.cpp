// Window-system answers that are constant on this platform, and the
// presentation counter.
#include "nx/core/os.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

namespace nx::os {
namespace {

// Plain bytes: emulated TLS runs no destructor safely.
thread_local char current_name[32];
static_assert(std::is_trivially_destructible_v<decltype(current_name)>);

std::atomic<uint64_t>& presentation_counter() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

} // namespace

// The renderer's threads stay unnamed for the system here.
void set_thread_name(const char* name) {
    const size_t n = name ? std::min(std::strlen(name), sizeof(current_name) - 1) : 0;
    if (n) std::memcpy(current_name, name, n);
    current_name[n] = '\0';
}

const char* thread_name() {
    return current_name;
}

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
