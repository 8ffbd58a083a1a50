/*
 * Answers the game's window calls, with arguments taken from the guest's x registers and results
 * left in x[0]. WindowInitialize reads a guest builder through window_builder_get and registers a
 * fresh Window under the guest address, by which the later calls find it; for an unknown address
 * they return a default or change nothing. Acquiring hands out indices in turn over the active
 * textures and clears the given sync object.
 */
#include "nx/nvn/queue/window.h"

#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/native_getters.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/nvn/queue/queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace nx::nvn {
namespace {

constexpr int32_t kCropLines = 20;
constexpr int32_t kIntervalLines = 50;

// Both counters go on past their line limits; only the printing stops there.
std::atomic<int32_t> crop_logs{0};
std::atomic<int32_t> interval_logs{0};

// Guest addresses serve directly as host pointers. Address 0 is skipped, and memcpy puts no demand
// on alignment.
template <typename T> void store(uint64_t address, T value) {
    if (address)
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, sizeof value);
}

} // namespace

Window* get_or_create_window(uint64_t guest_address) {
    return initialize_object<Window>(guest_address);
}

Window* find_window(uint64_t guest_address) {
    return find_object<Window, ObjectKind::window>(guest_address);
}

// The guest getter is resolved first because the native one is handed it too. When the native
// getter returns false, the guest function is called after all; an unknown kind or an unresolved
// function gives 0.
uint64_t window_builder_get(CPU& cpu, uint32_t kind, uint64_t builder, int64_t index) {
    if (kind >= kWindowBuilderKinds) return 0;
    const uint64_t getter = resolve_driver_proc(cpu, kWindowBuilderGetters[kind].name);
    const int mode = native_window_builder_mode();
    if (mode != 0) {
        uint64_t result = 0;
        if (native_window_builder_getter(&cpu, kind, getter, builder, index, mode == 2, &result))
            return result;
    }
    if (!getter) return 0;
    return kind == 1 ? call_guest_u64(cpu, getter, {builder, static_cast<uint64_t>(index)})
                     : call_guest_u64(cpu, getter, {builder});
}

int32_t window_crop_log_count() {
    return crop_logs.load(std::memory_order_relaxed);
}
int32_t window_interval_log_count() {
    return interval_logs.load(std::memory_order_relaxed);
}

void WindowInitialize(CPU& cpu) {
    const uint64_t address = cpu.x[0];
    const uint64_t builder = cpu.x[1];
    // The builder is read before the window replaces anything: its getters
    // are guest calls that must not run under the registry lock.
    const int32_t n = static_cast<int32_t>(window_builder_get(cpu, 0, builder));
    std::vector<uint64_t> textures;
    for (int32_t i = 0; i < n; ++i) textures.push_back(window_builder_get(cpu, 1, builder, i));
    const int32_t active = static_cast<int32_t>(window_builder_get(cpu, 3, builder));
    const int32_t interval = static_cast<int32_t>(window_builder_get(cpu, 2, builder));

    Window* w = get_or_create_window(address);
    // Taken before the move below empties the vector. A count from the builder that is 0 or
    // negative leaves no textures.
    const int32_t count = static_cast<int32_t>(textures.size());
    w->textures = std::move(textures);
    // Only a count between 1 and one below the total is used as given. Of 3 textures, 2 stays 2,
    // while 0, -1 or 5 makes all 3 active.
    w->active_textures = active > 0 && active < count ? active : count;
    w->present_interval = interval;
    render_log("nvn: window %llx: %d textures (%d active), present interval %d",
               static_cast<unsigned long long>(address), count, w->active_textures, interval);
    cpu.x[0] = 1;
}

void WindowFinalize(CPU& cpu) {
    destroy_object(cpu.x[0]);
}

void WindowAcquireTexture(CPU& cpu) {
    int32_t index = 0;
    // With 3 active textures the indices run 0, 1, 2, 0. An unknown window, or one without active
    // textures, gets index 0.
    if (Window* w = find_window(cpu.x[0]); w && w->active_textures >= 1) {
        index = w->next_texture;
        w->next_texture = (index + 1) % w->active_textures;
    }
    store<int32_t>(cpu.x[2], index);
    if (Sync* s = find_sync(cpu.x[1])) {
        // Zeroes all three values, so no earlier submit stays recorded in the sync.
        s->gpu_serial.store(0, std::memory_order_release);
        s->fence_ticket.store(0, std::memory_order_release);
        s->fenced_submits.store(0, std::memory_order_release);
    }
    cpu.x[0] = 0;
}

void WindowGetNumTextures(CPU& cpu) {
    const Window* w = find_window(cpu.x[0]);
    cpu.x[0] = w ? static_cast<uint64_t>(w->textures.size()) : 0;
}

void WindowGetNumActiveTextures(CPU& cpu) {
    const Window* w = find_window(cpu.x[0]);
    // The cast through uint32_t keeps the upper half of the register clear.
    cpu.x[0] = w ? static_cast<uint32_t>(w->active_textures) : 0;
}

void WindowSetNumActiveTextures(CPU& cpu) {
    Window* w = find_window(cpu.x[0]);
    if (!w) return;
    const int32_t n = static_cast<int32_t>(cpu.x[1]);
    const int32_t count = static_cast<int32_t>(w->textures.size());
    // The lower bound is applied last, so the result is at least 1 even for a window without
    // textures. With 3 textures, 5 becomes 3 and 0 becomes 1.
    w->active_textures = std::max(1, std::min(n, count));
}

void WindowGetPresentInterval(CPU& cpu) {
    const Window* w = find_window(cpu.x[0]);
    // An unknown window reports 1, the same interval a new Window starts with.
    cpu.x[0] = w ? static_cast<uint32_t>(w->present_interval) : 1;
}

void WindowSetPresentInterval(CPU& cpu) {
    Window* w = find_window(cpu.x[0]);
    if (!w) return;
    const int32_t interval = static_cast<int32_t>(cpu.x[1]);
    // Setting the same value again returns here and uses up none of the log lines.
    if (interval == w->present_interval) return;
    if (interval_logs.fetch_add(1, std::memory_order_relaxed) < kIntervalLines)
        render_log("nvn: window present interval %d -> %d (frame %llu)", w->present_interval,
                   interval, static_cast<unsigned long long>(presented_frames().load()));
    w->present_interval = interval;
}

void WindowSetCrop(CPU& cpu) {
    Window* w = find_window(cpu.x[0]);
    if (!w) return;
    const CropRect crop{static_cast<int32_t>(cpu.x[1]), static_cast<int32_t>(cpu.x[2]),
                        static_cast<int32_t>(cpu.x[3]), static_cast<int32_t>(cpu.x[4])};
    if (crop == w->crop) return;
    if (crop_logs.fetch_add(1, std::memory_order_relaxed) < kCropLines)
        render_log("nvn: window crop %d,%d %dx%d", crop.x, crop.y, crop.width, crop.height);
    w->crop = crop;
}

} // namespace nx::nvn
