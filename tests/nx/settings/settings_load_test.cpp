/*
 * Checks what a settings text loads as, above all when parts of it are wrong. Each case pairs a
 * text with a function that changes the default contents into the expected ones, so a case states
 * only what differs. The text goes through the parser and read_settings in memory, and the result
 * is compared part by part. The last test loads one text in three encodings and expects equal
 * results.
 */
#include "nx/settings/settings_bindings.h"
#include "nx/settings/settings_load.h"

#include <gtest/gtest.h>

#include <functional>

namespace nx::settings {
namespace {

FileContents load(const std::string& text) {
    return read_settings(IniDocument::parse(text));
}

// Legacy key-code text: 27 codes of four hex digits each.
std::string legacy_keys(const KeyCodes& codes) {
    // Space, 0x20, becomes "0020", so the full text has 108 digits. A 16-bit code never needs more
    // than four, which leaves room for the terminator in the buffer.
    std::string out;
    char digits[8];
    for (std::uint16_t c : codes) {
        std::snprintf(digits, sizeof digits, "%04X", c);
        out += digits;
    }
    return out;
}

struct LoadCase {
    const char* name;
    std::string text;
    // Turns the defaults into what the text must load as.
    std::function<void(FileContents&)> expect;
};

class LoadSettings : public ::testing::TestWithParam<LoadCase> {};

// The four parts are compared separately so that a failure shows which one is wrong.
TEST_P(LoadSettings, Values) {
    FileContents expected;
    GetParam().expect(expected);
    const FileContents got = load(GetParam().text);
    EXPECT_EQ(got.settings, expected.settings);
    EXPECT_EQ(got.devmenu, expected.devmenu);
    EXPECT_EQ(got.game_options, expected.game_options);
    EXPECT_EQ(got.intro, expected.intro);
}

// For texts whose values are refused, or that spell out the defaults.
const auto kNoChange = [](FileContents&) {};

// Does not check the result, so a case can also build a set that breaks the rules.
KeyCodes codes_with(int preset, int action, std::uint16_t code) {
    KeyCodes codes = default_key_codes(preset);
    codes[action] = code;
    return codes;
}

// A value that is refused leaves its default and does not stop the lines after it: Fps=+60 is
// dropped while WindowHeight=1080 is taken. Bindings are judged as a set, so one duplicate
// discards the changes of its whole section. The old Bindings value with the identity map counts
// only in the version 7 case; without a version or with version 5 it gives the default map. A
// [Player1.Gamepad] section wins over that old value.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSettings,
    ::testing::Values(
        LoadCase{"EmptyFileGivesDefaults", "", kNoChange},
        LoadCase{"CaseInsensitiveNamesAndSpaces", "[vorelin]\nFPS = 120\n",
                 [](FileContents& f) { f.settings.Fps = 120; }},
        LoadCase{"FpsNotAChoice", "[Vorelin]\nFps=75\n", kNoChange},
        LoadCase{"FpsWithPlusSign", "[Vorelin]\nFps=+60\nWindowHeight=1080\n",
                 [](FileContents& f) { f.settings.WindowHeight = 1080; }},
        LoadCase{"AntiAliasingThree", "[Vorelin]\nAntiAliasing=3\n", kNoChange},
        LoadCase{"AntiAliasingFour", "[Vorelin]\nAntiAliasing=4\n",
                 [](FileContents& f) { f.settings.AntiAliasing = 4; }},
        LoadCase{"MovieInterpolationFollows", "[Vorelin]\nMovieInterpolation=-1\n",
                 [](FileContents& f) { f.settings.MovieInterpolation = -1; }},
        LoadCase{"ButtonPromptsNegative", "[Vorelin]\nButtonPrompts=-1\n", kNoChange},
        LoadCase{"ButtonPromptsFour", "[Vorelin]\nButtonPrompts=4\n",
                 [](FileContents& f) { f.settings.ButtonPrompts = 4; }},
        LoadCase{"WindowHeightOdd", "[Vorelin]\nWindowHeight=900\n", kNoChange},
        LoadCase{"FullscreenWords", "[Vorelin]\nFullscreen=TRUE\n",
                 [](FileContents& f) { f.settings.Fullscreen = true; }},
        LoadCase{"FullscreenGarbage", "[Vorelin]\nFullscreen=yes\n", kNoChange},
        LoadCase{"ValuesOutsideTheirSection", "[Other]\nFps=120\n", kNoChange},
        LoadCase{"P1DeviceNoneBecomesAuto", "[Vorelin]\nP1Device=none\n", kNoChange},
        LoadCase{"P2DeviceDroppedWhileP1Auto", "[Vorelin]\nP1Device=auto\nP2Device=keyboard\n",
                 kNoChange},
        LoadCase{"P2DeviceAutoWrittenDifferentlyKept",
                 "[Vorelin]\nP1Device=keyboard\nP2Device=Auto\n",
                 [](FileContents& f) {
                     // The second device is kept only beside a first one that is not auto and is
                     // not the same device. The value keeps its letter case.
                     f.settings.P1Device = "keyboard";
                     f.settings.P2Device = "Auto";
                 }},
        LoadCase{"P2DeviceSameAsP1", "[Vorelin]\nP1Device=HID#1\nP2Device=HID#1\n",
                 [](FileContents& f) { f.settings.P1Device = "HID#1"; }},
        LoadCase{"TwoDevices", "[Vorelin]\nP1Device=HID#1\nP2Device=keyboard\n",
                 [](FileContents& f) {
                     // With HID#1 in both places, as in the case before, the second player would
                     // fall back to the default.
                     f.settings.P1Device = "HID#1";
                     f.settings.P2Device = "keyboard";
                 }},
        LoadCase{"GrabOnMovementKeyDropsSection", "[Player1.Keyboard]\nGrab=W\nPhone=X\n",
                 kNoChange},
        LoadCase{"GrabByVkNumber", "[Player1.Keyboard]\nGrab=vk90\nPhone=X\n",
                 [](FileContents& f) {
                     // VK90 is Z, the default of Phone. It is free for Grab only because the same
                     // section moves Phone to X, so the check has to wait until the section has
                     // been read in full.
                     f.settings.player1.key_codes[kGrab] = 'Z';
                     f.settings.player1.key_codes[kPhone] = 'X';
                 }},
        LoadCase{"CameraUpVkZero", "[Player1.Keyboard]\nCameraUp=VK0\n",
                 [](FileContents& f) { f.settings.player1.key_codes[kCameraUp] = 0; }},
        LoadCase{"ActionKeyVkZeroIgnored", "[Player1.Keyboard]\nGrab=VK0\n", kNoChange},
        LoadCase{"CameraVkLarge", "[Player1.Keyboard]\nCameraLeft=VK65535\nCameraUp=VK65536\n",
                 [](FileContents& f) { f.settings.player1.key_codes[kCameraLeft] = 65535; }},
        LoadCase{"WordKeyIsNoName", "[Player1.Keyboard]\nGrab=Key\n", kNoChange},
        LoadCase{"KeyNamesAnyCase",
                 "[PLAYER1.KEYBOARD]\ngrab=wheel down\nRightTrigger=page up\nPause=f5\n",
                 [](FileContents& f) {
                     // Section, key and key names are all matched in any letter case, including
                     // names of two words.
                     f.settings.player1.key_codes[kGrab] = kWheelDown;
                     f.settings.player1.key_codes[kRightTrigger] = 33;
                     f.settings.player1.key_codes[kPause] = 116;
                 }},
        LoadCase{"SwappedActionKeys", "[Player1.Keyboard]\nGrab=Shift\nCancel=Space\n",
                 [](FileContents& f) {
                     // A swap passes through a state with Shift on both actions, which must not be
                     // refused. The next case stops at that state: Cancel keeps Shift, so the
                     // section is dropped.
                     f.settings.player1.key_codes[kGrab] = 0x10;
                     f.settings.player1.key_codes[kCancel] = 0x20;
                 }},
        LoadCase{"DuplicateActionKeysDropSection", "[Player1.Keyboard]\nGrab=Shift\n", kNoChange},
        LoadCase{"MovementKeyOffPresetKeepsPresetKey",
                 "[Player1.Keyboard]\nMoveLeft=Left Arrow\nPhone=X\n",
                 [](FileContents& f) { f.settings.player1.key_codes[kPhone] = 'X'; }},
        LoadCase{"PlayerTwoSectionsAndPrefix",
                 "[Vorelin]\nP2MovementPreset=2\nP2SwapSticks=1\n[Player2.Keyboard]\nGrab=W\n"
                 "[Player2.Gamepad]\nGrab=east\nCancel=SOUTH\n",
                 [](FileContents& f) {
                     // W is allowed for Grab because preset 2 moves with the arrow keys. Under
                     // preset 0 the same line drops the section, so the preset has to be known
                     // before the keys are judged.
                     f.settings.player2.MovementPreset = 2;
                     f.settings.player2.SwapSticks = true;
                     f.settings.player2.key_codes = codes_with(2, kGrab, 'W');
                     f.settings.player2.pad_map = kIdentityPadMap;
                 }},
        LoadCase{"PresetOneDefaults", "[Vorelin]\nMovementPreset=1\n",
                 [](FileContents& f) {
                     // A preset without a keyboard section brings its own key codes. Keeping those
                     // of preset 0 would leave movement keys that do not match.
                     f.settings.player1.MovementPreset = 1;
                     f.settings.player1.key_codes = default_key_codes(1);
                 }},
        LoadCase{"PresetOutOfRange", "[Vorelin]\nMovementPreset=3\n", kNoChange},
        LoadCase{"GamepadDuplicateButtonDropsMap", "[Player1.Gamepad]\nGrab=East\n", kNoChange},
        LoadCase{"GamepadUnknownNameIgnored", "[Player1.Gamepad]\nGrab=Triangle\n", kNoChange},
        LoadCase{"LegacyIdentityBeforeVersion6", "[Vorelin]\nBindings=FEDCBA9876543210\n",
                 kNoChange},
        LoadCase{"LegacyIdentityVersion5", "[Vorelin]\nVersion=5\nBindings=fedcba9876543210\n",
                 kNoChange},
        LoadCase{"LegacyIdentityVersion7", "[Vorelin]\nVersion=7\nBindings=FEDCBA9876543210\n",
                 [](FileContents& f) { f.settings.player1.pad_map = kIdentityPadMap; }},
        LoadCase{"LegacyOtherMapTaken", "[Vorelin]\nP2Bindings=fedcba9876543102\n",
                 [](FileContents& f) { f.settings.player2.pad_map = 0xfedcba9876543102ull; }},
        LoadCase{"LegacyMapInvalid", "[Vorelin]\nBindings=FEDCBA9876543200\n", kNoChange},
        LoadCase{"LegacyMapWrongLength", "[Vorelin]\nVersion=7\nBindings=EDCBA9876543210\n",
                 kNoChange},
        LoadCase{"GamepadSectionWinsOverLegacy",
                 "[Vorelin]\nVersion=7\nBindings=FEDCBA9876543210\n"
                 "[Player1.Gamepad]\nGrab=South\nCancel=East\n",
                 kNoChange},
        LoadCase{"LegacyKeyboardTaken",
                 "[Vorelin]\nKeyboard=" + legacy_keys(codes_with(0, kGrab, 'X')) + "\n",
                 [](FileContents& f) { f.settings.player1.key_codes[kGrab] = 'X'; }},
        LoadCase{"LegacyKeyboardRepaired",
                 "[Vorelin]\nKeyboard=" + legacy_keys([] {
                     // The old key text is repaired action by action, unlike a keyboard section,
                     // where Grab=W makes the reader drop Phone=X as well.
                     KeyCodes codes = codes_with(0, kPhone, 'W');
                     codes[kGrab] = 'X';
                     return codes;
                 }()) +
                     "\n",
                 // Phone on a movement key returns to its default; Grab stays.
                 [](FileContents& f) { f.settings.player1.key_codes[kGrab] = 'X'; }},
        LoadCase{"LegacyKeyboardBadDigits",
                 "[Vorelin]\nKeyboard=" +
                     legacy_keys(codes_with(0, kGrab, 'X')).replace(0, 1, "G") + "\n",
                 kNoChange},
        LoadCase{"DevMenuAndProgress",
                 "[Vorelin]\ndevmenu=TRUE\n[Progress]\nZikkarIntroSeen=true\nZenvarIntroSeen=1\n"
                 "VasternumIntroSeen=maybe\n",
                 [](FileContents& f) {
                     // The word "maybe" is no boolean, so that flag stays false, and the flags
                     // around it are still read.
                     f.devmenu = true;
                     f.intro.ZikkarIntroSeen = true;
                     f.intro.ZenvarIntroSeen = true;
                 }},
        LoadCase{"GameOptions",
                 "[Game]\nSubtitles=false\nBrightness=55\nPuzzleDifficulty=3\nVibration=1\n"
                 "InvertCameraY=true\nGuidelines=2\nVoiceLanguage=1\nPuzzleType=2\n",
                 [](FileContents& f) {
                     // InvertCameraY, Guidelines and PuzzleType are missing here because their
                     // values are refused: they must stay unset, not become set with a default.
                     // Vibration accepts 1, while InvertCameraY does not accept the word true.
                     f.game_options[kSubtitles] = {0, true};
                     f.game_options[kBrightness] = {55, true};
                     f.game_options[kPuzzleDifficulty] = {3, true};
                     f.game_options[kVibration] = {1, true};
                     f.game_options[kVoiceLanguage] = {1, true};
                 }},
        LoadCase{"BrightnessOffStep", "[Game]\nBrightness=52\n", kNoChange}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadEncodings, Utf16AndBomLinesLoadLikeUtf8) {
    const std::string text = "[Vorelin]\r\nFps=240\r\nP1Device=keyboard\r\n[Player1.Keyboard]\r\n"
                             "Grab=Enter\r\nAlternateConfirm=Space\r\n";
    // Little-endian UTF-16 with its mark in front; a zero high byte is enough because the text is
    // plain ASCII.
    std::string wide = "\xFF\xFE";
    for (char c : text) {
        wide += c;
        wide += '\0';
    }
    std::string bom_lines;
    for (std::size_t pos = 0; pos < text.size();) {
        // The text must end with a line feed. Otherwise find would give npos, end + 1 would wrap
        // to 0 and the loop would start again from the beginning.
        const std::size_t end = text.find('\n', pos);
        // Puts a UTF-8 mark before every line, not just the first, so section headers and keys
        // must both be recognized behind one.
        bom_lines += "\xEF\xBB\xBF" + text.substr(pos, end - pos + 1);
        pos = end + 1;
    }
    const FileContents plain = load(text);
    // Shows first that the plain text really changes the defaults. Without this, three loads that
    // all failed would still be equal.
    EXPECT_EQ(plain.settings.Fps, 240);
    // Enter is the default of AlternateConfirm, so Grab can take it only because the text gives
    // that action Space in exchange.
    EXPECT_EQ(plain.settings.player1.key_codes[kGrab], 13);
    EXPECT_EQ(load(wide), plain);
    EXPECT_EQ(load(bom_lines), plain);
}

} // namespace
} // namespace nx::settings
