/*
 * Holds one process-wide table of function pointers, all null until the setter copies a whole new
 * table over it; the getter hands out a reference, so a later set shows through it.
 */
#include "nx/nvn/queue/subsystem_hooks.h"

#include "nx/core/hook_census.h"

namespace nx::nvn {

namespace {
QueueSubsystemHooks g_hooks{};
const bool hooks_counted =
    nx::census::members("nx/nvn/queue", "set_queue_subsystem_hooks", "QueueSubsystemHooks", g_hooks,
                        {"pacing_word_for_renderer", "story_movie_or_ui_busy", "fmv_override_rate",
                         "overlay_open", "draw_overlay_picker", "deferral_setup_done"});
} // namespace

void set_queue_subsystem_hooks(const QueueSubsystemHooks& hooks) {
    (void)hooks_counted;
    g_hooks = hooks;
}

const QueueSubsystemHooks& queue_subsystem_hooks() {
    return g_hooks;
}

} // namespace nx::nvn
