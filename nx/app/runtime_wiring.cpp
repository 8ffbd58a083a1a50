// The runtime's lower folders meet the higher ones here: the core, the
// services and the platform layer each declare hooks for what lies above
// them, and this unit, linked whole into the program, sets them once before
// the program starts (the renderer's own hooks are set beside it, in
// renderer_wiring.cpp).
#include "nx/assets/pack.h"
#include "nx/core/boot.h"
#include "nx/core/dispatch.h"
#include "nx/core/os.h"
#include "nx/core/svc.h"
#include "nx/core/thread_sleep.h"
#include "nx/dev/direct_start.h"
#include "nx/hle/fs_save.h"
#include "nx/hle/ipc.h"
#include "nx/movie/codec_dispatch_hook.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/pace/pace.h"
#include "nx/plat/window.h"
#include "nx/settings/settings.h"

namespace nx {
namespace {

// The game window is the guest display layer's native window: the display
// entries start it through this hook on their first call.
void* start_game_window() {
    return plat::window_start();
}

const bool wired = [] {
    // The core: the movie shim's claim on dispatch targets, the kernel-call
    // stages of the services, the module images from the asset pack, and the
    // settings and pacing state the operating-system layer forwards.
    set_codec_dispatch(&movie::codec_dispatch_hook);
    set_svc_stage_hooks(hle::svc_stages());
    set_module_image_source({&assets::open_default_pack, &assets::read_entry, &assets::last_error});
    os::set_os_settings_hooks({&settings::anti_aliasing, &settings::gamepad_map});
    os::set_precise_sleep_hooks({&settings::target_frame_rate, &pace::story_movie_or_ui_busy});

    // The services: a developer launch's save copy.
    hle::set_save_redirect(&dev::save_redirect);

    // The display entries' window.
    nvn::set_display_window_start(&start_game_window);
    return true;
}();

} // namespace
} // namespace nx
