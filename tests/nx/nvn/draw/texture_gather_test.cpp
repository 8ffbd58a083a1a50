// The texture gather on the software driver: handles read from the tables
// and from uniform words (never outside the bound range), depth-compare
// bindings over colour textures, the flags, the use stamp, the image plans
// with their fallback, the native texture bindings image materials append,
// and the writes both paths give, each read back by a compute probe.
// Validation messages fail a test.
#include "guest/guest_driver.h"
#include "nx/nvn/cmd/transfers.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/submit_hooks.h"
#include "nx/nvn/draw/texture_gather.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/resources/dummy_images.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/shader/storage_images.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/nvn/draw/context_commands.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/draw/host_texture.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/support/validation_log.h"

#include "written_view_probe_sampled.h"
#include "written_view_probe_storage.h"
#include "written_view_probe_storage_uint.h"

#include <gtest/gtest.h>

#include <array>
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
constexpr uint64_t kStorage = 0x7300102000; // only ever bound as a storage image
// Host memory behind the GPU pool at g_gpu. The tests place uniform words in it, and its end
// serves as the pool's end in the clamping test.
alignas(4096) uint8_t g_memory[1 << 14];
uint64_t g_gpu = 0;
// In memory order the bytes are 00 FF 00 FF, so red and blue are 0 while green and alpha are full,
// which the probe reads as kGreen.
std::vector<uint32_t> g_texels(4, 0xFF00FF00u);         // opaque green
std::vector<uint32_t> g_storage_texels(4, 0xFF00FF00u); // the same

// Set 3 makes a storage image and other sets a combined image and sampler; the descriptor type and
// the reflected `sampled` value must agree on this. A nonzero `depth` marks a depth-compare
// binding, and a `count` above 1 an array.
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

// Builds a record with a stage and reflected bindings and no shader code, which is what the gather
// and the plans are given here. The stage is set on the record and on its reflection alike.
ShaderRecord fragment(std::vector<ShaderBinding> bindings) {
    ShaderRecord r;
    r.stage = ShaderStage::fragment;
    r.reflection.stage = ShaderStage::fragment;
    r.reflection.bindings = std::move(bindings);
    return r;
}

using Rgba = std::array<float, 4>;

