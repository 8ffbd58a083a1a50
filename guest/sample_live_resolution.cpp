// The game's renderer as the built-in sample lays it out, so that a live
// resolution change runs through the program as it would under the game: the
// window side's request, the main loop's claim, the reservation in the render
// heap, the rebuild handed the reserved blocks through the allocation
// contract, and the verification. The renderer's initialisation asks for its
// render heap through the host (which enlarges it), and its first build runs
// the same rebuild the change reuses. Main target 1 is a real RGBA8 texture
// in its block of the render heap, made again by every rebuild; the other
// seven are the renderer's bookkeeping only.
#include "guest/sample_live_resolution.h"

#include "guest/guest_functions.h"
#include "guest/live_resolution_renderer.h"
#include "guest/sample_nvn.h"
#include "nx/core/address_space.h"
#include "nx/core/console.h"
#include "nx/core/env_switch.h"
#include "nx/pace/live_resolution.h"
#include "nx/pace/pace.h"
#include "nx/plat/live_resolution_link.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

using nx::GuestContext;
using nx::sample::kHeap;
using nx::sample::NvnCaller;

using namespace nx::fixture::renderer;
static_assert(kRebuild == nx::pace::MainLoopFunctions{}.rebuild);
constexpr uint64_t kHeapAllocationReturn = 0x7000304c40; // in the initialisation

// The renderer's objects in the heap, clear of the other units'.
constexpr uint64_t kBase = kHeap + 0x26000000, kBaseBytes = 0x80000;
constexpr uint64_t kNames = kBase, kNamesSize = 0x1000;
constexpr uint64_t kCommandBuffer = kBase + 0x1000, kHeapPool = kBase + 0x1100;
constexpr uint64_t kCommandPool = kBase + 0x1200, kBuilder = kBase + 0x1300;
constexpr uint64_t kScratch = kBase + 0x1400; // argument blocks, 0x400
constexpr uint64_t kFormatTable = kBase + 0x2000;
constexpr uint64_t kRenderHeapRecord = kBase + 0x2100, kIndexHeapRecord = kBase + 0x2110;
constexpr uint64_t kIndexOwner = kBase + 0x2200;
constexpr uint64_t kWrappers = kBase + 0x2300, kInner = kBase + 0x2600; // 7 x 0x60 each
constexpr uint64_t kDescriptors = kBase + 0x3000; // the rebuild's, 8 x 64, then role 0's
constexpr uint64_t kControlMemory = kBase + 0x4000, kControlMemorySize = 0x4000;
constexpr uint64_t kRenderer = kBase + 0x8000, kRendererBytes = 0x7000;
constexpr uint64_t kTextures = kBase + 0x10000, kTextureBytes = 0x200;
constexpr uint64_t kCommandMemory = kBase + 0x20000, kCommandMemorySize = 0x10000;
constexpr uint64_t kRecords = kBase + 0x40000, kRecordCount = 1024;
// The game's allocation record: +0 address, +8 live (the allocator's own
// word), +16 size, +24 owner heap.
constexpr uint64_t kRecordBytes = 32;
static_assert(kRecords + kRecordCount * kRecordBytes <= kBase + kBaseBytes);
// Where the game's memory-block allocation places the render heap, and the
// part of it the GPU sees (an NVN pool): what the allocator hands out. The
// rest of the heap's size stays uncommitted.
constexpr uint64_t kRenderHeapBlock = kHeap + 0x60000000;
constexpr uint64_t kRenderHeapMost = 0x30000000;
constexpr uint64_t kPoolBytes = 0x10000000;
constexpr uint64_t kIndexHeapBase = 0x10000000000; // never touched: records only
constexpr uint64_t kIndexHeapBytes = 0x100000;

// What the sample draws into main target 1: its clear colour, and the
// picture's 2x2 texels in its bottom-right corner, so that the target's
// extent shows; the window shows the target's bottom-right 1280x720.
constexpr uint8_t kClear[4] = {32, 160, 96, 255};
constexpr uint32_t kRgba8 = 37, kTarget2d = 1, kPoolFlags = 0x9;

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

bool one_of_four(uint32_t h) {
    return h == 720 || h == 1080 || h == 1440 || h == 2160;
}

uint64_t texture(uint32_t role) {
    return kTextures + (role - 1) * kTextureBytes;
}

