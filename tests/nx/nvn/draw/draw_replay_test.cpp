// The draw replay on the software driver: recorded draws over guest vertex and
// index bytes of a host pool, drawn into texture objects of the test's own
// through the real passes, materials and pipelines, read back, with the
// Vulkan calls counted in the function table's slots and the validation
// layer's log clean.
#include "guest/guest_driver.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/msaa_pass.h"
#include "nx/nvn/draw/bind_state.h"
#include "nx/nvn/draw/draw_replay.h"
#include "nx/nvn/draw/draw_statistics.h"
#include "nx/nvn/draw/list_replay.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/draw/pass_switches.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/vertex_fetch_bounds.h"
#include "tests/nx/nvn/draw/context_commands.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/draw/host_texture.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr uint32_t kSize = 64;
constexpr uint64_t kPoolObject = 0x7310000000;
constexpr uint64_t kTexturePool = 0x7310100000;
constexpr uint64_t kColour = 0x7310200000;
constexpr uint64_t kColourWide = 0x7310300000;
constexpr uint64_t kDepth = 0x7310400000;
constexpr uint64_t kDepthFresh = 0x7310500000;
constexpr uint64_t kColourB = 0x7310600000;
constexpr uint64_t kDepthB = 0x7310700000;
constexpr uint64_t kColourPacked = 0x7310800000;
constexpr uint32_t kDepthBId = 7;
constexpr uint32_t kDepthId = 6;
constexpr uint32_t kColourId = 8, kColourBId = 9;
constexpr uint32_t kTriangles = 4, kTriangleStrip = 5, kQuads = 7;
constexpr uint32_t kRgba32f = 46, kRgb32f = 34, kRgba8 = 37, kD32f = 51, kR11G11B10f = 63;

alignas(4096) uint8_t g_memory[1 << 16];
std::vector<uint8_t> g_colour_texels(kSize* kSize * 4);
std::vector<uint8_t> g_wide_texels(2560 * 1440 * 4);
std::vector<uint8_t> g_depth_texels(kSize* kSize * 4);
std::vector<uint8_t> g_fresh_depth_texels(kSize* kSize * 4);
std::vector<uint8_t> g_colour_b_texels(kSize* kSize * 4);
std::vector<uint8_t> g_depth_b_texels(kSize* kSize * 4);
std::vector<uint8_t> g_packed_texels(kSize* kSize * 4);
uint64_t g_gpu = 0;

// Guest bytes of the pool: vertices at 0, indices at 0x8000, the end of the
// pool for the reads that must stop there.
constexpr uint64_t kVertices = 0, kIndices = 0x8000;

struct Calls {
    int bind_pipeline = 0, bind_vertex = 0, bind_index = 0, draw = 0, draw_indexed = 0;
    int begin_rendering = 0;
    VkPipeline last_pipeline = VK_NULL_HANDLE;
    bool last_depth_attachment = false;
    uint32_t last_draw[4] = {};
    uint32_t last_indexed[5] = {};
    std::vector<uint32_t> vertex_streams; // first binding of each bind
    VkBuffer stream_buffer[16] = {};
    VkDeviceSize stream_offset[16] = {};
};
Calls g_calls;

PFN_vkCmdBindPipeline real_bind_pipeline;
PFN_vkCmdBindVertexBuffers real_bind_vertex;
PFN_vkCmdBindIndexBuffer real_bind_index;
PFN_vkCmdDraw real_draw;
PFN_vkCmdDrawIndexed real_draw_indexed;
PFN_vkCmdBeginRendering real_begin_rendering;

VKAPI_ATTR void VKAPI_CALL count_bind_pipeline(VkCommandBuffer cb, VkPipelineBindPoint point,
                                               VkPipeline pipeline) {
    ++g_calls.bind_pipeline;
    g_calls.last_pipeline = pipeline;
    real_bind_pipeline(cb, point, pipeline);
}
VKAPI_ATTR void VKAPI_CALL count_bind_vertex(VkCommandBuffer cb, uint32_t first, uint32_t count,
                                             const VkBuffer* buffers, const VkDeviceSize* offsets) {
    ++g_calls.bind_vertex;
    g_calls.vertex_streams.push_back(first);
    for (uint32_t k = 0; k < count && first + k < 16; ++k) {
        g_calls.stream_buffer[first + k] = buffers[k];
        g_calls.stream_offset[first + k] = offsets[k];
    }
    real_bind_vertex(cb, first, count, buffers, offsets);
}
VKAPI_ATTR void VKAPI_CALL count_bind_index(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o,
                                            VkIndexType t) {
    ++g_calls.bind_index;
    real_bind_index(cb, b, o, t);
}
VKAPI_ATTR void VKAPI_CALL count_draw(VkCommandBuffer cb, uint32_t v, uint32_t i, uint32_t fv,
                                      uint32_t fi) {
    ++g_calls.draw;
    const uint32_t args[4] = {v, i, fv, fi};
    std::memcpy(g_calls.last_draw, args, sizeof args);
    real_draw(cb, v, i, fv, fi);
}
VKAPI_ATTR void VKAPI_CALL count_draw_indexed(VkCommandBuffer cb, uint32_t n, uint32_t i,
                                              uint32_t first, int32_t offset, uint32_t fi) {
    ++g_calls.draw_indexed;
    const uint32_t args[5] = {n, i, first, static_cast<uint32_t>(offset), fi};
    std::memcpy(g_calls.last_indexed, args, sizeof args);
    real_draw_indexed(cb, n, i, first, offset, fi);
}
VKAPI_ATTR void VKAPI_CALL count_begin_rendering(VkCommandBuffer cb, const VkRenderingInfo* info) {
    ++g_calls.begin_rendering;
    g_calls.last_depth_attachment = info->pDepthAttachment != nullptr;
    real_begin_rendering(cb, info);
}

template <typename T> void wrap(T& slot, T& real, T wrapper) {
    real = slot;
    slot = wrapper;
}

constexpr auto shader = test::fixture_shader;

// The colour shader with one sampled texture: the translator's sampler
// binding 0 of the fragment stage.
const ShaderRecord* sampled_fragment_shader() {
    static const ShaderRecord* fs = test::sampling_fixture_shader(
        "draw_sampled_frag", ShaderStage::fragment, "3333333333333333");
    return fs;
}

