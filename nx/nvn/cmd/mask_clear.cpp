/*
 * Clears chosen channels of one colour target inside an already open pass by drawing a triangle
 * limited by the scissor. draw_mask_clear describes the pass in a key, finds or builds the
 * pipeline for that key, then records the state and the draw. Shader modules, layout, pipelines
 * and counters are kept in one state object without a lock, so calls have to stay on the replay
 * thread. A false result means that nothing was recorded into the command buffer.
 */
#include "nx/nvn/cmd/mask_clear.h"

#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/cmd/render_pass_objects.h"
#include "nx/nvn/cmd/replay_switches.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/fullscreen_pipeline.h"
#include "nx/nvn/vulkan/function_table.h"

#include "nx/nvn/cmd/fullscreen_triangle_vert.h"
#include "nx/nvn/cmd/mask_clear_frag.h"

#include <array>
#include <map>

namespace nx::nvn {
namespace {

// SPIR-V puts the word count in the upper half and the opcode in the lower: 4 and 0x47.
constexpr uint32_t kOpDecorateLocation = 0x40047; // four words, OpDecorate
constexpr uint32_t kDecorationLocation = 30;

// Colour formats 0..7, depth format, count, slot, channel mask, samples.
using MaskClearKey = std::array<uint32_t, 13>;

// The tried flags tell a module not yet made from one that was rejected, so a rejected one is not
// built again. In the pipeline map a null handle likewise marks a failed key.
struct MaskClearState {
    VkShaderModule vertex = VK_NULL_HANDLE;
    bool vertex_tried = false;
    VkShaderModule fragment[8] = {};
    bool fragment_tried[8] = {};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::map<MaskClearKey, VkPipeline> pipelines;
    MaskClearCounters counters{};
};

// Replay thread only.
MaskClearState& state() {
    static MaskClearState s;
    return s;
}

// The cases are VkFormat numbers of integer formats, such as 41 and 42 for R8G8B8A8 UINT and SINT.
// The clear colour arrives as floats, so draw_mask_clear turns these targets down.
bool integer_format(uint32_t f) {
    switch (f) {
    case 13:
    case 14:
    case 20:
    case 21:
    case 41:
    case 42:
    case 48:
    case 49:
    case 62:
    case 68:
    case 74:
    case 75:
    case 81:
    case 82:
    case 95:
    case 96:
    case 98:
    case 99:
    case 101:
    case 102:
    case 107:
    case 108:
        return true;
    default:
        return false;
    }
}

VkShaderModule make_module(const uint32_t* words, size_t count) {
    auto info = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    info.codeSize = count * sizeof(uint32_t);
    info.pCode = words;
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(vk_device(), &info, nullptr, &module) != VK_SUCCESS) {
        render_log("nvn/vk: mask clear shader rejected");
        return VK_NULL_HANDLE;
    }
    return module;
}

VkShaderModule vertex_module(MaskClearState& s) {
    if (!s.vertex_tried) {
        s.vertex_tried = true;
        s.vertex = make_module(k_fullscreen_triangle_vert, std::size(k_fullscreen_triangle_vert));
    }
    return s.vertex;
}

// One module per slot, because the output location is written into the shader words themselves.
VkShaderModule fragment_module(MaskClearState& s, uint32_t slot) {
    if (!s.fragment_tried[slot]) {
        s.fragment_tried[slot] = true;
        const std::vector<uint32_t> words = mask_clear_fragment_words(slot);
        s.fragment[slot] = make_module(words.data(), words.size());
    }
    return s.fragment[slot];
}

// The 16 bytes hold the four colour floats. A failed creation is not remembered, so the next new
// key tries again.
VkPipelineLayout pipeline_layout(MaskClearState& s) {
    if (s.layout) return s.layout;
    const VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
    auto info =
        vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(vk_device(), &info, nullptr, &s.layout) != VK_SUCCESS)
        s.layout = VK_NULL_HANDLE;
    return s.layout;
}

// Relies on the Vulkan formats from S8_UINT to D32_SFLOAT_S8_UINT being consecutive, with stencil
// in each.
bool has_stencil(uint32_t format) {
    return format >= VK_FORMAT_S8_UINT && format <= VK_FORMAT_D32_SFLOAT_S8_UINT;
}

VkPipeline create_pipeline(MaskClearState& s, const MaskClearKey& key) {
    const VkShaderModule vs = vertex_module(s);
    const uint32_t slot = key[10];
    const VkShaderModule fs = fragment_module(s, slot);
    const VkPipelineLayout layout = pipeline_layout(s);
    if (!vs || !fs || !layout) return VK_NULL_HANDLE;
    const uint32_t count = key[9];

    VkPipelineColorBlendAttachmentState blend[8] = {};
    // The other attachments keep write mask 0, so they are declared to match the pass but not
    // changed. Blending stays off, so the colour replaces what was there. Slot 2 with mask 0x7
    // writes red, green and blue of target 2 and keeps its alpha.
    blend[slot].colorWriteMask = key[11];
    VkFormat colour_formats[8];
    for (uint32_t i = 0; i < 8; ++i) colour_formats[i] = static_cast<VkFormat>(key[i]);
    const VkFormat depth_format = static_cast<VkFormat>(key[8]);
    // Declared outside the branch because p.rendering points to it until the pipeline has been
    // created.
    auto rendering =
        vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    FullscreenPipeline p;
    p.vertex = vs;
    p.fragment = fs;
    p.layout = layout;
    p.samples = key[12];
    p.attachment_count = count;
    p.blend = blend;
    if (render_pass_objects_mode()) {
        p.render_pass = get_render_pass(count, colour_formats, depth_format);
    } else {
        rendering.colorAttachmentCount = count;
        rendering.pColorAttachmentFormats = colour_formats;
        // A pass attaches a stencil-bearing depth image as its stencil
        // attachment too, so the pipeline names it there whatever its depth
        // part.
        rendering.depthAttachmentFormat =
            depth_format == VK_FORMAT_S8_UINT ? VK_FORMAT_UNDEFINED : depth_format;
        rendering.stencilAttachmentFormat =
            has_stencil(depth_format) ? depth_format : VK_FORMAT_UNDEFINED;
        p.rendering = &rendering;
    }
    return create_fullscreen_pipeline(p);
}

} // namespace