// The renderer's bookkeeping beside guest memory: the allocator's next index
// block, the GPU's storage alignment, what the last rebuild did, and what
// the sample last drew and reported.
struct State {
    bool laid_out = false;
    uint64_t storage_alignment = 0;
    uint64_t index_cursor = 0;
    uint32_t redirected = 0; // allocator calls the contract check served
    uint32_t drawn_height = 0;
    uint64_t list = 0;
    uint32_t reported_status = 0;
    uint32_t next_height = 0; // of the switch's heights, the next to ask for
    uint64_t asked_generation = 0;
    uint32_t failures = 0;
};
State state;

struct Heights {
    uint32_t count = 0;
    uint32_t height[4] = {};
};

// switch NX_SAMPLE_LIVE_RESOLUTION [off]: heights (720, 1080, 1440 or 2160), up to four, comma
// separated, that the built-in sample asks the window side's live-resolution path for, each once
// the change before it finished, after laying out the game's renderer at the current height; it
// draws into the renderer's re-made main target and presents it. Read once; without a number
// above 0 it stays off.
const Heights& switch_heights() {
    static const Heights heights = [] {
        Heights h;
        const std::optional<std::string> v = nx::env::value("NX_SAMPLE_LIVE_RESOLUTION");
        for (size_t from = 0; v && from < v->size() && h.count < 4;) {
            size_t end = v->find(',', from);
            if (end == std::string::npos) end = v->size();
            const int64_t n =
                nx::env::parse_decimal(v->substr(from, end - from).c_str(), 0, 0, 100000);
            if (n > 0) h.height[h.count++] = static_cast<uint32_t>(n);
            from = end + 1;
        }
        return h;
    }();
    return heights;
}

void fail(const char* what) {
    ++state.failures;
    nx::print(stderr, "Sample live resolution: %s\n", what);
}

// The stand-in driver's builder of a 2D RGBA8 texture.
uint64_t texture_builder(uint64_t pool, uint64_t offset, uint32_t width, uint32_t height) {
    std::memset(&at<uint8_t>(kBuilder), 0, 104);
    at<uint64_t>(kBuilder + 16) = pool;
    at<uint64_t>(kBuilder + 24) = offset;
    at<uint32_t>(kBuilder + 36) = kTarget2d;
    at<uint32_t>(kBuilder + 40) = width;
    at<uint32_t>(kBuilder + 44) = height;
    at<uint32_t>(kBuilder + 48) = 1; // depth
    at<uint32_t>(kBuilder + 52) = 1; // levels
    at<uint32_t>(kBuilder + 56) = kRgba8;
    at<uint32_t>(kBuilder + 60) = 1; // samples
    for (uint32_t i = 0; i < 4; ++i) at<uint32_t>(kBuilder + 64 + 4 * i) = 2 + i;
    return kBuilder;
}

// The game's descriptor, size and alignment functions.

void init_role0(GuestContext* ctx) {
    std::memset(&at<uint8_t>(ctx->x[0]), 0, 64);
    at<uint8_t>(ctx->x[0] + 16) = 7;
}

void init_target(GuestContext* ctx) {
    const uint64_t d = ctx->x[0];
    std::memset(&at<uint8_t>(d), 0, 64);
    at<uint8_t>(d + 10) = 0x5a; // words the allocation does not depend on
    at<uint8_t>(d + 11) = 0xa5;
    at<uint32_t>(d + 28) = 1;
    at<uint32_t>(d + 32) = 0x11;
}

void size_role0(GuestContext* ctx) {
    const uint64_t d = ctx->x[1];
    ctx->x[0] = ctx->x[0] == kGraphicsContext
                    ? uint64_t{at<uint32_t>(d + 8)} * at<uint32_t>(d + 12) / 8192 + 512
                    : 0;
}
void align_role0(GuestContext* ctx) {
    ctx->x[0] = ctx->x[0] == kGraphicsContext ? 0x1000 : 0;
}

