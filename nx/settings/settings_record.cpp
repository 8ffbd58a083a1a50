/*
 * Names the game options and answers which values a setting may hold; every check is a pure
 * function of its arguments, and SettingsStore::apply_settings calls the display checks before it
 * stores a record.
 */
#include "nx/settings/settings_record.h"

namespace nx::settings {
namespace {

struct GameOptionInfo {
    const char* name;
    bool boolean;
};

// Positional: row i belongs to the GameOptionIndex of value i, so a new option needs its row at
// the same place as its enumerator.
constexpr GameOptionInfo kGameOptionTable[kGameOptionCount] = {
    {"PuzzleType", false},    {"PuzzleDifficulty", false}, {"Subtitles", true},
    {"Brightness", false},    {"Vibration", true},         {"InvertCameraY", false},
    {"InvertCameraX", false}, {"BacksideCamera", true},    {"Guidelines", true},
    {"RetryAssist", true},    {"PuzzleTutorial", true},    {"VoiceLanguage", false},
};

} // namespace

const char* game_option_name(int index) {
    return index >= 0 && index < kGameOptionCount ? kGameOptionTable[index].name : "";
}

bool game_option_is_boolean(int index) {
    return index >= 0 && index < kGameOptionCount && kGameOptionTable[index].boolean;
}

bool game_option_allowed(int index, std::int32_t value) {
    switch (index) {
    case kBrightness:
        // Steps of five: 55 passes, 57 does not.
        return value >= 0 && value <= 100 && value % 5 == 0;
    case kPuzzleDifficulty:
        return value >= 0 && value <= 3;
    // The remaining options take 0 or 1, including ones the table marks as not boolean, such as
    // InvertCameraY.
    default:
        return index >= 0 && index < kGameOptionCount && (value == 0 || value == 1);
    }
}

bool fps_allowed(std::int32_t v) {
    return v == -1 || v == 0 || v == 30 || v == 60 || v == 120 || v == 240;
}

bool window_height_allowed(std::int32_t v) {
    return v == 0 || v == 720 || v == 1080 || v == 1440 || v == 2160;
}

bool anti_aliasing_allowed(std::int32_t v) {
    return v == 0 || v == 1 || v == 2 || v == 4 || v == 8;
}

bool movie_interpolation_allowed(std::int32_t v) {
    return v == -1 || v == 0 || v == 60 || v == 120 || v == 240;
}

bool button_prompts_allowed(std::int32_t v) {
    return v >= 0 && v <= 4;
}

} // namespace nx::settings
