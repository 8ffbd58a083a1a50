/*
 * Sends each step of a compute dispatch either to a replacement function or to the built-in skin,
 * morph and range code, and prints the periodic statistics of that code. The choice is made per
 * call and per member, so a table may replace one step and leave the others built in. The
 * replacement table is a plain variable without a lock, so it has to be set while no dispatch is
 * reading it. The statistics printer also starts the interval counters again, so a second caller
 * would take counts away from the first.
 */
#include "nx/skin/cpu_dispatch.h"

#include "nx/nvn/entry/render_log.h"
#include "nx/skin/async_skin_job.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/cpu_morph.h"
#include "nx/skin/draw_ranges.h"
#include "nx/skin/repeat_joints.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_output_memo.h"

#include <string>
#include <vector>

namespace nx::nvn::replay {

namespace {
// Replay thread only, like the dispatches that read it.
CpuDispatchServices services{};
} // namespace

// The whole table is copied over the old one, not merged with it: a member left null returns that
// call to the built-in code, and an empty table restores all five.
void set_cpu_dispatch_services(const CpuDispatchServices& s) {
    services = s;
}

// A replacement takes over both steps: neither the skin dispatch's begin nor the memo query runs
// when one is set.
void begin_compute_dispatch() {
    if (services.begin_compute_dispatch) return services.begin_compute_dispatch();
    begin_skin_dispatch();
    query_memo_for_dispatch();
}

// A replacement's answer is final: its false is returned as it is, without a built-in try after
// it. The same holds for the skin try below.
bool try_cpu_morph_dispatch(const ShaderRecord* shader, uint32_t x, uint32_t y, uint32_t z) {
    if (services.try_cpu_morph_dispatch) return services.try_cpu_morph_dispatch(shader, x, y, z);
    return try_cpu_morph(shader, x, y, z);
}

bool try_cpu_skin_dispatch(const ShaderRecord* shader, uint32_t x, uint32_t y, uint32_t z) {
    if (services.try_cpu_skin_dispatch) return services.try_cpu_skin_dispatch(shader, x, y, z);
    return try_cpu_skin(shader, x, y, z);
}

void note_dispatch_outputs(const ShaderRecord* shader, uint32_t x, bool indirect) {
    if (services.note_dispatch_outputs) return services.note_dispatch_outputs(shader, x, indirect);
    note_memo_dispatch_outputs(shader, x, indirect);
}

bool dispatch_indirect_from_written_args(VkCommandBuffer command_buffer, const void* arguments) {
    if (services.dispatch_indirect_from_written_args)
        return services.dispatch_indirect_from_written_args(command_buffer, arguments);
    return dispatch_indirect_from_written_args_in_ranges(command_buffer, arguments);
}

void print_cpu_skin_statistics() {
    using ull = unsigned long long;
    // Each line's values are read just before it is printed; the join
    // counters change under the replay thread and are taken as they stand.
    if (skin_repeat_joints_mode() != 0) render_log("%s", repeat_joints_statistics_line().c_str());
    // Returns without a line in mode 0. Its counters are not reset here, so they add up over the
    // process.
    print_zero_inplace_morph_statistics();
    if (async_cpu_skin_enabled())
        for (const std::string& line : async_skin_statistics_lines())
            render_log("%s", line.c_str());

    RangeStatistics& ranges = range_statistics();
    // The line draws on two sources, the mirror's own counters and the mirror_ fields of the range
    // statistics. None of them is cleared below, so every print shows totals.
    if (const int mode = skin_device_mirror_mode(); mode != 0) {
        const DeviceMirrorCounters& m = device_mirror_counters();
        render_log("CPU skin device mirror: mode %d batches %llu regions %llu bytes %llu bindings "
                   "%llu host-controls %llu invalidations %llu allocation-failures %llu "
                   "blocked-CPU-reads %llu blocked-CPU-writers %llu",
                   mode, ull(m.batches), ull(m.regions), ull(m.bytes), ull(m.bindings),
                   ull(m.host_controls), ull(ranges.mirror_invalidations),
                   ull(m.allocation_failures), ull(ranges.mirror_blocked_reads),
                   ull(ranges.mirror_blocked_writes));
    }

    // No map yet means nothing has been asked of it.
    if (ShadowRangeMap* map = detail::shadow_range_map.load(std::memory_order_acquire)) {
        // A reference into the map, so the assignment below clears the map's own census and not a
        // copy.
        PageCensus& c = map->census();
        if (c.queries != 0)
            render_log("nvn: written page census: %llu queries, %llu possible skips, %llu empty "
                       "tree results, %llu mismatches",
                       ull(c.queries), ull(c.possible_skips), ull(c.empty_tree_results),
                       ull(c.mismatches));
        // Outside the test on queries, so the census starts again even after an interval that
        // printed nothing.
        c = PageCensus{};
    }

    // The sum only asks whether at least one of the four counted something; its value is not
    // printed.
    if (ranges.written_copy_bindings + ranges.merged + ranges.composed_reads + ranges.indirect != 0)
        render_log("nvn: compute ranges: %llu bindings of written copies, %llu merged, %llu reads "
                   "composed on the GPU, %llu indirect",
                   ull(ranges.written_copy_bindings), ull(ranges.merged),
                   ull(ranges.composed_reads), ull(ranges.indirect));
    // Only these four start again. The mirror_ fields of the same struct must keep their values,
    // since the mirror line above reports them as totals.
    ranges.written_copy_bindings = ranges.merged = ranges.composed_reads = ranges.indirect = 0;

    MorphCounters& morph = morph_counters();
    // try_cpu_morph counts a call as considered before it can count it as done, so 0 here means
    // the other two are 0 as well.
    if (morph.considered_calls != 0) {
        render_log("nvn: CPU morph %llu of %llu eligible shader calls, %llu vertices",
                   ull(morph.done_calls), ull(morph.considered_calls), ull(morph.vertices));
        // Cleared field by field: the same struct holds the zero-weight and finite-scan counters,
        // which go on accumulating.
        morph.done_calls = morph.considered_calls = morph.vertices = 0;
    }

    SkinDispatchCounters& skin = skin_dispatch_counters();
    if (skin.considered != 0) {
        render_log("nvn: CPU skin %llu of %llu eligible shader calls, %llu vertices",
                   ull(skin.done), ull(skin.considered), ull(skin.vertices));
        // The two NaN lines appear only when a vertex was counted, and only in an interval that
        // considered a skin.
        if (skin.canonical_nan_tangents != 0)
            render_log("nvn: CPU skin canonical NaN tangent vertices %llu",
                       ull(skin.canonical_nan_tangents));
        if (skin.canonical_nan_positions != 0)
            render_log("nvn: CPU skin canonical NaN position vertices %llu",
                       ull(skin.canonical_nan_positions));
        skin.done = skin.considered = skin.vertices = 0;
        skin.canonical_nan_tangents = skin.canonical_nan_positions = 0;
    }

    // Nothing counts rejections while tracing is off, so they stay 0 then.
    if (cpu_skin_reject_trace_active()) {
        std::string text;
        // Each nonzero reason adds a space, its word and its count, so counts of 3 and 1 give "
        // first=3 second=1". The leading space is why the format below has none after its colon.
        for (uint32_t k = 0; k < kSkinRejectReasons; ++k) {
            if (skin.rejections[k] == 0) continue;
            text += ' ';
            text += skin_reject_word(static_cast<SkinRejectReason>(k));
            text += '=';
            text += std::to_string(skin.rejections[k]);
        }
        if (!text.empty()) render_log("nvn: CPU skin rejection counts:%s", text.c_str());
        // Cleared whether or not a line was printed, but only while tracing is active.
        for (uint64_t& count : skin.rejections) count = 0;
    }
}

} // namespace nx::nvn::replay
