// The engine front end's replacements against the game's own code: the same
// call, set up twice in the same memory, once through the bound translation
// (the dispatcher, the bridge and the host entries) and once through the
// module table, must leave the guest and the command list the same.
#include "nx/core/call_trace.h"
#include "nx/core/dispatch.h"
#include "nx/core/env_switch.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_binding.h"
#include "nx/fast/front_end_state.h"
#include "nx/nvn/cmd/engine_packets.h"
#include "nx/nvn/entry/entry_registry.h"
#include "tests/nx/nvn/cmd/recording_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_guest_pages.h"

#include "guest/guest_functions.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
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

constexpr uint64_t kSlotPage = 0x7000ccf000;
constexpr uint64_t kVariables = 0x7000ccfa00; // the game's entry variables, one per slot
constexpr uint64_t kCaller = 0x7000123450;    // LR at the front-end call

// Slot -> the entry whose stub its variable holds.
struct SlotEntry {
    uint64_t slot;
    const char* name;
};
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
};

uint64_t variable_of(uint64_t slot) {
    return kVariables + (slot - kSlotBufferMap);
}

// A pool over host memory and a buffer at 0x400 in it, made through the
// guest's own entries.
struct PoolAndBuffer {
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000);
    alignas(8) uint8_t pool[256] = {};
    alignas(8) uint8_t buffer[256] = {};
    uint64_t gpu = 0;

    static uint64_t call(const char* name, std::initializer_list<uint64_t> args) {
        GuestContext ctx{};
        unsigned k = 0;
        for (uint64_t a : args) ctx.x[k++] = a;
        fixture::call_indirect(&ctx, nvn::graphics_proc_address(name), kCaller);
        return ctx.x[0];
    }
    PoolAndBuffer() {
        alignas(8) uint8_t builder[64] = {};
        const uint64_t m = reinterpret_cast<uint64_t>(memory.data()), size = memory.size(),
                       flags = 0x9;
        std::memcpy(builder + 16, &m, 8);
        std::memcpy(builder + 24, &size, 8);
        std::memcpy(builder + 32, &flags, 8);
        call("nvnMemoryPoolInitialize", {addr(pool), reinterpret_cast<uint64_t>(builder)});
        gpu = call("nvnMemoryPoolGetBufferAddress", {addr(pool)});
        std::memset(builder, 0, sizeof builder);
        const uint64_t p = addr(pool), offset = 0x400, bytes = 0x200;
        std::memcpy(builder + 16, &p, 8);
        std::memcpy(builder + 24, &offset, 8);
        std::memcpy(builder + 32, &bytes, 8);
        call("nvnBufferInitialize", {addr(buffer), reinterpret_cast<uint64_t>(builder)});
    }
    static uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
};

uint64_t requests_total() {
    uint64_t n = 0;
    for (uint32_t k = 0; k < static_cast<uint32_t>(FrontEndRequest::Count); ++k)
        n += front_end_requests(static_cast<FrontEndRequest>(k));
    return n;
}

PoolAndBuffer& pool_and_buffer() {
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
    uint64_t stack_top() const { return at(0x2000 - 0x100); }
};

