#pragma once
// What the rest of the runtime asks of the settings store. Every call builds
// the store on first use from "vorelin-settings.ini" beside the executable.
// Calls that copy or change records take the store's lock; the rest read
// published words and are cheap enough for every frame.

#include "nx/settings/settings_bindings.h"
#include "nx/settings/settings_rates.h"
#include "nx/settings/settings_record.h"

#include <cstdint>

namespace nx::settings {

void ensure_loaded();

void get_settings(Settings& out);
// Validates, saves (unless a snapshot is held), commits and publishes; false
// changes nothing. force drops the start-up frame-rate override.
bool apply_settings(const Settings& settings, bool force);

// Writes the file; callers hold the store's lock (store().mutex()).
bool save_settings(const Settings& settings, bool devmenu, const GameOptions& options);
// Recomputes the target and interpolation rates; callers hold the store's lock.
void update_effective_rates();

// Controls edits: a pending copy of the players' bindings. Staging takes the
// edited player's part; beginning while an edit is open moves the edit to
// that player, and a commit saves both players' parts.
void get_edited_settings(Settings& out);
void begin_binding_edit(int player);
bool stage_binding_edit(const Settings& settings);
bool binding_edit_changed();
bool binding_edit_active();
bool commit_binding_edit();
void cancel_binding_edit();

// Options-screen snapshots, so display changes can be reverted.
void take_snapshot();
bool keep_snapshot();
bool revert_to_snapshot();

// Published words.
std::uint16_t key_for_action(int action, int player);
std::uint64_t binding_generation(int player);
bool player1_swap_sticks();
std::uint64_t gamepad_map();
std::uint64_t remap_pad_buttons(std::uint64_t mask);
std::int32_t anti_aliasing();
std::int32_t button_prompts();
std::int32_t target_frame_rate();        // 0 = unlimited
std::int32_t movie_interpolation_rate(); // 0 = off
std::int32_t effective_window_height();
bool dev_menu_enabled();

// Monitors, by HMONITOR.
std::int32_t window_height_for_monitor(void* monitor, bool fullscreen, std::int32_t requested);
void update_monitor_mode(void* monitor);

// P1Device is "keyboard" or "auto", or P2Device is "keyboard".
bool keyboard_device_selected();

// One bit per menu that owns the pointer while it is open.
void set_ui_modal_flags(std::uint32_t bits, bool on);
bool ui_modal_active();

} // namespace nx::settings
