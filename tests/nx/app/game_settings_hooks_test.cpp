/*
 * Checks how game options move between the bytes of a save record and the [Game] section of the
 * settings file, and how seen introductions are remembered. The conversion tests call plain
 * functions; the rest use the Hooks fixture, which pairs a zeroed record in memory with a settings
 * store over a file in a test folder. A test writes the file first if it needs one, opens the
 * store, fills record bytes, then calls a hook and compares the results. Syncing lets stored
 * values override the record and captures missing ones from it, whereas storing lets the record
 * replace what the store holds.
 */
#include "nx/app/game_settings_hooks.h"
#include "nx/dev/direct_start.h"
#include "nx/settings/settings_store.h"

#include "tests/nx/settings/settings_test_folder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nx::settings {
namespace {

using testing::read_bytes;
using testing::TestFolder;
using testing::write_bytes;

// The record is big enough for the furthest option (the puzzle type).
constexpr std::size_t kRecordSize = 0x9B60;

// One option's save byte beside its settings value; the first test converts byte to value, the
// second value to byte. The byte is unsigned, so negative brightness levels are written as casts:
// -100 is held as 156.
struct Conversion {
    int option;
    std::uint8_t byte;
    std::int32_t value;
};

TEST(GameOptionConversion, SaveBytesReadAsTheTablesSay) {
    // Brightness bytes are signed, and one between two table entries takes the value of the next
    // entry up: 5 lies between 0 (50) and 9 (55) and reads as 55, while 95 lies past the entry 90
    // and stays at 100. Difficulty runs backwards as 3 minus the byte, so 4 gives -1. Puzzle type
    // 7 passes through, so this conversion alone does not limit that option's range.
    const Conversion cases[] = {
        {kBrightness, 0, 50},
        {kBrightness, 5, 55},
        {kBrightness, 9, 55},
        {kBrightness, 10, 60},
        {kBrightness, 90, 100},
        {kBrightness, 95, 100},
        {kBrightness, 127, 100},
        {kBrightness, static_cast<std::uint8_t>(-100), 0},
        {kBrightness, static_cast<std::uint8_t>(-128), 0},
        {kBrightness, static_cast<std::uint8_t>(-95), 5},
        {kBrightness, static_cast<std::uint8_t>(-1), 50},
        {kPuzzleDifficulty, 0, 3},
        {kPuzzleDifficulty, 3, 0},
        {kPuzzleDifficulty, 4, -1},
        {kPuzzleType, 1, 1},
        {kPuzzleType, 7, 7},
        {kSubtitles, 0, 1},
        {kSubtitles, 1, 0},
        {kSubtitles, 200, 0},
        {kVibration, 0, 1},
        {kInvertCameraY, 1, 1},
        {kVoiceLanguage, 0, 0},
    };
    for (const Conversion& c : cases)
        EXPECT_EQ(game_option_from_save(c.option, c.byte), c.value)
            << game_option_name(c.option) << " byte " << int(c.byte);
}

TEST(GameOptionConversion, ValuesWriteInSaveForm) {
    // The way back gives one byte per value: 55 is written as 9, so a save that held 5 does not
    // get its old byte back. Subtitles and retry assist are stored inverted, while camera
    // inversion keeps its sense.
    const Conversion cases[] = {
        {kBrightness, static_cast<std::uint8_t>(-100), 0},
        {kBrightness, 0, 50},
        {kBrightness, 9, 55},
        {kBrightness, 90, 100},
        {kBrightness, static_cast<std::uint8_t>(-50), 25},
        {kPuzzleDifficulty, 3, 0},
        {kPuzzleDifficulty, 0, 3},
        {kSubtitles, 0, 1},
        {kSubtitles, 1, 0},
        {kRetryAssist, 1, 0},
        {kInvertCameraX, 1, 1},
        {kPuzzleType, 0, 0},
    };
    for (const Conversion& c : cases)
        EXPECT_EQ(game_option_to_save(c.option, c.value), c.byte)
            << game_option_name(c.option) << " value " << c.value;
}

TEST(GameOptionConversion, OffsetsOfTheSystemSave) {
    // Indexed by option number, so renumbering the options without moving their offsets fails
    // here.
    const std::uint32_t offsets[kGameOptionCount] = {0x9B5C, 0x9B58, 0x300, 0x2FB, 0x2F4, 0x2F5,
                                                     0x2F6,  0x2F9,  0x2FA, 0x2FF, 0x2FE, 0x301};
    for (int i = 0; i < kGameOptionCount; ++i)
        EXPECT_EQ(game_option_save_offset(i), offsets[i]) << game_option_name(i);
}

class Hooks : public ::testing::Test {
protected:
    std::wstring path() const { return folder_.file(L"vorelin-settings.ini"); }

