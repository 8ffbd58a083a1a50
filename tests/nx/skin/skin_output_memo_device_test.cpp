// The skin-output memo through a replayed submission on the software driver
// with the gate open (the properties query wrapped to report the reference
// GPU): a skin whose palette a fast path replaced, then a morph of its
// output, both on the CPU; the morph's question finds the skin's output, the
// morph's own output is remembered, the write-back at submit confirms it and
// at the next submit the uniform readers' question on its first 12 bytes
// answers yes. Validation errors fail the test.
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/dispatch_replay.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/shader/spirv_rewrite.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/skin_output_memo.h"
#include "nx/skin/skin_programs.h"
#include "nx/skin/uniform_substitution.h"
#include "nx/skin/write_back.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/skin/device_fixture.h"
#include "tests/nx/skin/readback_pass.h"
#include "tests/nx/skin/reference_device.h"
#include "tests/nx/skin/skin_fixture_program.h"
#include "tests/nx/skin/skin_tables.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::test::images::OneShot;
using nx::test::skin::direct_dispatch;

// 256 KiB is 0x40000 bytes. The highest block, the deltas at 0x30000, needs 100 * 16 = 1600 bytes
// and so ends at 0x30640, inside the pool.
constexpr size_t kPoolBytes = 256 << 10;
alignas(4096) uint8_t g_memory[kPoolBytes];

// Offsets into g_memory. The CPU side adds them to the array, the bindings add them to
// pool_base(), and both must name the same block. The blocks must not overlap, or a dispatch's
// writes could change another's input.
constexpr uint64_t kArgs = 0x0, kMorphArgs = 0x100, kPalette = 0x1000, kSource = 0x2000,
                   kDestination = 0x18000, kDeltas = 0x30000;
// 100 is deliberately no multiple of 64: the dispatches below round up to two groups, 128
// invocations, so the count in the arguments block, not the group count, gives the 100 elements
// the record must show.
constexpr uint32_t kVertices = 100, kMatrices = 8;
constexpr uint32_t kComputeStage = 5;

// The static local installs the pool on the first call only; later calls return the same GPU base.
uint64_t pool_base() {
    static const uint64_t gpu = nx::test::install_host_pool(0x7330000000, g_memory);
    return gpu;
}

using nx::test::skin::start_submission;

// A fast path's smoothed palette: the same matrices from its own copy,
// which marks the dispatch as substituted.
std::vector<uint8_t> g_smoothed;
// The returned pointer is good until the next call, which reassigns g_smoothed. The matrices are
// unchanged, so what the replacement adds is the mark: a skin that nobody marked is noted as a
// write but not remembered.
const void* smoothed_palette(const void* palette, uint64_t size, uint64_t, uint64_t) {
    g_smoothed.assign(static_cast<const uint8_t*>(palette),
                      static_cast<const uint8_t*>(palette) + size);
    note_uniform_substitution();
    return g_smoothed.data();
}

// The program is read from the replay state at each call, so the test changes from skin to morph
// by assigning s.compute, with no need to install the hooks again.
SkinDispatchHooks device_hooks() {
    SkinDispatchHooks h = nx::test::skin::replay_dispatch_hooks();
    h.smooth_skin_palette = smoothed_palette;
    h.compute_program = [] { return replay_state().compute; };
    return h;
}

// Owns the device for one test and registers the two fixture programs as recognised. The rows are
// members, so they stay alive through TearDown, which puts empty lists in their place.
class MemoOnTheDevice : public nx::test::skin::DeviceTest {
protected:
    // The device comes first, and a fatal failure there ends the setup before anything uses it.
    // Memory, replay state and memo are then cleared, so that every record the test sees comes
    // from its own two dispatches.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(take_device());
        pool_base();
        std::memset(g_memory, 0, sizeof g_memory);
        fresh_replay();
        reset_skin_output_memo();
        start_submission();
        set_skin_dispatch_hooks(device_hooks());
        skin = nx::test::skin_fixture_program("00000000000000b2");
        morph = nx::test::morph_fixture_program("9ae85fe23552c4e8");
        // The digest is computed from the fixture's own words, so the row agrees with the program
        // that will be dispatched.
        skin_rows[0] = {"00000000000000b2",
                        spirv_word_digest(skin->words.data(), skin->words.size()),
                        false,
                        "NX_CPU_SKIN_NAN_POSITIONS",
                        {}};
        morph_rows[0] = {"9ae85fe23552c4e8",
                         spirv_word_digest(morph->words.data(), morph->words.size()),
                         32,
                         0,
                         {}};
        set_recognised_skin_programs_for_testing(skin_rows);
        set_recognised_morph_programs_for_testing(morph_rows);
    }
    void TearDown() override {
        set_recognised_skin_programs_for_testing({});
        set_recognised_morph_programs_for_testing({});
        set_skin_dispatch_hooks({});
        reset_compute_ranges();
        reset_skin_output_memo();
        release_device();
    }

    ShaderRecord* skin = nullptr;
    ShaderRecord* morph = nullptr;
    RecognisedSkinProgram skin_rows[1];
    RecognisedMorphProgram morph_rows[1];
};

