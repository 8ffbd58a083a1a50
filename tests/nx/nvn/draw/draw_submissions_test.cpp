// Submissions of recorded lists through the program's renderer wiring on the
// software driver, one run per submit mode: the images and staging buffers a
// submission leaves are let go once it completed, a dispatch's written
// storage reaches guest memory after the submit, and a submission split
// while a render pass is open (every N draws, or past the upload split size)
// ends the pass at the boundary and begins it again after, keeping every
// draw. The validation layer's log is clean after each test.
#include "guest/guest_driver.h"
#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/submit_hooks.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/pool_entries.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/shader/program.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/submit_serials.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/nvn/draw/host_texture.h"
#include "tests/nx/nvn/draw/list_builder.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using test::command;
using test::ListBuilder;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr uint32_t kSize = 64;
constexpr uint32_t kRgba8 = 37, kRgba32f = 46, kTriangleStrip = 5;
constexpr uint64_t kPoolObject = 0x7350000000, kBigPoolObject = 0x7350100000;
constexpr uint64_t kTarget = 0x7350200000, kSampled = 0x7350300000;
constexpr uint64_t kTexturePool = 0x7350400000, kRetired = 0x7350500000;
constexpr uint64_t kGraphics = 0x7350600000, kCompute = 0x7350700000;
constexpr uint32_t kSampledId = 5;
// Vertices from 0 of the small pool (128 bytes a draw), the dispatch's
// storage at 0x8000.
constexpr uint64_t kStorage = 0x8000;
// Each of four draws reads 50 MiB of vertex bytes of its own: 200 MiB of
// uploads, past the 192 MiB at which a submission splits.
constexpr uint64_t kBigStream = 50ull << 20;
constexpr uint32_t kBigDraws = 4;

alignas(4096) uint8_t g_memory[1 << 16];
std::vector<uint8_t> g_target_texels(kSize* kSize * 4);
std::vector<uint8_t> g_sampled_texels(4 * 4 * 4, 0x80);
uint64_t g_gpu = 0;
ProgramShaders g_graphics, g_compute;

const ProgramShaders* program_source(uint64_t address) {
    if (address == kGraphics) return &g_graphics;
    if (address == kCompute) return &g_compute;
    return nullptr;
}

uint64_t install_pool(uint64_t object, uint8_t* bytes, uint64_t size) {
    MemoryPool* pool = initialize_object<MemoryPool>(object);
    pool->memory = reinterpret_cast<uintptr_t>(bytes);
    pool->size = size;
    pool->gpu_address = allocate_gpu_range(size);
    register_pool_gpu_range(pool);
    return pool->gpu_address;
}

// The pool of the big vertex streams, made by the one test that uses it: its
// bytes are never written but for the vertices, so the pages that are only
// read cost nothing. Kept for the process, as the pool is.
struct BigPool {
    uint8_t* bytes;
    uint64_t gpu;
};
BigPool big_pool() {
    static const BigPool pool = [] {
        const uint64_t size = kBigDraws * kBigStream + 4096;
        auto* bytes = new uint8_t[size];
        return BigPool{bytes, install_pool(kBigPoolObject, bytes, size)};
    }();
    return pool;
}

// The filling compute shader with its storage binding named as the
// translator names storage slot 0, written by the shader.
const ShaderRecord* fill_shader() {
    static const ShaderRecord* made = [] {
        ShaderRecord* r =
            test::fixture_shader("dispatch_fill", ShaderStage::compute, "d15da7c4d15da7c5");
        for (ShaderBinding& b : r->reflection.bindings)
            if (b.name == "cp_s0") {
                b.role = BindingKind::storage_buffer;
                b.slot = 0;
                r->written_mask |= uint64_t{1} << b.binding;
            }
        return r;
    }();
    return made;
}

struct Vertex {
    float position[4];
    float colour[4];
};

// The rectangle x0..x1, y0..y1 of clip space as a strip, in one colour.
void put_rectangle(uint8_t* at, float x0, float y0, float x1, float y1,
                   const std::array<float, 4>& colour) {
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    for (int k = 0; k < 4; ++k) {
        Vertex v{{corners[k][0], corners[k][1], 0, 1}, {}};
        std::memcpy(v.colour, colour.data(), sizeof v.colour);
        std::memcpy(at + k * sizeof v, &v, sizeof v);
    }
}

