// The control-code table. Queries read published atomics or copy the settings
// under the store's lock on the caller's thread; edits are sent to the window
// thread, which makes them one at a time.
#include "nx/plat/host_control.h"

#include "nx/core/thread_text.h"
#include "nx/plat/bench_pad.h"
#include "nx/plat/controls_edit.h"
#include "nx/plat/display_options.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/pad.h"
#include "nx/plat/picker_link.h"
#include "nx/plat/platform_seams.h"
#include "nx/plat/prompt_input.h"
#include "nx/plat/window.h"
#include "nx/plat/window_switches.h"
#include "nx/settings/settings.h"
#include "nx/settings/settings_bindings.h"

#include <windows.h>

#include <atomic>
#include <type_traits>

namespace nx::plat {

namespace {

namespace st = nx::settings;

std::atomic<int> g_selected_player{0};

int64_t window_control_here(uint32_t code, int32_t argument);

// The window thread reaches the caller-thread rows through its own message
// (codes 107 to 113 come back to host_control there), and runs what they
// forward at once instead of sending it to itself.
int64_t forward(uint32_t code, int32_t argument) {
    const HWND window = window_handle();
    if (!window) return 0;
    if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
        return window_control_here(code, argument);
    return static_cast<int64_t>(SendMessageW(window, kControlMessage, static_cast<WPARAM>(code),
                                             static_cast<LPARAM>(argument)));
}

st::PlayerBindings edited_player(st::Settings& edited) {
    st::get_edited_settings(edited);
    return edited.player(g_selected_player.load());
}

// Controls edits work on a copy of the edited settings and stage it. The
// store stages the edit's player's part only, so the edit is opened for the
// selected player, or moved to it when the page switched players since.
template <typename Edit> int64_t stage_edit(Edit edit) {
    const int player = g_selected_player.load();
    st::begin_binding_edit(player);
    st::Settings edited;
    st::get_edited_settings(edited);
    if (!edit(edited.player(player))) return 0;
    return st::stage_binding_edit(edited) ? 1 : 0;
}

int64_t controls_window_control(uint32_t code, int32_t argument, bool& handled) {
    handled = true;
    if (code >= 16 && code <= 27) {
        if (argument == 0) {
            st::Settings edited;
            return static_cast<int64_t>(edited_player(edited).pad_map >> (4 * (code - 16)) & 0xF);
        }
        return stage_edit([&](st::PlayerBindings& p) {
            return set_map_field(p, static_cast<int>(code - 16), argument - 1);
        });
    }
    if (code >= 64 && code <= 90) {
        if (argument == 0) {
            st::Settings edited;
            return edited_player(edited).key_codes[code - 64];
        }
        return stage_edit([&](st::PlayerBindings& p) {
            return bind_key(p, static_cast<int>(code - 64), argument);
        });
    }
    switch (code) {
    case 32:
        return stage_edit([](st::PlayerBindings& p) {
            p.pad_map = st::kDefaultPadMap;
            p.SwapSticks = false;
            return true;
        });
    case 91:
        return stage_edit([](st::PlayerBindings& p) {
            reset_key_bindings(p);
            return true;
        });
    case 100:
        st::begin_binding_edit(g_selected_player.load());
        return 1;
    case 102:
        return st::commit_binding_edit() ? 1 : 0;
    case 103:
        st::cancel_binding_edit();
        return 1;
    case 104:
        if (argument == 0) {
            st::Settings edited;
            return edited_player(edited).MovementPreset;
        }
        return stage_edit(
            [&](st::PlayerBindings& p) { return cycle_movement_preset(p, argument); });
    case 105:
        if (argument == 0) {
            st::Settings edited;
            return edited_player(edited).SwapSticks ? 1 : 0;
        }
        return stage_edit([](st::PlayerBindings& p) {
            p.SwapSticks = !p.SwapSticks;
            return true;
        });
    default:
        handled = false;
        return 0;
    }
}

int64_t choose_device(int player, int32_t argument) {
    const std::vector<DeviceEntry> devices = device_list_copy();
    st::Settings settings;
    st::get_settings(settings);
    if (argument == 0) return device_choice_index(settings, player, devices);
    if (!assign_device(settings, player, argument, devices)) return 0;
    return st::apply_settings(settings, false) ? 1 : 0;
}

int64_t step_button_prompts(int32_t argument) {
    st::Settings settings;
    st::get_settings(settings);
    if (argument == 0) return settings.ButtonPrompts;
    int32_t next = settings.ButtonPrompts;
    if (argument >= 100)
        next = argument <= 103 ? argument - 100 : 4;
    else if (argument >= 1)
        next = (settings.ButtonPrompts + 1) % 5;
    else if (argument >= -99)
        next = (settings.ButtonPrompts + 4) % 5;
    else
        return 0;
    settings.ButtonPrompts = next;
    return st::apply_settings(settings, false) ? 1 : 0;
}

bool suppressed() {
    return picker_input_suppressed();
}

// The table's caller-thread rows; false sends the code to the window thread.
bool answer_here(uint32_t code, int32_t argument, int64_t& result) {
    PadPublished& published = pad_published();
    InputActivity& activity = input_activity();
    if (argument == 0 && (code <= 4 || code == 33 || code == 38))
        return answer_display_query(code, result);
    if (code >= 16 && code <= 31 && (argument == 0 || code >= 28)) {
        // The map fields are read only where the window thread could edit them.
        if (!window_handle() || argument != 0) {
            result = 0;
            return true;
        }
        st::Settings edited;
        st::get_edited_settings(edited);
        result = static_cast<int64_t>(
            edited.player(g_selected_player.load()).pad_map >> (4 * (code - 16)) & 0xF);
        return true;
    }
    if (code >= 64 && code <= 90 && argument == 0) {
        st::Settings edited;
        st::get_edited_settings(edited);
        result = edited.player(g_selected_player.load()).key_codes[code - 64];
        return true;
    }
    switch (code) {
    case 36:
        result = suppressed() ? 0 : published.any_buttons.load();
        return true;
    case 37: {
        const uint32_t kind = layout_kind();
        result = kind == 2 || kind == 4 ? 1 : 0;
        return true;
    }
    case 40:
        result = !suppressed() && published.x_held.load() ? 1 : 0;
        return true;
    case 44:
        result = device_layout();
        return true;
    case 45:
        result = suppressed() ? 0 : current_input_code();
        return true;
    case 46: {
        const bool wanted = argument != 0 && !st::ui_modal_active();
        const bool before = activity.pointer_capture_wanted.exchange(wanted);
        if (before != wanted)
            if (const HWND window = window_handle()) PostMessageW(window, kUpdateClipMessage, 0, 0);
        result = wanted ? 1 : 0;
        return true;
    }
    case 101:
        result = st::binding_edit_changed() ? 1 : 0;
        return true;
    case 104:
    case 105:
        if (argument != 0) return false;
        {
            st::Settings edited;
            st::get_edited_settings(edited);
            const st::PlayerBindings& p = edited.player(g_selected_player.load());
            result = code == 104 ? p.MovementPreset : (p.SwapSticks ? 1 : 0);
        }
        return true;
    case 106:
        result = st::binding_edit_active() ? 1 : 0;
        return true;
    case 107:
        if (argument == 1 || argument == 2) g_selected_player.store(argument - 1);
        result = g_selected_player.load();
        return true;
    // A device or prompt choice applies a whole copy of the settings: made
    // here, it could overwrite a change the window thread makes meanwhile
    // from its own copy (a frame-cap key, F11, a display code), so only the
    // queries are answered here.
    case 108:
    case 109:
        if (argument != 0) return false;
        result = choose_device(static_cast<int>(code - 108), 0);
        return true;
    case 110:
        result = static_cast<int64_t>(device_list_copy().size());
        return true;
    case 111:
        // The prompt player is always player 1, so a reset of it is nothing.
        if (argument != 0) published.shared_input.store(argument == 2);
        result = published.shared_input.load() ? 1 : 0;
        return true;
    case 112:
        result = 1;
        return true;
    case 113:
        result = published.connected_players.load();
        return true;
    case 114:
        // The player-1 device layout (0 keyboard and mouse, else the pad's
        // kind). The camera patches may be written to read a non-zero answer
        // as "the pointer owns the camera"; that is not what this code says,
        // and such a test would take every controller for the pointer.
        result = published.player1_layout.load();
        return true;
    case 115:
        if (argument != 0) return false;
        result = step_button_prompts(0);
        return true;
    default:
        return false;
    }
}

int64_t window_control_here(uint32_t code, int32_t argument) {
    bool handled = false;
    int64_t result = display_window_control(code, argument, handled);
    if (handled) return result;
    result = controls_window_control(code, argument, handled);
    if (handled) return result;
    switch (code) {
    case 108:
    case 109:
        return choose_device(static_cast<int>(code - 108), argument);
    case 115:
        return step_button_prompts(argument);
    default:
        return 0;
    }
}

// The window procedure reaches the table through these hooks; they are in
// place before any code can be forwarded, as forwarding starts here.
const bool g_hooks_installed = [] {
    set_window_control(window_control_here);
    set_host_control(host_control);
    return true;
}();

thread_local nx::ThreadText<128> t_device_choice_name;
static_assert(std::is_trivially_destructible_v<decltype(t_device_choice_name)>);

} // namespace

int64_t host_control(uint32_t code, int32_t argument) {
    (void)g_hooks_installed;
    int64_t result = 0;
    if (answer_here(code, argument, result)) return result;
    return forward(code, argument);
}

int64_t window_control(uint32_t code, int32_t argument) {
    return window_control_here(code, argument);
}

int selected_player() {
    return g_selected_player.load();
}

const char* device_choice_name(bool none_flag, int32_t index) {
    if (index == 0) return none_flag ? "None" : "Auto";
    if (index == 1) return "Keyboard & Mouse";
    const std::vector<DeviceEntry> devices = device_list_copy();
    const int64_t n = static_cast<int64_t>(index) - 2;
    if (n < 0 || n >= static_cast<int64_t>(devices.size())) return "Disconnected";
    t_device_choice_name.set(devices[static_cast<size_t>(n)].name);
    return t_device_choice_name.c_str();
}

const char* binding_key_name(int32_t slot) {
    if (slot < 0 || slot >= st::kActionCount) return st::key_name(0);
    st::Settings edited;
    st::get_edited_settings(edited);
    return st::key_name(
        edited.player(g_selected_player.load()).key_codes[static_cast<size_t>(slot)]);
}

} // namespace nx::plat