// Position and colour with one texture the vertex stage samples (slot 0 of
// the vertex stage).
const ShaderRecord* sampled_vertex_shader() {
    static const ShaderRecord* vs =
        test::sampling_fixture_shader("draw_sampled_vert", ShaderStage::vertex, "4444444444444444");
    return vs;
}

// Position and colour, 32 bytes a vertex.
struct Vertex {
    float position[4];
    float colour[4];
};

void put_vertices(const std::vector<Vertex>& v) {
    std::memcpy(g_memory + kVertices, v.data(), v.size() * sizeof(Vertex));
}

template <typename Index> void put_indices(const std::vector<Index>& v, uint64_t at = kIndices) {
    std::memcpy(g_memory + at, v.data(), v.size() * sizeof(Index));
}

Cmd arrays(uint32_t mode, int32_t first, int32_t count, int32_t instances = 1) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DrawArrays);
    c.n = mode;
    c.i[0] = first;
    c.i[1] = count;
    c.i[3] = instances;
    return c;
}

Cmd elements(uint32_t mode, uint32_t nvn_type, int32_t count, uint64_t offset,
             int32_t base_vertex = 0) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DrawElements);
    c.n = mode;
    c.mask = nvn_type;
    c.a0 = g_gpu + offset;
    c.i[0] = count;
    c.i[1] = base_vertex;
    c.i[3] = 1;
    return c;
}

TargetSet colour_targets(uint64_t colour, uint64_t depth = 0) {
    TargetSet t;
    std::memset(&t, 0, sizeof t);
    t.color[0] = colour;
    t.color_count = 1;
    t.depth = depth;
    return t;
}

using Pixel = std::array<uint8_t, 4>;

class DrawReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nx::fixture::install_guest_format_table();
        std::lock_guard lock(vulkan_mutex());
        created_ = create_vulkan_device();
        if (!created_) return;
        g_gpu = nx::test::install_host_pool(kPoolObject, g_memory);
        nx::test::install_host_texture(kColour, kRgba8, kSize, kSize, g_colour_texels);
        nx::test::install_host_texture(kColourWide, kRgba8, 2560, 1440, g_wide_texels);
        nx::test::install_host_texture(kDepth, kD32f, kSize, kSize, g_depth_texels);
        nx::test::install_host_texture(kDepthFresh, kD32f, kSize, kSize, g_fresh_depth_texels);
        nx::test::install_host_texture(kColourB, kRgba8, kSize, kSize, g_colour_b_texels);
        nx::test::install_host_texture(kDepthB, kD32f, kSize, kSize, g_depth_b_texels);
        nx::test::install_host_texture(kColourPacked, kR11G11B10f, kSize, kSize, g_packed_texels);
        DescriptorPool* textures = initialize_object<DescriptorPool>(kTexturePool);
        ExclusiveRegistryLock registry;
        textures->registered_textures[kDepthId] = kDepth;
        textures->registered_textures[kDepthBId] = kDepthB;
        textures->registered_textures[kColourId] = kColour;
        textures->registered_textures[kColourBId] = kColourB;

        wrap(vkCmdBindPipeline, real_bind_pipeline, &count_bind_pipeline);
        wrap(vkCmdBindVertexBuffers, real_bind_vertex, &count_bind_vertex);
        wrap(vkCmdBindIndexBuffer, real_bind_index, &count_bind_index);
        wrap(vkCmdDraw, real_draw, &count_draw);
        wrap(vkCmdDrawIndexed, real_draw_indexed, &count_draw_indexed);
        wrap(vkCmdBeginRendering, real_begin_rendering, &count_begin_rendering);
    }

    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(created_);
        lock_ = std::unique_lock(vulkan_mutex());
        RenderPassHooks passes{};
        passes.forget_bind_state = forget_draw_bind_state;
        passes.forget_pass_attachment_key = forget_pass_attachment_key;
        passes.msaa_count = [] { return msaa_; };
        passes.begin_msaa_pass = begin_msaa_pass;
        set_render_pass_hooks(passes);
        set_draw_replay_hooks({});
        nx::nvn::testing::reset_draw_replay_state();
        nx::nvn::testing::reset_render_pass_state();
        forget_draw_bind_state();
        msaa_ = 1;
        static const ShaderRecord* vs =
            shader("pipeline_inputs_vert", ShaderStage::vertex, "1111111111111111");
        static const ShaderRecord* fs =
            shader("pipeline_color_frag", ShaderStage::fragment, "2222222222222222");
        vs_ = vs;
        fs_ = fs;
        ReplayState& s = replay_state();
        s = ReplayState{};
        s.texture_pool = kTexturePool;
        s.graphics_stages = {vs_, fs_};
        const uint32_t attributes[2][3] = {{kRgba32f, 0, 0}, {kRgba32f, 16, 0}};
        const uint32_t streams[1][2] = {{32, 0}};
        s.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attributes),
                                   reinterpret_cast<const uint8_t*>(attributes) +
                                       sizeof attributes);
        s.vertex_streams.assign(reinterpret_cast<const uint8_t*>(streams),
                                reinterpret_cast<const uint8_t*>(streams) + sizeof streams);
        s.vertex_buffers[0] = {g_gpu + kVertices, 0x8000};
        s.channel_mask[0] = 0xF;
        const uint32_t fill[4] = {0, 0, 2, 0};
        std::memcpy(s.polygon_state, fill, sizeof fill);
        begin();
        g_calls = Calls{};
    }

    void TearDown() override {
        if (recording_) submit();
        set_thread_replay_marks(0, 0);
        lock_.unlock();
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }

    VkCommandBuffer cb() { return vulkan_context().command_buffer; }

    void begin() {
        reset_upload_bump();
        begin_submit_materials();
        ASSERT_EQ(nx::test::begin_context_commands(), VK_SUCCESS);
        set_thread_replay_marks(++serial_, current_mark());
        forget_draw_bind_state();
        recording_ = true;
    }

    void submit() {
        close_pass(cb(), pass_end::submit_end);
        EXPECT_EQ(vkEndCommandBuffer(cb()), VK_SUCCESS);
        EXPECT_EQ(nx::test::submit_context_and_wait(20'000'000'000ull), VK_SUCCESS);
        recording_ = false;
    }

    // Clears the target by transfer, outside any pass.
    void clear(uint64_t address, const float colour[4]) {
        close_pass(cb(), pass_end::copy);
        const std::shared_ptr<GpuImage> image = texture_image(address);
        ASSERT_TRUE(image);
        VkClearColorValue v;
        std::memcpy(&v, colour, sizeof v);
        nx::test::clear_by_transfer(cb(), *image, v);
    }

    // Ends the recording, submits and reads the target's texels; recording
    // starts again.
    std::vector<uint8_t> read(uint64_t address) {
        const std::shared_ptr<GpuImage> image = texture_image(address);
        EXPECT_TRUE(image);
        close_pass(cb(), pass_end::copy);
        flush_lazy_resolves(cb(), lazy_flush::clear_copy);
        const uint64_t size = uint64_t{image->width} * image->height * 4;
        const UploadAllocation target =
            nx::test::record_read_back(cb(), *image, image->width, image->height);
        EXPECT_NE(target.host, nullptr);
        submit();
        std::vector<uint8_t> out(size);
        std::memcpy(out.data(), target.host, size);
        begin();
        return out;
    }

    static Pixel at(const std::vector<uint8_t>& texels, uint32_t x, uint32_t y,
                    uint32_t width = kSize) {
        Pixel p;
        std::memcpy(p.data(), texels.data() + (size_t{y} * width + x) * 4, 4);
        return p;
    }

    static inline bool created_ = false;
    static inline uint64_t serial_ = 0xA000;
    static inline uint32_t msaa_ = 1;
    bool recording_ = false;
    const ShaderRecord* vs_ = nullptr;
    const ShaderRecord* fs_ = nullptr;
    std::unique_lock<std::recursive_mutex> lock_;
};

constexpr float kBlack[4] = {0, 0, 0, 1};
const Pixel kBlackPixel{0, 0, 0, 255};

// A rectangle from (x0, y0) to (x1, y1) in clip space, as four vertices in
// strip order: bottom left, bottom right, top left, top right.
std::vector<Vertex> rectangle(float x0, float y0, float x1, float y1, const float colour[4]) {
    std::vector<Vertex> v(4);
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    for (int k = 0; k < 4; ++k) {
        v[k] = Vertex{{corners[k][0], corners[k][1], 0, 1}, {}};
        std::memcpy(v[k].colour, colour, sizeof v[k].colour);
    }
    return v;
}

constexpr float kRed[4] = {1, 0, 0, 1};
const Pixel kRedPixel{255, 0, 0, 255};

// Clip y points up: y from 0 to 1 covers the top half of the target.
TEST_F(DrawReplay, ArraysAndElementsDrawWhereTheirVerticesSay) {
    DrawStatistics& stats = draw_statistics();
    const uint64_t done = stats.done.load();
    struct Case {
        const char* what;
        bool indexed;
        uint32_t nvn_type; // 0 8-bit, 1 16-bit, 2 32-bit
    };
    for (const Case c : {Case{"arrays", false, 0}, Case{"8-bit indices", true, 0},
                         Case{"16-bit indices", true, 1}, Case{"32-bit indices", true, 2}}) {
        SCOPED_TRACE(c.what);
        clear(kColour, kBlack);
        // The right half of the top half: triangles (0 1 2) and (1 3 2).
        put_vertices(rectangle(0, 0, 1, 1, kRed));
        const std::vector<uint32_t> order = {0, 1, 2, 1, 3, 2};
        Cmd cmd;
        if (c.indexed) {
            if (c.nvn_type == 0) put_indices(std::vector<uint8_t>(order.begin(), order.end()));
            if (c.nvn_type == 1) put_indices(std::vector<uint16_t>(order.begin(), order.end()));
            if (c.nvn_type == 2) put_indices(order);
            cmd = elements(kTriangles, c.nvn_type, 6, kIndices);
        } else {
            std::vector<Vertex> v = rectangle(0, 0, 1, 1, kRed), six;
            for (uint32_t k : order) six.push_back(v[k]);
            put_vertices(six);
            cmd = arrays(kTriangles, 0, 6);
        }
        EXPECT_TRUE(draw(cb(), colour_targets(kColour), kTriangles, c.indexed, cmd));
        const std::vector<uint8_t> texels = read(kColour);
        EXPECT_EQ(at(texels, 48, 16), kRedPixel);
        EXPECT_EQ(at(texels, 16, 16), kBlackPixel);
        EXPECT_EQ(at(texels, 48, 48), kBlackPixel);
        EXPECT_EQ(at(texels, 32, 0), kRedPixel);
        EXPECT_EQ(at(texels, 31, 31), kBlackPixel);
    }
    EXPECT_EQ(stats.done.load(), done + 4);
}

// Every skip is counted under its reason and records nothing.
TEST_F(DrawReplay, DrawsThatCannotBeMadeAreCountedAndRecordNothing) {
    DrawStatistics& stats = draw_statistics();
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    struct Case {
        const char* what;
        void (*setup)(ReplayState& s, const ShaderRecord* vs, const ShaderRecord* fs);
        Cmd cmd;
        bool indexed;
        std::atomic<uint64_t> DrawStatistics::*counter; // null: only the total
    };
    const Case cases[] = {
        {"fragment shader only",
         [](ReplayState& s, const ShaderRecord*, const ShaderRecord* fs) {
             s.graphics_stages = {fs};
         },
         arrays(kTriangleStrip, 0, 4), false, &DrawStatistics::no_vertex_shader},
        {"no program",
         [](ReplayState& s, const ShaderRecord*, const ShaderRecord*) { s.graphics_stages = {}; },
         arrays(kTriangleStrip, 0, 4), false, &DrawStatistics::no_program},
        // Its fragment stage given but not resolved: drawn, it would show
        // whatever a missing fragment stage leaves.
        {"a stage that did not resolve",
         [](ReplayState& s, const ShaderRecord* vs, const ShaderRecord*) {
             s.graphics_stages = {vs};
             s.unresolved_stage_bits = 0x3;
         },
         arrays(kTriangleStrip, 0, 4), false, &DrawStatistics::no_pipeline},
        {"render enable off",
         [](ReplayState& s, const ShaderRecord*, const ShaderRecord*) { s.render_enable = false; },
         arrays(kTriangleStrip, 0, 4), false, nullptr},
        {"rasterizer discard",
         [](ReplayState& s, const ShaderRecord*, const ShaderRecord*) {
             s.rasterizer_discard = true;
         },
         arrays(kTriangleStrip, 0, 4), false, nullptr},
        {"unmapped indices", [](ReplayState&, const ShaderRecord*, const ShaderRecord*) {},
         elements(kTriangleStrip, 1, 4, sizeof g_memory + 0x100000), true,
         &DrawStatistics::no_indices},
        {"quads past the upload buffer",
         [](ReplayState&, const ShaderRecord*, const ShaderRecord*) {},
         arrays(kQuads, 0, INT32_MAX), false, &DrawStatistics::no_indices},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayState& s = replay_state();
        const ReplayState saved = s;
        c.setup(s, vs_, fs_);
        const uint64_t total = stats.total.load(), done = stats.done.load();
        const uint64_t counted = c.counter ? (stats.*c.counter).load() : 0;
        const uint64_t others = stats.no_program.load() + stats.no_vertex_shader.load() +
                                stats.no_pipeline.load() + stats.no_indices.load();
        g_calls = Calls{};
        EXPECT_FALSE(draw(cb(), colour_targets(kColour), c.cmd.n, c.indexed, c.cmd));
        EXPECT_EQ(stats.total.load(), total + 1);
        EXPECT_EQ(stats.done.load(), done);
        if (c.counter) {
            EXPECT_EQ((stats.*c.counter).load(), counted + 1);
        }
        EXPECT_EQ(stats.no_program.load() + stats.no_vertex_shader.load() +
                      stats.no_pipeline.load() + stats.no_indices.load(),
                  others + (c.counter ? 1 : 0));
        EXPECT_EQ(g_calls.draw + g_calls.draw_indexed + g_calls.bind_pipeline, 0);
        EXPECT_EQ(g_calls.begin_rendering, 0);
        s = saved;
    }
}

// Two identical draws: one pipeline bind, one vertex bind per stream; the
// cache is forgotten with its command buffer.
TEST_F(DrawReplay, IdenticalDrawsBindEachThingOnce) {
    DrawStatistics& stats = draw_statistics();
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    const Cmd cmd = arrays(kTriangleStrip, 0, 4);
    const uint64_t kept = stats.already_in_place.load();
    EXPECT_TRUE(draw(cb(), colour_targets(kColour), kTriangleStrip, false, cmd));
    EXPECT_TRUE(draw(cb(), colour_targets(kColour), kTriangleStrip, false, cmd));
    EXPECT_EQ(g_calls.draw, 2);
    EXPECT_EQ(g_calls.bind_pipeline, 1);
    // Stream 0 and the zero stream 15, once each.
    EXPECT_EQ(g_calls.vertex_streams, (std::vector<uint32_t>{0, 15}));
    EXPECT_EQ(g_calls.begin_rendering, 1);
    // Pipeline, two streams and the four dynamic states were in place.
    EXPECT_EQ(stats.already_in_place.load(), kept + 7);
    EXPECT_EQ(at(read(kColour), 5, 60), kRedPixel);

    g_calls = Calls{};
    EXPECT_TRUE(draw(cb(), colour_targets(kColour), kTriangleStrip, false, cmd));
    EXPECT_EQ(g_calls.bind_pipeline, 1) << "a new command buffer binds again";
}

// Mode 7: six vertices are one quad (the last two ignored); indexed quads
// convert only the quads whose indices lie inside the pool.
TEST_F(DrawReplay, QuadsDrawAsIndexedTriangles) {
    // Strip order to quad order: bottom left, bottom right, top right, top left.
    std::vector<Vertex> v = rectangle(-1, -1, 0, 0, kRed);
    std::vector<Vertex> quad = {v[0], v[1], v[3], v[2]};
    quad.push_back(rectangle(0, 0, 1, 1, kRed)[0]);
    quad.push_back(rectangle(0, 0, 1, 1, kRed)[3]);
    put_vertices(quad);
    clear(kColour, kBlack);
    EXPECT_TRUE(draw(cb(), colour_targets(kColour), kQuads, false, arrays(kQuads, 0, 6)));
    EXPECT_EQ(g_calls.draw_indexed, 1);
    EXPECT_EQ(g_calls.last_indexed[0], 6u);
    EXPECT_EQ(g_calls.bind_index, 1);
    const std::vector<uint8_t> texels = read(kColour);
    EXPECT_EQ(at(texels, 16, 48), kRedPixel); // bottom left quarter
    EXPECT_EQ(at(texels, 48, 16), kBlackPixel);
    EXPECT_EQ(at(texels, 16, 16), kBlackPixel);

    // Two whole quads of 16-bit indices end four bytes before the pool's end;
    // the count asks for 64.
    const uint64_t near_end = sizeof g_memory - 20;
    put_indices(std::vector<uint16_t>{0, 1, 2, 3, 0, 1, 2, 3, 9, 9}, near_end);
    g_calls = Calls{};
    EXPECT_TRUE(
        draw(cb(), colour_targets(kColour), kQuads, true, elements(kQuads, 1, 256, near_end)));
    EXPECT_EQ(g_calls.draw_indexed, 1);
    EXPECT_EQ(g_calls.last_indexed[0], 12u);
}

// A pass that samples its own depth image with depth and stencil off draws
// without the depth attachment, with one line for the run.
TEST_F(DrawReplay, ASampledUnusedDepthTargetIsLeftOut) {
    const ShaderRecord* sampled_fs = sampled_fragment_shader();
    ReplayState& s = replay_state();
    s.graphics_stages = {vs_, sampled_fs};
    s.textures[1][0] = kDepthId;
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    const std::string once =
        "nvn: a pass samples its own unused depth image: drawn without it (#50)";
    for (int k = 0; k < 2; ++k) {
        CaptureStderr();
        EXPECT_TRUE(draw(cb(), colour_targets(kColour, kDepth), kTriangleStrip, false,
                         arrays(kTriangleStrip, 0, 4)));
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(log.find(once) != std::string::npos, k == 0) << log;
        EXPECT_FALSE(g_calls.last_depth_attachment);
    }
    EXPECT_EQ(g_calls.begin_rendering, 1);
    EXPECT_EQ(g_calls.draw, 2);
}

// At AntiAliasing 4 the first multisampled draw says so once; the resolve
// gives the picture.
TEST_F(DrawReplay, MultisampledDrawsSayItOnce) {
    msaa_ = 4;
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    const std::string line = "nvn/vk: 4x MSAA resolving 64x64 geometry into guest targets";
    std::string log;
    for (int k = 0; k < 3; ++k) {
        CaptureStderr();
        // A colour-only pass keeps single samples until its image has a
        // companion; one with a fresh depth target takes them.
        EXPECT_TRUE(draw(cb(), colour_targets(kColour, kDepthFresh), kTriangleStrip, false,
                         arrays(kTriangleStrip, 0, 4)));
        if (k == 0) {
            EXPECT_EQ(pass_sample_count(), 4u);
        }
        if (k == 1) close_pass(cb(), pass_end::copy); // a second multisampled pass
        log += GetCapturedStderr();
    }
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    const std::vector<uint8_t> texels = read(kColour);
    EXPECT_EQ(at(texels, 0, 0), kRedPixel);
    EXPECT_EQ(at(texels, 63, 63), kRedPixel);
}

// The overlay the game draws in 1920 x 1080 coordinates: at 2560 x 1440 its
// vertices are scaled to the pass; at 64 x 64 it is left alone.
TEST_F(DrawReplay, TheFullScreenOverlayIsRescaledToThePass) {
    ShaderRecord overlay_vs = *vs_, overlay_fs = *fs_;
    overlay_vs.key = "52421ce0a854d776";
    overlay_fs.key = "8b7d1022cac342ff";
    ReplayState& s = replay_state();
    s.graphics_stages = {&overlay_vs, &overlay_fs};
    s.color_state[0] = 1;
    // Blend state 0 after its target word: source SRC_ALPHA, destination
    // ONE, colour equation 1 or 3; the alpha factors and equation are not
    // looked at. The same values one word on are another blend.
    const uint32_t blend[6] = {5, 2, 7, 8, 1, 9};
    const uint32_t subtract[6] = {5, 2, 0, 0, 3, 0};
    const uint32_t shifted[6] = {0, 5, 2, 0, 0, 1};
    const uint32_t attributes[2][3] = {{kRgb32f, 0, 0}, {kRgba8, 12, 0}};
    const uint32_t streams[1][2] = {{16, 0}};
    s.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attributes),
                               reinterpret_cast<const uint8_t*>(attributes) + sizeof attributes);
    s.vertex_streams.assign(reinterpret_cast<const uint8_t*>(streams),
                            reinterpret_cast<const uint8_t*>(streams) + sizeof streams);
    // A 9 x 8 grid over 1920 x 1080: vertex 8 top right, 63 bottom left, 71
    // bottom right.
    float grid[72][4];
    for (uint32_t v = 0; v < 72; ++v) {
        grid[v][0] = 240.0f * float(v % 9);
        grid[v][1] = 1080.0f * float(v / 9) / 7.0f;
        grid[v][2] = 0;
        const uint32_t white = 0xFFFFFFFFu;
        std::memcpy(&grid[v][3], &white, 4);
    }
    std::memcpy(g_memory + kVertices, grid, sizeof grid);
    std::vector<uint16_t> indices(126);
    for (uint32_t k = 0; k < 126; ++k) indices[k] = uint16_t(k % 72);
    put_indices(indices);
    struct Case {
        uint64_t target;
        uint32_t width, height;
        const uint32_t* blend;
        float x71, y71;
    };
    // Each case binds another stream than the one before (a rescaled copy,
    // then the guest's own bytes), so each draw's bind is seen.
    for (const Case c : {Case{kColourWide, 2560, 1440, blend, 2560, 1440},
                         Case{kColourWide, 2560, 1440, shifted, 1920, 1080},
                         Case{kColourWide, 2560, 1440, subtract, 2560, 1440},
                         Case{kColour, 64, 64, blend, 1920, 1080}}) {
        SCOPED_TRACE(::testing::Message() << c.width << " blend " << c.blend[0]);
        std::memcpy(s.blend[0].state, c.blend, sizeof blend);
        s.viewport[0] = s.viewport[1] = 0;
        s.viewport[2] = int32_t(c.width);
        s.viewport[3] = int32_t(c.height);
        s.viewport_set = true;
        g_calls = Calls{};
        EXPECT_TRUE(draw(cb(), colour_targets(c.target), kTriangleStrip, true,
                         elements(kTriangleStrip, 1, 126, kIndices)));
        EXPECT_EQ(pass_extent().width, c.width);
        const UploadBufferState& upload = vulkan_context().upload;
        ASSERT_EQ(g_calls.stream_buffer[0], upload.buffer);
        float vertex[72][4];
        std::memcpy(vertex, upload.mapped + g_calls.stream_offset[0], sizeof vertex);
        EXPECT_FLOAT_EQ(vertex[71][0], c.x71);
        EXPECT_FLOAT_EQ(vertex[71][1], c.y71);
        EXPECT_FLOAT_EQ(vertex[8][0], c.x71);
        EXPECT_FLOAT_EQ(vertex[8][1], 0);
        EXPECT_FLOAT_EQ(vertex[63][1], c.y71);
        close_pass(cb(), pass_end::copy);
    }
    // The guest's own bytes stay as they were.
    EXPECT_EQ(std::memcmp(g_memory + kVertices, grid, sizeof grid), 0);
}