TEST_F(MemoOnTheDevice, AMorphOfASubstitutedSkinIsRememberedAndConfirmedAtSubmit) {
    // Without the CPU paths no shadow and no record would appear, and every later check would fail
    // for a reason that has nothing to do with the memo.
    ASSERT_TRUE(cpu_compute_paths_supported()) << "the wrapped device opens the gate";
    const nx::test::SkinTable t = nx::test::make_skin_table(false, kVertices, kMatrices, 5, false);
    const uint64_t base = pool_base();
    std::memcpy(g_memory + kArgs, &t.n, 4);
    std::memcpy(g_memory + kPalette, t.palette.data(), t.palette.size() * 64);
    std::memcpy(g_memory + kSource, t.src.data(), t.src.size());
    std::memcpy(g_memory + kDestination, t.prior.data(), t.prior.size());
    // The morph's arguments block holds the vertex count in its first word and the weight in the
    // second; the deltas follow one another every 16 bytes.
    const float weight = 0.5f;
    std::memcpy(g_memory + kMorphArgs, &t.n, 4);
    std::memcpy(g_memory + kMorphArgs + 4, &weight, 4);
    for (uint32_t i = 0; i < kVertices; ++i) {
        const float delta[4] = {1, 2, 3, 0};
        std::memcpy(g_memory + kDeltas + 16 * i, delta, 16);
    }
    // 100 elements of 32 bytes make 3200, so the output runs from 0x18000 to 0x18c80, well short
    // of the deltas.
    const uint64_t output_bytes = uint64_t{kVertices} * 32;
    uint8_t* output = g_memory + kDestination;

    OneShot shot;
    ReplayState& s = replay_state();
    s.compute = skin;
    s.uniform[kComputeStage][0] = {base + kArgs, 16};
    s.storage[kComputeStage][0] = {base + kPalette, t.palette.size() * 64};
    s.storage[kComputeStage][1] = {base + kSource, t.src.size()};
    s.storage[kComputeStage][2] = {base + kDestination, output_bytes};
    // (100 + 63) / 64 gives 2 groups.
    dispatch_compute(shot.cb(), direct_dispatch((kVertices + 63) / 64));
    ASSERT_NE(find_shadow_at(output), nullptr) << "the skin ran on the CPU";
    ASSERT_EQ(skin_output_memo().records.size(), 1u) << "its output is remembered";

    // Drops the skin's bindings, so the morph sees only its own. The reference s still names the
    // live replay state.
    s = ReplayState{};
    s.compute = morph;
    s.uniform[kComputeStage][0] = {base + kMorphArgs, 16};
    s.storage[kComputeStage][0] = {base + kDeltas, 16 * kVertices};
    // Slot 1 is the very range the skin wrote, and the morph both reads and writes it. That is why
    // its question can find the skin's record and why its own output then replaces that record.
    s.storage[kComputeStage][1] = {base + kDestination, output_bytes};
    dispatch_compute(shot.cb(), direct_dispatch((kVertices + 63) / 64));
    EXPECT_TRUE(skin_dispatch_marks().memo_hit) << "the morph's input is the skin's output";
    ASSERT_EQ(skin_output_memo().records.size(), 1u);
    // A reference into the record list; it is used only before the write-back below, which may
    // change the list.
    const SkinOutputMemoRecord& morphed = skin_output_memo().records[0];
    EXPECT_EQ(morphed.start, reinterpret_cast<uintptr_t>(output));
    EXPECT_EQ(morphed.count, kVertices);
    EXPECT_EQ(morphed.pending, 1);
    const ShadowRecord shadow = find_shadow_at(output);
    ASSERT_NE(shadow, nullptr);
    // Keys hold the first 12 bytes of each element; this compares those of element 0 with the
    // shadow, since guest memory has not received the morph's bytes yet.
    EXPECT_EQ(std::memcmp(morphed.keys.data(), shadow->second.copy.host, 12), 0)
        << "the keys are the morph's bytes";
    shot.submit();

    WriteBackRegions regions;
    // Collecting also tells each pending record where its bytes lie in the shadow. This must
    // precede the write-back, which confirms a record by that location.
    collect_write_back_regions(regions);
    ASSERT_EQ(skin_output_memo().records.size(), 1u);
    EXPECT_NE(skin_output_memo().records[0].shadow_location, 0u);
    write_back_regions(regions);
    EXPECT_EQ(skin_output_memo().records[0].pending, 0) << "confirmed by the write-back";
    // The questions come after the reset, so they show that a confirmed record outlives the
    // submission that made it.
    reset_for_submit();
    start_submission();

    EXPECT_TRUE(skin_output_memo_hit(output, 12));
    // The last vertex starts at 32 * 99 = 3168. The question after this one asks for byte 12 of
    // element 0, the first byte its key does not cover, and must get no.
    EXPECT_TRUE(skin_output_memo_hit(output + 32 * (kVertices - 1), 12));
    EXPECT_FALSE(skin_output_memo_hit(output + 12, 1));
}

} // namespace
} // namespace nx::nvn::replay
