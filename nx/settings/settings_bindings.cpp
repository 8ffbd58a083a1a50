/*
 * Gives names to key codes, actions and pad buttons, and checks or repairs the bindings made of
 * them. The settings writer and loader share these name tables, so changing a string changes what
 * existing settings files mean. Validation runs from both players down to a pad-map check and a
 * key-code check, while changing the movement preset edits a copy and hands it back once that same
 * key-code check accepts it. Nothing is remembered between calls.
 */
#include "nx/settings/settings_bindings.h"

#include <algorithm>
#include <array>

namespace nx::settings {
namespace {

// Indexed by action number, so the order is fixed. The first twelve entries also serve as the key
// names of the gamepad sections.
constexpr const char* kActionNames[kActionCount] = {
    "Grab",         "Cancel",         "Phone",
    "Item",         "LeftStickPress", "RightStickPress",
    "PreviousTab",  "NextTab",        "LeftTrigger",
    "RightTrigger", "Pause",          "View",
    "MoveLeft",     "MoveUp",         "MoveRight",
    "MoveDown",     "CameraLeft",     "CameraUp",
    "CameraRight",  "CameraDown",     "MouseGrab",
    "MouseCancel",  "ArrowLeft",      "ArrowUp",
    "ArrowRight",   "ArrowDown",      "AlternateConfirm",
};

constexpr const char* kPadButtonNames[kPadActionCount] = {
    "East",         "South",         "North",       "West",         "LeftStick", "RightStick",
    "LeftShoulder", "RightShoulder", "LeftTrigger", "RightTrigger", "Plus",      "Minus",
};

constexpr const char* kDigitNames[10] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
constexpr const char* kLetterNames[26] = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                          "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                          "S", "T", "U", "V", "W", "X", "Y", "Z"};
constexpr const char* kFunctionNames[12] = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                            "F7", "F8", "F9", "F10", "F11", "F12"};

// The order matters in apply_movement_preset: earlier entries choose their replacement key first.
constexpr std::array<int, 15> kActionKeys{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20, 21, 26};

bool is_movement_key(std::uint16_t code, const MovementKeys& movement) {
    return std::find(movement.begin(), movement.end(), code) != movement.end();
}

// Marked actions are skipped because their present codes are about to be replaced and so block
// nobody.
bool used_by_unmarked(std::uint16_t code, const KeyCodes& codes,
                      const std::array<bool, 27>& marked) {
    for (int a : kActionKeys)
        if (!marked[a] && codes[a] == code) return true;
    return false;
}

} // namespace

const char* key_name(std::uint32_t code) {
    switch (code) {
    case 1:
        return "Left Mouse";
    case 2:
        return "Right Mouse";
    case 4:
        return "Middle Mouse";
    case 5:
        return "Mouse 4";
    case 6:
        return "Mouse 5";
    case 8:
        return "Backspace";
    case 9:
        return "Tab";
    case 13:
        return "Enter";
    case 16:
        return "Shift";
    case 17:
        return "Ctrl";
    case 18:
        return "Alt";
    case 27:
        return "Escape";
    case 32:
        return "Space";
    case 33:
        return "Page Up";
    case 34:
        return "Page Down";
    case 35:
        return "End";
    case 36:
        return "Home";
    case 37:
        return "Left Arrow";
    case 38:
        return "Up Arrow";
    case 39:
        return "Right Arrow";
    case 40:
        return "Down Arrow";
    case 45:
        return "Insert";
    case 46:
        return "Delete";
    case 256:
        return "Wheel Up";
    case 257:
        return "Wheel Down";
    default:
        break;
    }
    // Each range is contiguous, so the distance from its first code is the table index: 75 - 65 =
    // 10 gives "K".
    if (code >= 48 && code <= 57) return kDigitNames[code - 48];
    if (code >= 65 && code <= 90) return kLetterNames[code - 65];
    if (code >= 112 && code <= 123) return kFunctionNames[code - 112];
    // format_settings and parse_key_value compare against this exact text to detect a code without
    // a name.
    return "Key";
}

const char* action_name(int action) {
    return action >= 0 && action < kActionCount ? kActionNames[action] : "";
}

const char* pad_button_name(int button) {
    return button >= 0 && button < kPadActionCount ? kPadButtonNames[button] : "";
}

