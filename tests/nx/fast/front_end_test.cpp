// The engine front end's replacements against the game's own code: the same
// call, set up twice in the same memory, once through the bound translation
// (the dispatcher, the bridge and the host entries) and once through the
// module table, must leave the guest and the command list the same.
#include "nx/core/call_trace.h"
#include "nx/core/dispatch.h"
#include "nx/core/env_switch.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_binding.h"
#include "nx/fast/front_end_frames.h"
#include "nx/fast/front_end_state.h"
#include "nx/fast/known_frame.h"
#include "nx/nvn/cmd/engine_packets.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/entry_registry.h"
#include "tests/nx/nvn/cmd/recording_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_guest_pages.h"

#include "guest/guest_functions.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nx::fast {
namespace {

using nvn::Cmd;
using nvn::CmdPayload;
using test::load;
using test::store;

// Runs engine front-end functions over identical guest state, once as the bound translation and
// once through the dispatcher, and compares what each run leaves. A Row prepares registers and
// arena records, run_row executes it between the start and end of a recording, and expect_same
// compares the two Outcomes. The suite wraps every helper and translation first, so
// translation_runs tells which path a call took. Variables, bindings and the environment switch
// are shared state: a test that changes one must put it back before the next run that relies on
// it.
constexpr uint64_t kSlotPage = 0x7000ccf000;
constexpr uint64_t kVariables = 0x7000ccfa00; // the game's entry variables, one per slot
constexpr uint64_t kCaller = 0x7000123450;    // LR at the front-end call

// Slot -> the entry whose stub its variable holds.
struct SlotEntry {
    uint64_t slot;
    const char* name;
};
// The raster toggles and the stencil setters are runs of adjacent 8-byte slots behind a single
// constant, so + 8 names the next slot of the run. Every slot used by a row needs an entry here or
// a store in SetUp, since SetUp fills the page from this table and the front end reaches an entry
// through slot, variable and stub in turn.
constexpr SlotEntry kSlotEntries[] = {
    {kSlotBufferMap, "nvnBufferMap"},
    {kSlotBufferGetAddress, "nvnBufferGetAddress"},
    {kSlotDispatchCompute, "nvnCommandBufferDispatchCompute"},
    {kSlotDrawArrays, "nvnCommandBufferDrawArrays"},
    {kSlotDrawElementsBaseVertex, "nvnCommandBufferDrawElementsBaseVertex"},
    {kSlotBindProgram, "nvnCommandBufferBindProgram"},
    {kSlotBindVertexBuffer, "nvnCommandBufferBindVertexBuffer"},
    {kSlotGetTextureHandle, "nvnDeviceGetTextureHandle"},
    {kSlotBindTexture, "nvnCommandBufferBindTexture"},
    {kSlotBindUniformBuffer, "nvnCommandBufferBindUniformBuffer"},
    {kSlotBindStorageBuffer, "nvnCommandBufferBindStorageBuffer"},
    {kSlotBindPolygonState, "nvnCommandBufferBindPolygonState"},
    {kSlotSetPolygonOffsetClamp, "nvnCommandBufferSetPolygonOffsetClamp"},
    {kSlotBindMultisampleState, "nvnCommandBufferBindMultisampleState"},
    {kSlotRasterToggles, "nvnCommandBufferSetSampleMask"},
    {kSlotRasterToggles + 8, "nvnCommandBufferSetDepthClamp"},
    {kSlotRasterToggles + 16, "nvnCommandBufferSetRasterizerDiscard"},
    {kSlotRasterToggles + 24, "nvnCommandBufferSetConservativeRasterEnable"},
    {kSlotBindBlendState, "nvnCommandBufferBindBlendState"},
    {kSlotBindColorState, "nvnCommandBufferBindColorState"},
    {kSlotBindChannelMaskState, "nvnCommandBufferBindChannelMaskState"},
    {kSlotSetBlendColor, "nvnCommandBufferSetBlendColor"},
    {kSlotBindDepthStencilState, "nvnCommandBufferBindDepthStencilState"},
    {kSlotStencilSetters, "nvnCommandBufferSetStencilMask"},
    {kSlotStencilSetters + 8, "nvnCommandBufferSetStencilValueMask"},
    {kSlotStencilSetters + 16, "nvnCommandBufferSetStencilRef"},
    {kSlotSetDepthBounds, "nvnCommandBufferSetDepthBounds"},
    {kSlotBindVertexAttribState, "nvnCommandBufferBindVertexAttribState"},
    {kSlotBindVertexStreamState, "nvnCommandBufferBindVertexStreamState"},
    {kSlotSetDepthRange, "nvnCommandBufferSetDepthRange"},
    {kSlotSetViewports, "nvnCommandBufferSetViewports"},
    {kSlotSetScissors, "nvnCommandBufferSetScissors"},
    {kSlotSetDepthRanges, "nvnCommandBufferSetDepthRanges"},
    {kSlotSetScissor, "nvnCommandBufferSetScissor"},
    {kSlotClearDepthStencil, "nvnCommandBufferClearDepthStencil"},
    {kSlotSetTexturePool, "nvnCommandBufferSetTexturePool"},
    {kSlotSetSamplerPool, "nvnCommandBufferSetSamplerPool"},
};
// The guest fixture the game's 0x7000ccf290 variable holds in these tests.
constexpr uint64_t kClearTarget = 0x70003303a0;

// The entry's stub as the driver's loader hands it out: the two toggles no
// driver implements are the traced placeholder.
uint64_t entry_stub(const char* name) {
    return nvn::graphics_get_proc_address(name, &nvn::traced_proc_stub);
}

uint64_t variable_of(uint64_t slot) {
    // Variables keep the spacing of their slots: the slot 8 bytes after kSlotBufferMap gets its
    // variable at 0x7000ccfa08. Slots and variables share one page of 0x1000 bytes, so a slot may
    // lie at most 0x5f8 bytes past kSlotBufferMap before its variable would leave the page.
    return kVariables + (slot - kSlotBufferMap);
}

// A pool over host memory and a buffer at 0x400 in it, made through the
// guest's own entries.
struct PoolAndBuffer {
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000);
    alignas(8) uint8_t pool[256] = {};
    alignas(8) uint8_t buffer[256] = {};
    uint64_t gpu = 0;

    // Places the arguments in X0 upwards in the order given, calls the entry as guest code would,
    // with kCaller in LR, and returns X0. The context starts at zero, so registers without an
    // argument hold 0.
    static uint64_t call(const char* name, std::initializer_list<uint64_t> args) {
        GuestContext ctx{};
        unsigned k = 0;
        for (uint64_t a : args) ctx.x[k++] = a;
        fixture::call_indirect(&ctx, nvn::graphics_proc_address(name), kCaller);
        return ctx.x[0];
    }
    // The builders are filled by byte offset: the pool takes memory, size and flags at 16, 24 and
    // 32, and the buffer takes pool, offset and size at the same places. The pool has to be
    // initialised first because the buffer's builder points to it. The buffer covers 0x400 to
    // 0x600 of the pool, which is why the rows expect the pool's base plus 0x400.
    PoolAndBuffer() {
        alignas(8) uint8_t builder[64] = {};
        const uint64_t m = reinterpret_cast<uint64_t>(memory.data()), size = memory.size(),
                       flags = 0x9;
        std::memcpy(builder + 16, &m, 8);
        std::memcpy(builder + 24, &size, 8);
        std::memcpy(builder + 32, &flags, 8);
        call("nvnMemoryPoolInitialize", {addr(pool), reinterpret_cast<uint64_t>(builder)});
        gpu = call("nvnMemoryPoolGetBufferAddress", {addr(pool)});
        // The same builder serves both calls, so the pool's values are cleared before the buffer's
        // are written.
        std::memset(builder, 0, sizeof builder);
        const uint64_t p = addr(pool), offset = 0x400, bytes = 0x200;
        std::memcpy(builder + 16, &p, 8);
        std::memcpy(builder + 24, &offset, 8);
        std::memcpy(builder + 32, &bytes, 8);
        call("nvnBufferInitialize", {addr(buffer), reinterpret_cast<uint64_t>(builder)});
    }
    static uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
};

// Adds up the requests of all kinds, so a test can check that a call was counted exactly once
// without naming the kind it falls under.
uint64_t requests_total() {
    uint64_t n = 0;
    for (uint32_t k = 0; k < static_cast<uint32_t>(FrontEndRequest::Count); ++k)
        n += front_end_requests(static_cast<FrontEndRequest>(k));
    return n;
}

PoolAndBuffer& pool_and_buffer() {
    // Built at the first call, which must come after the driver is installed because the
    // constructor goes through its entries. One object serves all tests, so the buffer's address
    // is the same in both runs of a comparison.
    static PoolAndBuffer p;
    return p;
}