// The target, the sampling program and its vertex state, the sampled
// texture through the texture pool.
ListBuilder& draw_state(ListBuilder& b) {
    Cmd targets = command(CmdOp::SetRenderTargets);
    targets.n = 1;
    targets.a0 = kTarget;
    Cmd program = command(CmdOp::BindProgram);
    program.a0 = kGraphics;
    program.mask = 0x3;
    const uint32_t attributes[2][3] = {{kRgba32f, 0, 0}, {kRgba32f, 16, 0}};
    const uint32_t streams[1][2] = {{32, 0}};
    Cmd attribute_state = command(CmdOp::BindVertexAttribState);
    attribute_state.n = 2;
    Cmd stream_state = command(CmdOp::BindVertexStreamState);
    stream_state.n = 1;
    const uint8_t channels[8] = {0xF};
    const uint32_t fill[4] = {0, 0, 2, 0};
    Cmd pool = command(CmdOp::SetTexturePool);
    pool.a0 = kTexturePool;
    Cmd texture = command(CmdOp::BindTextures);
    texture.i[0] = 1; // the fragment stage, slot 0
    texture.a0 = kSampledId;
    return b.add(targets)
        .add(program)
        .add(attribute_state, attributes, sizeof attributes)
        .add(stream_state, streams, sizeof streams)
        .add(command(CmdOp::BindChannelMaskState), channels, sizeof channels)
        .add(command(CmdOp::BindPolygonState), fill, sizeof fill)
        .add(pool)
        .add(texture);
}

ListBuilder& draw_from(ListBuilder& b, uint64_t gpu, uint64_t size) {
    Cmd vertices = command(CmdOp::BindVertexBuffers);
    vertices.a0 = gpu;
    vertices.a1 = size;
    Cmd draw = command(CmdOp::DrawArrays);
    draw.n = kTriangleStrip;
    draw.i[1] = 4;
    draw.i[3] = 1;
    return b.add(vertices).add(draw);
}

// Waits until the GPU finished every submission so far.
void finish() {
    if (pipelined_submits()) {
        // Pipelined submits are never waited for by serial: retire them all.
        VulkanLock lock;
        drain_async_submits();
        return;
    }
    wait_submit_serial(last_submitted_serial());
}

using Pixel = std::array<uint8_t, 4>;
// The draws' colours.
const std::array<float, 4> kColours[5] = {
    {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {0, 1, 1, 1}};

std::vector<uint8_t> read_target() {
    VulkanLock lock;
    const std::shared_ptr<GpuImage> image = texture_image_uncached(kTarget);
    EXPECT_TRUE(image);
    if (!image) return {};
    return nx::test::images::read_back(*image, 0, 4);
}

Pixel at(const std::vector<uint8_t>& texels, uint32_t x, uint32_t y) {
    Pixel p{};
    if (texels.size() >= (size_t{y} * kSize + x + 1) * 4)
        std::memcpy(p.data(), texels.data() + (size_t{y} * kSize + x) * 4, 4);
    return p;
}

Pixel pixel_of(const std::array<float, 4>& c) {
    Pixel p;
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(c[k] * 255.0f + 0.5f);
    return p;
}

// Slots of the function table the tests watch.
PFN_vkCmdBeginRendering real_begin_rendering = nullptr;
PFN_vkDestroyBuffer real_destroy_buffer = nullptr;
int g_begin_rendering = 0;
std::set<VkBuffer> g_destroyed;
VKAPI_ATTR void VKAPI_CALL counted_begin_rendering(VkCommandBuffer cb,
                                                   const VkRenderingInfo* info) {
    ++g_begin_rendering;
    real_begin_rendering(cb, info);
}
VKAPI_ATTR void VKAPI_CALL noted_destroy_buffer(VkDevice device, VkBuffer buffer,
                                                const VkAllocationCallbacks* allocator) {
    g_destroyed.insert(buffer);
    real_destroy_buffer(device, buffer, allocator);
}

class DrawSubmissions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        created_ = nx::test::images::make_context();
        if (!created_) return;
        g_gpu = install_pool(kPoolObject, g_memory, sizeof g_memory);
        nx::test::install_host_texture(kTarget, kRgba8, kSize, kSize, g_target_texels);
        nx::test::install_host_texture(kSampled, kRgba8, 4, 4, g_sampled_texels);
        DescriptorPool* textures = initialize_object<DescriptorPool>(kTexturePool);
        {
            ExclusiveRegistryLock registry;
            textures->registered_textures[kSampledId] = kSampled;
        }
        g_graphics = {
            test::fixture_shader("pipeline_inputs_vert", ShaderStage::vertex, "5151515151515151"),
            test::sampling_fixture_shader("draw_sampled_frag", ShaderStage::fragment,
                                          "5252525252525252")};
        g_compute = {fill_shader()};
        set_program_shaders_source(program_source);
        VulkanLock lock;
        real_begin_rendering = vkCmdBeginRendering;
        vkCmdBeginRendering = &counted_begin_rendering;
        real_destroy_buffer = vkDestroyBuffer;
        vkDestroyBuffer = &noted_destroy_buffer;
    }
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(created_);
        g_begin_rendering = 0;
    }
    void TearDown() override {
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
    static inline bool created_ = false;
};

