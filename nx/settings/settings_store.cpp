/*
 * Loads the settings file into a committed record and guards later changes to it with one mutex.
 * apply_settings replaces the record whole, while the binding edit calls stage the players' blocks
 * in a pending copy until a commit. A held snapshot postpones the save by apply_settings and gives
 * revert_to_snapshot a state to return to. After committed_ changes, the matching publish and
 * update calls copy values into atomics that readers load without the mutex. Functions ending in
 * _locked expect the mutex to be held already.
 */
#include "nx/settings/settings_store.h"

#include "nx/settings/settings_bindings.h"
#include "nx/settings/settings_file.h"
#include "nx/settings/settings_ini.h"
#include "nx/settings/settings_load.h"
#include "nx/settings/settings_switches.h"

#include <windows.h>

namespace nx::settings {

// Frame-path readers must never wait on a lock, not even one hidden inside an
// atomic.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint16_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

void* win32_primary_monitor() {
    return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
}

bool win32_monitor_mode(void* monitor, MonitorMode& mode) {
    if (monitor == nullptr) return false;
    MONITORINFOEXW info{};
    // GetMonitorInfoW goes by this size to tell the extended structure, which carries the device
    // name used below, from the plain one.
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(static_cast<HMONITOR>(monitor), &info)) return false;
    DEVMODEW dm{};
    dm.dmSize = sizeof dm;
    if (!EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &dm)) return false;
    mode.refresh_hz = static_cast<std::int32_t>(dm.dmDisplayFrequency);
    mode.width = static_cast<std::int32_t>(dm.dmPelsWidth);
    mode.height = static_cast<std::int32_t>(dm.dmPelsHeight);
    return true;
}

// A reported refresh of 0 or 1 means "hardware default"; a zero size is no size.
void take_reported_mode(MonitorMode& recorded, const MonitorMode& reported) {
    if (reported.refresh_hz > 1) recorded.refresh_hz = reported.refresh_hz;
    if (reported.width > 0 && reported.height > 0) {
        recorded.width = reported.width;
        recorded.height = reported.height;
    }
}

} // namespace

StoreSetup process_store_setup() {
    StoreSetup setup;
    setup.path = executable_settings_path();
    setup.frame_rate_override = frame_rate_override(no_frame_limit_switch(), refresh_rate_switch());
    setup.primary_monitor = win32_primary_monitor;
    setup.read_monitor_mode = win32_monitor_mode;
    return setup;
}

// The order matters: the monitor must be read before the height is worked out, and the override
// must be in place before the rates are.
SettingsStore::SettingsStore(StoreSetup setup) : setup_(std::move(setup)) {
    std::lock_guard lock(mutex_);
    FileContents file;
    if (auto bytes = read_file_bytes(setup_.path)) file = read_settings(IniDocument::parse(*bytes));

    committed_ = file.settings;
    snapshot_ = Settings{};
    pending_ = Settings{};

    if (setup_.primary_monitor && setup_.read_monitor_mode) {
        MonitorMode reported;
        if (void* primary = setup_.primary_monitor();
            primary && setup_.read_monitor_mode(primary, reported))
            take_reported_mode(monitor_, reported);
    }
    // On a 1920 by 1080 monitor the cap is 1080: a windowed request of 720 stays 720, while 1440
    // becomes 1080.
    effective_height_ = window_height_for_cap(monitor_cap(monitor_.width, monitor_.height),
                                              committed_.Fullscreen, committed_.WindowHeight);

    publish_player1_locked();
    publish_display_locked();
    generation_[0] = 1;
    generation_[1] = 1;

    override_ = setup_.frame_rate_override;
    update_effective_rates_locked();

    devmenu_ = file.devmenu;
    game_options_ = file.game_options;
    intro_ = file.intro;
    publish_key_codes_locked(false);
}

// The codes are stored before the generations go up, so a reader that sees a new generation also
// finds the new codes. Both players' generations rise even when one player's keys changed.
void SettingsStore::publish_key_codes_locked(bool raise_generations) {
    for (int p = 0; p < 2; ++p)
        for (int a = 0; a < kActionCount; ++a) key_codes_[p][a] = committed_.player(p).key_codes[a];
    if (raise_generations) {
        generation_[0].fetch_add(1);
        generation_[1].fetch_add(1);
    }
}

void SettingsStore::publish_player1_locked() {
    p1_pad_map_ = committed_.player1.pad_map;
    p1_swap_ = committed_.player1.SwapSticks;
}

void SettingsStore::publish_display_locked() {
    anti_aliasing_ = committed_.AntiAliasing;
    button_prompts_ = committed_.ButtonPrompts;
}

