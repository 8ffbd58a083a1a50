// Render passes of the replay: a pass opens lazily when a draw or clear needs
// one, stays open across the draws that share its targets, and ends only when
// something forces it, with a barrier after it. Multisampled passes defer the
// resolve into the guest's single-sampled targets until the result is needed
// (the lazy148 records). Replay thread only, under the Vulkan mutex.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace nx::nvn {

class GpuImage;

// Why a pass ends; the statistics count each.
namespace pass_end {
inline constexpr uint32_t submit_end = 0;
inline constexpr uint32_t draw = 1;
inline constexpr uint32_t dispatch = 2;
inline constexpr uint32_t clear_other_targets = 3;
inline constexpr uint32_t clear_larger_than_pass = 4;
inline constexpr uint32_t copy = 5;
inline constexpr uint32_t snapshot = 6;
inline constexpr uint32_t set_render_targets = 7;
} // namespace pass_end

// Why pending resolves are done; index 5 is never used.
namespace lazy_flush {
inline constexpr uint32_t begin_other = 0;
inline constexpr uint32_t begin_single = 1;
inline constexpr uint32_t dispatch = 2;
inline constexpr uint32_t clear_copy = 3;
inline constexpr uint32_t submit_end = 4;
inline constexpr uint32_t invalid = 5;
inline constexpr uint32_t sampled = 6;
} // namespace lazy_flush

// A pass with the MSAA-allowed flag set (the clear paths).
void begin_pass_for_targets(VkCommandBuffer cb, const TargetSet& targets);
// Begins a pass for the targets; multisampled when `msaa_allowed`, the
// submit's MSAA count is 2 or more and the attachments qualify.
void begin_pass(VkCommandBuffer cb, const TargetSet& targets, bool msaa_allowed);
// Ends the open pass (if any) for `reason`, then applies the reason's resolve
// policy.
void end_render_pass(VkCommandBuffer cb, uint32_t reason);
// end_render_pass, then the pending deferred clear flushed.
void close_pass(VkCommandBuffer cb, uint32_t reason);

bool pass_is_open();
bool open_pass_matches(const TargetSet& targets); // false without an open pass
VkExtent2D pass_extent();
uint32_t pass_sample_count();
// The image is an attachment of the open pass that the pass cleared, began
// fresh or drew to.
bool attachment_written_in_pass(const GpuImage* image);
// An attachment of the open pass, or the depth target of the pending
// deferred clear.
bool is_current_render_target(const GpuImage* image);
// A deferred clear is pending and does not fold into a pass on `targets`.
bool pass_differs_from_targets(const TargetSet& targets);
// ORs bits into the written mask (bit i colour slot i, 0x100 depth) and
// forgets the draw path's bind state.
void reset_target_state(uint32_t bits);

// What the draw path needs of the pass: the submit's requested sample count
// (1 when off), the target images as the pass finds them and their slot view
// formats, the written mask without forgetting the bind state, and the
// attachment-barrier flag, dropped when a draw's shaders may write memory.
uint32_t requested_msaa_count();
std::shared_ptr<GpuImage> pass_target_image(uint64_t texture_address);
VkFormat target_view_format(const GpuImage& image, uint32_t nvn_view_format);
void note_pass_written(uint32_t bits);
// The pending deferred clear recorded now (nothing when none).
void flush_pending_deferred_clear(VkCommandBuffer cb);
bool pass_attachment_barriers();
void drop_pass_attachment_barriers();
// The image is in a slot of a pending resolve record.
bool image_has_pending_resolve(const GpuImage* image);

// Called by the command-list replay before clears (ops 1, 2) and before
// copies and texture clears (ops 28, 39, 40).
void lazy_pass_before_clear(VkCommandBuffer cb, const Cmd& cmd, const TargetSet& targets);
void lazy_pass_before_transfer(VkCommandBuffer cb, const Cmd& cmd);

// One multisampled pass whose resolves are still to be done.
struct LazyResolveRecord {
    std::shared_ptr<GpuImage> images[9]; // 8 colour slots, then depth
    VkRenderingAttachmentInfo color[8];
    VkRenderingAttachmentInfo depth;
    VkRenderingAttachmentInfo stencil;
    VkRect2D area;
    uint32_t color_count;
    uint32_t pending; // bits 0-7 colour, 8 depth, 9 stencil
};
// Resolves every pending record (nothing while a pass is open).
void flush_lazy_resolves(VkCommandBuffer cb, uint32_t reason);
// Resolves `slots` of one record.
void resolve_lazy_record(VkCommandBuffer cb, LazyResolveRecord& record, uint32_t slots,
                         uint32_t reason);
