// The skinning dispatches offered to the CPU: recognition and its memo, each
// refusal in its place, the fused and the separate skin against the
// reference arithmetic, rejection tracing, over a host-memory upload ring
// and a guest area the test's own pool maps.
#include "nx/nvn/shader/shader_record.h"
#include "nx/skin/cpu_dispatch.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/skin_programs.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/skin/compute_written.h"
#include "tests/nx/skin/range_host.h"
#include "tests/nx/skin/skin_fixture_program.h"
#include "tests/nx/skin/skin_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace nx::nvn::replay {
namespace {

alignas(4096) uint8_t g_guest[2 << 20];

constexpr uint64_t kGpu = 0x4000000000ull;
// A GPU address whose host bytes sit at the top of the address space.
constexpr uint64_t kTopGpu = 0x7000000000ull;
constexpr uintptr_t kTopHost = ~uintptr_t{0} - 0xfff;

constexpr uint64_t kArgs = 0x0, kPalette = 0x1000, kSource = 0x50000, kDestination = 0x80000;

// What one case binds.
struct Bindings {
    uint64_t args_size = 16;
    uint64_t palette = kGpu + kPalette, palette_size = 8 * 64;
    uint64_t source = kGpu + kSource, source_size = 64 * 80;
    uint64_t destination = kGpu + kDestination, destination_size = 64 * 48;
    uint64_t pool_bytes = sizeof g_guest;
    uint64_t args_address = kGpu + kArgs;
    uint64_t presents = 0;
};
Bindings g_bound;

HostRange translate(uint64_t gpu) {
    if (gpu >= kTopGpu && gpu < kTopGpu + 0x1000) return {kTopHost + (gpu - kTopGpu), 1u << 20};
    if (gpu < kGpu || gpu - kGpu >= g_bound.pool_bytes) return {};
    return {reinterpret_cast<uintptr_t>(g_guest) + (gpu - kGpu), g_bound.pool_bytes - (gpu - kGpu)};
}

SkinDispatchHooks test_hooks() {
    SkinDispatchHooks h{};
    h.compute_uniform = [](uint32_t slot) {
        return slot == 0 ? BufferRange{g_bound.args_address, g_bound.args_size} : BufferRange{};
    };
    h.compute_storage = [](uint32_t slot) {
        switch (slot) {
        case 0:
            return BufferRange{g_bound.palette, g_bound.palette_size};
        case 1:
            return BufferRange{g_bound.source, g_bound.source_size};
        case 2:
            return BufferRange{g_bound.destination, g_bound.destination_size};
        default:
            return BufferRange{};
        }
    };
    h.gpu_address_to_host_range = translate;
    h.present_count = [] { return g_bound.presents; };
    return h;
}

constexpr SkinGateInputs kReferenceMachine{0x10de, 0x2b85, true, true};

SkinDispatchSwitches tracing(bool fuse) {
    SkinDispatchSwitches s;
    s.skin = true;
    s.fuse_validation = fuse;
    s.trace_rejections = true;
    return s;
}

ShaderRecord* skin_program(const std::string& key) {
    return nx::test::skin_fixture_program(key);
}

class SkinDispatch : public ::testing::Test {
public:
    void SetUp() override {
        host.install();
        reset_compute_ranges();
        range_flags().graphics_storage_written = false;
        std::memset(g_guest, 0, sizeof g_guest);
        g_bound = {};
        set_skin_dispatch_hooks(test_hooks());
        set_skin_dispatch_switches_for_testing(tracing(true), kReferenceMachine);
        program = skin_program("00000000000000a1");
        ASSERT_EQ(program->local_size[0], 64u);
        ASSERT_EQ(program->written_mask >> 2 & 1, 1u);
        rows[0] = {"00000000000000a1",
                   spirv_word_digest(program->words.data(), program->words.size()),
                   true,
                   "NX_CPU_SKIN_NAN_TANGENTS",
                   {}};
        rows[1] = {"00000000000000b2", rows[0].digest, false, "NX_CPU_SKIN_NAN_POSITIONS", {}};
        set_recognised_skin_programs_for_testing(rows);
        place(nx::test::make_skin_table(true, 64, 8, 7, false));
    }
    void TearDown() override {
        set_recognised_skin_programs_for_testing({});
        reset_compute_ranges();
        range_flags().graphics_storage_written = false;
        set_skin_dispatch_hooks({});
        host.uninstall();
    }
    // The table's palette, source and prior destination in the guest area,
    // its vertex count as the arguments word.
    void place(const nx::test::SkinTable& t) {
        table = t;
        std::memcpy(g_guest + kPalette, t.palette.data(), t.palette.size() * 64);
        std::memcpy(g_guest + kSource, t.src.data(), t.src.size());
        std::memcpy(g_guest + kDestination, t.prior.data(), t.prior.size());
        set_word(t.n);
    }
    void set_word(uint32_t word) { std::memcpy(g_guest + kArgs, &word, 4); }
    bool dispatch(uint32_t x = 1, uint32_t y = 1, uint32_t z = 1) {
        return dispatch_with(program, x, y, z);
    }
    static bool dispatch_with(const ShaderRecord* p, uint32_t x = 1, uint32_t y = 1,
                              uint32_t z = 1) {
        begin_compute_dispatch();
        return try_cpu_skin_dispatch(p, x, y, z);
    }
    const uint8_t* shadow_bytes() {
        const ShadowRecord r = find_shadow_at(g_guest + kDestination);
        return r ? r->second.copy.host : nullptr;
    }