// The engine's objects and the guest stack, in one block the test compares.
struct alignas(16) Arena {
    uint8_t bytes[0x2000];
    uint64_t at(uint64_t offset) const { return reinterpret_cast<uint64_t>(bytes) + offset; }
    uint64_t context() const { return at(0); }           // cmdbuf at 184, device holder at 8
    uint64_t device_holder() const { return at(0x200); } // holds the device pointer
    uint64_t engine_buffer() const { return at(0x100); } // NVN buffer at 8
    uint64_t result() const { return at(0x300); }
    uint64_t address_pair() const { return at(0x320); }
    uint64_t texture_id() const { return at(0x340); }
    uint64_t sampler_id() const { return at(0x344); }
    uint64_t program() const { return at(0x360); }
    uint64_t polygon() const { return at(0x400); }
    uint64_t blend() const { return at(0x440); }
    uint64_t blend_states() const { return at(0x480); }
    uint64_t depth_stencil() const { return at(0x500); }
    uint64_t layout() const { return at(0x540); }
    uint64_t attributes() const { return at(0x580); } // up to 40 x 4 bytes
    uint64_t streams() const { return at(0x640); }    // up to 40 x 8 bytes
    uint64_t viewport() const { return at(0x800); }
    uint64_t viewport_arrays() const { return at(0x840); }
    uint64_t clear() const { return at(0x900); }
    uint64_t pools() const { return at(0x940); }
    uint64_t stack_top() const { return at(0x2000 - 0x100); }
};

// set runs after run_row's defaults and can override them. Both functions may be empty: a row
// without a check relies on the comparison alone.
struct Row {
    const char* what;
    FrontEndFunction f;
    std::function<void(Arena&, GuestContext&)> set;
    // Claims about the native run's result, beside the comparison.
    std::function<void(const Arena&, const GuestContext&, const std::vector<Cmd>&)> check;
    // An argument or a target the native path does not take: the whole
    // translation runs in every mode.
    bool falls_back = false;
};

// What one run leaves: the registers, the memory, the list and the traces.
struct Outcome {
    GuestContext ctx;
    std::vector<uint8_t> arena;
    std::vector<Cmd> commands;
    std::vector<CmdPayload> payloads;
    std::vector<uint64_t>
        traces; // the last trace (entry, LR, X0) at each helper call and at the end
};

std::vector<uint64_t> trace_log;
// Counted by the wrappers bound in the table. run_translation calls the original directly and does
// not count, so a difference taken around run_table is the number of whole translations the
// dispatcher ran.
std::atomic<uint32_t> translation_runs{0};
GuestFunction original_helpers[kFrontEndHelperCount];
FrontEndTranslation original_translations[kFrontEndFunctionCount];

// Only the comparisons note traces; the threads of the stress test do not.
std::atomic<bool> noting{false};

// Appends three words, the entry, LR and X0 of this host thread's last trace. Tests therefore find
// the entry of the final trace at size() - 3. trace_log has no lock, so noting must stay off while
// several threads call helpers.
void note_last_trace() {
    if (!noting.load()) return;
    CallTrace& t = call_trace();
    const uint32_t slot = host_thread_state().slot;
    trace_log.push_back(t.entry[slot].load());
    trace_log.push_back(t.caller_lr[slot].load());
    trace_log.push_back(t.x0[slot].load());
}

// The helper's index is a template argument because a binding is a plain function pointer with no
// room for state. The trace is noted before the helper runs, so it records what the caller had
// traced up to that point.
template <uint32_t H> void noting_helper(GuestContext* ctx) {
    note_last_trace();
    original_helpers[H](ctx);
}
template <uint32_t F> void counting_translation(GuestContext* ctx) {
    translation_runs.fetch_add(1);
    original_translations[F].function(ctx);
}

// For each helper the original is saved before the wrapper is bound; the comma operator guarantees
// that order. In reverse, the wrapper would be saved as its own original and call itself without
// end, and running this a second time would do the same.
template <uint32_t... H> void wrap_helpers(std::integer_sequence<uint32_t, H...>) {
    const GuestContext none{};
    ((original_helpers[H] = front_end_helper(static_cast<FrontEndHelper>(H), &none),
      bind_front_end_helper(static_cast<FrontEndHelper>(H), &noting_helper<H>)),
     ...);
}
// The translation's frame is bound again together with the wrapper, so the replacements still find
// the frame they have to build on the guest stack.
template <uint32_t... F> void wrap_translations(std::integer_sequence<uint32_t, F...>) {
    const GuestContext none{};
    ((original_translations[F] = front_end_translation(static_cast<FrontEndFunction>(F), &none),
      bind_front_end_translation(static_cast<FrontEndFunction>(F), &counting_translation<F>,
                                 original_translations[F].frame)),
     ...);
}

class FrontEnd : public ::testing::Test {
protected:
    // The driver comes first, since the pool and buffer are made through its entries. The wrapping
    // belongs to the suite and not to SetUp because it may run only once.
    static void SetUpTestSuite() {
        nvn::test::StandInDriver::install();
        pool_and_buffer();
        wrap_helpers(std::make_integer_sequence<uint32_t, kFrontEndHelperCount>());
        wrap_translations(std::make_integer_sequence<uint32_t, kFrontEndFunctionCount>());
    }
    // Refills every slot and variable. Tests also call it between two runs, when the first has
    // rewritten a variable that the second must again find in its initial state.
    void SetUp() override {
        ASSERT_TRUE(slots.ok());
        for (const SlotEntry& e : kSlotEntries) {
            store<uint64_t>(e.slot, variable_of(e.slot));
            store<uint64_t>(variable_of(e.slot), entry_stub(e.name));
        }
        // This variable holds a guest function and not a driver entry, so it is filled apart from
        // the table.
        store<uint64_t>(kSlotClearTarget, variable_of(kSlotClearTarget));
        store<uint64_t>(variable_of(kSlotClearTarget), kClearTarget);
    }

    // Sets up the arena and the context for the row, then calls `run`.
    Outcome run_row(const Row& row, const std::function<void(GuestContext*)>& run) {
        Arena* const arena = arena_.get();
        // A fill other than zero makes a field that no set-up wrote recognisable, and gives both
        // runs the same content in stack bytes that neither of them writes.
        std::memset(arena->bytes, 0xA5, sizeof arena->bytes);
        store<uint64_t>(arena->context() + kContextCommandBuffer, cb);
        store<uint64_t>(arena->context() + kContextDeviceHolder, arena->device_holder());
        store<uint64_t>(arena->device_holder(), 0x7100001000);
        store<uint64_t>(arena->engine_buffer() + kEngineBufferNvnBuffer,
                        PoolAndBuffer::addr(pool_and_buffer().buffer));
        GuestContext ctx{};
        // Each register starts with a value of its own, X19 with 0x1013 for instance, so a
        // callee-saved register restored from the wrong stack slot shows in the comparison.
        for (int k = 0; k < 31; ++k) ctx.x[k] = 0x1000 + k;
        ctx.x[30] = kCaller;
        ctx.sp = arena->stack_top();
        // N and C are set and Z is clear, so the rows that expect 0x60000000, which is Z and C,
        // can tell that the function really left its own flags.
        ctx.nzcv = 0xA0000000;
        ctx.x[0] = arena->context();
        if (row.set) row.set(*arena, ctx);
        nvn::begin_recording(cb);
        trace_log.clear();
        // Tracing and noting cover only the call itself, so the set-up adds no words to the log.
        // The last trace is noted once more after the call, because the helpers note only what
        // precedes them.
        entry_trace_enabled = 1;
        noting = true;
        run(&ctx);
        note_last_trace();
        noting = false;
        entry_trace_enabled = 0;
        const nvn::CmdListRef list = nvn::test::end_and_peek(cb);
        Outcome o{ctx,
                  {arena->bytes, arena->bytes + sizeof arena->bytes},
                  list->commands,
                  list->payloads,
                  trace_log};
        if (row.check) row.check(*arena, ctx, o.commands);
        return o;
    }

    // Goes around the table and the counting wrapper, which makes this the reference run whatever
    // the switch says.
    Outcome run_translation(const Row& row) {
        return run_row(row, [&](GuestContext* ctx) {
            original_translations[static_cast<uint32_t>(row.f)].function(ctx);
        });
    }
    // Enters as a guest call would, by address through the dispatcher, so the switch and the
    // module table decide whether the replacement or the translation runs.
    Outcome run_table(const Row& row) {
        return run_row(row, [&](GuestContext* ctx) {
            ctx->pc = front_end_address(row.f);
            dispatch(ctx);
        });
    }

    test::FixedGuestPages slots{kSlotPage, 0x1000};
    // One command buffer for both runs of a comparison: its address is in
    // guest memory and registers.
    const uint64_t cb = nvn::test::new_command_buffer();
    // One arena for every run of a test: the stack and the objects' addresses
    // are in the registers and memory compared, so both runs of a comparison
    // must have them at the same place, whatever the heap did in between.
    const std::unique_ptr<Arena> arena_ = std::make_unique<Arena>();
};

