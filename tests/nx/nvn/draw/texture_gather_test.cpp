// The texture gather on the software driver: handles read from the tables
// and from uniform words (never outside the bound range), depth-compare
// bindings over colour textures, the flags, the use stamp, the image plans
// with their fallback, and the writes both paths give. Validation messages
// fail a test.
#include "guest/guest_driver.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/texture_gather.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/resources/dummy_images.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr uint64_t kPool = 0x7300000000;
constexpr uint64_t kColour = 0x7300100000;
alignas(4096) uint8_t g_memory[1 << 14];
uint64_t g_gpu = 0;
std::vector<uint32_t> g_texels(16, 0xFF00FF00u);

ShaderBinding binding(uint32_t set, uint32_t number, BindingKind role, int32_t slot,
                      uint8_t depth = 0, uint32_t count = 1) {
    ShaderBinding b;
    b.set = set;
    b.binding = number;
    b.descriptor_type = set == 3 ? descriptor::storage_image : descriptor::combined_image_sampler;
    b.role = role;
    b.slot = slot;
    b.count = count;
    b.image.dim = 1;
    b.image.depth = depth;
    b.image.sampled = set == 3 ? 2 : 1;
    return b;
}

ShaderRecord fragment(std::vector<ShaderBinding> bindings) {
    ShaderRecord r;
    r.stage = ShaderStage::fragment;
    r.reflection.stage = ShaderStage::fragment;
    r.reflection.bindings = std::move(bindings);
    return r;
}

class TextureGatherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nx::fixture::install_guest_format_table();
        std::lock_guard lock(vulkan_mutex());
        created_ = create_vulkan_device();
        MemoryPool* pool = initialize_object<MemoryPool>(0x7300200000);
        pool->memory = reinterpret_cast<uintptr_t>(g_memory);
        pool->size = sizeof g_memory;
        pool->gpu_address = allocate_gpu_range(sizeof g_memory);
        register_pool_gpu_range(pool);
        g_gpu = pool->gpu_address;
        Texture* t = initialize_object<Texture>(kColour);
        t->format = 37;
        t->target = 1;
        t->width = t->height = 2;
        t->depth = t->levels = t->samples = 1;
        t->stride = 8;
        t->host_address = reinterpret_cast<uintptr_t>(g_texels.data());
        t->storage_size = 16;
        DescriptorPool* textures = initialize_object<DescriptorPool>(kPool);
        ExclusiveRegistryLock registry;
        textures->registered_textures[5] = kColour;
    }
    static void TearDownTestSuite() { nx::nvn::testing::destroy_vulkan_context(); }
    void SetUp() override {
        ASSERT_TRUE(created_);
        lock_ = std::unique_lock(vulkan_mutex());
        reset_upload_bump();
        replay_state() = ReplayState{};
        replay_state().texture_pool = kPool;
        auto info =
            vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        ASSERT_EQ(vkBeginCommandBuffer(cb(), &info), VK_SUCCESS);
        set_thread_replay_marks(++serial_, current_mark());
    }
    void TearDown() override {
        set_thread_replay_marks(0, 0);
        const VulkanContext& c = vulkan_context();
        EXPECT_EQ(vkEndCommandBuffer(c.command_buffer), VK_SUCCESS);
        auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &c.command_buffer;
        EXPECT_EQ(vkQueueSubmit(c.queue, 1, &submit, c.submit_fence), VK_SUCCESS);
        EXPECT_EQ(vkWaitForFences(c.device, 1, &c.submit_fence, VK_TRUE, 10'000'000'000ull),
                  VK_SUCCESS);
        vkResetFences(c.device, 1, &c.submit_fence);
        lock_.unlock();
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
    VkCommandBuffer cb() { return vulkan_context().command_buffer; }
    // The fragment stage's uniform slot 0 over `length` bytes holding
    // `handle` at word 2.
    void bind_handle_block(uint64_t length, uint32_t handle) {
        std::memcpy(g_memory + 8, &handle, 4);
        replay_state().uniform[1][0] = {g_gpu, length};
    }
    static inline bool created_ = false;
    static inline uint64_t serial_ = 0x9000;
    std::unique_lock<std::recursive_mutex> lock_;
};

TEST_F(TextureGatherTest, UniformWordHandlesAreReadOnlyInsideTheBoundRange) {
    struct Case {
        const char* what;
        uint64_t length;
        int32_t handle_offset;
        uint64_t handle;
    };
    for (const Case c : {Case{"inside", 12, 2, 5}, Case{"one byte short", 11, 2, 0},
                         Case{"a negative offset", 12, -1, 0}, Case{"unbound", 0, 2, 0}}) {
        bind_handle_block(c.length, 5);
        if (!c.length) replay_state().uniform[1][0] = {};
        std::memcpy(g_memory, "\x05\0\0\0", 4); // what a read before word 0 would not see
        ShaderBinding b = binding(2, 0, BindingKind::handle_in_uniform_block, 0);
        b.cbuf = 3;
        b.handle_offset = c.handle_offset;
        const ShaderRecord shader = fragment({b});
        EXPECT_EQ(compatibility_texture_handle(shader, shader.reflection.bindings[0]), c.handle)
            << c.what;
    }
    // A block near the end of its pool is clamped to the pool.
    replay_state().uniform[1][1] = {g_gpu + sizeof g_memory - 8, 64};
    EXPECT_EQ(
        texture_handle_from_uniform_block(1, 1, 4), 0u + [] {
            uint32_t w;
            std::memcpy(&w, g_memory + sizeof g_memory - 4, 4);
            return w;
        }());
    EXPECT_EQ(texture_handle_from_uniform_block(1, 1, 8), 0u);
}

TEST_F(TextureGatherTest, AColourTextureUnderADepthCompareBindingIsNotUsed) {
    replay_state().textures[1][0] = 5;
    replay_state().textures[1][1] = 5;
    const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0, 1),
                                          binding(2, 1, BindingKind::sampler_binding, 1, 0)});
    const uint64_t before = find_texture(kColour)->last_use.load();
    gather_textures({&shader});
    const TextureGather& g = texture_gather();
    ASSERT_EQ(g.records.size(), 2u);
    EXPECT_EQ(g.records[0].texture, 0u);
    EXPECT_EQ(g.records[1].texture, kColour);
    EXPECT_GT(find_texture(kColour)->last_use.load(), before);
    std::vector<ImageWrite> writes;
    append_compatibility_image_writes(writes, cb(), {&shader});
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].info.imageView, dummy_image_view(cb(), VK_IMAGE_VIEW_TYPE_2D, true));
    EXPECT_NE(writes[1].info.imageView, dummy_image_view(cb(), VK_IMAGE_VIEW_TYPE_2D, false));
    EXPECT_NE(writes[0].info.sampler, VK_NULL_HANDLE);
    EXPECT_EQ(writes[0].set, 2u);
    EXPECT_EQ(writes[1].binding, 1u);
}

TEST_F(TextureGatherTest, FlagsWithoutSampledBindings) {
    const ShaderRecord none = fragment({});
    EXPECT_EQ(gather_textures({&none}), 0u);
    const ShaderRecord storage = fragment({binding(3, 0, BindingKind::image_binding, 0)});
    EXPECT_EQ(gather_textures({&storage}), 1u);
    EXPECT_TRUE(texture_gather().records.empty());
    std::vector<ImageWrite> writes;
    append_compatibility_image_writes(writes, cb(), {&storage});
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].set, 3u);
    EXPECT_NE(writes[0].info.imageView, VK_NULL_HANDLE);
}

TEST_F(TextureGatherTest, ATextureNeverUploadedAsksForPreparation) {
    constexpr uint64_t kFresh = kColour + 0x1000;
    Texture* t = initialize_object<Texture>(kFresh);
    t->format = 37;
    t->target = 1;
    t->width = t->height = 2;
    t->depth = t->levels = t->samples = 1;
    t->stride = 8;
    static std::vector<uint32_t> own(4, 0x12345678u); // not shared with another texture
    t->host_address = reinterpret_cast<uintptr_t>(own.data());
    t->storage_size = 16;
    {
        ExclusiveRegistryLock registry;
        dynamic_cast<DescriptorPool*>(current_object(kPool))->registered_textures[6] = kFresh;
    }
    replay_state().textures[1][0] = 6;
    const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0)});
    EXPECT_EQ(gather_textures({&shader}) & 1u, 1u);
}

