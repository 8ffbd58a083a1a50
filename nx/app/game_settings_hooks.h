#pragma once
// The bridge between the game's own options in its system save and the [Game]
// and [Progress] sections of the settings file: hooks in the game's code call
// these when the system save is loaded or saved and before an optional mode's
// introduction plays. The process's store is used unless one is passed.

#include <cstdint>

namespace nx::settings {

class SettingsStore;

// Byte offset of each game option inside the system-save record, in the
// order of GameOptionIndex.
std::uint32_t game_option_save_offset(int index);
// A save byte as its settings value (may be a value the option does not allow).
std::int32_t game_option_from_save(int index, std::uint8_t byte);
// A settings value in save form.
std::uint8_t game_option_to_save(int index, std::int32_t value);
bool game_option_is_puzzle(int index);

// Options missing from the store are captured from the record (and saved);
// then the stored values are written into the record, the puzzle options only
// when include_puzzle is set.
void sync_game_options(std::uint8_t* record, bool include_puzzle);
void sync_game_options(SettingsStore& store, std::uint8_t* record, bool include_puzzle);

// The options page saving: the record's values replace the stored ones once
// the file is written; false changes nothing.
bool store_game_options(const std::uint8_t* record, bool include_puzzle);
bool store_game_options(SettingsStore& store, const std::uint8_t* record, bool include_puzzle);

// True: play the mode's introduction (the first time, or a mode without one).
// False: it was seen already.
bool mark_intro_seen(std::uint32_t mode_id, std::uint32_t mode_kind);
bool mark_intro_seen(SettingsStore& store, std::uint32_t mode_id, std::uint32_t mode_kind);

// ---- the hooks as the game's code calls them -------------------------------

// Guest addresses the hooks work with.
inline constexpr std::uint64_t kSystemSaveHolder = 0x7000CC9F60; // -> pointer -> record
inline constexpr std::uint64_t kIntroSkipState = 0x7000D00084;

// The system-save hooks: follow the holder to the record and sync it; does
// nothing while either pointer is null.
void sync_game_options_hook(bool include_puzzle);

// At the entry of the game's introduction function with its mode record in X0.
// True: the game's own code continues. False: the skip state is set and the
// game's function returns at once. A developer start into this very mode
// always continues and leaves the progress flags alone.
bool intro_entry_hook(std::uint64_t mode_record);
// The same against a given store and skip-state byte.
bool intro_entry_hook(SettingsStore& store, std::uint64_t mode_record, std::uint8_t* skip_state);

// The developer destination that starts an optional mode directly.
constexpr std::uint32_t intro_destination_id(std::uint32_t mode_id, std::uint32_t mode_kind) {
    return 100000000u + 1000u * mode_id + mode_kind;
}

} // namespace nx::settings
