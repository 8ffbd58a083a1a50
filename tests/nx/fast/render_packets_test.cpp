// The render packet walk and the five packet replacements against the game's
// own handlers: each packet is executed twice in the same memory, once by the
// handler's translation from the module table and once by its replacement,
// and must leave the guest and the command list the same. The walk's
// switches and census are read once per process, so those tests run this
// executable again as a child with the switches set.
#include "nx/core/call_trace.h"
#include "nx/core/dispatch.h"
#include "nx/core/host_thread_state.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_state.h"
#include "nx/fast/packet_handlers.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/fast/render_packets.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"
#include "nx/nvn/cmd/engine_packets.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "tests/nx/fast/puzzle_scene.h"
#include "tests/nx/nvn/cmd/recording_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_guest_pages.h"

#include "guest/engine_tables.h"
#include "guest/guest_functions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nx::fast {
namespace {

using nvn::Cmd;
using nvn::CmdOp;
using test::load;
using test::store;

constexpr uint64_t kVariables = 0x7000ccfa00;  // the game's entry variables, one per slot
constexpr uint64_t kWalkCaller = 0x70002e0000; // LR at the walk

struct SlotEntry {
    uint64_t slot;
    const char* name;
};
// The entries that reset_world wires up again before each run. A test may redirect one of them
// without affecting the next run.
constexpr SlotEntry kSlotEntries[] = {
    {kSlotBufferGetAddress, "nvnBufferGetAddress"},
    {kSlotDispatchCompute, "nvnCommandBufferDispatchCompute"},
    {kSlotDrawArrays, "nvnCommandBufferDrawArrays"},
    {kSlotDrawElementsBaseVertex, "nvnCommandBufferDrawElementsBaseVertex"},
    {kSlotBindProgram, "nvnCommandBufferBindProgram"},
    {kSlotBindVertexBuffer, "nvnCommandBufferBindVertexBuffer"},
    {kSlotBindUniformBuffer, "nvnCommandBufferBindUniformBuffer"},
    {kSlotBindStorageBuffer, "nvnCommandBufferBindStorageBuffer"},
};

// A slot and its variable lie at the same distance from the start of their tables, so a slot 8
// bytes past kSlotBufferMap maps to 0x7000ccfa08. The slot holds the variable's address and the
// variable holds the entry, which is why a test can redirect a call by changing the variable
// alone.
uint64_t variable_of(uint64_t slot) {
    return kVariables + (slot - kSlotBufferMap);
}

// ---- Test guest functions ------------------------------------------------------------

// What a game variable holds in place of an entry's stub: a guest function
// of the test that only counts its calls.
constexpr uint64_t kForeignTarget = 0x7000400000;
std::atomic<uint32_t> foreign_calls{0};
void foreign_target(GuestContext*) {
    foreign_calls.fetch_add(1);
}

// Handlers the walk does not know: each steps past its packet by the u32 at
// packet + 8. 300 addresses for the census's many handlers.
constexpr uint64_t kUnlistedBase = 0x7000410000;
// At 16 bytes apart the last address is 0x70004112b0, which stays below kEmptyHandler.
constexpr uint32_t kUnlistedCount = 300;
// X0 is the walk's state, whose cursor still points at this packet on entry. The length at packet
// + 8 must not be zero, or the walk would meet the same packet forever.
void unlisted_handler(GuestContext* ctx) {
    const uint64_t state = ctx->x[0];
    const uint64_t cursor = load<uint64_t>(state + kStateCursor);
    store<uint64_t>(state + kStateCursor, cursor + load<uint32_t>(cursor + 8));
}
// A packet of no bytes: its handler leaves the cursor where it is and puts
// in its place a 16-byte packet of the handler its second word names.
constexpr uint64_t kEmptyHandler = 0x7000412000;
void empty_handler(GuestContext* ctx) {
    const uint64_t cursor = load<uint64_t>(ctx->x[0] + kStateCursor);
    // The named handler is read before the next store puts the length 16 over it. Since the cursor
    // has not moved, the walk's next packet is at the same address but now has another handler, so
    // one place in the list counts as two packets.
    store<uint64_t>(cursor, load<uint64_t>(cursor + 8));
    store<uint64_t>(cursor + 8, 16);
}

// Handlers inside the known handlers' stretch that are no row of its table:
// before the first row, 8 bytes past one, and between two. Each counts its
// calls and steps like the unlisted ones.
constexpr uint64_t kStretchHandlers[] = {0x70002fb200, 0x70002fb218, 0x70002fb220};
std::atomic<uint32_t> stretch_calls[3];
// A guest function receives only the context, so the template parameter gives each address its own
// function and its own counter.
template <int K> void stretch_handler(GuestContext* ctx) {
    stretch_calls[K].fetch_add(1);
    unlisted_handler(ctx);
}

std::vector<fixture::GuestFunctionDefinition> test_functions() {
    std::vector<fixture::GuestFunctionDefinition> d{{kForeignTarget, &foreign_target},
                                                    {kEmptyHandler, &empty_handler},
                                                    {kStretchHandlers[0], &stretch_handler<0>},
                                                    {kStretchHandlers[1], &stretch_handler<1>},
                                                    {kStretchHandlers[2], &stretch_handler<2>}};
    // All 300 addresses share one function. Only their addresses differ, which is enough for a
    // census that tells handlers apart by address.
    for (uint32_t k = 0; k < kUnlistedCount; ++k)
        d.push_back({kUnlistedBase + 16 * uint64_t{k}, &unlisted_handler});
    return d;
}
const std::vector<fixture::GuestFunctionDefinition> definitions = test_functions();
// Declared after the definitions it is built from, because objects in one source file are
// initialised in order of declaration.
const fixture::GuestFunctions functions{definitions};

// Counts the handler addresses the dispatcher is offered; every target goes
// on to the graphics bridge.
std::atomic<uint32_t> dispatched_handlers{0};
int count_handlers(GuestContext* ctx, uint64_t target) {
    // Only counts; the target is forwarded and the bridge's answer returned unchanged, so counting
    // does not alter what a walk does.
    if (target >= 0x70002fb200 && target < 0x70002fc500) dispatched_handlers.fetch_add(1);
    return nvn::graphics_dispatch(ctx, target);
}

// ---- The world ------------------------------------------------------------------------

// A pool over host memory and a buffer at 0x400 in it, made through the
// guest's own entries: the engine buffers' NVN buffer.
struct PoolAndBuffer {
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000);
    alignas(8) uint8_t pool[256] = {};
    alignas(8) uint8_t buffer[256] = {};
    uint64_t gpu = 0;

    static uint64_t call(const char* name, std::initializer_list<uint64_t> args) {
        GuestContext ctx{};
        unsigned k = 0;
        // Arguments fill the registers from X0 on, in list order, as a guest call would pass them.
        for (uint64_t a : args) ctx.x[k++] = a;
        fixture::call_indirect(&ctx, nvn::graphics_proc_address(name), kWalkCaller);
        return ctx.x[0];
    }
    static uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
    // The entries are given the addresses of this object's own arrays, so it must stay where it
    // was built. It lives inside the Guest, which is allocated once and not moved.
    PoolAndBuffer() {
        alignas(8) uint8_t builder[64] = {};
        const uint64_t m = addr(memory.data()), size = memory.size(), flags = 0x9;
        std::memcpy(builder + 16, &m, 8);
        std::memcpy(builder + 24, &size, 8);
        std::memcpy(builder + 32, &flags, 8);
        call("nvnMemoryPoolInitialize", {addr(pool), addr(builder)});
        gpu = call("nvnMemoryPoolGetBufferAddress", {addr(pool)});
        // The builder is used again for the buffer, so the pool's address, size and flags are
        // wiped before the new words go in.
        std::memset(builder, 0, sizeof builder);
        // The buffer starts 0x400 into the pool, so its GPU address is gpu + 0x400, the base that
        // rows() expects bindings to be counted from.
        const uint64_t p = addr(pool), offset = 0x400, bytes = 0x200;
        std::memcpy(builder + 16, &p, 8);
        std::memcpy(builder + 24, &offset, 8);
        std::memcpy(builder + 32, &bytes, 8);
        call("nvnBufferInitialize", {addr(buffer), addr(builder)});
    }
    uint64_t nvn_buffer() const { return addr(buffer); }
};

