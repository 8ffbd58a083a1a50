// Pipeline templates: a snapshot, taken at one block draw, of everything that
// draw depends on, valid for the rest of its render pass, and the instanced
// variant prepared from it. Block-draw batching matches later draws against
// these templates and draws the matching ones as instances of the variant.
// Replaying thread only.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/target_set.h"
#include "nx/nvn/draw/descriptor_payload.h"
#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/draw/producer_checks.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::nvn {

struct ShaderRecord;

inline constexpr uint32_t kTemplateSlots = 8192;
inline constexpr uint32_t kTemplateVertexStreams = 15; // streams 0..14
inline constexpr uint64_t kCapturedUniformLimit = 65536;

// Guest bytes as a template saw them. The copy is empty when the bytes were
// not taken.
struct CapturedRange {
    uint64_t address = 0;
    uint64_t size = 0;
    std::vector<uint8_t> bytes;
    // Still mapped, equal to the copy and outside compute output (an empty
    // range always is).
    bool unchanged() const;
};

// The draw's vertex-stream bindings as its geometry step made them.
struct TemplateVertexStreams {
    uint32_t used_mask = 0; // streams 0..14
    VkBuffer buffers[kTemplateVertexStreams] = {};
    VkDeviceSize offsets[kTemplateVertexStreams] = {};
};

struct TemplateIndexBinding {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    uint32_t index_type = VK_INDEX_TYPE_UINT16;
};

// One uniform-buffer binding of a draw, in the enumeration order of the
// material plan (or of the reflection).
struct TemplateUniformBinding {
    int32_t stage = 0; // replay-state stage: 0 vertex, 1 fragment
    int32_t slot = -1; // uniform slot, -1 none
    uint32_t set = 0;
    uint32_t binding = 0;
    bool used = false;
    bool per_instance = false; // carries the draw's 64-byte transform
};

// What a block draw hands the capture and the batching step.
struct TemplateDraw {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    const TargetSet* targets = nullptr;
    uint32_t primitive = 0; // NVN draw mode
    bool indexed = false;
    const Cmd* draw = nullptr;
    const ShaderStageList* stages = nullptr;
    const ShaderRecord* vertex = nullptr;
    const ShaderRecord* fragment = nullptr;
    const PipelineLayoutRecord* layout = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const TemplateVertexStreams* streams = nullptr;
    TemplateIndexBinding index{};
    uint32_t texture_status = 0;
    bool quads = false;
};

// The flush's stored state of a draw.
struct TowerPacket {
    DepthStencilDynamic record;
    float blend_constants[4];
    float viewport[4];
    float depth_range[2];
    int32_t scissor[4];
    uint8_t viewport_default;
    uint8_t scissor_default;
    uint32_t index_count;
    int32_t vertex_offset;
    uint32_t color_mask; // colour-slot bits, 0x100 with depth or stencil writes
};

// The draw's resource summary: per-stage binding masks and three flags.
struct TemplateResourceSummary {
    uint32_t texture_mask[2] = {}; // vertex, fragment
    uint32_t image_mask[2] = {};
    uint32_t storage_mask[2] = {};
    bool unsupported = false;
    bool storage_sourced = false; // buffers bound as storage buffers
    bool images = false;
};

