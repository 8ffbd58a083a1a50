// Registered from a static object: linked whole, never from a static library.
// Hands the buffer binds the native paths that may attach a snapshot to them,
// and the motion fan-outs the native paths' handlers.
#include "nx/fast/fast_paths.h"
#include "nx/fast/instance_hooks.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"
#include "nx/nvn/cmd/transform_snapshot.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/pace.h"

namespace nx::fast {

namespace {

static_assert(kInstanceDescriptionSize == nvn::kInstanceDescriptionBytes);
static_assert(kPuzzleDrawRecordSize == nvn::kPuzzleDrawRecordBytes);
static_assert(kPuzzleMatricesSize == nvn::kPuzzleMatricesBytes);
static_assert(nvn::kTransformSnapshotSize == nvn::kTransformSnapshotBytes);

[[maybe_unused]] const bool installed = [] {
    nvn::set_bind_snapshot_hooks({&nx::pace::motion_hooks_query, &nvn::capture_transform_snapshot,
                                  &instance_match_uniform_range, &read_puzzle_draw_record,
                                  &read_puzzle_draw_matrices});
    nx::pace::set_motion_hook_handlers({&instance_object_reset, &puzzle_object_palette,
                                        &instance_rigid_draw, &instance_model_begin,
                                        &instance_constants, &instance_draw, &instance_flush});
    return true;
}();

} // namespace

} // namespace nx::fast