TEST_F(TextureGatherTest, ImagePlansServeWhatTheCompatibilityPathServes) {
    replay_state().textures[1][0] = 5;
    bind_handle_block(12, 5);
    ShaderBinding in_block = binding(2, 1, BindingKind::handle_in_uniform_block, 0);
    in_block.cbuf = 3;
    in_block.handle_offset = 2;
    const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0), in_block,
                                          binding(3, 0, BindingKind::image_binding, 0)});
    const ImageMaterialPlan& plan = image_material_plan({&shader});
    EXPECT_TRUE(plan.supported);
    ASSERT_EQ(plan.sampled.size(), 2u);
    ASSERT_EQ(plan.images.size(), 1u);
    EXPECT_EQ(plan.sampled[1].reader, HandleReader::uniform_word);
    EXPECT_EQ(plan.sampled[1].reader_offset, 8);
    EXPECT_EQ(&image_material_plan({&shader}), &plan);
    const uint32_t compatibility = gather_textures({&shader});
    std::vector<ImageWrite> expected;
    append_compatibility_image_writes(expected, cb(), {&shader});
    const uint32_t planned = gather_draw_textures({&shader});
    std::vector<ImageWrite> writes;
    append_compatibility_image_writes(writes, cb(), {&shader});
    EXPECT_EQ(planned, compatibility);
    std::vector<ImageWrite> from_plan;
    if (image_materials_mode() != 0) append_image_material_writes(from_plan, cb(), plan);
    for (const std::vector<ImageWrite>* list : {&writes, &from_plan}) {
        if (list->empty()) continue;
        ASSERT_EQ(list->size(), expected.size());
        for (size_t i = 0; i < list->size(); ++i) {
            const ImageWrite& w = (*list)[i];
            EXPECT_EQ(w.set, expected[i].set) << i;
            EXPECT_EQ(w.binding, expected[i].binding) << i;
            EXPECT_EQ(w.descriptor_type, expected[i].descriptor_type) << i;
            EXPECT_EQ(w.info.sampler, expected[i].info.sampler) << i;
            EXPECT_EQ(w.info.imageLayout, expected[i].info.imageLayout) << i;
            // The storage dummy of a contract is a writable copy of its own.
            if (w.set == 2 || list == &writes) {
                EXPECT_EQ(w.info.imageView, expected[i].info.imageView) << i;
            }
        }
    }
}

TEST_F(TextureGatherTest, AnArrayedBindingFallsBackWithOneLine) {
    const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0, 0, 2)});
    EXPECT_FALSE(image_material_plan({&shader}).supported);
    if (image_materials_mode() == 0) GTEST_SKIP() << "needs image materials";
    const uint64_t fallbacks = image_material_counts().fallbacks;
    CaptureStderr();
    gather_draw_textures({&shader});
    gather_draw_textures({&shader});
    const std::string said = GetCapturedStderr();
    EXPECT_EQ(image_material_counts().fallbacks - fallbacks, 2u);
    const std::string line = "Native image material compatibility fallback: array count or "
                             "unsupported uniform-handle source";
    const size_t first = said.find(line);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
}

TEST_F(TextureGatherTest, ACurrentRenderTargetGivesThree) {
    replay_state().textures[1][0] = 5;
    replay_state().textures[1][1] = 9; // unknown: a dummy
    const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0),
                                          binding(2, 1, BindingKind::sampler_binding, 1)});
    TargetSet targets;
    std::memset(&targets, 0, sizeof targets);
    targets.color[0] = kColour;
    targets.color_count = 1;
    begin_pass(cb(), targets, false);
    ASSERT_TRUE(pass_is_open());
    EXPECT_EQ(gather_textures({&shader}), 3u);
    close_pass(cb(), 0);
    EXPECT_NE(gather_textures({&shader}), 3u);
}

} // namespace
} // namespace nx::nvn