void SettingsStore::update_effective_rates_locked() {
    const EffectiveRates rates = effective_rates(
        override_, committed_.Fps, committed_.MovieInterpolation, monitor_.refresh_hz);
    target_rate_ = rates.target;
    interpolation_rate_ = rates.interpolation;
}

void SettingsStore::copy_player_block(Settings& to, const Settings& from, int player) {
    to.player(player) = from.player(player);
}

// Pad maps, presets and stick swaps do not count, because binding generations announce key codes
// alone.
bool SettingsStore::key_codes_differ(const Settings& a, const Settings& b) {
    return a.player1.key_codes != b.player1.key_codes || a.player2.key_codes != b.player2.key_codes;
}

// The callers in this class test the result before they change their records, so a failed write
// leaves the state in memory as it was.
bool SettingsStore::save_settings_locked(const Settings& settings, bool devmenu,
                                         const GameOptions& options) {
    return replace_file(setup_.path, format_settings(settings, devmenu, options, intro_));
}

void SettingsStore::refresh_snapshot_locked() {
    if (!snapshot_held_) return;
    snapshot_ = committed_;
    snapshot_override_ = override_;
}

Settings SettingsStore::get_settings() {
    std::lock_guard lock(mutex_);
    return committed_;
}

bool SettingsStore::apply_settings(const Settings& s, bool force) {
    if (!fps_allowed(s.Fps) || !window_height_allowed(s.WindowHeight) ||
        !anti_aliasing_allowed(s.AntiAliasing) ||
        !movie_interpolation_allowed(s.MovieInterpolation) || !bindings_valid(s) ||
        !button_prompts_allowed(s.ButtonPrompts))
        return false;
    std::lock_guard lock(mutex_);
    // While an options screen holds a snapshot it decides later whether to keep.
    if (!snapshot_held_ && !save_settings_locked(s, devmenu_.load(), game_options_)) return false;
    // Both comparisons need the old committed_, so they come before the assignment. Choosing a new
    // rate, or force, ends the start-up override; applying the same Fps without force keeps it.
    if (force || s.Fps != committed_.Fps) override_ = -1;
    const bool keys_changed = key_codes_differ(s, committed_);
    committed_ = s;
    if (keys_changed) publish_key_codes_locked(true);
    publish_player1_locked();
    publish_display_locked();
    update_effective_rates_locked();
    return true;
}

Settings SettingsStore::get_edited_settings() {
    std::lock_guard lock(mutex_);
    return edit_open_ ? pending_ : committed_;
}

// An open edit moves to the player asked for and keeps what was staged for
// the other, so that a page switching players between edits loses nothing.
void SettingsStore::begin_binding_edit(int player) {
    std::lock_guard lock(mutex_);
    edited_player_ = player == 0 ? 0 : 1;
    if (edit_open_) return;
    pending_ = committed_;
    edit_open_ = true;
}

// Works without begin_binding_edit: the edit then opens here for the player chosen last, player 1
// at first. The whole record is checked, yet only that player's block is copied.
bool SettingsStore::stage_binding_edit(const Settings& s) {
    if (!bindings_valid(s)) return false;
    std::lock_guard lock(mutex_);
    if (!edit_open_) {
        pending_ = committed_;
        edit_open_ = true;
    }
    copy_player_block(pending_, s, edited_player_);
    return true;
}

bool SettingsStore::binding_edit_changed() {
    std::lock_guard lock(mutex_);
    return edit_open_ &&
           (pending_.player1 != committed_.player1 || pending_.player2 != committed_.player2);
}

bool SettingsStore::binding_edit_active() {
    std::lock_guard lock(mutex_);
    return edit_open_;
}

bool SettingsStore::commit_binding_edit() {
    std::lock_guard lock(mutex_);
    if (!edit_open_) return true;
    // Both players' blocks: an edit may have moved from one player to the
    // other, and the block it left holds what was staged for that one.
    Settings record = snapshot_held_ ? snapshot_ : committed_;
    for (int p = 0; p < 2; ++p) copy_player_block(record, pending_, p);
    // With a snapshot held, the file gets the snapshot plus the new bindings, so display changes
    // still on trial stay out of it: with Fps 60 in the snapshot and 120 committed, 60 is written.
    if (!save_settings_locked(record, devmenu_.load(), game_options_)) return false;
    const Settings before = committed_;
    for (int p = 0; p < 2; ++p) {
        copy_player_block(committed_, pending_, p);
        // The snapshot takes the bindings too, or a later revert would undo an edit that was
        // already saved.
        if (snapshot_held_) copy_player_block(snapshot_, pending_, p);
    }
    if (key_codes_differ(before, committed_)) publish_key_codes_locked(true);
    publish_player1_locked();
    // The edit stays open; pending_ now equals committed_, so binding_edit_changed() turns false.
    pending_ = committed_;
    return true;
}