// A main target's block holds its texture's storage as the driver lays it out.
void size_target(GuestContext* ctx) {
    if (ctx->x[0] != kGraphicsContext) {
        ctx->x[0] = 0;
        return;
    }
    const uint64_t d = ctx->x[1];
    // The driver's answer on a context of its own: the caller keeps the
    // registers it holds the other sizes in.
    GuestContext own = *ctx;
    NvnCaller c(&own, kNames, kNamesSize, kTargetSize);
    const uint64_t size =
        c.call("nvnTextureBuilderGetStorageSize",
               {texture_builder(0, 0, at<uint32_t>(d + 20), at<uint32_t>(d + 24))});
    ctx->x[0] = size == ~uint64_t{0} ? 0 : size;
}
void align_target(GuestContext* ctx) {
    ctx->x[0] = ctx->x[0] == kGraphicsContext ? state.storage_alignment : 0;
}

uint64_t new_record() {
    for (uint64_t i = 0; i < kRecordCount; ++i) {
        const uint64_t r = kRecords + i * kRecordBytes;
        if (!at<uint64_t>(r + 8)) return r;
    }
    fail("out of allocation records");
    return 0;
}

// The lowest place of the pool where `request` bytes fit between the live
// blocks of the render heap.
uint64_t first_fit(uint64_t request) {
    const uint64_t base = at<uint64_t>(kRenderHeapRecord);
    uint64_t offset = 0;
    for (bool moved = true; moved;) {
        moved = false;
        for (uint64_t i = 0; i < kRecordCount; ++i) {
            const uint64_t r = kRecords + i * kRecordBytes;
            if (!at<uint64_t>(r + 8) || at<uint64_t>(r + 24) != kRenderHeapRecord) continue;
            const uint64_t start = at<uint64_t>(r) - base;
            const uint64_t end = (start + at<uint32_t>(r + 16) + 0xff) & ~uint64_t{0xff};
            if (start < offset + request && offset < end) {
                offset = end;
                moved = true;
            }
        }
    }
    return offset + request <= kPoolBytes ? base + offset : 0;
}

// The game's render-heap allocator, its entry woven with the contract check.
void allocate(GuestContext* ctx) {
    if (nx::pace::check_render_allocation_contract(ctx)) {
        ++state.redirected;
        return;
    }
    const uint64_t heap = ctx->x[0];
    const uint64_t request = ctx->x[1];
    uint64_t address = 0;
    if (heap == kRenderHeapRecord) {
        address = first_fit(request);
    } else if (heap == kIndexHeapRecord) {
        if (state.index_cursor + request > kIndexHeapBytes) state.index_cursor = 0;
        address = kIndexHeapBase + state.index_cursor;
        state.index_cursor += request;
    }
    const uint64_t r = address ? new_record() : 0;
    if (r) {
        at<uint64_t>(r) = address;
        at<uint64_t>(r + 8) = 1;
        at<uint32_t>(r + 16) = static_cast<uint32_t>(request);
        at<uint64_t>(r + 24) = heap;
    }
    ctx->x[0] = r;
}

void free_block(GuestContext* ctx) {
    const uint64_t r = ctx->x[0];
    if (r < kRecords || r >= kRecords + kRecordCount * kRecordBytes || !at<uint64_t>(r + 8)) {
        fail("a block freed twice or never allocated");
        return;
    }
    at<uint64_t>(r + 8) = 0;
}

// The game's memory-block allocation: the render heap's block, its start
// committed for the GPU's pool.
void memory_block(GuestContext* ctx) {
    if (ctx->x[0] == 0 || ctx->x[0] > kRenderHeapMost ||
        !nx::commit_guest_range(kRenderHeapBlock, kPoolBytes)) {
        ctx->x[0] = 0;
        return;
    }
    ctx->x[0] = kRenderHeapBlock;
}

uint64_t allocate_at(GuestContext* c, uint64_t heap, uint64_t request, uint64_t return_address) {
    c->x[0] = heap;
    c->x[1] = request;
    nx::fixture::call_direct(c, &allocate, return_address);
    return c->x[0];
}

void free_record(GuestContext* ctx, uint64_t record) {
    GuestContext c = *ctx;
    c.x[0] = record;
    c.x[1] = 0;
    nx::fixture::call_direct(&c, &free_block, kRebuild + 0x3c0);
}

uint64_t current_record(uint32_t role) {
    return role == 0 ? at<uint64_t>(kRenderer + 0x3658) : at<uint64_t>(texture(role) + 0x168);
}

