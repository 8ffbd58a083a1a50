// A recognised skin's smoothed palette through the replayed dispatches on the
// software driver with the gate open (the properties query wrapped to report
// the reference GPU). Two submissions a tick apart, the second on a fast
// frame a quarter into the new tick: the CPU skin of the 65-matrix palette is
// the reference arithmetic over the smoothed palette, its substitution mark
// keeps it off the asynchronous path and puts its output in the memo; and a
// GPU-run dispatch of the game's skin program that binds the same palette
// reads the smoothed bytes, copied back by the pass itself. The 28-matrix
// skin over a source whose digest the test installs is skinned over its
// blended rows the same way. Validation errors fail the tests.
#include "nx/core/transform_math.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/dispatch_replay.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/queue/replay_stamps.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/shader/spirv_rewrite.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/skin/async_skin_job.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/palette_smoothing.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/skin_output_memo.h"
#include "nx/skin/skin_programs.h"
#include "nx/skin/write_back.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/nvn/vulkan/host_buffer.h"
#include "tests/nx/skin/device_fixture.h"
#include "tests/nx/skin/readback_pass.h"
#include "tests/nx/skin/reference_device.h"
#include "tests/nx/skin/skin_fixture_program.h"
#include "tests/nx/skin/skin_tables.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::fast::ModelTransform;
using nx::test::images::OneShot;
using nx::test::skin::copy_bound_storage;
using nx::test::skin::direct_dispatch;

constexpr size_t kPoolBytes = 1 << 20;
// This is the tests' whole guest memory, 1 MiB aligned to 4096 bytes. Tests write it directly
// through host offsets, while bindings reach the same bytes through pool_base.
alignas(4096) uint8_t g_memory[kPoolBytes];

// These offsets serve both g_memory and the GPU base, and the regions must not overlap. The
// largest palette is 65 * 64 = 4160 bytes (0x1040), so it ends at 0x2040, below the readback area
// at 0x3000.
constexpr uint64_t kArgs = 0x0, kPalette = 0x1000, kReadback = 0x3000, kSource = 0x10000,
                   kDestination = 0x60000;
constexpr uint32_t kComputeStage = 5;

uint64_t pool_base() {
    // The static makes the installation happen once per process; later tests get the same base
    // address back.
    static const uint64_t gpu = nx::test::install_host_pool(0x7340000000, g_memory);
    return gpu;
}

// A skeleton whose root (matrix 7) turns about z between the two ticks, the
// other bones hanging off it.
std::vector<ModelTransform> pose(float degrees, float x) {
    std::vector<ModelTransform> p(kSkinAMatrices);
    const double r = degrees * 3.14159265358979 / 180;
    const float c = float(std::cos(r)), s = float(std::sin(r));
    // Matrices are stored row by row with the translation in elements 3, 7 and 11, so this root
    // stands at (x, 1, 2).
    p[kSkinARoot] = {{c, -s, 0, x, s, c, 0, 1, 0, 0, 1, 2, 0, 0, 0, 1}};
    for (uint32_t i = 0; i < kSkinAMatrices; ++i) {
        if (i == kSkinARoot) continue;
        // The local offset depends on the bone's index alone, not on the pose's angle or position,
        // so between two poses the skeleton moves as one rigid body about its root.
        const ModelTransform local{
            {1, 0, 0, 0.02f * float(i), 0, 1, 0, 0.01f * float(i), 0, 0, 1, 0.1f, 0, 0, 0, 1}};
        nx::fast::compose_affine_3x4(p[kSkinARoot], local, p[i]);
    }
    return p;
}

// The game's plain skin program key, on the test's readback pass: the GPU
// dispatch whose storage slot 0 the buffer sources recognise.
const ShaderRecord* skin_keyed_readback() {
    // The record is made on the first call and shared afterwards. The lambda maps each binding
    // number to itself.
    static const ShaderRecord* made = nx::test::skin::keyed_readback_program(
        "eb49fe48c6f84ebf", [](uint32_t binding) { return static_cast<int32_t>(binding); });
    return made;
}