// A retired texture's image, a parked target's image and two dedicated
// staging buffers of one submission: all let go once submissions complete,
// whichever path retires them (fence waits of frame slots, the synchronous
// submit, the pipelined start).
TEST_F(DrawSubmissions, ImagesAndStagingBuffersAreLetGoOnceTheirSubmitsCompleted) {
    std::weak_ptr<GpuImage> retired, parked;
    UploadAllocation kept{}, dropped{};
    {
        VulkanLock lock;
        nx::test::images::HostTexture plain = nx::test::images::host_texture(1, kRgba8, 16, 16);
        plain.set_storage(std::vector<uint8_t>(16 * 16 * 4));
        std::shared_ptr<GpuImage> image = image_for_texture(kRetired, *plain);
        ASSERT_TRUE(image);
        retired = image;
        image.reset();
        plain.texture.reset(); // finalised: retired until the next submit completes

        nx::test::images::HostTexture target = nx::test::images::host_texture(1, kRgba8, 16, 16);
        target.set_storage(std::vector<uint8_t>(16 * 16 * 4));
        image = image_for_texture(kRetired + 0x100, *target);
        ASSERT_TRUE(image);
        image->render_target = 1;
        parked = image;
        image.reset();
        target.texture.reset(); // parked under its key, for nine aging steps

        kept = alloc_staging_buffer(48ull << 20);
        dropped = alloc_staging_buffer(48ull << 20);
        ASSERT_NE(kept.buffer, VK_NULL_HANDLE);
        ASSERT_NE(dropped.buffer, VK_NULL_HANDLE);
        ASSERT_NE(kept.buffer, upload_buffer());
        ASSERT_NE(dropped.buffer, upload_buffer());
    }
    g_destroyed.clear();
    // Each round completes at least one submit, and with it one aging step.
    for (int round = 0; round < 12; ++round) {
        replay_submission({});
        finish();
    }
    EXPECT_TRUE(retired.expired());
    EXPECT_TRUE(parked.expired());
    EXPECT_EQ(retired_image_count(), 0u);
    EXPECT_EQ(reusable_image_count(), 0u);
    // 64 MiB of staging buffers are kept for later uploads: one of the two
    // comes back for the next, the other was destroyed.
    EXPECT_EQ(g_destroyed.count(dropped.buffer), 1u);
    VulkanLock lock;
    const UploadAllocation again = alloc_staging_buffer(48ull << 20);
    EXPECT_TRUE(again.buffer == kept.buffer || g_destroyed.count(kept.buffer) == 1u);
}

// The fill shader writes its 32 invocations into the storage binding's
// staged copy; the submission writes the copy back to the guest's bytes.
TEST_F(DrawSubmissions, ADispatchsWrittenStorageReachesGuestMemoryAfterTheSubmit) {
    std::memset(g_memory + kStorage, 0, 0x1000);
    Cmd program = command(CmdOp::BindProgram);
    program.a0 = kCompute;
    program.mask = 0x20;
    Cmd storage = command(CmdOp::BindStorageBuffers);
    storage.i[0] = 5;
    storage.a0 = g_gpu + kStorage;
    storage.a1 = 0x1000;
    Cmd dispatch = command(CmdOp::DispatchCompute);
    dispatch.i[0] = 2;
    dispatch.i[1] = dispatch.i[2] = 1;
    ListBuilder b;
    b.add(program).add(storage).add(dispatch);
    replay_submission({{b.done()}, nullptr});
    finish();
    uint32_t words[40];
    std::memcpy(words, g_memory + kStorage, sizeof words);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(words[i], 0x100 + i) << i;
    for (uint32_t i = 32; i < 40; ++i) EXPECT_EQ(words[i], 0u) << i;
    // Taken by the submission: nothing is left for the next.
    replay::WriteBackRegions left;
    take_pending_write_backs(left);
    EXPECT_TRUE(left.empty());
}