// The game's objects the handlers read, and the guest stack, in one block
// the comparison covers; the packets of the puzzle objects come from the
// puzzle scene.
constexpr uint64_t kWorldBytes = 0x10000;
// All parts are fixed offsets into one block, so a single byte comparison covers them. The stack
// grows down from 0xF000 inside that block, which brings the frames that handlers leave below SP
// into the comparison as well. A new part must not overlap its neighbours: the packets, for
// example, have 0x900 bytes before the upload area begins.
struct World {
    uint64_t base;
    uint64_t singleton() const { return base; }
    uint64_t context() const { return base + 0x8000; }
    uint64_t device_holder() const { return base + 0x80c0; }
    uint64_t skin() const { return base + 0x8100; }
    uint64_t job() const { return base + 0x8200; }
    uint64_t binding() const { return base + 0x8400; }
    uint64_t state() const { return base + 0x8600; }
    uint64_t packets() const { return base + 0x8700; }
    uint64_t upload() const { return base + 0x9000; }
    uint64_t stack_top() const { return base + 0xF000; }
};

// Members are constructed in the order written, so the fixed pages are asked for before the scene
// commits its own globals, and the scene is there before the world is taken from its arena.
struct Guest {
    test::FixedGuestPages globals{0x7000cc0000, 0x10000}; // slots, the singleton pointer
    test::FixedGuestPages tables{0x70007f0000, 0x10000};
    test::PuzzleScene scene;
    PoolAndBuffer pool;
    World world{};
    uint64_t scene_palette_word = 0;
    bool ok() const { return globals.ok() && tables.ok() && scene.ok(); }
};

// Built on first use and kept until the process ends, so guest addresses handed out earlier stay
// valid. When the pages cannot be had the object is still returned, and the fixtures' SetUp stops
// the test through ok().
Guest& guest() {
    static Guest* g = [] {
        // The driver must be in place first, since the constructor of Guest initialises a pool and
        // a buffer through the graphics entries.
        nvn::test::StandInDriver::install();
        Guest* made = new Guest;
        if (made->ok()) {
            made->world.base = made->scene.allocate(kWorldBytes);
            // Saved while the singleton pointer still names the scene's own singleton. reset_world
            // later points it at the world's singleton and stores this word there again, so that
            // palette addresses still resolve to the scene's palette buffer.
            made->scene_palette_word =
                load<uint64_t>(load<uint64_t>(kEngineSingletonPointer) + 25104);
            fixture::write_engine_tables();
        }
        return made;
    }();
    return *g;
}

constexpr uint64_t kCommandBufferBase = 0x1b00000000;

// Every object in its starting state, the slots naming the stubs.
void reset_world(uint64_t cb) {
    Guest& g = guest();
    const World& w = g.world;
    // The fill is a fixed non-zero pattern, so both runs of a comparison start from equal bytes,
    // including the stack below SP, and a field that was read without being set does not pass for
    // zero.
    std::memset(reinterpret_cast<void*>(w.base), 0xA5, kWorldBytes);
    for (const SlotEntry& e : kSlotEntries) {
        // Both levels are written again because a row may have put the foreign target in a
        // variable.
        store<uint64_t>(e.slot, variable_of(e.slot));
        store<uint64_t>(variable_of(e.slot),
                        nvn::graphics_get_proc_address(e.name, &nvn::traced_proc_stub));
    }
    store<uint64_t>(kEngineSingletonPointer, w.singleton());
    const uint64_t s = w.singleton();
    store<uint64_t>(s + kSingletonContext, w.context());
    store<uint64_t>(s + 25104, g.scene_palette_word);
    const uint64_t allocator = s + kSingletonAllocator;
    store<uint64_t>(allocator + kEngineBufferNvnBuffer, g.pool.nvn_buffer());
    // With base 0x40 and position 0x80, the first reservation lies at upload + 0xC0, where the
    // skinning row looks for the vertex count.
    store<uint64_t>(allocator + kAllocatorMapped, w.upload());
    store<uint32_t>(allocator + kAllocatorAlignment, 64);
    store<int32_t>(allocator + kAllocatorBase, 0x40);
    store<uint32_t>(allocator + kAllocatorPosition, 0x80);
    store<uint64_t>(s + kSingletonPacketData + kEngineBufferNvnBuffer, g.pool.nvn_buffer());
    // Zero matches no program, so a skinning packet has to bind its own. The row for an already
    // bound program overrides this.
    store<uint64_t>(s + kSingletonLastProgram, 0);
    // A non-zero start, so that the vertex buffer packet's clearing of this word can be seen.
    store<uint64_t>(s + kSingletonVertexBinding, 0x1234);
    store<uint64_t>(w.context() + kContextCommandBuffer, cb);
    store<uint64_t>(w.context() + kContextDeviceHolder, w.device_holder());
    store<uint64_t>(w.device_holder(), 0x7100001000);

    const uint64_t skin = w.skin();
    // The deform, morph, allocator and second binding buffers all name the same NVN buffer. Only
    // the offsets tell their GPU addresses apart.
    store<uint64_t>(skin + kSkinDeformBuffer + kEngineBufferNvnBuffer, g.pool.nvn_buffer());
    store<uint64_t>(skin + kSkinDeformOffset, 0x100);
    store<uint64_t>(skin + kSkinDeformSize, 0x3000);
    store<uint64_t>(skin + kSkinMorphBuffer + kEngineBufferNvnBuffer, g.pool.nvn_buffer());
    store<uint64_t>(skin + kSkinMorphOffset, 0x200);
    store<uint64_t>(skin + kSkinMorphSize, 0x1800);

    const uint64_t job = w.job();
    store<uint8_t>(job + kJobProgram + kProgramFlags, 0);
    store<uint32_t>(job + kJobProgram + kProgramStageBits, 0x20);
    store<uint64_t>(job + kJobProgram + kProgramNvnProgram, 0x7100002000);
    store<uint32_t>(job + kJobUniformIndex, 2);
    // The storage indices are 0, 1 and 2, one for each storage binding of a skinning packet.
    for (uint32_t k = 0; k < 3; ++k) store<uint32_t>(job + kJobStorageIndices + 4 * k, k);
    store<uint32_t>(job + kJobGroupSize, 64);

    const uint64_t b = w.binding();
    store<uint32_t>(b + kBinding0Size, 0x600);
    store<uint32_t>(b + kBinding0Word, 24);
    store<uint64_t>(b + kBinding1Buffer + kEngineBufferNvnBuffer, g.pool.nvn_buffer());
    // A size other than zero makes the packet bind twice. One row sets it to zero to get a single
    // binding.
    store<uint32_t>(b + kBinding1Size, 0x300);
    store<uint32_t>(b + kBinding1Word, 12);
}

// A copy of everything one run leaves, taken before the next run resets the same memory. The
// cursor and the last trace are not compared by expect_same on their own; the tests check them
// where they matter, and the cursor is also part of the world bytes.
struct Outcome {
    GuestContext ctx;
    std::vector<uint8_t> world;
    std::vector<Cmd> commands;
    std::vector<nvn::CmdPayload> payloads;
    uint64_t cursor;
    uint64_t last_trace;
};

// One packet through `run`, as the walk hands it over.
// A fresh command buffer; both runs of a comparison record into the same one,
// since its address is in guest memory and registers.
uint64_t fresh_command_buffer() {
    static std::atomic<uint64_t> next_cb{0};
    // Buffers are 0x1000 apart and the counter only rises, so the third one is at base + 0x2000
    // and no number comes up twice in a process.
    const uint64_t cb = kCommandBufferBase + 0x1000 * next_cb.fetch_add(1);
    nvn::initialize_command_buffer(cb);
    return cb;
}

// Runs a single packet under controlled conditions. The world is reset first and then changed by
// the callback, so a row's changes survive the reset. A packet inside the world has to be written
// again by that callback, since the reset has just filled its bytes.
Outcome run_packet(uint64_t cb, uint64_t packet, const std::function<void(World&)>& set,
                   const std::function<void(GuestContext*)>& run) {
    reset_world(cb);
    World& w = guest().world;
    if (set) set(w);
    GuestContext ctx{};
    // Every register starts with its own value, so one that is clobbered or swapped with another
    // shows up in the comparison. The assignments below replace those the walk itself would have
    // set.
    for (int k = 0; k < 31; ++k) ctx.x[k] = 0x1000 + k;
    const uint64_t sp = w.stack_top();
    // Reproduces the walk's own 48-byte frame, with X29 at the frame record 32 bytes above SP. The
    // expected stack addresses in the checks count from here.
    ctx.sp = sp - 48;
    ctx.x[29] = sp - 16;
    ctx.x[30] = kRenderPacketWalkReturn;
    ctx.x[0] = w.state();
    ctx.x[8] = load<uint64_t>(packet);
    // Sets N and C and leaves Z and V clear, so a replacement that ignores the flags a handler
    // sets is noticed.
    ctx.nzcv = 0xA0000000;
    ctx.exclusive_address = kNoExclusive;
    store<uint64_t>(w.state() + kStateCursor, packet);
    nvn::begin_recording(cb);
    // Tracing is on only around the run, so that beginning and ending the recording cannot become
    // the last trace.
    entry_trace_enabled = 1;
    run(&ctx);
    entry_trace_enabled = 0;
    const nvn::CmdListRef list = nvn::test::end_and_peek(cb);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(w.base);
    return {ctx,
            {bytes, bytes + kWorldBytes},
            list->commands,
            list->payloads,
            load<uint64_t>(w.state() + kStateCursor),
            call_trace().entry[host_thread_state().slot].load()};
}

