// The sample's sound and input: half a second of a 1 kHz tone through the
// audio output in 10 ms buffers, played until every buffer has come back, and
// the controller state the input feeder writes into the hid shared memory.
#include "guest/guest_functions.h"
#include "guest/sample_ipc.h"

#include "nx/core/console.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace {

using nx::GuestContext;
using nx::sample::at;
using nx::sample::Message;
using nx::sample::svc;

constexpr uint64_t kMediaEntry = 0x7000000800;

constexpr uint32_t kMapSharedMemory = 0x13, kWaitSynchronization = 0x18, kConnectToNamedPort = 0x1F;
constexpr uint64_t kTimedOut = 0xEA01;

// Scratch memory in the 4 MiB heap, clear of the services sample's.
constexpr uint64_t kHeap = 0x1000000000;
constexpr uint64_t kRecords = kHeap + 0x100000;
constexpr uint64_t kSamples = kHeap + 0x110000;
constexpr uint64_t kReleased = kHeap + 0x120000;
constexpr uint64_t kInputMemory = 0x6000000000;
constexpr uint64_t kInputMemorySize = 0x40000;
constexpr uint64_t kPlayer1Entry = kInputMemory + 0x9A00;

constexpr uint32_t kSlots = 32;
constexpr uint32_t kFramesPerBuffer = 480; // 10 ms at 48 kHz
constexpr uint32_t kBufferBytes = kFramesPerBuffer * 2 * sizeof(int16_t);
constexpr uint32_t kBuffers = 50; // 0.5 s
constexpr uint32_t kBufferEvent = 104;

uint64_t record_of(uint32_t slot) {
    return kRecords + uint64_t{slot} * 32;
}

uint32_t open_service(GuestContext* ctx, uint32_t sm, const char* name) {
    uint64_t value = 0;
    std::memcpy(&value, name, std::strlen(name));
    Message request(ctx);
    if (request.u64(value).send(ctx, 1, sm) != 0) return 0;
    return request.word(3);
}

// A stereo 1 kHz tone of amplitude 8,192: each 10 ms buffer holds ten whole
// periods, so every buffer is the same.
void fill_slots() {
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        const uint64_t data = kSamples + uint64_t{slot} * kBufferBytes;
        for (uint32_t i = 0; i < kFramesPerBuffer; ++i) {
            const auto value = static_cast<int16_t>(
                std::lround(8192.0 * std::sin(2 * std::numbers::pi * i / 48.0)));
            at<int16_t>(data + 4 * i) = value;
            at<int16_t>(data + 4 * i + 2) = value;
        }
        const uint64_t record = record_of(slot);
        at<uint64_t>(record) = 0;
        at<uint64_t>(record + 8) = data;
        at<uint64_t>(record + 16) = kBufferBytes;
        at<uint64_t>(record + 24) = kBufferBytes;
    }
}

// Only a guard against a hang: a buffer plays for 10 ms, but the host's
// audio endpoint stalls for seconds on a loaded machine (under the tests,
// one null sink that every running process shares).
constexpr uint64_t kReleaseWaitSeconds = 10;

bool wait_for_release(GuestContext* ctx) {
    ctx->sp -= 16;
    at<uint32_t>(ctx->sp) = kBufferEvent;
    ctx->x[1] = ctx->sp;
    ctx->x[2] = 1;
    ctx->x[3] = kReleaseWaitSeconds * 1'000'000'000;
    const uint64_t result = svc(ctx, kWaitSynchronization);
    ctx->sp += 16;
    return result == 0;
}

uint64_t play_tone(GuestContext* ctx, uint32_t sm) {
    const uint32_t audout = open_service(ctx, sm, "audout:u");
    if (audout == 0) return 1;
    Message open(ctx);
    if (open.u32(48000).u32(2).send(ctx, 1, audout) != 0 || open.word(3) == 0) return 1;
    const uint32_t output = open.word(3);
    fill_slots();
    if (Message(ctx).send(ctx, 1, output) != 0) return 1; // start

    bool free_slot[kSlots];
    for (bool& f : free_slot) f = true;
    uint32_t appended = 0, back = 0;
    while (back < kBuffers) {
        for (uint32_t slot = 0; slot < kSlots && appended < kBuffers; ++slot) {
            if (!free_slot[slot]) continue;
            Message append(ctx);
            const uint64_t record = record_of(slot);
            if (append.buffer_a(record, 32).u64(record).send(ctx, 3, output) != 0 ||
                append.word(6) != 0)
                return 1;
            free_slot[slot] = false;
            ++appended;
        }
        if (!wait_for_release(ctx)) {
            nx::print(stdout, "Sample sound: no buffer came back within %llu s (%u of %u back)\n",
                      static_cast<unsigned long long>(kReleaseWaitSeconds), back, kBuffers);
            return 1;
        }
        Message collect(ctx);
        if (collect.buffer_b(kReleased, kSlots * 8).send(ctx, 5, output) != 0) return 1;
        const uint32_t count = collect.word(8);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t tag = at<uint64_t>(kReleased + 8 * i);
            if (tag < kRecords || tag >= record_of(kSlots)) return 1;
            free_slot[(tag - kRecords) / 32] = true;
        }
        back += count;
    }
    return Message(ctx).send(ctx, 2, output) != 0; // stop
}

uint64_t map_input(GuestContext* ctx, uint32_t sm) {
    const uint32_t hid = open_service(ctx, sm, "hid");
    if (hid == 0) return 1;
    Message resource(ctx);
    if (resource.send(ctx, 0, hid) != 0) return 1;
    const uint32_t applet_resource = resource.word(3); // the next request reuses the buffer
    Message memory(ctx);
    if (memory.send(ctx, 0, applet_resource) != 0) return 1;
    ctx->x[0] = memory.word(3);
    ctx->x[1] = kInputMemory;
    ctx->x[2] = kInputMemorySize;
    ctx->x[3] = 1;
    return svc(ctx, kMapSharedMemory) != 0;
}

void print_player1() {
    const uint64_t newest = at<uint64_t>(kPlayer1Entry + 0x38);
    const uint64_t state = kPlayer1Entry + 0x48 + newest * 48;
    nx::print(stdout, "Sample input: player 1 sample %llu buttons %#llx\n",
              static_cast<unsigned long long>(at<uint64_t>(state)),
              static_cast<unsigned long long>(at<uint64_t>(state + 16)));
    std::fflush(stdout);
}

// X0 out: the number of failed steps.
void media_entry(GuestContext* ctx) {
    ctx->sp -= 16;
    std::memcpy(&at<char>(ctx->sp), "sm:\0\0\0\0\0\0\0\0\0", 12);
    ctx->x[1] = ctx->sp;
    const uint64_t connected = svc(ctx, kConnectToNamedPort);
    ctx->sp += 16;
    if (connected != 0) {
        ctx->x[0] = 1;
        return;
    }
    const uint32_t sm = static_cast<uint32_t>(ctx->x[1]);
    uint64_t failures = map_input(ctx, sm);
    failures += play_tone(ctx, sm);
    if (failures == 0) print_player1();
    ctx->x[0] = failures;
}

const nx::fixture::GuestFunctions sample_media{{kMediaEntry, &media_entry}};

} // namespace
