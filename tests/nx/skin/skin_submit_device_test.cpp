// A skin, a morph over its output and draws reading the result as vertex
// streams, in one submission replayed through the program's renderer wiring
// on lavapipe dressed as the reference GPU (the gate open, both programs in
// injected rows, so that the CPU runs them). After the queue's finish the
// guest bytes are the reference arithmetic's, and the picture drawn from the
// computed vertices equals the same draw fed the reference bytes directly,
// through the device mirror where one was asked for and an arena could hold it.
// The submit mode and the write-back path are read once: one run each.
// Validation errors fail the test.
#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/pool_entries.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/shader/program.h"
#include "nx/nvn/shader/spirv_rewrite.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/skin/draw_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_programs.h"
#include "nx/skin/write_back.h"
#include "tests/nx/nvn/draw/host_texture.h"
#include "tests/nx/nvn/draw/list_builder.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/skin/reference_device.h"
#include "tests/nx/skin/skin_fixture_program.h"
#include "tests/nx/skin/skin_tables.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using test::command;
using test::ListBuilder;

constexpr uint32_t kSize = 64;
constexpr uint32_t kRgba8 = 37;
constexpr uint64_t kPoolObject = 0x7360000000, kTarget = 0x7360200000,
                   kReferenceTarget = 0x7360300000, kSkinProgram = 0x7360600000,
                   kMorphProgram = 0x7360700000, kGraphics = 0x7360800000;
// Offsets in the pool.
constexpr uint64_t kArgs = 0x0, kMorphArgs = 0x100, kPalette = 0x1000, kSource = 0x2000,
                   kDestination = 0x4000, kDeltas = 0x5000, kReference = 0x6000;
constexpr uint32_t kVertices = 4;
// 4 vertices of 32 bytes make 128 bytes, the size of both the computed and the reference range.
constexpr uint64_t kOutputBytes = uint64_t{kVertices} * 32;
constexpr float kWeight = 0.5f;
constexpr const char* kSkinKey = "00000000000000b2";
constexpr const char* kMorphKey = "9ae85fe23552c4e8";

// Backs the whole pool. An offset added to this array is the guest's view of a byte, and the same
// offset added to g_gpu is the address that commands use.
alignas(4096) uint8_t g_memory[1 << 16];
std::vector<uint8_t> g_target_texels(kSize*kSize * 4), g_reference_texels(kSize*kSize * 4);
// Set when the suite installs the pool; commands built before that would carry bare offsets.
uint64_t g_gpu = 0;
ProgramShaders g_skin, g_morph, g_graphics;

// Callback that hands out pointers to the globals above, so those must stay in place while replay
// can ask for a program. An unknown address gives null.
const ProgramShaders* program_source(uint64_t address) {
    if (address == kSkinProgram) return &g_skin;
    if (address == kMorphProgram) return &g_morph;
    if (address == kGraphics) return &g_graphics;
    return nullptr;
}

// Takes an offset in the pool and turns it into a GPU address. Stage and slot travel in the
// integer fields, address and size in the wide ones.
Cmd buffer_bind(CmdOp op, uint32_t stage, uint32_t slot, uint64_t offset, uint64_t size) {
    Cmd c = command(op);
    c.i[0] = static_cast<int32_t>(stage);
    c.i[1] = static_cast<int32_t>(slot);
    c.a0 = g_gpu + offset;
    c.a1 = size;
    return c;
}

ListBuilder& dispatch(ListBuilder& b, uint64_t program) {
    Cmd bind = command(CmdOp::BindProgram);
    bind.a0 = program;
    // 0x20 is bit 5, matching the stage number 5 that the compute buffer bindings below use.
    bind.mask = 0x20;
    Cmd run = command(CmdOp::DispatchCompute);
    // One group in each dimension; the vertex count reaches the program through its uniform block
    // instead.
    run.i[0] = 1;
    run.i[1] = run.i[2] = 1;
    return b.add(bind).add(run);
}