// Compares what a caller may rely on after the call: the callee-saved registers with FP and LR,
// X0, SP and the flags, and X8 as well. The other registers are left out, since the calling
// convention lets a function leave anything in them. Commands are compared as raw bytes, so a
// difference in any field counts.
void expect_same(const Outcome& want, const Outcome& got, const char* what) {
    SCOPED_TRACE(what);
    for (int r = 19; r <= 30; ++r) EXPECT_EQ(got.ctx.x[r], want.ctx.x[r]) << "X" << r;
    EXPECT_EQ(got.ctx.x[0], want.ctx.x[0]);
    EXPECT_EQ(got.ctx.x[8], want.ctx.x[8]);
    EXPECT_EQ(got.ctx.sp, want.ctx.sp);
    EXPECT_EQ(got.ctx.sp_copy, want.ctx.sp_copy);
    EXPECT_EQ(got.ctx.nzcv, want.ctx.nzcv);
    EXPECT_TRUE(got.arena == want.arena) << "guest memory or the stack below SP differ";
    EXPECT_EQ(got.traces, want.traces);
    // Fatal, because the loop below indexes both lists with one count.
    ASSERT_EQ(got.commands.size(), want.commands.size());
    for (size_t k = 0; k < got.commands.size(); ++k)
        EXPECT_EQ(std::memcmp(&got.commands[k], &want.commands[k], sizeof(Cmd)), 0)
            << "command " << k << " op " << int(got.commands[k].op);
    EXPECT_EQ(got.payloads, want.payloads);
}

std::vector<Row> rows();

// A row's set-up alone, for the tests that make their own claims.
Row setup_of(const Row& row) {
    // Dropping the check keeps it away from the reference run, so its claims are tested only on
    // the run through the table.
    return {row.what, row.f, row.set, nullptr, row.falls_back};
}

std::vector<Row> fixed_state_rows();

// Row names made at run time; a deque keeps each one where it is.
const char* label(std::string text) {
    static std::deque<std::string> labels;
    return labels.emplace_back(std::move(text)).c_str();
}

uint8_t op_of(const Cmd& c) {
    return c.op;
}
std::vector<uint8_t> ops_of(const std::vector<Cmd>& list) {
    std::vector<uint8_t> ops;
    for (const Cmd& c : list) ops.push_back(op_of(c));
    return ops;
}
constexpr uint8_t op(nvn::CmdOp o) {
    return static_cast<uint8_t>(o);
}
uint32_t float_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
void store_float(uint64_t at, float f) {
    store<uint32_t>(at, float_bits(f));
}
void store_double(uint64_t at, double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    store<uint64_t>(at, b);
}

// State words every run of the test binary draws alike.
uint32_t random_word(uint32_t k) {
    // A new generator is seeded from k at each call, so the word depends on k alone and not on how
    // many were drawn before. Both runs of a comparison call the set-up separately and must get
    // the same words.
    std::mt19937 g(0x5eed + k);
    return static_cast<uint32_t>(g());
}

// Writes the polygon words, the three offset factors and the flags, then passes the record in X1.
// The conservative raster bit is not in this record but in the context's own flags, so it is given
// separately.
void set_polygon_record(Arena& a, GuestContext& c, uint8_t flags, uint8_t context_flags,
                        uint32_t word, uint32_t multisample) {
    store<uint32_t>(a.polygon(), word);
    store<uint32_t>(a.polygon() + kPolygonMultisample, multisample);
    store<uint32_t>(a.polygon() + kPolygonSampleMask, 0xF0F0);
    store_float(a.polygon() + kPolygonOffsetFactors, 1.5f);
    store_float(a.polygon() + kPolygonOffsetFactors + 4, -2.25f);
    store_float(a.polygon() + kPolygonOffsetFactors + 8, 0.125f);
    store<uint8_t>(a.polygon() + kPolygonFlags, flags);
    store<uint8_t>(a.context() + kContextFlags, context_flags);
    c.x[1] = a.polygon();
}

void set_blend_record(Arena& a, GuestContext& c, uint8_t count, uint32_t seed) {
    store<uint64_t>(a.blend() + kBlendStates, a.blend_states());
    // Each target has two state words, so a count of 3 fills six. With a count of 0 the array
    // keeps the arena's fill, and a path that read it anyway would record a command the other run
    // does not have.
    for (uint32_t k = 0; k < 2u * count; ++k)
        store<uint32_t>(a.blend_states() + 4 * k, random_word(seed + k));
    store<uint32_t>(a.blend() + kBlendChannelMasks, random_word(seed + 100));
    store<uint32_t>(a.blend() + kBlendColourState, random_word(seed + 101));
    for (uint32_t k = 0; k < 4; ++k) store_float(a.blend() + kBlendColour + 4 * k, 0.25f * k);
    store<uint8_t>(a.blend() + kBlendCount, count);
    c.x[1] = a.blend();
}

void set_depth_stencil_record(Arena& a, GuestContext& c, uint32_t w0, uint32_t w1, uint8_t flags) {
    store<uint32_t>(a.depth_stencil(), w0);
    store<uint32_t>(a.depth_stencil() + 4, w1);
    // Two of the values are wider than a byte on purpose: 0x1FF has to be recorded as 0xFF and
    // 0x180 as 0x80.
    const uint32_t values[4] = {0x1FF, 0x0F, 0x3C, 0x180};
    for (uint32_t k = 0; k < 4; ++k)
        store<uint32_t>(a.depth_stencil() + kDepthStencilValues + 4 * k, values[k]);
    store<uint8_t>(a.depth_stencil() + kDepthStencilFlags, flags);
    c.x[1] = a.depth_stencil();
}

void set_layout_record(Arena& a, GuestContext& c, uint32_t attributes, uint32_t streams,
                       uint32_t seed) {
    store<uint32_t>(a.layout() + kLayoutStreamCount, streams);
    store<uint32_t>(a.layout() + kLayoutAttributeCount, attributes);
    store<uint64_t>(a.layout() + kLayoutStreams, a.streams());
    store<uint64_t>(a.layout() + kLayoutAttributes, a.attributes());
    // All 40 entries are written whatever the counts say, so a layout that claims 40 has valid
    // entries beyond the 32 that are recorded.
    for (uint32_t k = 0; k < 40; ++k) {
        store<uint32_t>(a.attributes() + 4 * k, random_word(seed + k));
        store<uint32_t>(a.streams() + 8 * k, 16 + 4 * k);
        store<uint32_t>(a.streams() + 8 * k + 4, k & 3);
    }
    c.x[1] = a.layout();
}

// Near and far are stored as doubles while the viewport and the arrays for further viewports hold
// floats, so the function has to narrow the depth range before it records it.
void set_viewport_record(Arena& a, GuestContext& c, uint32_t count, double near_value,
                         double far_value) {
    store<uint64_t>(a.viewport() + kViewportArrays, a.viewport_arrays());
    store<uint32_t>(a.viewport() + kViewportCount, count);
    const float v[4] = {0.5f, 1.5f, 1280.0f, 720.0f};
    for (uint32_t k = 0; k < 4; ++k) store_float(a.viewport() + kViewport0 + 4 * k, v[k]);
    store_double(a.viewport() + kViewportNear, near_value);
    store_double(a.viewport() + kViewportFar, far_value);
    const int32_t r[4] = {4, 8, 640, 360};
    for (uint32_t k = 0; k < 4; ++k) store<int32_t>(a.viewport() + kScissor0 + 4 * k, r[k]);
    for (uint32_t k = 0; k < 20; ++k) store_float(a.viewport_arrays() + 4 * k, 2.0f + k);
    c.x[1] = a.viewport();
}

// Each 64-bit store holds two 32-bit values, low half first, so the rectangle reads 0x20, 0x10,
// 0x400, 0x300. Depth arrives in S0, the stencil value in X2 and the mode in X3. D8 gets a known
// pattern because the calling convention makes the function preserve it.
void set_clear_record(Arena& a, GuestContext& c, uint64_t mode) {
    store<uint64_t>(a.clear() + kClearRectangle, 0x0000001000000020);
    store<uint64_t>(a.clear() + kClearRectangle + 8, 0x0000030000000400);
    c.x[1] = a.clear();
    c.x[2] = 0x5A;
    c.x[3] = mode;
    c.v[0] = {float_bits(0.75f), 0};
    c.v[8] = {0x1122334455667788, 0x99};
}

void set_pool_record(Arena& a, GuestContext& c, uint8_t kind) {
    store<uint8_t>(a.pools() + kPoolKind, kind);
    store<uint64_t>(a.pools() + kPoolObject, 0x7300000080);
    c.x[1] = a.pools();
}

using nvn::CmdOp;

