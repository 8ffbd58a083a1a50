// Draw-time textures on the software driver, read back the way a shader
// reads them: every returned view is sampled by a small compute shader
// (GLSL compiled at build time) into a buffer. Dummies, first-use clears and
// uploads, texel-write copies, the R11G11B10 swizzle, movie slots, and guest
// threads writing texels while the replay prepares. Any validation message
// fails the test.
#include "guest/guest_driver.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/bc_decode.h"
#include "nx/nvn/resources/dummy_images.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_leases.h"
#include "nx/nvn/resources/movie_frame_hooks.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/texel_writes.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/texture_prepare.h"
#include "nx/nvn/resources/texture_views.h"
#include "nx/nvn/resources/textures.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/resources/host_storage_pool.h"
#include "tests/support/validation_log.h"

#include <cstdint>

#include "view_probe_1d_array.h"
#include "view_probe_2d.h"
#include "view_probe_2d_array.h"
#include "view_probe_cube.h"
#include "view_probe_cube_array.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using Rgba = std::array<float, 4>;

// Counts the places where `needle` starts. The search moves on by one character, not by the
// needle's length, so overlapping matches count too: "aa" is in "aaa" twice.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Commands of interest counted on their way to the driver.
struct Counted {
    // The driver's own functions, saved by install(). The wrappers below have the same signatures
    // and pass their arguments on through these pointers, so none of them may run before
    // install().
    static inline PFN_vkCmdClearColorImage clear_color = nullptr;
    static inline PFN_vkCmdClearDepthStencilImage clear_depth = nullptr;
    static inline PFN_vkCmdPipelineBarrier barrier = nullptr;
    static inline PFN_vkCmdCopyBufferToImage copy = nullptr;
    static inline PFN_vkCreateImage create_image = nullptr;
    static inline PFN_vkCreateImageView create_view = nullptr;
    // `commands` counts calls and `copies` counts copied regions, so one copy call with three
    // regions adds 1 to the first and 3 to the second.
    static inline uint64_t commands = 0, copies = 0;
    // Shallow copies of the latest create infos. The pointers inside them belong to the caller and
    // are not to be followed after the call.
    static inline VkImageCreateInfo last_image{};
    static inline VkImageViewCreateInfo last_view{};

    static VKAPI_ATTR void VKAPI_CALL cmd_clear_color(VkCommandBuffer cb, VkImage i,
                                                      VkImageLayout l, const VkClearColorValue* v,
                                                      uint32_t n,
                                                      const VkImageSubresourceRange* r) {
        ++commands;
        clear_color(cb, i, l, v, n, r);
    }
    static VKAPI_ATTR void VKAPI_CALL cmd_clear_depth(VkCommandBuffer cb, VkImage i,
                                                      VkImageLayout l,
                                                      const VkClearDepthStencilValue* v, uint32_t n,
                                                      const VkImageSubresourceRange* r) {
        ++commands;
        clear_depth(cb, i, l, v, n, r);
    }
    static VKAPI_ATTR void VKAPI_CALL cmd_barrier(VkCommandBuffer cb, VkPipelineStageFlags s,
                                                  VkPipelineStageFlags d, VkDependencyFlags f,
                                                  uint32_t mn, const VkMemoryBarrier* m,
                                                  uint32_t bn, const VkBufferMemoryBarrier* b,
                                                  uint32_t in, const VkImageMemoryBarrier* i) {
        ++commands;
        barrier(cb, s, d, f, mn, m, bn, b, in, i);
    }
    static VKAPI_ATTR void VKAPI_CALL cmd_copy(VkCommandBuffer cb, VkBuffer b, VkImage i,
                                               VkImageLayout l, uint32_t n,
                                               const VkBufferImageCopy* r) {
        ++commands;
        copies += n;
        copy(cb, b, i, l, n, r);
    }
    static VKAPI_ATTR VkResult VKAPI_CALL make_image(VkDevice d, const VkImageCreateInfo* info,
                                                     const VkAllocationCallbacks* a, VkImage* out) {
        // Noted before the driver is called, so the values are there even if the creation fails.
        last_image = *info;
        return create_image(d, info, a, out);
    }
    static VKAPI_ATTR VkResult VKAPI_CALL make_view(VkDevice d, const VkImageViewCreateInfo* info,
                                                    const VkAllocationCallbacks* a,
                                                    VkImageView* out) {
        last_view = *info;
        return create_view(d, info, a, out);
    }
    // Each line saves the current function pointer and then puts the wrapper in its place, in that
    // order. It must run once only: a second run would save the wrapper as the driver's function,
    // and the wrapper would then call itself without end.
    static void install() {
        clear_color = vkCmdClearColorImage, vkCmdClearColorImage = &cmd_clear_color;
        clear_depth = vkCmdClearDepthStencilImage, vkCmdClearDepthStencilImage = &cmd_clear_depth;
        barrier = vkCmdPipelineBarrier, vkCmdPipelineBarrier = &cmd_barrier;
        copy = vkCmdCopyBufferToImage, vkCmdCopyBufferToImage = &cmd_copy;
        create_image = vkCreateImage, vkCreateImage = &make_image;
        create_view = vkCreateImageView, vkCreateImageView = &make_view;
    }
};

// The value indexes pipelines_, so the order must match the shader table in Sampler::create().
enum class Probe { k2D, k2DArray, k1DArray, kCube, kCubeArray };

