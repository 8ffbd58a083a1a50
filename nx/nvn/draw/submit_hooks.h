// The draw path's part of every replayed submission: the submit-start hook
// that resets the per-submit replay state, the submit-end hook that writes
// CPU-produced results back to guest memory, the pass and draw statistics
// lines the presents print, and the readers of the submit's clock and
// dump-on-target count. The hooks run on the replay thread under the Vulkan
// mutex; the printer may run on any thread.
#pragma once

#include "nx/nvn/draw/skinning_hooks.h"

#include <cstdint>

namespace nx::nvn {

// At the start of every submission, once its command buffer began.
void begin_submit_batching();
// When a synchronous split began the submission's command buffer again over
// a reset descriptor pool and upload buffer: the submit start's resets of
// what lived in them, the submission's own state kept.
void restart_submit_recording();
// After the submit: snapshots, then every pending write-back, in order.
void finish_submit_write_backs();
// Moves every pending write-back into `out`: the compute-written regions
// first, then the global list, which is emptied.
void take_pending_write_backs(replay::WriteBackRegions& out);
// Appends to the global list (the uniform staging and snapshot code, from
// any thread).
void queue_pending_write_back(replay::WriteBackRegion region);
// How many wait on the global list (a soak watches it stay flat).
size_t pending_write_back_count();

// The pass and draw statistics lines.
void print_pass_and_draw_statistics();

// The draw count of the last NX_DUMP_ON_TARGET draw of the submission, as
// the draw replay remembers it, then 0: the submission takes it after the
// submit for the target dump.
uint64_t take_dump_target_draw();

// Monotonic nanoseconds at the start of the submission being replayed.
uint64_t submit_clock();
// The sample count passes of this submission may use: 0 (single-sampled) or
// the anti-aliasing setting when the device offers it.
uint32_t submit_msaa_count();
// That rule: a setting above 1 that is not in the device's mask gives 0.
uint32_t msaa_count_for(int32_t setting, uint32_t device_mask);

// What lies above the draw path. Null members do nothing (the setting: 0).
struct SubmitHooks {
    // Block-draw batching, in the order the submit start runs them.
    void (*change_batching_epoch)();
    void (*adapt_batching)();
    void (*drop_batches)();
    void (*print_batching_statistics)();
    int32_t (*anti_aliasing)();
    void (*forget_bind_state)();
    // The command-list replay's per-submission start (its call table).
    void (*begin_list_replay)();
    void (*drop_deferred_clear)();
    // The draw replay's dump-on-target count, taken and cleared.
    uint64_t (*take_dump_on_target_draw)();
    // Submit end.
    void (*write_draw_snapshots)();
    // Each region before its copy (it looks only under NX_TRACE_NAN).
    void (*nan_trace_scan_write_back)(const void* words, uint64_t destination, uint64_t bytes);
    // Statistics of the units beside the draw path.
    void (*print_render_pass_object_statistics)();
    void (*print_clear_statistics)();
};
void set_submit_hooks(const SubmitHooks& hooks);

} // namespace nx::nvn