std::vector<Row> fixed_state_rows() {
    std::vector<Row> rows;
    // Each flag bit alone and all together, with the context's conservative
    // raster bit both ways.
    for (const uint8_t flags : {0x0, 0x1, 0x2, 0x4, 0x8, 0xF})
        for (const uint8_t context_flags : {0x00, 0x02}) {
            const char* name = label("polygon, flags " + std::to_string(flags) + ", context " +
                                     std::to_string(context_flags));
            rows.push_back({name, FrontEndFunction::SetPolygonState,
                            [=](Arena& a, GuestContext& c) {
                                set_polygon_record(a, c, flags, context_flags, 0x0001800D, 0x2);
                            },
                            [=](const Arena&, const GuestContext& c, const std::vector<Cmd>& list) {
                                std::vector<uint8_t> want = {
                                    op(CmdOp::BindPolygonState), op(CmdOp::SetPolygonOffsetClamp),
                                    op(CmdOp::BindMultisampleState), op(CmdOp::SetDepthClamp),
                                    op(CmdOp::SetRasterizerDiscard)};
                                ASSERT_EQ(ops_of(list), want);
                                // The record stores factor, units and clamp in the order 1.5,
                                // -2.25, 0.125, but the clamp comes first in the command, hence
                                // f[0] = 0.125.
                                EXPECT_EQ(list[1].f[0], 0.125f);
                                EXPECT_EQ(list[1].f[1], 1.5f);
                                EXPECT_EQ(list[1].f[2], -2.25f);
                                EXPECT_EQ(list[2].n, 1u);
                                // Both flags work inverted: a set bit 1 records depth clamp 0 and
                                // a set bit 2 records rasterizer discard 0. Flags 0xF therefore
                                // give 0 for both, and flags 0 give 1 for both.
                                EXPECT_EQ(list[3].n, (flags & 2) ? 0u : 1u);
                                EXPECT_EQ(list[4].n, (flags & 4) ? 0u : 1u);
                                // With bit 1 of the context flags set, the fourth toggle is called
                                // last and leaves its X0. Without it no such call is made, and X8
                                // still holds the flags byte that was tested.
                                if (context_flags & 2)
                                    EXPECT_EQ(c.x[0], 0u)
                                        << "after the conservative-raster placeholder";
                                else
                                    EXPECT_EQ(c.x[8], context_flags);
                            }});
        }
    // Random words have no result worked out by hand, so the row has no check and depends on both
    // runs recording the same command.
    rows.push_back({"polygon, random words", FrontEndFunction::SetPolygonState,
                    [](Arena& a, GuestContext& c) {
                        set_polygon_record(a, c, 0x1, 0x02, random_word(1), random_word(2));
                    },
                    nullptr});
    rows.push_back({"depth-stencil, random words", FrontEndFunction::SetDepthStencilState,
                    [](Arena& a, GuestContext& c) {
                        set_depth_stencil_record(a, c, random_word(40), random_word(41), 0);
                    },
                    nullptr});
    for (const uint8_t count : {0, 1, 3}) {
        const char* name = label("blend, " + std::to_string(count) + " targets");
        rows.push_back(
            {name, FrontEndFunction::SetBlendState,
             [=](Arena& a, GuestContext& c) { set_blend_record(a, c, count, 10 * count); },
             [=](const Arena&, const GuestContext&, const std::vector<Cmd>& list) {
                 // One blend command per target comes first, then three commands that do not
                 // depend on the count, so zero targets still record three.
                 std::vector<uint8_t> want(count, op(CmdOp::BindBlendState));
                 want.push_back(op(CmdOp::BindColorState));
                 want.push_back(op(CmdOp::BindChannelMaskState));
                 want.push_back(op(CmdOp::SetBlendColor));
                 EXPECT_EQ(ops_of(list), want);
             }});
    }
    // 0xF7 is every bit except 0x08, which shows that this bit alone decides whether the depth
    // bounds are recorded.
    for (const uint8_t flags : {0x00, 0x08, 0xF7}) {
        const char* name = label("depth-stencil, flags " + std::to_string(flags));
        rows.push_back(
            {name, FrontEndFunction::SetDepthStencilState,
             [=](Arena& a, GuestContext& c) {
                 set_depth_stencil_record(a, c, random_word(30 + flags), 0x76543210, flags);
             },
             [=](const Arena&, const GuestContext& c, const std::vector<Cmd>& list) {
                 std::vector<uint8_t> want = {op(CmdOp::BindDepthStencilState),
                                              op(CmdOp::SetStencilMask),
                                              op(CmdOp::SetStencilValueMask),
                                              op(CmdOp::SetStencilRef), op(CmdOp::SetStencilRef)};
                 if (!(flags & 8)) want.push_back(op(CmdOp::SetDepthBounds));
                 ASSERT_EQ(ops_of(list), want);
                 // (faces & 3, value & 255) per setter.
                 EXPECT_EQ(list[1].mask, 3u);
                 EXPECT_EQ(list[1].n, 0xFFu);
                 // The stencil reference is set once per face, with face mask 2 before face mask
                 // 1, and the second takes the record's 0x180 cut to 0x80.
                 EXPECT_EQ(list[3].mask, 2u);
                 EXPECT_EQ(list[4].mask, 1u);
                 EXPECT_EQ(list[4].n, 0x80u);
                 if (flags & 8) {
                     EXPECT_EQ(c.x[8], flags);
                 }
             }});
    }
    // 32 is the largest count recorded in full and 40 lies beyond it, so the expected n is 32 for
    // both.
    for (const uint32_t count : {0u, 3u, 32u, 40u}) {
        const char* name = label("vertex layout, " + std::to_string(count) + " states");
        rows.push_back(
            {name, FrontEndFunction::BindVertexLayout,
             [=](Arena& a, GuestContext& c) { set_layout_record(a, c, count, count, 50); },
             [=](const Arena&, const GuestContext&, const std::vector<Cmd>& list) {
                 ASSERT_EQ(list.size(), 2u);
                 EXPECT_EQ(list[0].n, std::min(count, 32u));
                 EXPECT_EQ(list[1].n, std::min(count, 32u));
             }});
    }
    for (const uint32_t count : {1u, 3u}) {
        const char* name = label("viewport, count " + std::to_string(count));
        rows.push_back(
            {name, FrontEndFunction::SetViewportScissor,
             [=](Arena& a, GuestContext& c) { set_viewport_record(a, c, count, 0.25, 0.75); },
             [](const Arena&, const GuestContext&, const std::vector<Cmd>& list) {
                 const std::vector<uint8_t> want = {
                     op(CmdOp::SetDepthRanges), op(CmdOp::SetViewports), op(CmdOp::SetScissors)};
                 EXPECT_EQ(ops_of(list), want) << "calls from index 1 record nothing";
             }});
    }
    for (const uint64_t mode : {1u, 2u, 3u}) {
        const char* name = label("clear, mode " + std::to_string(mode));
        rows.push_back({name, FrontEndFunction::ClearDepthStencil,
                        [=](Arena& a, GuestContext& c) { set_clear_record(a, c, mode); },
                        [=](const Arena&, const GuestContext& c, const std::vector<Cmd>& list) {
                            ASSERT_EQ(list.size(), 2u);
                            EXPECT_EQ(list[0].op, op(CmdOp::SetScissors));
                            EXPECT_EQ(list[0].i[2], 0x7fffffff);
                            EXPECT_EQ(list[1].op, op(CmdOp::ClearDepthStencil));
                            // Mode 1 clears depth alone, mode 2 stencil alone and mode 3 both. The
                            // command packs the stencil mask above the depth bit, which gives
                            // 0x0001, 0xFF00 and 0xFF01.
                            const uint32_t depth = mode == 2 ? 0 : 1;
                            const uint32_t stencil = mode == 1 ? 0 : 0xff;
                            EXPECT_EQ(list[1].mask, (stencil << 8) | depth);
                            EXPECT_EQ(list[1].f[0], 0.75f);
                            EXPECT_EQ(list[1].i[0], 0x5A);
                            EXPECT_EQ(c.nzcv, 0x60000000u);
                            EXPECT_EQ(c.v[8].lo, 0x1122334455667788u) << "D8 restored";
                        }});
    }
    // Modes outside 1 to 3 are left to the translation on every setting of the switch, which the
    // last field of the row declares.
    rows.push_back({"clear, mode 4", FrontEndFunction::ClearDepthStencil,
                    [](Arena& a, GuestContext& c) { set_clear_record(a, c, 4); }, nullptr, true});
    rows.push_back({"clear, mode 0", FrontEndFunction::ClearDepthStencil,
                    [](Arena& a, GuestContext& c) { set_clear_record(a, c, 0); }, nullptr, true});
    for (const uint8_t kind : {1, 2}) {
        const char* name = label("pools, kind " + std::to_string(kind));
        rows.push_back({name, FrontEndFunction::BindPools,
                        [=](Arena& a, GuestContext& c) { set_pool_record(a, c, kind); },
                        [=](const Arena&, const GuestContext& c, const std::vector<Cmd>& list) {
                            ASSERT_EQ(list.size(), 1u);
                            EXPECT_EQ(list[0].op, op(kind == 1 ? CmdOp::SetTexturePool
                                                               : CmdOp::SetSamplerPool));
                            EXPECT_EQ(c.nzcv, 0x60000000u);
                        }});
    }
    // A kind that is neither 1 nor 2 records nothing and goes to the translation.
    rows.push_back({"pools, kind 3", FrontEndFunction::BindPools,
                    [](Arena& a, GuestContext& c) { set_pool_record(a, c, 3); },
                    [](const Arena&, const GuestContext&, const std::vector<Cmd>& list) {
                        EXPECT_TRUE(list.empty());
                    },
                    true});
    return rows;
}