// The list replay's typed packets reach the draw with their ready Vulkan
// arguments; a plain record goes through the command replay's draw hook.
TEST_F(DrawReplay, TypedPacketsAndPlainDrawsBothReachTheDraw) {
    ListReplayHooks lists = list_replay_hooks();
    lists.draw = replay_typed_draw;
    set_list_replay_hooks(lists);
    ReplayHooks replay{};
    replay.draw = replay_draw_command;
    set_replay_hooks(replay);
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    put_indices(std::vector<uint16_t>{0, 1, 2, 1, 3, 2});
    put_indices(std::vector<uint8_t>{0, 1, 2, 1, 3, 2}, kIndices + 64);

    CmdList list;
    list.commands.push_back(array_draw_command(kTriangleStrip, 0, 4, 0, 1, false));
    ASSERT_EQ(list.commands.back().a5, kArrayDrawTag);
    list.commands.push_back(indexed_draw_command(kTriangles, 1, 6, g_gpu + kIndices, 0, 0, 1));
    ASSERT_EQ(list.commands.back().a5, kIndexedDrawTag);
    // 8-bit indices bind widened, so the packet's index type no longer holds.
    list.commands.push_back(indexed_draw_command(kTriangles, 0, 6, g_gpu + kIndices + 64, 0, 0, 1));
    Cmd plain = arrays(kTriangleStrip, 0, 3);
    list.commands.push_back(plain);
    const uint64_t replayed = replayed_draws();
    const uint64_t done = draws_done();
    TargetSet targets = colour_targets(kColour);
    clear(kColour, kBlack);
    replay_cmd_list(cb(), targets, list, 0);
    EXPECT_EQ(replayed_draws(), replayed + 4);
    EXPECT_EQ(draws_done(), done + 4);
    EXPECT_EQ(g_calls.draw, 2);
    EXPECT_EQ(g_calls.last_draw[0], 3u);
    EXPECT_EQ(g_calls.draw_indexed, 2);
    EXPECT_EQ(g_calls.last_indexed[0], 6u);
    EXPECT_EQ(at(read(kColour), 32, 32), kRedPixel);
    set_replay_hooks({});
    lists.draw = nullptr;
    set_list_replay_hooks(lists);
}

