/*
 * Carries the game's options between its system-save record and the settings store, translating
 * each byte through one table of offsets and conversions. Syncing first takes options the store
 * lacks from the record, then writes stored values into it; saving goes from record to store.
 * Introduction progress takes a separate path that touches only the store's flags. The store's
 * mutex is held from the first read of the store until its file is saved.
 */
#include "nx/app/game_settings_hooks.h"

#include "nx/dev/direct_start.h"
#include "nx/settings/settings_store.h"

#include "nx/core/console.h"
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace nx::settings {
namespace {

// Reversed is 3 minus the value and Inverted swaps 0 and 1, so both undo themselves; Brightness
// uses kBrightnessLevels.
enum class Conversion { Same, Reversed, Inverted, Brightness };

struct SaveForm {
    std::uint32_t offset;
    Conversion conversion;
};

// Indexed by option number: a swapped row would silently read and write another option's byte.
constexpr std::array<SaveForm, kGameOptionCount> kSaveForms{{
    {0x9B5C, Conversion::Same},      // PuzzleType
    {0x9B58, Conversion::Reversed},  // PuzzleDifficulty
    {0x300, Conversion::Inverted},   // Subtitles
    {0x2FB, Conversion::Brightness}, // Brightness
    {0x2F4, Conversion::Inverted},   // Vibration
    {0x2F5, Conversion::Same},       // InvertCameraY
    {0x2F6, Conversion::Same},       // InvertCameraX
    {0x2F9, Conversion::Inverted},   // BacksideCamera
    {0x2FA, Conversion::Inverted},   // Guidelines
    {0x2FF, Conversion::Inverted},   // RetryAssist
    {0x2FE, Conversion::Inverted},   // PuzzleTutorial
    {0x301, Conversion::Same},       // VoiceLanguage
}};

// The game's brightness slider in save form, for settings values 0, 5, ..., 100.
constexpr std::array<std::int8_t, 21> kBrightnessLevels{
    -100, -90, -80, -70, -60, -50, -40, -30, -20, -10, 0, 9, 18, 27, 36, 45, 54, 63, 72, 81, 90};

bool valid_index(int index) {
    return index >= 0 && index < kGameOptionCount;
}

// The camera inversions have a companion byte two places on that the game
// keeps in step with them.
bool has_companion(int index) {
    return index == kInvertCameraY || index == kInvertCameraX;
}

// The companion gets the same bits flipped as the option's byte, not a copy of it, so a difference
// between the two survives: with option 0 and companion 1, writing 1 leaves 1 and 0. The index
// must be valid.
void write_option(std::uint8_t* record, int index, std::int32_t value) {
    const std::uint32_t offset = kSaveForms[index].offset;
    const std::uint8_t before = record[offset];
    const std::uint8_t after = game_option_to_save(index, value);
    if (has_companion(index)) record[offset + 2] ^= static_cast<std::uint8_t>(before ^ after);
    record[offset] = after;
}

struct IntroMode {
    std::uint32_t id;
    std::uint32_t kind;
    bool IntroFlags::*flag;
};

// Both numbers must match, since kind 0xA occurs twice; the member pointer picks the flag to test
// and set.
constexpr std::array<IntroMode, 3> kIntroModes{{
    {0x66, 0xA, &IntroFlags::ZikkarIntroSeen},
    {0x65, 0xB, &IntroFlags::VasternumIntroSeen},
    {0x1C2, 0xA, &IntroFlags::ZenvarIntroSeen},
}};

} // namespace

std::uint32_t game_option_save_offset(int index) {
    return valid_index(index) ? kSaveForms[index].offset : 0;
}

bool game_option_is_puzzle(int index) {
    return index == kPuzzleType || index == kPuzzleDifficulty;
}

// Answers -1 for an invalid index. Results aren't range-checked, so a Reversed byte of 5 gives -2;
// callers filter with game_option_allowed.
std::int32_t game_option_from_save(int index, std::uint8_t byte) {
    if (!valid_index(index)) return -1;
    switch (kSaveForms[index].conversion) {
    case Conversion::Same:
        return byte;
    case Conversion::Reversed:
        return 3 - std::int32_t{byte};
    case Conversion::Inverted:
        return byte == 0 ? 1 : 0;
    case Conversion::Brightness: {
        // Finds the first level not below the signed byte, so in-between levels round up: 9 stops
        // at entry 11 and gives 55, 10 goes on to entry 12 and gives 60. Above 90 the search ends
        // at the last entry, 100.
        const std::int8_t level = static_cast<std::int8_t>(byte);
        std::size_t entry = 0;
        while (entry < kBrightnessLevels.size() - 1 && kBrightnessLevels[entry] < level) ++entry;
        return static_cast<std::int32_t>(entry) * 5;
    }
    }
    return -1;
}

std::uint8_t game_option_to_save(int index, std::int32_t value) {
    if (!valid_index(index)) return 0;
    switch (kSaveForms[index].conversion) {
    case Conversion::Same:
        return static_cast<std::uint8_t>(value);
    case Conversion::Reversed:
        return static_cast<std::uint8_t>(3 - value);
    case Conversion::Inverted:
        return static_cast<std::uint8_t>(1 - value);
    case Conversion::Brightness: {
        // Division drops the remainder, so 57 becomes entry 11 and is saved as 9; the clamp keeps
        // the entry inside the table.
        std::int32_t entry = value / 5;
        if (entry < 0) entry = 0;
        if (entry > 20) entry = 20;
        return static_cast<std::uint8_t>(kBrightnessLevels[static_cast<std::size_t>(entry)]);
    }
    }
    return 0;
}

void sync_game_options(SettingsStore& store, std::uint8_t* record, bool include_puzzle) {
    if (!record) return;
    std::lock_guard lock(store.mutex());
    GameOptions& options = store.game_options_locked();
    bool captured = false;
    for (int i = 0; i < kGameOptionCount; ++i) {
        // Puzzle options are captured too, even when they aren't to be written. A byte without an
        // allowed value stays untouched and leaves the option missing until a later sync.
        if (!options[i].present) {
            const std::int32_t value = game_option_from_save(i, record[kSaveForms[i].offset]);
            if (!game_option_allowed(i, value)) continue;
            options[i] = {value, true};
            captured = true;
        }
        if (!include_puzzle && game_option_is_puzzle(i)) continue;
        write_option(record, i, options[i].value);
    }
    // A failed save is only reported: the captured values are already in the store and the record.
    if (captured &&
        !store.save_settings_locked(store.committed_locked(), store.dev_menu_enabled(), options))
        nx::print(stderr, "%s", "Could not initialize vorelin-settings.ini\n");
}

bool store_game_options(SettingsStore& store, const std::uint8_t* record, bool include_puzzle) {
    if (!record) return false;
    std::lock_guard lock(store.mutex());
    // Works on a copy, so a failed save leaves the store as it was; a disallowed byte keeps the
    // old value.
    GameOptions next = store.game_options_locked();
    for (int i = 0; i < kGameOptionCount; ++i) {
        if (!include_puzzle && game_option_is_puzzle(i)) continue;
        const std::int32_t value = game_option_from_save(i, record[kSaveForms[i].offset]);
        if (game_option_allowed(i, value)) next[i] = {value, true};
    }
    if (!store.save_settings_locked(store.committed_locked(), store.dev_menu_enabled(), next))
        return false;
    store.game_options_locked() = next;
    store.refresh_snapshot_locked();
    return true;
}

bool mark_intro_seen(SettingsStore& store, std::uint32_t mode_id, std::uint32_t mode_kind) {
    const IntroMode* mode = nullptr;
    for (const IntroMode& m : kIntroModes)
        if (m.id == mode_id && m.kind == mode_kind) mode = &m;
    if (!mode) return true;
    std::lock_guard lock(store.mutex());
    bool& seen = store.intro_flags_locked().*(mode->flag);
    if (seen) return false;
    // Set before saving because the save call isn't passed the intro flags. If saving fails the
    // flag stays set, so the next call still answers false.
    seen = true;
    if (!store.save_settings_locked(store.committed_locked(), store.dev_menu_enabled(),
                                    store.game_options_locked()))
        nx::print(stderr, "%s", "Could not save optional-mode introduction progress.\n");
    return true;
}

void sync_game_options(std::uint8_t* record, bool include_puzzle) {
    sync_game_options(store(), record, include_puzzle);
}

bool store_game_options(const std::uint8_t* record, bool include_puzzle) {
    return store_game_options(store(), record, include_puzzle);
}

bool mark_intro_seen(std::uint32_t mode_id, std::uint32_t mode_kind) {
    return mark_intro_seen(store(), mode_id, mode_kind);
}

// Guest memory is identity-mapped: a guest address is the host address.
void sync_game_options_hook(bool include_puzzle) {
    std::uint8_t** const* holder = reinterpret_cast<std::uint8_t** const*>(kSystemSaveHolder);
    std::uint8_t** inner = *holder;
    if (!inner || !*inner) return;
    sync_game_options(*inner, include_puzzle);
}

bool intro_entry_hook(SettingsStore& store, std::uint64_t mode_record, std::uint8_t* skip_state) {
    std::uint32_t id = 0, kind = 0;
    std::memcpy(&id, reinterpret_cast<const void*>(mode_record + 16), 4);
    std::memcpy(&kind, reinterpret_cast<const void*>(mode_record + 20), 4);
    dev::DirectStartStatus status{};
    dev::copy_start_status(&status);
    // Tested before mark_intro_seen, which would set the flag. Mode 0x66 of kind 0xA, for
    // instance, has destination 100000000 + 102000 + 10 = 100102010.
    if (status.active != 0 && status.destination_id == intro_destination_id(id, kind)) return true;
    if (mark_intro_seen(store, id, kind)) return true;
    *skip_state = 1;
    return false;
}

bool intro_entry_hook(std::uint64_t mode_record) {
    return intro_entry_hook(store(), mode_record, reinterpret_cast<std::uint8_t*>(kIntroSkipState));
}

} // namespace nx::settings