// Main target 1's texture made in its fresh block, aligned as the driver
// asks (the block holds the alignment's slack).
bool place_target1(GuestContext* ctx, uint32_t width, uint32_t height) {
    const uint64_t block = at<uint64_t>(current_record(1));
    const uint64_t a = state.storage_alignment;
    const uint64_t offset = ((block + a - 1) & ~(a - 1)) - at<uint64_t>(kRenderHeapRecord);
    NvnCaller c(ctx, kNames, kNamesSize, kRebuild);
    return c.call("nvnTextureInitialize",
                  {texture(1), texture_builder(kHeapPool, offset, width, height)}) == 1;
}

// The render-target rebuild: the height from the host, the nine blocks in
// the game's order with the registers the game keeps their sizes in (X20
// and X21 for the size-dependent buffer, X27 and X28 and the descriptor in
// X24 for the main targets), the index owner made unless the host keeps it,
// the targets filled and the old blocks freed.
void rebuild(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    uint32_t h = nx::pace::live_resolution_target_height();
    const uint32_t asked = h;
    if (!one_of_four(h)) h = ctx->x[0] ? 1080 : 720;
    const uint32_t w = width_for_height(h);
    const uint64_t r = kRenderer;
    const uint32_t redirected = state.redirected;
    GuestContext c = *ctx;

    const uint64_t d0 = kDescriptors + 8 * 64;
    c.x[0] = d0;
    c.x[1] = 0;
    nx::fixture::call_direct(&c, &init_role0, kRebuild + 0x40);
    at<uint8_t>(d0 + 3) = 3;
    at<uint32_t>(d0 + 4) = 0xb01;
    at<uint32_t>(d0 + 8) = w;
    at<uint32_t>(d0 + 12) = h;
    at<uint64_t>(d0 + 24) = at<uint64_t>(r + 0x10);
    c.x[0] = at<uint64_t>(r + 0x18);
    c.x[1] = d0;
    nx::fixture::call_direct(&c, &size_role0, kRebuild + 0x80);
    c.x[20] = c.x[0];
    c.x[0] = at<uint64_t>(r + 0x18);
    c.x[1] = d0;
    nx::fixture::call_direct(&c, &align_role0, kRebuild + 0x90);
    c.x[21] = c.x[0];
    uint64_t fresh[9];
    fresh[0] = allocate_at(&c, at<uint64_t>(r + 0x6470), c.x[20] + c.x[21] - 1, kRole0Return);

    for (uint32_t i = 0; i < 8; ++i) {
        const uint64_t d = kDescriptors + i * 64;
        c.x[0] = d;
        c.x[1] = 0;
        nx::fixture::call_direct(&c, &init_target, kTargetReturn - 0x80);
        at<uint16_t>(d + 2) = i == 7 ? 1 : 0;
        at<uint32_t>(d + 12) = kMainTargets[i].format;
        at<uint32_t>(d + 16) = 32;
        at<uint32_t>(d + 20) = w;
        at<uint32_t>(d + 24) = h;
        c.x[24] = d;
        c.x[0] = at<uint64_t>(r + 0x18);
        c.x[1] = d;
        nx::fixture::call_direct(&c, &size_target, kTargetReturn - 0x40);
        c.x[27] = c.x[0];
        c.x[0] = at<uint64_t>(r + 0x18);
        c.x[1] = d;
        nx::fixture::call_direct(&c, &align_target, kTargetReturn - 0x30);
        c.x[28] = c.x[0];
        fresh[i + 1] =
            allocate_at(&c, at<uint64_t>(r + 0x6470), c.x[27] + c.x[28] - 1, kTargetReturn);
    }
    bool room = true;
    for (uint64_t block : fresh) room = room && block != 0;

    const uint32_t reserving = nx::pace::live_resolution_reserving();
    if (!reserving) {
        const uint64_t old = at<uint64_t>(kIndexOwner + 0x50);
        at<uint64_t>(kIndexOwner + 0x50) =
            allocate_at(&c, kIndexHeapRecord, kIndexBlockBytes, kRebuild + 0x200);
        if (old) free_record(ctx, old);
    }

    if (!room) {
        // The game keeps its targets when its heap is full.
        fail("the rebuild found no room for its blocks");
        for (uint64_t block : fresh)
            if (block) free_record(ctx, block);
        ctx->x[30] = saved_lr;
        return;
    }
    uint64_t old[9];
    for (uint32_t role = 0; role < 9; ++role) old[role] = current_record(role);
    at<uint32_t>(r + 0x6480) = w;
    at<uint32_t>(r + 0x6484) = h;
    for (uint64_t pair : {0x6a94, 0x6aa4}) {
        at<uint16_t>(r + pair) = static_cast<uint16_t>(w);
        at<uint16_t>(r + pair + 2) = static_cast<uint16_t>(h);
    }
    at<uint64_t>(r + 0x3658) = fresh[0];
    for (uint32_t role = 1; role <= 8; ++role) {
        std::memcpy(&at<uint8_t>(texture(role) + 0xe0),
                    &at<uint8_t>(kDescriptors + (role - 1) * 64), 36);
        at<uint64_t>(texture(role) + 0x168) = fresh[role];
    }
    if (!place_target1(ctx, w, h)) fail("main target 1 was not made in its block");
    for (uint64_t block : old)
        if (block) free_record(ctx, block);
    nx::print(stdout,
              "Sample live resolution: rebuild at %ux%u (target height %u, reserving %u), "
              "%u of 9 blocks from the reservation, main target 1 in block 0x%llx\n",
              w, h, asked, reserving, state.redirected - redirected,
              static_cast<unsigned long long>(at<uint64_t>(fresh[1])));
    ctx->x[30] = saved_lr;
}