// One compute pipeline per view type, a nearest sampler and a result slot
// in the upload buffer.
class Sampler {
public:
    // Builds the descriptor layout, pipeline layout, five pipelines, sampler and descriptor pool
    // in the order they need one another, and stops at the first failure. The bare conditions work
    // because VK_SUCCESS is 0, so any other result reads as true.
    bool create() {
        const VkDevice device = vk_device();
        const VkDescriptorSetLayoutBinding bindings[2] = {
            {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
        auto set_info = vk_struct<VkDescriptorSetLayoutCreateInfo>(
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        set_info.bindingCount = 2;
        set_info.pBindings = bindings;
        if (vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout_)) return false;
        // 32 bytes are the eight floats record() pushes: four coordinates, the level and three
        // zeros.
        const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 32};
        auto layout_info =
            vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &set_layout_;
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &push;
        if (vkCreatePipelineLayout(device, &layout_info, nullptr, &layout_)) return false;
        // In the order of the Probe values; a shader out of place would sample a view through the
        // wrong dimension.
        const std::pair<const uint32_t*, size_t> code[5] = {
            {kViewProbe2D, sizeof kViewProbe2D},
            {kViewProbe2DArray, sizeof kViewProbe2DArray},
            {kViewProbe1DArray, sizeof kViewProbe1DArray},
            {kViewProbeCube, sizeof kViewProbeCube},
            {kViewProbeCubeArray, sizeof kViewProbeCubeArray}};
        for (int i = 0; i < 5; ++i)
            if (nx::test::images::make_compute_pipeline(code[i].first, code[i].second, layout_,
                                                        pipelines_[i]))
                return false;
        auto sampler_info = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        // Nearest filtering returns the value of one texel unmixed, which is why the tests can
        // compare colours exactly.
        sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_NEAREST;
        sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
            VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        // Leaves room for an explicit level. With a maximum of 0 a sample at level 2 would be
        // clamped to the base level and test nothing.
        sampler_info.maxLod = 16;
        if (vkCreateSampler(device, &sampler_info, nullptr, &sampler_)) return false;
        // Each recorded sample takes one set with one image and one buffer, so up to 64 samples
        // fit between two resets.
        const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64},
                                               {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64}};
        auto pool_info =
            vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        pool_info.maxSets = 64;
        pool_info.poolSizeCount = 2;
        pool_info.pPoolSizes = sizes;
        return vkCreateDescriptorPool(device, &pool_info, nullptr, &pool_) == VK_SUCCESS;
    }

    // Records the sample of `view` into `cb`; the value is readable through
    // the returned pointer once the submit is done.
    const float* record(VkCommandBuffer cb, Probe probe, VkImageView view, VkImageLayout layout,
                        Rgba coord, float lod = 0) {
        // Vulkan lets no device ask for more than 256 bytes of storage buffer offset alignment, so
        // this alignment suits them all.
        const UploadAllocation out = upload_alloc(16, 256);
        // Bytes of 0xFF read as NaN, which equals nothing. If the shader never writes its result,
        // a comparison with any expected colour fails.
        std::memset(out.host, 0xFF, 16);
        const VkDescriptorImageInfo image{sampler_, view, layout};
        const VkDescriptorBufferInfo buffer{out.buffer, out.offset, 16};
        VkDescriptorSet set = VK_NULL_HANDLE;
        EXPECT_EQ(nx::test::images::write_probe_set(pool_, set_layout_,
                                                    VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                    image, buffer, set),
                  VK_SUCCESS);
        const float push[8] = {coord[0], coord[1], coord[2], coord[3], lod, 0, 0, 0};
        nx::test::images::record_probe_dispatch(cb, pipelines_[int(probe)], layout_, set,
                                                VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                VK_ACCESS_TRANSFER_WRITE_BIT, push, sizeof push);
        return reinterpret_cast<const float*>(out.host);
    }
    // Gives back the sets of all samples at once. The GPU must be done with them, so submit()
    // calls this after its wait.
    void reset() { vkResetDescriptorPool(vk_device(), pool_, 0); }

private:
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipelines_[5] = {};
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
};

// Copies the four floats out of the upload buffer, whose memory is soon used again.
Rgba read(const float* p) {
    return {p[0], p[1], p[2], p[3]};
}