// Reads texel (0, 0) of a written 2D view the way its binding would: a
// nearest sample for a sampled write, an image load for a storage write,
// into a slot of the upload buffer that is readable after the submit.
class WrittenViewProbe {
public:
    // Builds one pipeline per way of reading: 0 samples, 1 loads a storage image as float, 2 loads
    // one as unsigned integer. Vulkan's success code is 0, so a nonzero result counts as true in
    // the conditions and ends the setup with false.
    bool create() {
        const VkDevice device = vk_device();
        const std::pair<const uint32_t*, size_t> code[kKinds] = {
            {kWrittenViewProbeSAMPLED, sizeof kWrittenViewProbeSAMPLED},
            {kWrittenViewProbeSTORAGE, sizeof kWrittenViewProbeSTORAGE},
            {kWrittenViewProbeSTORAGE_UINT, sizeof kWrittenViewProbeSTORAGE_UINT}};
        const VkDescriptorType types[kKinds] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                                VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
        for (int k = 0; k < kKinds; ++k) {
            // Binding 0 is the view under test and binding 1 the buffer that receives the texel.
            const VkDescriptorSetLayoutBinding bindings[2] = {
                {0, types[k], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
                {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
            auto set_info = vk_struct<VkDescriptorSetLayoutCreateInfo>(
                VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
            set_info.bindingCount = 2;
            set_info.pBindings = bindings;
            if (vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layouts_[k]))
                return false;
            auto layout_info = vk_struct<VkPipelineLayoutCreateInfo>(
                VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
            layout_info.setLayoutCount = 1;
            layout_info.pSetLayouts = &set_layouts_[k];
            if (vkCreatePipelineLayout(device, &layout_info, nullptr, &layouts_[k])) return false;
            if (nx::test::images::make_compute_pipeline(code[k].first, code[k].second, layouts_[k],
                                                        pipelines_[k]))
                return false;
        }
        // The written sampler may compare; the probe reads the raw texel.
        auto sampler_info = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_NEAREST;
        sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
            VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        if (vkCreateSampler(device, &sampler_info, nullptr, &sampler_)) return false;
        // Each recorded probe takes one set, so at most 64 writes can be read between two resets
        // of the pool.
        const VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64},
                                               {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 64},
                                               {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64}};
        auto pool_info =
            vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        pool_info.maxSets = 64;
        pool_info.poolSizeCount = 3;
        pool_info.pPoolSizes = sizes;
        return vkCreateDescriptorPool(device, &pool_info, nullptr, &pool_) == VK_SUCCESS;
    }

    // Records the read and returns where its result will appear. The pointer holds the texel once
    // the submit's fence has signalled, and until the upload buffer is reset and the slot is used
    // again.
    const float* record(VkCommandBuffer cb, const ImageWrite& write) {
        const GpuImage* dummy = storage_dummy(VK_IMAGE_VIEW_TYPE_2D);
        // The unsigned dummy cannot be loaded through a shader that declares a float image, so it
        // is recognised by its view and format and gets the integer pipeline.
        const bool uint_dummy = dummy && dummy->default_view == write.info.imageView &&
                                dummy->format == VK_FORMAT_R32_UINT;
        const int k = write.set != 3 ? 0 : uint_dummy ? 2 : 1;
        const UploadAllocation out = upload_alloc(16, 256);
        // Filled with 0xFF, the four floats are NaN, which equals no expected value; a dispatch
        // that never ran therefore cannot pass for a result.
        std::memset(out.host, 0xFF, 16);
        // A storage image takes no sampler, so the probe's own sampler is passed for the sampled
        // kind alone.
        const VkDescriptorImageInfo image{k == 0 ? sampler_ : VK_NULL_HANDLE, write.info.imageView,
                                          write.info.imageLayout};
        const VkDescriptorBufferInfo buffer{out.buffer, out.offset, 16};
        VkDescriptorSet set = VK_NULL_HANDLE;
        const VkDescriptorType type =
            k != 0 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        EXPECT_EQ(
            nx::test::images::write_probe_set(pool_, set_layouts_[k], type, image, buffer, set),
            VK_SUCCESS);
        // The stage and access masks cover transfer and shader writes, since an upload or a
        // dummy's clear may be recorded shortly before in the same command buffer.
        nx::test::images::record_probe_dispatch(
            cb, pipelines_[k], layouts_[k], set, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
            VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        return reinterpret_cast<const float*>(out.host);
    }
    // Frees every set at once, so no submitted command buffer may still be using them; submit
    // calls it after the fence wait.
    void reset() { vkResetDescriptorPool(vk_device(), pool_, 0); }

private:
    static constexpr int kKinds = 3;
    VkDescriptorSetLayout set_layouts_[kKinds] = {};
    VkPipelineLayout layouts_[kKinds] = {};
    VkPipeline pipelines_[kKinds] = {};
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
};

class TextureGatherTest : public ::testing::Test {
protected:
    // The device, the probe and the two textures are made once and shared by the suite. If the
    // device or the probe fails, created_ stays false and each test stops in SetUp.
    static void SetUpTestSuite() {
        nx::fixture::install_guest_format_table();
        std::lock_guard lock(vulkan_mutex());
        created_ = create_vulkan_device() && probe_.create();
        g_gpu = nx::test::install_host_pool(0x7300200000, g_memory);
        make_texture(kColour, g_texels);
        make_texture(kStorage, g_storage_texels);
        DescriptorPool* textures = initialize_object<DescriptorPool>(kPool);
        // The pool's table is shared registry state, so its entries are written under the
        // exclusive lock. Handle 5 gives the colour texture and 7 the storage one; 9 stays
        // unregistered and serves as the unknown handle.
        ExclusiveRegistryLock registry;
        textures->registered_textures[5] = kColour;
        textures->registered_textures[7] = kStorage;
    }
    static void TearDownTestSuite() { nx::nvn::testing::destroy_vulkan_context(); }
    // Gives each test an open command buffer, a replay state with nothing bound but the texture
    // pool, and the scopes a submission has. The Vulkan mutex stays held until TearDown, so tests
    // call the gather directly without locking.
    void SetUp() override {
        ASSERT_TRUE(created_);
        lock_ = std::unique_lock(vulkan_mutex());
        reset_upload_bump();
        replay_state() = ReplayState{};
        replay_state().texture_pool = kPool;
        begin();
        // As a submission's replay opens them, right after its marks.
        set_thread_replay_marks(++serial_, current_mark());
        // Gathers and writes below run inside both scopes; the binding scope is the list that
        // native texture bindings are appended to.
        open_submit_resource_scope(submit_scope_);
        open_texture_binding_scope(binding_scope_);
    }
    // Closes the scopes in the reverse order of their opening, then submits what the test
    // recorded, so commands that were not read back are executed and validated too.
    void TearDown() override {
        close_texture_binding_scope(binding_scope_);
        close_submit_resource_scope(submit_scope_);
        set_thread_replay_marks(0, 0);
        submit();
        lock_.unlock();
        // Taken after the final submit, so messages raised while submitting count against the test
        // that caused them.
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
    void begin() { ASSERT_EQ(nx::test::begin_context_commands(), VK_SUCCESS); }
    // Ends the command buffer, runs it and waits up to ten seconds. The probe's sets are reset
    // after the wait because the GPU reads them until then. It leaves no command buffer open; a
    // caller that goes on recording must call begin.
    void submit() {
        const VulkanContext& c = vulkan_context();
        EXPECT_EQ(vkEndCommandBuffer(c.command_buffer), VK_SUCCESS);
        auto info = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        info.commandBufferCount = 1;
        info.pCommandBuffers = &c.command_buffer;
        EXPECT_EQ(vkQueueSubmit(c.queue, 1, &info, c.submit_fence), VK_SUCCESS);
        EXPECT_EQ(vkWaitForFences(c.device, 1, &c.submit_fence, VK_TRUE, 10'000'000'000ull),
                  VK_SUCCESS);
        vkResetFences(c.device, 1, &c.submit_fence);
        probe_.reset();
    }
    VkCommandBuffer cb() { return vulkan_context().command_buffer; }
    // What each write's view holds at texel (0, 0), as its binding reads it;
    // the recording goes on in a fresh command buffer.
    std::vector<Rgba> read_back(const std::vector<ImageWrite>& writes) {
        // All reads go into one command buffer and one submit, each with its own slot, so the
        // values keep the order of `writes`.
        std::vector<const float*> slots;
        for (const ImageWrite& w : writes) slots.push_back(probe_.record(cb(), w));
        submit();
        std::vector<Rgba> values;
        // Copied out before the upload buffer is reset below, since new allocations may then reuse
        // these slots.
        for (const float* p : slots) values.push_back({p[0], p[1], p[2], p[3]});
        reset_upload_bump();
        begin();
        return values;
    }
    // A 2x2 pitch-linear RGBA8 texture over `texels`.
    static Texture* make_texture(uint64_t address, std::vector<uint32_t>& texels) {
        return nx::test::install_host_texture(address, 37, 2, 2, texels);
    }
    // The fragment stage's uniform slot 0 over `length` bytes holding
    // `handle` at word 2.
    void bind_handle_block(uint64_t length, uint32_t handle) {
        // Word 2 starts at byte 8 and ends at byte 12, so a block must be at least 12 bytes long
        // to contain the handle.
        std::memcpy(g_memory + 8, &handle, 4);
        replay_state().uniform[1][0] = {g_gpu, length};
    }
    static inline bool created_ = false;
    // Raised for each test, so marks and state kept for one submission are not taken for those of
    // the next test.
    static inline uint64_t serial_ = 0x9000;
    static inline WrittenViewProbe probe_;
    // Held from SetUp to TearDown as a member. The mutex is recursive, so code that locks it again
    // on this thread does not deadlock.
    std::unique_lock<std::recursive_mutex> lock_;
    SubmitResourceScope submit_scope_;
    TextureBindingScope binding_scope_;
};

// Green is what both test textures hold; transparent black is the colour dummy and the storage
// dummy of an image material.
constexpr Rgba kGreen{0, 1, 0, 1}, kTransparent{0, 0, 0, 0};
// The compatibility road's storage dummy is one 32-bit unsigned zero; an
// image material's is eight-bit colour, transparent black.
constexpr Rgba kStorageDummy{0, 0, 0, 1};

// First in the suite, so that both 2D storage dummies are made here, in
// memory that held other bytes: they read zero all the same, in a command
// buffer that is not the one that asked for them.
TEST_F(TextureGatherTest, StorageDummiesReadZeroWhateverTheirMemoryHeld) {
    // Both must still be missing. Had an earlier test made them, their memory would not come from
    // the dirty allocations below and the test would prove nothing.
    ASSERT_EQ(storage_dummy(VK_IMAGE_VIEW_TYPE_2D), nullptr);
    ASSERT_EQ(storage_contract_dummy(VK_IMAGE_VIEW_TYPE_2D), nullptr);
    ShaderImageInfo info{};
    info.dim = 1;
    std::vector<ImageWrite> writes(2);
    {
        // While this object lives, new allocations hold other bytes than zero; the count rising by
        // two shows that each dummy got fresh memory inside this block.
        nx::test::images::DirtyAllocations dirty;
        const uint32_t before = dirty.count();
        // Handle 0 names no texture, so both calls fall back to their dummy and create it.
        writes[0].info.imageView = storage_image_view(cb(), 0, info, nullptr);
        writes[1].info.imageView = storage_image_view_for_contract(
            cb(), 0, dummy_image_contract(VK_IMAGE_VIEW_TYPE_2D, false), nullptr);
        ASSERT_EQ(dirty.count(), before + 2);
    }
    // The views were asked for directly, so the fields the probe needs are filled in by hand: set
    // 3 selects a storage read, and storage images are read in the general layout.
    for (ImageWrite& w : writes) {
        w.set = 3;
        w.info.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    }
    // What asked for them is dropped unsubmitted.
    ASSERT_EQ(vkEndCommandBuffer(cb()), VK_SUCCESS);
    // Starts a new command buffer, so a clear recorded in the dropped one would be lost and the
    // dummies would show their dirty memory.
    begin();
    // The one-channel dummy reads as 0, 0, 0, 1 because a format without alpha loads alpha as one;
    // the eight-bit colour dummy stores its alpha and reads 0.
    EXPECT_EQ(read_back(writes), (std::vector<Rgba>{kStorageDummy, kTransparent}));
}

// Word 2 covers bytes 8 to 11. A length of 12 therefore gives handle 5, while 11 cuts its last
// byte off and gives 0, not a partial value.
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
        // Removes the address as well as the length, so the slot is empty rather than a block of
        // zero bytes.
        if (!c.length) replay_state().uniform[1][0] = {};
        // With a handle also at word 0, a negative offset wrongly clamped to 0 would return 5
        // instead of the expected 0.
        std::memcpy(g_memory, "\x05\0\0\0", 4); // what a read before word 0 would not see
        ShaderBinding b = binding(2, 0, BindingKind::handle_in_uniform_block, 0);
        // The shader's block 3 reads from uniform slot 0, which is where bind_handle_block put the
        // handle.
        b.cbuf = 3;
        b.handle_offset = c.handle_offset;
        const ShaderRecord shader = fragment({b});
        EXPECT_EQ(compatibility_texture_handle(shader, shader.reflection.bindings[0]), c.handle)
            << c.what;
    }
    // A block near the end of its pool is clamped to the pool.
    replay_state().uniform[1][1] = {g_gpu + sizeof g_memory - 8, 64};
    // The block claims 64 bytes but starts 8 before the end of the pool, so offset 4 reads the
    // last word there is. The lambda fetches the expected value from the host side of the same
    // memory.
    EXPECT_EQ(
        texture_handle_from_uniform_block(1, 1, 4), 0u + [] {
            uint32_t w;
            std::memcpy(&w, g_memory + sizeof g_memory - 4, 4);
            return w;
        }());
    // Offset 8 lies within the claimed 64 bytes but just past the pool, so the result is 0 and
    // nothing is read.
    EXPECT_EQ(texture_handle_from_uniform_block(1, 1, 8), 0u);
}

// A bound texture's last use is the start of the submission whose replay
// bound it, not the moment of the draw.
TEST_F(TextureGatherTest, ABoundTextureCarriesItsSubmissionsStart) {
    // Index 1 is the fragment stage and 0 its first texture slot; the value is a handle that the
    // texture pool turns into an address.
    replay_state().textures[1][0] = 5;
    const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0, 0)});
    begin_submit_batching();
    const uint64_t start = submit_clock();
    ASSERT_NE(start, 0u);
    // Lets the clock move on, so a stamp taken at the draw would differ from the submission's
    // start.
    Sleep(2);
    gather_textures({&shader});
    ASSERT_EQ(texture_gather().records.size(), 1u);
    EXPECT_EQ(texture_gather().records[0].texture, kColour);
    EXPECT_EQ(find_texture(kColour)->last_use.load(), start);
    Sleep(2);
    begin_submit_batching();
    // The same texture bound again in a later submission must get the new stamp, even though
    // nothing about the binding changed.
    gather_textures({&shader});
    EXPECT_GT(submit_clock(), start);
    EXPECT_EQ(find_texture(kColour)->last_use.load(), submit_clock());
}