// The hooks of higher layers, each where the draw puts it.
std::vector<std::string> g_hook_calls;
int g_join_answer = 0;
bool g_swap_answer = true;

TEST_F(DrawReplay, HooksAreCalledWhereTheDrawPutsThem) {
    DrawReplayHooks h{};
    h.sequence_letter = [](char c) { g_hook_calls.push_back(std::string("seq ") + c); };
    h.swap_or_skip_fragment = [](const std::vector<const ShaderRecord*>*&, const ShaderRecord*&,
                                 std::vector<const ShaderRecord*>&) {
        g_hook_calls.push_back("swap");
        return g_swap_answer;
    };
    h.try_join_batch = [](VkCommandBuffer, const DrawView&) {
        g_hook_calls.push_back("join");
        return g_join_answer;
    };
    h.capture_template = [](VkCommandBuffer, const DrawView&) {
        g_hook_calls.push_back("template");
    };
    h.profile_enabled = [] { return true; };
    h.profile_mark = [](VkCommandBuffer, const char* label) {
        g_hook_calls.push_back(std::string("mark ") + label);
    };
    h.zero_draws_enabled = [] { return true; };
    h.zero_draws_begin = [](VkCommandBuffer, const char* label) {
        g_hook_calls.push_back(std::string("query ") + label);
        return true;
    };
    h.zero_draws_end = [](VkCommandBuffer) { g_hook_calls.push_back("query end"); };
    h.trace_skin_draw = [](const DrawView& d) {
        g_hook_calls.push_back("skin " + std::to_string(d.draw_number));
    };
    h.snap_follow_draw = [](const DrawView&) {
        g_hook_calls.push_back("follow");
        return false;
    };
    h.snap_draw_requested = [](uint64_t) {
        g_hook_calls.push_back("snap?");
        return false;
    };
    h.trace_draw = [](const DrawView& d) {
        g_hook_calls.push_back("trace " + std::to_string(d.draw_number));
    };
    set_draw_replay_hooks(h);
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    const Cmd cmd = arrays(kTriangleStrip, 0, 4);
    const uint64_t n = draws_done();
    const std::string next = std::to_string(n + 1);

    g_hook_calls.clear();
    g_join_answer = 1;
    EXPECT_TRUE(draw(cb(), colour_targets(kColour), kTriangleStrip, false, cmd));
    EXPECT_EQ(g_hook_calls,
              (std::vector<std::string>{
                  "seq D", "swap", "join", "mark 64x64 L0 fs 2222222222222222",
                  "skin " + std::to_string(n), "query 1111111111111111 2222222222222222",
                  "query end", "follow", "snap?", "template", "trace " + next}));

    // Joined: nothing recorded, nothing after the join.
    g_hook_calls.clear();
    g_calls = Calls{};
    g_join_answer = 2;
    EXPECT_TRUE(draw(cb(), colour_targets(kColour), kTriangleStrip, false, cmd));
    EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"seq D", "swap", "join"}));
    EXPECT_EQ(g_calls.draw, 0);

    // Skipped by the fragment shader switch: nothing after it.
    g_hook_calls.clear();
    g_swap_answer = false;
    EXPECT_FALSE(draw(cb(), colour_targets(kColour), kTriangleStrip, false, cmd));
    EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"seq D", "swap"}));
    EXPECT_EQ(draws_done(), n + 1);
    g_swap_answer = true;
    g_join_answer = 0;
    set_draw_replay_hooks({});
}