GuestFunction translation_of(uint64_t handler) {
    GuestFunction f = nullptr;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(lookup_guest_function(handler, &f), 1) << std::hex << handler;
    return f;
}

// Compares the complete state after two runs. That is only meaningful when both started from the
// same command buffer and packet address, since those numbers end up in registers and in the
// world.
void expect_same(const Outcome& want, const Outcome& got) {
    for (int r = 0; r < 31; ++r) EXPECT_EQ(got.ctx.x[r], want.ctx.x[r]) << "X" << r;
    EXPECT_EQ(got.ctx.sp, want.ctx.sp);
    EXPECT_EQ(got.ctx.sp_copy, want.ctx.sp_copy);
    EXPECT_EQ(got.ctx.pc, want.ctx.pc);
    EXPECT_EQ(got.ctx.nzcv, want.ctx.nzcv);
    EXPECT_EQ(got.ctx.exclusive_address, want.ctx.exclusive_address);
    EXPECT_EQ(got.ctx.exclusive_value, want.ctx.exclusive_value);
    EXPECT_TRUE(got.world == want.world) << "guest memory or the stack below SP differ";
    // Must stop here on a difference, because the loop below indexes both lists with one counter.
    ASSERT_EQ(got.commands.size(), want.commands.size());
    // Compares every byte of a command, including fields its op does not use.
    for (size_t k = 0; k < got.commands.size(); ++k)
        EXPECT_EQ(std::memcmp(&got.commands[k], &want.commands[k], sizeof(Cmd)), 0)
            << "command " << k << " op " << int(got.commands[k].op);
    EXPECT_EQ(got.payloads, want.payloads);
}

std::vector<uint8_t> ops_of(const std::vector<Cmd>& list) {
    std::vector<uint8_t> ops;
    for (const Cmd& c : list) ops.push_back(c.op);
    return ops;
}
constexpr uint8_t op(CmdOp o) {
    return static_cast<uint8_t>(o);
}

int front_end_mode_now() {
    return read_front_end_mode();
}

// ---- The differential -------------------------------------------------------------

struct Row {
    const char* what;
    uint64_t handler;
    GuestFunction replacement;
    uint64_t size;
    std::function<uint64_t(World&)> packet; // writes the packet, answers its address
    std::function<void(World&)> set;
    std::function<void(const Outcome&, const World&)> check;
};

// The packet is 40 bytes long. The last word is negative, so a replacement that failed to
// sign-extend it would record a different draw.
uint64_t indexed_packet(World& w, uint32_t primitive, uint32_t type) {
    const uint64_t p = w.packets();
    store<uint64_t>(p, kIndexedDrawHandler);
    store<uint32_t>(p + 8, type);
    store<uint32_t>(p + 12, primitive);
    store<uint64_t>(p + 16, 0x7200004000);
    store<uint64_t>(p + 24, 0x55);
    store<uint32_t>(p + 32, 36);
    store<int32_t>(p + 36, -3);
    return p;
}

// The packet is 24 bytes long. Its last word is not written and keeps the fill pattern, which is
// the same in both runs.
uint64_t array_packet(World& w, uint32_t primitive) {
    const uint64_t p = w.packets();
    store<uint64_t>(p, kArrayDrawHandler);
    store<uint32_t>(p + 8, primitive);
    store<uint32_t>(p + 12, 9);
    store<uint32_t>(p + 16, 5);
    return p;
}

// A skinning packet of a registered rigid puzzle object's slot 1, whose
// palette binding the capture describes.
uint64_t skin_packet(World& w, uint32_t count) {
    test::PuzzleScene& scene = guest().scene;
    // Made once and kept, like the packet's address below. A new object or address for each call
    // would give the two runs different registers and memory.
    static const test::PuzzleObject object = [&] {
        const test::PuzzleObject o = scene.make(2, 0);
        return o;
    }();
    static const uint64_t p = scene.allocate(64);
    // The rate flag and the registration are set before the packet runs, because the capture has
    // to find the object for its palette binding to carry the puzzle mark.
    test::set_high_rate(true);
    puzzle_object_register(object.object);
    std::memcpy(reinterpret_cast<void*>(p),
                reinterpret_cast<const void*>(scene.packet(object, 1, count, 1280)), 48);
    // These two words are zero in the scene's packet and are filled in after the copy, which would
    // otherwise overwrite them.
    store<uint64_t>(p + 8, w.job());
    store<uint64_t>(p + 24, w.skin());
    return p;
}

uint64_t vertex_buffer_packet(World& w) {
    const uint64_t p = w.packets();
    store<uint64_t>(p, kVertexBufferHandler);
    store<uint32_t>(p + 8, 3);
    // Offset 0x180 into the packet data buffer. The row's check finds it again as gpu + 0x180 in
    // the record left on the stack.
    store<uint64_t>(p + 16, 0x180);
    store<uint64_t>(p + 24, 0xdead);
    store<uint64_t>(p + 32, 0x240);
    return p;
}

uint64_t vertex_binding_packet(World& w) {
    const uint64_t p = w.packets();
    store<uint64_t>(p, kVertexBindingHandler);
    store<uint64_t>(p + 8, w.binding());
    store<uint64_t>(p + 16, 0x80);
    return p;
}

// Returns a pointer into the caller's list, valid as long as that list, or null when no command
// has the op.
const Cmd* first_of(const std::vector<Cmd>& list, CmdOp o) {
    for (const Cmd& c : list)
        if (c.op == op(o)) return &c;
    return nullptr;
}