// Fixture around one Vulkan device shared by the suite. Between SetUp and TearDown the context's
// single command buffer is kept recording and the Vulkan lock is held, so a test body can call the
// draw-time functions as the replay would. sample() and next() submit what was recorded so far and
// start over.
class DrawTextures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nx::fixture::install_guest_format_table();
        std::lock_guard lock(vulkan_mutex());
        created_ = create_vulkan_device();
        // created_ ends up true only if both the device and the probe objects were made. The
        // counting wrappers go in between, once there is a device and before the tests record
        // anything.
        if (created_) {
            Counted::install();
            created_ = sampler_.create();
        }
        // The other tests run with a movie rate of 0; the movie test raises it and puts it back.
        set_movie_rate_source([] { return int32_t{0}; });
    }
    static void TearDownTestSuite() { nx::nvn::testing::destroy_vulkan_context(); }
    void SetUp() override {
        ASSERT_TRUE(created_);
        lock_ = std::unique_lock(vulkan_mutex());
        // Staged bytes of the test before are no longer needed, since its last submit was waited
        // for.
        reset_upload_bump();
        begin();
    }
    void TearDown() override {
        // Work a test recorded but did not sample is still submitted, so that the validation layer
        // sees it before its messages are collected. After a submit that failed halfway nothing is
        // recording, and this step is skipped.
        if (recording_) submit();
        lock_.unlock();
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }

    void begin() {
        auto info =
            vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        ASSERT_EQ(vkBeginCommandBuffer(cb(), &info), VK_SUCCESS);
        recording_ = true;
    }
    // Submits what was recorded, waits, and begins again.
    void submit() {
        // The command buffer is left ended here; it is next() that begins it again.
        const VulkanContext& c = vulkan_context();
        ASSERT_EQ(vkEndCommandBuffer(c.command_buffer), VK_SUCCESS);
        recording_ = false;
        auto info = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        info.commandBufferCount = 1;
        info.pCommandBuffers = &c.command_buffer;
        ASSERT_EQ(queue_submit(c.queue, 1, &info, c.submit_fence), VK_SUCCESS);
        // The wait is limited to ten seconds, given in nanoseconds, so a hung submit fails the
        // test instead of blocking the run.
        ASSERT_EQ(vkWaitForFences(c.device, 1, &c.submit_fence, VK_TRUE, 10'000'000'000ull),
                  VK_SUCCESS);
        // A fence has to be unsignalled before it is submitted again, and it may be reset only
        // once the submit using it is done.
        vkResetFences(c.device, 1, &c.submit_fence);
        sampler_.reset();
    }
    // The order matters: the GPU reads staged bytes until the fence wait in submit() returns, so
    // the upload memory may be handed out again only after it.
    void next() {
        submit();
        reset_upload_bump();
        begin();
    }
    VkCommandBuffer cb() { return vulkan_context().command_buffer; }

    // Records the sample and runs it.
    Rgba sample(Probe probe, VkImageView view, VkImageLayout layout,
                Rgba coord = {0.5f, 0.5f, 0, 0}, float lod = 0) {
        // The pointer leads into upload memory that next() has already released for reuse. It is
        // still good here because beginning a command buffer allocates nothing; the value is
        // copied out before anything else can.
        const float* value = sampler_.record(cb(), probe, view, layout, coord, lod);
        next();
        return read(value);
    }

    // A registry texture as the texture builder makes it.
    Texture* make(uint64_t address, uint32_t format, uint32_t target, uint32_t width,
                  uint32_t height, uint32_t depth = 1, uint32_t levels = 1) {
        {
            // The change goes into the object history before the object at this address is
            // replaced. The lock covers that step alone and is released before the object is made.
            ExclusiveRegistryLock lock;
            record_object_change(address);
        }
        Texture* t = initialize_object<Texture>(address);
        // Only the description is filled in. No host bytes are given, so a texture made this way
        // counts as never written until texels are queued for it.
        t->format = format;
        t->target = target;
        t->width = width;
        t->height = height;
        t->depth = depth;
        t->levels = levels;
        t->samples = 1;
        return t;
    }
    // A pitch-linear RGBA8 texture over host bytes.
    Texture* make_linear(uint64_t address, std::vector<uint32_t>& texels, uint32_t width,
                         uint32_t height) {
        // Adds storage to make(): 4 bytes a texel, so 16 texels at width 4 give a stride of 16 and
        // a size of 64. The vector's memory is borrowed, not copied; it must neither grow nor go
        // away while the texture or its image may be used.
        Texture* t = make(address, 37, 1, width, height);
        t->stride = width * 4;
        t->host_address = reinterpret_cast<uintptr_t>(texels.data());
        t->storage_size = texels.size() * 4;
        nx::test::place_in_host_pool(*t);
        return t;
    }

    static inline bool created_ = false;
    static inline Sampler sampler_;
    // Held for the whole test. The mutex is recursive, so code called on this thread can take it
    // again.
    std::unique_lock<std::recursive_mutex> lock_;
    bool recording_ = false;
};

constexpr Rgba kBlack{0, 0, 0, 0};
constexpr Rgba kMagenta{1, 0, 1, 1};

TEST_F(DrawTextures, TheCubeArrayDepthDummyIsSixLayersOfOne) {
    VkImageLayout layout;
    // Address 0 has no texture, so the view of a dummy comes back. The three numbers of the image
    // type read as dimension (0 for 1D, 1 for 2D, 3 for cube), depth flag and array flag.
    const VkImageView view = sampled_texture_view(cb(), 0, {3, 1, 1}, nullptr, layout);
    EXPECT_EQ(layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const GpuImage* dummy = dummy_image(VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, true);
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->default_view, view);
    EXPECT_EQ(dummy->format, VK_FORMAT_D32_SFLOAT);
    EXPECT_EQ(dummy->layer_count, 6u);
    // The dummy was the last image made, so the captured create info is its own. One texel a side
    // is enough, but a cube array needs at least six layers and the cube-compatible flag.
    EXPECT_EQ(Counted::last_image.extent.width, 1u);
    EXPECT_EQ(Counted::last_image.extent.height, 1u);
    EXPECT_EQ(Counted::last_image.flags, uint32_t{VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT});
    EXPECT_EQ(Counted::last_view.viewType, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY);
    // A depth dummy reads 1.0. The coordinate is a direction along z followed by the layer.
    EXPECT_EQ(sample(Probe::kCubeArray, view, layout, {0, 0, 1, 0})[0], 1.0f);
}

TEST_F(DrawTextures, AOneDimensionalArrayTypeGetsAOneDimensionalImage) {
    VkImageLayout layout;
    const VkImageView view = dummy_image_for_view_type(cb(), {0, 0, 1});
    layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // Vulkan allows a 1D array view only on a 1D image, so a 2D image of height one would not do.
    EXPECT_EQ(Counted::last_image.imageType, VK_IMAGE_TYPE_1D);
    EXPECT_EQ(Counted::last_view.viewType, VK_IMAGE_VIEW_TYPE_1D_ARRAY);
    EXPECT_EQ(sample(Probe::k1DArray, view, layout, {0.5f, 0, 0, 0}), kBlack);
}

TEST_F(DrawTextures, ColourDummiesAreTransparentBlackOrMagenta) {
    const VkImageView black = dummy_image_view(cb(), VK_IMAGE_VIEW_TYPE_2D, false);
    EXPECT_EQ(sample(Probe::k2D, black, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL), kBlack);
    // A second request records nothing.
    const uint64_t commands = Counted::commands;
    // Both ways of asking lead to the one dummy kept for the type, and the unchanged count shows
    // it was not cleared or moved between layouts again.
    EXPECT_EQ(dummy_image_for_view_type(cb(), {1, 0, 0}), black);
    EXPECT_TRUE(dummy_image_exists(ShaderImageType{1, 0, 0}));
    EXPECT_EQ(Counted::commands, commands);
    // The switch is read at each creation.
    SetEnvironmentVariableA("NX_DUMMY_MAGENTA", "");
    // The cube type is used because the tests above have not asked for its colour dummy. A dummy
    // is made once and kept, so one already there would keep its colour whatever the switch says.
    const VkImageView magenta = dummy_image_view(cb(), VK_IMAGE_VIEW_TYPE_CUBE, false);
    // Unset at once, so that dummies made later are black again.
    SetEnvironmentVariableA("NX_DUMMY_MAGENTA", nullptr);
    EXPECT_EQ(sample(Probe::kCube, magenta, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, {1, 0, 0, 0}),
              kMagenta);
}