struct Row {
    const char* what;
    FrontEndFunction f;
    std::function<void(Arena&, GuestContext&)> set;
    // Claims about the native run's result, beside the comparison.
    std::function<void(const Arena&, const GuestContext&, const std::vector<Cmd>&)> check;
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
std::atomic<uint32_t> translation_runs{0};
GuestFunction original_helpers[kFrontEndHelperCount];
FrontEndTranslation original_translations[kFrontEndFunctionCount];

// Only the comparisons note traces; the threads of the stress test do not.
std::atomic<bool> noting{false};

void note_last_trace() {
    if (!noting.load()) return;
    CallTrace& t = call_trace();
    const uint32_t slot = host_thread_state().slot;
    trace_log.push_back(t.entry[slot].load());
    trace_log.push_back(t.caller_lr[slot].load());
    trace_log.push_back(t.x0[slot].load());
}

template <uint32_t H> void noting_helper(GuestContext* ctx) {
    note_last_trace();
    original_helpers[H](ctx);
}
template <uint32_t F> void counting_translation(GuestContext* ctx) {
    translation_runs.fetch_add(1);
    original_translations[F].function(ctx);
}

template <uint32_t... H> void wrap_helpers(std::integer_sequence<uint32_t, H...>) {
    const GuestContext none{};
    ((original_helpers[H] = front_end_helper(static_cast<FrontEndHelper>(H), &none),
      bind_front_end_helper(static_cast<FrontEndHelper>(H), &noting_helper<H>)),
     ...);
}
template <uint32_t... F> void wrap_translations(std::integer_sequence<uint32_t, F...>) {
    const GuestContext none{};
    ((original_translations[F] = front_end_translation(static_cast<FrontEndFunction>(F), &none),
      bind_front_end_translation(static_cast<FrontEndFunction>(F), &counting_translation<F>,
                                 original_translations[F].frame)),
     ...);
}

class FrontEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nvn::test::StandInDriver::install();
        pool_and_buffer();
        wrap_helpers(std::make_integer_sequence<uint32_t, kFrontEndHelperCount>());
        wrap_translations(std::make_integer_sequence<uint32_t, kFrontEndFunctionCount>());
    }
    void SetUp() override {
        ASSERT_TRUE(slots.ok());
        for (const SlotEntry& e : kSlotEntries) {
            store<uint64_t>(e.slot, variable_of(e.slot));
            store<uint64_t>(variable_of(e.slot), nvn::graphics_proc_address(e.name));
        }
    }

    // Sets up the arena and the context for the row, then calls `run`.
    Outcome run_row(const Row& row, const std::function<void(GuestContext*)>& run) {
        auto arena = std::make_unique<Arena>();
        std::memset(arena->bytes, 0xA5, sizeof arena->bytes);
        store<uint64_t>(arena->context() + kContextCommandBuffer, cb);
        store<uint64_t>(arena->context() + kContextDeviceHolder, arena->device_holder());
        store<uint64_t>(arena->device_holder(), 0x7100001000);
        store<uint64_t>(arena->engine_buffer() + kEngineBufferNvnBuffer,
                        PoolAndBuffer::addr(pool_and_buffer().buffer));
        GuestContext ctx{};
        for (int k = 0; k < 31; ++k) ctx.x[k] = 0x1000 + k;
        ctx.x[30] = kCaller;
        ctx.sp = arena->stack_top();
        ctx.nzcv = 0xA0000000;
        ctx.x[0] = arena->context();
        if (row.set) row.set(*arena, ctx);
        nvn::begin_recording(cb);
        trace_log.clear();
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

    Outcome run_translation(const Row& row) {
        return run_row(row, [&](GuestContext* ctx) {
            original_translations[static_cast<uint32_t>(row.f)].function(ctx);
        });
    }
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
};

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
    ASSERT_EQ(got.commands.size(), want.commands.size());
    for (size_t k = 0; k < got.commands.size(); ++k)
        EXPECT_EQ(std::memcmp(&got.commands[k], &want.commands[k], sizeof(Cmd)), 0)
            << "command " << k << " op " << int(got.commands[k].op);
    EXPECT_EQ(got.payloads, want.payloads);
}

std::vector<Row> rows();

// A row's set-up alone, for the tests that make their own claims.
Row setup_of(const Row& row) {
    return {row.what, row.f, row.set, nullptr};
}

std::vector<Row> rows() {
    const auto pair_at = [](Arena& a, uint64_t address) {
        store<uint64_t>(a.address_pair(), address);
        store<uint64_t>(a.address_pair() + 8, 0x77);
    };
    return {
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
             c.x[2] = 0b00110;
         },
         [](const Arena&, const GuestContext& c, const std::vector<Cmd>&) {
             EXPECT_EQ(c.x[1], 0u);
             EXPECT_EQ(c.x[2], 0b11000u);
         }},
        {"program, bits from the object", FrontEndFunction::BindProgram,
         [](Arena& a, GuestContext& c) {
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
}

TEST_F(FrontEnd, EveryFunctionLeavesWhatItsTranslationLeaves) {
    const int mode = read_front_end_mode();
    for (const Row& row : rows()) {
        const Outcome want = run_translation(setup_of(row));
        const uint32_t before = translation_runs.load();
        const uint64_t requests_before = requests_total();
        const Outcome got = run_table(row);
        expect_same(want, got, row.what);
        EXPECT_EQ(translation_runs.load() - before, mode == 0 ? 1u : 0u) << row.what;
        // The map buffer counts inside the buffer lookup, the others here.
        const uint64_t counted = row.f == FrontEndFunction::MapBuffer ? 0 : 1;
        EXPECT_EQ(requests_total() - requests_before, mode == 2 ? counted : 0u) << row.what;
    }
}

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
    retarget_next = front_end_helper(FrontEndHelper::PassThrough, nullptr);
    bind_front_end_helper(FrontEndHelper::PassThrough, &retargeting_pass_through);
    const Outcome want = run_translation(draw);
    SetUp();
    const uint32_t before = translation_runs.load();
    const Outcome got = run_table(draw);
    bind_front_end_helper(FrontEndHelper::PassThrough, retarget_next);
    expect_same(want, got, "retargeted");
    EXPECT_EQ(translation_runs.load() - before, read_front_end_mode() == 0 ? 1u : 0u);
    EXPECT_TRUE(got.commands.empty()) << "the dispatched call reached a guest function";
    // The stage-bits function's trace is the run's last.
    EXPECT_EQ(got.traces[got.traces.size() - 3],
              kFrontEndHelperAddresses[static_cast<uint32_t>(FrontEndHelper::StageBits)]);
}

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
    run_table(dispatch_row); // this thread has read the switch
    const int mode = read_front_end_mode();
    const auto saved = env::value("VORELIN_VULKAN_ENGINE_FRONT_END");
    SetEnvironmentVariableA("VORELIN_VULKAN_ENGINE_FRONT_END", mode == 0 ? "1" : "0");
    uint32_t before = translation_runs.load();
    std::thread([&] { run_table(dispatch_row); }).join();
    EXPECT_EQ(translation_runs.load() - before, mode == 0 ? 0u : 1u) << "the new thread's own read";
    before = translation_runs.load();
    run_table(dispatch_row);
    EXPECT_EQ(translation_runs.load() - before, mode == 0 ? 1u : 0u) << "this thread's first read";
    SetEnvironmentVariableA("VORELIN_VULKAN_ENGINE_FRONT_END", saved ? saved->c_str() : nullptr);
}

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

