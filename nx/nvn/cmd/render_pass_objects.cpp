/*
 * Begins classic render passes from dynamic-rendering attachment descriptions and caches the
 * Vulkan objects this takes. A begin packs the bound views into consecutive attachments, then
 * looks up two passes: one with the real load operations, which is begun, and one with load codes
 * of 0, which the framebuffer is made and keyed with. Render passes stay cached once made, while
 * framebuffers are dropped when one of their views goes away, which has to happen before that view
 * is destroyed. Both caches are maps without a lock.
 */
#include "nx/nvn/cmd/render_pass_objects.h"

#include "nx/nvn/cmd/replay_switches.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <array>
#include <cstring>
#include <map>

namespace nx::nvn {
namespace {

// Colour formats 0..7, depth format, count, ten load codes.
using RenderPassKey = std::array<uint32_t, 20>;

// Ordered by its raw bytes, so it must have no padding and must start zeroed: a view entry past
// count that is not 0 would give equal framebuffers different keys. The sizes add up to 8 + 72 +
// 16 = 96.
struct FramebufferKey {
    uint64_t render_pass;
    uint64_t views[9];
    uint32_t count;
    // Stays 0 and fills four bytes that would otherwise be padding, which memcmp would read.
    uint32_t zero;
    uint32_t width, height;
    bool operator<(const FramebufferKey& other) const {
        return std::memcmp(this, &other, sizeof(*this)) < 0;
    }
};
static_assert(sizeof(FramebufferKey) == 96);

struct RenderPassCaches {
    std::map<RenderPassKey, VkRenderPass> passes;
    std::map<FramebufferKey, VkFramebuffer> framebuffers;
    uint64_t framebuffers_made = 0;
};

// Replay thread only.
RenderPassCaches& caches() {
    static RenderPassCaches c;
    return c;
}

// Relies on the Vulkan numbering, where these formats are the unbroken run 127 to 130; D32_SFLOAT
// at 126 falls just outside.
bool has_stencil(uint32_t format) {
    return format >= VK_FORMAT_S8_UINT && format <= VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Undoes the + 1 of the codes: 1 gives LOAD (0), 2 gives CLEAR (1), 3 gives DONT_CARE (2). Code 0
// loads as well, yet makes a different key from 1.
VkAttachmentLoadOp load_op(uint32_t code) {
    return code == 0 ? VK_ATTACHMENT_LOAD_OP_LOAD : static_cast<VkAttachmentLoadOp>(code - 1);
}

// Attachment numbers are handed out in slot order, skipping empty slots, with depth last.
// begin_render_pass_object packs its views and clear values by the same rule, so the two must
// change together. With colour slots 0 and 2 and depth in use, these get attachments 0, 1 and 2.
VkRenderPass create_render_pass(const RenderPassKey& key) {
    const uint32_t count = key[9];
    VkAttachmentDescription attachments[9] = {};
    VkAttachmentReference colour[8] = {};
    VkAttachmentReference depth{};
    uint32_t n = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        if (key[i] == 0) {
            // The empty slot keeps its position in the subpass, so shader output 2 still reaches
            // slot 2 when slot 1 has no target.
            colour[i] = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_UNDEFINED};
            continue;
        }
        VkAttachmentDescription& a = attachments[n];
        a.format = static_cast<VkFormat>(key[i]);
        a.samples = VK_SAMPLE_COUNT_1_BIT;
        a.loadOp = load_op(key[10 + i]);
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // The pass makes no layout transition, so an image must already be in GENERAL when it
        // begins.
        a.initialLayout = a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
        colour[i] = {n++, VK_IMAGE_LAYOUT_GENERAL};
    }
    const bool with_depth = key[8] != 0;
    if (with_depth) {
        VkAttachmentDescription& a = attachments[n];
        a.format = static_cast<VkFormat>(key[8]);
        a.samples = VK_SAMPLE_COUNT_1_BIT;
        a.loadOp = load_op(key[18]);
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        if (has_stencil(key[8])) {
            a.stencilLoadOp = load_op(key[19]);
            a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
        } else {
            a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        }
        a.initialLayout = a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
        depth = {n++, VK_IMAGE_LAYOUT_GENERAL};
    }
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = count;
    subpass.pColorAttachments = colour;
    subpass.pDepthStencilAttachment = with_depth ? &depth : nullptr;
    auto info = vk_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    info.attachmentCount = n;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    if (vkCreateRenderPass(vk_device(), &info, nullptr, &pass) != VK_SUCCESS || !pass)
        fatal_graphics_error("nvn/vk: vkCreateRenderPass failed");
    return pass;
}

void purge_image_framebuffers(VkImage, VkImageView default_view) {
    drop_framebuffers_for_view(default_view);
}

const bool purge_registered = [] {
    add_image_purge(purge_image_framebuffers);
    return true;
}();

} // namespace

// UNDEFINED is 0, which create_render_pass turns into an unused reference.
// begin_render_pass_object leaves the same 0 for a slot without a view, so both describe empty
// slots alike.
VkFormat empty_attachment_format() {
    return render_pass_objects_mode() ? VK_FORMAT_UNDEFINED : VK_FORMAT_R8G8B8A8_UNORM;
}