// Four draws, one quadrant each, in one pass. With NX_SUBMIT_CHUNK_DRAWS=1
// the submission is queued in parts while the pass is open (after two
// draws): the pass ends with the first part and begins again in the second,
// loading what the first drew.
TEST_F(DrawSubmissions, APassSplitByTheDrawCountKeepsTheDrawsOfBothParts) {
    const float quadrants[4][4] = {{-1, -1, 0, 0}, {0, -1, 1, 0}, {-1, 0, 0, 1}, {0, 0, 1, 1}};
    ListBuilder b;
    draw_state(b);
    for (uint32_t k = 0; k < 4; ++k) {
        const float* q = quadrants[k];
        put_rectangle(g_memory + 128 * k, q[0], q[1], q[2], q[3], kColours[k]);
        draw_from(b, g_gpu + 128 * k, 128);
    }
    const uint64_t serial = last_submitted_serial();
    replay_submission({{b.done()}, nullptr});
    EXPECT_EQ(last_submitted_serial(), serial + 1);
    finish();
    const bool chunked = nx::env::present("NX_SUBMIT_CHUNK_DRAWS");
    EXPECT_EQ(g_begin_rendering, chunked ? 2 : 1);
    const std::vector<uint8_t> texels = read_target();
    // Clip y points up: quadrant 0 is the bottom left, the image's rows
    // count down from the top.
    const uint32_t xy[4][2] = {{16, 48}, {48, 48}, {16, 16}, {48, 16}};
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(at(texels, xy[k][0], xy[k][1]), pixel_of(kColours[k])) << "draw " << k;
}

// Four draws of 50 MiB of vertex bytes each, then a fifth: past 192 MiB of
// uploads the submission splits before the fifth, with the pass open. The
// fifth binds its pipeline, dynamic state and descriptor sets again in the
// buffer begun afresh (synchronous: the same one, over a reset descriptor
// pool; asynchronous: the next part), and all five columns show.
TEST_F(DrawSubmissions, ASubmissionSplitPastItsUploadSizeBindsAgainAndKeepsEveryDraw) {
    const BigPool big = big_pool();
    ListBuilder b;
    draw_state(b);
    const float width = 2.0f / (kBigDraws + 1);
    for (uint32_t k = 0; k <= kBigDraws; ++k) {
        uint8_t* vertices = big.bytes + k * kBigStream;
        const float x0 = -1 + width * static_cast<float>(k);
        put_rectangle(vertices, x0, -1, x0 + width, 1, kColours[k]);
        draw_from(b, big.gpu + k * kBigStream, k < kBigDraws ? kBigStream : 128);
    }
    replay_submission({{b.done()}, nullptr});
    finish();
    EXPECT_EQ(g_begin_rendering, 2);
    const std::vector<uint8_t> texels = read_target();
    for (uint32_t k = 0; k <= kBigDraws; ++k) {
        const uint32_t x =
            static_cast<uint32_t>((static_cast<float>(k) + 0.5f) * width * kSize / 2);
        EXPECT_EQ(at(texels, x, 32), pixel_of(kColours[k])) << "draw " << k;
    }
}

// The asynchronous statistics lines as the frame statistics print them.
std::string async_lines() {
    VulkanLock lock;
    CaptureStderr();
    print_async_statistics(60);
    return GetCapturedStderr();
}

