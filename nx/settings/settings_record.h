#pragma once
// The user's PC settings as one plain record, copied whole between the
// committed, snapshot and pending copies of the settings store, plus the game
// options and intro flags that live beside it in the settings file.

#include <array>
#include <cstdint>
#include <string>

namespace nx::settings {

inline constexpr int kActionCount = 27;
inline constexpr int kPadActionCount = 12;
inline constexpr int kPresetCount = 3;

// Pad map: nibble i names the physical pad button that drives pad action i.
inline constexpr std::uint64_t kIdentityPadMap = 0xfedcba9876543210ull;
inline constexpr std::uint64_t kDefaultPadMap = 0xfedcba9876543201ull;

// Keyboard actions, in the order of the key-code array.
enum Action : int {
    kGrab = 0,
    kCancel = 1,
    kPhone = 2,
    kItem = 3,
    kLeftStickPress = 4,
    kRightStickPress = 5,
    kPreviousTab = 6,
    kNextTab = 7,
    kLeftTrigger = 8,
    kRightTrigger = 9,
    kPause = 10,
    kView = 11,
    kMoveLeft = 12,
    kMoveUp = 13,
    kMoveRight = 14,
    kMoveDown = 15,
    kCameraLeft = 16,
    kCameraUp = 17,
    kCameraRight = 18,
    kCameraDown = 19,
    kMouseGrab = 20,
    kMouseCancel = 21,
    kArrowLeft = 22,
    kArrowUp = 23,
    kArrowRight = 24,
    kArrowDown = 25,
    kAlternateConfirm = 26,
};

using KeyCodes = std::array<std::uint16_t, kActionCount>;
using MovementKeys = std::array<std::uint16_t, 4>;

// Windows virtual-key codes, plus the two wheel directions.
inline constexpr std::uint16_t kWheelUp = 256;
inline constexpr std::uint16_t kWheelDown = 257;

// Left, up, right, down for each movement preset (W A S D, E S D F, arrows).
inline constexpr std::array<MovementKeys, kPresetCount> kPresetMovementKeys{{
    {0x41, 0x57, 0x44, 0x53},
    {0x53, 0x45, 0x46, 0x44},
    {0x25, 0x26, 0x27, 0x28},
}};

constexpr KeyCodes default_key_codes(int preset) {
    if (preset < 0 || preset >= kPresetCount) preset = 0;
    KeyCodes codes{
        0x20,     // Grab: Space
        0x10,     // Cancel: Shift
        0x5A,     // Phone: Z
        0x11,     // Item: Ctrl
        0x43,     // LeftStickPress: C
        0x56,     // RightStickPress: V
        0x09,     // PreviousTab: Tab
        0x45,     // NextTab: E
        0x51,     // LeftTrigger: Q
        kWheelUp, // RightTrigger
        0x1B,     // Pause: Escape
        0x08,     // View: Backspace
        0,        0,    0,    0,
        0x4A, // CameraLeft: J
        0x49, // CameraUp: I
        0x4C, // CameraRight: L
        0x4B, // CameraDown: K
        0x01, // MouseGrab: left button
        0x02, // MouseCancel: right button
        0x25,     0x26, 0x27, 0x28,
        0x0D, // AlternateConfirm: Enter
    };
    // Under E S D F the defaults of E and W would collide with movement.
    if (preset == 1) {
        codes[kNextTab] = 0x52;     // R
        codes[kLeftTrigger] = 0x57; // W
    }
    for (int i = 0; i < 4; ++i) codes[kMoveLeft + i] = kPresetMovementKeys[preset][i];
    return codes;
}

// One player's bindings: the block a controls edit works on.
struct PlayerBindings {
    std::uint64_t pad_map = kDefaultPadMap;
    KeyCodes key_codes = default_key_codes(0);
    std::int32_t MovementPreset = 0;
    bool SwapSticks = false;

    bool operator==(const PlayerBindings&) const = default;
};

struct Settings {
    PlayerBindings player1;
    std::int32_t Fps = 60;
    bool Fullscreen = false;
    std::int32_t WindowHeight = 0;
    std::int32_t AntiAliasing = 0;
    std::int32_t MovieInterpolation = 0;
    PlayerBindings player2;
    std::string P1Device = "auto";
    std::string P2Device = "none";
    std::int32_t ButtonPrompts = 0;

    // 0 selects player 1, anything else player 2.
    PlayerBindings& player(int index) { return index == 0 ? player1 : player2; }
    const PlayerBindings& player(int index) const { return index == 0 ? player1 : player2; }

    bool operator==(const Settings&) const = default;
};

// The game's own options mirrored into the [Game] section, in table order.
inline constexpr int kGameOptionCount = 12;

enum GameOptionIndex : int {
    kPuzzleType = 0,
    kPuzzleDifficulty = 1,
    kSubtitles = 2,
    kBrightness = 3,
    kVibration = 4,
    kInvertCameraY = 5,
    kInvertCameraX = 6,
    kBacksideCamera = 7,
    kGuidelines = 8,
    kRetryAssist = 9,
    kPuzzleTutorial = 10,
    kVoiceLanguage = 11,
};

// present: the settings file holds the option.
struct GameOption {
    std::int32_t value = 0;
    bool present = false;

    bool operator==(const GameOption&) const = default;
};
using GameOptions = std::array<GameOption, kGameOptionCount>;

const char* game_option_name(int index);
// Written as "true"/"false" rather than as an integer.
bool game_option_is_boolean(int index);
bool game_option_allowed(int index, std::int32_t value);

struct IntroFlags {
    bool ZikkarIntroSeen = false;
    bool VasternumIntroSeen = false;
    bool ZenvarIntroSeen = false;

    bool operator==(const IntroFlags&) const = default;
};

// Allowed values of the display settings.
bool fps_allowed(std::int32_t value);
bool window_height_allowed(std::int32_t value);
bool anti_aliasing_allowed(std::int32_t value);
bool movie_interpolation_allowed(std::int32_t value);
bool button_prompts_allowed(std::int32_t value);

} // namespace nx::settings