std::vector<Row> rows() {
    // The functions take a pointer to an address pair and pass on the address from its first word.
    // The second word gets a value of its own, so that taking it by mistake would show.
    const auto pair_at = [](Arena& a, uint64_t address) {
        store<uint64_t>(a.address_pair(), address);
        store<uint64_t>(a.address_pair() + 8, 0x77);
    };
    // The order is part of the interface: tests pick rows()[2] as the dispatch, rows()[4] as the
    // indexed draw and rows()[9] as the texture bind. A new row belongs after these, or the
    // indices have to be changed with it.
    const std::vector<Row> rows_of_ten{
        {"map buffer", FrontEndFunction::MapBuffer,
         [](Arena& a, GuestContext& c) { c.x[0] = a.engine_buffer(); },
         [](const Arena&, const GuestContext& c, const std::vector<Cmd>&) {
             EXPECT_EQ(c.x[0], reinterpret_cast<uint64_t>(pool_and_buffer().memory.data()) + 0x400);
         }},
        {"buffer address", FrontEndFunction::BufferAddress,
         [](Arena& a, GuestContext& c) {
             c.x[0] = a.engine_buffer();
             c.x[1] = a.result();
         },
         [](const Arena& a, const GuestContext& c, const std::vector<Cmd>&) {
             EXPECT_EQ(load<uint64_t>(a.result()), pool_and_buffer().gpu + 0x400);
             EXPECT_EQ(load<uint64_t>(a.result() + 8), 0u);
             EXPECT_EQ(c.x[0], pool_and_buffer().gpu + 0x400);
         }},
        {"dispatch", FrontEndFunction::Dispatch,
         [](Arena&, GuestContext& c) {
             // The upper half of X1 is set while the group count is 2, so the two runs agree only
             // if they treat the upper 32 bits alike.
             c.x[1] = 0xFFFFFFFF00000002;
             c.x[2] = 3;
             c.x[3] = 4;
         },
         nullptr},
        {"array draw", FrontEndFunction::DrawArrays,
         [](Arena&, GuestContext& c) {
             c.x[1] = 2; // the table's mode 3
             c.x[2] = 9; // count
             c.x[3] = 5; // first
         },
         [](const Arena&, const GuestContext& c, const std::vector<Cmd>& list) {
             EXPECT_EQ(c.x[1], 3u);
             EXPECT_EQ(c.x[2], 5u) << "first vertex in X2 at the NVN call";
             EXPECT_EQ(c.x[3], 9u) << "count in X3 at the NVN call";
             EXPECT_EQ(list.size(), 1u);
         }},
        {"indexed draw", FrontEndFunction::DrawIndexed,
         [pair_at](Arena& a, GuestContext& c) {
             pair_at(a, 0x5000);
             c.x[1] = 4;
             c.x[2] = 1;
             c.x[3] = a.address_pair();
             c.x[4] = 36;
             // The base vertex is a signed 32-bit value; -2 must reach the entry as 0xFFFFFFFE,
             // with the upper half of X5 clear.
             c.x[5] = static_cast<uint64_t>(-2);
         },
         [](const Arena&, const GuestContext& c, const std::vector<Cmd>& list) {
             EXPECT_EQ(c.x[4], 0x5000u);
             EXPECT_EQ(c.x[5], 0xFFFFFFFEu);
             EXPECT_EQ(list.size(), 1u);
         }},
        {"program, no object", FrontEndFunction::BindProgram,
         [](Arena&, GuestContext& c) {
             c.x[1] = 0;
             // The engine's stage bits are reordered for the driver: bits 1 and 2 become bits 3
             // and 4 here, while bits 0 and 4 become bits 0 and 1 in the row that takes the
             // caller's bits.
             c.x[2] = 0b00110;
         },
         [](const Arena&, const GuestContext& c, const std::vector<Cmd>&) {
             EXPECT_EQ(c.x[1], 0u);
             EXPECT_EQ(c.x[2], 0b11000u);
         }},
        {"program, bits from the object", FrontEndFunction::BindProgram,
         [](Arena& a, GuestContext& c) {
             // Bit 0 is the only flag left clear, and it selects the stage bits stored in the
             // object. The result is 0x12, and the caller's 0b00110 has no effect.
             store<uint8_t>(a.program() + kProgramFlags, 0xFE);
             store<uint32_t>(a.program() + kProgramStageBits, 0x12);
             store<uint64_t>(a.program() + kProgramNvnProgram, 0x7200000040);
             c.x[1] = a.program();
             c.x[2] = 0b00110;
         },
         [](const Arena&, const GuestContext& c, const std::vector<Cmd>&) {
             EXPECT_EQ(c.x[1], 0x7200000040u);
             EXPECT_EQ(c.x[2], 0x12u);
         }},
        {"program, bits from the caller", FrontEndFunction::BindProgram,
         [](Arena& a, GuestContext& c) {
             // With bit 0 set the object's 0x12 is ignored and the caller's 0b10001 is translated
             // to 0b00011.
             store<uint8_t>(a.program() + kProgramFlags, 0x01);
             store<uint32_t>(a.program() + kProgramStageBits, 0x12);
             store<uint64_t>(a.program() + kProgramNvnProgram, 0x7200000040);
             c.x[1] = a.program();
             c.x[2] = 0b10001;
         },
         [](const Arena&, const GuestContext& c, const std::vector<Cmd>&) {
             EXPECT_EQ(c.x[2], 0b00011u);
         }},
        {"vertex buffer", FrontEndFunction::BindVertexBuffer,
         [pair_at](Arena& a, GuestContext& c) {
             pair_at(a, 0x9000);
             c.x[1] = 3;
             c.x[2] = a.address_pair();
             c.x[3] = 0xBAD; // not read
             c.x[4] = 512;
         },
         [](const Arena&, const GuestContext& c, const std::vector<Cmd>&) {
             EXPECT_EQ(c.x[2], 0x9000u);
             EXPECT_EQ(c.x[3], 512u);
         }},
        {"texture", FrontEndFunction::BindTexture,
         [](Arena& a, GuestContext& c) {
             store<uint32_t>(a.texture_id(), 0x12345);
             store<uint32_t>(a.sampler_id(), 5);
             c.x[1] = 2;
             c.x[2] = 1;
             c.x[3] = a.texture_id();
             c.x[4] = a.sampler_id();
         },
         [](const Arena&, const GuestContext& c, const std::vector<Cmd>& list) {
             // The handle combines both ids, with the sampler above bit 20: (5 << 20) | 0x12345 =
             // 0x00512345.
             EXPECT_EQ(c.x[3], 0x00512345u);
             EXPECT_EQ(list.size(), 1u) << "the handle records nothing";
         }},
        {"uniform range", FrontEndFunction::BindUniformRange,
         [pair_at](Arena& a, GuestContext& c) {
             pair_at(a, 0x7000);
             c.x[1] = 2;
             c.x[2] = 2; // the table's stage 5
             c.x[3] = a.address_pair();
             c.x[4] = 256;
         },
         [](const Arena&, const GuestContext& c, const std::vector<Cmd>&) {
             EXPECT_EQ(c.x[1], 5u);
         }},
        {"storage range", FrontEndFunction::BindStorageRange,
         [pair_at](Arena& a, GuestContext& c) {
             pair_at(a, 0x7400);
             c.x[1] = 1;
             c.x[2] = 1;
             c.x[3] = a.address_pair();
             c.x[4] = 960;
         },
         nullptr},
    };
    std::vector<Row> all = rows_of_ten;
    for (Row& r : fixed_state_rows()) all.push_back(std::move(r));
    return all;
}

// The map buffer counts inside the buffer lookup and the fixed state inside
// their record operations; the others count here.
bool counts_own_requests(FrontEndFunction f) {
    switch (f) {
    case FrontEndFunction::MapBuffer:
    case FrontEndFunction::SetPolygonState:
    case FrontEndFunction::SetBlendState:
    case FrontEndFunction::SetDepthStencilState:
    case FrontEndFunction::BindVertexLayout:
    case FrontEndFunction::SetViewportScissor:
    case FrontEndFunction::ClearDepthStencil:
    case FrontEndFunction::BindPools:
        return false;
    default:
        return true;
    }
}

// The reference run uses the row without its check, then the table's run is checked and compared.
// The counters are read between the two runs, so they measure only the second.
TEST_F(FrontEnd, EveryFunctionLeavesWhatItsTranslationLeaves) {
    const int mode = read_front_end_mode();
    for (const Row& row : rows()) {
        const Outcome want = run_translation(setup_of(row));
        const uint32_t before = translation_runs.load();
        const uint64_t requests_before = requests_total();
        const Outcome got = run_table(row);
        expect_same(want, got, row.what);
        // With the switch at 0 every row goes to the translation; otherwise only rows marked as
        // falling back do. Requests are counted at 2 alone, and only when the replacement itself
        // ran.
        const bool translated = mode == 0 || row.falls_back;
        EXPECT_EQ(translation_runs.load() - before, translated ? 1u : 0u) << row.what;
        const uint64_t counted = counts_own_requests(row.f) ? 1 : 0;
        EXPECT_EQ(requests_total() - requests_before, mode == 2 && !translated ? counted : 0u)
            << row.what;
    }
}