std::vector<uint32_t> mask_clear_fragment_words(uint32_t slot) {
    std::vector<uint32_t> words(std::begin(k_mask_clear_frag), std::end(k_mask_clear_frag));
    // Instructions start after the five-word SPIR-V header. For slot 3, the words 0x40047, id, 30,
    // 0 become 0x40047, id, 30, 3. Every location decoration found this way gets the slot, not
    // just the first.
    for (size_t at = 5; at < words.size();) {
        // A length of 0 counts as 1, otherwise the walk would never advance.
        const uint32_t length = std::max<uint32_t>(1, words[at] >> 16);
        if (words[at] == kOpDecorateLocation && at + 3 < words.size() &&
            words[at + 2] == kDecorationLocation)
            words[at + 3] = slot;
        at += length;
    }
    return words;
}

const uint32_t* fullscreen_triangle_words(size_t* word_count) {
    *word_count = std::size(k_fullscreen_triangle_vert);
    return k_fullscreen_triangle_vert;
}

// The rectangle is x, y, width, height, and the two sizes are cast to unsigned, so they must not
// be negative. The pass for these targets must already be open, since the draw neither begins nor
// ends one.
bool draw_mask_clear(VkCommandBuffer cb, const TargetSet& targets, uint32_t slot,
                     uint32_t channel_mask, const float colour[4], const int32_t rect[4]) {
    const PassHooks& hooks = pass_hooks();
    if (slot > 7 || slot >= targets.color_count) return false;
    // Without the hook there is no way to tell which pass is open, so that counts as a mismatch.
    if (!hooks.open_pass_matches || !hooks.open_pass_matches(targets)) return false;

    // Unused entries stay 0, which is VK_FORMAT_UNDEFINED, so equal passes give equal keys.
    MaskClearKey key{};
    const uint32_t count = std::min<uint32_t>(targets.color_count, 8);
    for (uint32_t i = 0; i < count; ++i) {
        // A target without an image still takes its place in the key with the empty format, so
        // later targets keep their slot numbers.
        const std::shared_ptr<GpuImage> image = replay_texture_image(targets.color[i]);
        key[i] = image ? static_cast<uint32_t>(view_vk_format(*image, targets.view_formats[i]))
                       : static_cast<uint32_t>(empty_attachment_format());
    }
    // A depth target whose image has only the colour aspect is left out, and the key then says
    // there is no depth format.
    if (const std::shared_ptr<GpuImage> depth = replay_texture_image(targets.depth))
        if (depth->aspect_mask != VK_IMAGE_ASPECT_COLOR_BIT) key[8] = depth->format;
    if (integer_format(key[slot])) return false;
    key[9] = count;
    key[10] = slot;
    key[11] = channel_mask & 0xF;
    key[12] = hooks.pass_sample_count ? std::max<uint32_t>(1, hooks.pass_sample_count()) : 1;

    MaskClearState& s = state();
    auto found = s.pipelines.find(key);
    if (found == s.pipelines.end()) {
        const VkPipeline pipeline = create_pipeline(s, key);
        if (pipeline) {
            ++s.counters.pipelines_created;
        } else {
            ++s.counters.pipelines_failed;
            render_log("nvn/vk: mask clear pipeline (slot %u mask %#x) failed", slot, key[11]);
        }
        // Failures are stored too. The next clear with the same key finds the null handle and
        // returns false at once, without another attempt or log line.
        found = s.pipelines.emplace(key, pipeline).first;
    }
    if (!found->second) return false;

    const uint64_t n = ++s.counters.drawn;
    if (n == 1 || n % 1000 == 0)
        render_log("nvn: %llu masked colour clears drawn (this one: target %u, mask %#x, %ux%u at "
                   "%d,%d)",
                   static_cast<unsigned long long>(n), slot, key[11],
                   static_cast<uint32_t>(rect[2]), static_cast<uint32_t>(rect[3]), rect[0],
                   rect[1]);
    const VkExtent2D extent = hooks.pass_extent ? hooks.pass_extent() : VkExtent2D{1, 1};
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, found->second);
    // The viewport spans the whole pass, so the scissor alone decides which pixels are cleared.
    const VkViewport viewport{
        0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height),
        0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    const VkRect2D scissor{{rect[0], rect[1]},
                           {static_cast<uint32_t>(rect[2]), static_cast<uint32_t>(rect[3])}};
    vkCmdSetScissor(cb, 0, 1, &scissor);
    // This is the layout the pipeline was created with; it exists by now because a pipeline is not
    // built without it.
    vkCmdPushConstants(cb, s.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, colour);
    // The three vertices come without any vertex buffer bound here. The pipeline, viewport and
    // scissor stay set in the command buffer, so the next draw has to set its own.
    vkCmdDraw(cb, 3, 1, 0, 0);
    return true;
}

// Returns a copy, read without a lock like the rest of the state.
MaskClearCounters mask_clear_counters() {
    return state().counters;
}

} // namespace nx::nvn
