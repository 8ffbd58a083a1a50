// The sample's graphics start, as the game's begins: the display and its
// layer (the host window appears), the NVN entry points by name through
// nvnBootstrapLoader and nvnDeviceGetProcAddress, a device query, two empty
// command lists, and a getter of the guest driver called at the address its
// loader gave.
#include "guest/guest_driver.h"
#include "guest/guest_functions.h"

#include "nx/core/console.h"
#include <cstdio>
#include <cstring>

namespace {

using nx::GuestContext;

constexpr uint64_t kGraphicsEntry = 0x7000000c00;

// The SDK's display functions, called at their fixed addresses.
constexpr uint64_t kViInitialize = 0x70053af430;
constexpr uint64_t kViOpenDefaultDisplay = 0x70053b64d0;
constexpr uint64_t kViCreateLayer = 0x70053b9830;
constexpr uint64_t kViGetNativeWindow = 0x70053b9d10;

// Scratch memory in the 4 MiB heap, clear of the other samples'.
constexpr uint64_t kHeap = 0x1000000000;
constexpr uint64_t kNames = kHeap + 0x200000;
constexpr uint64_t kHandles = kHeap + 0x201000; // display, layer, window, query value
constexpr uint64_t kCommandBuffer = kHeap + 0x202000;
constexpr uint64_t kBuilder = kHeap + 0x203000;

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

uint64_t call(GuestContext* ctx, uint64_t target, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0) {
    ctx->x[0] = x0;
    ctx->x[1] = x1;
    ctx->x[2] = x2;
    nx::fixture::call_indirect(ctx, target, kGraphicsEntry + 0x40);
    return ctx->x[0];
}

// The name in guest memory, as the game's string constants are.
uint64_t name(const char* text) {
    static uint64_t next = kNames;
    const uint64_t address = next;
    std::memcpy(&at<char>(address), text, std::strlen(text) + 1);
    next += std::strlen(text) + 1;
    return address;
}

void graphics_entry(GuestContext* ctx) {
    const uint64_t return_address = ctx->x[30];
    uint64_t failures = 0;
    const uint64_t display = kHandles, layer = kHandles + 8, window = kHandles + 16;
    if (call(ctx, kViInitialize, 0) != 0) ++failures;
    if (call(ctx, kViOpenDefaultDisplay, display) != 0 || at<uint64_t>(display) != 1) ++failures;
    if (call(ctx, kViCreateLayer, layer, at<uint64_t>(display)) != 0 || at<uint64_t>(layer) != 1)
        ++failures;
    if (call(ctx, kViGetNativeWindow, window, at<uint64_t>(layer)) != 0 || !at<uint64_t>(window))
        ++failures;

    const uint64_t get_proc =
        call(ctx, nx::fixture::kGuestDriverLoader, name("nvnDeviceGetProcAddress"));
    constexpr uint64_t kDevice = 0; // no device object is needed for these calls
    auto proc = [&](const char* entry) { return call(ctx, get_proc, kDevice, name(entry)); };

    const uint64_t value = kHandles + 24;
    at<int32_t>(value) = -1;
    call(ctx, proc("nvnDeviceGetInteger"), kDevice, 0, value);
    if (at<int32_t>(value) != 55) ++failures;

    const uint64_t initialize = proc("nvnCommandBufferInitialize");
    const uint64_t begin = proc("nvnCommandBufferBeginRecording");
    const uint64_t end = proc("nvnCommandBufferEndRecording");
    if (call(ctx, initialize, kCommandBuffer, kDevice) != 1) ++failures;
    uint64_t lists[2] = {};
    for (uint64_t& list : lists) {
        call(ctx, begin, kCommandBuffer);
        list = call(ctx, end, kCommandBuffer);
    }
    if (lists[0] != 1 || lists[1] != 2) ++failures;

    // A pure-CPU getter is the guest driver's own code.
    const uint64_t get_width = proc("nvnTextureBuilderGetWidth");
    at<uint32_t>(kBuilder + 40) = 640;
    const uint64_t width = call(ctx, get_width, kBuilder);
    if (get_width != 0x7005427780 || width != 640) ++failures;

    nx::print(stdout,
              "Sample graphics: window %s, device integer 0 = %d, lists %llu %llu, "
              "texture width %llu\n",
              at<uint64_t>(window) ? "open" : "missing", at<int32_t>(value),
              static_cast<unsigned long long>(lists[0]), static_cast<unsigned long long>(lists[1]),
              static_cast<unsigned long long>(width));
    std::fflush(stdout);
    ctx->x[30] = return_address;
    ctx->x[0] = failures;
}

const nx::fixture::GuestFunctions sample_graphics{{kGraphicsEntry, &graphics_entry}};

} // namespace
