/*
 * Pins down the rules for key codes and pad maps: which name a code shows, which sets of bindings
 * are valid, and how a change of movement preset repairs a set. The preset tests start from
 * default_key_codes, alter a few actions and run apply_movement_preset, which takes the old preset
 * before the new one. Its results are compared with whole default sets or with single actions,
 * because one change can move several keys.
 */
#include "nx/settings/settings_bindings.h"

#include <gtest/gtest.h>

namespace nx::settings {
namespace {

// A code without a name gives "Key" instead of null or an empty text. The table probes both sides
// of the ranges, such as 47 and 58 around the digits or 111 and 124 around F1 to F12. Codes 256
// and 257 lie above the byte range and stand for the wheel.
TEST(KeyName, Table) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "Key"},          {1, "Left Mouse"},   {2, "Right Mouse"}, {3, "Key"},
        {4, "Middle Mouse"}, {5, "Mouse 4"},      {6, "Mouse 5"},     {8, "Backspace"},
        {9, "Tab"},          {13, "Enter"},       {16, "Shift"},      {17, "Ctrl"},
        {18, "Alt"},         {27, "Escape"},      {32, "Space"},      {33, "Page Up"},
        {34, "Page Down"},   {35, "End"},         {36, "Home"},       {37, "Left Arrow"},
        {38, "Up Arrow"},    {39, "Right Arrow"}, {40, "Down Arrow"}, {45, "Insert"},
        {46, "Delete"},      {47, "Key"},         {48, "0"},          {55, "7"},
        {57, "9"},           {58, "Key"},         {64, "Key"},        {65, "A"},
        {90, "Z"},           {91, "Key"},         {111, "Key"},       {112, "F1"},
        {116, "F5"},         {123, "F12"},        {124, "Key"},       {255, "Key"},
        {256, "Wheel Up"},   {257, "Wheel Down"}, {258, "Key"},       {65535, "Key"},
    };
    for (const auto& [code, name] : cases) EXPECT_STREQ(key_name(code), name) << code;
}

TEST(Bindings, DefaultsAreValid) {
    Settings s;
    EXPECT_TRUE(bindings_valid(s));
    for (int preset = 0; preset < 3; ++preset)
        EXPECT_TRUE(key_codes_valid(default_key_codes(preset), preset)) << preset;
    // Preset 1 moves with S, E, F and D, so E cannot also be the next tab key as it is in preset
    // 0. R takes that action, and W, free here, takes the left trigger.
    EXPECT_EQ(default_key_codes(1)[kNextTab], 'R');
    EXPECT_EQ(default_key_codes(1)[kLeftTrigger], 'W');
}

struct MapCase {
    std::uint64_t map;
    bool valid;
};

// The map is sixteen nibbles, counted from the lowest. Nibbles 0 to 11 must hold each of 0 to 11
// once, and nibbles 12 to 15 must hold their own index. The XOR with 1 at bit 48 turns nibble 12
// from c into d, which breaks the second rule alone.
TEST(Bindings, PadMapRule) {
    const MapCase cases[] = {
        {kIdentityPadMap, true},
        {kDefaultPadMap, true},
        {0xfedcba9876543102ull, true},                   // any permutation of 0 to 11
        {0xfedcba9876543200ull, false},                  // a button used twice
        {0xfedcba987654320cull, false},                  // button 12 is no pad action
        {0xfedcba9876543210ull ^ (0x1ull << 48), false}, // nibble 12 off its index
        {0, false},
    };
    for (const MapCase& c : cases) EXPECT_EQ(pad_map_valid(c.map), c.valid) << std::hex << c.map;
}