    nx::test::HostRanges host;
    ShaderRecord* program = nullptr;
    RecognisedSkinProgram rows[2];
    nx::test::SkinTable table;
};

struct RejectCase {
    const char* name;
    std::function<void(SkinDispatch&, uint32_t (&groups)[3])> arrange;
    int reason; // -1: skinned on the CPU
};

TEST_F(SkinDispatch, EachDispatchIsSkinnedOrRefusedForItsReason) {
    auto float_at = [](uint64_t offset) { return reinterpret_cast<float*>(g_guest + offset); };
    const RejectCase cases[] = {
        {"plain", [](SkinDispatch&, uint32_t(&)[3]) {}, -1},
        {"groups 2^26", [](SkinDispatch&, uint32_t(&g)[3]) { g[0] = 1u << 26; }, 1},
        {"groups 2^26 - 1", [](SkinDispatch&, uint32_t(&g)[3]) { g[0] = (1u << 26) - 1; }, -1},
        {"groups y 2", [](SkinDispatch&, uint32_t(&g)[3]) { g[1] = 2; }, 1},
        {"arguments 3 bytes", [](SkinDispatch&, uint32_t(&)[3]) { g_bound.args_size = 3; }, 3},
        {"unmapped source",
         [](SkinDispatch&, uint32_t(&)[3]) { g_bound.source = kGpu + sizeof g_guest; }, 3},
        {"word 0", [](SkinDispatch& t, uint32_t(&)[3]) { t.set_word(0); }, 5},
        {"100 of 7,999 source bytes at 2 groups",
         [](SkinDispatch& t, uint32_t(&g)[3]) {
             g[0] = 2;
             t.set_word(100);
             g_bound.source_size = 7999;
             g_bound.destination_size = 100 * 48;
         },
         5},
        {"100 of 7,999 source bytes at 1 group",
         [](SkinDispatch& t, uint32_t(&)[3]) {
             t.set_word(100);
             g_bound.source_size = 7999;
         },
         -1},
        {"0x10000000 vertices, wrapping in 32 bits",
         [](SkinDispatch& t, uint32_t(&g)[3]) {
             g[0] = 4194304;
             t.set_word(0x10000000);
             g_bound.source_size = g_bound.destination_size = 0x10000000;
         },
         5},
        {"63-byte palette", [](SkinDispatch&, uint32_t(&)[3]) { g_bound.palette_size = 63; }, 6},
        {"262,208-byte palette",
         [](SkinDispatch&, uint32_t(&)[3]) { g_bound.palette_size = 262208; }, 6},
        {"262,144-byte palette",
         [](SkinDispatch&, uint32_t(&)[3]) { g_bound.palette_size = 262144; }, -1},
        {"misaligned source",
         [](SkinDispatch&, uint32_t(&)[3]) { g_bound.source = kGpu + kSource + 2; }, 7},
        {"source wrapping the address space",
         [](SkinDispatch&, uint32_t(&)[3]) { g_bound.source = kTopGpu; }, 7},
        {"destination over the source",
         [](SkinDispatch&, uint32_t(&)[3]) { g_bound.destination = kGpu + kSource + 80 * 63; }, 7},
        {"destination over the palette",
         [](SkinDispatch&, uint32_t(&)[3]) { g_bound.destination = kGpu + kPalette + 448; }, 7},
        {"destination inside a shadow",
         [](SkinDispatch&, uint32_t(&)[3]) {
             nx::test::insert_compute_written(g_guest + kDestination - 16, 64);
         },
         10},
        {"palette value above 2^30",
         [&](SkinDispatch&, uint32_t(&)[3]) { float_at(kPalette + 3 * 64 + 20)[0] = 2e9f; }, 11},
        {"joint index m",
         [](SkinDispatch& t, uint32_t(&)[3]) {
             reinterpret_cast<uint32_t*>(g_guest + kSource + 5 * 80 + 64)[1] = t.table.m();
         },
         12},
        {"NaN position w",
         [&](SkinDispatch&, uint32_t(&)[3]) {
             float_at(kSource + 7 * 80)[3] = std::numeric_limits<float>::quiet_NaN();
         },
         13},
        {"after a graphics storage write",
         [](SkinDispatch&, uint32_t(&)[3]) { note_graphics_storage_write(g_guest + 0x100000, 64); },
         0},
    };
    for (const bool fuse : {true, false}) {
        for (const RejectCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fuse ? " (fused)" : " (separate)"));
            TearDown();
            SetUp();
            set_skin_dispatch_switches_for_testing(tracing(fuse), kReferenceMachine);
            uint32_t groups[3] = {1, 1, 1};
            c.arrange(*this, groups);
            const SkinDispatchCounters before = skin_dispatch_counters();
            const bool skinned = dispatch(groups[0], groups[1], groups[2]);
            const SkinDispatchCounters& after = skin_dispatch_counters();
            EXPECT_EQ(after.considered, before.considered + 1);
            EXPECT_EQ(skinned, c.reason < 0);
            EXPECT_EQ(after.done, before.done + (c.reason < 0 ? 1 : 0));
            for (uint32_t k = 0; k < kSkinRejectReasons; ++k)
                EXPECT_EQ(after.rejections[k],
                          before.rejections[k] + (static_cast<int>(k) == c.reason ? 1 : 0))
                    << skin_reject_word(static_cast<SkinRejectReason>(k));
            if (c.reason >= 0) {
                EXPECT_EQ(shadow_bytes(), nullptr);
            }
        }
    }
}

