/*
 * Replaces the whole table that fast_paths() reads, so a member left null in the argument becomes
 * null there too.
 */
#include "nx/nvn/draw/fast_path_hooks.h"

#include "nx/core/hook_census.h"

namespace nx::nvn {

namespace {
// The names keep the member order of FastPathHooks.
const bool hooks_counted = nx::census::members(
    "nx/nvn/draw", "set_fast_path_hooks", "FastPathHooks", detail::fast_path_hooks(),
    {"stage_uniform_bytes", "small_clean_uniform_block", "read_uniform_block_for_draw",
     "vertex_c3_transform", "begin_replay_pass", "restore_replay_pass", "current_replay_pass"});
} // namespace

void set_fast_path_hooks(const FastPathHooks& hooks) {
    (void)hooks_counted;
    detail::fast_path_hooks() = hooks;
}

} // namespace nx::nvn