// Each case changes one code in the defaults of preset 0, where 0x20 is Grab and 0x1B is Pause.
// Action keys, mouse keys and the alternate confirm share one duplicate check; camera keys stand
// outside it and may be 0. Movement keys must be exactly those of the preset.
TEST(Bindings, KeyCodeRules) {
    struct Case {
        const char* name;
        int action;
        std::uint16_t code;
        bool valid;
    } cases[] = {
        {"GrabOnMovementKey", kGrab, 'W', false},
        {"GrabZero", kGrab, 0, false},
        {"GrabAbove257", kGrab, 258, false},
        {"GrabWheelDown", kGrab, kWheelDown, true},
        {"DuplicateActionKey", kCancel, 0x20, false},
        {"MouseGrabDuplicate", kMouseGrab, 0x20, false},
        {"AlternateConfirmDuplicate", kAlternateConfirm, 0x1B, false},
        {"CameraMayRepeatActionKey", kCameraUp, 0x20, true},
        {"CameraMayBeZero", kCameraUp, 0, true},
        {"ArrowMayBeMovementKey", kArrowLeft, 'A', true},
        {"MovementKeyOffPreset", kMoveLeft, 0x25, false},
    };
    for (const Case& c : cases) {
        KeyCodes codes = default_key_codes(0);
        codes[c.action] = c.code;
        EXPECT_EQ(key_codes_valid(codes, 0), c.valid) << c.name;
    }
    EXPECT_FALSE(key_codes_valid(default_key_codes(0), 3));
    EXPECT_FALSE(key_codes_valid(default_key_codes(0), -1));
    // The same codes are judged against another preset, whose movement keys differ.
    EXPECT_FALSE(key_codes_valid(default_key_codes(0), 1));
}

// The codes carry over from one step to the next, so a key lost in one change would show in a
// later comparison.
TEST(MovementPreset, DefaultsFollowThePreset) {
    KeyCodes codes = default_key_codes(0);
    ASSERT_TRUE(apply_movement_preset(codes, 0, 1));
    EXPECT_EQ(codes, default_key_codes(1));
    ASSERT_TRUE(apply_movement_preset(codes, 1, 2));
    // E and Q come back: they are preset 2's defaults and free.
    EXPECT_EQ(codes, default_key_codes(2));
    ASSERT_TRUE(apply_movement_preset(codes, 2, 0));
    EXPECT_EQ(codes, default_key_codes(0));
}

TEST(MovementPreset, CollidingActionKeysMove) {
    KeyCodes codes = default_key_codes(2);
    codes[kGrab] = 'W';  // free under arrows, a movement key under W A S D
    codes[kPhone] = 'A'; // likewise; its default Z is free
    ASSERT_TRUE(apply_movement_preset(codes, 2, 0));
    EXPECT_EQ(codes[kGrab], 0x20) << "back to its default Space";
    EXPECT_EQ(codes[kPhone], 'Z');
    EXPECT_TRUE(key_codes_valid(codes, 0));
}

// Grab must leave W, but Phone holds its default Space without a collision and is not moved. The
// search then goes through the letters: A is a movement key, so B is the first one free.
TEST(MovementPreset, TakenDefaultFallsToFirstFreeLetter) {
    KeyCodes codes = default_key_codes(2);
    codes[kGrab] = 'W';
    codes[kPhone] = 0x20; // holds Grab's default, and stays
    ASSERT_TRUE(apply_movement_preset(codes, 2, 0));
    EXPECT_EQ(codes[kPhone], 0x20);
    EXPECT_EQ(codes[kGrab], 'B') << "A is a movement key under preset 0";
}

// Only an action still on the old preset's default follows to the new default. T was chosen by
// hand and stays; Q was the default and becomes W.
TEST(MovementPreset, RebindKeptWhenNotOnOldDefault) {
    KeyCodes codes = default_key_codes(0);
    codes[kNextTab] = 'T';
    ASSERT_TRUE(apply_movement_preset(codes, 0, 1));
    EXPECT_EQ(codes[kNextTab], 'T');
    EXPECT_EQ(codes[kLeftTrigger], 'W');
}

TEST(MovementPreset, RefusesBadPresetsAndUnrepairableCodes) {
    KeyCodes codes = default_key_codes(0);
    EXPECT_FALSE(apply_movement_preset(codes, 0, 3));
    EXPECT_FALSE(apply_movement_preset(codes, 3, 0));
    // A refused change must leave the codes as they were, so a copy is kept for comparison.
    codes[kCancel] = codes[kGrab]; // a duplicate the preset change does not touch
    const KeyCodes before = codes;
    EXPECT_FALSE(apply_movement_preset(codes, 0, 1));
    EXPECT_EQ(codes, before);
}

} // namespace
} // namespace nx::settings