TEST_F(SkinDispatch, BothPathsMatchTheReferenceArithmetic) {
    for (const bool tangents : {true, false}) {
        for (const bool fuse : {true, false}) {
            SCOPED_TRACE(std::string(tangents ? "tangent" : "plain") +
                         (fuse ? " fused" : " separate"));
            TearDown();
            SetUp();
            if (!tangents) program->key = "00000000000000b2";
            set_skin_dispatch_switches_for_testing(tracing(fuse), kReferenceMachine);
            place(nx::test::make_skin_table(tangents, 1000, 8, 11, false));
            g_bound.source_size = 1000 * table.in_stride();
            g_bound.destination_size = 1000 * table.out_stride();
            const uint64_t vertices = skin_dispatch_counters().vertices;
            ASSERT_TRUE(dispatch(16));
            EXPECT_EQ(skin_dispatch_counters().vertices, vertices + 1000);
            const std::vector<uint8_t> expected = nx::test::reference_output(table, 0);
            ASSERT_NE(shadow_bytes(), nullptr);
            EXPECT_EQ(std::memcmp(shadow_bytes(), expected.data(), expected.size()), 0);
            // Guest memory keeps its bytes until the write-back.
            EXPECT_EQ(std::memcmp(g_guest + kDestination, table.prior.data(), table.prior.size()),
                      0);
        }
    }
}