std::vector<Row> rows() {
    // The lambdas below take this by value, as they run after this function has returned.
    const uint64_t gpu = guest().pool.gpu + 0x400;
    return {
        {"indexed draw, inline", kIndexedDrawHandler, &engine_indexed_draw_packet, 40,
         [](World& w) { return indexed_packet(w, 4, 1); }, nullptr,
         [](const Outcome& o, const World&) {
             EXPECT_EQ(ops_of(o.commands), std::vector<uint8_t>{op(CmdOp::DrawElements)});
         }},
        {"indexed draw, primitive 11: through the front end", kIndexedDrawHandler,
         &engine_indexed_draw_packet, 40, [](World& w) { return indexed_packet(w, 11, 1); },
         nullptr,
         [](const Outcome& o, const World&) {
             EXPECT_EQ(ops_of(o.commands), std::vector<uint8_t>{op(CmdOp::DrawElements)});
         }},
        {"indexed draw, unrecognised slot: the translation", kIndexedDrawHandler,
         &engine_indexed_draw_packet, 40, [](World& w) { return indexed_packet(w, 4, 1); },
         [](World&) { store<uint64_t>(variable_of(kSlotDrawElementsBaseVertex), kForeignTarget); },
         [](const Outcome& o, const World&) { EXPECT_TRUE(o.commands.empty()); }},
        {"array draw", kArrayDrawHandler, &engine_array_draw_packet, 24,
         [](World& w) { return array_packet(w, 4); }, nullptr,
         [](const Outcome& o, const World&) {
             EXPECT_EQ(ops_of(o.commands), std::vector<uint8_t>{op(CmdOp::DrawArrays)});
         }},
        {"array draw, primitive 11", kArrayDrawHandler, &engine_array_draw_packet, 24,
         [](World& w) { return array_packet(w, 11); }, nullptr, nullptr},
        {"skinning, 100 vertices in groups of 64", kSkinPacketHandler, &engine_puzzle_skin_packet,
         48, [](World& w) { return skin_packet(w, 100); }, nullptr,
         [](const Outcome& o, const World& w) {
             EXPECT_EQ(
                 ops_of(o.commands),
                 (std::vector<uint8_t>{op(CmdOp::BindProgram), op(CmdOp::BindUniformBuffers),
                                       op(CmdOp::BindStorageBuffers), op(CmdOp::BindStorageBuffers),
                                       op(CmdOp::BindStorageBuffers), op(CmdOp::DispatchCompute)}));
             const Cmd* d = first_of(o.commands, CmdOp::DispatchCompute);
             ASSERT_NE(d, nullptr);
             // 100 vertices in groups of 64 need (100 + 63) / 64 = 2 groups.
             EXPECT_EQ(d->i[0], 2);
             EXPECT_EQ(load<uint64_t>(w.singleton() + kSingletonLastProgram), w.job() + 8);
             const uint64_t allocator = w.singleton() + kSingletonAllocator;
             // One reservation moves the position from 0x80 by the alignment, 64.
             EXPECT_EQ(load<uint32_t>(allocator + kAllocatorPosition), 0x80u + 64u);
             // The reserved bytes lie at mapped + base + old position, and the vertex count is
             // written there.
             EXPECT_EQ(load<uint32_t>(w.upload() + 0x40 + 0x80), 100u);
             EXPECT_EQ(o.ctx.exclusive_address, kNoExclusive);
             // The value last read exclusively is the old position, which shows that the
             // reservation left the traces of a load and store exclusive pair.
             EXPECT_EQ(o.ctx.exclusive_value, 0x80u);
         }},
        {"skinning a rigid object's 393 vertices", kSkinPacketHandler, &engine_puzzle_skin_packet,
         48, [](World& w) { return skin_packet(w, 393); }, nullptr,
         [](const Outcome& o, const World&) {
             // The palette is the first of the three storage bindings, so the first match is the
             // one to look at.
             const Cmd* palette = first_of(o.commands, CmdOp::BindStorageBuffers);
             ASSERT_NE(palette, nullptr);
             EXPECT_EQ(palette->mask, nvn::kBindPuzzleDraw)
                 << "the palette binding carries the puzzle capture";
             const Cmd* d = first_of(o.commands, CmdOp::DispatchCompute);
             ASSERT_NE(d, nullptr);
             // Six groups cover 384 vertices and the other 9 need a seventh.
             EXPECT_EQ(d->i[0], 7);
         }},
        {"skinning, group size 0", kSkinPacketHandler, &engine_puzzle_skin_packet, 48,
         [](World& w) { return skin_packet(w, 100); },
         [](World& w) { store<uint32_t>(w.job() + kJobGroupSize, 0); },
         [](const Outcome& o, const World&) {
             const Cmd* d = first_of(o.commands, CmdOp::DispatchCompute);
             ASSERT_NE(d, nullptr);
             // AArch64 division by zero gives 0 and does not trap, so a replacement may not use
             // the host's division without a test for it.
             EXPECT_EQ(d->i[0], 0);
         }},
        {"skinning, a division that overflows", kSkinPacketHandler, &engine_puzzle_skin_packet, 48,
         [](World& w) { return skin_packet(w, 0x80000002u); },
         [](World& w) { store<uint32_t>(w.job() + kJobGroupSize, 0xFFFFFFFFu); },
         [](const Outcome& o, const World&) {
             const Cmd* d = first_of(o.commands, CmdOp::DispatchCompute);
             ASSERT_NE(d, nullptr);
             // The sum 0x80000002 + 0xFFFFFFFF - 1 wraps to 0x80000000. Dividing that by -1
             // overflows, and the guest's answer is the same number again, where x86 division
             // would trap.
             EXPECT_EQ(static_cast<uint32_t>(d->i[0]), 0x80000000u);
         }},
        {"skinning, the job's program already bound", kSkinPacketHandler,
         &engine_puzzle_skin_packet, 48, [](World& w) { return skin_packet(w, 100); },
         [](World& w) { store<uint64_t>(w.singleton() + kSingletonLastProgram, w.job() + 8); },
         [](const Outcome& o, const World&) {
             EXPECT_EQ(first_of(o.commands, CmdOp::BindProgram), nullptr);
         }},
        {"vertex buffer", kVertexBufferHandler, &engine_vertex_buffer_packet, 40,
         vertex_buffer_packet, nullptr,
         [gpu](const Outcome& o, const World& w) {
             EXPECT_EQ(ops_of(o.commands), std::vector<uint8_t>{op(CmdOp::BindVertexBuffers)});
             EXPECT_EQ(load<uint64_t>(w.singleton() + kSingletonVertexBinding), 0u);
             // The record lies 64 bytes below the SP the handler was entered with. It is read
             // after the handler has returned, so it is stack content that would otherwise go
             // unnoticed.
             const uint64_t record = w.stack_top() - 48 - 64;
             EXPECT_EQ(load<uint64_t>(record), gpu + 0x180);
         }},
        {"vertex binding, two bindings", kVertexBindingHandler, &engine_vertex_binding_packet, 24,
         vertex_binding_packet, nullptr,
         [](const Outcome& o, const World& w) {
             // The parentheses matter: they ask for two copies of the op, while braces would list
             // 2 as an element.
             EXPECT_EQ(ops_of(o.commands), std::vector<uint8_t>(2, op(CmdOp::BindVertexBuffers)));
             EXPECT_EQ(load<uint64_t>(w.singleton() + kSingletonVertexBinding), w.binding());
         }},
        {"vertex binding, no second binding", kVertexBindingHandler, &engine_vertex_binding_packet,
         24, vertex_binding_packet,
         [](World& w) { store<uint32_t>(w.binding() + kBinding1Size, 0); },
         [](const Outcome& o, const World& w) {
             EXPECT_EQ(ops_of(o.commands), std::vector<uint8_t>{op(CmdOp::BindVertexBuffers)});
             EXPECT_EQ(load<uint64_t>(w.singleton() + kSingletonVertexBinding), w.binding());
         }},
    };
}

class RenderPackets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(guest().ok()); }
};

// Runs the game's translation first to get the wanted outcome, then the replacement, and compares
// the two. Each row's own check is applied to both, so a wrong expectation fails even when the two
// runs agree with each other.
TEST_F(RenderPackets, ReplacementsLeaveWhatTheHandlersLeave) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        uint64_t packet = 0;
        auto set = [&](World& w) {
            packet = row.packet(w);
            if (row.set) row.set(w);
        };
        // The packet is written before the run so that both runs see it.
        World& w = guest().world;
        // The address has to be known before run_packet is called, and the builders write into the
        // world, so the world is prepared once in advance.
        reset_world(0);
        packet = row.packet(w);
        foreign_calls = 0;
        const uint64_t cb = fresh_command_buffer();
        const Outcome want = run_packet(cb, packet, set, translation_of(row.handler));
        // Reads and clears the counter in one step. The replacement must then reach the foreign
        // target exactly as often as the translation did.
        const uint32_t translated_foreign = foreign_calls.exchange(0);
        const Outcome got = run_packet(cb, packet, set, row.replacement);
        expect_same(want, got);
        EXPECT_EQ(foreign_calls.load(), translated_foreign);
        EXPECT_EQ(got.cursor, packet + row.size);
        // A handler also leaves the new cursor in X8, so the register is held to the same value as
        // the memory word.
        EXPECT_EQ(got.ctx.x[8], packet + row.size);
        if (row.check) {
            // Both checks look at the world as the second run left it. For the first outcome that
            // is sound only because expect_same has already compared the two worlds.
            row.check(want, w);
            row.check(got, w);
        }
    }
}

// The draws' native path makes no entry traces of its own: the last one is
// the engine step's, which its translation makes. Through the front end the
// conversion calls trace after it.
TEST_F(RenderPackets, DrawPacketsTraceOnlyTheEngineStep) {
    if (front_end_mode_now() == 0) GTEST_SKIP() << "the front end runs translated";
    constexpr uint64_t kPassThrough = kFrontEndHelperAddresses[4],
                       kDrawMode = kFrontEndHelperAddresses[0];
    const struct {
        const char* what;
        std::function<uint64_t(World&)> packet;
        GuestFunction replacement;
        uint64_t last;
    } cases[] = {
        {"indexed", [](World& w) { return indexed_packet(w, 4, 1); }, &engine_indexed_draw_packet,
         kDrawStep},
        {"indexed, primitive 11", [](World& w) { return indexed_packet(w, 11, 1); },
         &engine_indexed_draw_packet, kPassThrough},
        {"array", [](World& w) { return array_packet(w, 4); }, &engine_array_draw_packet,
         kDrawStep},
        {"array, primitive 11", [](World& w) { return array_packet(w, 11); },
         &engine_array_draw_packet, kDrawMode},
    };
    for (const auto& c : cases) {
        World& w = guest().world;
        reset_world(0);
        const uint64_t packet = c.packet(w);
        // The callback writes the packet again, since run_packet's reset overwrites the one that
        // was just built.
        const Outcome got = run_packet(
            fresh_command_buffer(), packet, [&](World& world) { c.packet(world); }, c.replacement);
        // With primitive 4 the engine step is the last to trace. With primitive 11 a front-end
        // helper traces after it, and which helper that is depends on the kind of draw.
        EXPECT_EQ(got.last_trace, c.last) << c.what;
    }
}