TEST_F(TextureGatherTest, AColourTextureUnderADepthCompareBindingIsNotUsed) {
    // Both slots hold the same colour texture and the bindings differ in the depth flag alone, so
    // the flag must be what decides.
    replay_state().textures[1][0] = 5;
    replay_state().textures[1][1] = 5;
    const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0, 1),
                                          binding(2, 1, BindingKind::sampler_binding, 1, 0)});
    gather_textures({&shader});
    const TextureGather& g = texture_gather();
    ASSERT_EQ(g.records.size(), 2u);
    // The unused binding keeps its record with address 0, so records stay in step with the sampled
    // bindings.
    EXPECT_EQ(g.records[0].texture, 0u);
    EXPECT_EQ(g.records[1].texture, kColour);
    EXPECT_EQ(find_texture(kColour)->last_use.load(), submit_clock());
    std::vector<ImageWrite> writes;
    append_compatibility_image_writes(writes, cb(), {&shader});
    ASSERT_EQ(writes.size(), 2u);
    // A depth compare needs a depth view, so the colour texture is replaced by the depth dummy;
    // the sampler is still written.
    EXPECT_EQ(writes[0].info.imageView, dummy_image_view(cb(), VK_IMAGE_VIEW_TYPE_2D, true));
    EXPECT_NE(writes[1].info.imageView, dummy_image_view(cb(), VK_IMAGE_VIEW_TYPE_2D, false));
    EXPECT_NE(writes[0].info.sampler, VK_NULL_HANDLE);
    EXPECT_EQ(writes[0].set, 2u);
    EXPECT_EQ(writes[1].binding, 1u);
    const std::vector<Rgba> values = read_back(writes);
    // The probe's sampler does not compare, so it sees the stored depth itself in the first
    // component.
    EXPECT_EQ(values[0][0], 1.0f); // the depth dummy's depth
    EXPECT_EQ(values[1], kGreen);
}