// A dummy asked for by a command buffer that is then dropped unsubmitted is
// cleared all the same, whatever its memory held.
TEST_F(DrawTextures, ADummyIsClearedWhenTheCommandBufferThatAskedIsDropped) {
    // The test needs to see this dummy being created. A test placed before it that asks for the
    // same type would break it, and this line says so.
    ASSERT_FALSE(dummy_image_exists(VK_IMAGE_VIEW_TYPE_2D_ARRAY, false));
    VkImageView view = VK_NULL_HANDLE;
    {
        nx::test::images::DirtyAllocations dirty;
        const uint32_t before = dirty.count();
        view = dummy_image_view(cb(), VK_IMAGE_VIEW_TYPE_2D_ARRAY, false);
        // Exactly one allocation happened while the helper was watching, so the dummy's memory did
        // come from it.
        ASSERT_EQ(dirty.count(), before + 1);
    }
    // The buffer is ended but not submitted, and beginning it again discards what it held. A clear
    // recorded only in this buffer would be lost here.
    ASSERT_EQ(vkEndCommandBuffer(cb()), VK_SUCCESS);
    begin();
    EXPECT_EQ(sample(Probe::k2DArray, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL), kBlack);
}

// Compressed images take no clear command: one never written gets zero
// blocks in every level (opaque black for BC1), or transparent black when it
// is decoded on the CPU into RGBA8.
TEST_F(DrawTextures, ANeverWrittenCompressedTextureReadsZeroBlocks) {
    constexpr uint32_t kNvnBc1 = 65;
    // No storage and three levels of 16, 8 and 4 texels. Level 2 is a single block, so sampling
    // levels 0 and 2 covers the largest and the smallest.
    make(0x2000180000, kNvnBc1, 1, 16, 16, 1, 3);
    VkImageLayout layout;
    const VkImageView view = sampled_texture_view(cb(), 0x2000180000, {1, 0, 0}, nullptr, layout);
    ASSERT_NE(view, VK_NULL_HANDLE);
    // The expected colour depends on how the device takes the format: the same missing data is
    // opaque black as blocks and transparent black once the image is RGBA8.
    const Rgba expected = bc_decoded_on_cpu(kNvnBc1) ? kBlack : Rgba{0, 0, 0, 1};
    for (float lod : {0.0f, 2.0f})
        EXPECT_EQ(sample(Probe::k2D, view, layout, {0.5f, 0.5f, 0, 0}, lod), expected) << lod;
}

