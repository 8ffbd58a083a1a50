// Frame pacing meets the platform layer here: the camera's re-timing helpers
// ask the control codes whether the pointer has the camera, and the main loop
// reports its input mode through them, having asked the option pages whether
// one of theirs is up. The PC settings page saves the game's options through
// the settings' bridge it is handed here, and the title sequence holds for,
// begins and hands over to the developer start. Linked whole into the program beside
// the control-code unit, so that every program holding that unit has pacing
// asking it.
#include "nx/app/game_settings_hooks.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/direct_start_islands.h"
#include "nx/options/pc_page.h"
#include "nx/options/title_sequence.h"
#include "nx/pace/main_loop.h"
#include "nx/pace/retiming.h"
#include "nx/plat/host_control.h"

namespace nx {
namespace {

const bool pace_wired = [] {
    pace::set_camera_host_control(&plat::host_control);
    pace::set_main_loop_hooks({&options::pc_page_active, &plat::host_control});
    options::set_pc_page_hooks({&settings::store_game_options});
    options::set_direct_start_hooks(
        {&dev::start_pending, &dev::start_if_armed, &dev::continue_direct_start});
    return true;
}();

} // namespace
} // namespace nx
