/*
 * Turns a pipeline state key into a Vulkan graphics pipeline and keeps the result for later draws.
 * A request first compares the key with the last one served, then searches the hash map, and only
 * then translates the key into a description and creates the pipeline. Callers that already hold
 * the translated vertex or fixed-function state can pass it in, and a check hook can then see it
 * beside the key. The map, its last-hit pointer, the hooks and the counters share one static
 * object without a lock, so calls must not overlap.
 */
#include "nx/nvn/shader/graphics_pipeline.h"

#include "nx/core/hook_census.h"
#include "nx/core/os.h"
#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/resources_switches.h"
#include "nx/nvn/resources/vk_conversions.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/shader/pipeline_cache.h"
#include "nx/nvn/shader/pipeline_switches.h"
#include "nx/nvn/shader/shader_masks.h"
#include "nx/nvn/shader/shader_modules.h"
#include "nx/nvn/shader/shader_switches.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>

namespace nx::nvn {
namespace {

constexpr uint32_t kDefaultInputBinding = 15;
// Streams 0 to 14 can be real bindings; an attribute naming a higher one gets an undefined format
// in vertex_state_from_key.
constexpr uint32_t kMaxStreamBinding = 14;
constexpr uint32_t kNvnDepthEqual = 3;

// Byte equality of two keys, by 64-bit words without early exit (the C
// library's memcmp goes byte by byte here, and equal keys are the common case).
uint64_t key_word(const PipelineStateKey& key, int i) {
    // The word is read through memcpy because a cast to uint64_t would break the aliasing rules.
    uint64_t w;
    std::memcpy(&w, reinterpret_cast<const uint8_t*>(&key) + 8 * i, 8);
    return w;
}

// Differences of all 89 words are gathered with OR, so one differing bit anywhere makes the result
// nonzero. Padding bytes count too: whoever fills a key must give every byte a defined value, or
// equal states will miss each other.
bool same_key(const PipelineStateKey& a, const PipelineStateKey& b) {
    uint64_t diff = 0;
    for (int i = 0; i < 89; ++i) diff |= key_word(a, i) ^ key_word(b, i);
    return diff == 0;
}
// The map's bucket hash: any hash with byte equality serves lookup, and a
// draw that misses the last hit pays for one, so this one is the cheapest
// that still mixes all 712 bytes (four lanes of 64x64->128 multiplies).
struct PipelineMapHash {
    // Folds the 128-bit product into 64 bits by XOR of its halves, so the high bits are not lost:
    // 2^32 times 2^32 has low half 0 and high half 1, and gives 1.
    static uint64_t mum(uint64_t a, uint64_t b) {
        const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
        return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
    }
    size_t operator()(const PipelineStateKey& key) const {
        // The loops here and in same_key count 89 words by hand, so a change in the key's size has
        // to stop the build until both are adapted.
        static_assert(sizeof(PipelineStateKey) == 89 * 8);
        auto w = [&key](int i) { return key_word(key, i); };
        constexpr uint64_t s0 = 0xa0761d6478bd642full, s1 = 0xe7037ed1a0b428dbull,
                           s2 = 0x8ebc6af09c88c6e3ull, s3 = 0x589965cc75374cc3ull;
        uint64_t l0 = s0, l1 = s1, l2 = s2, l3 = s3;
        // Eleven rounds take eight words each, two per lane, and cover words 0 to 87. The lanes do
        // not depend on each other within a round, which lets the processor overlap the
        // multiplies.
        for (int i = 0; i < 88; i += 8) {
            l0 = mum(w(i) ^ l0, w(i + 1) ^ s1);
            l1 = mum(w(i + 2) ^ l1, w(i + 3) ^ s2);
            l2 = mum(w(i + 4) ^ l2, w(i + 5) ^ s3);
            l3 = mum(w(i + 6) ^ l3, w(i + 7) ^ s0);
        }
        // Word 88 is the one left over by the rounds of eight.
        l0 = mum(w(88) ^ l0, s1 ^ sizeof key);
        return static_cast<size_t>(mum(l0 ^ l2, l1 ^ l3));
    }
};

struct PipelineKeyEqual {
    bool operator()(const PipelineStateKey& a, const PipelineStateKey& b) const {
        return same_key(a, b);
    }
};

// The state shared by all functions here. `last` points at an element inside `pipelines`;
// unordered_map keeps element addresses through a rehash, so inserting is harmless, but erasing or
// clearing entries would require resetting `last`. `traced_inputs` remembers which vertex shaders
// had their inputs logged.
struct PipelineMap {
    std::unordered_map<PipelineStateKey, VkPipeline, PipelineMapHash, PipelineKeyEqual> pipelines;
    const std::pair<const PipelineStateKey, VkPipeline>* last = nullptr;
    std::set<const ShaderRecord*> traced_inputs;
    GraphicsPipelineStatistics stats{};
    PipelineRenderPassHooks render_pass;
    ProducerCheck producer_check = nullptr;
};

// A function-local static is built on first use, so the initialiser of `hooks_counted` below can
// already refer to its members during static initialisation.
PipelineMap& pipeline_map() {
    static PipelineMap map;
    return map;
}
const bool hooks_counted =
    nx::census::hook("nx/nvn/shader", "set_pipeline_producer_check",
                     pipeline_map().producer_check) &&
    nx::census::members("nx/nvn/shader", "set_pipeline_render_pass_hooks",
                        "PipelineRenderPassHooks", pipeline_map().render_pass,
                        {"render_pass_objects_mode", "get_render_pass"});

// Gives the log a printable name for an absent stage, since a null pointer must not reach %s.
const char* key_of(const ShaderRecord* record) {
    return record ? record->key.c_str() : "-";
}

VkShaderStageFlagBits stage_bit(const ShaderRecord& record) {
    switch (record.stage) {
    case ShaderStage::vertex:
        return VK_SHADER_STAGE_VERTEX_BIT;
    case ShaderStage::fragment:
        return VK_SHADER_STAGE_FRAGMENT_BIT;
    default:
        return VK_SHADER_STAGE_COMPUTE_BIT;
    }
}

// A packed-float target has no alpha of its own: blending reads its
// destination alpha as 1.
uint32_t opaque_destination_alpha(uint32_t factor) {
    switch (factor) {
    case VK_BLEND_FACTOR_DST_ALPHA:
        // With destination alpha at 1, the factor DST_ALPHA becomes ONE, and ONE_MINUS_DST_ALPHA
        // becomes 1 - 1, so ZERO.
        return VK_BLEND_FACTOR_ONE;
    case VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA:
    case VK_BLEND_FACTOR_SRC_ALPHA_SATURATE:
        return VK_BLEND_FACTOR_ZERO;
    default:
        return factor;
    }
}

bool has_stencil(uint32_t format) {
    return format == VK_FORMAT_S8_UINT || format == VK_FORMAT_D16_UNORM_S8_UINT ||
           format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// The two masks and the reference are copied for completeness: create_graphics_pipeline declares
// them dynamic, so Vulkan ignores the values given here and uses those set in the command buffer.
VkStencilOpState stencil_state(const StencilFace& f) {
    VkStencilOpState s{};
    s.failOp = static_cast<VkStencilOp>(f.fail_op);
    s.passOp = static_cast<VkStencilOp>(f.pass_op);
    s.depthFailOp = static_cast<VkStencilOp>(f.depth_fail_op);
    s.compareOp = static_cast<VkCompareOp>(f.compare_op);
    s.compareMask = f.compare_mask;
    s.writeMask = f.write_mask;
    s.reference = f.reference;
    return s;
}

} // namespace

// Translates the vertex part of a key. All 16 attribute slots and all 16 streams are filled
// whatever the key's count says, so no slot is left stale; vertex_input_descriptions later chooses
// from them with the shader at hand.
GuestVertexState vertex_state_from_key(const PipelineStateKey& key) {
    GuestVertexState state{};
    // The clamp keeps a larger count in the key from reaching past the 16 slots.
    state.attribute_count = std::min<uint32_t>(key.attribute_count, 16);
    for (uint32_t i = 0; i < 16; ++i) {
        const PipelineVertexAttribute& k = key.attributes[i];
        GuestVertexAttribute& a = state.attributes[i];
        a.location = i;
        // A stream past the last real binding or an untranslatable format
        // reads the constant element of the default binding instead.
        const VkFormat format = to_vk_vertex_format(k.format);
        a.binding = k.stream;
        // Stream 14 keeps its translated format, while stream 15 gets VK_FORMAT_UNDEFINED even
        // when the format itself could be translated.
        a.format = k.stream <= kMaxStreamBinding ? format : VK_FORMAT_UNDEFINED;
        a.offset = k.relative_offset;
        // Slots at or past the attribute count get class 0, so leftover formats in the key do not
        // influence the shader module chosen with these classes.
        state.attribute_int_classes[i] =
            i < state.attribute_count ? vertex_format_int_class(k.format) : 0;
    }
    state.stream_count = 16;
    // Stream b becomes binding b. A divisor of 0 advances it per vertex, a nonzero one per
    // instance.
    for (uint32_t b = 0; b < 16; ++b)
        state.streams[b] = {b, key.streams[b].stride,
                            key.streams[b].divisor != 0 ? uint32_t(VK_VERTEX_INPUT_RATE_INSTANCE)
                                                        : uint32_t(VK_VERTEX_INPUT_RATE_VERTEX)};
    state.topology = to_vk_topology(key.primitive);
    return state;
}

void vertex_input_from_key(const PipelineStateKey& key, const ShaderRecord* vertex,
                           std::vector<VkVertexInputAttributeDescription>& attributes,
                           std::vector<VkVertexInputBindingDescription>& bindings) {
    // Callers may hand in vectors they used before; old contents are dropped first.
    attributes.clear();
    bindings.clear();
    vertex_input_descriptions(vertex_state_from_key(key), vertex, attributes, bindings);
}

// Translates the blend, depth, stencil, polygon and multisample parts of a key.
// Create_graphics_pipeline adjusts the result further, because the attachment formats it depends
// on are not looked at here.
FixedFunctionState fixed_state_from_key(const PipelineStateKey& key) {
    FixedFunctionState f{};
    for (uint32_t i = 0; i < 8; ++i) {
        const BlendRecord& b = key.blend[i];
        BlendAttachment& a = f.attachments[i];
        a.blend_enable = key.color.blend_enable[i] != 0;
        a.src_color_factor = to_vk_blend_factor(b.src_color);
        a.dst_color_factor = to_vk_blend_factor(b.dst_color);
        a.src_alpha_factor = to_vk_blend_factor(b.src_alpha);
        a.dst_alpha_factor = to_vk_blend_factor(b.dst_alpha);
        a.color_op = to_vk_blend_op(b.color_equation);
        a.alpha_op = to_vk_blend_op(b.alpha_equation);
        // Only the four channel bits are kept; higher bits would not be valid colour write flags
        // for Vulkan.
        a.write_mask = key.channel_mask.mask[i] & 0xF;
    }
    const DepthStencilRecord& ds = key.depth_stencil;
    DepthStencilBlock& d = f.depth_stencil;
    d.depth_test = ds.depth_test != 0;
    d.depth_write = ds.depth_write != 0;
    d.stencil_test = ds.stencil_test != 0;
    // An equality test against depth the same draw does not write would
    // fail on the precision lost between passes.
    d.depth_compare_op = ds.depth_func == kNvnDepthEqual && !ds.depth_write
                             ? uint32_t(VK_COMPARE_OP_LESS_OR_EQUAL)
                             : to_vk_compare_op(ds.depth_func);
    StencilFace* faces[2] = {&d.front, &d.back};
    for (int i = 0; i < 2; ++i) {
        StencilFace& s = *faces[i];
        s.fail_op = to_vk_stencil_op(ds.fail_op[i]);
        s.pass_op = to_vk_stencil_op(ds.pass_op[i]);
        s.depth_fail_op = to_vk_stencil_op(ds.depth_fail_op[i]);
        s.compare_op = to_vk_compare_op(ds.stencil_func[i]);
        // Masks and reference are fixed placeholders, since the pipeline takes all three as
        // dynamic state. That way draws differing only in them can share one pipeline.
        s.compare_mask = 0xFF;
        s.write_mask = 0xFF;
        s.reference = 0;
    }
    // The flag does not alter the compare operation; it makes create_graphics_pipeline enable
    // depth bias even when the key asks for no polygon offset.
    d.slack = needs_depth_compare_slack(ds) ? 1 : 0;
    const uint32_t mode = key.polygon.polygon_mode;
    f.polygon_mode = mode == 0   ? VK_POLYGON_MODE_POINT
                     : mode == 1 ? VK_POLYGON_MODE_LINE
                                 : VK_POLYGON_MODE_FILL;
    f.cull_mode = to_vk_cull_mode(key.polygon.cull_face);
    f.front_face =
        key.polygon.front_face == 0 ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
    // Bits 0, 1 and 2 enable the offset for points, lines and fill. Offset_enables of 4 with mode
    // 2 gives 4 >> 2 & 1 = 1, while mode 1 gives 2 & 1 = 0. Modes above 2 use the fill bit, in
    // step with the polygon mode chosen above.
    f.depth_bias_enable = (key.polygon.offset_enables >> std::min<uint32_t>(mode, 2) & 1) != 0;
    f.depth_clamp_enable = key.depth_clamp != 0;
    f.alpha_to_coverage_enable = key.alpha_to_coverage != 0;
    return f;
}

// Builds one pipeline from a finished description, without reading or filling the map;
// lookup_or_create does the caching. The create info refers to local structures and to the vectors
// in `d`, so all of them must stay in place until the Vulkan call returns. Failure is counted,
// logged and returned as null.
VkPipeline create_graphics_pipeline(const GraphicsPipelineDescription& d) {
    PipelineMap& map = pipeline_map();
    const FixedFunctionState& f = d.fixed;

    // Stages.
    VkPipelineShaderStageCreateInfo stages[2]{};
    uint32_t stage_count = 0;
    // The mask goes to the fragment module, so that it can be fitted to this vertex shader.
    const uint32_t unwritten = unwritten_input_mask(d.vertex, d.fragment);
    if (d.vertex) {
        VkPipelineShaderStageCreateInfo& s = stages[stage_count++];
        s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        s.stage = stage_bit(*d.vertex);
        // When one record serves both stages, both requests pass the same classes and the same
        // mask, and so ask for the same module variant. With separate records the vertex stage
        // gets only the classes and the fragment stage only the mask.
        s.module =
            get_shader_module(*d.vertex, d.vertex_classes, d.vertex == d.fragment ? unwritten : 0);
        s.pName = "main";
    }
    if (d.fragment) {
        VkPipelineShaderStageCreateInfo& s = stages[stage_count++];
        s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        s.stage = stage_bit(*d.fragment);
        s.module = get_shader_module(
            *d.fragment, d.vertex == d.fragment ? d.vertex_classes : nullptr, unwritten);
        s.pName = "main";
    }

    VkPipelineVertexInputStateCreateInfo vertex_input{};

    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertex_input.vertexBindingDescriptionCount = static_cast<uint32_t>(d.bindings.size());
    vertex_input.pVertexBindingDescriptions = d.bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<uint32_t>(d.attributes.size());
    vertex_input.pVertexAttributeDescriptions = d.attributes.data();

    VkPipelineInputAssemblyStateCreateInfo assembly{};

    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = static_cast<VkPrimitiveTopology>(d.topology);

    VkPipelineViewportStateCreateInfo viewport{};

    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Counts are given without rectangles, because viewport and scissor are dynamic; exactly one
    // of each must be set before drawing.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineViewportDepthClipControlCreateInfoEXT clip{};
    clip.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT;
    // Depth then runs from -w to w in clip space: with a viewport depth range of 0 to 1, z/w of -1
    // lands at 0 and z/w of 0 at 0.5. The structure is chained only when the clip z patch is off,
    // so the two are not used together.
    clip.negativeOneToOne = VK_TRUE;
    if (depth_clip_control_enabled() && !clip_z_patch_enabled()) viewport.pNext = &clip;

    VkPipelineRasterizationStateCreateInfo raster{};

    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = static_cast<VkPolygonMode>(f.polygon_mode);
    raster.cullMode = f.cull_mode;
    raster.frontFace = static_cast<VkFrontFace>(f.front_face);
    // Vulkan allows depth clamping only if the device was created with that feature, so without it
    // the request is dropped.
    raster.depthClampEnable = f.depth_clamp_enable && enabled_device_features().depthClamp;
    // Slack needs the bias enabled as well; the amounts are dynamic and have to be set while
    // recording.
    raster.depthBiasEnable = f.depth_bias_enable != 0 || f.depth_stencil.slack != 0;
    raster.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo multisample{};

    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // A sample count of 0 means an unsampled target here and becomes 1, as Vulkan has no zero
    // count.
    multisample.rasterizationSamples =
        static_cast<VkSampleCountFlagBits>(d.samples == 0 ? 1 : d.samples);
    if (f.alpha_to_coverage_enable) {
        const bool off = alpha_to_coverage_disabled();
        multisample.alphaToCoverageEnable = !off;
        render_log("nvn/vk: alpha to coverage%s: fs %s", off ? " (off)" : "", key_of(d.fragment));
    }

    // Format 0 is VK_FORMAT_UNDEFINED. Without an attachment the depth and stencil tests are
    // forced off, whatever the key's state says.
    const bool depth_attachment = d.depth_stencil_format != 0;
    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    depth.depthTestEnable = depth_attachment && f.depth_stencil.depth_test;
    depth.depthWriteEnable = depth_attachment && f.depth_stencil.depth_write;
    depth.depthCompareOp = static_cast<VkCompareOp>(f.depth_stencil.depth_compare_op);
    depth.stencilTestEnable = depth_attachment && f.depth_stencil.stencil_test;
    depth.front = stencil_state(f.depth_stencil.front);
    depth.back = stencil_state(f.depth_stencil.back);

    // The blend and format arrays hold eight entries, so a larger count must not get through to
    // the loops.
    const uint32_t color_count = std::min<uint32_t>(d.color_count, 8);
    VkPipelineColorBlendAttachmentState blends[8]{};
    for (uint32_t i = 0; i < color_count; ++i) {
        const BlendAttachment& a = f.attachments[i];
        VkPipelineColorBlendAttachmentState& b = blends[i];
        b.blendEnable = a.blend_enable != 0;
        b.srcColorBlendFactor = static_cast<VkBlendFactor>(a.src_color_factor);
        b.dstColorBlendFactor = static_cast<VkBlendFactor>(a.dst_color_factor);
        b.colorBlendOp = static_cast<VkBlendOp>(a.color_op);
        b.srcAlphaBlendFactor = static_cast<VkBlendFactor>(a.src_alpha_factor);
        b.dstAlphaBlendFactor = static_cast<VkBlendFactor>(a.dst_alpha_factor);
        b.alphaBlendOp = static_cast<VkBlendOp>(a.alpha_op);
        b.colorWriteMask = a.write_mask & 0xF;
        // Bit i of the mask stands for attachment i: a mask of 2 changes the factors of attachment
        // 1 alone. The blend operations and the write mask stay as they were.
        if ((d.r11g11b10_mask >> i & 1) && !r11g11b10_raw()) {
            b.srcColorBlendFactor =
                static_cast<VkBlendFactor>(opaque_destination_alpha(b.srcColorBlendFactor));
            b.dstColorBlendFactor =
                static_cast<VkBlendFactor>(opaque_destination_alpha(b.dstColorBlendFactor));
            b.srcAlphaBlendFactor =
                static_cast<VkBlendFactor>(opaque_destination_alpha(b.srcAlphaBlendFactor));
            b.dstAlphaBlendFactor =
                static_cast<VkBlendFactor>(opaque_destination_alpha(b.dstAlphaBlendFactor));
        }
    }
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = color_count;
    blend.pAttachments = blends;

    static constexpr VkDynamicState kDynamic[] = {
        VK_DYNAMIC_STATE_VIEWPORT,
        VK_DYNAMIC_STATE_SCISSOR,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
        VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_DEPTH_BIAS,
    };
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    // Must equal the number of entries in kDynamic; a state added to the list without raising this
    // count would be left static.
    dynamic.dynamicStateCount = 7;
    dynamic.pDynamicStates = kDynamic;

    VkFormat color_formats[8]{};
    for (uint32_t i = 0; i < color_count; ++i)
        color_formats[i] = static_cast<VkFormat>(d.color_formats[i]);
    const VkFormat ds_format = static_cast<VkFormat>(d.depth_stencil_format);
    VkPipelineRenderingCreateInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering.colorAttachmentCount = color_count;
    rendering.pColorAttachmentFormats = color_formats;
    // A stencil-only format has no depth aspect, so it must not be named as a depth format.
    rendering.depthAttachmentFormat =
        ds_format == VK_FORMAT_S8_UINT ? VK_FORMAT_UNDEFINED : ds_format;
    // Every stencil-carrying format names its stencil too: the pass attaches
    // the stencil aspect of such an image, and the formats must agree.
    rendering.stencilAttachmentFormat = has_stencil(ds_format) ? ds_format : VK_FORMAT_UNDEFINED;

    VkGraphicsPipelineCreateInfo info{};

    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // Both hooks must be set and the mode hook must answer true; otherwise the pipeline is made
    // for dynamic rendering. The pass that draws with it has to be begun in the same manner, as
    // Vulkan does not let the two be mixed.
    const bool render_pass_objects = map.render_pass.render_pass_objects_mode &&
                                     map.render_pass.render_pass_objects_mode() &&
                                     map.render_pass.get_render_pass;
    if (render_pass_objects) {
        info.renderPass = map.render_pass.get_render_pass(color_count, color_formats, ds_format);
        info.subpass = 0;
    } else {
        info.pNext = &rendering;
    }
    // A pipeline used with descriptor buffers has to carry this flag at creation, so it follows
    // the layout.
    if (d.layout && d.layout->uses_descriptor_buffers())
        info.flags |= VK_PIPELINE_CREATE_DESCRIPTOR_BUFFER_BIT_EXT;
    info.stageCount = stage_count;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = d.layout ? d.layout->layout : VK_NULL_HANDLE;

    VkPipeline pipeline = VK_NULL_HANDLE;
    bool ok = false;
    bool modules = true;
    // One missing module is enough to skip the Vulkan call, which would not accept a null shader
    // module.
    for (uint32_t i = 0; i < stage_count; ++i) modules &= stages[i].module != VK_NULL_HANDLE;
    if (modules && info.layout && vkCreateGraphicsPipelines) {
        const VkPipelineCache cache = get_pipeline_cache();
        const uint64_t t0 = nx::os::monotonic_ns();
        const VkResult result =
            vkCreateGraphicsPipelines(vk_device(), cache, 1, &info, nullptr, &pipeline);
        // The time covers the driver call alone, and is noted for failed creations too.
        note_pipeline_creation(nx::os::monotonic_ns() - t0);
        ok = result == VK_SUCCESS && pipeline;
        // A lost device is handled apart from an ordinary failure, because no later creation on it
        // could succeed.
        if (result == VK_ERROR_DEVICE_LOST) stop_on_gpu_hang("vkCreateGraphicsPipelines");
    }
    // Counts attempts, including those that never reached Vulkan for want of a module, a layout or
    // the function, so failures are a subset of creations.
    ++map.stats.creations;
    if (!ok) {
        ++map.stats.failures;
        render_log("nvn/vk: pipeline for %s + %s failed", key_of(d.vertex), key_of(d.fragment));
        return VK_NULL_HANDLE;
    }
    return pipeline;
}

namespace {

// Logs the shader pair before the pipeline is created, so a pair that fails later is in the log as
// well. The input list follows only the first time a vertex shader is seen; later pipelines with
// the same shader may have other formats, which are not listed.
void trace_creation(PipelineMap& map, const PipelineStateKey& key,
                    const GraphicsPipelineDescription& d) {
    render_log("nvn/vk: new pipeline vs %s fs %s", key_of(d.vertex), key_of(d.fragment));
    if (!d.vertex || !map.traced_inputs.insert(d.vertex).second) return;
    const uint32_t count = std::min<uint32_t>(key.attribute_count, 16);
    std::string inputs;
    for (const VkVertexInputAttributeDescription& in : d.attributes) {
        PipelineVertexAttribute a{};
        // Locations beyond the key's count print as zeros rather than leftover key contents.
        if (in.location < count) a = key.attributes[in.location];
        char part[64];
        // Format 0x1f from stream 0 at offset 12 in location 2 prints as " 2:1f/s0+12".
        std::snprintf(part, sizeof part, " %u:%x/s%u+%u", in.location, a.format, a.stream,
                      a.relative_offset);
        inputs += part;
    }
    render_log("nvn/vk: vs %s inputs (location:format/stream+offset)%s", key_of(d.vertex),
               inputs.c_str());
}

// Finds the pipeline for a key, or creates and stores it. On a hit `layout`, `vertex_state` and
// `fixed` are not looked at, so they must follow from the key: two requests with equal keys and
// different layouts would share the first one's pipeline.
VkPipeline lookup_or_create(const PipelineStateKey& key, const DescriptorLayoutRecord& layout,
                            const GuestVertexState* vertex_state, const FixedFunctionState* fixed) {
    PipelineMap& map = pipeline_map();
    ++map.stats.lookups;
    // Consecutive draws often repeat their state, and this comparison saves them the hash and the
    // bucket search.
    if (map.last && same_key(map.last->first, key)) {
        ++map.stats.last_hits;
        return map.last->second;
    }
    if (auto it = map.pipelines.find(key); it != map.pipelines.end()) {
        ++map.stats.map_hits;
        map.last = &*it;
        return it->second;
    }

    GraphicsPipelineDescription d;
    d.vertex = key.vertex();
    d.fragment = key.fragment();
    // The key is translated only when the caller brought no state of its own. Both possible
    // sources outlive the creation below, which matters because `d.vertex_classes` points into the
    // chosen one.
    const GuestVertexState from_key =
        vertex_state ? GuestVertexState{} : vertex_state_from_key(key);
    const GuestVertexState& state = vertex_state ? *vertex_state : from_key;
    d.vertex_classes = state.attribute_int_classes;
    vertex_input_descriptions(state, d.vertex, d.attributes, d.bindings);
    d.topology = state.topology;
    d.fixed = fixed ? *fixed : fixed_state_from_key(key);
    d.color_count = key.color_count;
    std::memcpy(d.color_formats, key.color_formats, sizeof d.color_formats);
    d.depth_stencil_format = key.depth_stencil_format;
    d.r11g11b10_mask = key.r11g11b10_mask;
    d.samples = key.samples;
    d.layout = &layout;
    if (trace_pipelines()) trace_creation(map, key, d);

    const VkPipeline pipeline = create_graphics_pipeline(d);
    // A null result is stored too, so a key that failed once returns null from then on without
    // another attempt, unlike a failed compute pipeline.
    auto [it, added] = map.pipelines.emplace(key, pipeline);
    map.last = &*it;
    return pipeline;
}

// Runs before the lookup, hence on hits as well as misses, so a check can compare the caller's
// state with the key for each such request. A null `fixed` means the caller supplied vertex state
// only.
void run_producer_check(const PipelineStateKey& key, const GuestVertexState* vertex_state,
                        const FixedFunctionState* fixed) {
    if (ProducerCheck check = pipeline_map().producer_check) check(key, vertex_state, fixed);
}

} // namespace

// Everything is derived from the key here, so there is no caller state for the producer check to
// compare.
VkPipeline GetGraphicsPipeline(const PipelineStateKey& key, const DescriptorLayoutRecord& layout) {
    return lookup_or_create(key, layout, nullptr, nullptr);
}

VkPipeline GetGraphicsPipeline(const PipelineStateKey& key, const DescriptorLayoutRecord& layout,
                               const GuestVertexState& vertex_state) {
    run_producer_check(key, &vertex_state, nullptr);
    return lookup_or_create(key, layout, &vertex_state, nullptr);
}

VkPipeline GetGraphicsPipeline(const PipelineStateKey& key, const DescriptorLayoutRecord& layout,
                               const GuestVertexState& vertex_state,
                               const FixedFunctionState& fixed) {
    run_producer_check(key, &vertex_state, &fixed);
    return lookup_or_create(key, layout, &vertex_state, &fixed);
}

void set_pipeline_producer_check(ProducerCheck check) {
    pipeline_map().producer_check = check;
}

// The hooks are copied and read at each creation; pipelines already in the map keep the form they
// were made with, so the hooks belong before the first request.
void set_pipeline_render_pass_hooks(const PipelineRenderPassHooks& hooks) {
    pipeline_map().render_pass = hooks;
}

// Lets a caller that found the pipeline by itself keep the counters whole: lookups minus both
// kinds of hit remains the number of requests that went on to creation.
void note_graphics_pipeline_hit(bool last_hit) {
    PipelineMap& map = pipeline_map();
    ++map.stats.lookups;
    if (last_hit)
        ++map.stats.last_hits;
    else
        ++map.stats.map_hits;
}

// Returns a copy, which later requests do not change.
GraphicsPipelineStatistics graphics_pipeline_statistics() {
    return pipeline_map().stats;
}

} // namespace nx::nvn