TEST_F(DrawTextures, NeverWrittenTexturesReadTransparentBlackAndR11G11B10ReadsOpaque) {
    make(0x2000100000, 37, 1, 8, 8);
    make(0x2000110000, 63, 1, 8, 8);
    VkImageLayout layout;
    const VkImageView plain = sampled_texture_view(cb(), 0x2000100000, {1, 0, 0}, nullptr, layout);
    EXPECT_EQ(layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(sample(Probe::k2D, plain, layout), kBlack);
    const VkImageView packed = sampled_texture_view(cb(), 0x2000110000, {1, 0, 0}, nullptr, layout);
    // The format stores no alpha, so a cleared texture must still read alpha 1, unlike the RGBA8
    // one above it.
    EXPECT_EQ(sample(Probe::k2D, packed, layout), (Rgba{0, 0, 0, 1}));
}

TEST_F(DrawTextures, AnAliasTextureIsClearedInsteadOfUploaded) {
    // Kept for the process: images are shared by storage address.
    static std::vector<uint32_t> texels(16, 0xFF00FF00u); // opaque green
    Texture* t = make_linear(0x2000120000, texels, 4, 4);
    // This flag makes the texture an alias of other storage. Its bytes are there and green, so a
    // sample that reads green shows they were uploaded.
    t->flags = 8;
    VkImageLayout layout;
    const VkImageView view = sampled_texture_view(cb(), 0x2000120000, {1, 0, 0}, nullptr, layout);
    // The result follows the switches of the run. The upload switch is looked at first and wins
    // over the magenta one; with neither set the texture is cleared to transparent black.
    const Rgba expected = std::getenv("NX_RT_UPLOAD")       ? Rgba{0, 1, 0, 1}
                          : std::getenv("NX_ALIAS_MAGENTA") ? kMagenta
                                                            : kBlack;
    EXPECT_EQ(sample(Probe::k2D, view, layout), expected);
}

TEST_F(DrawTextures, ACpuWriteOverGpuTexelsIsNotUploadedAgain) {
    static std::vector<uint32_t> texels(16, 0xFF0000FFu); // opaque red
    Texture* t = make_linear(0x2000130000, texels, 4, 4);
    VkImageLayout layout;
    VkImageView view = sampled_texture_view(cb(), 0x2000130000, {1, 0, 0}, nullptr, layout);
    ASSERT_EQ(sample(Probe::k2D, view, layout), (Rgba{1, 0, 0, 1}));
    t->image->gpu_written = 1; // as after a copy into the texture
    // The host bytes turn from red to blue, so the sampled colour tells whether they were uploaded
    // again.
    std::fill(texels.begin(), texels.end(), 0xFFFF0000u);
    t->written_by_cpu = 1;
    view = sampled_texture_view(cb(), 0x2000130000, {1, 0, 0}, nullptr, layout);
    const Rgba expected = std::getenv("NX_TEXELS_REUPLOAD") ? Rgba{0, 0, 1, 1} : Rgba{1, 0, 0, 1};
    EXPECT_EQ(sample(Probe::k2D, view, layout), expected);
    // The mark is taken down even where the upload was skipped, so the same write is not
    // considered again at the next draw.
    EXPECT_EQ(t->written_by_cpu.load(), 0);
}

// Queues a write of one repeated 4-byte value, as a guest's texel write would leave it. A region
// of 8 by 4 by 1 takes 128 bytes. The bytes are built before the lock is taken; the list and its
// flag then change together under it, so a thread preparing the texture never sees one without the
// other.
void queue_write(Texture& t, uint32_t level, uint32_t x, uint32_t y, uint32_t z, uint32_t width,
                 uint32_t height, uint32_t depth, uint32_t value) {
    PendingTexelWrite w;
    w.level = level, w.x = x, w.y = y, w.z = z;
    w.width = width, w.height = height, w.depth = depth;
    w.bytes.resize(size_t{width} * height * depth * 4);
    for (size_t i = 0; i < w.bytes.size(); i += 4) std::memcpy(&w.bytes[i], &value, 4);
    ExclusiveRegistryLock lock;
    t.pending_writes.push_back(std::move(w));
    t.writes_pending = 1;
}

TEST_F(DrawTextures, TexelWritesLandInTheirLayerAndInsideTheLevel) {
    Texture* t = make(0x2000140000, 37, 4, 16, 16, 4, 4); // a 2D array of 4 layers, 4 levels
    VkImageLayout layout;
    // The first request creates the image and clears it. Running that before the copies are
    // counted leaves only the queued writes in the difference.
    ASSERT_NE(sampled_texture_view(cb(), 0x2000140000, {1, 0, 1}, nullptr, layout), VK_NULL_HANDLE);
    next();
    const uint64_t copies = Counted::copies;
    queue_write(*t, 5, 0, 0, 0, 1, 1, 1, 0xFFFFFFFFu);   // no level 5: dropped
    queue_write(*t, 0, 0, 0, 3, 16, 16, 2, 0xFF0000FFu); // layers 3 and 4: only 3 is there
    queue_write(*t, 0, 12, 0, 7, 8, 4, 1,
                0xFF00FF00u); // layer 7 is layer 3; 4 texels past the edge
    const VkImageView view = sampled_texture_view(cb(), 0x2000140000, {1, 0, 1}, nullptr, layout);
    // Three writes were queued and one was dropped, which leaves two copied regions.
    EXPECT_EQ(Counted::copies, copies + 2);
    EXPECT_TRUE(t->pending_writes.empty());
    EXPECT_EQ(t->image->gpu_written, 1);
    // Takes texel positions, so 15.5 is the centre of the last column; dividing by 16 makes them
    // the coordinates the sampler wants.
    auto at = [&](float x, float y, float layer) {
        return sample(Probe::k2DArray, view, layout, {x / 16, y / 16, layer, 0});
    };
    // Layer 3 is red from the second write. The third, applied after it, turned columns 12 to 15
    // of rows 0 to 3 green: (15.5, 0.5) is inside that area and (15.5, 4.5) just below it. Layer 2
    // shows that nothing spilled into a neighbour.
    EXPECT_EQ(at(0.5f, 0.5f, 3), (Rgba{1, 0, 0, 1}));
    EXPECT_EQ(at(15.5f, 0.5f, 3), (Rgba{0, 1, 0, 1}));
    EXPECT_EQ(at(15.5f, 4.5f, 3), (Rgba{1, 0, 0, 1}));
    EXPECT_EQ(at(0.5f, 0.5f, 2), kBlack);
}

// Queues bytes as they are, for texels that are not 4 bytes wide and for blocks. Level, z and
// depth keep the defaults of PendingTexelWrite.
void queue_bytes(Texture& t, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                 std::vector<uint8_t> bytes) {
    PendingTexelWrite w;
    w.x = x, w.y = y, w.width = width, w.height = height;
    w.bytes = std::move(bytes);
    ExclusiveRegistryLock lock;
    t.pending_writes.push_back(std::move(w));
    t.writes_pending = 1;
}

// Lays the values out as the host holds them in memory, without gaps.
template <class T> std::vector<uint8_t> bytes_of(std::initializer_list<T> values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

// Texel writes in the texture's own bytes reach an image that holds them
// otherwise, and each copy starts where its texel size lets it: one texel
// written four times over a row, so that the copies' staged offsets follow
// one another. (The software driver makes no image of 3- or 6-byte texels;
// their offsets are the upload buffer's tests'.)
TEST_F(DrawTextures, TexelWritesOfEveryTexelSizeReachTheirImage) {
    struct Case {
        const char* what;
        uint32_t format;
        uint32_t pool_swizzle;
        std::vector<uint8_t> texel;
        Rgba expected;
    };
    // The expected colours tell the conversions apart. In the R8 row the texel is 0 and the
    // swizzle puts it into alpha, with 1 in the other channels. In the packed row red is 0x3C0 in
    // the low 11 bits and blue 0x1E0 in the top 10, both 1.0, and green is 0.
    const Case cases[] = {
        {"12-byte floats", 34, 0, bytes_of<float>({1, 0, 1}), kMagenta},
        {"R8 kept as (1, 1, 1, r)", 1, 0x02010101, {0}, Rgba{1, 1, 1, 0}},
        {"11-11-10 floats widened", 63, 0, bytes_of<uint32_t>({0x780003C0u}), kMagenta},
    };
    uint64_t address = 0x2000190000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The address moves on before it is used, so each case works on a texture of its own.
        Texture* t = make(address += 0x10000, c.format, 1, 4, 1);
        t->view_swizzle = c.pool_swizzle;
        for (uint32_t x = 0; x < 4; ++x) queue_bytes(*t, x, 0, 1, 1, c.texel);
        VkImageLayout layout;
        const VkImageView view = sampled_texture_view(cb(), address, {1, 0, 0}, nullptr, layout);
        // Both the image object and its Vulkan handle are checked, as the samples below need a
        // real image.
        ASSERT_TRUE(t->image && t->image->image) << "no image for format " << c.format;
        EXPECT_TRUE(t->pending_writes.empty());
        for (uint32_t x = 0; x < 4; ++x)
            EXPECT_EQ(sample(Probe::k2D, view, layout, {(x + 0.5f) / 4, 0.5f, 0, 0}), c.expected)
                << x;
    }
}

// Blocks written into a compressed texture: copied as blocks where the GPU
// samples the format, decoded first where it is decoded on the CPU (ASTC on
// the software driver, BC under NX_FORCE_BC_DECODE). A write that starts
// inside a block writes the whole block its bytes hold.
TEST_F(DrawTextures, BlocksWrittenIntoACompressedTextureSampleAsWritten) {
    constexpr uint8_t kRedBc1[8] = {0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0};
    // A void-extent block: one constant colour, 16-bit channels.
    constexpr uint8_t kRedAstc[16] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    struct Case {
        const char* what;
        uint32_t format;
        std::vector<uint8_t> block;
    };
    const Case cases[] = {
        {"BC1", 65, {kRedBc1, kRedBc1 + 8}},
        {"ASTC 4x4", 121, {kRedAstc, kRedAstc + 16}},
    };
    uint64_t address = 0x2000200000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 8 by 4 texels are two blocks side by side.
        Texture* t = make(address += 0x10000, c.format, 1, 8, 4);
        queue_bytes(*t, 0, 0, 4, 4, c.block);
        // A region of 2 by 2 at (5, 1), but its bytes are a whole block. The block that starts at
        // x = 4 has to be replaced entirely.
        queue_bytes(*t, 5, 1, 2, 2, c.block); // inside the second block
        VkImageLayout layout;
        const VkImageView view = sampled_texture_view(cb(), address, {1, 0, 0}, nullptr, layout);
        ASSERT_TRUE(t->image && t->image->image);
        // The columns at 4.5 and 7.5 in row 0 lie outside the 2 by 2 region; they are red only if
        // the whole second block was written.
        for (float x : {0.5f, 3.5f, 4.5f, 7.5f})
            EXPECT_EQ(sample(Probe::k2D, view, layout, {x / 8, 0.5f, 0, 0}), (Rgba{1, 0, 0, 1}))
                << x;
    }
}