// A strip over the vertices at `vertices`: the position from the first 16
// bytes of each 32-byte record (stream 0), the colour from the next 16
// (stream 1, bound 16 bytes later).
ListBuilder& draw(ListBuilder& b, uint64_t target, uint64_t vertices) {
    return add_two_stream_strip(b, target, kGraphics, g_gpu + vertices, kOutputBytes, kVertices);
}

// The memory, size and GPU address are filled in before registration, which is handed just the
// pool and has to find them there. The bytes are not copied here, so they must outlive the pool.
uint64_t install_pool(uint64_t object, uint8_t* bytes, uint64_t size) {
    MemoryPool* pool = initialize_object<MemoryPool>(object);
    pool->memory = reinterpret_cast<uintptr_t>(bytes);
    pool->size = size;
    pool->gpu_address = allocate_gpu_range(size);
    register_pool_gpu_range(pool);
    return pool->gpu_address;
}

std::vector<uint8_t> read_target(uint64_t target) {
    VulkanLock lock;
    // A missing image is a non-fatal failure with an empty result, because a fatal assertion
    // cannot be used in a function that returns a value. The caller's size check then stops the
    // test before it indexes the pixels.
    const std::shared_ptr<GpuImage> image = texture_image_uncached(target);
    EXPECT_TRUE(image);
    if (!image) return {};
    return nx::test::images::read_back(*image, 0, 4);
}

// A unit-ish quad through one matrix (a translation), its normals the
// colours: a picture with something to compare.
nx::test::SkinTable quad_table() {
    // The random table supplies the sizes and layout: four vertices, one matrix, no tangents, no
    // special values. The parts that shape the picture are overwritten below.
    nx::test::SkinTable t = nx::test::make_skin_table(false, kVertices, 1, 11, false);
    replay::PaletteMatrix& m = t.palette[0];
    // The last column moves x by 0.125 and y by -0.0625, so the corner (-0.5, -0.5) lands at
    // (-0.375, -0.5625).
    const float rows[3][4] = {{1, 0, 0, 0.125f}, {0, 1, 0, -0.0625f}, {0, 0, 1, 0}};
    std::memcpy(m.rows, rows, sizeof rows);
    // The table builder leaves a NaN pattern in this row; zeros replace it here.
    std::memset(m.unused, 0, sizeof m.unused);
    const float corners[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}};
    const float colours[4][3] = {
        {0.25f, 0.5f, 0.75f}, {0.5f, 0.25f, 0.125f}, {0.75f, 0.75f, 0.25f}, {0.125f, 0.5f, 0.5f}};
    for (uint32_t v = 0; v < kVertices; ++v) {
        float* p = t.position(v);
        p[0] = corners[v][0];
        p[1] = corners[v][1];
        p[2] = 0.5f;
        p[3] = 1.0f;
        float* n = t.normal(v);
        std::memcpy(n, colours[v], sizeof colours[v]);
        n[3] = 1.0f;
        // The full weight sits on the first joint, and all joint indices become 0, the single
        // matrix there is.
        const float weights[4] = {1, 0, 0, 0};
        std::memcpy(t.weights(v), weights, sizeof weights);
        std::memset(t.joints(v), 0, 16);
    }
    for (uint32_t v = 0; v < kVertices; ++v) {
        // The destination's earlier contents. The reference starts from the same bytes, so
        // anything the skin leaves unwritten agrees on both sides.
        const float prior[8] = {0, 0, 0, 1, 0, 0, 0, 1};
        std::memcpy(t.prior.data() + 32 * v, prior, sizeof prior);
    }
    return t;
}