// The renderer's initialisation: its render heap (the host's enlargement in
// place of the game's call of the memory-block allocation, with X24 the size
// the game keeps), the renderer's objects, and its first build. X0 in: the
// mode (1: 1080 lines unless the host says otherwise). X0 out: 1 when made.
void renderer_init(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    const uint64_t mode = ctx->x[0];
    GuestContext c = *ctx;
    c.x[0] = kRenderHeapBytes;
    c.x[24] = kRenderHeapBytes;
    c.x[30] = kHeapAllocationReturn;
    nx::pace::enlarge_render_heap_request(&c);
    if (c.x[0] == 0) {
        fail("no render heap");
        ctx->x[0] = 0;
        return;
    }
    at<uint64_t>(kRenderHeapRecord) = c.x[0];
    at<uint64_t>(kRenderHeapRecord + 8) = c.x[24];
    at<uint64_t>(kIndexHeapRecord) = kIndexHeapBase;
    at<uint64_t>(kIndexHeapRecord + 8) = kIndexHeapBytes;
    nx::print(
        stdout,
        "Sample live resolution: render heap of %llu MiB at 0x%llx (the game asks %llu MiB)\n",
        static_cast<unsigned long long>(c.x[24] >> 20), static_cast<unsigned long long>(c.x[0]),
        static_cast<unsigned long long>(kRenderHeapBytes >> 20));

    NvnCaller n(ctx, kNames, kNamesSize, kRendererInit);
    std::memset(&at<uint8_t>(kBuilder), 0, 64);
    at<uint64_t>(kBuilder + 16) = c.x[0];
    at<uint64_t>(kBuilder + 24) = kPoolBytes;
    at<uint32_t>(kBuilder + 32) = kPoolFlags;
    if (n.call("nvnMemoryPoolInitialize", {kHeapPool, kBuilder}) != 1) fail("no render heap pool");
    state.storage_alignment =
        n.call("nvnTextureBuilderGetStorageAlignment", {texture_builder(0, 0, 1280, 720)});
    const uint64_t a = state.storage_alignment;
    if (a == 0 || a == ~uint64_t{0} || (a & (a - 1)) != 0) {
        fail("no storage alignment");
        ctx->x[30] = saved_lr;
        ctx->x[0] = 0;
        return;
    }

    const uint64_t r = kRenderer;
    std::memset(&at<uint8_t>(r), 0, kRendererBytes);
    std::memset(&at<uint8_t>(kTextures), 0, 8 * kTextureBytes);
    for (uint32_t i = 0; i < 20; ++i) {
        at<uint32_t>(kFormatTable + 8 * i) = i == 5 ? 4 : 100 + i;
        at<uint32_t>(kFormatTable + 8 * i + 4) = i == 5 ? kEighthFormat : 0;
    }
    at<uint64_t>(kFormatTablePointer) = kFormatTable;
    at<uint64_t>(r + 0x10) = kRendererWord;
    at<uint64_t>(r + 0x18) = kGraphicsContext;
    at<uint64_t>(r + 0x6340) = kIndexHeapRecord;
    at<uint64_t>(r + 0x6470) = kRenderHeapRecord;
    at<uint32_t>(r + 0x64a4) = 1280; // the auxiliary target keeps its size
    at<uint32_t>(r + 0x64a8) = 720;
    at<uint64_t>(r + 0x6e18) = kIndexOwner;
    for (uint32_t i = 0; i < 8; ++i) {
        const uint64_t t = texture(i + 1);
        if (kMainTargets[i].wrapped) {
            const uint64_t wrapper = kWrappers + i * 0x60, inner = kInner + i * 0x60;
            at<uint64_t>(r + kMainTargets[i].slot) = wrapper;
            at<uint64_t>(wrapper + 0x50) = inner;
            at<uint64_t>(inner + 8) = t;
        } else {
            at<uint64_t>(r + kMainTargets[i].slot) = t;
        }
    }
    at<uint64_t>(kRendererPointer) = r;

    c = *ctx;
    c.x[0] = mode;
    c.x[1] = 0;
    nx::fixture::call_direct(&c, &rebuild, kRendererInit + 0x100);
    at<uint32_t>(r + 0x648c) = current_record(1) != 0 ? 1 : 0; // ready
    ctx->x[30] = saved_lr;
    ctx->x[0] = at<uint32_t>(r + 0x648c);
}