TEST_F(TextureGatherTest, FlagsWithoutSampledBindings) {
    const ShaderRecord none = fragment({});
    // The result is a set of bits. No bindings give 0, while a storage image alone sets bit 0,
    // which asks for preparation before the draw.
    EXPECT_EQ(gather_textures({&none}), 0u);
    const ShaderRecord storage = fragment({binding(3, 0, BindingKind::image_binding, 0)});
    EXPECT_EQ(gather_textures({&storage}), 1u);
    // Records are kept for sampled bindings; a storage image is resolved later, when its write is
    // appended.
    EXPECT_TRUE(texture_gather().records.empty());
    std::vector<ImageWrite> writes;
    append_compatibility_image_writes(writes, cb(), {&storage});
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].set, 3u);
    EXPECT_NE(writes[0].info.imageView, VK_NULL_HANDLE);
    // No image is bound at this slot, so the write carries the unsigned storage dummy.
    EXPECT_EQ(read_back(writes)[0], kStorageDummy);
}

TEST_F(TextureGatherTest, ATextureNeverUploadedAsksForPreparation) {
    constexpr uint64_t kFresh = kColour + 0x1000;
    static std::vector<uint32_t> own(4, 0x12345678u); // not shared with another texture
    make_texture(kFresh, own);
    {
        ExclusiveRegistryLock registry;
        // Adds handle 6 to the suite's pool, under the same exclusive lock as the entries made at
        // the start.
        dynamic_cast<DescriptorPool*>(current_object(kPool))->registered_textures[6] = kFresh;
    }
    replay_state().textures[1][0] = 6;
    const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0)});
    // Tests bit 0 alone, because the other bits say nothing about the upload.
    EXPECT_EQ(gather_textures({&shader}) & 1u, 1u);
}

