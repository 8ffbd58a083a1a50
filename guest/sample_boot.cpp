// The built-in sample: a small guest program written to the generated-code
// contract, so the program boots end to end without the game. The SDK start
// runs the module initialisers through the loader's runner, checks what they
// and the loader left behind, and calls the main module's entry, which checks
// the image data the boot loaded, works on its stack and TLS page, and
// reaches the kernel and the services (guest/sample_services.cpp), sound and
// input (guest/sample_media.cpp), opens the display and resolves the graphics
// entries (guest/sample_graphics.cpp), records a frame (guest/sample_frame.cpp),
// presents it (guest/sample_present.cpp) and plays a movie (guest/sample_movie.cpp).
#include "guest/guest_driver.h"
#include "guest/guest_functions.h"
#include "nx/core/console.h"
#include "nx/core/guest_trap.h"
#include "nx/core/svc.h"

#include <cstring>
#include <string_view>

namespace {

using nx::GuestContext;

// Guest addresses of the sample's functions (all inside the module images).
constexpr uint64_t kSdkStart = 0x700529d9e0;
constexpr uint64_t kSdkInit = 0x7005000030;
constexpr uint64_t kSubsdk1Init = 0x7004800030;
constexpr uint64_t kSubsdk0Init = 0x7003e00030;
constexpr uint64_t kMainInit = 0x7000000030;
constexpr uint64_t kMainEntry = 0x7000000400;
constexpr uint64_t kChecksum = 0x7000000500;
constexpr uint64_t kServicesEntry = 0x7000000600; // guest/sample_services.cpp
constexpr uint64_t kMediaEntry = 0x7000000800;    // guest/sample_media.cpp
constexpr uint64_t kGraphicsEntry = 0x7000000c00; // guest/sample_graphics.cpp
constexpr uint64_t kFrameEntry = 0x7000000E00;    // guest/sample_frame.cpp
constexpr uint64_t kPresentEntry = 0x7000000F00;  // guest/sample_present.cpp
constexpr uint64_t kMovieEntry = 0x7000001800;    // guest/sample_movie.cpp

// Guest data: a marker the asset generator writes into each image, and a
// word per module in its image's last page, set by that module's initialiser.
constexpr uint64_t kMarkerOffset = 0x100;
constexpr uint64_t kMainBase = 0x7000000000, kMainSize = 0x3cce000;
constexpr uint64_t kSubsdk0Base = 0x7003e00000, kSubsdk0Size = 0x944000;
constexpr uint64_t kSubsdk1Base = 0x7004800000, kSubsdk1Size = 0x715000;
constexpr uint64_t kSdkBase = 0x7005000000, kSdkSize = 0xcfb000;
constexpr uint64_t kInitCounter = kSdkBase + kSdkSize - 0x1000; // in sdk's data
constexpr char kMarker[] = "VORELIN SAMPLE IMAGE";

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

uint64_t order_word(uint64_t base, uint64_t size) {
    return base + size - 0x1000 + 8;
}

// Each initialiser records its place in the order the runner called it.
void run_initialiser(GuestContext* ctx, uint64_t base, uint64_t size) {
    uint64_t& counter = at<uint64_t>(kInitCounter);
    at<uint64_t>(order_word(base, size)) = ++counter;
    ctx->x[0] = 0;
}

void sdk_init(GuestContext* ctx) {
    nx::fixture::write_guest_format_table(); // the guest driver's data
    run_initialiser(ctx, kSdkBase, kSdkSize);
}
void subsdk1_init(GuestContext* ctx) {
    run_initialiser(ctx, kSubsdk1Base, kSubsdk1Size);
}
void subsdk0_init(GuestContext* ctx) {
    run_initialiser(ctx, kSubsdk0Base, kSubsdk0Size);
}
void main_init(GuestContext* ctx) {
    run_initialiser(ctx, kMainBase, kMainSize);
}

// X0 = address, X1 = length: a byte sum into X0, as a leaf function.
void checksum(GuestContext* ctx) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < ctx->x[1]; ++i) sum += at<uint8_t>(ctx->x[0] + i);
    ctx->x[0] = sum;
}

// The entry's checks add up to one status, read only after the last frame;
// naming the step that failed is what lets a failed run be read from its end.
uint64_t step_failures(const char* step, uint64_t failed) {
    if (failed != 0)
        nx::print(stdout, "Sample step failed: %s (%llu)\n", step,
                  static_cast<unsigned long long>(failed));
    return failed;
}