// The inline draws build the frame their front-end function's translation is
// bound with, not only the one they know: with the slots of X19 and X20
// exchanged in the bound frame, each lands where that frame puts it. A bound
// frame they know whose NVN call branches through a register it saves has
// that register put back by the epilogue, as the game's code would.
TEST_F(RenderPackets, InlineDrawsBuildTheBoundFrame) {
    if (front_end_mode_now() == 0) GTEST_SKIP() << "the front end runs translated";
    struct Case {
        const char* what;
        FrontEndFunction function;
        GuestFunction replacement;
        uint64_t (*packet)(World&);
        uint32_t nvn_call; // the bound frame's call site of the NVN function
    };
    const Case cases[] = {
        {"indexed draw", FrontEndFunction::DrawIndexed, &engine_indexed_draw_packet,
         [](World& w) { return indexed_packet(w, 4, 1); }, 3},
        {"array draw", FrontEndFunction::DrawArrays, &engine_array_draw_packet,
         [](World& w) { return array_packet(w, 4); }, 1},
    };
    const struct {
        const char* what;
        void (*change)(GuestFrame&, uint32_t nvn_call);
    } changes[] = {
        {"X19 and X20 exchanged",
         [](GuestFrame& f, uint32_t) { std::swap(f.saved[2].slot, f.saved[3].slot); }},
        {"the call through X19",
         [](GuestFrame& f, uint32_t call) { f.calls[call].branch_register = 19; }},
    };
    for (const Case& c : cases) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(c.what) + ", " + change.what);
            const FrontEndTranslation bound = front_end_translation(c.function, nullptr);
            // The change is made to a local copy, so the frame that is really bound keeps its
            // contents.
            GuestFrame changed = *bound.frame;
            // The changes below address saved registers by position, so the positions of X19 and
            // X20 are confirmed before anything is altered.
            ASSERT_EQ(changed.saved[2].reg, 19);
            ASSERT_EQ(changed.saved[3].reg, 20);
            change.change(changed, c.nvn_call);
            // Puts the original binding back on every way out of the loop body, including an early
            // return from an ASSERT. It is declared after the changed frame and therefore
            // destroyed before it, so the binding never names a frame that is gone.
            struct Rebound {
                FrontEndTranslation t;
                ~Rebound() { bind_front_end_translation(f, t.function, t.frame); }
                FrontEndFunction f;
            } restore{bound, c.function};
            bind_front_end_translation(c.function, bound.function, &changed);
            World& w = guest().world;
            reset_world(0);
            const uint64_t packet = c.packet(w);
            const Outcome got = run_packet(
                fresh_command_buffer(), packet, [&](World& world) { c.packet(world); },
                c.replacement);
            ASSERT_EQ(ops_of(got.commands).size(), 1u);
            // The draw function's frame lies below the walk's 48 bytes and the
            // handler's 32, where X19 holds the state and X20 the packet.
            const uint64_t entry = w.stack_top() - 48 - 32;
            // The slots are counted from the SP at the draw function's entry. Taking them from the
            // changed frame makes the expectation follow the exchange.
            EXPECT_EQ(load<uint64_t>(entry + changed.saved[2].slot), w.state());
            EXPECT_EQ(load<uint64_t>(entry + changed.saved[3].slot), packet);
            // Whatever the frame's layout, the epilogue must restore the starting value that
            // run_packet put in each register, 0x1000 plus its number.
            EXPECT_EQ(got.ctx.x[19], 0x1000u + 19);
            EXPECT_EQ(got.ctx.x[20], 0x1000u + 20);
            EXPECT_EQ(got.cursor, packet + (c.function == FrontEndFunction::DrawIndexed
                                                ? kIndexedDrawPacketSize
                                                : kArrayDrawPacketSize));
        }
    }
}

TEST(SkinningGroups, AreTheGuestsDivision) {
    // The rule is (count + size - 1) / size in wrapping 32-bit signed arithmetic, with 0 for a
    // size of 0. For 129 and 64 that is 192 / 64 = 3, and for 0 and 64 it is 63 / 64 = 0. A plain
    // unsigned rounding up would get the last two rows wrong.
    const struct {
        uint32_t count, size, groups;
    } cases[] = {{100, 64, 2},
                 {128, 64, 2},
                 {129, 64, 3},
                 {100, 0, 0},
                 {0, 64, 0},
                 {0x80000002u, 0xFFFFFFFFu, 0x80000000u},
                 {5, 0xFFFFFFFEu, 0xFFFFFFFFu}}; // (5 - 2 - 1) / -2
    for (const auto& c : cases)
        EXPECT_EQ(skinning_groups(c.count, c.size), c.groups) << c.count << " / " << c.size;
    // A reservation follows the alignment but takes at least four bytes, so alignments 1 and 2
    // both give 4.
    EXPECT_EQ(reservation_size(64), 64u);
    EXPECT_EQ(reservation_size(1), 4u);
    EXPECT_EQ(reservation_size(2), 4u);
}

// ---- The walk -----------------------------------------------------------------------

TEST(RenderPacketSwitches, FollowTheWalksRules) {
    // Bit 0 of the flags follows the first switch and bit 1 the second. Unset and empty both mean
    // on. A first switch that does not read as a number counts as 0, and turning it off clears bit
    // 1 too, so "0" with "1" gives 0. The census takes the leading digits, so "2x" is mode 2.
    const struct {
        const char *parallel, *direct, *census;
        uint32_t flags;
        int64_t mode;
    } cases[] = {
        {nullptr, nullptr, nullptr, 3, 0}, {"0", nullptr, nullptr, 0, 0},
        {"abc", nullptr, nullptr, 0, 0},   {"", "0", nullptr, 1, 0},
        {"1", "0", nullptr, 1, 0},         {nullptr, "", nullptr, 3, 0},
        {nullptr, "2", nullptr, 3, 0},     {"0", "1", nullptr, 0, 0},
        {nullptr, nullptr, "1", 3, 1},     {nullptr, nullptr, "2x", 3, 2},
        {nullptr, nullptr, "", 3, 0},      {nullptr, nullptr, "7", 3, 7},
    };
    for (const auto& c : cases) {
        const RenderPacketSwitches s = parse_render_packet_switches(c.parallel, c.direct, c.census);
        EXPECT_EQ(s.flags, c.flags)
            << (c.parallel ? c.parallel : "-") << " " << (c.direct ? c.direct : "-");
        EXPECT_EQ(s.census, c.mode) << (c.census ? c.census : "-");
    }
}

// Writes a list of one packet of each known handler at `at`, then the end
// word; answers its address.
uint64_t every_handler_list(uint64_t at, const World& w, uint64_t skin) {
    uint64_t p = at;
    // Goes through the table itself, so a row added there is covered here. A new handler whose
    // packet is not 16 bytes long needs a branch of its own, or the walk would leave the list's
    // rhythm after it.
    for (const PacketHandlerRow& row : kPacketHandlerTable) {
        if (row.handler == kSkinPacketHandler) {
            // The puzzle scene's packet, copied in place.
            std::memcpy(reinterpret_cast<void*>(p), reinterpret_cast<const void*>(skin), 48);
            p += 48;
            continue;
        }
        store<uint64_t>(p, row.handler);
        if (row.handler == kIndexedDrawHandler) {
            store<uint32_t>(p + 8, 1);
            store<uint32_t>(p + 12, 4);
            store<uint64_t>(p + 16, 0x7200004000);
            store<uint32_t>(p + 32, 6);
            store<int32_t>(p + 36, 0);
            p += 40;
        } else if (row.handler == kArrayDrawHandler) {
            store<uint32_t>(p + 8, 4);
            store<uint32_t>(p + 12, 3);
            store<uint32_t>(p + 16, 0);
            p += 24;
        } else if (row.handler == kVertexBufferHandler) {
            store<uint32_t>(p + 8, 0);
            store<uint64_t>(p + 16, 0);
            store<uint64_t>(p + 32, 0x40);
            p += 40;
        } else if (row.handler == kVertexBindingHandler) {
            store<uint64_t>(p + 8, w.binding());
            store<uint64_t>(p + 16, 0);
            p += 24;
        } else {
            // The remaining handlers get a 16-byte packet: the handler word and one pointer-sized
            // word.
            store<uint64_t>(p + 8, 0x7300000000);
            p += 16;
        }
    }
    // A handler word of zero ends the walk.
    store<uint64_t>(p, 0);
    return at;
}

GuestContext walk_context(const World& w, uint64_t list) {
    GuestContext ctx{};
    // A different pattern from run_packet's, so a value in a register shows which of the two
    // contexts it came from.
    for (int k = 0; k < 31; ++k) ctx.x[k] = 0x2000 + k;
    ctx.x[0] = list;
    ctx.x[30] = kWalkCaller;
    ctx.sp = w.stack_top();
    ctx.exclusive_address = kNoExclusive;
    return ctx;
}

TEST_F(RenderPackets, AnEmptyListCallsNothing) {
    reset_world(0);
    const World& w = guest().world;
    store<uint64_t>(w.packets(), 0);
    GuestContext ctx = walk_context(w, w.packets());
    GuestContext before = ctx;
    execute_render_packets(&ctx);
    // X8 holds the handler word last read, here the zero that ended the list at once.
    EXPECT_EQ(ctx.x[8], 0u);
    EXPECT_EQ(ctx.x[29], before.x[29]);
    EXPECT_EQ(ctx.x[30], before.x[30]);
    EXPECT_EQ(ctx.sp, before.sp);
    // The walk keeps its state in its own 48-byte frame, so the cursor is found 32 bytes below the
    // SP of its caller, even after it has returned.
    EXPECT_EQ(load<uint64_t>(w.stack_top() - 32), w.packets()) << "the cursor";
}