void no_model(GuestContext*) {}
void mode_query(GuestContext* ctx) {
    ctx->x[0] = 1;
}

// Main target 1 cleared, the picture's texels in its bottom-right corner,
// and its bottom-right 1280x720 copied into the window texture: recorded
// once per size, submitted every pass.
uint64_t record_target_list(NvnCaller& c, uint32_t w, uint32_t h) {
    const uint64_t cb = kCommandBuffer;
    c.call("nvnCommandBufferBeginRecording", {cb});
    at<uint64_t>(kScratch) = texture(1);
    c.call("nvnCommandBufferSetRenderTargets", {cb, 1, kScratch, 0, 0, 0});
    c.call("nvnCommandBufferSetViewport", {cb, 0, 0, w, h});
    c.call("nvnCommandBufferSetScissor", {cb, 0, 0, w, h});
    float clear[4];
    for (int k = 0; k < 4; ++k) clear[k] = kClear[k] / 255.0f;
    std::memcpy(&at<float>(kScratch + 0x10), clear, sizeof clear);
    c.call("nvnCommandBufferClearColor", {cb, 0, kScratch + 0x10, 0xF});
    auto region = [](uint64_t address, int32_t x, int32_t y, int32_t rw, int32_t rh) {
        const int32_t words[6] = {x, y, 0, rw, rh, 1};
        std::memcpy(&at<uint8_t>(address), words, sizeof words);
        return address;
    };
    const int32_t iw = static_cast<int32_t>(w), ih = static_cast<int32_t>(h);
    c.call("nvnCommandBufferCopyTextureToTexture",
           {cb, nx::sample::kPictureTexture, 0, region(kScratch + 0x40, 0, 0, 2, 2), texture(1), 0,
            region(kScratch + 0x60, iw - 2, ih - 2, 2, 2), 0});
    c.call("nvnCommandBufferCopyTextureToTexture",
           {cb, texture(1), 0, region(kScratch + 0x80, iw - 1280, ih - 720, 1280, 720),
            nx::sample::kWindowTexture, 0, region(kScratch + 0xa0, 0, 0, 1280, 720), 0});
    return c.call("nvnCommandBufferEndRecording", {cb});
}

const char* status_name(uint32_t status) {
    switch (status) {
    case nx::pace::kLiveResolutionApplied:
        return "applied";
    case nx::pace::kLiveResolutionRejected:
        return "rejected";
    default:
        return "changing";
    }
}

