/*
 * Draws the game's frame, scaled, cropped and turned, into a swapchain image through a fullscreen
 * pipeline, with an optional edge filter and overlay on top. ensure_present_pass builds the Vulkan
 * objects and one framebuffer per image, and draw_present_pass then records the draw for one image
 * index; a false from either leaves the frame to the caller's blit. Both first run
 * prepare_present_pass, which rebuilds the overlay's item list and decides whether the pass is
 * needed at all. They share one PresentPass object without a lock, so calls must not overlap.
 */
#include "nx/nvn/queue/present_pass.h"

#include "nx/core/os.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/queue/overlay_canvas.h"
#include "nx/nvn/queue/present_pass_seams.h"
#include "nx/nvn/queue/present_switches.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/fullscreen_pipeline.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"

// Generated at build time from shaders/present.vert and .frag.
#include "nx/nvn/queue/present_frag.h"
#include "nx/nvn/queue/present_vert.h"
#include "nx/nvn/queue/subsystem_hooks.h"

#include <cstdio>
#include <cstring>

namespace nx::nvn {
namespace {

// The layout field holds what the last recorded commands leave the image in, and serves as the old
// layout of the next barrier.
struct OverlayImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

// The members up to the pipeline depend only on the colour format and outlive a resize. The views,
// framebuffers, images, extent and transform describe the current swapchain and are replaced
// together. The images belong to the caller and are kept only for comparison.
struct PresentPass {
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::vector<VkImageView> views;
    std::vector<VkFramebuffer> framebuffers;
    std::vector<VkImage> images;
    VkExtent2D extent{};
    VkSurfaceTransformFlagBitsKHR transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    OverlayImage overlay;
    // All ones means nothing has been uploaded, so the first draw sees a different canvas
    // generation and uploads.
    uint64_t uploaded_generation = ~uint64_t{0};
    // Set when building fails and not cleared again here, so a failed build is not repeated, or
    // logged, at each frame.
    bool failed = false;
    bool test_target_made = false;
    PresentTestTarget test_target;
};

// Allocated once and never deleted, so no destructor runs for it while the process shuts down.
PresentPass& pass() {
    static PresentPass* const instance = new PresentPass;
    return *instance;
}

PresentPassSeams& seams() {
    static PresentPassSeams s;
    return s;
}

// A test's answer wins over the subsystem hook; with neither set the overlay counts as closed.
bool overlay_open() {
    if (seams().overlay_open) return seams().overlay_open();
    const auto open = queue_subsystem_hooks().overlay_open;
    return open && open();
}

bool edge_filter_on() {
    return (seams().anti_aliasing ? seams().anti_aliasing() : nx::os::anti_aliasing()) == 1;
}

// Framebuffers go before the views they refer to. Vulkan requires that no pending command buffer
// still uses them, and nothing here waits for the GPU, so the caller must have seen to that.
void destroy_targets(PresentPass& p) {
    const VkDevice device = vk_device();
    for (VkFramebuffer f : p.framebuffers) vkDestroyFramebuffer(device, f, nullptr);
    for (VkImageView v : p.views) vkDestroyImageView(device, v, nullptr);
    p.framebuffers.clear();
    p.views.clear();
    p.images.clear();
}

// Works on a half-built set too, since each handle is tested first. Nulling them afterwards makes
// a second call harmless and lets ensure_present_pass tell from the pipeline handle that
// everything must be built again.
void destroy_objects(PresentPass& p) {
    const VkDevice device = vk_device();
    if (p.pipeline) vkDestroyPipeline(device, p.pipeline, nullptr);
    if (p.pipeline_layout) vkDestroyPipelineLayout(device, p.pipeline_layout, nullptr);
    if (p.set_layout) vkDestroyDescriptorSetLayout(device, p.set_layout, nullptr);
    if (p.sampler) vkDestroySampler(device, p.sampler, nullptr);
    if (p.render_pass) vkDestroyRenderPass(device, p.render_pass, nullptr);
    p.pipeline = VK_NULL_HANDLE;
    p.pipeline_layout = VK_NULL_HANDLE;
    p.set_layout = VK_NULL_HANDLE;
    p.sampler = VK_NULL_HANDLE;
    p.render_pass = VK_NULL_HANDLE;
}

VkShaderModule shader_module(const uint32_t* code, size_t bytes) {
    auto info = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    info.codeSize = bytes;
    info.pCode = code;
    VkShaderModule module = VK_NULL_HANDLE;
    // Vulkan error codes are negative and its success codes are not, hence the test against 0 here
    // and below.
    if (vkCreateShaderModule(vk_device(), &info, nullptr, &module) < 0) return VK_NULL_HANDLE;
    return module;
}

// Lets a test make one build step fail; callers ask before the Vulkan call, so a forced failure
// creates nothing.
bool fails(PresentPassStep step) {
    return seams().fail_step && seams().fail_step(step);
}

// Builds in order of dependence: the set layout needs the sampler, the pipeline layout needs the
// set layout, and the pipeline needs that layout and the render pass. On false the handles made so
// far stay in p, and the caller must run destroy_objects.
bool create_objects(PresentPass& p, VkFormat format) {
    const VkDevice device = vk_device();
    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // UNDEFINED accepts the image in whatever layout it is in and drops its old contents, which
    // matches the DONT_CARE load: the pixels come from this draw alone.
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The render pass itself moves the image to the present layout at its end, so no barrier has
    // to follow the draw.
    attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    // Holds back the layout change from UNDEFINED until earlier colour output is done. A semaphore
    // waited on at the colour output stage then covers that change too; the implicit dependency
    // would let it start sooner.
    VkSubpassDependency dependency{};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    auto pass_info = vk_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    pass_info.attachmentCount = 1;
    pass_info.pAttachments = &attachment;
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    pass_info.dependencyCount = 1;
    pass_info.pDependencies = &dependency;
    if (fails(PresentPassStep::render_pass) ||
        vkCreateRenderPass(device, &pass_info, nullptr, &p.render_pass) < 0)
        return false;

    auto sampler_info = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    sampler_info.magFilter = VK_FILTER_LINEAR;
    sampler_info.minFilter = VK_FILTER_LINEAR;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // With NEAREST mip selection a level of detail clamped to 0..0.25 rounds to 0, so level 0 is
    // the one sampled.
    sampler_info.maxLod = 0.25f;
    if (fails(PresentPassStep::sampler) ||
        vkCreateSampler(device, &sampler_info, nullptr, &p.sampler) < 0)
        return false;

    // Binding 0 is the game's frame, 1 a uniform buffer and 2 the overlay. The descriptor writes
    // in draw_present_pass use the same order and types and must change along with these.
    VkDescriptorSetLayoutBinding bindings[3]{};
    for (uint32_t i = 0; i < 3; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
        bindings[i].descriptorType =
            i == 1 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        // The sampler is built into the layout, which is why the draw writes its image descriptors
        // with a null sampler. It has to exist before the layout and stay alive as long as the
        // layout is used.
        if (i != 1) bindings[i].pImmutableSamplers = &p.sampler;
    }
    auto set_info = vk_struct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    set_info.bindingCount = 3;
    set_info.pBindings = bindings;
    if (fails(PresentPassStep::set_layout) ||
        vkCreateDescriptorSetLayout(device, &set_info, nullptr, &p.set_layout) < 0)
        return false;

    // 80 bytes are the 20 floats filled by present_pass_constants (20 * 4). The push in
    // draw_present_pass repeats the number, so a further constant means changing both.
    VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 80};
    auto layout_info =
        vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &p.set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    if (fails(PresentPassStep::pipeline_layout) ||
        vkCreatePipelineLayout(device, &layout_info, nullptr, &p.pipeline_layout) < 0)
        return false;

