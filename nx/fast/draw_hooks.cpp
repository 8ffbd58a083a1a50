// The fast paths' answers to the draw path, installed before the program
// starts, and what the fast paths take of the draw path below them: the
// upload of a fresh staging. Nothing references this unit: the
// program and the tests that replay draws link it whole.
#include "nx/fast/fast_paths.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/fast/uniform_reads.h"
#include "nx/fast/uniform_staging.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/fast_path_hooks.h"
#include "nx/nvn/draw/material_switches.h"

namespace nx::fast {
namespace {

const bool installed = [] {
    set_staging_alloc(&nx::nvn::fresh_alloc);
    set_write_back_all_stagings(nx::nvn::draw_slow_has(nx::nvn::kDrawSlowUniforms));

    nx::nvn::FastPathHooks hooks{};
    hooks.stage_uniform_bytes = &stage_uniform_bytes;
    hooks.small_clean_uniform_block = &small_clean_uniform_block;
    hooks.read_uniform_block_for_draw = &read_uniform_block_for_draw;
    hooks.vertex_c3_transform = &vertex_c3_transform;
    hooks.begin_replay_pass = &begin_replay_pass;
    hooks.restore_replay_pass = &restore_replay_pass;
    hooks.current_replay_pass = &current_replay_pass;
    nx::nvn::set_fast_path_hooks(hooks);
    return true;
}();

} // namespace
} // namespace nx::fast
