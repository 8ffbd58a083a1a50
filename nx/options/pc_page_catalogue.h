// What the PC settings page offers, as data: the display rows and their
// value texts, the choices drawn as separate texts on tab 0, the device
// choices, the bindings editor's rows, the action labels and the two
// families of controller button names. The drawing, the pointer map and the
// input step all read the same tables, so a hit box and the text under it
// never disagree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace nx::options {

inline constexpr int kDisplayRows = 5;
inline constexpr int kDisplayValuesPerRow = 6;

inline constexpr const char* kDisplayRowLabels[kDisplayRows] = {
    "Frame-rate Limit", "Display Mode", "Resolution", "Anti-aliasing", "FMV Interpolation",
};

// Indexed by 6 x row + value index; an empty entry draws nothing, so an index
// the row does not have shows as a blank value.
inline constexpr const char* kDisplayValues[kDisplayRows * kDisplayValuesPerRow] = {
    "Auto",     "30 FPS",     "60 FPS",  "120 FPS", "240 FPS", "Unlimited", //
    "Windowed", "Fullscreen", "",        "",        "",        "",          //
    "Auto",     "720p",       "1080p",   "1440p",   "2160p",   "Desktop",   //
    "Off",      "FXAA",       "MSAA 2x", "MSAA 4x", "MSAA 8x", "",          //
    "Off",      "60 FPS",     "120 FPS", "240 FPS", "Match",   "",          //
};

inline constexpr const char* kButtonPromptValues[5] = {"Auto", "Xbox", "Switch", "PS4", "PS5"};

// A choice drawn as its own text: left edge and width in screen units, and
// the value it stands for.
struct ChoiceEntry {
    const char* text;
    float x;
    float width;
    int32_t value;
};

inline constexpr ChoiceEntry kDifficultyChoices[] = {
    {"Assist", 388, 130, 0},
    {"Easy", 640, 100, 1},
    {"Normal", 860, 150, 2},
    {"Hard", 1118, 100, 3},
};
inline constexpr ChoiceEntry kStyleChoices[] = {{"Classic", 415, 145, 0}, {"Remix", 662, 130, 1}};
inline constexpr ChoiceEntry kPromptChoices[] = {
    {"Auto", 740, 90, 0}, {"Xbox", 880, 100, 1}, {"Switch", 1020, 110, 2},
    {"PS4", 1160, 75, 3}, {"PS5", 1300, 75, 4},
};

// Groups 0 difficulty (item 0), 1 style (item 1), 2 button prompts.
inline constexpr int kChoiceGroups = 3;
inline std::span<const ChoiceEntry> choice_group(int group) {
    switch (group) {
    case 0:
        return kDifficultyChoices;
    case 1:
        return kStyleChoices;
    case 2:
        return kPromptChoices;
    default:
        return {};
    }
}

// Device choices of a player: "Auto" or "None", "Keyboard & Mouse", then the
// connected devices, at most 30 of them. Player 2 without a device has only
// "None".
inline constexpr int32_t kMaxListedDevices = 30;
inline int32_t device_choice_count(int player, int64_t device_count) {
    if (player == 1 && device_count <= 0) return 1;
    return static_cast<int32_t>(std::clamp<int64_t>(device_count, 0, kMaxListedDevices)) + 2;
}

inline constexpr const char* kActionLabels[12] = {
    "Grab / Talk / Select", "Drop / Cancel",        "Open Phone / Apply",  "Use Item / Sip Drink",
    "Left Stick Press",     "Right Stick Press",    "Undo / Previous Tab", "Autoplay / Next Tab",
    "Left Trigger Action",  "Right Trigger Action", "Pause / Menu",        "View / Select",
};

// Kinds of the bindings editor's rows.
enum class EditorRowKind : uint32_t {
    key = 0,           // the key bound to the action
    button = 1,        // the controller button bound to the action
    movement = 2,      // the movement layout
    swap_sticks = 3,   // on or off
    reset_keys = 4,    // no value
    reset_buttons = 5, // no value
};

struct EditorRow {
    EditorRowKind kind;
    int32_t action;
    const char* label;
};

inline constexpr EditorRow kKeyboardEditorRows[17] = {
    {EditorRowKind::movement, 0, "Movement"},
    {EditorRowKind::key, 0, kActionLabels[0]},
    {EditorRowKind::key, 1, kActionLabels[1]},
    {EditorRowKind::key, 2, kActionLabels[2]},
    {EditorRowKind::key, 3, kActionLabels[3]},
    {EditorRowKind::key, 4, kActionLabels[4]},
    {EditorRowKind::key, 5, kActionLabels[5]},
    {EditorRowKind::key, 6, kActionLabels[6]},
    {EditorRowKind::key, 7, kActionLabels[7]},
    {EditorRowKind::key, 8, kActionLabels[8]},
    {EditorRowKind::key, 9, kActionLabels[9]},
    {EditorRowKind::key, 10, kActionLabels[10]},
    {EditorRowKind::key, 11, kActionLabels[11]},
    {EditorRowKind::key, 20, "Grab / Select (Mouse)"},
    {EditorRowKind::key, 21, "Cancel (Mouse)"},
    {EditorRowKind::key, 26, "Confirm (Alternate)"},
    {EditorRowKind::reset_keys, 0, "Reset Keyboard & Mouse"},
};

inline constexpr EditorRow kControllerEditorRows[14] = {
    {EditorRowKind::swap_sticks, 0, "Swap Sticks"},
    {EditorRowKind::button, 0, kActionLabels[0]},
    {EditorRowKind::button, 1, kActionLabels[1]},
    {EditorRowKind::button, 2, kActionLabels[2]},
    {EditorRowKind::button, 3, kActionLabels[3]},
    {EditorRowKind::button, 4, kActionLabels[4]},
    {EditorRowKind::button, 5, kActionLabels[5]},
    {EditorRowKind::button, 6, kActionLabels[6]},
    {EditorRowKind::button, 7, kActionLabels[7]},
    {EditorRowKind::button, 8, kActionLabels[8]},
    {EditorRowKind::button, 9, kActionLabels[9]},
    {EditorRowKind::button, 10, kActionLabels[10]},
    {EditorRowKind::button, 11, kActionLabels[11]},
    {EditorRowKind::reset_buttons, 0, "Reset Controller Bindings"},
};

inline constexpr const char* kMovementLayoutNames[3] = {"WASD", "ESDF", "Arrow Keys"};

// Button names by index 0 to 15: the PlayStation family (controller kinds 2
// and 4 of control code 44) and the one every other kind uses.
inline constexpr const char* kButtonNames[2][16] = {
    {"B", "A", "Y", "X", "LS", "RS", "LB", "RB", "LT", "RT", "Menu", "View", "D-pad Left",
     "D-pad Up", "D-pad Right", "D-pad Down"},
    {"Circle", "Cross", "Triangle", "Square", "L3", "R3", "L1", "R1", "L2", "R2", "Options",
     "Create", "D-pad Left", "D-pad Up", "D-pad Right", "D-pad Down"},
};

// Host rows per tab (the Display tab's five, the Controls tab's device and
// Config Bindings rows, one on tabs 0 and 4) and how many show at once.
inline constexpr int32_t kHostRows[5] = {1, 5, 2, 0, 1};
inline constexpr int32_t kHostRowsVisible[5] = {2, 5, 2, 0, 1};

// The game's items of each tab, first and one past the last.
struct TabItems {
    uint32_t first;
    uint32_t end;
};
inline constexpr TabItems kTabItems[5] = {{0, 2}, {2, 4}, {4, 7}, {7, 12}, {12, 13}};

} // namespace nx::options