// Runs the same shader through the compatibility path and the plan and compares each field of the
// writes. The three bindings cover a handle in a texture slot, a handle in a uniform word, and a
// storage image with nothing bound.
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
    // The plan keeps a byte offset where the reflection counts words: word 2 becomes byte 8.
    EXPECT_EQ(plan.sampled[1].reader_offset, 8);
    // Asking again returns the very same object, so a plan is built once and then reused.
    EXPECT_EQ(&image_material_plan({&shader}), &plan);
    const uint32_t compatibility = gather_textures({&shader});
    std::vector<ImageWrite> expected;
    // Must follow its own gather directly: the writes are built from the shared gather result,
    // which gather_draw_textures below replaces.
    append_compatibility_image_writes(expected, cb(), {&shader});
    const uint32_t planned = gather_draw_textures({&shader});
    std::vector<ImageWrite> writes;
    append_compatibility_image_writes(writes, cb(), {&shader});
    EXPECT_EQ(planned, compatibility);
    std::vector<ImageWrite> from_plan;
    // With image materials off the list stays empty, and the loop and the last read skip it.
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
    // Reads the pixels as well, since equal handles alone would not show that the views hold the
    // right contents.
    EXPECT_EQ(read_back(expected), (std::vector<Rgba>{kGreen, kGreen, kStorageDummy}));
    if (!from_plan.empty()) {
        // Differs from the compatibility result in the last value alone: the plan's storage dummy
        // is colour and reads alpha 0 where the unsigned one reads 1.
        EXPECT_EQ(read_back(from_plan), (std::vector<Rgba>{kGreen, kGreen, kTransparent}));
    }
}

