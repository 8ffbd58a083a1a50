// The game's skinning dispatches on the software driver with the gate open:
// a wrapped properties query reports the reference GPU's vendor and device,
// and lavapipe does everything else. In one submission the dispatch replay
// skins 1,000 vertices on the CPU and a GPU compute pass then binds the
// destination (the shadow, through bind_buffer_range) and copies it into a
// readback buffer, whose bytes must be the reference arithmetic's; the
// write-back after the fence leaves the same bytes in guest memory. The
// switches are the environment's, read once, so the fused and the separate
// path are processes of their own. Validation errors fail the tests.
#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/dispatch_replay.h"
#include "nx/nvn/draw/material_linker.h"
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
#include "nx/skin/parallel80_pool.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"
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

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::test::images::OneShot;
using nx::test::skin::bound_storage;
using nx::test::skin::copy_bound_storage;
using nx::test::skin::direct_dispatch;
using nx::test::skin::readback_program;

constexpr size_t kPoolBytes = 256 << 10;
alignas(4096) uint8_t g_memory[kPoolBytes];

// Room for 1,000 vertices of either layout in each.
constexpr uint64_t kArgs = 0x0, kPalette = 0x1000, kSource = 0x2000, kDestination = 0x18000,
                   kReadback = 0x28000;
constexpr uint32_t kVertices = 1000;
constexpr uint32_t kComputeStage = 5;

uint64_t pool_base() {
    static const uint64_t gpu = nx::test::install_host_pool(0x7320000000, g_memory);
    return gpu;
}

using nx::test::skin::start_submission;

// What the program's wiring hands the skin, over this test's replay state.
SkinDispatchHooks device_hooks() {
    return nx::test::skin::replay_dispatch_hooks();
}

struct Skinned {
    std::vector<uint8_t> read_back; // what the GPU pass copied
    VkDescriptorBufferInfo bound{}; // what it bound for the destination
    UploadAllocation shadow;        // the destination shadow's copy then
    uint64_t chunks = 0;            // helper-pool chunks the skin ran
    bool on_cpu = false;
};

