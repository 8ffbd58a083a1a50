/*
 * Plays the game's render-target code for the live resolution tests: a heap allocator, descriptor
 * and size functions, and a rebuild that makes nine blocks and frees the nine before them. One
 * static World holds the renderer, textures, heaps and allocation records as raw bytes at the
 * game's offsets, while RenderFixture holds the counters and switches tests read and set. A test
 * calls reset_renderer first, which clears both and makes a first set of blocks, then sets its
 * switches and requests a height. main_loop_pass then runs claim, step, rebuild and verify in that
 * order, and each allocation passes through the contract check, which may answer it before the
 * heap is touched.
 */
#include "live_resolution_fixture.h"

#include "guest/guest_functions.h"
#include "guest/live_resolution_renderer.h"
#include "nx/core/address_space.h"
#include "nx/pace/live_resolution.h"

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nx::test {
namespace {

using namespace fixture::renderer;

// The game's allocation record.
struct Record {
    uint64_t address;
    uint64_t unused;
    uint32_t size;
    uint32_t pad;
    uint64_t owner;
    bool live;
};
// The address must also stay first: place_targets reads a block's address as the first eight bytes
// of its record.
static_assert(offsetof(Record, size) == 16 && offsetof(Record, owner) == 24);

struct HeapRecord {
    uint64_t base;
    uint64_t size;
};

struct alignas(16) Texture {
    uint8_t bytes[0x200];
};
struct alignas(16) Wrapper {
    uint8_t bytes[0x60];
};

struct World {
    alignas(16) uint8_t renderer[0x7000];
    Texture textures[8];
    // Seven wrappers serve eight targets, and reset_renderer indexes them by target number, so the
    // target with index 7 must be one that is not wrapped.
    Wrapper wrappers[7];
    Wrapper inner[7];
    Wrapper index_owner;
    HeapRecord render_heap;
    HeapRecord index_heap;
    uint32_t format_table[20][2];
    Record records[4096];
    uint64_t cursor; // next free byte of the render heap, from its base
    uint64_t index_cursor;
    uint32_t allocations_since_reset;
    alignas(16) uint8_t descriptors[8][64]; // the rebuild's, kept as the game keeps them
};

// Made on first use and never freed, so addresses taken from it stay valid across resets. Every
// field starts at zero, and render_heap.size stays zero until reset_renderer sets it.
World& world() {
    static World* w = [] {
        auto* made = new World{};
        // The heap's whole range is reserved but only its first 64 KiB is committed, so touching a
        // block beyond that faults unless something else commits the memory. The 64 KiB around
        // kRendererPointer is committed because reset_renderer stores the renderer's address
        // there.
        void* heap = VirtualAlloc(nullptr, kRenderHeapBytes, MEM_RESERVE, PAGE_NOACCESS);
        if (!nx::commit_guest_range(kRendererPointer & ~0xFFFFull, 0x10000) || !heap ||
            !VirtualAlloc(heap, 0x10000, MEM_COMMIT, PAGE_READWRITE)) {
            std::fprintf(stderr, "render fixture: no memory at the game's addresses\n");
            std::abort();
        }
        made->render_heap.base = reinterpret_cast<uint64_t>(heap);
        // Index blocks are addresses only; nothing here reads or writes through them.
        made->index_heap.base = 0x10000000000;
        made->index_heap.size = 0x100000;
        return made;
    }();
    return *w;
}

// The fixture's game found something no real game would live with.
void fault(const char* what) {
    // Counts and carries on rather than aborting, so a test sees the damage by checking that
    // faults is still zero at its end.
    ++render_fixture().faults;
    std::fprintf(stderr, "render fixture: %s\n", what);
}

// The game's structures are plain bytes here, so fields go through memcpy, which needs neither
// alignment nor a matching type. The address must be mapped.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
template <typename T> T get(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}
template <typename T> uint64_t at(T& object) {
    return reinterpret_cast<uint64_t>(&object);
}

uint32_t width_of(uint32_t h) {
    return width_for_height(h);
}

// For 1920 by 1080 this is 2073600 / 8192 + 512 = 765 bytes, the division dropping its remainder.
uint64_t role0_size(uint32_t w, uint32_t h) {
    return uint64_t{w} * h / 8192 + 512;
}
constexpr uint64_t kRole0Align = 0x1000, kTargetAlign = 0x100;

// Kept apart from RenderFixture, so a road set by a test outlives reset_renderer and holds until
// set_target_road replaces it.
TargetRoad& road() {
    static TargetRoad r;
    return r;
}

uint64_t target_size(uint32_t w, uint32_t h) {
    // Without a road's own function, 1920 by 1080 gives 2073600 / 4096 = 506 bytes.
    return road().block_size ? road().block_size(w, h) : uint64_t{w} * h / 4096;
}
uint64_t target_align() {
    return road().block_alignment ? road().block_alignment : kTargetAlign;
}

// The guest functions.

void init_role0(GuestContext* ctx) {
    auto* d = reinterpret_cast<uint8_t*>(ctx->x[0]);
    std::memset(d, 0, 64);
    d[16] = 7;
}

void init_target(GuestContext* ctx) {
    auto* d = reinterpret_cast<uint8_t*>(ctx->x[0]);
    std::memset(d, 0, 64);
    d[10] = 0x5a;
    d[11] = 0xa5;
    put<uint32_t>(ctx->x[0] + 28, 1);
    put<uint32_t>(ctx->x[0] + 32, 0x11);
}

// The size replaces the context in x0. Any context but kGraphicsContext gets 0, so a caller
// passing the wrong one ends up with a wrong request. Role 0 keeps width and height at offsets 8
// and 12 of its descriptor; the targets keep them at 20 and 24.
void size_role0(GuestContext* ctx) {
    ctx->x[0] = ctx->x[0] == kGraphicsContext
                    ? role0_size(get<uint32_t>(ctx->x[1] + 8), get<uint32_t>(ctx->x[1] + 12))
                    : 0;
}
void align_role0(GuestContext* ctx) {
    // Zero in the fixture means the default alignment.
    const uint64_t set = render_fixture().role0_alignment;
    ctx->x[0] = ctx->x[0] == kGraphicsContext ? (set ? set : kRole0Align) : 0;
}
void size_target(GuestContext* ctx) {
    ctx->x[0] = ctx->x[0] == kGraphicsContext
                    ? target_size(get<uint32_t>(ctx->x[1] + 20), get<uint32_t>(ctx->x[1] + 24))
                    : 0;
}
void align_target(GuestContext* ctx) {
    const uint64_t set = render_fixture().target_alignment;
    ctx->x[0] = ctx->x[0] == kGraphicsContext ? (set ? set : target_align()) : 0;
}

// Takes the lowest free slot, so a freed record is soon handed out again. free_block can therefore
// notice a second free only while the slot is still unused.
Record* new_record() {
    for (Record& r : world().records)
        if (!r.live) return &r;
    fault("out of allocation records");
    return nullptr;
}

// The game's render-heap allocator, its entry woven with the contract check.
void allocate(GuestContext* ctx) {
    RenderFixture& f = render_fixture();
    World& w = world();
    // The hook runs ahead of the contract check, so it sees redirected allocations as well as
    // those the heap serves.
    if (f.on_allocate) f.on_allocate();
    if (pace::check_render_allocation_contract(ctx)) {
        ++f.redirected;
        return;
    }
    ++f.allocator_calls;
    const uint64_t heap = ctx->x[0];
    const uint64_t request = ctx->x[1];
    ++w.allocations_since_reset;
    // Here departure_role is a count, not a role: 3 picks the third allocation to get past the
    // contract check since the reset, whichever heap it asks. If that one is for the render heap,
    // it gets the record target 1 already holds.
    if (f.departure == Departure::game_block_returned && heap == at(w.render_heap) &&
        w.allocations_since_reset == f.departure_role) {
        ctx->x[0] = current_record(1);
        return;
    }
    Record* r = nullptr;
    if (heap == at(w.render_heap)) {
        // Two separate limits: live_bytes falls when blocks are freed, but the cursor only moves
        // forward until a reset, so repeated rebuilds can run out of address range while few bytes
        // are live. Either way the caller gets 0.
        if (f.live_bytes + request > f.capacity || w.cursor + request > w.render_heap.size) {
            ctx->x[0] = 0;
            return;
        }
        r = new_record();
        *r = {w.render_heap.base + w.cursor, 0, static_cast<uint32_t>(request), 0, heap, true};
        // Blocks start on 256-byte steps while live_bytes counts the exact request: 761 bytes move
        // the cursor by 768 and add 761.
        w.cursor += (request + 0xff) & ~uint64_t{0xff};
        f.live_bytes += request;
    } else if (heap == at(w.index_heap)) {
        r = new_record();
        // Starts over from the base when the request would pass the end, since every index block
        // moves the cursor on and freeing never moves it back.
        if (w.index_cursor + request > w.index_heap.size) w.index_cursor = 0;
        *r = {w.index_heap.base + w.index_cursor, 0, static_cast<uint32_t>(request), 0, heap, true};
        w.index_cursor += request;
    }
    ctx->x[0] = r ? at(*r) : 0;
}

void free_block(GuestContext* ctx) {
    auto* r = reinterpret_cast<Record*>(ctx->x[0]);
    if (!r || !r->live) {
        fault("a block freed twice or never allocated");
        return;
    }
    r->live = false;
    // Index blocks were never added to live_bytes, so only render-heap blocks are taken off.
    if (r->owner == at(world().render_heap)) render_fixture().live_bytes -= r->size;
}

void memory_block(GuestContext* ctx) {
    RenderFixture& f = render_fixture();
    f.block_sizes_asked.push_back(ctx->x[0]);
    uint64_t answer = 0x5000000;
    // Queued answers are used up in order, one a call; once the queue is empty every call gets the
    // default.
    if (!f.block_answers.empty()) {
        answer = f.block_answers.front();
        f.block_answers.erase(f.block_answers.begin());
    }
    ctx->x[0] = answer;
}

uint64_t texture(uint32_t i) {
    World& w = world();
    return at(w.textures[i]);
}

// The game makes each main target's texture in its fresh block.
void place_targets(uint32_t width, uint32_t height) {
    // Does nothing unless the road supplies place_target. Roles count from 1 for the targets, so
    // texture 0 is passed as role 1, and a texture with no record is skipped.
    if (!road().place_target) return;
    for (uint32_t i = 0; i < 8; ++i) {
        const uint64_t record = get<uint64_t>(texture(i) + 0x168);
        if (record) road().place_target(i + 1, texture(i), get<uint64_t>(record), width, height);
    }
}

void free_record(GuestContext* ctx, uint64_t record) {
    // Works on a copy so that the caller's registers survive the call.
    GuestContext c = *ctx;
    c.x[0] = record;
    c.x[1] = 0;
    fixture::call_direct(&c, &free_block, 0);
}

// Allocates through the allocator as the rebuild's call sites do.
uint64_t allocate_at(GuestContext* c, uint64_t heap, uint64_t request, uint64_t return_address) {
    c->x[0] = heap;
    c->x[1] = request;
    fixture::call_direct(c, &allocate, return_address);
    return c->x[0];
}

void place_index_owner(GuestContext* ctx) {
    World& w = world();
    const uint64_t old = get<uint64_t>(at(w.index_owner) + 0x50);
    GuestContext c = *ctx;
    // The new block is allocated before the old one is freed, so the two never share a record.
    // Right after a reset the old pointer is zero and nothing is freed.
    put<uint64_t>(at(w.index_owner) + 0x50, allocate_at(&c, at(w.index_heap), kIndexBlockBytes, 0));
    if (old) free_record(ctx, old);
}

// The render-target rebuild: the height from the hook, the nine blocks in
// the game's order with the registers the game keeps their sizes in, the
// targets filled and the old blocks freed.
void rebuild(GuestContext* ctx) {
    RenderFixture& f = render_fixture();
    World& w = world();
    ++f.rebuilds;
    f.rebuild_x0 = ctx->x[0];
    f.rebuild_x1 = ctx->x[1];
    uint32_t h = pace::live_resolution_target_height();
    // A height outside these four falls back on x0: a hook answer of 0 gives 1080 when x0 is
    // nonzero, as main_loop_pass sets it, and 720 when it is zero.
    if (h != 720 && h != 1080 && h != 1440 && h != 2160) h = ctx->x[0] ? 1080 : 720;
    const uint32_t wd = width_of(h);
    const uint64_t r = renderer();
    GuestContext c = *ctx;

    alignas(16) uint8_t d0[64];
    c.x[0] = at(d0);
    c.x[1] = 0;
    fixture::call_direct(&c, &init_role0, 0);
    d0[3] = 3;
    put<uint32_t>(at(d0) + 4, 0xb01);
    put<uint32_t>(at(d0) + 8, wd);
    put<uint32_t>(at(d0) + 12, h);
    put<uint64_t>(at(d0) + 24, get<uint64_t>(r + 0x10));
    c.x[0] = get<uint64_t>(r + 0x18);
    c.x[1] = at(d0);
    fixture::call_direct(&c, &size_role0, 0);
    // Size and alignment stay in x20 and x21 here, and in x27 and x28 for the targets, with the
    // descriptor in x24. The contract check is handed this same context, so these registers must
    // still hold their values when allocate runs.
    c.x[20] = c.x[0];
    c.x[0] = get<uint64_t>(r + 0x18);
    c.x[1] = at(d0);
    fixture::call_direct(&c, &align_role0, 0);
    c.x[21] = c.x[0];
    uint64_t fresh[9];
    // Asking for size + alignment - 1 leaves room for an aligned start wherever the block falls:
    // 765 + 4096 - 1 = 4860 bytes at 1920 by 1080.
    fresh[0] = allocate_at(&c, get<uint64_t>(r + 0x6470), c.x[20] + c.x[21] - 1, kRole0Return);

    for (uint32_t i = 0; i < 8; ++i) {
        uint8_t* d = w.descriptors[i];
        c.x[0] = at(*d);
        c.x[1] = 0;
        fixture::call_direct(&c, &init_target, 0);
        put<uint16_t>(at(*d) + 2, i == 7 ? 1 : 0);
        put<uint32_t>(at(*d) + 12, kMainTargets[i].format);
        put<uint32_t>(at(*d) + 16, 32);
        put<uint32_t>(at(*d) + 20, wd);
        put<uint32_t>(at(*d) + 24, h);
        // The departures in this loop concern targets only, so departure_role runs from 1 to 8 for
        // them.
        const bool departs = f.departure_role == i + 1;
        if (departs && f.departure == Departure::descriptor_format) d[12] ^= 1;
        if (departs && f.departure == Departure::descriptor_bytes_10_11) {
            d[10] = 0x01;
            d[11] = 0x02;
        }
        c.x[24] = at(*d);
        c.x[0] = get<uint64_t>(r + 0x18);
        c.x[1] = at(*d);
        fixture::call_direct(&c, &size_target, 0);
        c.x[27] = c.x[0];
        c.x[0] = get<uint64_t>(r + 0x18);
        c.x[1] = at(*d);
        fixture::call_direct(&c, &align_target, 0);
        c.x[28] = c.x[0];
        // Raised before the request is computed, so register and request still agree with each
        // other and only the alignment itself is off.
        if (departs && f.departure == Departure::alignment_register) c.x[28] += 0x100;
        const uint64_t ret =
            departs && f.departure == Departure::return_address ? kTargetReturn + 4 : kTargetReturn;
        fresh[i + 1] = allocate_at(&c, get<uint64_t>(r + 0x6470), c.x[27] + c.x[28] - 1, ret);
    }
    // Repeats the last target's request with its registers still in place. The result is dropped,
    // as there is no tenth role to hold it.
    if (f.departure == Departure::tenth_allocation)
        allocate_at(&c, get<uint64_t>(r + 0x6470), c.x[27] + c.x[28] - 1, kTargetReturn);
    for (uint64_t block : fresh)
        if (!block) fault("the game's rebuild found no room for a block");

    if (!pace::live_resolution_reserving()) place_index_owner(ctx);

    uint64_t old[9];
    // The old records must be read before the new ones overwrite them below. They are freed only
    // at the end, so where the heap serves the new blocks, it has to hold both sets at once.
    for (uint32_t role = 0; role < 9; ++role) old[role] = current_record(role);
    put<uint32_t>(r + 0x6480, wd);
    put<uint32_t>(r + 0x6484, h);
    for (uint64_t pair : {0x6a94, 0x6aa4}) {
        put<uint16_t>(r + pair, static_cast<uint16_t>(wd));
        put<uint16_t>(r + pair + 2, static_cast<uint16_t>(h));
    }
    if (f.departure == Departure::wrong_auxiliary) put<uint32_t>(r + 0x64a4, 1920);
    put<uint64_t>(r + 0x3658, fresh[0]);
    for (uint32_t i = 0; i < 8; ++i) {
        const uint64_t t = texture(i);
        // The 36 bytes land so that the descriptor's format at 12 becomes texture offset 0xec, its
        // width at 20 becomes 0xf4 and its height at 24 becomes 0xf8, the same fields
        // reset_renderer fills.
        std::memcpy(reinterpret_cast<void*>(t + 0xe0), w.descriptors[i], 36);
        put<uint64_t>(t + 0x168, fresh[i + 1]);
    }
    place_targets(wd, h);
    for (uint64_t block : old)
        if (block) free_record(ctx, block);
}

// Binds each guest address to its function during static initialisation. The functions reach their
// state through function-local statics, so they do not depend on the order in which globals are
// built.
const fixture::GuestFunctions functions{
    {kInitRole0, &init_role0},   {kRole0Size, &size_role0},   {kRole0Alignment, &align_role0},
    {kInitTarget, &init_target}, {kTargetSize, &size_target}, {kTargetAlignment, &align_target},
    {kAllocate, &allocate},      {kFree, &free_block},        {kMemoryBlock, &memory_block},
    {kRebuild, &rebuild},
};

bool fixture_gpu_idle() {
    RenderFixture& f = render_fixture();
    ++f.gpu_idle_calls;
    return f.gpu_idle;
}

} // namespace

RenderFixture& render_fixture() {
    static RenderFixture f;
    return f;
}

// Adds up all nine requests with the default or road alignments; alignments set in RenderFixture
// are not counted. At 1920 by 1080 without a road it is 4860 + 8 * (506 + 255) = 10948.
uint64_t blocks_bytes(uint32_t h) {
    const uint32_t w = width_of(h);
    return role0_size(w, h) + kRole0Align - 1 + 8 * (target_size(w, h) + target_align() - 1);
}

uint64_t role_size(uint32_t h, uint32_t role) {
    const uint32_t w = width_of(h);
    return role == 0 ? role0_size(w, h) : target_size(w, h);
}

uint64_t role_request(uint32_t h, uint32_t role) {
    return role_size(h, role) + (role == 0 ? kRole0Align : target_align()) - 1;
}

void set_target_road(const TargetRoad& r) {
    road() = r;
}

// Takes roles 1 to 8. Role 0 has no texture, and the subtraction would wrap.
uint64_t target_texture(uint32_t role) {
    return texture(role - 1);
}

uint64_t renderer() {
    return at(world().renderer);
}
uint64_t render_heap() {
    return at(world().render_heap);
}
uint32_t renderer_height() {
    return get<uint32_t>(renderer() + 0x6484);
}
uint32_t renderer_width() {
    return get<uint32_t>(renderer() + 0x6480);
}
uint64_t heap_record_size() {
    return world().render_heap.size;
}
void set_heap_record_size(uint64_t size) {
    world().render_heap.size = size;
}

uint64_t current_record(uint32_t role) {
    const uint64_t r = renderer();
    if (role == 0) return get<uint64_t>(r + 0x3658);
    return get<uint64_t>(texture(role - 1) + 0x168);
}

void reset_renderer(uint32_t height) {
    World& w = world();
    for (Record& r : w.records) r.live = false;
    std::memset(w.renderer, 0, sizeof w.renderer);
    std::memset(w.textures, 0, sizeof w.textures);
    std::memset(w.wrappers, 0, sizeof w.wrappers);
    std::memset(w.inner, 0, sizeof w.inner);
    std::memset(&w.index_owner, 0, sizeof w.index_owner);
    w.render_heap.size = kRenderHeapBytes;
    w.cursor = w.index_cursor = 0;
    w.allocations_since_reset = 0;
    RenderFixture& f = render_fixture();
    // Clears every switch, hook and counter, so tests must set theirs after the reset. The same
    // goes for the idle wait: the fixture's own is installed again just below.
    f = RenderFixture{};
    f.capacity = kRenderHeapBytes;
    pace::set_gpu_idle_wait_for_testing(&fixture_gpu_idle);

    const uint64_t r = renderer();
    put<uint64_t>(kRendererPointer, r);
    for (uint32_t i = 0; i < 20; ++i) {
        // Only row 5 starts with 4; row 6, for one, holds 106 and 0. A reader has to find the row
        // by its first word.
        w.format_table[i][0] = i == 5 ? 4 : 100 + i;
        w.format_table[i][1] = i == 5 ? kEighthFormat : 0;
    }
    put<uint64_t>(kFormatTablePointer, at(w.format_table));
    put<uint64_t>(r + 0x10, kRendererWord);
    put<uint64_t>(r + 0x18, kGraphicsContext);
    put<uint64_t>(r + 0x6340, at(w.index_heap));
    put<uint64_t>(r + 0x6470, at(w.render_heap));
    put<uint32_t>(r + 0x648c, 1);
    put<uint32_t>(r + 0x64a4, 1280);
    put<uint32_t>(r + 0x64a8, 720);
    put<uint64_t>(r + 0x6e18, at(w.index_owner));
    for (uint32_t i = 0; i < 8; ++i) {
        const uint64_t t = texture(i);
        put<uint32_t>(t + 0xec, kMainTargets[i].format);
        if (kMainTargets[i].wrapped) {
            // A wrapped target is reached in three steps: renderer slot to wrapper, wrapper offset
            // 0x50 to inner, inner offset 8 to texture. The others have the texture directly in
            // the slot.
            put<uint64_t>(r + kMainTargets[i].slot, at(w.wrappers[i]));
            put<uint64_t>(at(w.wrappers[i]) + 0x50, at(w.inner[i]));
            put<uint64_t>(at(w.inner[i]) + 8, t);
        } else {
            put<uint64_t>(r + kMainTargets[i].slot, t);
        }
    }
    // The game's own first build, before any change is asked for.
    GuestContext ctx{};
    place_index_owner(&ctx);
    const uint32_t wd = width_of(height);
    put<uint32_t>(r + 0x6480, wd);
    put<uint32_t>(r + 0x6484, height);
    GuestContext c{};
    put<uint64_t>(r + 0x3658,
                  allocate_at(&c, at(w.render_heap), role0_size(wd, height) + kRole0Align - 1, 0));
    for (uint32_t i = 0; i < 8; ++i) {
        const uint64_t t = texture(i);
        put<uint32_t>(t + 0xf4, wd);
        put<uint32_t>(t + 0xf8, height);
        put<uint64_t>(t + 0x168, allocate_at(&c, at(w.render_heap),
                                             target_size(wd, height) + target_align() - 1, 0));
    }
    place_targets(wd, height);
    for (uint64_t pair : {0x6a94, 0x6aa4}) {
        put<uint16_t>(r + pair, static_cast<uint16_t>(wd));
        put<uint16_t>(r + pair + 2, static_cast<uint16_t>(height));
    }
    // The first build is not counted, so tests see only later calls. live_bytes is left alone,
    // because those blocks still take up capacity.
    f.allocator_calls = 0;
    w.allocations_since_reset = 0;
}

// With message 0 the pass must first claim a request and then acts as code 30; codes 16 and 30
// skip the claim, and any other is ignored. False means no rebuild ran, because nothing was
// claimed, the code was ignored or the step declined.
bool main_loop_pass(GuestContext* ctx, uint32_t message) {
    uint32_t code = message;
    if (code == 0) {
        if (pace::claim_live_resolution() != 1) return false;
        code = 30;
    }
    if (code != 30 && code != 16) return false;
    ctx->x[1] = code == 16 ? 1 : 0;
    if (pace::step_live_resolution(ctx) != 1) return false;
    // The rebuild gets a copy, so the caller's context keeps what the step left in it.
    // Verification comes last because it follows the sizes and records the rebuild has just
    // stored.
    GuestContext c = *ctx;
    c.x[0] = 1; // the mode query's answer
    c.x[1] = 0;
    fixture::call_direct(&c, &rebuild, 0x700030e000);
    pace::verify_live_resolution();
    return true;
}

} // namespace nx::test
