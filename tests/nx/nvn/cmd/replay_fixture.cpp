/*
 * Runs the replay code against a real Vulkan device, with test doubles for the render-pass hooks
 * and the image source. At suite start, selected entries in the Vulkan function table are replaced
 * by wrappers that count a call and forward it. Per-test setup resets the counts and the pass
 * state, then installs the hooks. Images are registered under addresses, and the pass hooks turn
 * the addresses in a TargetSet back into images through the same map. Work is recorded into one
 * command buffer by begin(), and submit() closes the pass, waits for the GPU and recycles
 * per-submission resources. Teardown must flush and idle the device before it destroys the images.
 */
#include "tests/nx/nvn/cmd/replay_fixture.h"

#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/cmd/msaa_pass.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/cmd/render_pass_objects.h"
#include "nx/nvn/cmd/replay_switches.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/nvn/vulkan/submit_serials.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/support/validation_log.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace nx::test {
namespace {

using namespace nx::nvn;

// The map shares ownership with ReplayDevice::images_. make_image adds entries and TearDown clears
// them, so raw pointers taken from an entry stay good for the length of a test unless the address
// is reused.
std::map<uint64_t, std::shared_ptr<GpuImage>>& named_images() {
    static std::map<uint64_t, std::shared_ptr<GpuImage>> m;
    return m;
}

// Looks up with find so that asking for an unknown address returns null without adding an entry.
// begin_pass reads null as an empty attachment slot.
std::shared_ptr<GpuImage> named_image(uint64_t address) {
    const auto found = named_images().find(address);
    return found == named_images().end() ? nullptr : found->second;
}

// The command buffer is ignored because make_image has already created the image and its view, so
// there is nothing to record before use.
std::shared_ptr<GpuImage> prepare_named(VkCommandBuffer, uint64_t address) {
    return named_image(address);
}

// The originals behind the counting wrappers.
PFN_vkCmdBeginRendering real_begin_rendering;
PFN_vkCmdBeginRenderPass real_begin_render_pass;
PFN_vkCmdClearAttachments real_clear_attachments;
PFN_vkCmdClearColorImage real_clear_colour_image;
PFN_vkCmdClearDepthStencilImage real_clear_depth_stencil_image;
PFN_vkCmdCopyImage real_copy_image;
PFN_vkCmdBlitImage real_blit_image;
PFN_vkCmdCopyBufferToImage real_copy_buffer_to_image;
PFN_vkCmdDraw real_draw;
PFN_vkCreateRenderPass real_create_render_pass;
PFN_vkCreateFramebuffer real_create_framebuffer;
PFN_vkDestroyFramebuffer real_destroy_framebuffer;
PFN_vkCreateGraphicsPipelines real_create_graphics_pipelines;

// Keeps the load operations of the latest pass as well as the count, so a test can tell a folded
// clear from a load. There is one entry per colour slot, including slots with no image view.
VKAPI_ATTR void VKAPI_CALL count_begin_rendering(VkCommandBuffer cb, const VkRenderingInfo* info) {
    VkCallCounts& n = vk_calls();
    ++n.begin_rendering;
    n.last_colour_loads.clear();
    for (uint32_t i = 0; i < info->colorAttachmentCount; ++i)
        n.last_colour_loads.push_back(info->pColorAttachments[i].loadOp);
    // VK_ATTACHMENT_LOAD_OP_MAX_ENUM marks a pass with no depth view, which keeps that case
    // distinct from the real load operations.
    n.last_depth_load = info->pDepthAttachment && info->pDepthAttachment->imageView
                            ? info->pDepthAttachment->loadOp
                            : VK_ATTACHMENT_LOAD_OP_MAX_ENUM;
    real_begin_rendering(cb, info);
}
VKAPI_ATTR void VKAPI_CALL count_begin_render_pass(VkCommandBuffer cb,
                                                   const VkRenderPassBeginInfo* info,
                                                   VkSubpassContents contents) {
    ++vk_calls().begin_render_pass;
    real_begin_render_pass(cb, info, contents);
}
VKAPI_ATTR void VKAPI_CALL count_clear_attachments(VkCommandBuffer cb, uint32_t n,
                                                   const VkClearAttachment* a, uint32_t rects,
                                                   const VkClearRect* r) {
    ++vk_calls().clear_attachments;
    // Keeps the first rectangle of the call. A call with zero rectangles leaves the previously
    // recorded one in place.
    if (rects) vk_calls().last_clear_rect = r[0];
    real_clear_attachments(cb, n, a, rects, r);
}
VKAPI_ATTR void VKAPI_CALL count_clear_colour_image(VkCommandBuffer cb, VkImage image,
                                                    VkImageLayout layout,
                                                    const VkClearColorValue* colour, uint32_t n,
                                                    const VkImageSubresourceRange* ranges) {
    ++vk_calls().clear_colour_image;
    real_clear_colour_image(cb, image, layout, colour, n, ranges);
}
VKAPI_ATTR void VKAPI_CALL count_clear_depth_stencil_image(VkCommandBuffer cb, VkImage image,
                                                           VkImageLayout layout,
                                                           const VkClearDepthStencilValue* value,
                                                           uint32_t n,
                                                           const VkImageSubresourceRange* ranges) {
    ++vk_calls().clear_depth_stencil_image;
    real_clear_depth_stencil_image(cb, image, layout, value, n, ranges);
}
VKAPI_ATTR void VKAPI_CALL count_copy_image(VkCommandBuffer cb, VkImage s, VkImageLayout sl,
                                            VkImage d, VkImageLayout dl, uint32_t n,
                                            const VkImageCopy* r) {
    ++vk_calls().copy_image;
    real_copy_image(cb, s, sl, d, dl, n, r);
}
VKAPI_ATTR void VKAPI_CALL count_blit_image(VkCommandBuffer cb, VkImage s, VkImageLayout sl,
                                            VkImage d, VkImageLayout dl, uint32_t n,
                                            const VkImageBlit* r, VkFilter f) {
    ++vk_calls().blit_image;
    real_blit_image(cb, s, sl, d, dl, n, r, f);
}
VKAPI_ATTR void VKAPI_CALL count_copy_buffer_to_image(VkCommandBuffer cb, VkBuffer b, VkImage i,
                                                      VkImageLayout l, uint32_t n,
                                                      const VkBufferImageCopy* r) {
    ++vk_calls().copy_buffer_to_image;
    real_copy_buffer_to_image(cb, b, i, l, n, r);
}
VKAPI_ATTR void VKAPI_CALL count_draw(VkCommandBuffer cb, uint32_t v, uint32_t i, uint32_t fv,
                                      uint32_t fi) {
    ++vk_calls().draw;
    real_draw(cb, v, i, fv, fi);
}
VKAPI_ATTR VkResult VKAPI_CALL count_create_render_pass(VkDevice d,
                                                        const VkRenderPassCreateInfo* info,
                                                        const VkAllocationCallbacks* a,
                                                        VkRenderPass* out) {
    ++vk_calls().create_render_pass;
    // The attempt is counted before the forced failure, so a test can see whether creation was
    // retried. The out handle is not written on this path.
    if (vk_calls().fail_render_pass) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return real_create_render_pass(d, info, a, out);
}
VKAPI_ATTR VkResult VKAPI_CALL count_create_framebuffer(VkDevice d,
                                                        const VkFramebufferCreateInfo* info,
                                                        const VkAllocationCallbacks* a,
                                                        VkFramebuffer* out) {
    ++vk_calls().create_framebuffer;
    return real_create_framebuffer(d, info, a, out);
}
VKAPI_ATTR void VKAPI_CALL count_destroy_framebuffer(VkDevice d, VkFramebuffer f,
                                                     const VkAllocationCallbacks* a) {
    ++vk_calls().destroy_framebuffer;
    real_destroy_framebuffer(d, f, a);
}
VKAPI_ATTR VkResult VKAPI_CALL count_create_graphics_pipelines(
    VkDevice d, VkPipelineCache c, uint32_t n, const VkGraphicsPipelineCreateInfo* info,
    const VkAllocationCallbacks* a, VkPipeline* out) {
    // Adds one per call, not per pipeline: a batch with n = 3 raises the count by one.
    ++vk_calls().create_graphics_pipelines;
    if (vk_calls().fail_graphics_pipelines) {
        // Vulkan reports pipelines that could not be created as null handles, so the simulated
        // failure fills the whole output array the same way.
        for (uint32_t i = 0; i < n; ++i) out[i] = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return real_create_graphics_pipelines(d, c, n, info, a, out);
}

// Saves the current table entry before replacing it. Doing this twice for one slot would store the
// wrapper as its own original, and the next call would recurse without end; the created_ check in
// SetUpTestSuite prevents that.
template <typename T> void wrap(T& slot, T& real, T wrapper) {
    real = slot;
    slot = wrapper;
}

void install_wrappers() {
    wrap(vkCmdBeginRendering, real_begin_rendering, &count_begin_rendering);
    wrap(vkCmdBeginRenderPass, real_begin_render_pass, &count_begin_render_pass);
    wrap(vkCmdClearAttachments, real_clear_attachments, &count_clear_attachments);
    wrap(vkCmdClearColorImage, real_clear_colour_image, &count_clear_colour_image);
    wrap(vkCmdClearDepthStencilImage, real_clear_depth_stencil_image,
         &count_clear_depth_stencil_image);
    wrap(vkCmdCopyImage, real_copy_image, &count_copy_image);
    wrap(vkCmdBlitImage, real_blit_image, &count_blit_image);
    wrap(vkCmdCopyBufferToImage, real_copy_buffer_to_image, &count_copy_buffer_to_image);
    wrap(vkCmdDraw, real_draw, &count_draw);
    wrap(vkCreateRenderPass, real_create_render_pass, &count_create_render_pass);
    wrap(vkCreateFramebuffer, real_create_framebuffer, &count_create_framebuffer);
    wrap(vkDestroyFramebuffer, real_destroy_framebuffer, &count_destroy_framebuffer);
    wrap(vkCreateGraphicsPipelines, real_create_graphics_pipelines,
         &count_create_graphics_pipelines);
}

// The pass code.
bool pass_is_open() {
    return fake_passes().open;
}
bool open_pass_matches(const TargetSet& t) {
    // The open flag is tested first because targets keeps its value after a pass ends, and a
    // finished pass must not count as a match.
    return fake_passes().open && same_clear_targets(fake_passes().targets, t);
}
// The extent is not reset when a pass ends, so it describes the open pass or, with none open, the
// last one begun since SetUp.
VkExtent2D pass_extent() {
    return fake_passes().extent;
}
uint32_t pass_sample_count() {
    return fake_passes().samples;
}

// Does nothing when no pass is open, which lets begin_pass and close_open_pass call it without
// checking. The second argument plays no part here.
void end_render_pass(VkCommandBuffer cb, uint32_t) {
    FakePasses& p = fake_passes();
    if (!p.open) return;
    // The end command has to match the begin command, so the choice made in begin_pass is
    // remembered in render_pass_object. Re-reading the mode here could pair the wrong two if it
    // had changed during the pass.
    if (p.render_pass_object)
        vkCmdEndRenderPass(cb);
    else
        vkCmdEndRendering(cb);
    p.open = false;
    p.samples = 1;
    // Makes attachment and shader writes of the finished pass available to whatever follows. The
    // attachments stay in GENERAL when the pass ends, so no layout change here would do that
    // ordering instead.
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                            VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                            VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Ends the current pass and starts one on t. The order matters: a clear that does not fit is
// flushed, the old pass ends, attachments are gathered, a fitting clear is folded into them, and
// only then does rendering begin.
void begin_pass(VkCommandBuffer cb, const TargetSet& t) {
    FakePasses& p = fake_passes();
    int32_t slots[9];
    // A pending clear that matches these targets is left pending for the fold further down. One
    // that does not match is recorded now, ahead of the new pass, so that it keeps its place in
    // command order. The slots result is not used here.
    if (deferred_clear_pending() && !deferred_clear_matches_pass(t, slots))
        flush_deferred_clear(cb);
    end_render_pass(cb, 1);
    VkRenderingAttachmentInfo colour[8];
    for (auto& a : colour)
        a = vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    auto depth = vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    auto stencil = depth;
    // Indices 0 to 7 are the colour slots and index 8 is the depth-stencil image. Empty slots stay
    // null.
    GpuImage* images[9] = {};
    VkFormat formats[8] = {};
    // Starts at the maximum so that each attached image can shrink it. Images of 64x64 and 32x128
    // give 32x64, the area which both of them cover.
    VkExtent2D extent{UINT32_MAX, UINT32_MAX};
    const auto attach = [&](GpuImage& image, VkRenderingAttachmentInfo& a) {
        // Layout transitions are barriers, so they are recorded here, after the old pass has ended
        // and before the new one begins.
        transition_image(cb, image, VK_IMAGE_LAYOUT_GENERAL);
        image.render_target = 1;
        a.imageView = image.default_view;
        a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        // Loading is the starting choice, so earlier contents survive unless a pending clear is
        // folded in later.
        a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        extent.width = std::min(extent.width, image.width);
        extent.height = std::min(extent.height, image.height);
    };
    const uint32_t count = std::min<uint32_t>(t.color_count, 8);
    for (uint32_t i = 0; i < count; ++i) {
        formats[i] = empty_attachment_format();
        const std::shared_ptr<GpuImage> image = named_image(t.color[i]);
        // A slot without an image keeps its position: its view stays null and it still counts
        // towards colorAttachmentCount, so the slots after it do not shift down.
        if (!image) continue;
        // The raw pointer outlives this loop's shared_ptr because named_images() holds its own
        // reference.
        images[i] = image.get();
        formats[i] = image->format;
        attach(*image, colour[i]);
    }
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    if (const std::shared_ptr<GpuImage> image = named_image(t.depth)) {
        images[8] = image.get();
        depth_format = image->format;
        // A combined depth-stencil image passes both tests and fills both structures with the same
        // view. A depth-only image leaves stencil.imageView null, and pStencilAttachment then
        // becomes null below.
        if (image->aspect_mask & VK_IMAGE_ASPECT_DEPTH_BIT) attach(*image, depth);
        if (image->aspect_mask & VK_IMAGE_ASPECT_STENCIL_BIT) attach(*image, stencil);
    }
    // With nothing attached the extent is still at its starting maximum, which must not reach the
    // render area, so a 1x1 area is used.
    if (extent.width == UINT32_MAX) extent = {1, 1};
    // Comes after the attachments are filled in, since the fold takes them as arguments, and
    // before either way of beginning the pass reads them.
    p.last_fold = fold_deferred_clear_into_pass(t, colour, depth, stencil);
    p.render_pass_object = render_pass_objects_mode();
    p.samples = 1;
    // Multisampling is tried only for dynamic rendering and a request of two or more. The returned
    // count is what gets stored, so pass_sample_count reports the count in use and not the one
    // requested.
    if (!p.render_pass_object && p.requested_samples >= 2)
        p.samples = begin_msaa_pass(cb, images, p.requested_samples, count, formats, extent, colour,
                                    depth, stencil);
    for (uint32_t i = 0; i < count; ++i)
        if (images[i]) images[i]->multisample_pending = p.samples != 1;
    if (images[8] && p.samples > 1) images[8]->multisample_pending = 1;
    if (p.render_pass_object) {
        begin_render_pass_object(cb, count, formats, colour, depth_format, depth, stencil, extent);
    } else {
        auto info = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
        info.renderArea = {{0, 0}, extent};
        info.layerCount = 1;
        info.colorAttachmentCount = count;
        info.pColorAttachments = colour;
        info.pDepthAttachment = depth.imageView ? &depth : nullptr;
        info.pStencilAttachment = stencil.imageView ? &stencil : nullptr;
        vkCmdBeginRendering(cb, &info);
    }
    p.open = true;
    // Stored for open_pass_matches and pass_extent, which the replay calls through the hooks while
    // this pass is open.
    p.targets = t;
    p.extent = extent;
    ++p.begun;
}

void reset_target_state(uint32_t bits) {
    // Bits accumulate over the whole test, so a test sees the union of the resets: 1 followed by 4
    // reads as 5. SetUp puts the field back to its initial value.
    fake_passes().cleared |= bits;
}

bool last_scissor(int32_t rect[4]) {
    // When no scissor has been set, the caller's rect is left untouched, so it may be read only
    // after a true result.
    if (!fake_passes().scissor_set) return false;
    std::memcpy(rect, fake_passes().scissor, sizeof(fake_passes().scissor));
    return true;
}

// Buffer copies take depth and stencil separately, so the size depends on the aspect: a stencil
// texel is one byte even when the image also holds depth. The tests are for equality, so a mask
// with both bits falls through to the size of the format.
uint32_t texel_bytes(const GpuImage& image, VkImageAspectFlags aspect) {
    if (aspect == VK_IMAGE_ASPECT_STENCIL_BIT) return 1;
    if (aspect == VK_IMAGE_ASPECT_DEPTH_BIT) return 4;
    return vk_format_texel_bytes(image.format);
}

// As the end of a submission does: the pass ends, a pending clear is done.
void close_open_pass(VkCommandBuffer cb) {
    // Goes through the installed hooks instead of calling end_render_pass directly, so a test that
    // installs other hooks has them used here, and a null hook is skipped.
    const PassHooks& hooks = pass_hooks();
    if (hooks.end_render_pass) hooks.end_render_pass(cb, 0);
    flush_deferred_clear(cb);
    // The flush may itself leave a pass open. If it did not, the fixture's hook returns at once.
    if (hooks.end_render_pass) hooks.end_render_pass(cb, 0);
}

} // namespace

std::shared_ptr<GpuImage> fixture_image(uint64_t address) {
    return named_image(address);
}

VkCallCounts& vk_calls() {
    static VkCallCounts c;
    return c;
}

FakePasses& fake_passes() {
    static FakePasses p;
    return p;
}

// One device for the whole process: the replay's caches (pipelines, render
// passes, shader modules) live as long as the process, as they do in the
// program, so a second device would meet handles of the first.
void ReplayDevice::SetUpTestSuite() {
    std::lock_guard lock(vulkan_mutex());
    // Later suites in the same process reuse the device. The early return also keeps the wrappers
    // from being installed over themselves.
    if (created_) return;
    created_ = create_vulkan_device();
    // Has to follow device creation, because wrap saves whatever the function table holds at that
    // moment as the function to forward to.
    if (created_) install_wrappers();
}

void ReplayDevice::TearDownTestSuite() {}

void ReplayDevice::SetUp() {
    ASSERT_TRUE(created_);
    vk_calls() = VkCallCounts{};
    fake_passes() = FakePasses{};
    // The hooks are positional, so their order must follow the members of the hook structure. The
    // two null entries are hooks this fixture does not provide.
    set_pass_hooks({pass_is_open, open_pass_matches, pass_extent, pass_sample_count, begin_pass,
                    end_render_pass, nullptr, reset_target_state, nullptr, last_scissor});
    set_replay_image_source({named_image, prepare_named});
    // A clear left pending by an earlier test could refer to images which that test's TearDown has
    // destroyed.
    drop_deferred_clear();
}

void ReplayDevice::TearDown() {
    // A command buffer still being recorded may refer to the images below, so it is finished and
    // submitted before they go away.
    if (cb_) submit();
    wait_device_idle();
    for (auto& image : images_) {
        // The replay's own records of the image and its multisampled companion are dropped while
        // the handles still exist. After that the view goes before its image, and the image before
        // the memory bound to it.
        forget_image(image->image, image->default_view);
        release_msaa_image(*image);
        vkDestroyImageView(vk_device(), image->default_view, nullptr);
        vkDestroyImage(vk_device(), image->image, nullptr);
        vkFreeMemory(vk_device(), image->memory, nullptr);
    }
    // A test that kept a shared_ptr still has the GpuImage record, but the Vulkan handles in it
    // are gone by now.
    images_.clear();
    named_images().clear();
    // Read last, so that messages raised by the submit and by the destruction above are reported
    // against this test.
    for (const std::string& error : take_validation_errors())
        ADD_FAILURE() << "validation: " << error;
}

std::shared_ptr<GpuImage> ReplayDevice::make_image(uint64_t address, VkFormat format,
                                                   uint32_t width, uint32_t height, uint32_t levels,
                                                   uint32_t layers) {
    auto image = std::make_shared<GpuImage>();
    // Five formats are recognised as depth, stencil or both. Anything else is treated as colour,
    // so a further depth format must be added here to get the right aspect and usage.
    const AspectClass kind = [&] {
        switch (format) {
        case VK_FORMAT_D32_SFLOAT:
        case VK_FORMAT_D16_UNORM:
            return AspectClass::Depth;
        case VK_FORMAT_S8_UINT:
            return AspectClass::Stencil;
        case VK_FORMAT_D32_SFLOAT_S8_UINT:
        case VK_FORMAT_D24_UNORM_S8_UINT:
            return AspectClass::DepthStencil;
        default:
            return AspectClass::Colour;
        }
    }();
    const uint32_t aspect = kind == AspectClass::Colour  ? VK_IMAGE_ASPECT_COLOR_BIT
                            : kind == AspectClass::Depth ? VK_IMAGE_ASPECT_DEPTH_BIT
                            : kind == AspectClass::Stencil
                                ? VK_IMAGE_ASPECT_STENCIL_BIT
                                : VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    // In VkFormat the core block-compressed formats (BC, ETC2, EAC and ASTC) fill this range
    // without gaps. They cannot be rendered to, so attachment usage is left out for them.
    const bool compressed = format >= 131 && format <= 184;
    auto info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = levels;
    info.arrayLayers = layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT;
    if (!compressed)
        info.usage |= aspect == VK_IMAGE_ASPECT_COLOR_BIT
                          ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT
                          : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    // These checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    // After a failure the function carries on, so the first reported failure is the one to look
    // at.
    EXPECT_EQ(vkCreateImage(vk_device(), &info, nullptr, &image->image), VK_SUCCESS);
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(vk_device(), image->image, &needs);
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    EXPECT_EQ(vkAllocateMemory(vk_device(), &allocate, nullptr, &image->memory), VK_SUCCESS);
    EXPECT_EQ(vkBindImageMemory(vk_device(), image->image, image->memory, 0), VK_SUCCESS);
    auto view = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view.image = image->image;
    view.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    // The default view covers mip 0 and layer 0 even when the image has more. Passes opened by
    // begin_pass therefore draw to that one subresource, which fits their layerCount of 1.
    view.subresourceRange = {aspect, 0, 1, 0, 1};
    EXPECT_EQ(vkCreateImageView(vk_device(), &view, nullptr, &image->default_view), VK_SUCCESS);
    image->format = format;
    image->nvn_format = nvn_format_of(format);
    image->aspect_mask = aspect;
    image->width = width;
    image->height = height;
    image->level_count = levels;
    image->layer_count = layers;
    image->view_type = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    // Matches the state of a new image. Its contents are undefined until something writes them, so
    // call fill before a test that loads or reads it.
    image->layout = VK_IMAGE_LAYOUT_UNDEFINED;
    images_.push_back(image);
    // Reusing an address points it at the new image. The old one stays in images_ and is still
    // destroyed in TearDown.
    named_images()[address] = image;
    return image;
}

// Sets up the NVN texture object at the address and nothing else. It does not create or register a
// GpuImage; that takes a separate make_image call.
void ReplayDevice::make_texture(uint64_t address, uint32_t nvn_format, uint32_t target,
                                uint32_t samples) {
    Texture* t = initialize_object<Texture>(address);
    t->format = nvn_format;
    t->target = target;
    t->samples = samples;
}

VkCommandBuffer ReplayDevice::begin() {
    // Repeated calls return the buffer already being recorded, so work from fill, read and the
    // test itself lands in one buffer in call order until submit() clears cb_.
    if (cb_) return cb_;
    const VulkanContext& c = vulkan_context();
    auto info = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    EXPECT_EQ(vkBeginCommandBuffer(c.command_buffer, &info), VK_SUCCESS);
    cb_ = c.command_buffer;
    return cb_;
}

void ReplayDevice::submit() {
    if (!cb_) return;
    // A command buffer cannot be ended inside a render pass, and a clear still pending would
    // otherwise be missing from this submission.
    close_open_pass(cb_);
    const VulkanContext& c = vulkan_context();
    EXPECT_EQ(vkEndCommandBuffer(cb_), VK_SUCCESS);
    auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb_;
    EXPECT_EQ(queue_submit(c.queue, 1, &submit, c.submit_fence), VK_SUCCESS);
    // The timeout is in nanoseconds and comes to 20 seconds, so a hung GPU shows up as a failed
    // expectation instead of a test that never returns.
    EXPECT_EQ(vkWaitForFences(c.device, 1, &c.submit_fence, VK_TRUE, 20'000'000'000ull),
              VK_SUCCESS);
    // The same fence serves each submission and has to be unsignalled when it is handed to the
    // next one.
    vkResetFences(c.device, 1, &c.submit_fence);
    cb_ = VK_NULL_HANDLE;
    // Recycling waits until after the fence, because the GPU may use retired objects, upload space
    // and descriptor sets until then. The argument is the largest 64-bit value, so no serial lies
    // above it.
    release_retired_after(~uint64_t{0});
    reset_upload_bump();
    reset_context_descriptor_pool();
}

// Copies one level and layer into upload memory and returns its texels tightly packed. This
// submits everything recorded so far, so the caller must call begin() again before recording more.
std::vector<uint8_t> ReplayDevice::read(GpuImage& image, uint32_t level, uint32_t layer,
                                        VkImageAspectFlags aspect) {
    // Zero selects the image's full mask. Vulkan accepts a single aspect per buffer copy, so for a
    // combined depth-stencil image the caller has to name depth or stencil.
    if (!aspect) aspect = image.aspect_mask;
    // Each level halves the size, rounding down but not below one: a 16x2 image at level 3 is 2x1.
    const uint32_t w = std::max(1u, image.width >> level), h = std::max(1u, image.height >> level);
    const uint64_t size = uint64_t{w} * h * texel_bytes(image, aspect);
    VkCommandBuffer cb = begin();
    // Image copies and the transition below are not allowed inside a render pass. Closing it also
    // records any pending clear, so the read sees its result.
    close_open_pass(cb);
    const UploadAllocation target = upload_alloc(size, 256);
    EXPECT_NE(target.host, nullptr);
    transition_image(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    // Row length and image height stay zero, which means tightly packed rows. That is why w * h *
    // texel size is the exact amount to copy out.
    region.bufferOffset = target.offset;
    region.imageSubresource = {aspect, level, layer, 1};
    region.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.buffer, 1,
                           &region);
    // Makes the copied bytes visible to the CPU; waiting on the fence alone does not guarantee
    // that.
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    std::vector<uint8_t> out(size);
    uint8_t* host = target.host;
    submit();
    // submit() has already reset the upload allocator, so the bytes must be taken now, before a
    // later upload can reuse the space.
    std::memcpy(out.data(), host, size);
    return out;
}

// Clears all levels and layers. It does not close an open pass, and image clears are not allowed
// inside one, so call it while no pass is open.
void ReplayDevice::fill(GpuImage& image, const float colour[4]) {
    VkCommandBuffer cb = begin();
    transition_image(cb, image, VK_IMAGE_LAYOUT_GENERAL);
    const VkImageSubresourceRange range{image.aspect_mask, 0, VK_REMAINING_MIP_LEVELS, 0,
                                        VK_REMAINING_ARRAY_LAYERS};
    if (image.aspect_mask == VK_IMAGE_ASPECT_COLOR_BIT) {
        VkClearColorValue v;
        // The four floats are copied bit for bit into the clear union, which suits float and
        // normalised formats but not integer ones.
        std::memcpy(&v, colour, sizeof(v));
        // Calls the saved original, so preparing an image does not show up in the counts a test
        // checks.
        real_clear_colour_image(cb, image.image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    } else {
        // For depth and stencil images the first value is the depth and the second the stencil,
        // cut to a whole number: {0.5, 7.9} clears to 0.5 and 7.
        const VkClearDepthStencilValue v{colour[0], static_cast<uint32_t>(colour[1])};
        real_clear_depth_stencil_image(cb, image.image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    }
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
}

// Position in the list is the colour slot. An address with no image, such as an unregistered 0,
// holds its slot open: {a, 0, b} gives a count of 3 with b in slot 2. The list must fit the color
// array.
TargetSet ReplayDevice::targets(std::initializer_list<uint64_t> colour, uint64_t depth) {
    TargetSet t{};
    uint32_t n = 0;
    for (uint64_t c : colour) t.color[n++] = c;
    t.color_count = n;
    t.depth = depth;
    return t;
}

// Expects four-byte texels packed as read() returns them, with the width of the level that was
// read. For width 16, x = 3 and y = 2 the offset is (2 * 16 + 3) * 4 = 140.
std::array<uint8_t, 4> rgba_at(const std::vector<uint8_t>& texels, uint32_t width, uint32_t x,
                               uint32_t y) {
    std::array<uint8_t, 4> out{};
    std::memcpy(out.data(), texels.data() + (size_t{y} * width + x) * 4, 4);
    return out;
}

// Inverts to_vk_format by trying codes 1 to 255. If several codes map to one format the lowest
// wins, and 0 means none was found.
uint32_t nvn_format_of(VkFormat format) {
    for (uint32_t code = 1; code < 256; ++code)
        if (to_vk_format(code) == format) return code;
    return 0;
}

Cmd clear_colour_cmd(uint32_t slot, const float colour[4], uint32_t mask) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::ClearColor);
    c.n = slot;
    c.mask = mask;
    // The size of c.f decides how many bytes are read, so colour must supply at least that many.
    std::memcpy(c.f, colour, sizeof(c.f));
    return c;
}

Cmd clear_depth_stencil_cmd(float depth, bool depth_write, uint32_t stencil,
                            uint32_t stencil_mask) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::ClearDepthStencil);
    // Bit 0 says whether depth is written and bits 8 to 15 hold the stencil mask. A mask of 0xFF
    // with depth on gives 0xFF01; a mask of 0x1F0 with depth off loses its high bit and gives
    // 0xF000.
    c.mask = ((stencil_mask & 0xFF) << 8) | (depth_write ? 1u : 0u);
    c.f[0] = depth;
    c.i[0] = static_cast<int32_t>(stencil);
    return c;
}

} // namespace nx::test