bool is_action_key(int action) {
    return std::find(kActionKeys.begin(), kActionKeys.end(), action) != kActionKeys.end();
}

// Twelve distinct values below 12 must be a permutation, so no button is lost or doubled. If
// nibbles 0 and 1 both hold 1, the first sets bit 1 of seen and the second finds it set and fails.
bool pad_map_valid(std::uint64_t map) {
    unsigned seen = 0;
    for (int i = 0; i < 16; ++i) {
        const unsigned nibble = static_cast<unsigned>(map >> (4 * i)) & 0xF;
        if (i >= kPadActionCount) {
            if (nibble != static_cast<unsigned>(i)) return false;
            continue;
        }
        if (nibble > 11 || (seen & (1u << nibble))) return false;
        seen |= 1u << nibble;
    }
    return true;
}

bool key_codes_valid(const KeyCodes& codes, int preset) {
    if (preset < 0 || preset >= kPresetCount) return false;
    const MovementKeys& movement = kPresetMovementKeys[preset];
    for (int i = 0; i < 4; ++i)
        if (codes[kMoveLeft + i] != movement[i]) return false;
    // Actions outside kActionKeys and the four movement keys are not examined, so they may hold
    // any code, even one used elsewhere.
    for (std::size_t i = 0; i < kActionKeys.size(); ++i) {
        const std::uint16_t code = codes[kActionKeys[i]];
        if (code < 1 || code > 257 || is_movement_key(code, movement)) return false;
        // Comparing with earlier entries alone still covers each pair once.
        for (std::size_t j = 0; j < i; ++j)
            if (codes[kActionKeys[j]] == code) return false;
    }
    return true;
}

bool player_bindings_valid(const PlayerBindings& player) {
    return pad_map_valid(player.pad_map) &&
           key_codes_valid(player.key_codes, player.MovementPreset);
}

bool bindings_valid(const Settings& settings) {
    return player_bindings_valid(settings.player1) && player_bindings_valid(settings.player2);
}

// Calling this with the same preset twice is useful: it restores the movement keys and moves
// colliding action keys, which is how read_player repairs older key lists.
bool apply_movement_preset(KeyCodes& codes, int old_preset, int new_preset) {
    if (old_preset < 0 || old_preset >= kPresetCount || new_preset < 0 ||
        new_preset >= kPresetCount)
        return false;
    // Work on a copy so that every failure leaves the caller's codes as they were.
    KeyCodes work = codes;
    const MovementKeys& movement = kPresetMovementKeys[new_preset];
    for (int i = 0; i < 4; ++i) work[kMoveLeft + i] = movement[i];

    const KeyCodes old_defaults = default_key_codes(old_preset);
    const KeyCodes new_defaults = default_key_codes(new_preset);
    std::array<bool, 27> marked{};
    for (int a : kActionKeys) marked[a] = is_movement_key(work[a], movement);
    // A tab or trigger key still on the old preset's default follows the preset.
    for (int a : {int(kNextTab), int(kLeftTrigger)})
        if (work[a] == old_defaults[a] && old_defaults[a] != new_defaults[a]) marked[a] = true;

    for (int a : kActionKeys) {
        if (!marked[a]) continue;
        // The new preset's default comes first. If that is Q but an unmarked action holds Q, the
        // letters are tried from A upwards, passing over movement keys and taken ones.
        std::uint16_t choice = new_defaults[a];
        if (is_movement_key(choice, movement) || used_by_unmarked(choice, work, marked)) {
            choice = 0;
            // At most 4 movement keys and 14 other action keys can occupy letters, so at least 8
            // of the 26 remain.
            for (std::uint16_t letter = 'A'; letter <= 'Z'; ++letter) {
                if (!is_movement_key(letter, movement) && !used_by_unmarked(letter, work, marked)) {
                    choice = letter;
                    break;
                }
            }
            if (choice == 0) return false;
        }
        work[a] = choice;
        // From here the new key counts as taken, so later marked actions cannot pick it too.
        marked[a] = false;
    }
    // Catches what the loop does not repair, such as two unmarked actions sharing a code or a code
    // outside 1 to 257.
    if (!key_codes_valid(work, new_preset)) return false;
    codes = work;
    return true;
}

} // namespace nx::settings