// The replacement has to examine all its targets before it changes anything, because the
// translation then starts again from the function's entry. Had part of the work been done already,
// the stack, the traces or the commands would differ from the reference run.
TEST_F(FrontEnd, ATargetThatIsNotTheEntryRunsTheWholeTranslation) {
    const Row draw = setup_of(rows()[4]);
    ASSERT_EQ(draw.f, FrontEndFunction::DrawIndexed);
    // A guest function where the stub should be, then a slot naming no variable.
    store<uint64_t>(variable_of(kSlotDrawElementsBaseVertex),
                    kFrontEndHelperAddresses[static_cast<uint32_t>(FrontEndHelper::PassThrough)]);
    const Outcome want = run_translation(draw);
    uint32_t before = translation_runs.load();
    expect_same(want, run_table(draw), "variable holding a guest function");
    EXPECT_EQ(translation_runs.load() - before, 1u);

    // A zero here is the slot itself and not the variable's content, so the check must stop at the
    // first step and must not read through the slot.
    store<uint64_t>(kSlotBindTexture, 0);
    const GuestFrame* frame =
        original_translations[static_cast<uint32_t>(FrontEndFunction::BindTexture)].frame;
    // The game's own code would fault on the empty slot; a stand-in shows it ran.
    bind_front_end_translation(
        FrontEndFunction::BindTexture,
        [](GuestContext* ctx) {
            translation_runs.fetch_add(1);
            ctx->x[0] = 0x5107;
        },
        frame);
    before = translation_runs.load();
    const Outcome got = run_table(setup_of(rows()[9]));
    // The counting wrapper is bound again before the expectations, with the same frame as before,
    // so later tests get the binding the suite set up.
    bind_front_end_translation(
        FrontEndFunction::BindTexture,
        &counting_translation<static_cast<uint32_t>(FrontEndFunction::BindTexture)>, frame);
    EXPECT_EQ(translation_runs.load() - before, 1u);
    EXPECT_EQ(got.ctx.x[0], 0x5107u);
    EXPECT_TRUE(got.commands.empty());
}

// The index-buffer pass-through rewrites the draw's variable after the
// up-front check: that one call goes through the dispatcher, to whatever the
// variable holds now.
GuestFunction retarget_next;
void retargeting_pass_through(GuestContext* ctx) {
    store<uint64_t>(variable_of(kSlotDrawElementsBaseVertex),
                    kFrontEndHelperAddresses[static_cast<uint32_t>(FrontEndHelper::StageBits)]);
    retarget_next(ctx);
}

TEST_F(FrontEnd, ATargetRetargetedBeforeItsCallIsDispatched) {
    const Row draw = setup_of(rows()[4]);
    // What is saved here is the noting wrapper, not the bare helper, so the retargeting version
    // still adds the same trace words when it calls on.
    retarget_next = front_end_helper(FrontEndHelper::PassThrough, nullptr);
    bind_front_end_helper(FrontEndHelper::PassThrough, &retargeting_pass_through);
    const Outcome want = run_translation(draw);
    // The reference run has left the variable retargeted. Without this refill the second run would
    // already fail the up-front check and take the whole translation, which is a different case.
    SetUp();
    const uint32_t before = translation_runs.load();
    const Outcome got = run_table(draw);
    bind_front_end_helper(FrontEndHelper::PassThrough, retarget_next);
    expect_same(want, got, "retargeted");
    // The replacement keeps running and dispatches just the one call, so the count stays 0 unless
    // the switch selects the translation.
    EXPECT_EQ(translation_runs.load() - before, read_front_end_mode() == 0 ? 1u : 0u);
    EXPECT_TRUE(got.commands.empty()) << "the dispatched call reached a guest function";
    // The stage-bits function's trace is the run's last.
    EXPECT_EQ(got.traces[got.traces.size() - 3],
              kFrontEndHelperAddresses[static_cast<uint32_t>(FrontEndHelper::StageBits)]);
}

// The comparisons with the frames of the ten the replacements know, beside
// the function whose translation is bound with each.
const struct {
    // Functions with a known frame of their own are paired with the comparison for it; the two
    // range binds share one frame. The comparison is a template over the frame, so each entry is a
    // separate function behind a common pointer type.
    FrontEndFunction f;
    bool (*builds)(const GuestFrame&);
} kKnownFrames[] = {
    {FrontEndFunction::BufferAddress, &builds_as<kBufferAddressFunctionFrame>},
    {FrontEndFunction::DrawArrays, &builds_as<kArrayDrawFunctionFrame>},
    {FrontEndFunction::DrawIndexed, &builds_as<kIndexedDrawFunctionFrame>},
    {FrontEndFunction::BindProgram, &builds_as<kProgramBindFunctionFrame>},
    {FrontEndFunction::BindVertexBuffer, &builds_as<kVertexBufferFunctionFrame>},
    {FrontEndFunction::BindTexture, &builds_as<kTextureBindFunctionFrame>},
    {FrontEndFunction::BindUniformRange, &builds_as<kRangeBindFunctionFrame>},
    {FrontEndFunction::BindStorageRange, &builds_as<kRangeBindFunctionFrame>},
};

// A frame builds as a known one exactly when every field its prologue and
// epilogue read is the same; entries past its counts and padding are not read.
TEST(KnownFrame, BuildsAsOnlyWhatReadsTheSame) {
    // Each case changes a new copy of the indexed draw's frame. That frame has eight saves and
    // five kept registers, so saved[7] and kept[4] are the last entries that count, while saved[8]
    // and kept[5] lie just past the counts.
    const struct {
        const char* what;
        void (*change)(GuestFrame&);
        bool same;
    } cases[] = {
        {"itself", [](GuestFrame&) {}, true},
        {"size", [](GuestFrame& f) { f.size += 16; }, false},
        {"one save fewer", [](GuestFrame& f) { --f.saved_count; }, false},
        {"a saved register", [](GuestFrame& f) { f.saved[7].reg = 25; }, false},
        {"a slot", [](GuestFrame& f) { f.saved[0].slot = -72; }, false},
        {"one kept fewer", [](GuestFrame& f) { --f.kept_count; }, false},
        {"a kept source", [](GuestFrame& f) { f.kept[4].from = 6; }, false},
        {"a kept target", [](GuestFrame& f) { f.kept[0].to = 24; }, false},
        {"an entry past the saves",
         [](GuestFrame& f) {
             f.saved[8] = {25, -72};
         },
         true},
        {"an entry past the kept",
         [](GuestFrame& f) {
             f.kept[5] = {6, 24};
         },
         true},
        {"the call sites",
         [](GuestFrame& f) {
             f.calls[0] = {0x1234, 9};
         },
         true},
        {"padding", [](GuestFrame& f) { reinterpret_cast<uint8_t*>(&f.saved[3])[1] = 0xEE; }, true},
    };
    for (const auto& c : cases) {
        GuestFrame f = kIndexedDrawFunctionFrame;
        c.change(f);
        EXPECT_EQ(builds_as<kIndexedDrawFunctionFrame>(f), c.same) << c.what;
    }
}

// The fixture's translations are bound with the frames the replacements know,
// so the comparisons above run the replacements' unrolled frames.
TEST_F(FrontEnd, TheBoundFramesAreTheKnownOnes) {
    for (const auto& k : kKnownFrames) {
        EXPECT_TRUE(k.builds(*original_translations[static_cast<uint32_t>(k.f)].frame))
            << front_end_address(k.f);
        // Checks the flag recorded at binding as well as the comparison itself, since binding the
        // wrapped translation has to work out the same answer again.
        EXPECT_TRUE(front_end_translation(k.f, nullptr).frame_known) << front_end_address(k.f);
    }
}

// The replacements build the frame their translation is bound with, not only
// the one they know: with two saves' slots exchanged in the bound frame, the
// stack holds what the translation leaves with those two slots exchanged,
// and every register is restored from where that frame put it.
TEST_F(FrontEnd, ReplacementsBuildTheBoundFrame) {
    // With the switch at 0 no replacement runs, and the bound translation builds the frame it was
    // written with whatever frame is bound beside it.
    if (read_front_end_mode() == 0) GTEST_SKIP() << "the front end runs translated";
    const std::vector<Row> all = rows();
    for (const auto& k : kKnownFrames) {
        const Row* row = nullptr;
        for (const Row& r : all)
            if (r.f == k.f && !r.falls_back) {
                row = &r;
                break;
            }
        ASSERT_NE(row, nullptr);
        SCOPED_TRACE(row->what);
        const FrontEndTranslation bound = front_end_translation(k.f, nullptr);
        GuestFrame exchanged = *bound.frame;
        // The first two saves past FP and LR, or LR and X19 where there is one.
        const uint32_t a = exchanged.saved_count > 3 ? 2 : 1, b = a + 1;
        ASSERT_LT(b, exchanged.saved_count);
        // Only the slots change places and the registers keep their order, so each of the two
        // registers is saved where the other was and must be restored from there.
        std::swap(exchanged.saved[a].slot, exchanged.saved[b].slot);
        EXPECT_FALSE(k.builds(exchanged)) << "the exchange makes another frame";
        const Outcome want = run_translation(setup_of(*row));
        // The binding keeps a pointer to this local frame, so the old frame has to be bound again
        // before the loop body ends. Both assertions that could leave the body early come after
        // that.
        bind_front_end_translation(k.f, bound.function, &exchanged);
        EXPECT_FALSE(front_end_translation(k.f, nullptr).frame_known);
        const Outcome got = run_table(setup_of(*row));
        bind_front_end_translation(k.f, bound.function, bound.frame);
        std::vector<uint8_t> stack = want.arena;
        const size_t entry = 0x2000 - 0x100; // the arena's stack top
        // Slots are negative offsets from SP at entry, so adding one to the stack top's index
        // gives the place of the saved register. Exchanging the two 8-byte values turns the
        // reference stack into the one expected from the changed frame.
        std::swap_ranges(stack.begin() + entry + exchanged.saved[a].slot,
                         stack.begin() + entry + exchanged.saved[a].slot + 8,
                         stack.begin() + entry + exchanged.saved[b].slot);
        EXPECT_TRUE(got.arena == stack) << "the stack as the bound frame builds it";
        for (int r = 19; r <= 30; ++r) EXPECT_EQ(got.ctx.x[r], want.ctx.x[r]) << "X" << r;
        EXPECT_EQ(got.ctx.sp, want.ctx.sp);
        EXPECT_EQ(got.ctx.x[0], want.ctx.x[0]);
        EXPECT_EQ(got.traces, want.traces);
        ASSERT_EQ(got.commands.size(), want.commands.size());
        for (size_t c = 0; c < got.commands.size(); ++c)
            EXPECT_EQ(std::memcmp(&got.commands[c], &want.commands[c], sizeof(Cmd)), 0);
    }
}