// Resolves the pending slots of one image (a draw about to sample it uses
// lazy_flush::sampled); nothing while a pass is open.
void flush_lazy_resolves_of_image(VkCommandBuffer cb, const GpuImage* image, uint32_t reason);
size_t pending_lazy_records();
// A draw that had to end a pass for a pending resolve (the draw path counts).
void note_lazy_draw_break();

// What this unit takes from the clear, multisample and render-pass-object
// code, the draw path and the present path. Unset members take the plain
// path: no deferred clear, single-sampled passes, dynamic rendering, images
// from texture_image, statistics never due.
struct RenderPassHooks {
    bool (*deferred_clear_pending)();
    bool (*deferred_clear_matches_pass)(const TargetSet& pass, int32_t slots[9]);
    uint32_t (*fold_deferred_clear_into_pass)(const TargetSet& pass,
                                              VkRenderingAttachmentInfo colour[8],
                                              VkRenderingAttachmentInfo& depth,
                                              VkRenderingAttachmentInfo& stencil);
    void (*flush_deferred_clear)(VkCommandBuffer cb);
    // The pending deferred clear's targets, or null.
    const TargetSet* (*deferred_clear_targets)();

    // The submit's multisample count (0 or 1: off).
    uint32_t (*msaa_count)();
    uint32_t (*begin_msaa_pass)(VkCommandBuffer cb, GpuImage* const images[9], uint32_t requested,
                                uint32_t colour_count, const VkFormat colour_formats[8],
                                VkExtent2D extent, VkRenderingAttachmentInfo colour[8],
                                VkRenderingAttachmentInfo& depth,
                                VkRenderingAttachmentInfo& stencil);

    bool (*render_pass_objects_mode)();
    void (*begin_render_pass_object)(VkCommandBuffer cb, uint32_t count,
                                     const VkFormat colour_formats[8],
                                     const VkRenderingAttachmentInfo colour[8],
                                     VkFormat depth_format, const VkRenderingAttachmentInfo& depth,
                                     const VkRenderingAttachmentInfo& stencil, VkExtent2D extent);

    // The draw path's block-draw batches, batching epoch, cached bind state
    // and pass attachment key.
    void (*flush_block_batches)(VkCommandBuffer cb);
    void (*change_batching_epoch)();
    void (*forget_bind_state)();
    void (*forget_pass_attachment_key)();

    // The image of a target texture (default texture_image).
    std::shared_ptr<GpuImage> (*target_image)(uint64_t texture_address);
    // A companion made for another sample count, handed over until the
    // submit that used it completes (default retire_after_submit).
    void (*retire_companion)(std::shared_ptr<GpuImage> companion);
    // Frames presented so far (the statistics' and NX_TRACE_CUBES' clock).
    uint64_t (*presented_frames)();
    void (*profile_mark)(VkCommandBuffer cb, const char* name);
    // NX_TRACE_PASSES lines of the pass's targets: "begin: cleared, fresh"
    // with the two masks, "end: reason" with the reason and 0.
    void (*trace_pass)(const char* event, const TargetSet& targets, uint32_t a, uint32_t b);
};
void set_render_pass_hooks(const RenderPassHooks& hooks);

// A counter the replay thread alone writes and the statistics printer reads
// from another: a relaxed load and store, no locked add on the hot path.
class PassCounter {
public:
    PassCounter() = default;
    PassCounter(const PassCounter& other) : value_(other.get()) {}
    PassCounter& operator=(const PassCounter& other) { return *this = other.get(); }
    PassCounter& operator=(uint64_t v) {
        value_.store(v, std::memory_order_relaxed);
        return *this;
    }
    PassCounter& operator+=(uint64_t n) { return *this = get() + n; }
    PassCounter& operator++() { return *this += 1; }
    operator uint64_t() const { return get(); }
    uint64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

struct RenderPassCounters {
    PassCounter ends[8];
    PassCounter attachment_barriers, global_barriers, vertex_read_barriers;
    PassCounter deferred, dropped, flushed[7], resolve_passes, anomalies, pending_while_open;
    PassCounter depth_stencil_kept, draw_breaks, dropped_by_clears;
    PassCounter cube_lines;
    PassCounter serial;
};
RenderPassCounters render_pass_counters();
// The lazy148 statistics line of these counters.
std::string lazy148_statistics_line(const RenderPassCounters& c);

// At the start of a submission's command buffer: no pass open, one sample,
// the pass attachment key forgotten, no vertex-read barrier pending since the
// current pass serial. Pending resolves stay.
void begin_submit_passes();

// Set by the pass end under NX_PASS_BARRIER_NARROW: the next draw whose
// vertex data a later pass wrote needs a vertex-input barrier first.
bool vertex_read_barrier_pending();
uint64_t vertex_read_barrier_serial();
void note_vertex_read_barrier(uint64_t serial);

namespace testing {
// Forgets the open pass and the pending records (between tests).
void reset_render_pass_state();
} // namespace testing

} // namespace nx::nvn