void sample_pass(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    const uint32_t failures = state.failures;
    if (!state.laid_out && (!nx::commit_guest_range(kBase, kBaseBytes) ||
                            !nx::commit_guest_range(kRendererPointer & ~0xFFFFull, 0x10000))) {
        fail("no memory for the renderer");
        ctx->x[0] = 1;
        return;
    }
    NvnCaller c(ctx, kNames, kNamesSize, nx::sample::kLiveResolutionPass);
    if (!state.laid_out) {
        state.laid_out = true;
        {
            std::memset(&at<uint8_t>(kCommandPool), 0, 0x100);
            std::memset(&at<uint8_t>(kBuilder), 0, 64);
            at<uint64_t>(kBuilder + 16) = kCommandMemory;
            at<uint64_t>(kBuilder + 24) = kCommandMemorySize;
            at<uint32_t>(kBuilder + 32) = kPoolFlags;
            if (c.call("nvnMemoryPoolInitialize", {kCommandPool, kBuilder}) != 1 ||
                c.call("nvnCommandBufferInitialize", {kCommandBuffer, 0}) != 1)
                fail("no command buffer");
            c.call("nvnCommandBufferAddCommandMemory",
                   {kCommandBuffer, kCommandPool, 0, kCommandMemorySize});
            c.call("nvnCommandBufferAddControlMemory",
                   {kCommandBuffer, kControlMemory, kControlMemorySize});
            // The game's own choice is its renderer at the height in use.
            const uint32_t current = nx::pace::live_resolution_current_height();
            ctx->x[0] = current == 1080 ? 1 : 0;
            nx::fixture::call_indirect(ctx, kRendererInit, nx::sample::kLiveResolutionPass + 0x40);
            if (ctx->x[0] != 1) fail("the renderer was not made");
        }
    }
    const uint32_t status = nx::pace::live_resolution_status();
    if (status != state.reported_status && (status == nx::pace::kLiveResolutionApplied ||
                                            status == nx::pace::kLiveResolutionRejected)) {
        nx::print(stdout,
                  "Sample live resolution: status %u (%s), current height %u, renderer %ux%u\n",
                  status, status_name(status), nx::pace::live_resolution_current_height(),
                  at<uint32_t>(kRenderer + 0x6480), at<uint32_t>(kRenderer + 0x6484));
    }
    state.reported_status = status;
    // The window side's request, as a change of the window's height makes
    // it; the next height once the change before it finished.
    const Heights& heights = switch_heights();
    if (state.next_height < heights.count &&
        nx::plat::live_resolution_completed_generation() >= state.asked_generation) {
        const uint32_t asked = heights.height[state.next_height++];
        state.asked_generation = nx::plat::request_live_resolution(static_cast<int32_t>(asked));
        nx::print(stdout,
                  "Sample live resolution: renderer %ux%u, asked for %u lines (generation %llu)\n",
                  at<uint32_t>(kRenderer + 0x6480), at<uint32_t>(kRenderer + 0x6484), asked,
                  static_cast<unsigned long long>(state.asked_generation));
    }

    const uint32_t w = at<uint32_t>(kRenderer + 0x6480), h = at<uint32_t>(kRenderer + 0x6484);
    if (at<uint32_t>(kRenderer + 0x648c) & 1) {
        if (h != state.drawn_height) {
            state.list = record_target_list(c, w, h);
            state.drawn_height = h;
            const uint64_t t = texture(1);
            nx::print(stdout,
                      "Sample live resolution: drawing main target 1 (0x%llx, %ux%u) into the "
                      "window\n",
                      static_cast<unsigned long long>(t), at<uint32_t>(t + 0xf4),
                      at<uint32_t>(t + 0xf8));
        }
        if (state.list && state.list != ~uint64_t{0}) {
            at<uint64_t>(kScratch + 0x100) = state.list;
            c.call("nvnQueueSubmitCommands", {nx::sample::kQueue, 1, kScratch + 0x100});
        } else {
            fail("main target 1's list was not recorded");
        }
    }

    ctx->x[30] = saved_lr;
    ctx->x[0] = state.failures - failures;
}

const nx::fixture::GuestFunctions functions{
    {kInitRole0, &init_role0},
    {kRole0Size, &size_role0},
    {kRole0Alignment, &align_role0},
    {kInitTarget, &init_target},
    {kTargetSize, &size_target},
    {kTargetAlignment, &align_target},
    {kAllocate, &allocate},
    {kFree, &free_block},
    {kMemoryBlock, &memory_block},
    {kRendererInit, &renderer_init},
    {kRebuild, &rebuild},
    {nx::sample::kLiveResolutionPass, &sample_pass},
    {nx::sample::kLiveResolutionModel, &no_model},
    {nx::sample::kLiveResolutionModeQuery, &mode_query},
};

} // namespace

namespace nx::sample {

bool live_resolution_asked() {
    return switch_heights().count != 0;
}

} // namespace nx::sample
