// Makes the list replay driver the submission's list replayer before the
// program starts, with the submission's splits as the driver's. Nothing
// references this unit: the program links it whole.
#include "nx/nvn/draw/list_replay.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/queue/submission.h"

namespace nx::nvn {
namespace {

const bool installed = [] {
    install_list_replay();
    ListReplayHooks hooks = list_replay_hooks();
    hooks.maybe_split_submit = &maybe_split_submit;
    hooks.split_submit_after_commands = &split_submit_after_commands;
    set_list_replay_hooks(hooks);
    set_cmd_list_replayer(&replay_submitted_list);
    return true;
}();

} // namespace
} // namespace nx::nvn
