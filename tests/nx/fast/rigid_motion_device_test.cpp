// Rigid objects' glide between ticks on the software driver: a square whose
// vertex cbuf 3 transform moves 40 px a tick, drawn through the real draw
// path, its pass and pipeline, with the pacing word stamped on the replaying
// thread before each submission as the queue's replay stamps it, and read
// back. Its left edge lands at the interpolated column on fast frames and at
// the uploaded one when the fast bit is clear: as a plain rigid object, as a
// background instance the handlers described on the game's draw, and as a
// puzzle object of the first table. The shader key and the geometry row are
// the test's own. Validation errors fail the tests.
#include "guest/guest_driver.h"
#include "nx/core/motion_tables.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/instance_hooks.h"
#include "nx/fast/instance_substitution.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/msaa_pass.h"
#include "nx/nvn/draw/bind_state.h"
#include "nx/nvn/draw/draw_replay.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/queue/replay_stamps.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/fast/instance_world.h"
#include "tests/nx/nvn/cmd/cmd_fixture.h"
#include "tests/nx/nvn/draw/context_commands.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/draw/host_texture.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nx::nvn {
namespace {

constexpr uint32_t kSize = 128;
constexpr uint64_t kPoolObject = 0x7318000000;
constexpr uint64_t kColour = 0x7318200000;
constexpr uint32_t kTriangleStrip = 5, kRgba32f = 46, kRgba8 = 37;
constexpr std::string_view kRigidKey = "7e57a0000000f5d1";

alignas(4096) uint8_t g_memory[1 << 16];
std::vector<uint8_t> g_colour_texels(kSize* kSize * 4);
uint64_t g_gpu = 0;

// Guest bytes of the pool: the square's vertices, then its transform.
constexpr uint64_t kVertices = 0, kTransform = 0x1000;

// A 16-pixel square with its left edge at the object's origin.
void put_square() {
    const float corners[4][4] = {
        {0, -0.25f, 0, 1}, {0.25f, -0.25f, 0, 1}, {0, 0.25f, 0, 1}, {0.25f, 0.25f, 0, 1}};
    std::memcpy(g_memory + kVertices, corners, sizeof corners);
}

// A translation by x in clip space, rows as the game uploads them.
void put_transform(float x) {
    const float m[16] = {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(g_memory + kTransform, m, sizeof m);
}

// The column a clip-space x falls on.
constexpr double column(double x) {
    return (x + 1) * kSize / 2;
}

class RigidMotionOnTheDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nx::fixture::install_guest_format_table();
        std::lock_guard lock(vulkan_mutex());
        created_ = create_vulkan_device();
        if (!created_) return;
        g_gpu = nx::test::install_host_pool(kPoolObject, g_memory);
        nx::test::install_host_texture(kColour, kRgba8, kSize, kSize, g_colour_texels);
        const std::string_view keys[] = {kRigidKey};
        nx::fast::add_rigid_shader_keys(keys);
    }

    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(created_);
        lock_ = std::unique_lock(vulkan_mutex());
        RenderPassHooks passes{};
        passes.forget_bind_state = forget_draw_bind_state;
        passes.forget_pass_attachment_key = forget_pass_attachment_key;
        passes.msaa_count = [] { return 1u; };
        passes.begin_msaa_pass = begin_msaa_pass;
        set_render_pass_hooks(passes);
        set_draw_replay_hooks({});
        nx::nvn::testing::reset_draw_replay_state();
        nx::nvn::testing::reset_render_pass_state();
        forget_draw_bind_state();
        static const ShaderRecord* vs = test::fixture_shader(
            "fast_rigid_instance_vert", ShaderStage::vertex, std::string(kRigidKey));
        static const ShaderRecord* fs =
            test::fixture_shader("pipeline_color_frag", ShaderStage::fragment, "7e57a0000000f5d2");
        ASSERT_NE(vs, nullptr);
        ReplayState& s = replay_state();
        s = ReplayState{};
        s.graphics_stages = {vs, fs};
        const uint32_t attributes[1][3] = {{kRgba32f, 0, 0}};
        const uint32_t streams[1][2] = {{16, 0}};
        s.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attributes),
                                   reinterpret_cast<const uint8_t*>(attributes) +
                                       sizeof attributes);
        s.vertex_streams.assign(reinterpret_cast<const uint8_t*>(streams),
                                reinterpret_cast<const uint8_t*>(streams) + sizeof streams);
        s.vertex_buffers[0] = {g_gpu + kVertices, 64};
        s.uniform[0][0] = {g_gpu + kTransform, 64};
        s.channel_mask[0] = 0xF;
        const uint32_t fill[4] = {0, 0, 2, 0};
        std::memcpy(s.polygon_state, fill, sizeof fill);
        put_square();
    }

    void TearDown() override {
        stamp_replay_thread(0, 0);
        set_thread_replay_marks(0, 0);
        if (lock_.owns_lock()) lock_.unlock();
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }

    VkCommandBuffer cb() { return vulkan_context().command_buffer; }

    // One submission of one frame: the word stamped before the replay, the
    // target cleared, the square drawn and read back. The left edge's
    // column along the middle row (-1 when nothing was drawn).
    int draw_frame(uint64_t frame, uint32_t tick, float fraction, bool fast,
                   const std::function<void()>& bind) {
        reset_upload_bump();
        begin_submit_materials();
        EXPECT_EQ(nx::test::begin_context_commands(), VK_SUCCESS);
        stamp_replay_thread(
            frame, nx::pace::make_pacing_word(tick, std::bit_cast<uint32_t>(fraction), fast));
        set_thread_replay_marks(++serial_, current_mark());
        forget_draw_bind_state();
        bind();

        const std::shared_ptr<GpuImage> image = texture_image(kColour);
        EXPECT_TRUE(image);
        if (!image) return -1;
        VkClearColorValue black{};
        black.float32[3] = 1;
        nx::test::clear_by_transfer(cb(), *image, black);
        TargetSet targets;
        std::memset(&targets, 0, sizeof targets);
        targets.color[0] = kColour;
        targets.color_count = 1;
        Cmd c{};
        c.op = static_cast<uint8_t>(CmdOp::DrawArrays);
        c.n = kTriangleStrip;
        c.i[1] = 4;
        c.i[3] = 1;
        EXPECT_TRUE(draw(cb(), targets, kTriangleStrip, false, c));
        close_pass(cb(), pass_end::copy);
        flush_lazy_resolves(cb(), lazy_flush::clear_copy);
        const UploadAllocation target = nx::test::record_read_back(cb(), *image, kSize, kSize);
        EXPECT_NE(target.host, nullptr);
        close_pass(cb(), pass_end::submit_end);
        EXPECT_EQ(vkEndCommandBuffer(cb()), VK_SUCCESS);
        EXPECT_EQ(nx::test::submit_context_and_wait(20'000'000'000ull), VK_SUCCESS);
        if (!target.host) return -1;
        const auto* row = static_cast<const uint8_t*>(target.host) + size_t{kSize / 2} * kSize * 4;
        for (uint32_t x = 0; x < kSize; ++x)
            if (row[x * 4] > 127) return int(x);
        return -1;
    }

    static inline bool created_ = false;
    static inline uint64_t serial_ = 0xF500;
    std::unique_lock<std::recursive_mutex> lock_;
};

// Clip x from -0.875 by 0.625 (40 columns) a tick; the first sight of the
// object is drawn as uploaded, then each fast frame at its fraction between
// the last two ticks, and the first frame with the fast bit clear as
// uploaded again.
constexpr float kStep = 0.625f, kStart = -0.875f;
struct Frame {
    uint32_t tick;
    float fraction;
    bool fast;
    float uploaded;
    double expected;
};
constexpr Frame kFrames[] = {
    {1, 0.0f, true, kStart, column(kStart)},
    {2, 0.25f, true, kStart + kStep, column(kStart + 0.25 * kStep)},
    {2, 0.75f, true, kStart + kStep, column(kStart + 0.75 * kStep)},
    {3, 0.5f, false, kStart + 2 * kStep, column(kStart + 2 * kStep)},
};
static_assert(column(kStart + 0.25 * kStep) != column(kStart + kStep), "the blend shows");

std::string named(const Frame& f) {
    return "tick " + std::to_string(f.tick) + " fraction " + std::to_string(f.fraction) +
           (f.fast ? " fast" : " slow");
}

TEST_F(RigidMotionOnTheDevice, ItsLeftEdgeFollowsTheStampedFraction) {
    uint64_t frame = 40;
    for (const Frame& f : kFrames) {
        SCOPED_TRACE(named(f));
        const int edge =
            draw_frame(++frame, f.tick, f.fraction, f.fast, [&] { put_transform(f.uploaded); });
        EXPECT_NEAR(double(edge), f.expected, 1.0);
    }
    EXPECT_FALSE(nx::fast::rigid_smoothing().active) << "the slow frame ended the smoothing";
}

// A background instance described on the game thread: the game's rigid draw,
// matrix load, constant upload and uniform block draw recorded through the
// background-instance handlers into a command buffer, whose bind of the
// first uniform block the replay then takes with its description.
class BackgroundInstanceOnTheDevice : public RigidMotionOnTheDevice {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(RigidMotionOnTheDevice::SetUp());
        ASSERT_TRUE(scene.ok());
        fast::puzzle_object_registry().reset();
        nx::test::set_high_rate(true);
        fast::clear_instance_state_for_testing();
        upload = world.allocate(64);
        ReplayHooks hooks{};
        hooks.replay_pass = &fast::current_replay_pass;
        set_replay_hooks(hooks);
    }
    void TearDown() override {
        set_replay_hooks({});
        fast::clear_instance_state_for_testing();
        fast::puzzle_object_registry().reset();
        RigidMotionOnTheDevice::TearDown();
    }

    // The game's draw of the group's first object at clip x on the tick, the
    // uploaded bytes copied into the pool where its bind points, as the
    // game's buffer holds them. The whole group moves together, each member
    // turned its own way: the siblings at one place that make the first
    // member an instance.
    CmdListRef record(const std::vector<nx::test::RigidObject>& group, uint32_t tick, bool fast,
                      float x) {
        nx::test::set_pacing(tick, fast);
        for (size_t i = 0; i < group.size(); ++i)
            for (uint64_t k = 0; k < 3; ++k)
                nx::test::write_matrix(group[i].matrices + 64 * k, float(20 * i + 5 * k), x, 0, 0);
        const nx::test::RigidObject& o = group[0];
        const uint64_t cb = test::new_command_buffer();
        begin_recording(cb);
        world.set_current_command_buffer(cb);
        constexpr uint64_t kDrawOffset = 0x100;
        const uint64_t bound = g_gpu + kTransform;
        world.run_chain(o, {cb, upload, 0x7200000000, bound - kDrawOffset, kDrawOffset});
        std::memcpy(g_memory + kTransform, reinterpret_cast<const void*>(upload), 64);
        return test::end_and_peek(cb);
    }

    // The recorded bind of stage 0's first block, as the list's replay makes
    // it in a pass of its own; whether the game thread described it.
    bool replay_bind(const CmdList& list) {
        fast::begin_replay_pass();
        TargetSet unused{};
        int binds = 0;
        bool described = false;
        for (const Cmd& c : list.commands) {
            if (c.op != static_cast<uint8_t>(CmdOp::BindUniformBuffers) || c.i[0] != 0 ||
                c.i[1] != 0)
                continue;
            ++binds;
            described = described || c.mask == kBindInstanceDescription;
            replay_command(cb(), c, list, unused);
        }
        EXPECT_EQ(binds, 1) << "the game's one bind of the block";
        return described;
    }

    nx::test::PuzzleScene scene;
    // Each of the fixed frames recorded on the game thread, its bind replayed
    // in a pass of its own and drawn: described on fast frames only, the edge
    // where the stamped fraction puts it, and the shortcut never reached.
    void expect_described_frames(const std::vector<nx::test::RigidObject>& group, uint64_t frame,
                                 const char* mover,
                                 const std::function<void(const Frame&)>& before = {}) {
        for (const Frame& f : kFrames) {
            SCOPED_TRACE(named(f));
            if (before) before(f);
            const CmdListRef list = record(group, f.tick, f.fast, f.uploaded);
            bool described = false;
            const int edge = draw_frame(++frame, f.tick, f.fraction, f.fast,
                                        [&] { described = replay_bind(*list); });
            EXPECT_EQ(described, f.fast) << "described on the game thread on fast frames only";
            EXPECT_NEAR(double(edge), f.expected, 1.0);
            EXPECT_TRUE(fast::rigid_smoothing().tracker.observations.empty()) << mover;
        }
    }

    nx::test::InstanceWorld world{scene};
    uint64_t upload = 0;
};

