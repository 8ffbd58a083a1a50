// The draw replay: one recorded draw (DrawArrays, DrawElements, or their
// typed packets) turned into Vulkan commands on the replaying thread. It
// decides whether to draw at all, makes the right pass open, links the
// materials and stages the geometry, finds the pipeline, binds only what
// changed since the last draw and records the draw; quads become indexed
// triangles. Diagnostics and the instanced batching of higher layers reach
// in through hooks set by the program's wiring. Replay thread only, under the
// Vulkan mutex.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/target_set.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::nvn {

struct ShaderRecord;
struct DescriptorLayoutRecord;
struct DrawPipelineRequest;
class GpuImage;

// Records the draw; true when a Vulkan draw was recorded (or the draw joined
// a batch). `mode` is the NVN primitive mode, `indexed` true for
// DrawElements.
bool draw(VkCommandBuffer cb, const TargetSet& targets, uint32_t mode, bool indexed,
          const Cmd& cmd);

// The two roads into draw(): the plain command replay's draw hook and the
// command-list replay's typed-packet hook.
void replay_draw_command(VkCommandBuffer cb, const Cmd& cmd, const CmdList& list,
                         TargetSet& targets, bool indexed);
void replay_typed_draw(VkCommandBuffer cb, TargetSet& targets, uint32_t mode, bool indexed,
                       const Cmd& cmd);

// The pass attachment key: recomputed at the next draw.
void forget_pass_attachment_key();

// Draws counted done so far in the process (the diagnostics' draw number).
uint64_t draws_done();
// The draw count NX_DUMP_ON_TARGET last remembered, then 0 (taken after the
// submit).
uint64_t take_dump_on_target_draw();

// One draw as the hooks see it.
struct DrawView {
    const TargetSet* targets;
    uint32_t mode;
    bool indexed;
    const Cmd* command;
    const ShaderRecord* vertex;
    const ShaderRecord* fragment; // null: none
    const std::vector<const ShaderRecord*>* stages;
    const DescriptorLayoutRecord* layout;
    uint64_t draw_number; // draws done, this one included once it is done
    // Filled as the draw gets there, so a hook sees what the draw itself
    // decided on rather than guessing it again: the texture readiness flags
    // (bit 0 uploads or layout changes, bit 1 the deferred clear first), the
    // vertex streams 0..14 the geometry step filled, and the pipeline request
    // (null before the pipeline step; it lives only during the draw's call).
    uint32_t texture_readiness = 0;
    uint32_t used_streams = 0;
    const DrawPipelineRequest* pipeline_request = nullptr;
};

// What the draw asks of higher layers. Null members do nothing (batching:
// never joins; scope: the reflection's answer).
struct DrawReplayHooks {
    // One letter per replayed draw ("D") for the sequence trace.
    void (*sequence_letter)(char letter);
    // NX_SWAP_FS / NX_SKIP_FS; false skips the draw.
    bool (*swap_or_skip_fragment)(const std::vector<const ShaderRecord*>*& stages,
                                  const ShaderRecord*& fragment,
                                  std::vector<const ShaderRecord*>& scratch);
    // Instanced batching: 2 the draw joined a batch, 1 a candidate that did
    // not join, 0 not a candidate. The hook flushes the pending batches that
    // may not stay open.
    int (*try_join_batch)(VkCommandBuffer cb, const DrawView& draw);
    // A candidate that was drawn, for the template capture.
    void (*capture_template)(VkCommandBuffer cb, const DrawView& draw);
    // Whether a shader keeps a pass's attachment barriers valid.
    bool (*shader_in_scope)(const ShaderRecord& shader);

    // Snapshot of colour target 0 (the pass already ended) under `id`.
    void (*snapshot_target)(VkCommandBuffer cb, GpuImage& image, uint64_t id);
    // NX_SNAP_DRAWS lists the draw number.
    bool (*snap_draw_requested)(uint64_t draw);
    // The follow tracer asks for a snapshot of the draw.
    bool (*snap_follow_draw)(const DrawView& draw);
    // Adds a texture's image to the frame dump list.
    void (*add_dump_image)(uint64_t texture_address);
    // Frames presented so far (NX_DUMP_ON_FS's first frame).
    uint64_t (*presented_frames)();

    // NX_GPU_PROFILE: whether it is on, and a mark in the command buffer.
    bool (*profile_enabled)();
    void (*profile_mark)(VkCommandBuffer cb, const char* label);
    // NX_ZERO_DRAWS: an occlusion query around the draw command.
    bool (*zero_draws_enabled)();
    bool (*zero_draws_begin)(VkCommandBuffer cb, const char* label);
    void (*zero_draws_end)(VkCommandBuffer cb);

    // Traces: before the draw command (skinning), and at the end of a drawn
    // draw.
    void (*trace_skin_draw)(const DrawView& draw);
    void (*trace_draw)(const DrawView& draw);
};
void set_draw_replay_hooks(const DrawReplayHooks& hooks);
const DrawReplayHooks& draw_replay_hooks();

// The reflection's scope answer: a vertex or fragment shader with no storage
// buffer or image and only uniform blocks and textures.
bool shader_in_scope_by_reflection(const ShaderRecord& shader);

namespace testing {
// Forgets the once-only lines, the attachment key and the dump mark.
void reset_draw_replay_state();
} // namespace testing

} // namespace nx::nvn
