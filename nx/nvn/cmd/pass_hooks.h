// What the replay-side clears, multisampled passes and transfers need of the
// draw path's pass code, which sits above this folder: the open pass, its
// begin and end, and the bookkeeping a clear inside a pass invalidates. The
// pass code sets these at start-up; unset members act as if no pass were
// open and nothing could be begun.
#pragma once

#include "nx/nvn/cmd/target_set.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <memory>

namespace nx::nvn {

// Why a pass ends, as the pass statistics count it.
enum class PassEndReason : uint32_t {
    submit_end = 0,
    layout_transition = 2,
    clear_other_targets = 3,
    clear_by_transfer = 4,
    transfer = 5,
    targets_break = 7,
};

struct PassHooks {
    bool (*pass_is_open)();
    // A pass is open and its target set equals this one field by field.
    bool (*open_pass_matches)(const TargetSet& targets);
    VkExtent2D (*pass_extent)();
    uint32_t (*pass_sample_count)();
    // Begins a pass on the set: folds a matching deferred clear, flushes
    // another first.
    void (*begin_pass_for_targets)(VkCommandBuffer cb, const TargetSet& targets);
    // Ends the open pass, if any, without touching the deferred clear.
    void (*end_render_pass)(VkCommandBuffer cb, uint32_t reason);
    // end_render_pass, then the pending deferred clear flushed; null: the
    // two done here.
    void (*close_pass)(VkCommandBuffer cb, uint32_t reason);
    // ORs the bits into the open pass's cleared attachments and forgets the
    // bound pipeline, viewport, scissor and bindings.
    void (*reset_target_state)(uint32_t bits);
    // Pass tracing (NX_TRACE_PASSES); may be null.
    void (*trace_pass_event)(const char* text, const TargetSet& targets, uint32_t a, uint32_t b);
    // The last replayed scissor of the first viewport: false when none was.
    bool (*last_scissor)(int32_t rect[4]);
};
void set_pass_hooks(const PassHooks& hooks);
const PassHooks& pass_hooks();

class GpuImage;

// Where the replay-side clears and transfers get images: the texture's image
// (default: texture_image) and the texture's image made ready for a write
// (default: prepare_texture, or the first member when only it is set).
// Tests replace them.
struct ReplayImageSource {
    std::shared_ptr<GpuImage> (*texture_image)(uint64_t texture_address);
    std::shared_ptr<GpuImage> (*prepare_texture)(VkCommandBuffer cb, uint64_t texture_address);
};
void set_replay_image_source(const ReplayImageSource& source);
std::shared_ptr<GpuImage> replay_texture_image(uint64_t texture_address);
std::shared_ptr<GpuImage> replay_prepare_texture(VkCommandBuffer cb, uint64_t texture_address);

// The Vulkan format of a view of the image in an NVN view format (0: the
// image's own).
VkFormat view_vk_format(const GpuImage& image, uint32_t nvn_view_format);

// The pass code's close, or end_render_pass and flush_deferred_clear.
void close_pass_through_hooks(VkCommandBuffer cb, uint32_t reason);

} // namespace nx::nvn