VkRenderPass render_pass_for_loads(uint32_t count, const VkFormat* colour_formats,
                                   VkFormat depth_format, const uint32_t* load_codes) {
    // Slots past count, and the ten codes when load_codes is null, must be 0 for equal requests to
    // find the same entry.
    RenderPassKey key{};
    if (count > 8) count = 8;
    for (uint32_t i = 0; i < count; ++i) key[i] = static_cast<uint32_t>(colour_formats[i]);
    key[8] = static_cast<uint32_t>(depth_format);
    key[9] = count;
    if (load_codes)
        for (uint32_t i = 0; i < kRenderPassLoadCodes; ++i) key[10 + i] = load_codes[i];
    auto& passes = caches().passes;
    const auto found = passes.find(key);
    if (found != passes.end()) return found->second;
    const VkRenderPass pass = create_render_pass(key);
    passes.emplace(key, pass);
    return pass;
}

VkRenderPass get_render_pass(uint32_t count, const VkFormat* colour_formats,
                             VkFormat depth_format) {
    return render_pass_for_loads(count, colour_formats, depth_format, nullptr);
}

void begin_render_pass_object(VkCommandBuffer command_buffer, uint32_t count,
                              const VkFormat colour_formats[8],
                              const VkRenderingAttachmentInfo colour[8], VkFormat depth_format,
                              const VkRenderingAttachmentInfo& depth,
                              const VkRenderingAttachmentInfo& stencil, VkExtent2D extent) {
    if (count > 8) count = 8;
    VkFormat formats[8] = {};
    uint32_t codes[kRenderPassLoadCodes] = {};
    VkClearValue clears[9] = {};
    FramebufferKey fb{};
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!colour[i].imageView) continue;
        formats[i] = colour_formats[i];
        codes[i] = static_cast<uint32_t>(colour[i].loadOp) + 1;
        clears[n] = colour[i].clearValue;
        fb.views[n++] = reinterpret_cast<uint64_t>(colour[i].imageView);
    }
    // Depth and stencil share one attachment, so their clear values merge into one entry and the
    // depth view is preferred. An aspect without a view gets code 0 and is loaded, not cleared.
    if (depth.imageView || stencil.imageView) {
        codes[8] = depth.imageView ? static_cast<uint32_t>(depth.loadOp) + 1 : 0;
        codes[9] = stencil.imageView ? static_cast<uint32_t>(stencil.loadOp) + 1 : 0;
        clears[n].depthStencil = {depth.clearValue.depthStencil.depth,
                                  stencil.clearValue.depthStencil.stencil};
        fb.views[n++] =
            reinterpret_cast<uint64_t>(depth.imageView ? depth.imageView : stencil.imageView);
    } else {
        // Otherwise the key would describe a depth attachment for which the framebuffer has no
        // view.
        depth_format = VK_FORMAT_UNDEFINED;
    }
    const VkRenderPass pass = render_pass_for_loads(count, formats, depth_format, codes);
    // Load operations do not count for render pass compatibility in Vulkan, so a framebuffer made
    // with this pass also works with the one that is begun. Targets that are first cleared and
    // later loaded need two passes but one framebuffer.
    const VkRenderPass compatible = get_render_pass(count, formats, depth_format);

    fb.render_pass = reinterpret_cast<uint64_t>(compatible);
    fb.count = n;
    fb.width = extent.width;
    fb.height = extent.height;
    RenderPassCaches& c = caches();
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    const auto found = c.framebuffers.find(fb);
    if (found != c.framebuffers.end()) {
        framebuffer = found->second;
    } else {
        VkImageView views[9];
        for (uint32_t i = 0; i < n; ++i) views[i] = reinterpret_cast<VkImageView>(fb.views[i]);
        auto info = vk_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
        info.renderPass = compatible;
        info.attachmentCount = n;
        info.pAttachments = views;
        info.width = extent.width;
        info.height = extent.height;
        info.layers = 1;
        ++c.framebuffers_made;
        if (vkCreateFramebuffer(vk_device(), &info, nullptr, &framebuffer) != VK_SUCCESS ||
            !framebuffer)
            fatal_graphics_error("nvn/vk: vkCreateFramebuffer failed");
        c.framebuffers.emplace(fb, framebuffer);
    }

    auto begin = vk_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = pass;
    begin.framebuffer = framebuffer;
    begin.renderArea = {{0, 0}, extent};
    // Clear values are indexed by attachment number, not by colour slot, hence n and the packed
    // array.
    begin.clearValueCount = n;
    begin.pClearValues = clears;
    vkCmdBeginRenderPass(command_buffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
}

void drop_framebuffers_for_view(VkImageView view) {
    (void)purge_registered;
    RenderPassCaches& c = caches();
    if (!view || c.framebuffers.empty()) return;
    const uint64_t v = reinterpret_cast<uint64_t>(view);
    // A view can sit at any position of a key, so the whole map is walked. erase returns the next
    // entry, so the iterator is advanced by hand only past entries that stay.
    for (auto it = c.framebuffers.begin(); it != c.framebuffers.end();) {
        bool uses = false;
        for (uint32_t i = 0; i < it->first.count && i < 9; ++i) uses |= it->first.views[i] == v;
        if (!uses) {
            ++it;
            continue;
        }
        vkDestroyFramebuffer(vk_device(), it->second, nullptr);
        it = c.framebuffers.erase(it);
    }
}

RenderPassCounts render_pass_counts() {
    const RenderPassCaches& c = caches();
    return {c.passes.size(), c.framebuffers.size(), c.framebuffers_made};
}

void log_render_pass_statistics() {
    if (!render_pass_objects_mode()) return;
    const RenderPassCounts n = render_pass_counts();
    render_log("nvn/vk: %zu render passes, %zu framebuffers kept, %llu framebuffers made",
               n.render_passes, n.framebuffers,
               static_cast<unsigned long long>(n.framebuffers_made));
}

} // namespace nx::nvn