class SkinSubmissions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Must come before the context is made, so that the device is created through the wrapped
        // entry points.
        set_instance_proc_override(&nx::test::skin::reference_get_proc);
        created_ = nx::test::images::make_context();
        // Leaves the rest uninstalled on failure; created_ stays false and SetUp then fails each
        // test instead of letting it run without a device.
        if (!created_) return;
        g_gpu = install_pool(kPoolObject, g_memory, sizeof g_memory);
        nx::test::install_host_texture(kTarget, kRgba8, kSize, kSize, g_target_texels);
        nx::test::install_host_texture(kReferenceTarget, kRgba8, kSize, kSize, g_reference_texels);
        g_skin = {nx::test::skin_fixture_program(kSkinKey)};
        g_morph = {nx::test::morph_fixture_program(kMorphKey)};
        g_graphics = {
            test::fixture_shader("pipeline_inputs_vert", ShaderStage::vertex, "5151515151515151"),
            test::fixture_shader("pipeline_color_frag", ShaderStage::fragment, "5252525252525252")};
        set_program_shaders_source(program_source);
    }
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(created_);
        // The digest is computed from the fixture's own words, so the injected row matches the
        // very program that the submission binds, whatever words the fixture holds.
        const ShaderRecord* skin = g_skin[0];
        const ShaderRecord* morph = g_morph[0];
        skin_rows_[0] = {kSkinKey,
                         replay::spirv_word_digest(skin->words.data(), skin->words.size()),
                         false,
                         "NX_CPU_SKIN_NAN_POSITIONS",
                         {}};
        morph_rows_[0] = {kMorphKey,
                          replay::spirv_word_digest(morph->words.data(), morph->words.size()),
                          32,
                          0,
                          {}};
        // The rows are members of the fixture, and TearDown empties both lists before those
        // members go away.
        replay::set_recognised_skin_programs_for_testing(skin_rows_);
        replay::set_recognised_morph_programs_for_testing(morph_rows_);
    }
    void TearDown() override {
        replay::set_recognised_skin_programs_for_testing({});
        replay::set_recognised_morph_programs_for_testing({});
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
    static inline bool created_ = false;
    replay::RecognisedSkinProgram skin_rows_[1];
    replay::RecognisedMorphProgram morph_rows_[1];
};