void SettingsStore::cancel_binding_edit() {
    std::lock_guard lock(mutex_);
    pending_ = committed_;
    edit_open_ = false;
}

void SettingsStore::take_snapshot() {
    std::lock_guard lock(mutex_);
    // A second call keeps the first snapshot, and with it the point to revert to.
    if (snapshot_held_) return;
    snapshot_ = committed_;
    snapshot_override_ = override_;
    snapshot_held_ = true;
}

bool SettingsStore::keep_snapshot() {
    std::lock_guard lock(mutex_);
    if (!snapshot_held_) return true;
    if (!save_settings_locked(committed_, devmenu_.load(), game_options_)) return false;
    // The snapshot stays held and moves up to the kept state, so a later revert returns here.
    refresh_snapshot_locked();
    return true;
}

bool SettingsStore::revert_to_snapshot() {
    std::lock_guard lock(mutex_);
    if (!snapshot_held_) return false;
    // Nothing is written to disk here, because apply_settings leaves the file alone while a
    // snapshot is held. An open binding edit is dropped as well.
    snapshot_held_ = false;
    edit_open_ = false;
    const bool keys_changed = key_codes_differ(snapshot_, committed_);
    committed_ = snapshot_;
    pending_ = committed_;
    override_ = snapshot_override_;
    if (keys_changed) publish_key_codes_locked(true);
    publish_player1_locked();
    publish_display_locked();
    update_effective_rates_locked();
    return true;
}

void SettingsStore::update_monitor_mode(void* monitor) {
    MonitorMode reported;
    // The system is asked before the mutex is taken, so a slow monitor query holds up no other
    // caller. A failed read keeps the last known mode.
    const bool read =
        monitor && setup_.read_monitor_mode && setup_.read_monitor_mode(monitor, reported);
    std::lock_guard lock(mutex_);
    if (read) take_reported_mode(monitor_, reported);
    update_effective_rates_locked();
}

bool SettingsStore::keyboard_device_selected() {
    std::lock_guard lock(mutex_);
    return committed_.P1Device == "keyboard" || committed_.P1Device == "auto" ||
           committed_.P2Device == "keyboard";
}

std::uint16_t SettingsStore::key_for_action(int action, int player) const {
    if (action < 0 || action >= kActionCount) return 0;
    return key_codes_[player == 0 ? 0 : 1][action].load();
}

std::uint64_t SettingsStore::binding_generation(int player) const {
    return generation_[player == 0 ? 0 : 1].load();
}

std::uint64_t SettingsStore::remap_pad_buttons(std::uint64_t mask) const {
    const std::uint64_t map = p1_pad_map_.load();
    if (mask == 0 || map == kIdentityPadMap) return mask;
    std::uint64_t out = mask & ~std::uint64_t{0xFFFF};
    for (int i = 0; i < 16; ++i) {
        // Nibble i names the source bit for output bit i. The default map ends in 01, so nibble 0
        // is 1 and nibble 1 is 0: a mask of 0x10001 comes out as 0x10002, with bits 16 and up
        // passed through.
        const unsigned source = static_cast<unsigned>(map >> (4 * i)) & 0xF;
        out |= ((mask >> source) & 1) << i;
    }
    return out;
}

// Atomic bit updates let callers that use different bits overlap without losing one another's:
// with 5 set, clearing 1 leaves 4, and the modal state stays active.
void SettingsStore::set_ui_modal_flags(std::uint32_t bits, bool on) {
    if (on)
        ui_modal_flags_.fetch_or(bits);
    else
        ui_modal_flags_.fetch_and(~bits);
}

std::int32_t SettingsStore::window_height_for_monitor(void* monitor, bool fullscreen,
                                                      std::int32_t requested) const {
    MonitorMode mode;
    // An unreadable monitor counts as 720 high. Only setup_ is read, which stays unchanged after
    // construction, so no lock is needed.
    std::int32_t cap = 720;
    if (monitor && setup_.read_monitor_mode && setup_.read_monitor_mode(monitor, mode))
        cap = monitor_cap(mode.width, mode.height);
    return window_height_for_cap(cap, fullscreen, requested);
}

SettingsStore& store() {
    static SettingsStore instance(process_store_setup());
    return instance;
}

} // namespace nx::settings
