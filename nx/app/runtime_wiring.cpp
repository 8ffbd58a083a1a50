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
#include "nx/dev/dev_save.h"
#include "nx/dev/picker.h"
#include "nx/dev/picker_window.h"
#include "nx/hle/fs_save.h"
#include "nx/hle/ipc.h"
#include "nx/movie/codec_dispatch_hook.h"
#include "nx/movie/codec_worker_hooks.h"
#include "nx/nvn/diag/frame_dump_watcher.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/platform_hooks.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/shader/sha1.h"
#include "nx/pace/pace.h"
#include "nx/plat/live_resolution_link.h"
#include "nx/plat/picker_link.h"
#include "nx/plat/renderer_link.h"
#include "nx/plat/window.h"
#include "nx/settings/settings.h"

namespace nx {
namespace {

// The game window is the guest display layer's native window: the display
// entries start it through this hook on their first call.
void* start_game_window() {
    return plat::window_start();
}

// The render log's writer and the frame-dump request watcher start with the
// game window.
void start_renderer_threads() {
    nvn::start_render_log_writer();
    nvn::start_frame_dump_request_watcher();
}

void log_render_line(const char* line) {
    nvn::render_log("%s", line);
}

// The save file system opens the developer save in place of "save.dat" once
// one is active.
bool developer_save_path(std::wstring* path) {
    if (!dev::dev_save_active()) return false;
    if (path) *path = dev::current_save_path();
    return true;
}

// The window side keeps its heights signed; a negative one reads as a
// height no one can ask for, and is refused.
uint64_t request_live_resolution(int32_t height) {
    return pace::request_live_resolution(static_cast<uint32_t>(height));
}

bool live_resolution_rejected() {
    return pace::live_resolution_status() == pace::kLiveResolutionRejected;
}

const bool wired = [] {
    // The core: the movie shim's claim on dispatch targets, the kernel-call
    // stages of the services, the module images from the asset pack, and the
    // settings and pacing state the operating-system layer forwards.
    set_codec_dispatch(&movie::codec_dispatch_hook);
    movie::set_movie_busy_test(&pace::story_movie_or_ui_busy);
    set_svc_stage_hooks(hle::svc_stages());
    set_module_image_source({&assets::open_default_pack, &assets::read_entry, &assets::last_error});
    os::set_os_settings_hooks({&settings::anti_aliasing, &settings::gamepad_map});
    os::set_precise_sleep_hooks({&settings::target_frame_rate, &pace::story_movie_or_ui_busy});

    // The services: a developer launch's save copy.
    hle::set_save_redirect(&developer_save_path);

    // The platform layer: the developer picker, live resolution and the
    // renderer; and the display entries' window.
    plat::set_picker_hooks({&dev::input_suppressed, &dev::overlay_direction_edges,
                            &dev::picker_dialog_filter, &dev::picker_window_hook});
    plat::set_live_resolution_hooks(
        {&request_live_resolution, &pace::live_resolution_completed_generation,
         &pace::live_resolution_current_height, &live_resolution_rejected});
    plat::set_renderer_hooks(
        {&log_render_line, &start_renderer_threads, &nvn::input_frame_hook, &nvn::sha1_hex});
    nvn::set_display_window_start(&start_game_window);
    return true;
}();

} // namespace
} // namespace nx