TEST_F(SkinDispatch, AFailedFusedSkinLeavesTheDestinationAlone) {
    reinterpret_cast<float*>(g_guest + kSource + 40 * 80)[0] = INFINITY;
    EXPECT_FALSE(dispatch());
    EXPECT_EQ(shadow_bytes(), nullptr);
    EXPECT_FALSE(range_has_compute_writes(g_guest + kDestination, 64 * 48));
    EXPECT_EQ(std::memcmp(g_guest + kDestination, table.prior.data(), table.prior.size()), 0);
}

TEST_F(SkinDispatch, ABindingPastItsPoolIsClampedToIt) {
    // The destination binding runs 4 KiB past the pool: the shadow stops where
    // the pool does.
    g_bound.pool_bytes = kDestination + 64 * 48;
    g_bound.destination_size = 64 * 48 + 4096;
    ASSERT_TRUE(dispatch());
    const ShadowRecord r = find_shadow_at(g_guest + kDestination);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->second.size, 64u * 48);

    // A skin that no longer fits in what the pool holds goes to the GPU.
    TearDown();
    SetUp();
    g_bound.pool_bytes = kDestination + 64 * 48 - 48;
    g_bound.destination_size = 64 * 48 + 4096;
    const uint64_t refused = skin_dispatch_counters().rejections[5];
    EXPECT_FALSE(dispatch());
    EXPECT_EQ(skin_dispatch_counters().rejections[5], refused + 1);
    EXPECT_EQ(shadow_bytes(), nullptr);
}

TEST_F(SkinDispatch, OnlyTheGamesExactProgramIsConsidered) {
    const uint64_t considered = skin_dispatch_counters().considered;
    ShaderRecord* tall = skin_program("00000000000000a1");
    tall->local_size[2] = 2;
    EXPECT_FALSE(dispatch_with(tall));
    ShaderRecord* changed = skin_program("00000000000000a1");
    changed->words[changed->words.size() / 2] ^= 1;
    EXPECT_FALSE(dispatch_with(changed));
    ShaderRecord* other_key = skin_program("00000000000000c3");
    EXPECT_FALSE(dispatch_with(other_key));
    EXPECT_EQ(skin_dispatch_counters().considered, considered);
    EXPECT_EQ(shadow_bytes(), nullptr);

    // A closed gate considers nothing, the game's program included.
    set_skin_dispatch_switches_for_testing(tracing(true), {0x10005, 0, true, true});
    EXPECT_FALSE(dispatch());
    EXPECT_EQ(skin_dispatch_counters().considered, considered);
}

TEST_F(SkinDispatch, TheSameProgramObjectIsAnsweredFromTheMemo) {
    ProgramMemo memo;
    const uint64_t digest = rows[0].digest;
    EXPECT_TRUE(match_recognised_program(program, rows[0].key, digest, memo));
    // Changed behind the memo's back, the same object keeps its verdict;
    // another object with those words is hashed and refused.
    program->words[5] ^= 1;
    EXPECT_TRUE(match_recognised_program(program, rows[0].key, digest, memo));
    ShaderRecord* copy = skin_program("00000000000000a1");
    copy->words = program->words;
    EXPECT_FALSE(match_recognised_program(copy, rows[0].key, digest, memo));
    EXPECT_EQ(memo.program, copy);
    // The memo never skips the key or local-size check.
    program->key = "00000000000000a2";
    EXPECT_FALSE(match_recognised_program(program, rows[0].key, digest, memo));
}

TEST(SkinDigest, IsFnv1aOverWholeWords) {
    EXPECT_EQ(spirv_word_digest(nullptr, 0), 0xcbf29ce484222325ull);
    // One word 0x80000001: the XOR takes all 32 bits, zero-extended.
    const uint32_t words[] = {0x80000001u};
    EXPECT_EQ(spirv_word_digest(words, 1),
              (0xcbf29ce484222325ull ^ 0x80000001ull) * 0x100000001b3ull);
}

