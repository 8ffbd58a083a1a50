// The bound state that replay builds from recorded commands, the current
// render-target set, and the per-thread capture slots the native fast paths
// read. Bindings persist across lists and submits: the guest sets state once
// and draws with it for many frames.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/cmd/puzzle_draw_record.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/shader/program.h"

#include "nx/nvn/vulkan/vulkan_headers.h"

#include "nx/nvn/cmd/target_set.h" // the render-target set, shared with the clears

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nx::nvn {

inline constexpr uint32_t kReplayStages = 6;
inline constexpr uint32_t kUniformSlots = 18;
inline constexpr uint32_t kStorageSlots = 16;
inline constexpr uint32_t kTextureSlots = 32;
inline constexpr uint32_t kImageSlots = 16;
inline constexpr uint32_t kVertexBufferSlots = 16;
inline constexpr uint32_t kBlendTargets = 8;

struct BufferRange {
    uint64_t address = 0; // GPU address
    uint64_t size = 0;
};

struct BlendTargetState {
    uint32_t target = 0;
    uint8_t state[24] = {};
};

struct ReplayState {
    uint64_t program = 0;
    std::vector<const ShaderRecord*> graphics_stages; // vertex and fragment only
    const ShaderRecord* compute = nullptr;
    // Stage bits bound from a program one of whose stages did not resolve.
    uint32_t unresolved_stage_bits = 0;
    BufferRange uniform[kReplayStages][kUniformSlots] = {};
    BufferRange storage[kReplayStages][kStorageSlots] = {};
    uint64_t textures[kReplayStages][kTextureSlots] = {};
    uint64_t images[kReplayStages][kImageSlots] = {};
    BufferRange vertex_buffers[kVertexBufferSlots] = {};
    uint64_t texture_pool = 0;
    uint64_t sampler_pool = 0;
    std::vector<uint8_t> vertex_attributes; // 12-byte records
    std::vector<uint8_t> vertex_streams;    // 8-byte records
    BlendTargetState blend[kBlendTargets] = {};
    uint8_t color_state[16] = {};
    uint8_t channel_mask[8] = {};
    uint8_t depth_stencil[32] = {};
    uint64_t depth_stencil_extra = 0;
    uint8_t polygon_state[16] = {};
    float blend_color[4] = {};
    int32_t viewport[4] = {};
    bool viewport_set = false;
    int32_t scissor[4] = {};
    bool scissor_set = false;
    float depth_near = 0.0f;
    float depth_far = 1.0f;
    bool rasterizer_discard = false;
    bool render_enable = true;
    bool multisample_enable = false;
    // Stencil values, polygon offset, depth bounds and clamp (ops 31 to 36),
    // as the command recording's own replay applies them; the last of the
    // fixed-function state.
    DepthStencilReplayState depth_stencil_values;
};

// The process's one replay state; only the replaying thread touches it.
// Inline: every uniform read and draw asks for it.
ReplayState* new_replay_state();
inline ReplayState& replay_state() {
    static ReplayState* const state = new_replay_state();
    return *state;
}

// The vertex stream that carries per-instance data: the stream and byte
// offset of the first vertex attribute, with that stream's stride as its
// value (stream -1: no attribute).
struct InstanceStreamInput {
    int32_t stream = -1;
    uint32_t offset = 0;
    uint32_t value = 0;
};
// Inline: the vertex-c3 chain asks it on every draw.
inline InstanceStreamInput instance_stream_input(const ReplayState& state) {
    const auto u32_at = [](const std::vector<uint8_t>& bytes, size_t offset) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    };
    InstanceStreamInput input;
    if (state.vertex_attributes.size() < 12) return input;
    input.offset = u32_at(state.vertex_attributes, 4);
    const uint32_t stream = u32_at(state.vertex_attributes, 8);
    if (stream >= kVertexBufferSlots) return input;
    input.stream = static_cast<int32_t>(stream);
    if (state.vertex_streams.size() >= 8 * (size_t{stream} + 1))
        input.value = u32_at(state.vertex_streams, 8 * stream);
    return input;
}

// The render targets of the submission being replayed: TargetSet.
inline constexpr size_t kTargetDescriptionSize = 46;

