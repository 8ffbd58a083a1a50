// Block-draw batching (batch91): a draw that matches a captured pipeline
// template is not recorded; its 64-byte transform joins the template's batch
// slot instead, and when anything else needs the GPU the pending slots are
// drawn as one instanced vkCmdDrawIndexed each, the transforms uploaded as
// the uniform buffer the template's variant reads them from. Replaying
// thread only, under the Vulkan mutex.
#pragma once

#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/draw/pipeline_templates.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <vector>

namespace nx::nvn {

inline constexpr uint32_t kBatchInstanceLimit = 1024;

enum class BatchStep : uint8_t {
    not_candidate = 0, // drawn, not captured
    candidate = 1,     // drawn, then handed to the template capture
    batched = 2,       // joined a batch: nothing more to do
};

// The batching step of a draw. A draw that does not join flushes the pending
// batches unless they may stay open.
BatchStep batch_block_draw(const TemplateDraw& draw);

// Records every pending batch and empties the pending list. The draw calls
// it, and so do the pass end, the clear and copy hooks and dispatches.
void flush_draw_batches(VkCommandBuffer command_buffer);

// The submit start's parts, in the order it runs them: a new state epoch
// (change_batching_epoch), the submit counted with the adaptive step, the
// leftovers dropped with a line, and every 600th submit the statistics.
void adapt_batching();
void drop_leftover_batches();
void print_batching_statistics();
// All four.
void batching_at_submit_start();

// Pending batches and their instances (tests).
size_t pending_batch_count();
size_t pending_instances(uint32_t slot);

struct BatchCounters {
    uint64_t dropped_at_submit, submits, flushes, block_draws_batched, instanced_draws;
    uint64_t tower_verified;
    uint64_t verify_matches, uniform_changes, vertex_changes, index_changes;
    uint64_t descriptor_sets_missing; // slots skipped for want of a descriptor set
};
const BatchCounters& batch_counters();

struct BatchAdaptiveState {
    bool idle = false;
    uint32_t window = 60;
    uint64_t window_start_draws = 0;
    uint64_t switches = 0;
};
const BatchAdaptiveState& batch_adaptive_state();

// What the flush records through the draw path's bind cache; unset members
// record the Vulkan call every time.
struct DrawBatchHooks {
    void (*forget_bind_state)();
    VkCommandBuffer (*bound_command_buffer)();
    void (*bind_pipeline)(VkCommandBuffer cb, VkPipeline pipeline);
    void (*bind_vertex_stream)(VkCommandBuffer cb, uint32_t stream, VkBuffer buffer,
                               VkDeviceSize offset, VkDeviceSize size);
    void (*bind_index_buffer)(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset,
                              VkIndexType type);
    void (*set_dynamic_state)(VkCommandBuffer cb, const VkViewport& viewport,
                              const VkRect2D& scissor, const DepthStencilDynamic& depth_stencil,
                              const float blend_constants[4]);
    // The draws an instanced draw stands for, counted done.
    void (*count_draws_done)(uint64_t n);
    // The open pass's written mask gains these bits (colour slots, 0x100
    // depth).
    void (*note_pass_written)(uint32_t bits);
};
void set_draw_batch_hooks(const DrawBatchHooks& hooks);

namespace testing {
// Empties the slots, the pending list, the counters and the adaptive state.
void reset_draw_batches();
// Applied to the state computed from the replay state before the tower
// packet comparison (null: none).
void set_tower_packet_seam(void (*seam)(TowerPacket& compatibility));
} // namespace testing

} // namespace nx::nvn