// A draw that samples an image whose multisampled pass has not resolved yet
// resolves it first. The pass resolves its colour at its end and keeps the
// depth resolve pending.
TEST_F(DrawReplay, SamplingAnUnresolvedImageResolvesItFirst) {
    msaa_ = 4;
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    EXPECT_TRUE(draw(cb(), colour_targets(kColourB, kDepthB), kTriangleStrip, false,
                     arrays(kTriangleStrip, 0, 4)));
    ASSERT_EQ(pass_sample_count(), 4u);
    close_pass(cb(), pass_end::draw);
    ASSERT_EQ(pending_lazy_records(), 1u);
    msaa_ = 1; // the later passes single-sampled: no records of their own
    const uint64_t flushed = render_pass_counters().flushed[lazy_flush::sampled];

    // A draw that samples nothing pending: the record stays.
    EXPECT_TRUE(
        draw(cb(), colour_targets(kColour), kTriangleStrip, false, arrays(kTriangleStrip, 0, 4)));
    EXPECT_EQ(pending_lazy_records(), 1u);
    ReplayState& s = replay_state();
    s.graphics_stages = {vs_, sampled_fragment_shader()};
    s.textures[1][0] = kDepthBId;
    EXPECT_TRUE(
        draw(cb(), colour_targets(kColour), kTriangleStrip, false, arrays(kTriangleStrip, 0, 4)));
    EXPECT_EQ(pending_lazy_records(), 0u);
    EXPECT_EQ(render_pass_counters().flushed[lazy_flush::sampled], flushed + 1);
    EXPECT_EQ(at(read(kColourB), 32, 32), kRedPixel);
}