struct Template {
    std::atomic<uint8_t> state{0}; // 0 empty or being captured, 1 valid
    uint64_t hash = 0;
    // Validity stamps.
    uint64_t epoch = 0, upload_generation = 0, pass_serial = 0;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    TargetSet targets{};
    uint32_t primitive = 0;
    bool indexed = false;
    Cmd draw{};
    const PipelineLayoutRecord* layout = nullptr;
    ShaderStageList stages;
    std::vector<uint8_t> vertex_attributes, vertex_streams;
    // The replay state's bindings of stages 0 and 1.
    uint64_t program = 0;
    BufferRange storage[2][kStorageSlots] = {};
    uint64_t textures[2][kTextureSlots] = {};
    uint64_t images[2][kImageSlots] = {};
    BufferRange vertex_buffers[kVertexBufferSlots] = {};
    uint64_t texture_pool = 0, sampler_pool = 0;
    std::vector<uint8_t> fixed; // the fixed-function block (fixed_function_block)
    TemplateResourceSummary summary;
    // The draw's uniform-buffer bindings as enumerated (a function of the
    // stages and the layout), and the ranges of the used ones, in binding
    // order, the instance binding left out.
    std::vector<TemplateUniformBinding> uniform_bindings;
    std::vector<CapturedRange> uniforms;
    BufferRange uniform_buffers[2][kUniformSlots] = {};
    // The instance binding: its index in the enumeration (-1 none), its
    // address word and its record.
    int32_t instance_index = -1;
    uint64_t instance_address = 0;
    TemplateUniformBinding instance_binding{};
    // Descriptor values, or the four sets bound when the layout has none.
    bool no_descriptor_values = true;
    std::vector<CompactDescriptorValue> descriptor_values;
    VkDescriptorSet descriptor_sets[kLayoutSets] = {};
    TemplateVertexStreams streams{};
    TemplateIndexBinding index_binding{};
    std::vector<CapturedRange> vertex_ranges; // one per used stream
    CapturedRange index_range;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// What a capture prepares for batching, beside its template: one per slot.
struct PreparedVariant {
    bool ready = false;
    const ShaderRecord* variant = nullptr; // null: the draw is batched without one
    VkPipeline pipeline = VK_NULL_HANDLE;
    uint64_t capture_stamp = 0;
    bool has_tower_packet = false;
    TowerPacket tower{};
};

// The process's tables (8,192 entries each).
Template& template_slot(uint32_t slot);
PreparedVariant& prepared_variant(uint32_t slot);

struct AdmissionEntry {
    uint64_t hash = 0, epoch = 0, pass_serial = 0, upload_generation = 0;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    uint8_t state = 0; // 0 empty, 1 seen once, 2 admitted
};
AdmissionEntry& admission_entry(uint32_t slot);

// The state epoch: a template captured in an older one never matches. Starts
// at 1; changed at every submit start, dispatch, clear or copy and target
// reset.
uint64_t batching_state_epoch();
void change_batching_epoch();

// The current template: the slot of the last capture attempt, -1 when it
// chose none.
int32_t current_template();

struct TemplateCounters {
    uint64_t attempts, evictions, early_vertex_refusals;
    uint64_t refused_rendering, refused_textures, refused_layout, refused_storage, refused_values,
        refused_uniforms, refused_vertex, refused_index;
    uint64_t captures;
    uint64_t considered, skipped, eligible, collisions;
    uint64_t after_capture, template_refused, shape, order_sensitive, matrix_size, no_variant;
};
TemplateCounters& template_counters();

// The template key of a draw (64-bit wrapping arithmetic).
uint64_t template_key_hash(const ShaderRecord* vertex, const ShaderRecord* fragment,
                           const PipelineLayoutRecord* layout, uint32_t primitive, bool indexed,
                           const Cmd& draw);
// The slot for a hash: the first of its set of four with that hash, else the
// first not live, else the home slot.
uint32_t choose_template_slot(uint64_t hash);
// Live: valid, of the current state epoch and of the current pass.
bool template_is_live(const Template& t);

// A candidate draw that did not join a batch.
void capture_template(const TemplateDraw& draw);
// Right after the capture attempt: checks the shape and state, finds the
// variant and prepares its pipeline. `request` is the pipeline request the
// draw made, asked again with the variant in the vertex shader's place.
void prepare_template_instancing(const TemplateDraw& draw, const DrawPipelineRequest& request);

// Depth-tested draws whose result does not depend on their order, drawn
// into `color_count` colour targets.
bool state_is_order_insensitive(uint32_t color_count);

// The comparisons of a later draw with a template. The uniforms' takes the
// template's enumeration: the draw has the template's stages and layout.
bool compare_template_uniforms(const TemplateDraw& draw, const Template& t);
bool same_draw_command(const Cmd& a, const Cmd& b);
bool same_byte_vectors(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
bool same_stage_lists(const ShaderStageList& a, const ShaderStageList& b);

// The replay state's bytes from the blend states to the last dynamic value;
// a multiple of four bytes.
const uint8_t* fixed_function_block(const ReplayState& state);
uint8_t* fixed_function_block(ReplayState& state);
size_t fixed_function_block_size();

// The flush's state of the current draw.
void build_tower_packet(TowerPacket& out, const ReplayState& state, const Cmd& draw,
                        uint32_t color_count, uint32_t pass_width, uint32_t pass_height);

// The 64-byte per-instance record of the current draw for a template: the
// bytes of the instance binding's uniform buffer; false when they are not
// available.
bool extract_template_instance(const Template& t, uint8_t out[64]);

// The enumerated uniform-buffer bindings of a draw; false when the
// enumeration failed.
bool visit_uniform_bindings(const TemplateDraw& draw, std::vector<TemplateUniformBinding>& out);

// Guest bytes through their memory pool: the host pointer of [address,
// address + size), null unless the whole range lies in the pool.
const uint8_t* mapped_guest_range(uint64_t address, uint64_t size);
// Compute output wrote into the range.
bool range_in_compute_output(const void* host, uint64_t size);

// What the capture takes from the draw path and the material code; unset
// members take the defaults (the material plans and the material writer's
// output, the render-pass serial).
struct TemplateHooks {
    bool (*visit_uniform_bindings)(const TemplateDraw& draw,
                                   std::vector<TemplateUniformBinding>& out);
    TemplateResourceSummary (*resource_summary)(const TemplateDraw& draw);
    // The per-draw descriptor snapshot: valid flag, values and bound sets.
    bool (*descriptor_snapshot)(std::vector<CompactDescriptorValue>& values,
                                VkDescriptorSet (&sets)[kLayoutSets]);
    bool (*pass_open)();
    uint64_t (*pass_serial)();
    VkExtent2D (*pass_extent)();
};
void set_template_hooks(const TemplateHooks& hooks);
const TemplateHooks& template_hooks();

namespace testing {
// Empties the tables and counters (between tests).
void reset_templates();
} // namespace testing

} // namespace nx::nvn