// Returns a reference into the caller's vector. Callers that pass a temporary must copy the row
// within the same expression. A name that is not found fails the test and yields the first row, so
// the caller still has something to run.
const Row& row_named(const std::vector<Row>& all, const char* what) {
    for (const Row& r : all)
        if (std::string(r.what) == what) return r;
    ADD_FAILURE() << "no row " << what;
    return all.front();
}

// A toggle records as the entry its slot holds, wherever that is: with the
// depth clamp and the discard swapped and the sample mask in the last slot,
// the two are recorded the other way round and the sample mask's X0 = 0 is
// what the function returns.
TEST_F(FrontEnd, ARasterToggleRecordsAsTheEntryItsSlotHolds) {
    // Context flags 2 are needed here because otherwise the fourth toggle, whose slot is changed
    // below, would not be called.
    const Row polygon = setup_of(row_named(rows(), "polygon, flags 0, context 2"));
    const struct {
        uint64_t slot;
        const char* entry;
    } swapped[] = {{kSlotRasterToggles + 8, "nvnCommandBufferSetRasterizerDiscard"},
                   {kSlotRasterToggles + 16, "nvnCommandBufferSetDepthClamp"},
                   {kSlotRasterToggles + 24, "nvnCommandBufferSetSampleMask"}};
    for (const auto& s : swapped) store<uint64_t>(variable_of(s.slot), entry_stub(s.entry));
    const Outcome want = run_translation(polygon);
    const uint32_t before = translation_runs.load();
    const Outcome got = run_table(polygon);
    expect_same(want, got, "swapped toggles");
    EXPECT_EQ(translation_runs.load() - before, read_front_end_mode() == 0 ? 1u : 0u);
    // The first toggle and the last both hold the sample mask entry, which records nothing. Five
    // commands remain: three binds and setters ahead of the toggles, then the discard and the
    // clamp in their exchanged order.
    ASSERT_EQ(got.commands.size(), 5u);
    EXPECT_EQ(got.commands[3].op, static_cast<uint8_t>(nvn::CmdOp::SetRasterizerDiscard));
    EXPECT_EQ(got.commands[4].op, static_cast<uint8_t>(nvn::CmdOp::SetDepthClamp));
    EXPECT_EQ(got.ctx.x[0], 0u);
}

// The depth ranges' slot counts only when there are further viewports to
// set: unrecognised, it sends a count of 3 to the translation and leaves a
// count of 1 native.
TEST_F(FrontEnd, DepthRangesAreNeededOnlyForFurtherViewports) {
    const std::vector<Row> all = rows();
    store<uint64_t>(variable_of(kSlotSetDepthRanges),
                    kFrontEndHelperAddresses[static_cast<uint32_t>(FrontEndHelper::PassThrough)]);
    const bool native = read_front_end_mode() != 0;
    // A count of 3 runs translated on every setting, whereas a count of 1 does so only when the
    // switch is at 0.
    for (const auto& [what, translated] :
         {std::pair{"viewport, count 3", true}, std::pair{"viewport, count 1", !native}}) {
        const Row row = setup_of(row_named(all, what));
        const Outcome want = run_translation(row);
        const uint32_t before = translation_runs.load();
        expect_same(want, run_table(row), what);
        EXPECT_EQ(translation_runs.load() - before, translated ? 1u : 0u) << what;
    }
}

// The call through 0x7000ccf290 rewrites the clear's variable after the
// up-front check: the clear goes through the dispatcher to what the variable
// holds now, while the scissor before it stays native.
void retargeting_clear_target(GuestContext* ctx) {
    // Traces its own address as a guest function does on entry, so the trace logs of both runs
    // contain the call.
    fixture::trace_entry(ctx, 0x70003303c0);
    store<uint64_t>(variable_of(kSlotClearDepthStencil),
                    kFrontEndHelperAddresses[static_cast<uint32_t>(FrontEndHelper::StageBits)]);
}
// Registers the function at a guest address at start-up and for the life of the binary; a test
// uses it only after storing that address in the clear target's variable.
const fixture::GuestFunctions retargeting{{0x70003303c0, &retargeting_clear_target}};

TEST_F(FrontEnd, AClearRetargetedByTheEnginesOwnCallIsDispatched) {
    const Row clear = setup_of(row_named(rows(), "clear, mode 3"));
    store<uint64_t>(variable_of(kSlotClearTarget), 0x70003303c0);
    const Outcome want = run_translation(clear);
    SetUp();
    // SetUp has restored the clear's variable but also the usual clear target, so the retargeting
    // function must be stored a second time.
    store<uint64_t>(variable_of(kSlotClearTarget), 0x70003303c0);
    const uint32_t before = translation_runs.load();
    const Outcome got = run_table(clear);
    expect_same(want, got, "retargeted clear");
    EXPECT_EQ(translation_runs.load() - before, read_front_end_mode() == 0 ? 1u : 0u);
    ASSERT_EQ(got.commands.size(), 1u) << "the scissor only";
    EXPECT_EQ(got.commands[0].op, static_cast<uint8_t>(nvn::CmdOp::SetScissors));
    EXPECT_EQ(got.traces[got.traces.size() - 3],
              kFrontEndHelperAddresses[static_cast<uint32_t>(FrontEndHelper::StageBits)]);
}

// Near and far narrow under the guest's FPCR, and MXCSR is the caller's again.
TEST_F(FrontEnd, TheViewportsDepthRangeNarrowsUnderTheGuestsFpcr) {
    const Row viewport = row_named(rows(), "viewport, count 1");
    // These are the FPCR's rounding field at bits 22 and 23, where 2 means towards minus infinity,
    // and its flush-to-zero bit. As a float, 0.1 becomes 0x3DCCCCCD to nearest and 0x3DCCCCCC
    // downwards. 1e-40 is below the smallest normal float, so flushing gives zero and keeps the
    // sign.
    constexpr uint64_t kRModeDown = 2ull << 22, kFlushToZero = 1ull << 24;
    const struct {
        double value;
        uint64_t fpcr;
        uint32_t bits;
    } cases[] = {
        {0.1, kRModeDown, 0x3DCCCCCC},
        {0.1, 0, 0x3DCCCCCD},
        {1e-40, kFlushToZero, 0x00000000},
        {-1e-40, kFlushToZero, 0x80000000},
    };
    for (const auto& c : cases) {
        Row row = setup_of(viewport);
        // Captures the case by reference, which holds because the row is used only within this
        // pass of the loop.
        row.set = [&](Arena& a, GuestContext& ctx) {
            set_viewport_record(a, ctx, 1, c.value, c.value);
            ctx.fpcr = c.fpcr;
        };
        // The control bits: the exception flags are sticky and the
        // conversions may raise them.
        constexpr uint32_t kControl = ~0x3Fu;
        // The host's MXCSR carries the rounding and flush settings while the guest's are in force.
        // If the replacement left them changed, later arithmetic on this thread would round
        // differently.
        const uint32_t mxcsr = _mm_getcsr() & kControl;
        const Outcome want = run_translation(row);
        const Outcome got = run_table(row);
        EXPECT_EQ(_mm_getcsr() & kControl, mxcsr);
        expect_same(want, got, "fpcr");
        ASSERT_FALSE(got.commands.empty());
        EXPECT_EQ(float_bits(got.commands[0].f[0]), c.bits) << c.value << " fpcr " << c.fpcr;
        EXPECT_EQ(float_bits(got.commands[0].f[1]), c.bits);
    }
}

