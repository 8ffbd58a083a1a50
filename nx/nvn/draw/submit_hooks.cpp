/*
 * Runs the draw path's work around each replayed submission. The start resets batching, passes,
 * materials and upload reuse, and fixes the sample count and clock that later readers load; a
 * restart repeats just the part tied to the command buffer. During the submission, write-back
 * regions gather on a mutex-guarded list, which the end drains into guest memory after the regions
 * CPU skinning collects. Layers above are reached through a hook table whose null members are
 * skipped, while the CPU skinning table is called without a test and must be set first.
 */
#include "nx/nvn/draw/submit_hooks.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/draw_statistics.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/pass_switches.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/texel_writes.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/monotonic_clock.h"
#include "nx/nvn/vulkan/msaa.h"

#include <atomic>
#include <mutex>

namespace nx::nvn {

namespace {

using ull = unsigned long long;

// The state shared between the replay thread, threads that queue write-backs and those that print.
// `clock` and `msaa` are atomics so they can be read without a lock; `hooks` has no guard and has
// to be set before submissions run.
struct SubmitState {
    SubmitHooks hooks{};
    std::atomic<uint64_t> clock{0};
    std::atomic<uint32_t> msaa{0};
    // The global pending list; the uniform and snapshot code may append
    // from the thread that recorded.
    std::mutex pending_mutex;
    replay::WriteBackRegions pending;
    // The draw-state counters as the last line showed them.
    uint64_t binds_shown = 0, in_place_shown = 0;
    // Guards the two shown counters above, and is held for the whole printout so that the lines of
    // two printers don't mix.
    std::mutex printer;
};

// Built on first use, so a static initialiser, such as the census call below, can ask for it
// whatever order the files initialise in.
SubmitState& state() {
    static SubmitState* const instance = new SubmitState; // replay may run at exit
    return *instance;
}
const bool hooks_counted = nx::census::members(
    "nx/nvn/draw", "set_submit_hooks", "SubmitHooks", state().hooks,
    {"change_batching_epoch", "adapt_batching", "drop_batches", "print_batching_statistics",
     "anti_aliasing", "forget_bind_state", "begin_list_replay", "drop_deferred_clear",
     "take_dump_on_target_draw", "write_draw_snapshots", "nan_trace_scan_write_back",
     "print_render_pass_object_statistics", "print_clear_statistics"});

template <typename F, typename... Args> void call(F* f, Args... args) {
    if (f) f(args...);
}

ull u(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

} // namespace

void set_submit_hooks(const SubmitHooks& hooks) {
    state().hooks = hooks;
}

// The setting is tested as a bit of the mask. With mask 5 (1 and 4 samples), setting 4 gives 4,
// while 2 and 8 give 0. Negative settings leave at the first test, before the cast could turn them
// into large counts.
uint32_t msaa_count_for(int32_t setting, uint32_t device_mask) {
    if (setting < 2) return 0;
    const uint32_t count = static_cast<uint32_t>(setting);
    return (device_mask & count) ? count : 0;
}

uint32_t submit_msaa_count() {
    return state().msaa.load(std::memory_order_relaxed);
}

uint64_t submit_clock() {
    return state().clock.load(std::memory_order_relaxed);
}

uint64_t take_dump_target_draw() {
    const auto take = state().hooks.take_dump_on_target_draw;
    return take ? take() : 0;
}

namespace {

// The submit start, in its order. A restart (the synchronous split) does the
// steps that belong to the command buffer, its descriptor sets and its
// upload bytes, and leaves those of the submission as a whole: its counts,
// its sample count, the lists' call table and targets, its clock.
void start_recording(bool whole_submission) {
    SubmitState& s = state();
    const SubmitHooks& h = s.hooks;
    call(h.change_batching_epoch);
    if (whole_submission) {
        call(h.adapt_batching);
        call(h.drop_batches);
        call(h.print_batching_statistics);
        const int32_t setting = h.anti_aliasing ? h.anti_aliasing() : 0;
        // Stored ahead of `begin_submit_passes`, so whatever runs from there on reads this
        // submission's count and not the previous one's. Without the hook the setting is 0, which
        // means single-sampled.
        s.msaa.store(msaa_count_for(setting, msaa_sample_counts()), std::memory_order_relaxed);
    }
    begin_submit_passes();
    call(h.forget_bind_state);
    if (whole_submission) call(h.begin_list_replay);
    begin_submit_materials();
    if (whole_submission) {
        call(h.drop_deferred_clear);
        // Skipped on a restart, so a split submission keeps the time at which it first began.
        s.clock.store(monotonic_ns(), std::memory_order_relaxed);
    }
    forget_upload_reuse();
    if (whole_submission) {
        replay::cpu_skinning().reset_for_submit();
        // A puzzle record a storage bind captured belongs to its submission.
        fast_path_captures().puzzle_record = {};
    }
}

} // namespace

void begin_submit_batching() {
    start_recording(true);
}

void restart_submit_recording() {
    start_recording(false);
}

// The region is moved in along with its `owner` reference, which keeps the source bytes alive
// while it waits on the list.
void queue_pending_write_back(replay::WriteBackRegion region) {
    SubmitState& s = state();
    std::lock_guard lock(s.pending_mutex);
    s.pending.push_back(std::move(region));
}

size_t pending_write_back_count() {
    SubmitState& s = state();
    std::lock_guard lock(s.pending_mutex);
    return s.pending.size();
}

void take_pending_write_backs(replay::WriteBackRegions& out) {
    // Called before the lock is taken, so the hook never runs under `pending_mutex`. Both steps
    // append, and anything already in `out` stays in front.
    replay::cpu_skinning().collect_write_back_regions(out);
    SubmitState& s = state();
    std::lock_guard lock(s.pending_mutex);
    for (replay::WriteBackRegion& r : s.pending) out.push_back(std::move(r));
    s.pending.clear();
}

void finish_submit_write_backs() {
    const SubmitHooks& h = state().hooks;
    // Comes before the take, so that regions the snapshots queue on this thread are written back
    // with this submission.
    call(h.write_draw_snapshots);
    // Draining into a local list lets the copies run without `pending_mutex`; a region queued
    // meanwhile waits for the next take.
    replay::WriteBackRegions regions;
    take_pending_write_backs(regions);
    for (const replay::WriteBackRegion& r : regions) {
        call(h.nan_trace_scan_write_back, r.source, r.guest, r.size);
        replay::cpu_skinning().write_back_region(r);
    }
    // The owners go with the list.
}

// Mixes two kinds of figures: the draw-state line shows what was added since the last printout,
// the other counters are printed as they stand.
void print_pass_and_draw_statistics() {
    SubmitState& s = state();
    const SubmitHooks& h = s.hooks;
    // Two printers at once would show the draw-state differences twice.
    std::lock_guard lock(s.printer);
    const RenderPassCounters p = render_pass_counters();
    if (attachment_barriers_requested())
        render_log("nvn passes: %llu attachment-scoped barriers, %llu global fallbacks",
                   ull(p.attachment_barriers), ull(p.global_barriers));
    if (p.vertex_read_barriers)
        render_log("nvn passes: %llu vertex-read barriers (G4)", ull(p.vertex_read_barriers));
    print_upload_reuse_stats();
    call(h.print_render_pass_object_statistics);
    replay::cpu_skinning().print_cpu_skin_statistics();
    print_texture_readiness_stats();
    print_descriptor_set_stats();

    DrawStatistics& d = draw_statistics();
    const uint64_t binds = d.binds_recorded.load(std::memory_order_relaxed);
    const uint64_t in_place = d.already_in_place.load(std::memory_order_relaxed);
    // If 1,500 binds are counted and 1,200 were shown before, the line reports 300. It is left out
    // when both differences are 0.
    const uint64_t new_binds = binds - s.binds_shown, new_in_place = in_place - s.in_place_shown;
    s.binds_shown = binds;
    s.in_place_shown = in_place;
    if (new_binds || new_in_place)
        render_log("nvn: draw state: %llu binds and sets recorded, %llu already in place",
                   ull(new_binds), ull(new_in_place));
    call(h.print_clear_statistics);
    // The position in `ends` is the reason a pass ended, from 0 for submit end to 7 for
    // SetRenderTargets, so the words of the format must keep the order of the indices.
    render_log("nvn passes ended: %llu submit end, %llu draw, %llu dispatch, %llu clear of other "
               "targets, %llu clear larger than the pass, %llu copy, %llu snapshot, %llu "
               "SetRenderTargets",
               ull(p.ends[0]), ull(p.ends[1]), ull(p.ends[2]), ull(p.ends[3]), ull(p.ends[4]),
               ull(p.ends[5]), ull(p.ends[6]), ull(p.ends[7]));
    render_log("nvn draws: %llu recorded, %llu replayed:", ull(recorded_draw_count()), u(d.total));
    render_log("nvn draws: %llu total, %llu done, %llu no program, %llu no vertex shader, %llu no "
               "pipeline, %llu no indices",
               u(d.total), u(d.done), u(d.no_program), u(d.no_vertex_shader), u(d.no_pipeline),
               u(d.no_indices));
    render_log("nvn passes: %llu ended by a draw's texture uploads or layout changes, %llu by new "
               "targets, %llu dispatches",
               u(d.ended_by_uploads), u(d.ended_by_targets), u(d.dispatches));
}

} // namespace nx::nvn