// At AntiAliasing 4 a draw that samples one of its own targets keeps single
// samples: an open multisampled pass ends for it and the new one has one.
TEST_F(DrawReplay, ADrawSamplingItsOwnTargetStaysSingleSampled) {
    msaa_ = 4;
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    ReplayState& s = replay_state();
    s.graphics_stages = {vs_, sampled_fragment_shader()};
    const TargetSet targets = colour_targets(kColour, kDepthFresh);
    const uint64_t ended = draw_statistics().ended_by_uploads.load();
    s.textures[1][0] = kDepthBId; // not one of the targets
    EXPECT_TRUE(draw(cb(), targets, kTriangleStrip, false, arrays(kTriangleStrip, 0, 4)));
    EXPECT_EQ(pass_sample_count(), 4u);
    s.textures[1][0] = kColourId;
    EXPECT_TRUE(draw(cb(), targets, kTriangleStrip, false, arrays(kTriangleStrip, 0, 4)));
    EXPECT_EQ(pass_sample_count(), 1u);
    EXPECT_EQ(draw_statistics().ended_by_uploads.load(), ended + 1);
    EXPECT_EQ(at(read(kColour), 32, 32), kRedPixel);
}

// With the narrow end-of-pass barrier (NX_PASS_BARRIER_NARROW), a vertex
// shader that samples what an ended pass wrote gets one vertex-read barrier
// first; a draw whose vertex shader samples nothing, and the draws after the
// barrier, get none.
TEST_F(DrawReplay, AVertexShaderReadingAPassOutputWaitsForIt) {
    if (!narrow_pass_barrier()) GTEST_SKIP() << "runs under NX_PASS_BARRIER_NARROW=1";
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    EXPECT_TRUE(
        draw(cb(), colour_targets(kColourB), kTriangleStrip, false, arrays(kTriangleStrip, 0, 4)));
    close_pass(cb(), pass_end::draw);
    ASSERT_TRUE(vertex_read_barrier_pending());
    const uint64_t barriers = render_pass_counters().vertex_read_barriers;

    EXPECT_TRUE(
        draw(cb(), colour_targets(kColour), kTriangleStrip, false, arrays(kTriangleStrip, 0, 4)));
    EXPECT_EQ(render_pass_counters().vertex_read_barriers, barriers) << "samples nothing";
    EXPECT_TRUE(vertex_read_barrier_pending());

    ReplayState& s = replay_state();
    s.graphics_stages = {sampled_vertex_shader(), fs_};
    s.textures[0][0] = kColourBId;
    for (int k = 0; k < 2; ++k)
        EXPECT_TRUE(draw(cb(), colour_targets(kColour), kTriangleStrip, false,
                         arrays(kTriangleStrip, 0, 4)));
    EXPECT_EQ(render_pass_counters().vertex_read_barriers, barriers + 1);
    EXPECT_FALSE(vertex_read_barrier_pending());
    EXPECT_EQ(g_calls.draw, 4);
    EXPECT_EQ(at(read(kColour), 32, 32), kRedPixel);
}

// Under NX_CHECK_VERTS a draw that fetches past its stream's bound range says
// so and is drawn as it is.
TEST_F(DrawReplay, AFetchPastTheBoundRangeIsReported) {
    if (!replay::check_vertex_fetches_enabled()) GTEST_SKIP() << "runs under NX_CHECK_VERTS=1";
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    replay_state().vertex_buffers[0].size = 64; // two of the four vertices
    CaptureStderr();
    EXPECT_TRUE(
        draw(cb(), colour_targets(kColour), kTriangleStrip, false, arrays(kTriangleStrip, 0, 4)));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("nvn: vertex fetch past the bound range ("), std::string::npos) << log;
    EXPECT_NE(log.find("of vs 1111111111111111 fs 2222222222222222): stream 0 loc 0 fmt 0x2e off 0 "
                       "stride 32 div 0, vertices 0..3 instances ..0, needs 112 bytes, bound 64"),
              std::string::npos)
        << log;
    EXPECT_EQ(g_calls.draw, 1);
}

