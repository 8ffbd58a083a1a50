/*
 * Answers device property queries from a constant table, reads block sizes out of the guest
 * driver's format table in memory, and hands the guest dummy display handles backed by the host
 * window. The guest-facing entries take their arguments from the X registers and write results
 * through guest addresses, which are used directly as host pointers. The window comes from a start
 * function held in an atomic pointer, so it must be set before the guest creates a layer or asks
 * for the native window.
 */
#include "nx/nvn/entry/device_queries.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"

#include <atomic>
#include <cstring>

namespace nx::nvn {

namespace {

// Queries 0..98 in order.
constexpr int32_t kDeviceIntegers[kDeviceIntegerQueries] = {
    55,   15,    14,    65536,  256,   8,      16,      4,    16,   32,   // 0..9
    16,   4,     4,     4,      16,    32,     32,      256,  256,  4,    // 10..19
    8,    512,   256,   2,      4096,  4096,   131072,  16,   1536, 1024, // 20..29
    64,   1536,  65535, 65535,  65535, 8,      1048576, 4096, 16,   4096, // 30..39
    1,    1,     1,     262144, 15,    0,      1,       1,    16,   5,    // 40..49
    1,    8,     8,     4,      32,    2048,   32,      128,  0,    1,    // 50..59
    4,    0,     0,     0,      0,     0,      1,       1,    1,    1,    // 60..69
    5,    1,     1,     1,      1,     1,      1,       16,   1024, 32,   // 70..79
    4096, 65536, 65536, 256,    16384, 262144, 4096,    1,    4,    2,    // 80..89
    0,    4096,  16384, 4096,   128,   32,     65535,   1,    0,          // 90..98
};

std::atomic<DisplayWindowStart> display_window_start{nullptr};
const bool hook_counted =
    nx::census::hook("nx/nvn/entry", "set_display_window_start", display_window_start);

uint64_t start_window_or_end() {
    // Pairs with the release store in set_display_window_start, so what the setting thread wrote
    // before it is visible here. With no start function set, the result is treated like a failed
    // start.
    const DisplayWindowStart start = display_window_start.load(std::memory_order_acquire);
    void* window = start ? start() : nullptr;
    if (!window) fatal_graphics_error("Unable to create graphics window");
    return reinterpret_cast<uintptr_t>(window);
}

void store_u64(uint64_t address, uint64_t value) {
    if (address) std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, 8);
}

} // namespace

std::optional<int32_t> device_integer(uint32_t query) {
    if (query >= kDeviceIntegerQueries) return std::nullopt;
    return kDeviceIntegers[query];
}

void DeviceGetInteger(CPU& cpu) {
    const uint32_t query = static_cast<uint32_t>(cpu.x[1]);
    const std::optional<int32_t> known = device_integer(query);
    if (!known)
        render_log("nvn: nvnDeviceGetInteger(%u) unknown -> 0 (lr %s)", query,
                   hex_address_string(cpu.x[30]).c_str());
    // An unknown query still writes 0 to the guest's variable. Query 98, the last known one, also
    // gives 0 but is not logged.
    const int32_t value = known.value_or(0);
    if (cpu.x[2]) std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(cpu.x[2])), &value, 4);
}

FormatBlock format_block_info(uint32_t format) {
    if (format < kGuestFormatCount) {
        // Format 2, for example, has its entry 2 * 48 = 96 bytes after the start of the table.
        const auto* entry = reinterpret_cast<const uint8_t*>(
            static_cast<uintptr_t>(kGuestFormatTable + uint64_t{format} * kGuestFormatEntrySize));
        const FormatBlock block{entry[0], entry[1], entry[8]};
        if (block.width && block.height && block.bytes) return block;
    }
    return {1, 1, 4};
}

void ViSucceed(CPU& cpu) {
    cpu.x[0] = 0;
}

void ViOpenDefaultDisplay(CPU& cpu) {
    // X0 is the output address on entry and the result on return, so the handle is stored before
    // X0 is cleared.
    store_u64(cpu.x[0], 1);
    cpu.x[0] = 0;
}

void ViCreateLayer(CPU& cpu) {
    start_window_or_end();
    store_u64(cpu.x[0], 1);
    cpu.x[0] = 0;
}

void ViGetNativeWindow(CPU& cpu) {
    store_u64(cpu.x[0], start_window_or_end());
    cpu.x[0] = 0;
}

void NvGraphicsSetupIgnored(CPU&) {}

void set_display_window_start(DisplayWindowStart start) {
    display_window_start.store(start, std::memory_order_release);
}

} // namespace nx::nvn