TEST_F(DrawTextures, AFlushIntoANeverWrittenImageLeavesItForTransfers) {
    Texture* t = make(0x2000150000, 37, 1, 4, 4);
    // Gets the image without preparing it for a draw, so it is neither cleared nor moved out of
    // the undefined layout, which is 0.
    const std::shared_ptr<GpuImage> image = texture_image(0x2000150000);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->layout, 0u);
    queue_write(*t, 0, 0, 0, 0, 2, 2, 1, 0xFFFFFFFFu);
    flush_pending_texel_writes(cb(), *t, *image);
    // A flush on its own ends in the transfer layout. Whoever calls it has to move the image to
    // the shader layout before sampling.
    EXPECT_EQ(image->layout, uint32_t{VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL});
}

TEST_F(DrawTextures, OnlyAWholeFirstLevelIsOfferedToThePromptRecognition) {
    // Static, so that the callback can count without capturing anything and still be passed as a
    // plain function.
    static int offered = 0;
    set_texel_write_recognizer([](GpuImage&, uint8_t*, size_t) { ++offered; });
    Texture* t = make(0x2000160000, 37, 1, 8, 8, 1, 2);
    const std::shared_ptr<GpuImage> image = texture_image(0x2000160000);
    ASSERT_NE(image, nullptr);
    // Of the three writes only this one qualifies. The next starts at column 1 and misses a
    // column; the last fills its level, but that is level 1.
    queue_write(*t, 0, 0, 0, 0, 8, 8, 1, 1);
    queue_write(*t, 0, 1, 0, 0, 7, 8, 1, 1);
    queue_write(*t, 1, 0, 0, 0, 4, 4, 1, 1);
    flush_pending_texel_writes(cb(), *t, *image);
    // The callback is taken out before the test ends, so later tests do not call it.
    set_texel_write_recognizer(nullptr);
    EXPECT_EQ(offered, 1);
}