TEST_F(BackgroundInstanceOnTheDevice, ItsLeftEdgeFollowsTheStampedFraction) {
    const std::vector<nx::test::RigidObject> group = world.make_group(3);
    expect_described_frames(group, 60, "moved by the description's history, not the shortcut's");
}

// A puzzle object of the first table: an owner of the puzzle registry whose
// sub-object's group holds the drawn object, the square's bytes a verified
// geometry row of the test's own.
class PuzzleObjectOnTheDevice : public BackgroundInstanceOnTheDevice {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BackgroundInstanceOnTheDevice::SetUp());
        static const bool added = [] {
            uint64_t digest = 0xcbf29ce484222325ull;
            for (uint64_t i = 0; i < 64; ++i)
                digest = (digest ^ g_memory[kVertices + i]) * 0x100000001b3ull;
            const fast::PuzzleGeometryRow rows[] = {
                {0, 3, fast::geometry_key(g_memory + kVertices, 64, 16), 64, 16, digest}};
            fast::add_puzzle_geometry_rows(rows);
            return true;
        }();
        (void)added;
        fast::clear_motion_table(fast::motion_table_a());
    }
    void TearDown() override {
        fast::clear_motion_table(fast::motion_table_a());
        BackgroundInstanceOnTheDevice::TearDown();
    }
};

TEST_F(PuzzleObjectOnTheDevice, ItsLeftEdgeFollowsTheStampedFraction) {
    const nx::test::PuzzleObject owner = scene.make(9, 0);
    fast::puzzle_object_register(owner.object);
    const std::vector<nx::test::RigidObject> drawn = world.make_group(1);
    std::memcpy(reinterpret_cast<void*>(drawn[0].object + 448), &owner.sub_object, 8);
    std::memcpy(reinterpret_cast<void*>(owner.sub_object + 56), &drawn[0].group, 8);
    // The owner's transform carries the object's place in the world.
    expect_described_frames(
        drawn, 80, "moved through the first table, not the shortcut",
        [&](const Frame& f) { nx::test::write_matrix(owner.transform + 32, 0, f.uploaded, 0, 0); });
}

} // namespace
} // namespace nx::nvn