// Verifying, every recipe checked against the compatibility path counts one
// comparison; the plan's own check against the reflection counts none.
TEST_F(TextureGatherTest, EachVerifiedRecipeCountsOneComparison) {
    // Comparisons are counted in mode 2, so other modes have nothing to measure.
    if (image_materials_mode() != 2) GTEST_SKIP() << "needs image materials verifying";
    replay_state().textures[1][0] = 5;
    // Kept for the process: plans are kept by the shaders' addresses.
    static const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0),
                                                 binding(2, 1, BindingKind::sampler_binding, 0),
                                                 binding(3, 0, BindingKind::image_binding, 0)});
    // The counter runs for the whole process, so the test looks at its growth. The plan is built
    // inside the gather below, and its own check must not add to it.
    const uint64_t before = image_material_counts().comparisons;
    gather_draw_textures({&shader});
    // The gather checks the two sampled recipes; the storage image's recipe is not checked until
    // its write is appended, which brings the total to three.
    EXPECT_EQ(image_material_counts().comparisons - before, 2u); // the sampled recipes
    std::vector<ImageWrite> writes;
    append_image_material_writes(writes, cb(), image_material_plan({&shader}));
    EXPECT_EQ(image_material_counts().comparisons - before, 3u); // and the image recipe
}

// Four bindings cover the outcomes: a used texture, one refused for its depth flag, an unknown
// handle and a bound storage image. Native bindings may list just the textures that are really
// used.
TEST_F(TextureGatherTest, ImageMaterialsBindTheTexturesTheyUseNatively) {
    if (image_materials_mode() == 0) GTEST_SKIP() << "needs image materials";
    replay_state().textures[1][0] = 5;
    replay_state().textures[1][1] = 5; // under a depth compare: not used
    replay_state().textures[1][2] = 9; // nothing there: the colour dummy
    replay_state().images[1][0] = 7;
    const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0),
                                          binding(2, 1, BindingKind::sampler_binding, 1, 1),
                                          binding(2, 2, BindingKind::sampler_binding, 2),
                                          binding(3, 0, BindingKind::image_binding, 0)});
    const ImageMaterialPlan& plan = image_material_plan({&shader});
    // Both settings are tested: without native bindings the indices stay -1 and nothing is
    // appended, yet the pixels must be the same.
    const bool native = texture_bindings_mode() != 0;
    ASSERT_EQ(binding_scope_.active, native);
    const uint64_t appended = transfer_counters().bindings_appended;
    const uint64_t uses = texture_binding_counters().uses;

    gather_draw_textures({&shader});
    const TextureGather& g = texture_gather();
    ASSERT_EQ(g.records.size(), 3u);
    // The index points into the binding scope's list. The two bindings that fall back to dummies
    // get -1, because there is no texture to list.
    EXPECT_EQ(g.records[0].binding_index, native ? 0 : -1);
    EXPECT_EQ(g.records[1].binding_index, -1);
    EXPECT_EQ(g.records[2].binding_index, -1);
    if (native) {
        // At the gather the list holds just the colour texture; the storage texture joins it when
        // the writes are appended.
        ASSERT_EQ(binding_scope_.bindings.size(), 1u);
        EXPECT_EQ(binding_scope_.bindings[0].address, kColour);
        EXPECT_EQ(binding_scope_.bindings[0].prepared, 1u); // view values made at the gather
    }
    std::vector<ImageWrite> planned;
    append_image_material_writes(planned, cb(), plan);
    // Two in total since the start of the test: the colour texture at the gather and the storage
    // texture here.
    EXPECT_EQ(transfer_counters().bindings_appended - appended, native ? 2u : 0u);
    if (native) {
        ASSERT_EQ(binding_scope_.bindings.size(), 2u);
        EXPECT_EQ(binding_scope_.bindings[1].address, kStorage);
        EXPECT_GT(texture_binding_counters().uses, uses);
    }
    const std::vector<Rgba> values = read_back(planned);
    ASSERT_EQ(values.size(), 4u);
    // In order: the colour texture, the depth dummy's 1.0, the colour dummy and the storage
    // texture.
    EXPECT_EQ(values[0], kGreen);
    EXPECT_EQ(values[1][0], 1.0f);
    EXPECT_EQ(values[2], kTransparent);
    EXPECT_EQ(values[3], kGreen);

    gather_textures({&shader});
    std::vector<ImageWrite> compatibility;
    append_compatibility_image_writes(compatibility, cb(), {&shader});
    // The compatibility path must give the same pixels from the same bindings, the dummies
    // included.
    EXPECT_EQ(read_back(compatibility), values);

    // A copy between the gather and the writes empties the list: the writes
    // find the textures again instead of trusting a stale index.
    gather_draw_textures({&shader});
    // Leaves the gathered record with index 0 into an empty list, so using it unchecked would read
    // past the end.
    binding_scope_.bindings.clear();
    // Appending adds to what is there, so the earlier writes are removed to keep four values in
    // the comparison.
    planned.clear();
    append_image_material_writes(planned, cb(), plan);
    EXPECT_EQ(read_back(planned), values);
}