// The capture slots, one set per replaying thread; a slot is all zero when
// invalid.
struct InstanceCapture {
    uint8_t description[344];
    uint64_t pass;
    uint8_t valid;
};
struct OwnedTransformBind {
    uint64_t address;
    uint64_t size;
    uint8_t owned;
};
struct MirrorTransformCapture {
    uint8_t head[72];
    uint64_t address;
    uint64_t size;
    uint32_t kind;
    uint32_t one;
    uint8_t tail[64];
    uint64_t pass;
    uint8_t valid;
};
struct PuzzleCapture {
    uint8_t payload[kPuzzlePalettePayloadBytes];
    uint8_t valid;
};
struct PuzzleRecordCapture {
    uint8_t record[sizeof(PuzzleDrawRecord)];
    uint64_t address;
    uint64_t size;
    uint8_t valid;
};
struct FastPathCaptures {
    InstanceCapture instance;          // "3C9R"
    OwnedTransformBind owned;          // every uniform bind at stage 0, slot 0
    MirrorTransformCapture transform;  // "R30C"
    PuzzleCapture puzzle;              // "P51R"
    PuzzleRecordCapture puzzle_record; // "R02B"
    int8_t translation_qa;             // -1 unread, else VORELIN_C02_TRANSLATION_QA
};
// The calling thread's slots.
FastPathCaptures& fast_path_captures();

// Applies one record to the replay state; draws and dispatches reach the
// draw hooks with the command buffer.
void replay_command(VkCommandBuffer command_buffer, const Cmd& cmd, const CmdList& list,
                    TargetSet& targets);

// Host bytes of a GPU address, null when no pool maps it.
void* gpu_address_to_host(uint64_t gpu_address);

// What replay needs of higher layers; each may be null.
struct ReplayHooks {
    void (*draw)(VkCommandBuffer, const Cmd&, const CmdList&, TargetSet&, bool indexed);
    void (*dispatch)(VkCommandBuffer, const Cmd&, const CmdList&, TargetSet&);
    // The thread's replay pass of the fast paths (0: none).
    uint64_t (*replay_pass)();
    // Bytes the replay wrote into guest memory (CPU skinning listens).
    void (*buffer_updated)(uint64_t gpu_address, const void* host, uint64_t size);
    // The deferred-bind values the submission snapshot holds for the key:
    // how many u64 words, written through `words` (null: none).
    size_t (*deferred_snapshot)(uint64_t key, const uint64_t** words);
    // Draws done so far, and the time the current submit started (ns).
    uint64_t (*draws_done)();
    uint64_t (*submit_start_ns)();
};
void set_replay_hooks(const ReplayHooks& hooks);
// Where program stage records come from (tests set their own; null: the
// program records).
void set_program_shaders_source(const ProgramShaders* (*source)(uint64_t));

struct ReplayCounters {
    uint64_t owned_replay, unqualified_replay, update_clears, deferred_clears;
    uint64_t program_binds_logged, uub_lines, reports_written, reported_types;
    uint64_t writes_skipped; // payloads and reports that did not fit their pool
};
ReplayCounters replay_counters();

// SetRenderTargets into the submission's target set: the count, colour
// addresses a0..a7 and depth a8 from the command, the description from a payload of exactly 46
// bytes, or of 176 bytes with the mask word "TGT1"; otherwise an all-zero description.
void set_render_targets(TargetSet& targets, const Cmd& cmd, const CmdList& list);

// The stage's buffer bindings in the 4,096-byte layout the native material
// code reads (kind 3: uniform and storage, kind 2 and others: storage at
// their own offsets); returns the record.
inline constexpr size_t kBindingSnapshotSize = 4096;
uint8_t* snapshot_buffer_bindings(uint8_t* record, uint32_t kind, uint32_t stage);

// Which command buffer has the descriptor buffers bound, per submission.
// The epoch starts at 1, so that a zeroed cache slot is never current.
struct DescriptorBufferBinding {
    uint64_t epoch = 1;
    VkCommandBuffer bound = VK_NULL_HANDLE;
};
DescriptorBufferBinding& descriptor_buffer_binding();
void reset_descriptor_buffer_binding();
void forget_descriptor_buffer_binding(VkCommandBuffer command_buffer);

// FNV-1a 64 of the key's eight bytes, as the submission snapshot is hashed.
uint64_t deferred_bind_hash(uint64_t key);

} // namespace nx::nvn
