/*
 * Installs the table of calls through which the draw path reaches CPU skinning, and hands the
 * table with its member names to the hook census during static initialisation. The one table lives
 * behind `detail::cpu_skinning_hooks()`, and readers get it through `cpu_skinning()`. Each install
 * replaces it whole, except that the two replay stamps survive a table that lacks them. Nothing
 * here locks, so installs have to be over before another thread calls through the table.
 */
#include "nx/nvn/draw/skinning_hooks.h"

#include "nx/core/hook_census.h"

namespace nx::nvn::replay {

namespace {
// Initialised for its side effect: the census call runs before main. The names stand in the
// declaration order of `CpuSkinningHooks`, so a member added there needs its name at the same
// place here.
const bool hooks_counted = nx::census::members("nx/nvn/draw", "set_cpu_skinning_hooks",
                                               "CpuSkinningHooks", detail::cpu_skinning_hooks(),
                                               {"bind_buffer_range",
                                                "resolve_range_for_graphics",
                                                "range_has_compute_writes",
                                                "note_graphics_storage_write",
                                                "skin_output_memo_hit",
                                                "substitute_known_uniforms_4160_1792",
                                                "substitute_known_uniforms_192",
                                                "substitute_known_uniforms_1280_960",
                                                "compute_separate_enabled",
                                                "prepare_draw_vertex_ranges",
                                                "bind_written_range",
                                                "check_vertex_fetch_bounds",
                                                "check_vertex_fetches_enabled",
                                                "begin_compute_dispatch",
                                                "try_cpu_morph_dispatch",
                                                "try_cpu_skin_dispatch",
                                                "note_dispatch_outputs",
                                                "dispatch_indirect_from_written_args",
                                                "print_cpu_skin_statistics",
                                                "collect_write_back_regions",
                                                "write_back_region",
                                                "write_back_traced_region",
                                                "write_back_regions",
                                                "join_async_jobs_at_submit",
                                                "reset_for_submit",
                                                "async_write_backs_enabled",
                                                "start_async_write_backs",
                                                "async_write_back_owner",
                                                "async_write_back_done",
                                                "finish_async_write_backs",
                                                "graphics_shadow_access_count",
                                                "replay_frame_number",
                                                "replay_pacing_word"});
} // namespace

void set_cpu_skinning_hooks(const CpuSkinningHooks& hooks) {
    (void)hooks_counted;
    // CPU skinning and the program's wiring each fill their part of the
    // table from static initialisers in no set order: a table without the
    // replay's stamps keeps those already set.
    CpuSkinningHooks& table = detail::cpu_skinning_hooks();
    // Both stamps are read out first because the assignment below overwrites every member of the
    // table, these two included.
    const auto frame = table.replay_frame_number;
    const auto pacing = table.replay_pacing_word;
    // The other members get no such care: a null in `hooks` replaces a call set earlier, and the
    // draw path calls them without a test. A caller that brings just the stamps must therefore
    // start from a copy of the current table.
    table = hooks;
    // Each stamp is judged by itself. If the table holds F and P and `hooks` brings a new frame
    // getter G but no pacing getter, the result is G and P; with neither, F and P stay.
    if (!table.replay_frame_number) table.replay_frame_number = frame;
    if (!table.replay_pacing_word) table.replay_pacing_word = pacing;
}

} // namespace nx::nvn::replay
