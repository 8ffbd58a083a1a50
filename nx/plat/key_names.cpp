// Key and button names as prompts show them.
#include "nx/plat/tutorial.h"
#include "nx/settings/settings_bindings.h"

#include <string>

namespace nx::plat {

namespace {

// Null means that no table here has the code, and key_display_name then asks the settings'
// key_name.
const char* extra_key_name(uint32_t code) {
    static constexpr const char* kNumpadDigits[10] = {
        "Numpad 0", "Numpad 1", "Numpad 2", "Numpad 3", "Numpad 4",
        "Numpad 5", "Numpad 6", "Numpad 7", "Numpad 8", "Numpad 9"};
    static constexpr const char* kHighFunctions[12] = {"F13", "F14", "F15", "F16", "F17", "F18",
                                                       "F19", "F20", "F21", "F22", "F23", "F24"};
    static constexpr const char* kPunctuation[7] = {"Semicolon", "Equals", "Comma",   "Minus",
                                                    "Period",    "Slash",  "Backtick"};
    static constexpr const char* kBrackets[4] = {"Left Bracket", "Backslash", "Right Bracket",
                                                 "Apostrophe"};
    // Each range check spans exactly its table, so the subtraction stays in bounds: 101 - 96 = 5
    // gives "Numpad 5". A range and its table have to change together.
    if (code >= 96 && code <= 105) return kNumpadDigits[code - 96];
    if (code >= 124 && code <= 135) return kHighFunctions[code - 124];
    if (code >= 186 && code <= 192) return kPunctuation[code - 186];
    if (code >= 219 && code <= 222) return kBrackets[code - 219];
    switch (code) {
    case 19:
        return "Pause";
    case 20:
        return "Caps Lock";
    case 44:
        return "Print Screen";
    case 91:
        return "Left Windows";
    case 92:
        return "Right Windows";
    case 93:
        return "Menu";
    case 106:
        return "Numpad Multiply";
    case 107:
        return "Numpad Add";
    // 108 has no case, so it falls to the default and takes its name from the settings.
    case 109:
        return "Numpad Subtract";
    case 110:
        return "Numpad Decimal";
    case 111:
        return "Numpad Divide";
    case 144:
        return "Num Lock";
    case 145:
        return "Scroll Lock";
    case 160:
        return "Left Shift";
    case 161:
        return "Right Shift";
    case 162:
        return "Left Ctrl";
    case 163:
        return "Right Ctrl";
    case 164:
        return "Left Alt";
    case 165:
        return "Right Alt";
    default:
        return nullptr;
    }
}

// The three tables follow the PadButton bit order, which goes by the console's naming. Index 0 is
// kPadA, and an Xbox pad shows "B" there because its letters are swapped; the same holds for X and
// Y.
constexpr const char* kXboxNames[16] = {"B",    "A",  "Y",     "X",   "Left Stick", "Right Stick",
                                        "L",    "R",  "LT",    "RT",  "Menu",       "View",
                                        "Left", "Up", "Right", "Down"};
constexpr const char* kSwitchNames[16] = {"A",    "B",  "X",     "Y",   "Left Stick", "Right Stick",
                                          "L",    "R",  "ZL",    "ZR",  "+",          "-",
                                          "Left", "Up", "Right", "Down"};
constexpr const char* kPlayStationNames[16] = {
    "Circle", "Cross", "Triangle", "Square", "L3",   "R3", "L",     "R",
    "L2",     "R2",    "Options",  "Share",  "Left", "Up", "Right", "Down"};

} // namespace

std::u16string key_display_name(uint32_t code) {
    const char* name = extra_key_name(code);
    // The names above win over the settings' names for the same code.
    if (!name) name = nx::settings::key_name(code);
    std::u16string wide;
    // The cast keeps a byte above 0x7F from being sign-extended: 0xE9 becomes 0x00E9 and not
    // 0xFFE9. Each byte gives one UTF-16 unit.
    for (const char* c = name; *c; ++c) wide.push_back(static_cast<unsigned char>(*c));
    return wide;
}

const char* button_name(uint32_t layout_kind, uint32_t index) {
    // Kinds without a table of their own, keyboard (0) included, get the Xbox names.
    const char* const* names = layout_kind == 3                       ? kSwitchNames
                               : layout_kind == 2 || layout_kind == 4 ? kPlayStationNames
                                                                      : kXboxNames;
    // The mask keeps the index inside the 16 entries; 16 wraps to entry 0.
    return names[index & 0xF];
}

} // namespace nx::plat