// The main module's entry: X0 = 0 on success.
void main_entry(GuestContext* ctx) {
    // Frame record on the guest stack, as the guest's prologue stores it.
    ctx->sp -= 32;
    at<uint64_t>(ctx->sp) = ctx->x[29];
    at<uint64_t>(ctx->sp + 8) = ctx->x[30];
    ctx->x[29] = ctx->sp;

    uint64_t failures = 0;
    for (uint64_t base : {kMainBase, kSubsdk0Base, kSubsdk1Base, kSdkBase})
        if (std::memcmp(&at<char>(base + kMarkerOffset), kMarker, sizeof kMarker) != 0) ++failures;

    // The TLS page links to its thread-type area.
    uint64_t tls = ctx->tpidrro_el0;
    if (at<uint64_t>(tls + 0x1F8) != tls + 0x200) ++failures;

    // An indirect call through the dispatcher to a leaf function.
    ctx->x[0] = kMainBase + kMarkerOffset;
    ctx->x[1] = sizeof kMarker - 1;
    nx::fixture::call_indirect(ctx, kChecksum, kMainEntry + 0x40);
    uint64_t expected = 0;
    for (char c : std::string_view(kMarker)) expected += static_cast<uint8_t>(c);
    if (ctx->x[0] != expected) ++failures;

    // The heap through SetHeapSize: it grows from its fixed base.
    constexpr uint64_t kHeapSize = 0x1000000; // the window texture's storage included
    ctx->x[1] = kHeapSize;
    nx::handle_svc(ctx, 0x01, kMainEntry + 0x60);
    if (ctx->x[0] != 0 || ctx->x[1] != 0x1000000000) {
        ++failures;
    } else {
        uint64_t heap = ctx->x[1];
        at<uint64_t>(heap) = 0x5A5A5A5A;
        at<uint64_t>(heap + kHeapSize - 8) = at<uint64_t>(heap) + 1;
        if (at<uint64_t>(heap + kHeapSize - 8) != 0x5A5A5A5B) ++failures;
    }

    // Threads, the service manager and the RomFS through the kernel.
    nx::fixture::call_indirect(ctx, kServicesEntry, kMainEntry + 0x80);
    failures += step_failures("services", ctx->x[0]);

    // Sound through the audio output and the pads through the hid memory.
    nx::fixture::call_indirect(ctx, kMediaEntry, kMainEntry + 0xA0);
    failures += step_failures("sound and input", ctx->x[0]);

    // The display, the NVN entry points and the guest driver.
    nx::fixture::call_indirect(ctx, kGraphicsEntry, kMainEntry + 0xC0);
    failures += step_failures("graphics", ctx->x[0]);

    // The window texture and the window, which the frame draws into.
    ctx->x[0] = 0;
    nx::fixture::call_indirect(ctx, kPresentEntry, kMainEntry + 0xD0);
    failures += step_failures("window", ctx->x[0]);

    // A frame recorded through the graphics entries, after the empty lists.
    nx::fixture::call_indirect(ctx, kFrameEntry, kMainEntry + 0xE0);
    failures += step_failures("frame", ctx->x[0]);

    // Frames presented until the logic ran its ticks.
    ctx->x[0] = 1;
    nx::fixture::call_indirect(ctx, kPresentEntry, kMainEntry + 0xF0);
    failures += step_failures("presents", ctx->x[0]);

    // The story movie, where it is asked for.
    nx::fixture::call_indirect(ctx, kMovieEntry, kMainEntry + 0xF8);
    failures += step_failures("movie", ctx->x[0]);

    ctx->x[29] = at<uint64_t>(ctx->sp);
    ctx->x[30] = at<uint64_t>(ctx->sp + 8);
    ctx->sp += 32;
    ctx->x[0] = failures;
}

// The SDK start: X0 = 1, X2 the loader callback, X3 the initialiser runner.
void sdk_start(GuestContext* ctx) {
    const uint64_t loader_callback = ctx->x[2];
    const uint64_t initialiser_runner = ctx->x[3];
    const uint64_t return_address = ctx->x[30];
    nx::fixture::call_indirect(ctx, initialiser_runner, kSdkStart + 0x20);

    // The runner called sdk, subsdk1, subsdk0 and main, in that order.
    if (at<uint64_t>(order_word(kSdkBase, kSdkSize)) != 1 ||
        at<uint64_t>(order_word(kSubsdk1Base, kSubsdk1Size)) != 2 ||
        at<uint64_t>(order_word(kSubsdk0Base, kSubsdk0Size)) != 3 ||
        at<uint64_t>(order_word(kMainBase, kMainSize)) != 4)
        nx::guest_trap(ctx, kSdkStart + 0x24);

    nx::fixture::call_indirect(ctx, loader_callback, kSdkStart + 0x28);
    nx::fixture::call_direct(ctx, main_entry, kSdkStart + 0x2c);
    if (ctx->x[0] != 0) nx::guest_trap(ctx, kSdkStart + 0x30);
    ctx->x[30] = return_address;
}

const nx::fixture::GuestFunctions sample_functions{
    {kSdkStart, &sdk_start},       {kSdkInit, &sdk_init},   {kSubsdk1Init, &subsdk1_init},
    {kSubsdk0Init, &subsdk0_init}, {kMainInit, &main_init}, {kMainEntry, &main_entry},
    {kChecksum, &checksum},
};

} // namespace