// Values outside 0 to 2 give the default 1 and not the nearest limit: both 7 and -2 read as 1.
// Text without a leading number reads as 0, and trailing characters are ignored. 4294967298 is
// 2^32 + 2, so cutting it to 32 bits before the range test would wrongly give 2.
TEST(FrontEndMode, ReadsTheSwitchAsAClampedInteger) {
    const struct {
        const char* text;
        int mode;
    } cases[] = {{nullptr, 1}, {"0", 0},   {"abc", 0},         {"1", 1}, {"2", 2},
                 {"7", 1},     {"-2", 1},  {"99999999999", 1}, {"", 0},  {" 2", 2},
                 {"2x", 2},    {"0x2", 0}, {"4294967298", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(parse_front_end_mode(c.text), c.mode) << (c.text ? c.text : "(unset)");
}

TEST_F(FrontEnd, AThreadReadsTheSwitchAtItsOwnFirstCall) {
    const Row dispatch_row = setup_of(rows()[2]);
    // Has to come before the change to the environment; otherwise this thread's first read would
    // take the new value and the last expectation would fail.
    run_table(dispatch_row); // this thread has read the switch
    const int mode = read_front_end_mode();
    const auto saved = env::value("VORELIN_VULKAN_ENGINE_FRONT_END");
    SetEnvironmentVariableA("VORELIN_VULKAN_ENGINE_FRONT_END", mode == 0 ? "1" : "0");
    uint32_t before = translation_runs.load();
    // Joined at once, because the new thread uses the fixture's only arena and command buffer.
    std::thread([&] { run_table(dispatch_row); }).join();
    EXPECT_EQ(translation_runs.load() - before, mode == 0 ? 0u : 1u) << "the new thread's own read";
    before = translation_runs.load();
    run_table(dispatch_row);
    EXPECT_EQ(translation_runs.load() - before, mode == 0 ? 1u : 0u) << "this thread's first read";
    // A null pointer removes the variable, so a switch that was unset before the test is unset
    // again and not left empty.
    SetEnvironmentVariableA("VORELIN_VULKAN_ENGINE_FRONT_END", saved ? saved->c_str() : nullptr);
}

// Starts from 7, a value the scope itself does not set, to show that the old value is put back and
// not merely cleared. The inner block is needed because the restore happens when the scope object
// is destroyed.
TEST(FrontEndVerifyFlag, IsTheCallersAgainOnReturn) {
    FrontEndThreadState& state = front_end_thread_state();
    state.verify[0] = 7;
    {
        const VerifyScope scope(state, FrontEndFamily::Buffers, 2);
        EXPECT_TRUE(scope.on());
        EXPECT_EQ(state.verify[0], 1u);
    }
    EXPECT_EQ(state.verify[0], 7u);
    state.verify[0] = 0;
}

// The native path's totals, beside the replacements' own counters.
std::vector<uint64_t> all_counters() {
    const nvn::EngineCounters e = nvn::engine_counters();
    std::vector<uint64_t> v = {
        requests_total(),           e.indexed_verified,      e.arrays_verified,
        e.compute_verified,         e.viewport_verified,     e.polygon_verified,
        e.blend_depth_verified,     e.attribute_requests,    e.stream_requests,
        e.texture_binding_requests, e.texture_pool_bindings, e.sampler_pool_bindings};
    for (uint64_t n : e.polygon_option_requests) v.push_back(n);
    return v;
}

// Eight threads, each into its own command buffer, each calling all 17
// functions in turn: every call recorded once, in order, and every counter
// advanced by exactly what the calls add up to.
TEST_F(FrontEnd, ThreadsRecordTheirOwnListsExactly) {
    constexpr int kThreads = 8, kCalls = 10000;
    const std::vector<Row> all = rows();
    // Holds pointers into all, which therefore must not change while the threads run. Rows that
    // fall back are skipped, so each function appears once and in its native form.
    std::vector<const Row*> cycle; // the first native row of each function
    for (uint32_t f = 0; f < kFrontEndFunctionCount; ++f)
        for (const Row& r : all)
            if (static_cast<uint32_t>(r.f) == f && !r.falls_back) {
                cycle.push_back(&r);
                break;
            }
    ASSERT_EQ(cycle.size(), kFrontEndFunctionCount);

    // Each row once on this thread: the ops it records and what it adds to
    // each counter.
    std::vector<std::vector<uint8_t>> ops(cycle.size());
    std::vector<std::vector<uint64_t>> gains(cycle.size());
    for (size_t k = 0; k < cycle.size(); ++k) {
        const std::vector<uint64_t> base = all_counters();
        ops[k] = ops_of(run_table(setup_of(*cycle[k])).commands);
        gains[k] = all_counters();
        // Turns the reading after the call into a difference, so gains holds what one call of the
        // row adds under the current setting of the switch.
        for (size_t c = 0; c < base.size(); ++c) gains[k][c] -= base[c];
    }
    std::vector<uint8_t> want;
    std::vector<uint64_t> gained(gains[0].size(), 0);
    // Builds the expected list exactly as a thread walks the cycle, by k modulo its length. With
    // 17 rows, 10000 calls are 588 full rounds and 4 more, so the first four functions are called
    // once more than the others.
    for (int k = 0; k < kCalls; ++k) {
        const std::vector<uint8_t>& o = ops[k % cycle.size()];
        want.insert(want.end(), o.begin(), o.end());
        for (size_t c = 0; c < gained.size(); ++c)
            gained[c] += kThreads * gains[k % cycle.size()][c];
    }

    const std::vector<uint64_t> before = all_counters();
    std::atomic<int> wrong{0};
    std::mutex ending;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Each thread writes its rows' records into an arena of its own; only the rows, the
            // pool's buffer and the guest page are shared.
            auto arena = std::make_unique<Arena>();
            std::memset(arena->bytes, 0, sizeof arena->bytes);
            const uint64_t cb = nvn::test::new_command_buffer();
            nvn::begin_recording(cb);
            for (int k = 0; k < kCalls; ++k) {
                GuestContext ctx{};
                store<uint64_t>(arena->context() + kContextCommandBuffer, cb);
                store<uint64_t>(arena->context() + kContextDeviceHolder, arena->device_holder());
                store<uint64_t>(arena->engine_buffer() + kEngineBufferNvnBuffer,
                                PoolAndBuffer::addr(pool_and_buffer().buffer));
                ctx.x[30] = kCaller;
                ctx.sp = arena->stack_top();
                ctx.x[0] = arena->context();
                const Row& row = *cycle[k % cycle.size()];
                row.set(*arena, ctx);
                ctx.pc = front_end_address(row.f);
                dispatch(&ctx);
                // A frame taken down wrongly shows in SP or LR at the very call that did it,
                // before the damage reaches the next one.
                if (ctx.sp != arena->stack_top() || ctx.x[30] != kCaller) wrong.fetch_add(1);
            }
            // Lists without command memory share one empty range, so one
            // thread's end retires the others' lists: each reads its own
            // before the next end.
            const std::lock_guard<std::mutex> lock(ending);
            const nvn::CmdListRef list = nvn::test::end_and_peek(cb);
            // A wrong list adds 1000000, more than the 80000 that register failures could reach
            // over all threads, so the total tells which kind occurred.
            if (!list || ops_of(list->commands) != want) wrong.fetch_add(1000000);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    const std::vector<uint64_t> after = all_counters();
    for (size_t c = 0; c < after.size(); ++c)
        EXPECT_EQ(after[c] - before[c], gained[c]) << "counter " << c;
    // Verifying, the replacements and the record operations count.
    if (read_front_end_mode() == 2) {
        EXPECT_GT(gained[0], 0u);
        EXPECT_GT(gained[6], 0u) << "blend/depth values verified";
    }
}

// A descriptor that changes while its record operation reads it: the seam
// hands over a copy that another thread keeps rewriting.
alignas(64) nvn::EngineIndexedDraw shared_descriptor;
std::atomic<bool> rewriting{false};

// Copies the real descriptor once, at the first call of the matching size, and only then raises
// the flag that releases the rewriting thread. From then on the recorder reads the shared copy,
// whose base vertex may change between its two reads.
const void* shared_copy(const void* descriptor, size_t size) {
    if (size == sizeof shared_descriptor && !rewriting.load()) {
        std::memcpy(&shared_descriptor, descriptor, size);
        rewriting = true;
    }
    return &shared_descriptor;
}

TEST_F(FrontEnd, DISABLED_ScenarioDescriptorRewrittenWhileRecorded) {
    // Only verifying reads a descriptor twice; otherwise this would never end.
    if (read_front_end_mode() != 2) GTEST_SKIP() << "runs with the switch at 2";
    // Neither the seam nor the detached thread is ever taken back, so this test needs a process of
    // its own and is disabled in ordinary runs.
    set_front_end_descriptor_seam(&shared_copy);
    std::thread([] {
        volatile int32_t* base = &shared_descriptor.base_vertex;
        while (!rewriting.load()) std::this_thread::yield();
        for (int32_t k = 0;; ++k) *base = k;
    }).detach();
    const Row draw = setup_of(rows()[4]);
    // Has no exit of its own: it repeats the draw until a verification sees two different values
    // and ends the process.
    for (;;) run_table(draw); // one recording per call: the lists stay small
}

TEST(FrontEndVerifying, ADescriptorThatChangesEndsTheProcessWithTheRecordersText) {
    test::ChildOptions options;
    options.output = test::ChildOutput::capture;
    options.environment = {{L"VORELIN_VULKAN_ENGINE_FRONT_END", L"2"}};
    // The child is started by the full test name, prefix included, so renaming the scenario means
    // changing this string too. The switch is set in the child's environment because the scenario
    // skips itself on any value but 2.
    const test::ChildResult r =
        test::run_this_test(L"FrontEnd.DISABLED_ScenarioDescriptorRewrittenWhileRecorded", options);
    // The exit code alone could come from another failure, so the message is required as well, and
    // the child's output is printed when either one does not match.
    EXPECT_EQ(r.exit_code, 4u) << r.output;
    EXPECT_NE(r.output.find("Native engine indexed producer differs from SDK draw contract"),
              std::string::npos)
        << r.output;
}

} // namespace
} // namespace nx::fast
