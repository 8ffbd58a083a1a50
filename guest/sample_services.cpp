// The sample's system work: a guest thread it starts and waits for, and the
// game's road to its read-only data, asked of the service manager and the
// file-system service through kernel calls and TLS messages laid out the way
// the SDK lays them out.
#include "guest/guest_functions.h"
#include "guest/sample_ipc.h"
#include "nx/core/svc.h"

#include <cstring>
#include <string_view>

namespace {

using nx::GuestContext;
using nx::sample::at;
using nx::sample::Message;
using nx::sample::svc;

constexpr uint64_t kServicesEntry = 0x7000000600;
constexpr uint64_t kWorker = 0x7000000700;

// Kernel calls the sample makes.
constexpr uint32_t kCreateThread = 0x08, kStartThread = 0x09, kCloseHandle = 0x16,
                   kWaitSynchronization = 0x18, kConnectToNamedPort = 0x1F;

// Scratch memory in the heap the boot sample has grown to 4 MiB.
constexpr uint64_t kHeap = 0x1000000000;
constexpr uint64_t kWorkerWord = kHeap + 0x1000;
constexpr uint64_t kReadBuffer = kHeap + 0x2000;
constexpr uint64_t kWorkerStackTop = kHeap + 0x300000;

// The sample RomFS begins with lines of "sample romfs line %06d\n" numbered
// by their own offset (the movie follows them); this read crosses the pack's
// first 256 KiB block boundary.
constexpr uint64_t kRomfsLinesSize = 300000;
constexpr uint64_t kReadOffset = 262125;
constexpr std::string_view kExpected = "sample romfs line 262125\nsample romfs line 262150\n";

// A guest thread's entry: X0 the word to mark.
void worker(GuestContext* ctx) {
    at<uint64_t>(ctx->x[0]) += 0x77;
}

uint64_t run_guest_thread(GuestContext* ctx) {
    at<uint64_t>(kWorkerWord) = 0x100;
    ctx->x[1] = kWorker;
    ctx->x[2] = kWorkerWord;
    ctx->x[3] = kWorkerStackTop;
    ctx->x[4] = 44;
    ctx->x[5] = 0;
    if (svc(ctx, kCreateThread) != 0) return 1;
    const uint32_t thread = static_cast<uint32_t>(ctx->x[1]);
    ctx->x[0] = thread;
    if (svc(ctx, kStartThread) != 0) return 1;

    ctx->sp -= 16;
    at<uint32_t>(ctx->sp) = thread;
    ctx->x[1] = ctx->sp;
    ctx->x[2] = 1;
    ctx->x[3] = ~uint64_t{0};
    const uint64_t waited = svc(ctx, kWaitSynchronization);
    ctx->sp += 16;
    ctx->x[0] = thread;
    svc(ctx, kCloseHandle);
    return waited != 0 || at<uint64_t>(kWorkerWord) != 0x177;
}

uint64_t read_romfs(GuestContext* ctx) {
    ctx->sp -= 16;
    std::memcpy(&at<char>(ctx->sp), "sm:\0\0\0\0\0\0\0\0\0", 12);
    ctx->x[1] = ctx->sp;
    const uint64_t connected = svc(ctx, kConnectToNamedPort);
    ctx->sp += 16;
    if (connected != 0) return 1;
    const uint32_t sm = static_cast<uint32_t>(ctx->x[1]);

    uint64_t name = 0;
    std::memcpy(&name, "fsp-srv", 7);
    Message get_service(ctx);
    if (get_service.u64(name).send(ctx, 1, sm) != 0) return 1;
    const uint32_t fsp = get_service.word(3);

    // fsp-srv is used as a domain: its service object is object 1.
    if (Message(ctx, 5).send(ctx, 0, fsp) != 0) return 1;
    Message open(ctx);
    if (open.domain(1).send(ctx, 200, fsp) != 0 || open.word(12) == 0) return 1;
    const uint32_t storage = open.word(12);

    Message size(ctx);
    if (size.domain(storage).send(ctx, 4, fsp) != 0) return 1;
    if ((size.word(12) | uint64_t{size.word(13)} << 32) < kRomfsLinesSize) return 1;

    std::memset(&at<char>(kReadBuffer), 0, kExpected.size());
    Message read(ctx);
    read.domain(storage)
        .buffer_b(kReadBuffer, kExpected.size())
        .u64(kReadOffset)
        .u64(kExpected.size());
    if (read.send(ctx, 0, fsp) != 0) return 1;
    return std::string_view(&at<char>(kReadBuffer), kExpected.size()) != kExpected;
}

// X0 out: the number of failed steps.
void services_entry(GuestContext* ctx) {
    const uint64_t failures = run_guest_thread(ctx) + read_romfs(ctx);
    ctx->x[0] = failures;
}

const nx::fixture::GuestFunctions sample_services{
    {kServicesEntry, &services_entry},
    {kWorker, &worker},
};

} // namespace