// A handler near a known one is not taken for it: each of these reaches its
// own code through the dispatcher.
TEST_F(RenderPackets, HandlersBesideTheKnownOnesRunTheirOwnCode) {
    reset_world(0);
    const World& w = guest().world;
    const uint64_t list = w.packets();
    for (uint32_t k = 0; k < 3; ++k) {
        stretch_calls[k] = 0;
        // Each packet is 16 bytes: the handler, then the length that unlisted_handler steps by.
        store<uint64_t>(list + 16 * k, kStretchHandlers[k]);
        store<uint64_t>(list + 16 * k + 8, 16);
    }
    store<uint64_t>(list + 48, 0);
    GuestContext ctx = walk_context(w, list);
    execute_render_packets(&ctx);
    for (uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(stretch_calls[k].load(), 1u) << std::hex << kStretchHandlers[k];
    // The cursor stops on the end word, after three steps of 16 bytes.
    EXPECT_EQ(load<uint64_t>(w.stack_top() - 32), list + 48) << "the cursor";
    EXPECT_EQ(ctx.x[8], 0u);
}

// A child: one packet of each known handler walked through the walk's table
// entry, with a dispatcher that counts the handlers it is offered; prints
// the count and the switches read.
TEST_F(RenderPackets, DISABLED_WalkCountsDispatchedHandlers) {
    // A fixed address far from the counted ones: fresh_command_buffer would reach it only with its
    // 2049th buffer.
    const uint64_t cb = kCommandBufferBase + 0x800000;
    nvn::initialize_command_buffer(cb);
    reset_world(cb);
    const World& w = guest().world;
    const uint64_t list = every_handler_list(w.packets(), w, skin_packet(guest().world, 25));
    // Not put back afterwards, because this test runs in a process of its own.
    set_graphics_dispatch(&count_handlers);
    GuestContext ctx = walk_context(w, list);
    nvn::begin_recording(cb);
    // Enters by address and not by a direct call, so the test also covers the walk's entry in the
    // function table.
    ctx.pc = kRenderPacketWalk;
    dispatch(&ctx);
    const nvn::CmdListRef recorded = nvn::test::end_and_peek(cb);
    EXPECT_EQ(ctx.x[8], 0u);
    EXPECT_EQ(ctx.sp, w.stack_top());
    EXPECT_EQ(ctx.x[30], kWalkCaller);
    const RenderPacketSwitches s = render_packet_switches();
    // The parent test searches for this line word for word, so its form and the expected strings
    // there must change together.
    std::printf("dispatched %u flags %u commands %zu\n", dispatched_handlers.load(), s.flags,
                recorded->commands.size());
}

// Which handlers reach the dispatcher, by the walk's two switches.
TEST_F(RenderPackets, TheSwitchesChooseTheDirectHandlers) {
    // The 11 commands are one for each of the two draws, six for skinning, one for the vertex
    // buffer and two for the vertex binding. They stay the same in every case; only the number of
    // handlers going through the dispatcher changes. With the second switch off, 13 of 17 are
    // dispatched and four still are not.
    const struct {
        const wchar_t *parallel, *direct;
        const char* expected;
    } cases[] = {
        {L"", L"", "dispatched 0 flags 3 commands 11"},
        {L"0", L"", "dispatched 17 flags 0 commands 11"},
        {L"", L"0", "dispatched 13 flags 1 commands 11"},
        {L"abc", L"1", "dispatched 17 flags 0 commands 11"},
    };
    for (const auto& c : cases) {
        test::ChildOptions options;
        options.output = test::ChildOutput::capture_stdout;
        options.environment = {{L"VORELIN_PARALLEL90", c.parallel},
                               {L"VORELIN_DIRECT_GRAPHICS", c.direct}};
        const test::ChildResult r =
            test::run_this_test(L"RenderPackets.DISABLED_WalkCountsDispatchedHandlers", options);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
    }
}

// ---- The census -----------------------------------------------------------------------

namespace census {

constexpr uint64_t kMatrixBytes = 16, kDrawBytes = 40, kPlainBytes = 16;
constexpr uint64_t kPlainHandler = 0x70002fb210;
// 254 and 3 make 257 handlers, and the report is expected to list 256.
constexpr uint32_t kExtraHandlers = 254; // with the list's three, one more than the table holds
// Before walk j there have been 3 * j packets from the main list and 254 from the extra one. For
// 999915 that is 2,999,999, so the next packet completes the count.
constexpr uint64_t kLastWalk = 999915;   // its matrix packet is the 3,000,000th

// Lengths go round 16, 24 and 32, so the averages in the report cannot all come from one constant.
uint32_t extra_length(uint32_t k) {
    return 16 + 8 * (k % 3);
}

// The census's own report of the walks below, computed from what they change.
std::string expected_text() {
    uint64_t identical = 0, both = 0, run = 0, histogram[8] = {};
    // Stops before the last walk, whose draw comes after the 3,000,000th packet and is not
    // counted.
    for (uint64_t j = 0; j < kLastWalk; ++j) {
        // The first draw has nothing before it, and every tenth walk changes the draw packet, so
        // those two cases are not repeats.
        const bool same_draw = j != 0 && j % 10 != 0;
        // The extra list is walked between draws 0 and 1, so that gap is unlike the one before it
        // and the one after it. Draw 3 is the first whose gap equals the previous gap.
        const bool same_between = j >= 3;
        identical += same_draw;
        if (same_draw && same_between) {
            ++both;
            ++run;
        } else {
            // A run is entered only when it ends. Draws 3 to 9 make a run of 7, which draw 10
            // ends, and later full runs have 9 repeats, so both land in the last bucket. The run
            // still open at the end is left out.
            ++histogram[run < 7 ? run : 7];
            run = 0;
        }
    }
    std::ostringstream t;
    t << "packets 3000000, draws " << kLastWalk << ", draw packets identical to the previous "
      << identical << ", identical with identical packets between (matrix pointer aside) " << both
      << "\nruns ending (extra repeats 0..6, 7+):";
    for (uint64_t h : histogram) t << " " << h;
    t << "\nfunction count avg_bytes\n";
    // The matrix handler has one packet more than the other two, since the last packet counted is
    // a matrix packet.
    t << std::hex << kMatrixPacketHandler << std::dec << " " << kLastWalk + 1 << " 16.0\n";
    t << std::hex << kIndexedDrawHandler << std::dec << " " << kLastWalk << " 40.0\n";
    t << std::hex << kPlainHandler << std::dec << " " << kLastWalk << " 16.0\n";
    // Lists 253 extra handlers. With the three of the main list they fill 256 rows, and the last
    // extra handler has no row although its packet is part of the total.
    for (uint32_t k = 0; k + 1 < kExtraHandlers; ++k)
        t << std::hex << kUnlistedBase + 16 * uint64_t{k} << std::dec << " 1 " << extra_length(k)
          << ".0\n";
    return t.str();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::filesystem::path fresh_folder(const char* name) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("vorelin-packets-" + std::to_string(GetCurrentProcessId()) + "-" + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

test::ChildResult run_child(const char* scenario, const std::filesystem::path& folder,
                            const wchar_t* mode) {
    test::ChildOptions options;
    // The child reads and writes its census files by relative name, so each child needs a folder
    // of its own.
    options.folder = folder.wstring();
    options.output = test::ChildOutput::capture;
    options.timeout_ms = 280000;
    options.environment = {{L"VORELIN_PARALLEL90_CENSUS", mode}};
    // Widening each char by itself is enough here because the scenario names are plain ASCII.
    return test::run_this_test(std::wstring(L"RenderPacketCensus.DISABLED_") +
                                   std::wstring(scenario, scenario + std::strlen(scenario)),
                               options);
}

// The draws reach a foreign target: the census looks at packets only, and a
// million recorded draws would only fill memory.
void draws_record_nothing() {
    reset_world(0);
    // The variable is set after the reset, which would restore it. The walks that follow do not
    // reset the world, so it stays set for all of them.
    store<uint64_t>(variable_of(kSlotDrawElementsBaseVertex), kForeignTarget);
}

void walk(const World& w, uint64_t list, uint64_t stack_top) {
    GuestContext ctx = walk_context(w, list);
    // The caller chooses the stack, so that threads walking at the same time do not write their
    // frames over each other.
    ctx.sp = stack_top;
    execute_render_packets(&ctx);
}

} // namespace census

class RenderPacketCensus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(guest().ok()); }
};

// A child: the walks the census report above describes.
TEST_F(RenderPacketCensus, DISABLED_OneWalker) {
    using namespace census;
    draws_record_nothing();
    const World& w = guest().world;
    // The three packets lie end to end, at offsets 0, 16 and 56, with the end word at 72.
    const uint64_t list = w.packets(), a = list, d = a + kMatrixBytes, b = d + kDrawBytes;
    store<uint64_t>(a, kMatrixPacketHandler);
    store<uint64_t>(a + 8, 0);
    store<uint64_t>(d, kIndexedDrawHandler);
    store<uint32_t>(d + 8, 1);
    store<uint32_t>(d + 12, 4);
    store<uint64_t>(d + 16, 0x7200004000);
    store<uint64_t>(d + 24, 0);
    store<uint32_t>(d + 32, 6);
    store<int32_t>(d + 36, 0);
    store<uint64_t>(b, kPlainHandler);
    store<uint64_t>(b + 8, 0x7300000000);
    store<uint64_t>(b + kPlainBytes, 0);
    // 32 bytes is the longest extra packet, so this always leaves room for the end word.
    const uint64_t extra = guest().scene.allocate(kExtraHandlers * 32 + 8);
    uint64_t p = extra;
    for (uint32_t k = 0; k < kExtraHandlers; ++k) {
        store<uint64_t>(p, kUnlistedBase + 16 * uint64_t{k});
        store<uint64_t>(p + 8, extra_length(k));
        p += extra_length(k);
    }
    store<uint64_t>(p, 0);
    const uint64_t top = w.stack_top();
    // The order matters. The main list goes first so that its three handlers get their rows before
    // the extra ones fill the table, and the extra list must come between draws 0 and 1, as
    // expected_text assumes.
    walk(w, list, top);
    walk(w, extra, top);
    for (uint64_t j = 1; j <= kLastWalk; ++j) {
        // The matrix packet changes on every walk. The report sets its pointer aside, so this must
        // not break a run.
        store<uint64_t>(a + 8, j);
        // Gives the draw a value it has not had before, so exactly every tenth draw differs from
        // the previous one.
        if (j % 10 == 0) store<int32_t>(d + 36, static_cast<int32_t>(j / 10));
        // Up to here 2,999,999 packets have been walked, so the report must not be there yet; the
        // walk that follows has to write it.
        if (j == kLastWalk) {
            EXPECT_FALSE(std::filesystem::exists("packets90.txt"));
        }
        walk(w, list, top);
    }
    EXPECT_TRUE(std::filesystem::exists("packets90.txt"));
}

TEST_F(RenderPacketCensus, CountsThreeMillionPacketsOnce) {
    const std::filesystem::path folder = census::fresh_folder("one");
    const test::ChildResult r = census::run_child("OneWalker", folder, L"1");
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    // The whole text is compared, so the order of the rows and the format of each number are part
    // of the test.
    EXPECT_EQ(census::read_file(folder / "packets90.txt"), census::expected_text());
    std::filesystem::remove_all(folder);
}

// A child: four threads walk lists of their own at once.
TEST_F(RenderPacketCensus, DISABLED_FourWalkers) {
    using namespace census;
    reset_world(0);
    const World& w = guest().world;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&w, t] {
            // The list is at the bottom of the thread's own block and the stack starts at its top,
            // so no thread touches another's memory.
            const uint64_t block = guest().scene.allocate(0x10000);
            const uint64_t list = block;
            store<uint64_t>(list, kMatrixPacketHandler);
            store<uint64_t>(list + 8, 0x7300000000 + t);
            store<uint64_t>(list + 16, kPlainHandler);
            store<uint64_t>(list + 24, 0);
            store<uint64_t>(list + 32, 0);
            // Four threads with 400,000 walks of two packets make 3,200,000, so the count is
            // reached while threads may still be walking.
            for (int k = 0; k < 400000; ++k) walk(w, list, block + 0x10000);
        });
    for (std::thread& t : threads) t.join();
}