// The replay, the tracker, the memo and the recognised programs are process-wide, so this fixture
// sets them up before each test and puts them back afterwards. A test fills g_memory itself, then
// calls bind_skin and dispatches.
class SmoothedPaletteOnTheDevice : public nx::test::skin::DeviceTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(take_device());
        pool_base();
        // The array outlives each test, so it is zeroed to keep one test's output from passing for
        // the next one's.
        std::memset(g_memory, 0, sizeof g_memory);
        fresh_replay();
        reset_skin_output_memo();
        palette_tracker().reset();
        // The asynchronous path is switched on so that a skin staying off it is a decision about
        // that dispatch and not just the path being disabled.
        set_async_cpu_skin_for_testing(true);
        nx::test::skin::start_submission();
        SkinDispatchHooks h = nx::test::skin::replay_dispatch_hooks();
        // The hook reads the replay state at the moment it is called, so it reports whichever
        // program was bound last.
        h.compute_program = [] { return replay_state().compute; };
        set_skin_dispatch_hooks(h);
        skin = nx::test::skin_fixture_program("00000000000000b2");
        tangent_skin = nx::test::skin_fixture_program("00000000000000a1");
        const uint64_t digest = spirv_word_digest(skin->words.data(), skin->words.size());
        rows[0] = {"00000000000000b2", digest, false, "NX_CPU_SKIN_NAN_POSITIONS", {}};
        rows[1] = {"00000000000000a1", digest, true, "NX_CPU_SKIN_NAN_TANGENTS", {}};
        set_recognised_skin_programs_for_testing(rows);
    }
    // Besides undoing SetUp, this clears what only a test body installs, such as skin B's source
    // digests and the slots built from them. The device is released after all other state has been
    // reset.
    void TearDown() override {
        set_recognised_skin_programs_for_testing({});
        set_skin_dispatch_hooks({});
        set_async_cpu_skin_for_testing(false);
        palette_tracker().reset();
        set_skin_b_source_digests_for_testing({});
        skin_b_slot_table().clear();
        skin_b_slot_history().clear();
        stamp_replay_thread(0, 0);
        reset_compute_ranges();
        reset_skin_output_memo();
        release_device();
    }

    // Only the program and the address ranges are set here. The bytes behind them must already be
    // in g_memory, and the table's palette contributes its size but not its contents.
    void bind_skin(const nx::test::SkinTable& t) {
        const uint64_t base = pool_base();
        ReplayState& s = replay_state();
        // Assigning a fresh state drops every binding of the previous dispatch, so nothing left
        // over can reach the next one.
        s = ReplayState{};
        s.compute = t.tangents ? tangent_skin : skin;
        // The range is 16 bytes although the tests write just the 4-byte vertex count; the rest
        // stays zero from SetUp.
        s.uniform[kComputeStage][0] = {base + kArgs, 16};
        // Each matrix is 64 bytes, so 65 matrices bind 4160 bytes and 28 bind 1792.
        s.storage[kComputeStage][0] = {base + kPalette, t.palette.size() * 64};
        s.storage[kComputeStage][1] = {base + kSource, t.src.size()};
        s.storage[kComputeStage][2] = {base + kDestination, t.prior.size()};
    }

    ShaderRecord* skin = nullptr;
    ShaderRecord* tangent_skin = nullptr;
    RecognisedSkinProgram rows[2];
};