// Eight threads, each into its own command buffer: every call recorded once,
// in order, and the request counters advanced by exactly the calls made.
TEST_F(FrontEnd, ThreadsRecordTheirOwnListsExactly) {
    constexpr int kThreads = 8, kCalls = 10000;
    const std::vector<Row> all = rows();
    const Row& draw = all[4];
    const Row& texture = all[9];
    const uint64_t before = front_end_requests(FrontEndRequest::IndexedDraw) +
                            front_end_requests(FrontEndRequest::TextureHandle);
    std::atomic<int> wrong{0};
    std::mutex ending;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto arena = std::make_unique<Arena>();
            std::memset(arena->bytes, 0, sizeof arena->bytes);
            const uint64_t cb = nvn::test::new_command_buffer();
            store<uint64_t>(arena->context() + kContextCommandBuffer, cb);
            store<uint64_t>(arena->context() + kContextDeviceHolder, arena->device_holder());
            nvn::begin_recording(cb);
            for (int k = 0; k < kCalls; ++k) {
                GuestContext ctx{};
                ctx.x[30] = kCaller;
                ctx.sp = arena->stack_top();
                ctx.x[0] = arena->context();
                const Row& row = (k & 1) ? texture : draw;
                row.set(*arena, ctx);
                ctx.x[4] = (k & 1) ? ctx.x[4] : static_cast<uint64_t>(k + 1 + t);
                ctx.pc = front_end_address(row.f);
                dispatch(&ctx);
                if (ctx.sp != arena->stack_top()) wrong.fetch_add(1);
            }
            // Lists without command memory share one empty range, so one
            // thread's end retires the others' lists: each reads its own
            // before the next end.
            const std::lock_guard<std::mutex> lock(ending);
            const nvn::CmdListRef list = nvn::test::end_and_peek(cb);
            if (!list || list->commands.size() != static_cast<size_t>(kCalls)) {
                wrong.fetch_add(1000000);
                return;
            }
            for (int k = 0; k < kCalls && k < static_cast<int>(list->commands.size()); k += 2)
                if (list->commands[k].op != static_cast<uint8_t>(nvn::CmdOp::DrawElements))
                    wrong.fetch_add(1);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    const uint64_t after = front_end_requests(FrontEndRequest::IndexedDraw) +
                           front_end_requests(FrontEndRequest::TextureHandle);
    EXPECT_EQ(after - before, read_front_end_mode() == 2 ? uint64_t{kThreads} * kCalls : 0u);
}

// A descriptor that changes while its record operation reads it: the seam
// hands over a copy that another thread keeps rewriting.
alignas(64) nvn::EngineIndexedDraw shared_descriptor;
std::atomic<bool> rewriting{false};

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
    set_front_end_descriptor_seam(&shared_copy);
    std::thread([] {
        volatile int32_t* base = &shared_descriptor.base_vertex;
        while (!rewriting.load()) std::this_thread::yield();
        for (int32_t k = 0;; ++k) *base = k;
    }).detach();
    const Row draw = setup_of(rows()[4]);
    for (;;) run_table(draw); // one recording per call: the lists stay small
}

TEST(FrontEndVerifying, ADescriptorThatChangesEndsTheProcessWithTheRecordersText) {
    test::ChildOptions options;
    options.output = test::ChildOutput::capture;
    options.environment = {{L"VORELIN_VULKAN_ENGINE_FRONT_END", L"2"}};
    const test::ChildResult r =
        test::run_this_test(L"FrontEnd.DISABLED_ScenarioDescriptorRewrittenWhileRecorded", options);
    EXPECT_EQ(r.exit_code, 4u) << r.output;
    EXPECT_NE(r.output.find("Native engine indexed producer differs from SDK draw contract"),
              std::string::npos)
        << r.output;
}

} // namespace
} // namespace nx::fast