// The filling dispatch into the storage at kStorage, cleared first.
CmdListRef fill_list() {
    std::memset(g_memory + kStorage, 0, 0x1000);
    Cmd program = command(CmdOp::BindProgram);
    program.a0 = kCompute;
    program.mask = 0x20;
    Cmd storage = command(CmdOp::BindStorageBuffers);
    storage.i[0] = 5;
    storage.a0 = g_gpu + kStorage;
    storage.a1 = 0x1000;
    Cmd dispatch = command(CmdOp::DispatchCompute);
    dispatch.i[0] = 2;
    dispatch.i[1] = dispatch.i[2] = 1;
    ListBuilder b;
    return b.add(program).add(storage).add(dispatch).done();
}

bool filled() {
    uint32_t words[32];
    std::memcpy(words, g_memory + kStorage, sizeof words);
    for (uint32_t i = 0; i < 32; ++i)
        if (words[i] != 0x100 + i) return false;
    return true;
}

// Pipelined mode splits a submission after the list of its last dispatch,
// so that the write-backs start early, but not while the GPU profile or the
// zero-draw queries are on: their marks and queries live in one command
// buffer (runs with NX_GPU_PROFILE=1 and NX_ZERO_DRAWS).
TEST_F(DrawSubmissions, ADispatchThenADrawSplitPipelinedUnlessGpuQueriesAreOn) {
    if (!pipelined_submits()) GTEST_SKIP() << "pipelined runs only";
    const bool queries =
        nx::env::value("NX_GPU_PROFILE").value_or("") == "1" || nx::env::present("NX_ZERO_DRAWS");
    async_lines(); // what earlier tests counted
    ListBuilder b;
    draw_state(b);
    put_rectangle(g_memory, -1, -1, 1, 1, kColours[4]);
    draw_from(b, g_gpu, 128);
    replay_submission({{fill_list(), b.done()}, nullptr});
    finish();
    const std::string lines = async_lines();
    EXPECT_NE(lines.find(queries ? "nvn/vk: pipelined: 1 submits, 0 split"
                                 : "nvn/vk: pipelined: 1 submits, 1 split"),
              std::string::npos)
        << lines;
    EXPECT_TRUE(filled());
    EXPECT_EQ(at(read_target(), 32, 32), pixel_of(kColours[4]));
}

// The staging line counts the dedicated staging buffers since the last
// line, and comes before the pipelined line, which is the last.
TEST_F(DrawSubmissions, TheStagingLineCountsSinceTheLastAndPrecedesThePipelinedLine) {
    async_lines(); // what earlier tests counted
    {
        VulkanLock lock;
        ASSERT_NE(alloc_staging_buffer(2ull << 20).buffer, VK_NULL_HANDLE);
    }
    replay_submission({});
    finish();
    const std::string lines = async_lines();
    const size_t staging = lines.find("nvn/vk: staging: 1 buffers, 2.1 MB over 60 frames\n");
    ASSERT_NE(staging, std::string::npos) << lines;
    if (pipelined_submits()) {
        const size_t pipelined = lines.find("nvn/vk: pipelined: ");
        ASSERT_NE(pipelined, std::string::npos) << lines;
        EXPECT_GT(pipelined, staging) << lines;
        EXPECT_EQ(lines.find('\n', pipelined), lines.size() - 1) << "the last line: " << lines;
    }
    EXPECT_EQ(async_lines().find("nvn/vk: staging:"), std::string::npos) << "counted again";
}

// A pool's invalidation waits for the newest submission that carries
// write-backs, whose regions then hold what the GPU wrote, and not for the
// submissions after it (asynchronous, not pipelined: they stay in flight).
TEST_F(DrawSubmissions, APoolWaitWaitsForTheNewestWriteBackSubmissionOnly) {
    if (!async_gpu_enabled() || pipelined_submits()) GTEST_SKIP() << "asynchronous runs only";
    const PoolGpuWait pool_wait = pool_gpu_wait_hook();
    ASSERT_NE(pool_wait, nullptr);
    finish();
    replay_submission({{fill_list()}, nullptr});
    const uint64_t writes = last_submitted_serial();
    EXPECT_EQ(last_write_back_serial(), writes);
    pool_wait(PoolWaitKind::invalidate);
    EXPECT_GE(completed_serial(), writes);
    EXPECT_TRUE(filled());
    replay_submission({});
    ASSERT_EQ(last_submitted_serial(), writes + 1);
    pool_wait(PoolWaitKind::finalize);
    EXPECT_LT(completed_serial(), writes + 1) << "waited for a submission without write-backs";
    finish();
}

} // namespace
} // namespace nx::nvn