TEST_F(TextureGatherTest, AnArrayedBindingFallsBackWithOneLine) {
    const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0, 0, 2)});
    // The plan exists but says it cannot serve an array of two. This holds in each mode, so it is
    // checked before the skip.
    EXPECT_FALSE(image_material_plan({&shader}).supported);
    if (image_materials_mode() == 0) GTEST_SKIP() << "needs image materials";
    const uint64_t fallbacks = image_material_counts().fallbacks;
    CaptureStderr();
    gather_draw_textures({&shader});
    // The second gather falls back again and is counted again, but its reason has already been
    // printed.
    gather_draw_textures({&shader});
    const std::string said = GetCapturedStderr();
    EXPECT_EQ(image_material_counts().fallbacks - fallbacks, 2u);
    const std::string line = "Native image material compatibility fallback: array count or "
                             "unsupported uniform-handle source";
    const size_t first = said.find(line);
    EXPECT_NE(first, std::string::npos) << said;
    // Searching from one past the first match finds a second copy of the line if there is one.
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
}

// The result is 3 while a gathered texture is a colour target of the open pass: bit 0 asks for
// preparation, and bit 1 is set beside it.
TEST_F(TextureGatherTest, ACurrentRenderTargetGivesThree) {
    replay_state().textures[1][0] = 5;
    replay_state().textures[1][1] = 9; // unknown: a dummy
    const ShaderRecord shader = fragment({binding(2, 0, BindingKind::sampler_binding, 0),
                                          binding(2, 1, BindingKind::sampler_binding, 1)});
    TargetSet targets;
    std::memset(&targets, 0, sizeof targets);
    targets.color[0] = kColour;
    targets.color_count = 1;
    // Opens a pass that draws into the very texture the shader samples at slot 0.
    begin_pass(cb(), targets, false);
    ASSERT_TRUE(pass_is_open());
    EXPECT_EQ(gather_textures({&shader}), 3u);
    close_pass(cb(), 0);
    // With the pass closed the same bindings no longer give 3, so the answer depends on the open
    // pass and not on the texture alone.
    EXPECT_NE(gather_textures({&shader}), 3u);
}

} // namespace
} // namespace nx::nvn
