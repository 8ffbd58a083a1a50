#pragma once
// The settings store: the committed settings with their snapshot and pending
// copies under one mutex, and the published words that hot paths read without
// it. The process has one (store()); tests build their own against a folder
// of their choosing.

#include "nx/settings/settings_rates.h"
#include "nx/settings/settings_record.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace nx::settings {

// Where a store keeps its file and how it learns about monitors.
struct StoreSetup {
    std::wstring path;                     // the settings file; empty: every save fails
    std::int32_t frame_rate_override = -1; // -1 none, 0 unlimited, else a rate
    void* (*primary_monitor)() = nullptr;
    // The current mode of a monitor; false when it cannot be read.
    bool (*read_monitor_mode)(void* monitor, MonitorMode& mode) = nullptr;
};

// The executable's settings path, the environment switches and the system's
// monitors.
StoreSetup process_store_setup();

class SettingsStore {
public:
    // Loads the file; a missing or unreadable one gives the defaults.
    explicit SettingsStore(StoreSetup setup);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::wstring& path() const { return setup_.path; }

    // Copy-level operations; each takes the mutex.
    Settings get_settings();
    bool apply_settings(const Settings& settings, bool force);
    Settings get_edited_settings();
    void begin_binding_edit(int player);
    bool stage_binding_edit(const Settings& settings);
    bool binding_edit_changed();
    bool binding_edit_active();
    bool commit_binding_edit();
    void cancel_binding_edit();
    void take_snapshot();
    bool keep_snapshot();
    bool revert_to_snapshot();
    void update_monitor_mode(void* monitor);
    bool keyboard_device_selected();

    // Published words; no lock.
    std::uint16_t key_for_action(int action, int player) const;
    std::uint64_t binding_generation(int player) const;
    bool player1_swap_sticks() const { return p1_swap_.load(); }
    std::uint64_t gamepad_map() const { return p1_pad_map_.load(); }
    std::uint64_t remap_pad_buttons(std::uint64_t mask) const;
    std::int32_t anti_aliasing() const { return anti_aliasing_.load(); }
    std::int32_t button_prompts() const { return button_prompts_.load(); }
    std::int32_t target_frame_rate() const { return target_rate_.load(); }
    std::int32_t movie_interpolation_rate() const { return interpolation_rate_.load(); }
    std::int32_t effective_window_height() const { return effective_height_.load(); }
    bool dev_menu_enabled() const { return devmenu_.load(); }
    void set_ui_modal_flags(std::uint32_t bits, bool on);
    bool ui_modal_active() const { return ui_modal_flags_.load() != 0; }
    std::int32_t window_height_for_monitor(void* monitor, bool fullscreen,
                                           std::int32_t requested) const;

    // For callers that hold mutex(): the game-option hooks and their helpers.
    std::mutex& mutex() { return mutex_; }
    bool save_settings_locked(const Settings& settings, bool devmenu, const GameOptions& options);
    void update_effective_rates_locked();
    Settings& committed_locked() { return committed_; }
    GameOptions& game_options_locked() { return game_options_; }
    IntroFlags& intro_flags_locked() { return intro_; }
    // snapshot := committed with the current override, when one is held.
    void refresh_snapshot_locked();

private:
    void publish_key_codes_locked(bool raise_generations);
    void publish_player1_locked();
    void publish_display_locked();
    static void copy_player_block(Settings& to, const Settings& from, int player);
    static bool key_codes_differ(const Settings& a, const Settings& b);

    StoreSetup setup_;
    std::mutex mutex_;
    Settings committed_;
    Settings snapshot_;
    std::int32_t snapshot_override_ = -1;
    bool snapshot_held_ = false;
    Settings pending_;
    bool edit_open_ = false;
    int edited_player_ = 0;
    MonitorMode monitor_;
    std::int32_t override_ = -1;
    GameOptions game_options_{};
    IntroFlags intro_{};

    std::atomic<bool> devmenu_{false};
    std::atomic<std::uint64_t> p1_pad_map_{kDefaultPadMap};
    std::atomic<bool> p1_swap_{false};
    std::atomic<std::uint16_t> key_codes_[2][kActionCount]{};
    std::atomic<std::uint64_t> generation_[2]{};
    std::atomic<std::int32_t> anti_aliasing_{0};
    std::atomic<std::int32_t> button_prompts_{0};
    std::atomic<std::int32_t> effective_height_{720};
    std::atomic<std::int32_t> target_rate_{60};
    std::atomic<std::int32_t> interpolation_rate_{0};
    std::atomic<std::uint32_t> ui_modal_flags_{0};
};

// The process's store, built on first use.
SettingsStore& store();

} // namespace nx::settings
