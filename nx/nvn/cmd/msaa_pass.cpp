/*
 * Redirects a pass's single-sample attachments to multisampled companion images and sets up the
 * resolve back into the original views. begin_msaa_pass checks the targets first, creates missing
 * companions, transitions them, fills colour companions by a full-screen draw where old contents
 * must be loaded, and only then edits the colour, depth and stencil descriptions, so a decline
 * leaves them as they came. One static MsaaState holds the companion memory total, the capability
 * cache, the load pass objects and the counters. A companion stays with its owner image until it
 * is replaced, which defers its destruction, or released, which destroys it immediately.
 */
#include "nx/nvn/cmd/msaa_pass.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/mask_clear.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/fullscreen_pipeline.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/msaa.h"
#include "nx/nvn/vulkan/submit_serials.h"

#include "nx/nvn/cmd/companion_load_frag.h"

#include <map>
#include <utility>

namespace nx::nvn {
namespace {

// What the companion load draw needs, built on first use by make_load_objects. Pipelines are keyed
// by format and sample count, because both are baked into a Vulkan pipeline.
struct LoadPassObjects {
    bool tried = false;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    std::map<std::pair<uint32_t, uint32_t>, VkPipeline> pipelines;
};

struct MsaaState {
    // Sum of the memory sizes of live companions, including replaced ones that still wait for
    // destruction; create_msaa_companion checks it against the cap.
    uint64_t companion_bytes = 0;
    std::map<std::pair<uint32_t, uint32_t>, VkImageFormatProperties> capabilities;
    LoadPassObjects load;
    MsaaPassCounters counters{};
    // Wider than the uint32_t request, so -1 matches no request and the first counted pass prints
    // a line.
    int64_t last_requested = -1;
    uint64_t presents_at_print = 0;
    uint64_t (*present_count)() = nullptr;
};

// Replay thread only.
MsaaState& state() {
    // A function-local static, because hook_counted at the end of the file calls state() during
    // static initialisation and needs the object constructed by then.
    static MsaaState s;
    return s;
}

// Colour formats that may go multisampled; with any other format in a used slot the whole pass
// stays single-sampled. Colour companions resolve with VK_RESOLVE_MODE_AVERAGE_BIT, which Vulkan
// does not allow for integer formats, so an addition must be a format that can be averaged.
bool supported_colour_format(VkFormat f) {
    switch (static_cast<uint32_t>(f)) {
    case 9:
    case 16:
    case 37:
    case 43:
    case 44:
    case 50:
    case 58:
    case 64:
    case 76:
    case 83:
    case 97:
    case 100:
    case 103:
    case 109:
    case 122:
        return true;
    default:
        return false;
    }
}

bool is_colour(const GpuImage& image) {
    return image.aspect_mask == VK_IMAGE_ASPECT_COLOR_BIT;
}

// Asks the driver once per format and usage and caches the answer. A failed query is cached as
// zeroed properties, whose sampleCounts of 0 makes msaa_companion_possible refuse every count.
// References into the std::map stay valid when later entries are added.
const VkImageFormatProperties& capabilities(VkFormat format, VkImageUsageFlags usage) {
    MsaaState& s = state();
    const auto key = std::make_pair(static_cast<uint32_t>(format), static_cast<uint32_t>(usage));
    auto found = s.capabilities.find(key);
    if (found != s.capabilities.end()) return found->second;
    VkImageFormatProperties p{};
    if (vkGetPhysicalDeviceImageFormatProperties(vk_physical_device(), format, VK_IMAGE_TYPE_2D,
                                                 VK_IMAGE_TILING_OPTIMAL, usage, 0,
                                                 &p) != VK_SUCCESS)
        p = VkImageFormatProperties{};
    return s.capabilities.emplace(key, p).first->second;
}

// Destroys a companion's Vulkan objects and takes its bytes off the total.
void destroy_companion(GpuImage& companion) {
    const VkDevice device = vk_device();
    if (companion.default_view) vkDestroyImageView(device, companion.default_view, nullptr);
    if (companion.image) vkDestroyImage(device, companion.image, nullptr);
    if (companion.memory) vkFreeMemory(device, companion.memory, nullptr);
    companion.default_view = VK_NULL_HANDLE;
    companion.image = VK_NULL_HANDLE;
    companion.memory = VK_NULL_HANDLE;
    MsaaState& s = state();
    // Clamped so that the unsigned total cannot wrap: with 100 bytes on the total and a companion
    // of 300, it goes to 0.
    s.companion_bytes -= std::min(s.companion_bytes, companion.msaa_bytes);
    companion.msaa_bytes = 0;
}

// A replaced companion may still be read by a submission in flight: it is
// destroyed once the next submit serial has completed.
struct RetiredCompanion {
    std::shared_ptr<GpuImage> companion;
    // Runs when the last reference to the retired holder goes, so the bytes leave the total at
    // that time and not when the companion is replaced.
    ~RetiredCompanion() {
        if (companion) destroy_companion(*companion);
    }
};

bool make_load_objects(LoadPassObjects& o) {
    // Creation is attempted once. After a failure, later calls return false here without calling
    // Vulkan again, and load_msaa_companion then declines. The layout is made before the modules,
    // so a failure in the sampler or either layout leaves all three tested handles null.
    if (o.tried) return o.vertex && o.fragment && o.layout;
    o.tried = true;
    const VkDevice device = vk_device();
    auto sampler = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    if (vkCreateSampler(device, &sampler, nullptr, &o.sampler) != VK_SUCCESS) return false;
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    // The sampler is built into the set layout, so load_msaa_companion writes only a view and an
    // image layout into the descriptor. The sampler must therefore live as long as the layout.
    binding.pImmutableSamplers = &o.sampler;
    auto set_info = vk_struct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    if (vkCreateDescriptorSetLayout(device, &set_info, nullptr, &o.set_layout) != VK_SUCCESS)
        return false;
    auto layout_info =
        vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &o.set_layout;
    if (vkCreatePipelineLayout(device, &layout_info, nullptr, &o.layout) != VK_SUCCESS) {
        o.layout = VK_NULL_HANDLE;
        return false;
    }
    auto module = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    size_t words = 0;
    module.pCode = fullscreen_triangle_words(&words);
    // codeSize is in bytes while the getter reports 32-bit words, so 100 words become 400.
    module.codeSize = words * sizeof(uint32_t);
    if (vkCreateShaderModule(device, &module, nullptr, &o.vertex) != VK_SUCCESS)
        o.vertex = VK_NULL_HANDLE;
    module.pCode = k_companion_load_frag;
    module.codeSize = sizeof(k_companion_load_frag);
    if (vkCreateShaderModule(device, &module, nullptr, &o.fragment) != VK_SUCCESS)
        o.fragment = VK_NULL_HANDLE;
    return o.vertex && o.fragment;
}

// Returns the cached pipeline for this format and sample count, or makes one. A null result is
// cached too, so a combination that failed is not tried again and its loads keep failing.
VkPipeline load_pipeline(LoadPassObjects& o, VkFormat format, uint32_t samples) {
    const auto key = std::make_pair(static_cast<uint32_t>(format), samples);
    const auto found = o.pipelines.find(key);
    if (found != o.pipelines.end()) return found->second;
    VkPipelineColorBlendAttachmentState blend{};
    // Enables all four channels; the zeroed default would mask every write and leave the companion
    // unfilled.
    blend.colorWriteMask = 0xF;
    auto rendering =
        vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;
    FullscreenPipeline p;
    p.vertex = o.vertex;
    p.fragment = o.fragment;
    p.layout = o.layout;
    p.samples = samples;
    p.attachment_count = 1;
    p.blend = &blend;
    p.rendering = &rendering;
    const VkPipeline pipeline = create_fullscreen_pipeline(p);
    o.pipelines.emplace(key, pipeline);
    return pipeline;
}

// The common exit for a declined pass: counts it as single-sampled and returns the 1 that tells
// the caller nothing was rewired.
uint32_t single_sampled(uint32_t requested, VkExtent2D extent) {
    count_msaa_pass(requested, 1, extent);
    return 1;
}

// Compares format and sample count but not size, since create_msaa_companion takes the size from
// the owner. A change of the sample setting, say 4 to 8, makes this false and leads to a
// replacement.
bool companion_fits(const GpuImage& image, VkFormat format, uint32_t samples) {
    const GpuImage* c = image.multisampled_companion.get();
    return c && c->format == format && c->sample_count == samples;
}

// Moves the attachment's present view and layout into the resolve fields before overwriting them;
// in the other order the companion would resolve into itself. The companion must already be in its
// final layout, because that value is copied here.
void rewire(VkRenderingAttachmentInfo& a, const GpuImage& companion, VkResolveModeFlagBits mode) {
    a.resolveMode = mode;
    a.resolveImageView = a.imageView;
    a.resolveImageLayout = a.imageLayout;
    a.imageView = companion.default_view;
    a.imageLayout = static_cast<VkImageLayout>(companion.layout);
}

} // namespace

// The image must be a plain 2D image with one level and one layer, exactly as large as the pass.
// In strict mode the existing companion must also match and be in sync, since the caller has no
// other way, or no wish, to start one. Otherwise the device limits decide.
bool msaa_companion_possible(const GpuImage& image, VkFormat format, uint32_t samples,
                             VkExtent2D extent, bool strict) {
    if (image.width != extent.width || image.height != extent.height || image.level_count != 1 ||
        image.layer_count != 1 || image.view_type != VK_IMAGE_VIEW_TYPE_2D)
        return false;
    if (strict) return image.multisample_pending && companion_fits(image, format, samples);
    const VkImageUsageFlags usage = is_colour(image) ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT
                                                     : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    const VkImageFormatProperties& p = capabilities(format, usage);
    // Vulkan's sample count bits equal the counts themselves, so a request for 4 tests bit 4
    // directly.
    return (p.sampleCounts & samples) != 0 && p.maxExtent.width >= image.width &&
           p.maxExtent.height >= image.height;
}

// Builds a companion of the owner's size and installs it only when image, memory and view all
// succeeded. On failure it returns false with the owner and its old companion unchanged.
bool create_msaa_companion(GpuImage& owner, VkFormat format, uint32_t samples) {
    const VkDevice device = vk_device();
    MsaaState& s = state();
    const bool colour = is_colour(owner);
    auto info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {owner.width, owner.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = static_cast<VkSampleCountFlagBits>(samples);
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = colour ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT
                        : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    auto companion = std::make_shared<GpuImage>();
    if (vkCreateImage(device, &info, nullptr, &companion->image) != VK_SUCCESS) return false;
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, companion->image, &needs);
    const uint32_t type =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // The first comparison keeps the subtraction from wrapping, and subtracting avoids overflow in
    // a sum. With 1.5 GiB held, 0.5 GiB is left, so a 0.6 GiB image is refused. A companion about
    // to be replaced still counts here.
    bool ok = type != kNoMemoryType && s.companion_bytes <= kMsaaCompanionCap &&
              needs.size <= kMsaaCompanionCap - s.companion_bytes;
    if (ok) {
        auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        allocate.allocationSize = needs.size;
        allocate.memoryTypeIndex = type;
        ok = vkAllocateMemory(device, &allocate, nullptr, &companion->memory) == VK_SUCCESS &&
             vkBindImageMemory(device, companion->image, companion->memory, 0) == VK_SUCCESS;
    }
    if (ok) {
        auto view = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        view.image = companion->image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {owner.aspect_mask, 0, 1, 0, 1};
        ok = vkCreateImageView(device, &view, nullptr, &companion->default_view) == VK_SUCCESS;
    }
    if (!ok) {
        // Undone in reverse order: the view goes before its image, and the memory last, after the
        // image bound to it.
        if (companion->default_view) vkDestroyImageView(device, companion->default_view, nullptr);
        vkDestroyImage(device, companion->image, nullptr);
        if (companion->memory) vkFreeMemory(device, companion->memory, nullptr);
        return false;
    }
    companion->format = format;
    companion->aspect_mask = owner.aspect_mask;
    companion->width = owner.width;
    companion->height = owner.height;
    companion->view_type = VK_IMAGE_VIEW_TYPE_2D;
    companion->layout = VK_IMAGE_LAYOUT_UNDEFINED;
    companion->sample_count = samples;
    // Remembered so that destroy_companion takes off the same amount that is added to the total
    // below.
    companion->msaa_bytes = needs.size;
    companion->render_target = 1;
    if (owner.multisampled_companion) {
        auto retired = std::make_shared<RetiredCompanion>();
        retired->companion = std::move(owner.multisampled_companion);
        retire_after_submit(std::move(retired));
    }
    s.companion_bytes += needs.size;
    owner.multisampled_companion = std::move(companion);
    // The new image has undefined contents, so it is marked out of sync; a pass that loads a
    // colour target then fills it through load_msaa_companion first.
    owner.multisample_pending = 0;
    return true;
}

// Copies the single-sample contents into every sample by drawing a full-screen triangle that
// samples the attachment's view. It opens and ends its own rendering, so no pass may be open on
// the command buffer, and the attachment must not be rewired yet, as its imageView is the source.
// False means that nothing was recorded.
bool load_msaa_companion(VkCommandBuffer cb, const VkRenderingAttachmentInfo& attachment,
                         GpuImage& companion) {
    LoadPassObjects& o = state().load;
    if (!make_load_objects(o)) return false;
    const VkFormat format = companion.format;
    const VkPipeline pipeline = load_pipeline(o, format, companion.sample_count);
    if (!pipeline) return false;
    const VkDescriptorSet set = allocate_descriptor_set(o.set_layout);
    if (!set) return false;
    VkDescriptorImageInfo image_info{};
    image_info.imageView = attachment.imageView;
    image_info.imageLayout = attachment.imageLayout;
    auto write = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image_info;
    vkUpdateDescriptorSets(vk_device(), 1, &write, 0, nullptr);

    auto colour = vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    colour.imageView = companion.default_view;
    colour.imageLayout = static_cast<VkImageLayout>(companion.layout);
    // The triangle covers the whole render area, so the previous contents need not be read.
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    auto rendering = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    rendering.renderArea = {{0, 0}, {companion.width, companion.height}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    vkCmdBeginRendering(cb, &rendering);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, o.layout, 0, 1, &set, 0, nullptr);
    const VkViewport viewport{
        0.0f, 0.0f, static_cast<float>(companion.width), static_cast<float>(companion.height),
        0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, {companion.width, companion.height}};
    vkCmdSetScissor(cb, 0, 1, &scissor);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRendering(cb);
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    // Makes the loaded samples visible to the pass that follows. The fragment shader source stage
    // also makes that pass's resolve, which writes the image just sampled, wait until the sampling
    // is done.
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT;
    barrier.dstAccessMask =
        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    vkCmdPipelineBarrier(
        cb, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    ++state().counters.loads;
    return true;
}

// Decides for the pass as a whole: one unsuitable target makes every attachment single-sampled, as
// the attachments have to share a sample count. Slots 0 to 7 of images are the colour targets and
// slot 8 is depth.
uint32_t begin_msaa_pass(VkCommandBuffer cb, GpuImage* const images[9], uint32_t requested,
                         uint32_t colour_count, const VkFormat colour_formats[8], VkExtent2D extent,
                         VkRenderingAttachmentInfo colour[8], VkRenderingAttachmentInfo& depth,
                         VkRenderingAttachmentInfo& stencil) {
    const uint32_t n = requested;
    // n & (n - 1) is zero only for powers of two: 4 & 3 is 0 and passes, 6 & 5 is 4 and is
    // declined. The last test drops counts absent from msaa_sample_counts.
    if (n < 2 || (n & (n - 1)) != 0 || (n & msaa_sample_counts()) == 0)
        return single_sampled(requested, extent);
    if (colour_count > 8) colour_count = 8;
    GpuImage* const d = depth.imageView ? images[8] : nullptr;
    const VkSampleCountFlagBits samples = static_cast<VkSampleCountFlagBits>(n);

    // Slots without a view are skipped and keep a clear bit, so colour targets in slots 0 and 2
    // give 0b101.
    uint32_t accepted = 0; // bit per colour slot
    for (uint32_t i = 0; i < colour_count; ++i) {
        if (!colour[i].imageView) continue;
        GpuImage* image = images[i];
        if (!image) return single_sampled(requested, extent);
        // An image bound to two slots has just one companion, which cannot serve as two
        // attachments, so a duplicate declines the pass.
        for (uint32_t j = 0; j < i; ++j)
            if ((accepted & (1u << j)) && images[j] == image)
                return single_sampled(requested, extent);
        // Without a depth target the check is strict: such a pass goes multisampled only when each
        // colour image already has a matching companion in sync.
        if (!supported_colour_format(colour_formats[i]) ||
            !msaa_companion_possible(*image, colour_formats[i], n, extent, d == nullptr))
            return single_sampled(requested, extent);
        accepted |= 1u << i;
    }
    if (d) {
        const bool loads_depth = (d->aspect_mask & VK_IMAGE_ASPECT_DEPTH_BIT) &&
                                 depth.loadOp == VK_ATTACHMENT_LOAD_OP_LOAD;
        const bool loads_stencil = (d->aspect_mask & VK_IMAGE_ASPECT_STENCIL_BIT) &&
                                   stencil.loadOp == VK_ATTACHMENT_LOAD_OP_LOAD;
        // With no colour target, the pass qualifies only if the image has stencil and neither
        // depth nor stencil is loaded. A pass on a depth-only format therefore stays
        // single-sampled.
        if (!accepted && !((d->aspect_mask & VK_IMAGE_ASPECT_STENCIL_BIT) &&
                           stencil.loadOp != VK_ATTACHMENT_LOAD_OP_LOAD && !loads_depth))
            return single_sampled(requested, extent);
        // The load draw writes colour only, so a depth or stencil load needs a companion that
        // already holds the current contents, hence strict.
        if (!msaa_companion_possible(*d, d->format, n, extent, loads_depth || loads_stencil))
            return single_sampled(requested, extent);
    } else if (!accepted) {
        return single_sampled(requested, extent);
    }

    // Creation waits until all targets have passed the checks, so a declined pass allocates
    // nothing. If a later creation fails, companions made earlier stay with their owners, marked
    // out of sync.
    for (uint32_t i = 0; i < colour_count; ++i) {
        if (!(accepted & (1u << i))) continue;
        if (!companion_fits(*images[i], colour_formats[i], n) &&
            !create_msaa_companion(*images[i], colour_formats[i], samples))
            return single_sampled(requested, extent);
    }
    if (d && !companion_fits(*d, d->format, n) && !create_msaa_companion(*d, d->format, samples))
        return single_sampled(requested, extent);

    for (uint32_t i = 0; i < colour_count; ++i) {
        if (!(accepted & (1u << i))) continue;
        GpuImage& companion = *images[i]->multisampled_companion;
        transition_image(cb, companion, VK_IMAGE_LAYOUT_GENERAL);
        // A nonzero multisample_pending means the companion already holds the current contents and
        // needs no load draw. Clears and discards skip it as well.
        if (!images[i]->multisample_pending && colour[i].loadOp == VK_ATTACHMENT_LOAD_OP_LOAD &&
            !load_msaa_companion(cb, colour[i], companion))
            return single_sampled(requested, extent);
    }
    // A separate loop after all loads, because a load reads the former view and a failed one must
    // return with every description unchanged.
    for (uint32_t i = 0; i < colour_count; ++i)
        if (accepted & (1u << i))
            rewire(colour[i], *images[i]->multisampled_companion, VK_RESOLVE_MODE_AVERAGE_BIT);
    if (d) {
        GpuImage& companion = *d->multisampled_companion;
        transition_image(cb, companion, VK_IMAGE_LAYOUT_GENERAL);
        // Depth values are not averaged: sample zero is the resolve mode Vulkan requires
        // implementations to support for depth and stencil.
        rewire(depth, companion, VK_RESOLVE_MODE_SAMPLE_ZERO_BIT);
        if (stencil.imageView) rewire(stencil, companion, VK_RESOLVE_MODE_SAMPLE_ZERO_BIT);
    }
    count_msaa_pass(requested, n, extent);
    return n;
}

// Destroys without waiting for submissions, unlike the replacement path in create_msaa_companion,
// so the caller must know that the GPU has finished with the companion.
void release_msaa_image(GpuImage& image) {
    if (image.multisampled_companion) {
        destroy_companion(*image.multisampled_companion);
        image.multisampled_companion.reset();
    }
    MsaaState& s = state();
    // Takes off the size recorded on the image itself; the companion's own size was already
    // removed by destroy_companion. Zeroing it afterwards makes a second call harmless to the
    // total.
    s.companion_bytes -= std::min(s.companion_bytes, image.msaa_bytes);
    image.msaa_bytes = 0;
}

// Counts the pass and prints a line when the requested count changes or more than 600 presents
// have gone by. After a print at present 1000, an unchanged request prints again at 1601 at the
// earliest.
void count_msaa_pass(uint32_t requested, uint32_t actual, VkExtent2D extent) {
    MsaaState& s = state();
    if (actual == 1)
        ++s.counters.single_passes;
    else
        ++s.counters.multisample_passes;
    const uint64_t presents = s.present_count ? s.present_count() : 0;
    if (s.last_requested == requested && presents - s.presents_at_print <= 600) return;
    render_log("quality-msaa-qa: requested=%d actual_last=%u single_passes=%llu "
               "multisample_passes=%llu extent=%ux%u",
               static_cast<int>(requested), actual,
               static_cast<unsigned long long>(s.counters.single_passes),
               static_cast<unsigned long long>(s.counters.multisample_passes), extent.width,
               extent.height);
    s.last_requested = requested;
    s.presents_at_print = presents;
    // Only the two pass counts restart with each line; loads keeps adding up.
    s.counters.single_passes = 0;
    s.counters.multisample_passes = 0;
}

uint64_t msaa_companion_bytes() {
    return state().companion_bytes;
}

void set_msaa_present_count_source(uint64_t (*source)()) {
    state().present_count = source;
}

MsaaPassCounters msaa_pass_counters() {
    return state().counters;
}

namespace testing {
void set_msaa_companion_bytes(uint64_t bytes) {
    state().companion_bytes = bytes;
}
} // namespace testing

namespace {
// The initialiser is there for its call, made while static objects are set up; the constant's
// value is not read here.
const bool hook_counted =
    nx::census::hook("nx/nvn/cmd", "set_msaa_present_count_source", state().present_count);
} // namespace

} // namespace nx::nvn