// A draw whose pipeline inputs equal the last draw's takes the last pipeline
// without a lookup; a change of any one input takes the pipeline that input
// gives, never the remembered one.
TEST_F(DrawReplay, ThePipelineOfTheLastDrawServesOnlyUnchangedInputs) {
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    const ReplayState base = replay_state();
    struct Case {
        const char* what;
        uint32_t mode;
        uint64_t target;
        void (*change)(ReplayState&);
    };
    const Case cases[] = {
        {"primitive", kTriangles, kColour, [](ReplayState&) {}},
        {"target format", kTriangleStrip, kColourPacked, [](ReplayState&) {}},
        {"channel mask", kTriangleStrip, kColour, [](ReplayState& s) { s.channel_mask[0] = 0x7; }},
        {"stream stride", kTriangleStrip, kColour,
         [](ReplayState& s) { s.vertex_streams[0] = 48; }},
        {"attribute offset", kTriangleStrip, kColour,
         [](ReplayState& s) { s.vertex_attributes[16] = 4; }},
        {"depth clamp", kTriangleStrip, kColour,
         [](ReplayState& s) { s.depth_stencil_values.depth_clamp_enable = 1; }},
        {"alpha to coverage", kTriangleStrip, kColour,
         [](ReplayState& s) { s.multisample_enable = true; }},
        {"fragment shader", kTriangleStrip, kColour,
         [](ReplayState& s) { s.graphics_stages[1] = sampled_fragment_shader(); }},
    };
    std::vector<VkPipeline> seen;
    EXPECT_TRUE(
        draw(cb(), colour_targets(kColour), kTriangleStrip, false, arrays(kTriangleStrip, 0, 4)));
    const VkPipeline plain = g_calls.last_pipeline;
    const uint64_t answers = nx::nvn::testing::compatibility_pipeline_memo_answers();
    EXPECT_TRUE(
        draw(cb(), colour_targets(kColour), kTriangleStrip, false, arrays(kTriangleStrip, 0, 4)));
    EXPECT_EQ(nx::nvn::testing::compatibility_pipeline_memo_answers(), answers + 1);
    EXPECT_EQ(g_calls.bind_pipeline, 1);
    for (const Case& c : cases) {
        replay_state() = base;
        c.change(replay_state());
        const int binds = g_calls.bind_pipeline;
        EXPECT_TRUE(draw(cb(), colour_targets(c.target), c.mode, false, arrays(c.mode, 0, 4)))
            << c.what;
        EXPECT_EQ(g_calls.bind_pipeline, binds + 1) << c.what;
        EXPECT_NE(g_calls.last_pipeline, plain) << c.what;
        for (VkPipeline p : seen) EXPECT_NE(g_calls.last_pipeline, p) << c.what;
        seen.push_back(g_calls.last_pipeline);
        replay_state() = base;
        EXPECT_TRUE(draw(cb(), colour_targets(kColour), kTriangleStrip, false,
                         arrays(kTriangleStrip, 0, 4)))
            << c.what;
        EXPECT_EQ(g_calls.last_pipeline, plain) << c.what;
    }
}

// The vertex streams of a draw whose inputs equal the last draw's come from
// the last draw (counted as the reuse they stand for); a changed input, a
// host write or a new upload generation stages them again from guest memory.
TEST_F(DrawReplay, TheLastDrawsStreamsServeOnlyUnchangedInputs) {
    for (size_t k = 0; k < 256; ++k) g_memory[kVertices + k] = static_cast<uint8_t>(k);
    const Cmd cmd = arrays(kTriangleStrip, 0, 4);
    DrawIndexState first, again;
    ASSERT_TRUE(stage_draw_index_range(cb(), vs_, false, cmd, first));
    ASSERT_NE(first.geometry.streams[0].host, nullptr);
    const uint64_t reused = upload_reuse_counters().reused_bytes;
    ASSERT_TRUE(stage_draw_index_range(cb(), vs_, false, cmd, again));
    EXPECT_EQ(again.geometry.streams[0].host, first.geometry.streams[0].host);
    EXPECT_EQ(again.geometry.used_streams, 1u);
    EXPECT_EQ(upload_reuse_counters().reused_bytes, reused + 0x8000);

    struct Case {
        const char* what;
        void (*change)(); // after the guest bytes at 0 and 32 were rewritten
        uint64_t source;  // guest offset the stream's copy must hold
    };
    const Case cases[] = {
        {"a host write noted",
         [] { note_guest_range_written(reinterpret_cast<uintptr_t>(g_memory), 16); }, 0},
        {"a new upload generation", [] { forget_upload_reuse(); }, 0},
        {"another vertex buffer", [] { replay_state().vertex_buffers[0].address += 32; }, 32},
    };
    for (const Case& c : cases) {
        const uint8_t before = g_memory[kVertices] ^ 0xFF;
        g_memory[kVertices] = before;
        g_memory[kVertices + 32] = before;
        c.change();
        DrawIndexState staged;
        ASSERT_TRUE(stage_draw_index_range(cb(), vs_, false, cmd, staged)) << c.what;
        ASSERT_NE(staged.geometry.streams[0].host, nullptr) << c.what;
        EXPECT_EQ(std::memcmp(staged.geometry.streams[0].host, g_memory + kVertices + c.source, 64),
                  0)
            << c.what;
        replay_state().vertex_buffers[0].address = g_gpu + kVertices;
    }
    // Attributes on another stream: that stream is read, stream 0 no more.
    replay_state().vertex_attributes[8] = 1;
    replay_state().vertex_attributes[20] = 1;
    replay_state().vertex_buffers[1] = {g_gpu + kVertices, 0x100};
    DrawIndexState moved;
    ASSERT_TRUE(stage_draw_index_range(cb(), vs_, false, cmd, moved));
    EXPECT_EQ(moved.geometry.used_streams, 2u);
}

// A pass's attachment key kept past the pass it belongs to (here: the pass
// boundary's forget hook missing) draws into targets of other formats; the
// verification stops the process.
TEST_F(DrawReplay, AStaleAttachmentKeyStopsTheProcessUnderVerification) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"NX_PASS_PIPELINE_ATTACHMENTS", L"1"},
                           {L"NX_PASS_PIPELINE_ATTACHMENTS_VERIFY", L"1"}};
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"DrawReplay.DISABLED_KeyKeptAcrossPasses", options);
    ASSERT_TRUE(r.started) << r.problem;
    EXPECT_EQ(r.exit_code, 4u) << r.output;
    EXPECT_NE(r.output.find("nvn/vk: GPU hang (pass pipeline attachment key mismatch): stopping"),
              std::string::npos)
        << r.output;
}

TEST_F(DrawReplay, DISABLED_KeyKeptAcrossPasses) {
    RenderPassHooks passes{};
    passes.forget_bind_state = forget_draw_bind_state;
    passes.msaa_count = [] { return msaa_; };
    passes.begin_msaa_pass = begin_msaa_pass;
    set_render_pass_hooks(passes);
    put_vertices(rectangle(-1, -1, 1, 1, kRed));
    EXPECT_TRUE(
        draw(cb(), colour_targets(kColour), kTriangleStrip, false, arrays(kTriangleStrip, 0, 4)));
    draw(cb(), colour_targets(kColourPacked), kTriangleStrip, false, arrays(kTriangleStrip, 0, 4));
    ADD_FAILURE() << "the draw went on with another pass's attachment key";
}

} // namespace
} // namespace nx::nvn