TEST_F(DrawTextures, AnArraySampledAsACubeGetsTheDummyAndALineEvery1000) {
    make(0x2000170000, 37, 4, 4, 4, 6); // a 2D array of 6 layers
    // The counter runs on across tests, so the checks work with differences from this value.
    const uint64_t before = sampled_view_fallbacks().incompatible;
    CaptureStderr();
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageView view = VK_NULL_HANDLE;
    // Six layers are as many as a cube has, yet an image behind a 2D array texture is not viewed
    // as a cube; the request falls back to the dummy each time.
    for (int i = 0; i < 1001; ++i)
        view = sampled_texture_view(cb(), 0x2000170000, {3, 0, 0}, nullptr, layout);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(view, dummy_image_view(cb(), VK_IMAGE_VIEW_TYPE_CUBE, false));
    EXPECT_EQ(layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(sampled_view_fallbacks().incompatible, before + 1001);
    size_t expected = 0;
    // A line is logged when the running count is a multiple of 1000, so the number of lines
    // depends on where it starts: from 0 the counts 0 and 1000 both log and two lines are due,
    // while from 1 only 1000 does.
    for (uint64_t n = before; n < before + 1001; ++n) expected += n % 1000 == 0;
    EXPECT_EQ(count_of(log, "nvn/vk: texture 2000170000 (4x4 x6, view type 5) sampled as view "
                            "type 3: dummy"),
              expected)
        << log;
}

// The movie path through its seam: every texture is a movie frame with a
// fresh interpolated sequence whose frames are always there.
struct MovieSeam {
    // Static state, because the hooks are plain functions. The test changes the selection and its
    // availability between calls to play the next phase or another sequence.
    static inline movie::FmvPresentChoice selection{7, 8, 2, 1};
    static inline bool available = true;
    static inline uint32_t fill = 0xFF00FFFFu;
    static int select(const uint8_t*, int32_t, int32_t, int32_t, uint64_t,
                      movie::FmvPresentChoice& out) {
        out = selection;
        return 1;
    }
    // Says whether the selected frame is there yet.
    static int fetch(const movie::FmvPresentChoice&) { return available ? 1 : 0; }
    // Stands for copying the frame out: it fills the destination with one colour in whole 4-byte
    // steps, which the test later finds in the sampled image.
    static int note(const movie::FmvPresentChoice&, void* destination, uint64_t bytes, uint64_t) {
        for (size_t i = 0; i + 4 <= bytes; i += 4)
            std::memcpy(static_cast<uint8_t*>(destination) + i, &fill, 4);
        return 1;
    }
};

TEST_F(DrawTextures, MovieFramesTakeEightSlots) {
    set_movie_frame_hooks({&MovieSeam::select, &MovieSeam::fetch, &MovieSeam::note});
    set_movie_rate_source([] { return int32_t{60}; });
    // Slots outlive a test, so they are emptied before and after this one.
    reset_movie_slots();
    // The game's own frames are opaque black and the interpolated ones yellow, so a sample tells
    // which of them reached the image.
    static std::vector<std::vector<uint32_t>> frames(9, std::vector<uint32_t>(16, 0xFF000000u));
    std::vector<Texture*> textures;
    std::vector<std::shared_ptr<GpuImage>> images;
    for (uint32_t i = 0; i < 9; ++i) {
        textures.push_back(make_linear(0x2000200000 + i * 0x1000, frames[i], 4, 4));
        images.push_back(texture_image(0x2000200000 + i * 0x1000));
        ASSERT_NE(images.back(), nullptr);
    }
    for (uint32_t i = 0; i < 8; ++i) {
        // The function returns true when the movie path has dealt with the texture. `upload` is
        // set when the game's own bytes have to be uploaded instead.
        bool upload = false;
        EXPECT_TRUE(upload_interpolated_movie_frame(cb(), *textures[i], *images[i], upload)) << i;
        EXPECT_EQ(find_movie_slot(images[i]->image), i);
    }
    bool upload = false;
    // The ninth texture finds the slots taken and is refused. kMovieSlots as a slot number means
    // that the image has none.
    EXPECT_FALSE(upload_interpolated_movie_frame(cb(), *textures[8], *images[8], upload));
    EXPECT_EQ(find_movie_slot(images[8]->image), kMovieSlots);
    // What the readiness test makes of it: a slot showing the selection is
    // ready, an interpolated frame waiting for a texture without one is not.
    EXPECT_FALSE(movie_frame_pending(*textures[1], *images[1]));
    EXPECT_TRUE(movie_frame_pending(*textures[8], *images[8]));
    // The frame already shown: handled, nothing copied.
    const uint64_t copies = Counted::copies;
    EXPECT_TRUE(upload_interpolated_movie_frame(cb(), *textures[0], *images[0], upload));
    EXPECT_EQ(Counted::copies, copies);
    // A later phase that is not there yet keeps the slot as it is.
    MovieSeam::selection.phase = 2;
    MovieSeam::available = false;
    // Still handled, although the new phase cannot be fetched: the image goes on showing phase 1
    // and the game's frame is not uploaded over it.
    EXPECT_TRUE(upload_interpolated_movie_frame(cb(), *textures[0], *images[0], upload));
    EXPECT_EQ(movie_slot(0).selection.phase, 1u);
    EXPECT_FALSE(upload);
    // Pending means that a newer frame could be shown now. While phase 2 is unavailable there is
    // nothing to wait for; once it is available, the slot still at phase 1 makes the texture
    // pending.
    EXPECT_FALSE(movie_frame_pending(*textures[1], *images[1]));
    MovieSeam::available = true;
    EXPECT_TRUE(movie_frame_pending(*textures[1], *images[1]));
    MovieSeam::available = false;
    // Another pair: the slot empties and the game's own frame is uploaded.
    MovieSeam::selection.generation = 9;
    // Holding the old frame is right only within one sequence. After the change the slot's picture
    // belongs to something else, so false comes back together with the upload flag.
    EXPECT_FALSE(upload_interpolated_movie_frame(cb(), *textures[0], *images[0], upload));
    EXPECT_TRUE(upload);
    EXPECT_EQ(find_movie_slot(images[0]->image), kMovieSlots);
    // What was copied into slot 1 is what the GPU samples.
    VkImageLayout layout;
    // The image was written by a copy and is not bound through the draw path here, so the test
    // moves it to the shader layout itself.
    transition_image(cb(), *images[1], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    EXPECT_EQ(sample(Probe::k2D, images[1]->default_view, layout), (Rgba{1, 1, 0, 1}));
    // Hooks and rate are global, so they go back to what the other tests expect.
    set_movie_frame_hooks({});
    set_movie_rate_source([] { return int32_t{0}; });
    reset_movie_slots();
}

TEST_F(DrawTextures, BoundTexturesGetTheirViewsThroughTheScopes) {
    make(0x2000400000, 37, 1, 4, 4, 1, 3);
    make(0x2000410000, 37, 4, 4, 4, 2); // a 2D array
    // The scopes nest: marks first, then the submit scope, then the binding scope, and they are
    // closed in reverse below.
    begin_replay_marks(0);
    SubmitResourceScope submit;
    open_submit_resource_scope(submit);
    TextureBindingScope scope;
    open_texture_binding_scope(scope);
    ASSERT_TRUE(scope.active);
    // Builds a binding as captured inside the open scope. It carries the scope's id, the submit
    // scope's id and the replay serial and mark, which tie its texture pointer to this scope.
    auto capture = [&](uint64_t address) {
        TextureBinding b = empty_texture_binding();
        b.texture = find_texture(address);
        b.replay_serial = scope.replay_serial;
        b.replay_mark = scope.replay_mark;
        b.binding_scope_id = scope.id;
        b.submit_scope_id = scope.submit_scope_id;
        b.address = address;
        return b;
    };
    const ImageContract flat = dummy_image_contract(VK_IMAGE_VIEW_TYPE_2D, false);
    TextureBinding b = capture(0x2000400000);
    // Starting at level 1 of 3 makes this a view of its own, other than the image's default one.
    b.view.base_level = 1;
    VkImageLayout layout;
    const VkImageView view = sampled_bound_texture_view(cb(), b, flat, layout);
    EXPECT_NE(view, dummy_image_view(cb(), VK_IMAGE_VIEW_TYPE_2D, false));
    const std::shared_ptr<GpuImage> image = bound_texture_image(b);
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(bound_view_values(b, flat, *image, false));
    const uint64_t fallbacks = texture_binding_counters().view_fallbacks;
    // Asking again with the same values has to return the same view, and the unchanged counter
    // shows it did not come by way of the fallback.
    EXPECT_EQ(bound_texture_vk_view(b, flat, *image, false), view);
    EXPECT_EQ(texture_binding_counters().view_fallbacks, fallbacks);
    EXPECT_EQ(sample(Probe::k2D, view, layout), kBlack);
    // An array through a cube contract: the contract's dummy.
    TextureBinding array = capture(0x2000410000);
    const ImageContract cube = dummy_image_contract(VK_IMAGE_VIEW_TYPE_CUBE, false);
    // Bound textures have their own fallback counters, apart from those of the lookups by address.
    const uint64_t incompatible = bound_sampled_view_fallbacks().incompatible;
    EXPECT_EQ(sampled_bound_texture_view(cb(), array, cube, layout),
              dummy_image_view(cb(), VK_IMAGE_VIEW_TYPE_CUBE, false));
    EXPECT_EQ(bound_sampled_view_fallbacks().incompatible, incompatible + 1);
    close_texture_binding_scope(scope);
    close_submit_resource_scope(submit);
    end_replay_marks();
    // Out of its scope a binding binds nothing of its own.
    EXPECT_EQ(sampled_bound_texture_view(cb(), b, flat, layout),
              dummy_image_view(cb(), VK_IMAGE_VIEW_TYPE_2D, false));
}

TEST_F(DrawTextures, GuestWritesWhileTheReplayPrepares) {
    constexpr uint64_t address = 0x2000300000;
    constexpr int kThreads = 4, kWrites = 2000, kPrepares = 500;
    // One row of 16 texels per thread, so that writers never touch each other's texels and each
    // row has a predictable end.
    make(address, 37, 1, 16, kThreads);
    // Creates and clears the image before the threads start; running it first keeps that work out
    // of the copy count.
    ASSERT_NE(prepare_texture(cb(), address), nullptr);
    next();
    const uint64_t copies = Counted::copies;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
        writers.emplace_back([&, w] {
            CPU cpu{};
            for (int i = 0; i < kWrites; ++i) {
                // The column goes round every 16 writes while the row stays the thread's own, and
                // the region is a single texel.
                const uint32_t region[6] = {uint32_t(i % 16), uint32_t(w), 0, 1, 1, 1};
                // The thread number sits above the low 16 bits and the write number in them; 1999
                // is the highest and fits. Each value therefore names its writer and its turn. The
                // variable ends with the iteration, so write_texels must have taken the bytes when
                // it returns.
                const uint32_t value = 0xFF000000u | uint32_t(w) << 16 | uint32_t(i);
                write_texels(cpu, address, 0, reinterpret_cast<uintptr_t>(region),
                             reinterpret_cast<uintptr_t>(&value), 0, 0);
            }
            running.fetch_sub(1);
        });
    }
    // At least 500 passes, and more until the writers are done, so that preparing overlaps with
    // the writing however fast either side is. Submitting after each pass lets the upload memory
    // be used again.
    for (int p = 0; p < kPrepares || running.load() > 0; ++p) {
        ASSERT_NE(prepare_texture(cb(), address), nullptr);
        next();
    }
    for (std::thread& t : writers) t.join();
    // Picks up the writes queued after the last pass of the loop; with the writers joined, nothing
    // can follow.
    ASSERT_NE(prepare_texture(cb(), address), nullptr);
    Texture* t = find_texture(address);
    EXPECT_TRUE(t->pending_writes.empty());
    EXPECT_EQ(t->writes_pending, 0);
    // 4 threads times 2000 writes are 8000 regions: fewer would mean lost writes, more that some
    // were copied twice.
    EXPECT_EQ(Counted::copies, copies + kThreads * kWrites);
    // The last write of each texel wins.
    GpuImage& image = *t->image;
    transition_image(cb(), image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // 16 by 4 texels of 4 bytes, 256 bytes in all. The region leaves row length and height at 0,
    // which packs the rows tightly, so row w starts at texel w * 16.
    const UploadAllocation out = upload_alloc(16 * kThreads * 4, 256);
    VkBufferImageCopy region{};
    region.bufferOffset = out.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {16, kThreads, 1};
    vkCmdCopyImageToBuffer(cb(), image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1,
                           &region);
    // Waiting for the fence does not by itself make the copied bytes visible to the CPU; this
    // barrier from transfer write to host read does.
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb(), VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    next();
    const uint32_t* texels = reinterpret_cast<const uint32_t*>(out.host);
    for (int w = 0; w < kThreads; ++w) {
        for (int x = 0; x < 16; ++x) {
            // The highest write number below 2000 whose remainder by 16 is x. For x = 0, 1999 % 16
            // is 15 and the result is 1984; for x = 15 the remainder is 0 and it is 1999. An older
            // number here would mean that one thread's writes were applied out of order.
            const int last = (kWrites - 1) - ((kWrites - 1 - x) % 16);
            EXPECT_EQ(texels[w * 16 + x], 0xFF000000u | uint32_t(w) << 16 | uint32_t(last))
                << w << "," << x;
        }
    }
}

} // namespace
} // namespace nx::nvn