// The guest memory is laid out first, then the expected bytes are worked out on the host, then one
// command list runs skin, morph and two draws. The checks before the finish look at how the work
// was routed, those after it at the resulting bytes and pictures.
TEST_F(SkinSubmissions, ASkinThenAMorphReachGuestMemoryAndTheDrawsSeeThem) {
    ASSERT_TRUE(replay::cpu_compute_paths_supported()) << "the wrapped device opens the gate";
    // The run that expects background write-back says so through this variable. Checking the
    // switches first keeps a misconfigured run from passing on the other path.
    if (nx::env::present("NX_TEST_EXPECT_BACKGROUND_WRITE_BACK")) {
        ASSERT_TRUE(cpu_async_compute_enabled() && replay::async_write_backs_enabled());
    }
    nx::test::SkinTable t = quad_table();
    std::memset(g_memory, 0, sizeof g_memory);
    // Both uniform blocks begin with the vertex count; the morph's also has its weight at byte 4.
    std::memcpy(g_memory + kArgs, &t.n, 4);
    std::memcpy(g_memory + kMorphArgs, &t.n, 4);
    std::memcpy(g_memory + kMorphArgs + 4, &kWeight, 4);
    std::memcpy(g_memory + kPalette, t.palette.data(), t.palette.size() * 64);
    std::memcpy(g_memory + kSource, t.src.data(), t.src.size());
    std::memcpy(g_memory + kDestination, t.prior.data(), t.prior.size());
    // The 9 in each fourth float is bait: the morph must leave the position's fourth float at 1,
    // and adding 0.5 times 9 would show at once in the byte comparison.
    const float deltas[kVertices][4] = {
        {0.25f, 0, 0, 9}, {0, 0.25f, 0, 9}, {-0.25f, 0, 0, 9}, {0, -0.25f, 0, 9}};
    std::memcpy(g_memory + kDeltas, deltas, sizeof deltas);

    // The reference: the skin's arithmetic, then each position's fused
    // multiply-add of the weighted delta; the fourth float and the normals
    // stay.
    std::vector<uint8_t> expected = nx::test::reference_output(t, 0);
    for (uint32_t v = 0; v < kVertices; ++v) {
        float* p = reinterpret_cast<float*>(expected.data() + 32 * v);
        // The fused form rounds once, and a separate multiply and add could differ in the last
        // bit, which a byte comparison would catch. For vertex 0, x goes from -0.375 to -0.375 +
        // 0.5 * 0.25 = -0.25.
        for (int k = 0; k < 3; ++k) p[k] = std::fma(kWeight, deltas[v][k], p[k]);
        ASSERT_EQ(p[3], 1.0f) << "vertex " << v << " is drawn";
    }
    // Kept in a range of its own that neither dispatch binds, so the second draw reads plain guest
    // bytes.
    std::memcpy(g_memory + kReference, expected.data(), kOutputBytes);

    ListBuilder b;
    b.add(buffer_bind(CmdOp::BindUniformBuffers, 5, 0, kArgs, 16))
        .add(buffer_bind(CmdOp::BindStorageBuffers, 5, 0, kPalette, 64))
        .add(buffer_bind(CmdOp::BindStorageBuffers, 5, 1, kSource, t.src.size()))
        .add(buffer_bind(CmdOp::BindStorageBuffers, 5, 2, kDestination, kOutputBytes));
    dispatch(b, kSkinProgram);
    // Storage slots 0 and 1 are bound anew: the deltas replace the palette, and the skin's
    // destination replaces its source. The morph thus works in place on the skin's output, and the
    // two dispatches must keep this order.
    b.add(buffer_bind(CmdOp::BindUniformBuffers, 5, 0, kMorphArgs, 16))
        .add(buffer_bind(CmdOp::BindStorageBuffers, 5, 0, kDeltas, sizeof deltas))
        .add(buffer_bind(CmdOp::BindStorageBuffers, 5, 1, kDestination, kOutputBytes));
    dispatch(b, kMorphProgram);
    draw(b, kTarget, kDestination);
    draw(b, kReferenceTarget, kReference);
    // A copy, while the later one is a reference to the live counters. The differences count this
    // submission alone.
    const replay::DeviceMirrorCounters before = replay::device_mirror_counters();
    replay_submission({{b.done()}, nullptr});
    const replay::DeviceMirrorCounters& after = replay::device_mirror_counters();
    // Both streams lie inside the CPU-written shadow: with the device mirror
    // they are drawn from its device-local copy, which only a replay slot's
    // scratch arena can hold.
    const bool mirror = nx::env::value("VORELIN_SKIN_DEVICE_MIRROR") == std::string("1");
    const bool arena = async_gpu_enabled();
    // The two bindings are the two streams of the first draw; the reference draw adds none, as its
    // range was not written by the CPU programs. Without an arena the same request shows up as one
    // allocation failure instead.
    EXPECT_EQ(after.bindings - before.bindings, mirror && arena ? 2u : 0u);
    EXPECT_EQ(after.allocation_failures - before.allocation_failures, mirror && !arena ? 1u : 0u);
    if (nx::env::present("NX_TEST_EXPECT_BACKGROUND_WRITE_BACK")) {
        // Asked before the finish, since the point is that the submission itself handed the
        // write-back over.
        EXPECT_NE(replay::async_write_back_owner(), 0u) << "written in the background";
    }
    CPU finish{};
    QueueFinish(finish);

    // Guest memory is compared after the finish alone: until then a background write-back may
    // still be under way.
    EXPECT_TRUE(replay::async_write_back_done()) << "the finish waited for the background";
    EXPECT_EQ(std::memcmp(g_memory + kDestination, expected.data(), kOutputBytes), 0)
        << "the guest holds the skinned and morphed vertices";
    const std::vector<uint8_t> drawn = read_target(kTarget);
    const std::vector<uint8_t> reference = read_target(kReferenceTarget);
    ASSERT_EQ(drawn.size(), size_t{kSize} * kSize * 4);
    EXPECT_TRUE(drawn == reference) << "the draw saw the computed vertices";
    // Byte offset of pixel (32, 32): (32 * 64 + 32) * 4 = 8320.
    const size_t centre = (size_t{kSize / 2} * kSize + kSize / 2) * 4;
    // Two blank pictures would also be equal, so the centre must have some colour. Alpha is left
    // out of the test, as a clear could set it.
    EXPECT_NE(reference[centre] | reference[centre + 1] | reference[centre + 2], 0)
        << "the quad covers the centre";
}

} // namespace
} // namespace nx::nvn