TEST_F(RenderPacketCensus, FourWalkersShareOneExactCensus) {
    const std::filesystem::path folder = census::fresh_folder("four");
    const test::ChildResult r = census::run_child("FourWalkers", folder, L"1");
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    std::istringstream text(census::read_file(folder / "packets90.txt"));
    std::string line;
    ASSERT_TRUE(std::getline(text, line));
    // The lists contain no draw, so the draw count is zero however the threads interleave.
    EXPECT_EQ(line.rfind("packets 3000000, draws 0,", 0), 0u) << line;
    std::getline(text, line); // the runs
    std::getline(text, line);
    EXPECT_EQ(line, "function count avg_bytes");
    uint64_t total = 0;
    int handlers = 0;
    // The handler is read as text because it is printed in hex, and only the count is converted.
    for (std::string handler, count, average; text >> handler >> count >> average; ++handlers) {
        total += std::stoull(count);
        EXPECT_EQ(average, "16.0");
    }
    EXPECT_EQ(handlers, 2);
    // How the packets split between the two handlers depends on timing, but the sum must be exact:
    // a lost or doubled count would show here.
    EXPECT_EQ(total, 3000000u);
    std::filesystem::remove_all(folder);
}

// A child: a census whose file is a folder, so it cannot be written.
TEST_F(RenderPacketCensus, DISABLED_UnwritableFile) {
    using namespace census;
    reset_world(0);
    // A folder with the report's name makes opening the file fail.
    std::filesystem::create_directory("packets90.txt");
    const World& w = guest().world;
    const uint64_t list = w.packets();
    // 1000 packets take 16,000 bytes and run past the packet area over the upload area, which this
    // test does not use. The list ends at offset 0xC580, well below the stack.
    for (int k = 0; k < 1000; ++k) {
        store<uint64_t>(list + 16 * k, kPlainHandler);
        store<uint64_t>(list + 16 * k + 8, 0);
    }
    store<uint64_t>(list + 16 * 1000, 0);
    // 3100 walks make 3,100,000 packets. The last 100,000 come after the failure and would show a
    // message that is repeated.
    for (int k = 0; k < 3100; ++k) walk(w, list, w.stack_top());
}

TEST_F(RenderPacketCensus, AFileThatCannotBeOpenedIsReportedOnce) {
    const std::filesystem::path folder = census::fresh_folder("unwritable");
    const test::ChildResult r = census::run_child("UnwritableFile", folder, L"1");
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    const std::string line = "parallel90: cannot open packets90.txt";
    const size_t first = r.output.find(line);
    ASSERT_NE(first, std::string::npos) << r.output;
    // The search starts one character after the first match, so it finds only a second message.
    EXPECT_EQ(r.output.find(line, first + 1), std::string::npos) << r.output;
    std::filesystem::remove_all(folder);
}

