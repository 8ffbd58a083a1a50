#include "nx/settings/settings.h"

#include "nx/settings/settings_store.h"

namespace nx::settings {

void ensure_loaded() {
    store();
}

void get_settings(Settings& out) {
    out = store().get_settings();
}

bool apply_settings(const Settings& settings, bool force) {
    return store().apply_settings(settings, force);
}

bool save_settings(const Settings& settings, bool devmenu, const GameOptions& options) {
    return store().save_settings_locked(settings, devmenu, options);
}

void update_effective_rates() {
    store().update_effective_rates_locked();
}

void get_edited_settings(Settings& out) {
    out = store().get_edited_settings();
}
void begin_binding_edit(int player) {
    store().begin_binding_edit(player);
}
bool stage_binding_edit(const Settings& settings) {
    return store().stage_binding_edit(settings);
}
bool binding_edit_changed() {
    return store().binding_edit_changed();
}
bool binding_edit_active() {
    return store().binding_edit_active();
}
bool commit_binding_edit() {
    return store().commit_binding_edit();
}
void cancel_binding_edit() {
    store().cancel_binding_edit();
}

void take_snapshot() {
    store().take_snapshot();
}
bool keep_snapshot() {
    return store().keep_snapshot();
}
bool revert_to_snapshot() {
    return store().revert_to_snapshot();
}

std::uint16_t key_for_action(int action, int player) {
    return store().key_for_action(action, player);
}
std::uint64_t binding_generation(int player) {
    return store().binding_generation(player);
}
bool player1_swap_sticks() {
    return store().player1_swap_sticks();
}
std::uint64_t gamepad_map() {
    return store().gamepad_map();
}
std::uint64_t remap_pad_buttons(std::uint64_t mask) {
    return store().remap_pad_buttons(mask);
}
std::int32_t anti_aliasing() {
    return store().anti_aliasing();
}
std::int32_t button_prompts() {
    return store().button_prompts();
}
std::int32_t target_frame_rate() {
    return store().target_frame_rate();
}
std::int32_t movie_interpolation_rate() {
    return store().movie_interpolation_rate();
}
std::int32_t effective_window_height() {
    return store().effective_window_height();
}
bool dev_menu_enabled() {
    return store().dev_menu_enabled();
}

std::int32_t window_height_for_monitor(void* monitor, bool fullscreen, std::int32_t requested) {
    return store().window_height_for_monitor(monitor, fullscreen, requested);
}
void update_monitor_mode(void* monitor) {
    store().update_monitor_mode(monitor);
}

bool keyboard_device_selected() {
    return store().keyboard_device_selected();
}

void set_ui_modal_flags(std::uint32_t bits, bool on) {
    store().set_ui_modal_flags(bits, on);
}
bool ui_modal_active() {
    return store().ui_modal_active();
}

} // namespace nx::settings