    const VkShaderModule vertex = shader_module(kPresentVertexShader, sizeof kPresentVertexShader);
    const VkShaderModule fragment =
        shader_module(kPresentFragmentShader, sizeof kPresentFragmentShader);
    bool made = false;
    if (vertex && fragment && !fails(PresentPassStep::pipeline)) {
        // Zeroed, so blending stays off and the shader's colour replaces the target; only the
        // write mask has to be set, since a zero mask would write nothing.
        VkPipelineColorBlendAttachmentState blend{};
        blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                               VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        FullscreenPipeline f;
        f.vertex = vertex;
        f.fragment = fragment;
        f.layout = p.pipeline_layout;
        f.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
        f.attachment_count = 1;
        f.blend = &blend;
        f.render_pass = p.render_pass;
        p.pipeline = create_fullscreen_pipeline(f);
        made = p.pipeline != VK_NULL_HANDLE;
    }
    // Vulkan needs the modules only while the pipeline is being created, so they are freed here on
    // success and failure alike, including when just one of them was made.
    if (vertex) vkDestroyShaderModule(device, vertex, nullptr);
    if (fragment) vkDestroyShaderModule(device, fragment, nullptr);
    return made;
}

void destroy_overlay_image(OverlayImage& o) {
    const VkDevice device = vk_device();
    if (o.view) vkDestroyImageView(device, o.view, nullptr);
    if (o.image) vkDestroyImage(device, o.image, nullptr);
    if (o.memory) vkFreeMemory(device, o.memory, nullptr);
    // Also returns the layout to UNDEFINED, the state in which the next image will start.
    o = {};
}

// A device-local 2D RGBA8 image with one view (the view only when asked).
bool make_image(uint32_t width, uint32_t height, VkImageUsageFlags usage, VkImage& image,
                VkDeviceMemory& memory, VkImageView* view) {
    const VkDevice device = vk_device();
    auto info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &info, nullptr, &image) < 0) {
        // The output handle is not to be relied on after a failed call; null keeps the caller's
        // cleanup from destroying a handle that does not exist.
        image = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, image, &needs);
    const uint32_t type =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // From here on a failure leaves the image, and perhaps its memory, in the caller's references.
    // Both callers free whatever is not null.
    if (type == kNoMemoryType) return false;
    auto alloc = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = type;
    if (vkAllocateMemory(device, &alloc, nullptr, &memory) < 0) {
        memory = VK_NULL_HANDLE;
        return false;
    }
    if (vkBindImageMemory(device, image, memory, 0) < 0) return false;
    if (!view) return true;
    auto view_info = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(device, &view_info, nullptr, view) < 0) {
        *view = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// The overlay image up to date with the canvas; false when this draw goes
// without the overlay.
bool refresh_overlay(VkCommandBuffer cb, PresentPass& p) {
    // Records copy and barrier commands, so it must run outside a render pass. The canvas is
    // uploaded only when its generation has changed; otherwise the image from an earlier upload is
    // used again.
    OverlayImage& o = p.overlay;
    if (!o.image) {
        if (!make_image(kOverlayWidth, kOverlayHeight,
                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, o.image,
                        o.memory, &o.view)) {
            destroy_overlay_image(o); // tried again at the next draw
            return false;
        }
        // A new image has no contents, so the upload must happen even if the canvas has not
        // changed since the last one.
        p.uploaded_generation = ~uint64_t{0};
    }
    const OverlayCanvas& canvas = overlay_canvas();
    if (canvas.generation != p.uploaded_generation) {
        const UploadAllocation staging = alloc_staging_buffer(kOverlayBytes);
        // The generation is left as it was, so the upload is tried again at the next draw.
        if (!staging.host) return false;
        // A canvas without a full set of pixels is uploaded as zeros, which are transparent in
        // RGBA8, rather than as whatever the staging memory held.
        if (canvas.pixels.size() == kOverlayBytes)
            std::memcpy(staging.host, canvas.pixels.data(), kOverlayBytes);
        else
            std::memset(staging.host, 0, kOverlayBytes);
        present_image_barrier(cb, o.image, o.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy region{};
        region.bufferOffset = staging.offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {kOverlayWidth, kOverlayHeight, 1};
        vkCmdCopyBufferToImage(cb, staging.buffer, o.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &region);
        present_image_barrier(cb, o.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        // Records the state as of the end of these commands, not what the GPU has done so far, so
        // the command buffer has to be submitted for the next barrier to start from the right
        // layout.
        o.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        p.uploaded_generation = canvas.generation;
    }
    return o.layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// The sums are taken in 64 bits so that a large x plus width cannot wrap around and pass. For a
// source 1920 wide, x 960 with width 960 fits exactly, while width 961 is refused.
bool crop_valid(const CropRect* crop, const GpuImage& source) {
    return crop && crop->width > 0 && crop->height > 0 && crop->x >= 0 && crop->y >= 0 &&
           int64_t{crop->x} + crop->width <= int64_t{source.width} &&
           int64_t{crop->y} + crop->height <= int64_t{source.height};
}

} // namespace

// Waits on all earlier commands and blocks all later ones, so it suits any pair of uses at the
// price of some parallelism. It covers mip level 0 of layer 0 only, and a move from UNDEFINED
// discards the contents.
void present_image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from,
                           VkImageLayout to) {
    auto b = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &b);
}

// Packs the shader's 20 floats: 0 to 5 the turn, 7 the aspect ratio of the upright output, 8 to 11
// the frame's offset and size in that output, 12 to 15 the crop in texture coordinates, 16 and 17
// one texel's size, 18 and 19 the switches. The source size must not be zero, as it is divided by;
// draw_present_pass turns such images away first.
PresentPassConstants present_pass_constants(VkSurfaceTransformFlagBitsKHR transform,
                                            VkExtent2D extent, uint32_t source_width,
                                            uint32_t source_height, const CropRect* crop,
                                            bool edge_filter, bool overlay) {
    PresentPassConstants k{};
    float* m = k.values;
    // Read as two columns and an offset, each case maps the unit square onto itself. For 90
    // degrees (x, y) becomes (y, 1 - x), for 180 (1 - x, 1 - y) and for 270 (1 - y, x).
    switch (transform) {
    case VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR:
        m[0] = 0, m[1] = -1, m[2] = 1, m[3] = 0, m[4] = 0, m[5] = 1;
        break;
    case VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR:
        m[0] = -1, m[1] = 0, m[2] = 0, m[3] = -1, m[4] = 1, m[5] = 1;
        break;
    case VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR:
        m[0] = 0, m[1] = 1, m[2] = -1, m[3] = 0, m[4] = 1, m[5] = 0;
        break;
    default:
        m[0] = 1, m[1] = 0, m[2] = 0, m[3] = 1, m[4] = 0, m[5] = 0;
        break;
    }
    const bool turned = transform == VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR ||
                        transform == VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR;
    // A quarter turn swaps the sides, so fitting is done in the upright picture: an extent of
    // 1080x1920 turned by 90 degrees is treated as 1920x1080, and a frame of that size fills it.
    const float ow = static_cast<float>(turned ? extent.height : extent.width);
    const float oh = static_cast<float>(turned ? extent.width : extent.height);
    const bool valid = crop && crop->width > 0 && crop->height > 0 && crop->x >= 0 &&
                       crop->y >= 0 && int64_t{crop->x} + crop->width <= int64_t{source_width} &&
                       int64_t{crop->y} + crop->height <= int64_t{source_height};
    const float W = static_cast<float>(source_width), H = static_cast<float>(source_height);
    const float cw = valid ? static_cast<float>(crop->width) : W;
    const float ch = valid ? static_cast<float>(crop->height) : H;
    m[6] = 0.0f;
    m[7] = ow / oh;
    // The smaller scale keeps the whole picture visible and the rest becomes equal borders. A
    // 1920x1080 frame on 1280x800 gives min(0.667, 0.741) = 0.667, so sw is 1, sh is 720 / 800 =
    // 0.9, and the vertical offset is 0.05.
    const float s = std::min(ow / cw, oh / ch);
    const float sw = s * cw / ow, sh = s * ch / oh;
    m[8] = (1.0f - sw) / 2.0f;
    m[9] = (1.0f - sh) / 2.0f;
    m[10] = sw;
    m[11] = sh;
    if (valid) {
        // A 1280x720 crop at the origin of a 1920x1080 texture gives offset 0, 0 and size 0.667,
        // 0.667. Without a usable crop the whole texture is taken.
        m[12] = static_cast<float>(crop->x) / W;
        m[13] = static_cast<float>(crop->y) / H;
        m[14] = cw / W;
        m[15] = ch / H;
    } else {
        m[12] = 0, m[13] = 0, m[14] = 1, m[15] = 1;
    }
    m[16] = 1.0f / W;
    m[17] = 1.0f / H;
    m[18] = edge_filter ? 1.0f : 0.0f;
    m[19] = overlay ? 1.0f : 0.0f;
    return k;
}

// The picker fills the item list through overlay_rect and overlay_text. The list is cleared first
// because this runs in both ensure_present_pass and draw_present_pass, and the second run has to
// replace the first one's items, not add to them.
bool prepare_present_pass() {
    std::vector<OverlayItem>& items = overlay_items();
    items.clear();
    bool open = overlay_open();
    if (open) {
        if (const auto draw = queue_subsystem_hooks().draw_overlay_picker)
            draw(nullptr, &overlay_rect, &overlay_text);
        open = overlay_open(); // the picker may have closed itself
    }
    // With the overlay closed the pass is worth its cost only when it is forced or the edge filter
    // is on; false sends the frame to the blit.
    if (!open) return present_pass_forced() || edge_filter_on();
    update_overlay_canvas(items);
    return true;
}

bool present_pass_failed() {
    return pass().failed;
}

bool ensure_present_pass(VkFormat format, const std::vector<VkImage>& images, VkExtent2D extent,
                         VkSurfaceTransformFlagBitsKHR transform) {
    PresentPass& p = pass();
    // The preparation comes before the test of the failed flag, so an open picker keeps running
    // even when the pass cannot be drawn.
    if (!prepare_present_pass() || p.failed) return false;
    if (p.pipeline && p.format == format && p.images == images && p.extent.width == extent.width &&
        p.extent.height == extent.height && p.transform == transform &&
        p.framebuffers.size() == images.size())
        return true;
    destroy_targets(p);
    // A resize or turn with the same format, such as 1280x720 to 1920x1080, rebuilds only the
    // views and framebuffers; a new format also needs a new render pass and all that hangs on it.
    if (p.format != format) destroy_objects(p);
    if (!p.pipeline) {
        if (!create_objects(p, format)) {
            render_log("nvn/vk: present pass unavailable: frames are blitted");
            destroy_objects(p);
            p.failed = true;
            return false;
        }
        p.format = format;
    }
    const VkDevice device = vk_device();
    for (VkImage image : images) {
        auto view_info = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = format;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        bool ok = !fails(PresentPassStep::view) &&
                  vkCreateImageView(device, &view_info, nullptr, &view) >= 0;
        if (ok) {
            // Stored before the framebuffer is tried, so destroy_targets also frees this view if
            // that step fails.
            p.views.push_back(view);
            auto fb_info =
                vk_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
            fb_info.renderPass = p.render_pass;
            fb_info.attachmentCount = 1;
            fb_info.pAttachments = &view;
            fb_info.width = extent.width;
            fb_info.height = extent.height;
            fb_info.layers = 1;
            VkFramebuffer framebuffer = VK_NULL_HANDLE;
            ok = vkCreateFramebuffer(device, &fb_info, nullptr, &framebuffer) >= 0;
            if (ok) p.framebuffers.push_back(framebuffer);
        }
        if (!ok) {
            render_log("nvn/vk: present pass unavailable: frames are blitted");
            destroy_targets(p);
            p.failed = true;
            return false;
        }
    }
    // Noted only once all targets exist, since the early return above takes these values as proof
    // that the targets match.
    p.images = images;
    p.extent = extent;
    p.transform = transform;
    return true;
}

bool draw_present_pass(VkCommandBuffer cb, GpuImage& source, const CropRect* crop, uint32_t index) {
    PresentPass& p = pass();
    if (!prepare_present_pass() || p.failed || !p.pipeline) return false;
    // The view is bound as a plain 2D colour texture, so images with mip levels, layers or depth
    // are refused, as is an index with no framebuffer. Nothing has been recorded yet at this
    // point.
    if (!source.width || !source.height || !source.default_view || source.level_count != 1 ||
        source.layer_count != 1 || source.view_type != VK_IMAGE_VIEW_TYPE_2D ||
        source.aspect_mask != VK_IMAGE_ASPECT_COLOR_BIT || index >= p.framebuffers.size())
        return false;

    const bool open = overlay_open();
    // The upload and the source's transition are recorded before the render pass begins, because
    // copies are not allowed inside one.
    const bool overlay = refresh_overlay(cb, p);
    transition_image(cb, source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

    const VkDescriptorSet set = allocate_descriptor_set(p.set_layout);
    const UploadAllocation uniform = upload_alloc(512, 256);
    // Unlike the checks above, this return comes after commands were recorded: the source has
    // already been moved to the shader-read layout for whatever the caller does next.
    if (!set || !uniform.host) return false;
    std::memset(uniform.host, 0, 512);
    VkDescriptorImageInfo frame{VK_NULL_HANDLE, source.default_view,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    // Binding 2 must hold a valid view even when no overlay is shown, so the source stands in for
    // it and the overlay constant is 0.
    VkDescriptorImageInfo overlay_info{VK_NULL_HANDLE,
                                       overlay ? p.overlay.view : source.default_view,
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorBufferInfo buffer{uniform.buffer, uniform.offset, 512};
    VkWriteDescriptorSet writes[3]{};
    for (uint32_t i = 0; i < 3; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType =
            i == 1 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    }
    writes[0].pImageInfo = &frame;
    writes[1].pBufferInfo = &buffer;
    writes[2].pImageInfo = &overlay_info;
    vkUpdateDescriptorSets(vk_device(), 3, writes, 0, nullptr);

    // The overlay is switched on only if its image is ready and the overlay is still open after
    // the picker ran.
    const PresentPassConstants constants = present_pass_constants(
        p.transform, p.extent, source.width, source.height,
        crop_valid(crop, source) ? crop : nullptr, edge_filter_on(), overlay && open);

    auto begin = vk_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = p.render_pass;
    begin.framebuffer = p.framebuffers[index];
    begin.renderArea = {{0, 0}, p.extent};
    vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // The pipeline is kept across resizes, so the viewport and scissor are set at each draw from
    // the current extent.
    const VkViewport viewport{
        0, 0, static_cast<float>(p.extent.width), static_cast<float>(p.extent.height), 0, 1};
    const VkRect2D scissor{{0, 0}, p.extent};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &scissor);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline_layout, 0, 1, &set, 0,
                            nullptr);
    vkCmdPushConstants(cb, p.pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 80,
                       constants.values);
    // No vertex buffer is bound: the vertex shader has to make the positions of this single
    // triangle by itself.
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRenderPass(cb);
    return true;
}

// For use before the swapchain's images go away, as the views refer to them. The pipeline and its
// layouts stay, and the emptied lists make the next ensure_present_pass build new targets.
void destroy_present_pass_targets() {
    destroy_targets(pass());
}

void overlay_rect(void*, float x, float y, float width, float height, uint32_t colour) {
    overlay_items().push_back({x, y, width, height, colour, {}, false});
}

// A text item has width 0, carries its size in the height member and is told from a rectangle by
// the final true. A null string becomes an empty one.
void overlay_text(void*, float x, float y, float size, const char* text, uint32_t colour) {
    overlay_items().push_back({x, y, 0, size, colour, text ? text : "", true});
}

// Gives a present somewhere to draw without a swapchain: an image sized by the test switch, or
// 1920x1080 when only the overlay is open. The result is built once and the same pointer is
// returned from then on.
const PresentTestTarget* present_test_target() {
    PresentPass& p = pass();
    if (p.test_target_made) return p.test_target.image ? &p.test_target : nullptr;
    uint32_t width = 0, height = 0, degrees = 0;
    if (const std::optional<std::string> spec = present_test_switch()) {
        // Width and height are required and the turn is optional: "1280x720:90" reads three
        // numbers, "1280x720" reads two and leaves the turn at 0.
        if (std::sscanf(spec->c_str(), "%ux%u:%u", &width, &height, &degrees) < 2 || !width ||
            !height)
            return nullptr; // read again next time
    } else if (overlay_open()) {
        width = 1920;
        height = 1080;
    } else {
        return nullptr;
    }
    // Set before the build, so a failure below is final and later calls return null without trying
    // again.
    p.test_target_made = true;
    PresentTestTarget& t = p.test_target;
    if (!make_image(width, height,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, t.image,
                    t.memory, nullptr)) {
        if (t.image) vkDestroyImage(vk_device(), t.image, nullptr);
        if (t.memory) vkFreeMemory(vk_device(), t.memory, nullptr);
        t = {};
        return nullptr;
    }
    t.format = VK_FORMAT_R8G8B8A8_UNORM;
    t.width = width;
    t.height = height;
    // Any other angle, such as 45, counts as no turn.
    t.transform = degrees == 90    ? VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR
                  : degrees == 180 ? VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR
                  : degrees == 270 ? VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR
                                   : VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    if (!ensure_present_pass(t.format, {t.image}, {width, height}, t.transform)) {
        render_log("nvn/vk: present test: the pass is off (NX_PRESENT_PASS=1)");
        // When ensure_present_pass returns false it has made no view of this image or has already
        // destroyed it, so the image can go, followed by its memory.
        vkDestroyImage(vk_device(), t.image, nullptr);
        vkFreeMemory(vk_device(), t.memory, nullptr);
        t = {};
        return nullptr;
    }
    render_log("nvn/vk: present test: %ux%u, turned %u degrees", width, height, degrees);
    return &t;
}

void set_present_pass_seams(const PresentPassSeams& s) {
    seams() = s;
}

} // namespace nx::nvn