namespace raw {

// The window ends in walk 201,598, counted from zero, so this leaves some walks beyond it and
// shows that the dump stops by itself.
constexpr uint64_t kWalks = 202000;
constexpr uint64_t kPerWalk = 5;
constexpr uint64_t kLongBytes = 200;
constexpr uint64_t kLongHandler = kUnlistedBase + 16;

// The list of walk j: a matrix packet pointing at j, an empty packet, the
// 16-byte packet it leaves in its place, a long one and a plain one.
struct List {
    uint64_t a, e, l, b;
};
List write_list(uint64_t at) {
    // The empty packet still needs 16 bytes of room, because its handler leaves a 16-byte packet
    // there. The long one therefore starts at 32.
    List s{at, at + 16, at + 32, at + 32 + kLongBytes};
    store<uint64_t>(s.a, kMatrixPacketHandler);
    store<uint64_t>(s.l, kLongHandler);
    store<uint64_t>(s.l + 8, kLongBytes);
    // Starts at 12 to keep the handler word and the 32-bit length at byte 8. The upper half of the
    // length word just stored is overwritten, which does no harm as only 32 bits of it are read.
    for (uint64_t k = 12; k < kLongBytes; ++k) store<uint8_t>(s.l + k, static_cast<uint8_t>(k));
    store<uint64_t>(s.b, census::kPlainHandler);
    store<uint64_t>(s.b + 8, 0x7300000000);
    store<uint64_t>(s.b + 16, 0);
    return s;
}
// Needed before every walk, because the empty handler has turned its packet into an ordinary one.
// Without this the next walk would have four packets and not five.
void arm(const List& s, uint64_t j) {
    store<uint64_t>(s.a + 8, j);
    store<uint64_t>(s.e, kEmptyHandler);
    store<uint64_t>(s.e + 8, kUnlistedBase);
}

// Each byte is mixed in by XOR and a multiplication that wraps at 64 bits, so the order of bytes
// counts. No bytes give the starting value.
uint64_t fnv(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0x14650fb0739d0383ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// A line has the packet's number, handler, length and hash, then its bytes in hex. The length and
// hash cover the whole packet but only the first 96 bytes are printed, so the long packet shows
// 192 digits and the length 200. An empty packet leaves a space at the end of the line.
std::string line_of(uint64_t c, uint64_t handler, const std::vector<uint8_t>& bytes) {
    char head[96];
    std::snprintf(head, sizeof head, "%llu %llx %llu %016llx ", (unsigned long long)c,
                  (unsigned long long)handler, (unsigned long long)bytes.size(),
                  (unsigned long long)fnv(bytes));
    std::string text = head;
    for (size_t k = 0; k < bytes.size() && k < 96; ++k) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", bytes[k]);
        text += two;
    }
    return text + "\n";
}

std::vector<uint8_t> le(std::initializer_list<uint64_t> words) {
    std::vector<uint8_t> v;
    for (uint64_t w : words)
        for (int k = 0; k < 8; ++k) v.push_back(static_cast<uint8_t>(w >> (8 * k)));
    return v;
}

// The window the dump holds: from the 200,000th matrix packet on, 8,000 lines.
std::string expected_text() {
    // Has to match what write_list stores: 16 bytes of handler and length, then a byte pattern
    // from byte 12 on that covers the upper half of the length.
    std::vector<uint8_t> longer = le({kLongHandler, kLongBytes});
    longer.resize(kLongBytes);
    for (uint64_t k = 12; k < kLongBytes; ++k) longer[k] = static_cast<uint8_t>(k);
    // Packets are numbered from zero, so the 200,000th matrix packet has the number 5 * 199,999 =
    // 999,995.
    const uint64_t start = kPerWalk * 199999;
    std::string text;
    for (uint64_t c = start; c < start + 8000; ++c) {
        // The quotient is the walk and so the value its matrix packet holds, and the remainder is
        // the place in the list. Packet 999,997 is the third of walk 199,999, the one put in place
        // of the empty packet.
        const uint64_t j = c / kPerWalk;
        switch (c % kPerWalk) {
        case 0:
            text += line_of(c, kMatrixPacketHandler, le({kMatrixPacketHandler, j}));
            break;
        case 1:
            text += line_of(c, kEmptyHandler, {});
            break;
        case 2:
            text += line_of(c, kUnlistedBase, le({kUnlistedBase, 16}));
            break;
        case 3:
            text += line_of(c, kLongHandler, longer);
            break;
        default:
            text += line_of(c, census::kPlainHandler, le({census::kPlainHandler, 0x7300000000}));
        }
    }
    return text;
}

} // namespace raw

// A child: the raw dump's walks.
TEST_F(RenderPacketCensus, DISABLED_RawDump) {
    reset_world(0);
    const World& w = guest().world;
    const raw::List s = raw::write_list(w.packets());
    for (uint64_t j = 0; j < raw::kWalks; ++j) {
        // Arms the list before the walk, as the walk uses it up.
        raw::arm(s, j);
        census::walk(w, s.a, w.stack_top());
    }
}

TEST_F(RenderPacketCensus, TheRawDumpHoldsItsWindow) {
    const std::filesystem::path folder = census::fresh_folder("raw");
    const test::ChildResult r = census::run_child("RawDump", folder, L"2");
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    const std::string got = census::read_file(folder / "packets90-raw.txt");
    const std::string want = raw::expected_text();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << got.substr(0, 400);
    // Looks at the expected text itself, so that an error common to the dump and the expectation
    // cannot hide how an empty packet is written.
    EXPECT_NE(want.find(" 7000412000 0 14650fb0739d0383 \n"), std::string::npos)
        << "an empty packet: the starting hash and no bytes";
    // Mode 2 writes the dump only, not the report of mode 1.
    EXPECT_FALSE(std::filesystem::exists(folder / "packets90.txt"));
    std::filesystem::remove_all(folder);
}

// ---- Many threads -----------------------------------------------------------------------

// Four threads walk skinning and draw packets natively while eight run the
// puzzle registry's hooks. The walkers record into the one command buffer
// the singleton names (its lock orders them) and race on one upload
// allocator word: every reservation and every command must land.
TEST_F(RenderPackets, ManyThreadsAtOnce) {
    test::PuzzleScene& scene = guest().scene;
    const uint64_t cb = fresh_command_buffer();
    reset_world(cb);
    // One recording spans the whole test; the walkers neither begin nor end it.
    nvn::begin_recording(cb);
    const World& w = guest().world;
    std::vector<test::PuzzleObject> all;
    // Objects are made before any thread starts, since make is for one thread at a time. Every
    // third is rigid, a rule the walkers use again to choose the packet's size.
    for (int k = 0; k < 256; ++k) all.push_back(scene.make(k % 3 == 0 ? 2 : 9, 0));
    constexpr int kWalks = 1500;
    std::atomic<uint64_t> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // A fixed seed gives each thread the same choices on every run, though not the same
            // timing against the others.
            std::mt19937 random(t);
            for (int step = 0; step < 1500; ++step) {
                const test::PuzzleObject& o = all[random() % all.size()];
                switch (random() % 4) {
                case 0:
                    puzzle_object_register(o.object);
                    break;
                case 1:
                    puzzle_object_reregister(o.object);
                    break;
                case 2:
                    // Taken one time in four within this case, so about one step in sixteen
                    // unregisters. The registry thus stays mostly filled while the walkers look
                    // objects up.
                    if (random() % 4 == 0) puzzle_object_unregister(o.object);
                    break;
                default:
                    scene.write_palette(o, random() % 3);
                    break;
                }
            }
        });
    // Room for every reservation of the run: the game resets its allocator
    // each frame, this run never does.
    store<uint64_t>(w.singleton() + kSingletonAllocator + kAllocatorMapped,
                    scene.allocate(4 * kWalks * 8 * 64 + 0x1000));
    // Read before the first walker starts, so that the final position can be worked out from them.
    const uint32_t alignment =
        load<uint32_t>(w.singleton() + kSingletonAllocator + kAllocatorAlignment);
    const uint32_t position =
        load<uint32_t>(w.singleton() + kSingletonAllocator + kAllocatorPosition);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            // The eight pairs of packets take 704 bytes at the bottom, and the walk's stack has
            // the rest.
            const uint64_t block = scene.allocate(0x20000);
            for (int walk = 0; walk < kWalks; ++walk) {
                uint64_t p = block;
                for (int k = 0; k < 8; ++k) {
                    const size_t index = random() % all.size();
                    const test::PuzzleObject& o = all[index];
                    // The index modulo 3 gives the same answer as when the objects were made: 1280
                    // bytes for a rigid one, 960 for the others.
                    const uint64_t packet = scene.packet(o, random() % 3, index % 3 == 0 ? 393 : 25,
                                                         index % 3 == 0 ? 1280 : 960);
                    // The walk steps straight from one packet to the next, so the scene's separate
                    // packets are copied into one unbroken list.
                    std::memcpy(reinterpret_cast<void*>(p), reinterpret_cast<const void*>(packet),
                                48);
                    store<uint64_t>(p + 8, w.job());
                    store<uint64_t>(p + 24, w.skin());
                    p += 48;
                    store<uint64_t>(p, kIndexedDrawHandler);
                    store<uint32_t>(p + 8, 1);
                    store<uint32_t>(p + 12, 4);
                    store<uint64_t>(p + 16, 0x7200004000);
                    store<uint32_t>(p + 32, 3);
                    store<int32_t>(p + 36, 0);
                    p += 40;
                }
                store<uint64_t>(p, 0);
                census::walk(w, block, block + 0x20000);
                // Adds 1 when a capture is still set after a walk. The registry threads do not
                // stop meanwhile, so this also holds for objects that change during a packet.
                served += read_puzzle_draw_record() != nullptr;
            }
        });
    // The list may be ended and read only when no thread can record any more.
    for (std::thread& t : threads) t.join();
    const nvn::CmdListRef list = nvn::test::end_and_peek(cb);
    size_t draws = 0, dispatches = 0;
    for (const Cmd& c : list->commands) {
        draws += c.op == op(CmdOp::DrawElements);
        dispatches += c.op == op(CmdOp::DispatchCompute);
    }
    // 4 threads, 1500 walks and 8 pairs make 48,000 of each command.
    EXPECT_EQ(draws, 4u * kWalks * 8u);
    EXPECT_EQ(dispatches, 4u * kWalks * 8u);
    EXPECT_TRUE(puzzle_object_registry().check().consistent);
    EXPECT_EQ(served.load(), 0u) << "every capture is cleared after its packet";
    // With alignment 64 the position ends at 0x80 + 48,000 * 64 = 3,072,128. If two threads had
    // taken the same reservation, it would fall short by 64.
    EXPECT_EQ(load<uint32_t>(w.singleton() + kSingletonAllocator + kAllocatorPosition),
              position + 4u * kWalks * 8u * reservation_size(alignment))
        << "every reservation landed";
}

} // namespace
} // namespace nx::fast
