// A captured puzzle object's 960-byte palette through the replayed
// dispatches on the software driver with the gate open (the properties query
// wrapped to report the reference GPU). Two fast submissions a tick apart,
// the object moved between them: the CPU skin is the reference arithmetic
// over the shifted palette, marked after the skin, kept off the asynchronous
// path and remembered by the memo; a GPU-run dispatch of the game's skin
// program binding the same palette reads the shifted bytes, copied back by
// the pass itself. Validation errors fail the test.
#include "nx/core/motion_tables.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/puzzle_draw_record.h"
#include "nx/nvn/draw/dispatch_replay.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/shader/spirv_rewrite.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/async_skin_job.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/known_uniforms.h"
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
#include "tests/nx/skin/puzzle_capture.h"
#include "tests/nx/skin/readback_pass.h"
#include "tests/nx/skin/reference_device.h"
#include "tests/nx/skin/skin_fixture_program.h"
#include "tests/nx/skin/skin_tables.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::test::images::OneShot;
using nx::test::skin::copy_bound_storage;
using nx::test::skin::direct_dispatch;

constexpr size_t kPoolBytes = 1 << 20;
alignas(4096) uint8_t g_memory[kPoolBytes];

constexpr uint64_t kArgs = 0x0, kPalette = 0x1000, kReadback = 0x3000, kSource = 0x10000,
                   kDestination = 0x60000;
constexpr uint32_t kComputeStage = 5;
constexpr uint32_t kVertices = 64; // the fourth kind-12 model: 64 plain vertices
constexpr uint64_t kPaletteBytes = 960;

uint64_t g_frame = 0;
uint64_t g_word = 0;

uint64_t pool_base() {
    static const uint64_t gpu = nx::test::install_host_pool(0x7350000000, g_memory);
    return gpu;
}

// The replayed submission's stamps, as the program's wiring hands them over.
void stamp(uint64_t frame, uint32_t tick, float fraction) {
    g_frame = frame;
    g_word = nx::pace::make_pacing_word(tick, std::bit_cast<uint32_t>(fraction), true);
    CpuSkinningHooks h = cpu_skinning();
    h.replay_frame_number = [] { return g_frame; };
    h.replay_pacing_word = [] { return g_word; };
    set_cpu_skinning_hooks(h);
}

using nx::test::skin::captured_object_key;

// The object's record as the palette's storage bind carries it: a kind-12
// object.
void capture(const void* palette, uint64_t palette_gpu, const float position[3], uint32_t tick) {
    nx::test::skin::capture_puzzle_object(12, 0, palette, palette_gpu, position, tick, 1);
}

// The game's plain skin program key on the test's readback pass, which
// copies storage slot 0 into slot 2 as the skin writes its destination
// there: the source in slot 1 stays the GPU's to read only.
const ShaderRecord* skin_keyed_readback() {
    static const ShaderRecord* made = nx::test::skin::keyed_readback_program(
        "eb49fe48c6f84ebf", [](uint32_t binding) { return binding == 0 ? 0 : 2; });
    return made;
}

class CapturedPaletteOnTheDevice : public nx::test::skin::DeviceTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(take_device());
        pool_base();
        std::memset(g_memory, 0, sizeof g_memory);
        fresh_replay();
        fast_path_captures().puzzle = {};
        nx::fast::clear_motion_table(nx::fast::motion_table_b());
        reset_skin_output_memo();
        set_async_cpu_skin_for_testing(true);
        nx::test::skin::start_submission();
        SkinDispatchHooks h = nx::test::skin::replay_dispatch_hooks();
        h.compute_program = [] { return replay_state().compute; };
        set_skin_dispatch_hooks(h);
        skin = nx::test::skin_fixture_program("00000000000000b2");
        rows[0] = {"00000000000000b2",
                   spirv_word_digest(skin->words.data(), skin->words.size()),
                   false,
                   "NX_CPU_SKIN_NAN_POSITIONS",
                   {}};
        set_recognised_skin_programs_for_testing(rows);
        saved = known_source_digests();
    }
    void TearDown() override {
        known_source_digests() = saved;
        set_recognised_skin_programs_for_testing({});
        set_skin_dispatch_hooks({});
        set_async_cpu_skin_for_testing(false);
        CpuSkinningHooks h = cpu_skinning();
        h.replay_frame_number = nullptr;
        h.replay_pacing_word = nullptr;
        detail::cpu_skinning_hooks() = h;
        fast_path_captures().puzzle = {};
        nx::fast::clear_motion_table(nx::fast::motion_table_b());
        reset_compute_ranges();
        reset_skin_output_memo();
        release_device();
    }

    void bind(const ShaderRecord* program, uint64_t slot1_bytes, uint64_t slot2_at,
              uint64_t slot2_bytes) {
        const uint64_t base = pool_base();
        ReplayState& s = replay_state();
        s = ReplayState{};
        s.compute = program;
        s.uniform[kComputeStage][0] = {base + kArgs, 16};
        s.storage[kComputeStage][0] = {base + kPalette, kPaletteBytes};
        s.storage[kComputeStage][1] = {base + kSource, slot1_bytes};
        s.storage[kComputeStage][2] = {base + slot2_at, slot2_bytes};
    }

    ShaderRecord* skin = nullptr;
    RecognisedSkinProgram rows[1];
    KnownSourceDigests saved;
};