// A process of its own: the four lines of a reason are the process's.
TEST_F(SkinDispatch, ATracedReasonPrintsFourLinesAndCountsOnward) {
    ASSERT_EQ(skin_dispatch_counters().rejection_lines[1], 0u);
    nx::nvn::test::StderrCapture capture;
    for (int k = 0; k < 5; ++k) EXPECT_FALSE(dispatch(1u << 26));
    EXPECT_EQ(skin_dispatch_counters().rejections[1], 5u);
    const uint64_t printed = skin_dispatch_counters().rejection_lines[1];
    EXPECT_EQ(printed, 4u);
    const std::string text = capture.text();
    const std::string line =
        "nvn: CPU skin rejected dispatch-shape shader 00000000000000a1 frame 0 "
        "groups 67108864x1x1 count 0 matrices 0 args=4000000000+10 "
        "src=4000050000+1400 palette=4000001000+200 dst=4000080000+c00 "
        "element 0";
    size_t found = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++found;
    EXPECT_EQ(found, printed);
}

TEST_F(SkinDispatch, TracingStartsAtItsFrame) {
    std::map<std::string, std::string> env;
    static std::map<std::string, std::string>* table = nullptr;
    table = &env;
    auto read = [](const char* name) -> std::optional<std::string> {
        const auto it = table->find(name);
        if (it == table->end()) return std::nullopt;
        return it->second;
    };
    const SkinDispatchSwitches off = read_skin_dispatch_switches(read);
    EXPECT_FALSE(off.trace_rejections);
    EXPECT_FALSE(off.skin);
    env = {{"NX_TRACE_CPU_SKIN_REJECT", "500"},
           {"NX_CPU_SKIN", "1x"},
           {"NX_CPU_SKIN_FUSE_VALIDATION", "1x"}};
    const SkinDispatchSwitches from_500 = read_skin_dispatch_switches(read);
    EXPECT_TRUE(from_500.skin);
    EXPECT_FALSE(from_500.fuse_validation);
    EXPECT_TRUE(from_500.trace_rejections);
    EXPECT_EQ(from_500.trace_from_present, 500u);

    set_skin_dispatch_switches_for_testing(from_500, kReferenceMachine);
    g_bound.presents = 499;
    EXPECT_FALSE(cpu_skin_reject_trace_active());
    const uint64_t counted = skin_dispatch_counters().rejections[1];
    EXPECT_FALSE(dispatch(1u << 26));
    EXPECT_EQ(skin_dispatch_counters().rejections[1], counted);
    g_bound.presents = 500;
    EXPECT_TRUE(cpu_skin_reject_trace_active());
    EXPECT_FALSE(dispatch(1u << 26));
    EXPECT_EQ(skin_dispatch_counters().rejections[1], counted + 1);

    env = {{"NX_TRACE_CPU_SKIN_REJECT", ""}};
    const SkinDispatchSwitches from_start = read_skin_dispatch_switches(read);
    EXPECT_TRUE(from_start.trace_rejections);
    EXPECT_EQ(from_start.trace_from_present, 0u);
    set_skin_dispatch_switches_for_testing(from_start, kReferenceMachine);
    g_bound.presents = 0;
    EXPECT_TRUE(cpu_skin_reject_trace_active());
}

TEST(SkinGate, OpensOnlyForTheReferenceDeviceWithFmaAndAvx) {
    EXPECT_TRUE(skin_gate_open(kReferenceMachine));
    EXPECT_FALSE(skin_gate_open({0x10005, 0, true, true})); // lavapipe
    EXPECT_FALSE(skin_gate_open({0x10de, 0x2b84, true, true}));
    EXPECT_FALSE(skin_gate_open({0x10de, 0x2b85, false, true}));
    EXPECT_FALSE(skin_gate_open({0x10de, 0x2b85, true, false}));
}

} // namespace
} // namespace nx::nvn::replay