    // Replaces the fixture's store and destroys the one before, so a reference from an earlier
    // call must not be used after the next. Without a path the store has no file to write, which
    // is how the tests make saving fail.
    SettingsStore& open(bool with_path = true) {
        StoreSetup setup;
        if (with_path) setup.path = path();
        store_ = std::make_unique<SettingsStore>(std::move(setup));
        return *store_;
    }

    // Returns the heading and the entries up to the blank line, or an empty string when there is
    // no section. The + 1 keeps the last entry's newline: with "[Game]\nA=1\n\n" the match is at
    // 10, so 11 characters come back.
    std::string game_section() const {
        const std::string text = read_bytes(path());
        const std::size_t at = text.find("[Game]\n");
        if (at == std::string::npos) return "";
        const std::size_t end = text.find("\n\n", at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }

    // Returns a reference, so tests set and read bytes through it. The vector does not check the
    // index: the option's offset has to lie below kRecordSize.
    std::uint8_t& at(int option) { return record_[game_option_save_offset(option)]; }

    TestFolder folder_;
    // Declared after folder_, so it is destroyed first and the store does not outlive the folder
    // object.
    std::unique_ptr<SettingsStore> store_;
    // Zero is a real value for the options, not a missing one: an untouched brightness byte reads
    // as 50 and an untouched difficulty byte as 3.
    std::vector<std::uint8_t> record_ = std::vector<std::uint8_t>(kRecordSize, 0);
};

TEST_F(Hooks, FirstSyncCapturesEveryOptionFromTheSave) {
    SettingsStore& s = open();
    at(kPuzzleType) = 1;
    at(kPuzzleDifficulty) = 1; // INI 2
    at(kSubtitles) = 0;        // true
    at(kBrightness) = 5;       // between entries: 55, written back as 9
    at(kVibration) = 1;        // false
    at(kInvertCameraY) = 1;
    at(kInvertCameraX) = 0;
    at(kBacksideCamera) = 0;
    at(kGuidelines) = 3; // false, written back as 1
    at(kRetryAssist) = 0;
    at(kPuzzleTutorial) = 1;
    at(kVoiceLanguage) = 1;
    sync_game_options(s, record_.data(), true);

    EXPECT_EQ(game_section(), "[Game]\nPuzzleType=1\nPuzzleDifficulty=2\nSubtitles=true\n"
                              "Brightness=55\nVibration=false\nInvertCameraY=1\nInvertCameraX=0\n"
                              "BacksideCamera=true\nGuidelines=false\nRetryAssist=true\n"
                              "PuzzleTutorial=false\nVoiceLanguage=1\n");
    EXPECT_EQ(at(kBrightness), 9);
    EXPECT_EQ(at(kGuidelines), 1);
    // Difficulty byte 1 became 2 in the file, and 3 - 2 writes 1 again, so this byte survives the
    // round trip, unlike brightness 5 and guidelines 3.
    EXPECT_EQ(at(kPuzzleDifficulty), 1);
    EXPECT_EQ(at(kSubtitles), 0);
    EXPECT_EQ(at(kInvertCameraY), 1);
    // The record now matches the file: a second sync captures and writes nothing new.
    const std::vector<std::uint8_t> before = record_;
    // Emptying the file behind the open store makes a further save visible: the options are
    // already held in memory, so the sync has no reason to write them again.
    write_bytes(path(), "");
    sync_game_options(s, record_.data(), true);
    EXPECT_EQ(record_, before);
    EXPECT_EQ(read_bytes(path()), "");
}

TEST_F(Hooks, ValuesFromTheFileWinOverTheSave) {
    write_bytes(path(), "[Game]\nSubtitles=false\nBrightness=55\n");
    SettingsStore& s = open();
    // Record and file disagree on both options: subtitles byte 0 means true, and -100 means
    // brightness 0. The file's false and 55 must replace them as bytes 1 and 9.
    at(kSubtitles) = 0;
    at(kBrightness) = static_cast<std::uint8_t>(-100);
    sync_game_options(s, record_.data(), true);
    EXPECT_EQ(at(kSubtitles), 1);
    EXPECT_EQ(at(kBrightness), 9);
    EXPECT_NE(game_section().find("Subtitles=false\n"), std::string::npos);
    EXPECT_NE(game_section().find("Brightness=55\n"), std::string::npos);
}

TEST_F(Hooks, WithoutPuzzleOptionsTheirBytesAreCapturedButNotWritten) {
    write_bytes(path(), "[Game]\nPuzzleType=1\n");
    SettingsStore& s = open();
    at(kPuzzleType) = 0;
    at(kPuzzleDifficulty) = 2; // INI 1, missing from the file
    // With false, the file's puzzle type does not reach the record, yet the missing difficulty is
    // still captured as 3 - 2 = 1. The later call with true then writes the held puzzle type.
    sync_game_options(s, record_.data(), false);
    EXPECT_EQ(at(kPuzzleType), 0);
    EXPECT_NE(game_section().find("PuzzleType=1\nPuzzleDifficulty=1\n"), std::string::npos);
    sync_game_options(s, record_.data(), true);
    EXPECT_EQ(at(kPuzzleType), 1);
}

TEST_F(Hooks, UnallowedSaveBytesStayAbsent) {
    SettingsStore& s = open();
    // Neither byte converts to an allowed value, so nothing is captured, and with nothing held
    // there is nothing to write back over the bytes.
    at(kPuzzleDifficulty) = 9;
    at(kVoiceLanguage) = 4;
    sync_game_options(s, record_.data(), true);
    EXPECT_EQ(game_section().find("PuzzleDifficulty"), std::string::npos);
    EXPECT_EQ(game_section().find("VoiceLanguage"), std::string::npos);
    EXPECT_EQ(at(kPuzzleDifficulty), 9);
    EXPECT_EQ(at(kVoiceLanguage), 4);
}

TEST_F(Hooks, CameraInversionCarriesItsCompanionByte) {
    write_bytes(path(), "[Game]\nInvertCameraY=1\n");
    SettingsStore& s = open();
    record_[0x2F5] = 0;
    // The companion byte starts with another bit set, to show that inversion adds bit 0 and keeps
    // the rest: 0x10 becomes 0x11. The second sync shows that repeating it changes nothing.
    record_[0x2F7] = 0x10;
    sync_game_options(s, record_.data(), true);
    EXPECT_EQ(record_[0x2F5], 1);
    EXPECT_EQ(record_[0x2F7], 0x11);
    sync_game_options(s, record_.data(), true);
    EXPECT_EQ(record_[0x2F7], 0x11);
}

TEST_F(Hooks, AFailedFirstSaveKeepsTheCapturedValues) {
    SettingsStore& s = open(false);
    at(kBrightness) = 0;
    ::testing::internal::CaptureStderr();
    sync_game_options(s, record_.data(), true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Could not initialize vorelin-settings.ini\n");
    // Taken after the sync has returned and held while the options are read, as
    // game_options_locked leaves the locking to its caller.
    std::lock_guard lock(s.mutex());
    EXPECT_TRUE(s.game_options_locked()[kBrightness].present);
    EXPECT_EQ(s.game_options_locked()[kBrightness].value, 50);
}

TEST_F(Hooks, StoringTheOptionsPageReplacesTheStoredValues) {
    write_bytes(path(), "[Game]\nPuzzleType=0\nBrightness=0\n");
    SettingsStore& s = open();
    at(kPuzzleType) = 1;
    at(kBrightness) = 27;      // 65
    at(kPuzzleDifficulty) = 8; // not allowed: stays as it is
    // With false, the puzzle type byte is ignored and the stored 0 stays, while brightness goes
    // from 0 to 65. The same record stored with true then changes the puzzle type to 1.
    EXPECT_TRUE(store_game_options(s, record_.data(), false));
    std::string game = game_section();
    EXPECT_NE(game.find("PuzzleType=0\n"), std::string::npos) << game;
    EXPECT_NE(game.find("Brightness=65\n"), std::string::npos) << game;
    EXPECT_EQ(game.find("PuzzleDifficulty"), std::string::npos) << game;
    EXPECT_TRUE(store_game_options(s, record_.data(), true));
    EXPECT_NE(game_section().find("PuzzleType=1\n"), std::string::npos);
}

TEST_F(Hooks, AFailedStoreLeavesTheOptionsAlone) {
    SettingsStore& s = open(false);
    at(kBrightness) = 27;
    // Unlike a first sync, a failed store keeps none of the new values in memory, so the options
    // stay absent.
    EXPECT_FALSE(store_game_options(s, record_.data(), true));
    std::lock_guard lock(s.mutex());
    for (const GameOption& option : s.game_options_locked()) EXPECT_FALSE(option.present);
}

TEST_F(Hooks, IntroductionsPlayOnce) {
    SettingsStore& s = open();
    EXPECT_TRUE(mark_intro_seen(s, 0x66, 0xA));
    EXPECT_NE(read_bytes(path()).find("ZikkarIntroSeen=true\n"), std::string::npos);
    EXPECT_FALSE(mark_intro_seen(s, 0x66, 0xA));
    // This pair of id and kind has no remembered introduction: it returns true both times, whereas
    // 0x66 with 0xA returned false on its second call.
    EXPECT_TRUE(mark_intro_seen(s, 0x66, 0xB));
    EXPECT_TRUE(mark_intro_seen(s, 0x66, 0xB));
    EXPECT_TRUE(mark_intro_seen(s, 0x65, 0xB));
    EXPECT_TRUE(mark_intro_seen(s, 0x1C2, 0xA));
    const std::string text = read_bytes(path());
    EXPECT_NE(text.find("VasternumIntroSeen=true\nZenvarIntroSeen=true\n"), std::string::npos);
    // A fresh store reads the progress back.
    SettingsStore& again = open();
    EXPECT_FALSE(mark_intro_seen(again, 0x1C2, 0xA));
}

TEST_F(Hooks, IntroProgressStaysInMemoryWhenTheFileCannotBeWritten) {
    SettingsStore& s = open(false);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(mark_intro_seen(s, 0x65, 0xB));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Could not save optional-mode introduction progress.\n");
    // The mark was kept in memory although saving it failed, so the introduction does not play
    // twice in one run.
    EXPECT_FALSE(mark_intro_seen(s, 0x65, 0xB));
}

// Laid out as the hook reads it through a raw address: four words fill the first 16 bytes, which
// puts id at byte 16 and kind at byte 20.
struct ModeRecord {
    std::uint32_t words[4] = {};
    std::uint32_t id = 0;
    std::uint32_t kind = 0;
};

TEST_F(Hooks, IntroHookSkipsASeenIntroduction) {
    SettingsStore& s = open();
    ModeRecord record{{}, 0x66, 0xA};
    std::uint8_t skip = 0;
    const auto address = reinterpret_cast<std::uint64_t>(&record);
    // True with skip at 0 lets the introduction play and marks it as seen; the second call
    // therefore returns false and sets skip to 1.
    EXPECT_TRUE(intro_entry_hook(s, address, &skip));
    EXPECT_EQ(skip, 0);
    EXPECT_FALSE(intro_entry_hook(s, address, &skip));
    EXPECT_EQ(skip, 1);
}

// The developer start stays queued afterwards: no test after this one may
// depend on there being none.
TEST_F(Hooks, IntroHookLetsADeveloperStartIntoTheModeThrough) {
    SettingsStore& s = open();
    EXPECT_TRUE(mark_intro_seen(s, 0x1C2, 0xA));
    EXPECT_TRUE(mark_intro_seen(s, 0x66, 0xA));
    // The id carries both numbers in decimal: 0x1C2 is 450 and 0xA is 10, which gives 100450010.
    const std::uint32_t destination = intro_destination_id(0x1C2, 0xA);
    EXPECT_EQ(destination, 100450010u);
    dev::DirectStartRequest request{1, destination, 0, 0, -1, -1, {}};
    ASSERT_TRUE(dev::submit_start_request(request));
    ModeRecord record{{}, 0x1C2, 0xA};
    std::uint8_t skip = 0;
    EXPECT_TRUE(intro_entry_hook(s, reinterpret_cast<std::uint64_t>(&record), &skip));
    EXPECT_EQ(skip, 0);
    // The introduction of another mode, seen already, is still skipped.
    ModeRecord other{{}, 0x66, 0xA};
    EXPECT_FALSE(intro_entry_hook(s, reinterpret_cast<std::uint64_t>(&other), &skip));
    EXPECT_EQ(skip, 1);
}

TEST_F(Hooks, KeyboardCountsAsSelectedUnderAuto) {
    write_bytes(path(), "[Vorelin]\nP1Device=auto\n");
    EXPECT_TRUE(open().keyboard_device_selected());
}

} // namespace
} // namespace nx::settings