TEST_F(CapturedPaletteOnTheDevice, TheCpuSkinAndTheGpuReadTheShiftedPalette) {
    ASSERT_TRUE(cpu_compute_paths_supported()) << "the wrapped device opens the gate";
    nx::test::SkinTable t = nx::test::make_skin_table(false, kVertices, 15, 3, false);
    for (PaletteMatrix& m : t.palette) {
        const float last[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(m.unused, last, sizeof last);
    }
    known_source_digests().captured_models[3] = fnv1a64(t.src.data(), t.src.size());
    std::memcpy(g_memory + kArgs, &t.n, 4);
    std::memcpy(g_memory + kSource, t.src.data(), t.src.size());
    std::memcpy(g_memory + kDestination, t.prior.data(), t.prior.size());
    std::memcpy(g_memory + kPalette, t.palette.data(), kPaletteBytes);
    std::vector<uint8_t> palette(g_memory + kPalette, g_memory + kPalette + kPaletteBytes);
    const uint64_t palette_gpu = pool_base() + kPalette;
    uint8_t* destination = g_memory + kDestination;

    // Where the object was a tick before.
    const float before[3] = {1.0f, 2.0f, 3.0f}, after[3] = {9.0f, 2.0f, -1.0f};
    stamp(1, 1, 0.5f);
    capture(palette.data(), palette_gpu, before, 1);
    {
        OneShot shot;
        bind(skin, t.src.size(), kDestination, t.prior.size());
        dispatch_compute(shot.cb(), direct_dispatch(1));
        ASSERT_NE(find_shadow_at(destination), nullptr) << "skinned on the CPU";
        EXPECT_FALSE(skin_dispatch_marks().substitution) << "not moved yet: the game's palette";
        shot.submit();
    }
    finish_submission();

    stamp(2, 2, 0.25f);
    capture(palette.data(), palette_gpu, after, 2);
    const uint64_t declined = async_skin_statistics().world_fallback;
    const uint64_t accepted = async_skin_statistics().accepted;
    nx::test::HostBuffer readback(kPaletteBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    std::memset(readback.mapped, 0xEE, kPaletteBytes);
    std::vector<uint8_t> expected, shifted(kPaletteBytes);
    {
        OneShot shot;
        bind(skin, t.src.size(), kDestination, t.prior.size());
        dispatch_compute(shot.cb(), direct_dispatch(1));
        EXPECT_TRUE(skin_dispatch_marks().substitution);
        EXPECT_EQ(async_skin_statistics().accepted, accepted)
            << "a shifted palette never goes to a job";
        EXPECT_EQ(async_skin_statistics().world_fallback, declined);
        const nx::fast::MotionTableEntry& e =
            nx::fast::motion_table_b().entries.at(captured_object_key());
        std::memcpy(shifted.data(), e.palette_output, kPaletteBytes);
        ASSERT_NE(shifted, palette) << "the object moved";
        std::memcpy(t.palette.data(), shifted.data(), kPaletteBytes);
        expected = nx::test::reference_output(t, 0);
        const ShadowRecord shadow = find_shadow_at(destination);
        ASSERT_NE(shadow, nullptr) << "skinned on the CPU";
        EXPECT_EQ(std::memcmp(shadow->second.copy.host, expected.data(), expected.size()), 0)
            << "the reference arithmetic over the shifted palette";
        ASSERT_EQ(skin_output_memo().records.size(), 1u) << "its output is remembered";
        EXPECT_EQ(skin_output_memo().records[0].start, reinterpret_cast<uintptr_t>(destination));

        // The game's plain skin program on the GPU, binding the same palette
        // and the model's source: the pass copies the palette it was given.
        bind(skin_keyed_readback(), t.src.size(), kReadback, kPaletteBytes);
        dispatch_compute(shot.cb(), direct_dispatch(kPaletteBytes / 4 / 64 + 1));
        EXPECT_TRUE(skin_dispatch_marks().substitution) << "the storage build marks it";
        // Binding 1: slot 2.
        ASSERT_TRUE(copy_bound_storage(shot.cb(), 1, readback.buffer, 0, kPaletteBytes));
        shot.submit();
    }
    EXPECT_EQ(std::memcmp(readback.mapped, shifted.data(), kPaletteBytes), 0)
        << "the GPU read the shifted palette";
    EXPECT_EQ(std::memcmp(g_memory + kPalette, palette.data(), kPaletteBytes), 0)
        << "guest memory keeps the game's own";
    finish_submission();
    EXPECT_EQ(std::memcmp(destination, expected.data(), expected.size()), 0) << "written back";
}

} // namespace
} // namespace nx::nvn::replay