TEST_F(SmoothedPaletteOnTheDevice, TheCpuSkinAndTheGpuReadTheSmoothedPalette) {
    ASSERT_TRUE(cpu_compute_paths_supported()) << "the wrapped device opens the gate";
    nx::test::SkinTable t =
        nx::test::make_skin_table(false, kSkinAVertices, kSkinAMatrices, 7, false);
    // The root turns from 0 to 40 degrees and moves from x = 1 to x = 3, so a quarter of the way
    // along it stands at x = 1.5.
    const std::vector<ModelTransform> before = pose(0, 1), after = pose(40, 3);
    std::memcpy(g_memory + kArgs, &t.n, 4);
    std::memcpy(g_memory + kSource, t.src.data(), t.src.size());
    std::memcpy(g_memory + kDestination, t.prior.data(), t.prior.size());
    uint8_t* destination = g_memory + kDestination;

    // The tick before, on a fast frame.
    stamp_replay_thread(1, nx::pace::make_pacing_word(1, std::bit_cast<uint32_t>(0.5f), true));
    std::memcpy(g_memory + kPalette, before.data(), kSkinAPaletteBytes);
    {
        OneShot shot;
        bind_skin(t);
        dispatch_compute(shot.cb(), direct_dispatch((t.n + 63) / 64));
        // A shadow at the destination's host address shows that the CPU did the skinning; its copy
        // holds the output until write-back.
        ASSERT_NE(find_shadow_at(destination), nullptr) << "skinned on the CPU";
        shot.submit();
    }
    // The first submission must be finished before the palette's bytes are overwritten with the
    // next tick's pose.
    finish_submission();

    // A quarter into the next tick.
    stamp_replay_thread(2, nx::pace::make_pacing_word(2, std::bit_cast<uint32_t>(0.25f), true));
    // The new pose goes to the same address as the old one, so the binding still points to the
    // same instance.
    std::memcpy(g_memory + kPalette, after.data(), kSkinAPaletteBytes);
    std::vector<ModelTransform> smoothed(kSkinAMatrices);
    // The expected palette comes from the library's own blend, so this test checks where the
    // smoothed bytes arrive, not the blend arithmetic itself.
    ASSERT_TRUE(interpolate_skeleton_palette(before.data(), after.data(), 0.25f, smoothed.data()));
    // The table's palette is borrowed to compute the reference output, first over the smoothed
    // matrices and then over the unsmoothed ones. The dispatch is unaffected, since it reads the
    // palette from g_memory.
    std::memcpy(t.palette.data(), smoothed.data(), kSkinAPaletteBytes);
    const std::vector<uint8_t> expected = nx::test::reference_output(t, 0);
    std::memcpy(t.palette.data(), after.data(), kSkinAPaletteBytes);
    // If both palettes skinned to the same bytes, the comparisons below would pass without any
    // smoothing, so the two outputs must differ.
    ASSERT_NE(nx::test::reference_output(t, 0), expected) << "the blend shows in the skin";

    // The counters run on across dispatches, so the checks below compare against values taken just
    // before this one.
    const uint64_t declined = async_skin_statistics().world_fallback;
    const uint64_t accepted = async_skin_statistics().accepted;
    nx::test::HostBuffer readback(kSkinAPaletteBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    // The filler makes any byte that the GPU copy fails to write show up as a mismatch.
    std::memset(readback.mapped, 0xEE, kSkinAPaletteBytes);
    {
        OneShot shot;
        bind_skin(t);
        dispatch_compute(shot.cb(), direct_dispatch((t.n + 63) / 64));
        // The marks are checked before the GPU dispatch further down, while they still describe
        // this skin.
        EXPECT_TRUE(skin_dispatch_marks().substitution);
        EXPECT_EQ(async_skin_statistics().world_fallback, declined + 1)
            << "the substitution keeps it off the asynchronous path";
        EXPECT_EQ(async_skin_statistics().accepted, accepted);
        const ShadowRecord shadow = find_shadow_at(destination);
        ASSERT_NE(shadow, nullptr) << "skinned on the CPU";
        // The shadow may be larger than the expected output but not smaller, or the comparison
        // below would read past its copy.
        ASSERT_GE(shadow->second.size, expected.size());
        EXPECT_EQ(std::memcmp(shadow->second.copy.host, expected.data(), expected.size()), 0)
            << "the reference arithmetic over the smoothed palette";
        // There is one record although this destination was skinned in both ticks.
        ASSERT_EQ(skin_output_memo().records.size(), 1u) << "its output is remembered";
        EXPECT_EQ(skin_output_memo().records[0].start, reinterpret_cast<uintptr_t>(destination));

        // The game's skin program on the GPU, binding the same palette.
        const uint64_t base = pool_base();
        ReplayState& s = replay_state();
        // The skin's bindings are dropped first, because storage slot 1 changes from the vertex
        // source to the readback target.
        s = ReplayState{};
        s.compute = skin_keyed_readback();
        s.uniform[kComputeStage][0] = {base + kArgs, 16};
        s.storage[kComputeStage][0] = {base + kPalette, kSkinAPaletteBytes};
        s.storage[kComputeStage][1] = {base + kReadback, kSkinAPaletteBytes};
        // The palette is 4160 / 4 = 1040 words. Dividing by 64 gives 16 with a remainder, and the
        // added group makes 17, which covers 1088 words.
        dispatch_compute(shot.cb(), direct_dispatch(kSkinAPaletteBytes / 4 / 64 + 1));
        // The copy is only recorded here and runs with shot.submit, so the readback buffer is not
        // compared until after this block.
        ASSERT_TRUE(copy_bound_storage(shot.cb(), 1, readback.buffer, 0, kSkinAPaletteBytes));
        shot.submit();
    }
    EXPECT_EQ(std::memcmp(readback.mapped, smoothed.data(), kSkinAPaletteBytes), 0)
        << "the GPU read the smoothed palette";
    // The substitution must happen in what the dispatches bind, leaving the bytes the game wrote
    // as they were.
    EXPECT_EQ(std::memcmp(g_memory + kPalette, after.data(), kSkinAPaletteBytes), 0)
        << "guest memory keeps the game's own";
    // The CPU skin's output reaches guest memory when the submission finishes, so the destination
    // can be compared only after this call.
    finish_submission();
    EXPECT_EQ(std::memcmp(destination, expected.data(), expected.size()), 0) << "written back";
}

// Skin B is recognised by its vertex count and a digest of its source bytes, so the test has to
// install a matching row before the first dispatch.
TEST_F(SmoothedPaletteOnTheDevice, TheSmallSkinOverItsKnownSourceIsSmoothedOnTheCpu) {
    ASSERT_TRUE(cpu_compute_paths_supported()) << "the wrapped device opens the gate";
    constexpr uint32_t kVertices = 400, kMatrices = 28;
    nx::test::SkinTable t = nx::test::make_skin_table(true, kVertices, kMatrices, 11, false);
    // This is 64-bit FNV-1a: xor in each byte, then multiply by the prime. It has to match the
    // digest that the recogniser computes over the same bytes.
    uint64_t digest = 0xcbf29ce484222325ull;
    for (const uint8_t b : t.src) digest = (digest ^ b) * 0x100000001b3ull;
    const SkinSourceDigest row{kVertices, digest};
    set_skin_b_source_digests_for_testing({&row, 1});
    std::vector<ModelTransform> before(kMatrices), after(kMatrices), blended(kMatrices);
    for (uint32_t i = 0; i < kMatrices; ++i) {
        before[i] = {{1, 0, 0, 0.5f * float(i), 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1}};
        // Each matrix makes a quarter turn about z and moves 4 units in x, so a row blend and a
        // rigid blend would give different bytes.
        after[i] = {{0, -1, 0, 0.5f * float(i) + 4, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1}};
        // Copying the current matrix first supplies the bottom row, which the loop over the first
        // 12 elements does not touch.
        blended[i] = after[i];
        // At a quarter, element 0 becomes 0.75 * 1 + 0.25 * 0 = 0.75 and x becomes 0.5 * i + 1.
        // The sum is done in double and rounded once, which matters because the skinned result is
        // compared byte for byte.
        for (int k = 0; k < 12; ++k)
            blended[i].m[k] =
                static_cast<float>(0.75 * double(before[i].m[k]) + 0.25 * double(after[i].m[k]));
    }
    std::memcpy(g_memory + kArgs, &t.n, 4);
    std::memcpy(g_memory + kSource, t.src.data(), t.src.size());
    std::memcpy(g_memory + kDestination, t.prior.data(), t.prior.size());
    uint8_t* destination = g_memory + kDestination;

    stamp_replay_thread(1, nx::pace::make_pacing_word(1, std::bit_cast<uint32_t>(0.5f), true));
    std::memcpy(g_memory + kPalette, before.data(), kSkinBPaletteBytes);
    {
        OneShot shot;
        bind_skin(t);
        // The vertex count is rounded up to whole groups of 64, so 400 vertices give (400 + 63) /
        // 64 = 7.
        dispatch_compute(shot.cb(), direct_dispatch((t.n + 63) / 64));
        ASSERT_NE(find_shadow_at(destination), nullptr) << "skinned on the CPU";
        EXPECT_FALSE(skin_dispatch_marks().substitution) << "one tick seen: the game's own";
        shot.submit();
    }
    finish_submission();

    // The fraction 0.25 is the weight of the new tick and must agree with the 0.75 and 0.25 used
    // to build the blended rows.
    stamp_replay_thread(2, nx::pace::make_pacing_word(2, std::bit_cast<uint32_t>(0.25f), true));
    std::memcpy(g_memory + kPalette, after.data(), kSkinBPaletteBytes);
    // The blended rows go into the reference table alone; guest memory holds the unblended
    // palette, so matching output proves that the dispatch did the blending.
    std::memcpy(t.palette.data(), blended.data(), kSkinBPaletteBytes);
    const std::vector<uint8_t> expected = nx::test::reference_output(t, 0);
    {
        OneShot shot;
        bind_skin(t);
        dispatch_compute(shot.cb(), direct_dispatch((t.n + 63) / 64));
        EXPECT_TRUE(skin_dispatch_marks().substitution);
        const ShadowRecord shadow = find_shadow_at(destination);
        ASSERT_NE(shadow, nullptr) << "skinned on the CPU";
        EXPECT_EQ(std::memcmp(shadow->second.copy.host, expected.data(), expected.size()), 0)
            << "the reference arithmetic over the blended rows";
        EXPECT_FALSE(skin_output_memo().records.empty()) << "its output is remembered";
        shot.submit();
    }
    finish_submission();
    EXPECT_EQ(std::memcmp(destination, expected.data(), expected.size()), 0) << "written back";
}

} // namespace
} // namespace nx::nvn::replay
