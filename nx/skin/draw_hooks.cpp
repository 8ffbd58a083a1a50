// CPU skinning's answers to the renderer, installed before the program
// starts: the draw path's and the submission's calls into this folder, and
// the draw path's upload that the ranges take. Nothing references this unit:
// the program and the tests that replay draws or submissions link it whole.
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/skin/cpu_dispatch.h"
#include "nx/skin/draw_ranges.h"
#include "nx/skin/replay_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_output_memo.h"
#include "nx/skin/vertex_fetch_bounds.h"
#include "nx/skin/write_back.h"

namespace nx::nvn::replay {
namespace {

// The constant exists for its initialiser: the lambda runs during static initialisation, and its
// result is just something to store.
const bool installed = [] {
    set_range_upload(&upload_guest_range);

    // A hook without an assignment below keeps its value-initialised default, so a new member of
    // the struct needs its own line here.
    CpuSkinningHooks hooks{};
    hooks.bind_buffer_range = &bind_buffer_range;
    hooks.resolve_range_for_graphics = &resolve_range_for_graphics;
    hooks.range_has_compute_writes = &range_has_compute_writes;
    hooks.note_graphics_storage_write = &note_graphics_storage_write;
    hooks.skin_output_memo_hit = &skin_output_memo_hit;
    hooks.substitute_known_uniforms_4160_1792 = &substitute_known_uniforms_4160_1792;
    hooks.substitute_known_uniforms_192 = &substitute_known_uniforms_192;
    hooks.substitute_known_uniforms_1280_960 = &substitute_known_uniforms_1280_960;
    // draw_ranges.cpp also folds this answer into its empty-map shortcut and keeps it there, so a
    // change during the run would go unnoticed by that path.
    hooks.compute_separate_enabled = &compute_separate_enabled;
    // Called per draw. It answers false just when 8-bit indices must be widened and there is no
    // index pointer.
    hooks.prepare_draw_vertex_ranges = &prepare_draw_vertex_ranges;
    hooks.bind_written_range = &bind_written_range;
    hooks.check_vertex_fetch_bounds = &check_vertex_fetch_bounds;
    hooks.check_vertex_fetches_enabled = &check_vertex_fetches_enabled;
    hooks.begin_compute_dispatch = &begin_compute_dispatch;
    hooks.try_cpu_morph_dispatch = &try_cpu_morph_dispatch;
    hooks.try_cpu_skin_dispatch = &try_cpu_skin_dispatch;
    hooks.note_dispatch_outputs = &note_dispatch_outputs;
    hooks.dispatch_indirect_from_written_args = &dispatch_indirect_from_written_args;
    hooks.print_cpu_skin_statistics = &print_cpu_skin_statistics;
    hooks.collect_write_back_regions = &collect_write_back_regions;
    hooks.write_back_region = &write_back_region;
    hooks.write_back_traced_region = &write_back_traced_region;
    hooks.write_back_regions = &write_back_regions;
    // Draws with unrecognised vertex programs may bind copies whose jobs are still running; they
    // rely on this join coming before the GPU reads them.
    hooks.join_async_jobs_at_submit = &join_async_jobs_at_submit;
    hooks.reset_for_submit = &reset_for_submit;
    hooks.async_write_backs_enabled = &async_write_backs_enabled;
    hooks.start_async_write_backs = &start_async_write_backs;
    hooks.async_write_back_owner = &async_write_back_owner;
    hooks.async_write_back_done = &async_write_back_done;
    hooks.finish_async_write_backs = &finish_async_write_backs;
    hooks.graphics_shadow_access_count = &graphics_shadow_access_count;
    // Handed over last, once the assignments above are done, so the renderer is not given a
    // half-filled table.
    set_cpu_skinning_hooks(hooks);
    return true;
}();

} // namespace
} // namespace nx::nvn::replay
