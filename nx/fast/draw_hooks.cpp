// The fast paths' answers to the draw path, installed before the program
// starts, and what the fast paths take of the draw path below them: the
// upload of a fresh staging, the uniform ranges the replay has bound and
// CPU skinning's compute-written ranges. Nothing references this unit: the
// program and the tests that replay draws link it whole.
#include "nx/fast/fast_paths.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/fast/uniform_reads.h"
#include "nx/fast/uniform_staging.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/fast_path_hooks.h"
#include "nx/nvn/draw/material_memo.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/skin/replay_ranges.h"

namespace nx::fast {
namespace {

const bool installed = [] {
    set_staging_alloc(&nx::nvn::fresh_alloc);
    set_write_back_all_stagings(nx::nvn::draw_slow_has(nx::nvn::kDrawSlowUniforms));
    set_bound_uniform_reader(&nx::nvn::read_bound_uniform);
    set_uniform_compute_write_query(&nx::nvn::replay::range_has_compute_writes);

    nx::nvn::FastPathHooks hooks{};
    hooks.stage_uniform_bytes = &stage_uniform_bytes;
    hooks.small_clean_uniform_block = &small_clean_uniform_block;
    hooks.read_uniform_block_for_draw = &read_uniform_block_for_draw;
    hooks.substitute_background_instance_transform = &substitute_background_instance_transform;
    hooks.inactive_c3_shortcut = &inactive_c3_shortcut;
    hooks.draw_motion_capture = &draw_motion_capture;
    hooks.begin_replay_pass = &begin_replay_pass;
    hooks.restore_replay_pass = &restore_replay_pass;
    hooks.current_replay_pass = &current_replay_pass;
    nx::nvn::set_fast_path_hooks(hooks);
    return true;
}();

} // namespace
} // namespace nx::fast