class SkinOnTheDevice : public nx::test::skin::DeviceTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(take_device());
        ASSERT_FALSE(readback_program()->words.empty());
        pool_base();
        std::memset(g_memory, 0, sizeof g_memory);
        fresh_replay();
        start_submission();
        set_skin_dispatch_hooks(device_hooks());
        tangent = nx::test::skin_fixture_program("00000000000000a1");
        plain = nx::test::skin_fixture_program("00000000000000b2");
        const uint64_t digest = spirv_word_digest(tangent->words.data(), tangent->words.size());
        rows[0] = {"00000000000000a1", digest, true, "NX_CPU_SKIN_NAN_TANGENTS", {}};
        rows[1] = {"00000000000000b2", digest, false, "NX_CPU_SKIN_NAN_POSITIONS", {}};
        set_recognised_skin_programs_for_testing(rows);
    }
    void TearDown() override {
        set_recognised_skin_programs_for_testing({});
        set_skin_dispatch_hooks({});
        reset_compute_ranges();
        release_device();
    }

    // One submission: the skin dispatch, then the GPU pass over its
    // destination and the copy into the readback buffer.
    Skinned skin_and_read_back(const ShaderRecord* program, const nx::test::SkinTable& t) {
        const uint64_t base = pool_base();
        std::memcpy(g_memory + kArgs, &t.n, 4);
        std::memcpy(g_memory + kPalette, t.palette.data(), t.palette.size() * 64);
        std::memcpy(g_memory + kSource, t.src.data(), t.src.size());
        std::memcpy(g_memory + kDestination, t.prior.data(), t.prior.size());
        const uint64_t bytes = t.prior.size();
        ReplayState& s = replay_state();
        s.compute = program;
        s.uniform[kComputeStage][0] = {base + kArgs, 16};
        s.storage[kComputeStage][0] = {base + kPalette, t.palette.size() * 64};
        s.storage[kComputeStage][1] = {base + kSource, t.src.size()};
        s.storage[kComputeStage][2] = {base + kDestination, bytes};

        Skinned out;
        nx::test::HostBuffer readback(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        std::memset(readback.mapped, 0xEE, bytes);
        OneShot shot;
        const uint64_t chunks = parallel80_pool().stats().chunks.load();
        dispatch_compute(shot.cb(), direct_dispatch((t.n + 63) / 64));
        out.chunks = parallel80_pool().stats().chunks.load() - chunks;
        const ShadowRecord shadow = find_shadow_at(g_memory + kDestination);
        out.on_cpu = shadow != nullptr;
        if (shadow) out.shadow = shadow->second.copy;

        s = ReplayState{};
        s.compute = readback_program();
        s.storage[kComputeStage][0] = {base + kDestination, bytes};
        s.storage[kComputeStage][1] = {base + kReadback, bytes};
        dispatch_compute(shot.cb(), direct_dispatch(static_cast<uint32_t>((bytes / 4 + 63) / 64)));
        out.bound = bound_storage(0);
        EXPECT_TRUE(copy_bound_storage(shot.cb(), 1, readback.buffer, 0, bytes));
        shot.submit();
        const auto* mapped = static_cast<const uint8_t*>(readback.mapped);
        out.read_back.assign(mapped, mapped + bytes);
        return out;
    }

    // The regions of the submission written back once its fence is done.
    static void write_back() {
        WriteBackRegions regions;
        collect_write_back_regions(regions);
        write_back_regions(regions);
        reset_for_submit();
    }

    // Both programs through the switches' path: the destination's bytes as
    // the GPU read them and as guest memory holds them after the write-back.
    void skin_both_layouts(bool fused) {
        ASSERT_TRUE(cpu_compute_paths_supported()) << "the wrapped device opens the gate";
        for (const bool tangents : {true, false}) {
            SCOPED_TRACE(tangents ? "tangent" : "plain");
            const nx::test::SkinTable t =
                nx::test::make_skin_table(tangents, kVertices, 8, 23, true);
            const std::vector<uint8_t> expected = nx::test::reference_output(t, 0);
            const SkinDispatchCounters before = skin_dispatch_counters();
            const Skinned r = skin_and_read_back(tangents ? tangent : plain, t);
            ASSERT_TRUE(r.on_cpu) << "the dispatch was skinned on the CPU";
            EXPECT_EQ(skin_dispatch_counters().done, before.done + 1);
            EXPECT_EQ(skin_dispatch_counters().vertices, before.vertices + kVertices);
            // 256-vertex chunks on the helpers, or one thread.
            EXPECT_EQ(r.chunks, fused ? 4u : 0u);
            EXPECT_EQ(r.bound.buffer, r.shadow.buffer);
            EXPECT_EQ(r.bound.offset, r.shadow.offset);
            ASSERT_EQ(r.read_back.size(), expected.size());
            EXPECT_EQ(std::memcmp(r.read_back.data(), expected.data(), expected.size()), 0);
            // Guest memory holds the earlier bytes until the write-back.
            EXPECT_EQ(std::memcmp(g_memory + kDestination, t.prior.data(), t.prior.size()), 0);
            write_back();
            EXPECT_EQ(std::memcmp(g_memory + kDestination, expected.data(), expected.size()), 0);
            start_submission();
        }
    }

    ShaderRecord* tangent = nullptr;
    ShaderRecord* plain = nullptr;
    RecognisedSkinProgram rows[2];
};

TEST_F(SkinOnTheDevice, FusedSkinsRunInChunksOnTheHelpers) {
    ASSERT_EQ(nx::env::value("NX_CPU_SKIN_FUSE_VALIDATION").value_or(""), "1");
    const int helpers = std::thread::hardware_concurrency() >= 6 ? 3 : 0;
    ASSERT_EQ(parallel80_pool().helper_count(), helpers) << "VORELIN_PARALLEL80_HELPERS=3";
    skin_both_layouts(helpers > 0);
}

TEST_F(SkinOnTheDevice, SeparateSkinsRunOnTheReplayThread) {
    ASSERT_FALSE(nx::env::value("NX_CPU_SKIN_FUSE_VALIDATION").has_value());
    skin_both_layouts(false);
}

} // namespace
} // namespace nx::nvn::replay
