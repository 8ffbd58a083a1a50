/*
 * Checks the settings file from text to disk: the exact text written, that this text reads back as
 * the same values, where the file lies, and how it is replaced. The text tests call
 * format_settings and need no disk. The rewrite tests work in a folder of their own and make
 * replace_file fail at different steps, then check that the old content is whole and that no
 * temporary file is left. The text of last_error shows which step failed.
 */
#include "nx/settings/settings_file.h"
#include "nx/settings/settings_load.h"

#include "settings_test_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace nx::settings {
namespace {

using testing::read_bytes;
using testing::TestFolder;
using testing::write_bytes;

// Starts in the middle of the section header, so that the same text serves both players after
// "[Player1." or "[Player2." is put before it.
const char* const kDefaultPlayer = "Keyboard]\n"
                                   "Grab=Space\n"
                                   "Cancel=Shift\n"
                                   "Phone=Z\n"
                                   "Item=Ctrl\n"
                                   "LeftStickPress=C\n"
                                   "RightStickPress=V\n"
                                   "PreviousTab=Tab\n"
                                   "NextTab=E\n"
                                   "LeftTrigger=Q\n"
                                   "RightTrigger=Wheel Up\n"
                                   "Pause=Escape\n"
                                   "View=Backspace\n"
                                   "MoveLeft=A\n"
                                   "MoveUp=W\n"
                                   "MoveRight=D\n"
                                   "MoveDown=S\n"
                                   "CameraLeft=J\n"
                                   "CameraUp=I\n"
                                   "CameraRight=L\n"
                                   "CameraDown=K\n"
                                   "MouseGrab=Left Mouse\n"
                                   "MouseCancel=Right Mouse\n"
                                   "ArrowLeft=Left Arrow\n"
                                   "ArrowUp=Up Arrow\n"
                                   "ArrowRight=Right Arrow\n"
                                   "ArrowDown=Down Arrow\n"
                                   "AlternateConfirm=Enter\n";

// Cut in the same way as the keyboard text. The default map puts Grab on South and Cancel on East,
// while the identity map has them the other way round.
const char* const kDefaultPad = "Gamepad]\n"
                                "Grab=South\n"
                                "Cancel=East\n"
                                "Phone=North\n"
                                "Item=West\n"
                                "LeftStickPress=LeftStick\n"
                                "RightStickPress=RightStick\n"
                                "PreviousTab=LeftShoulder\n"
                                "NextTab=RightShoulder\n"
                                "LeftTrigger=LeftTrigger\n"
                                "RightTrigger=RightTrigger\n"
                                "Pause=Plus\n"
                                "View=Minus\n";

TEST(SettingsText, GoldenDefaults) {
    // Compared as a whole, so the order of keys and sections and the blank line before each later
    // section are part of the format. The [Game] header is written even when no option is set. The
    // first piece is made a std::string because two character pointers cannot be joined with +.
    const std::string expected = std::string("[Vorelin]\n"
                                             "Version=7\n"
                                             "devmenu=false\n"
                                             "Fps=60\n"
                                             "Fullscreen=0\n"
                                             "WindowHeight=0\n"
                                             "AntiAliasing=0\n"
                                             "MovieInterpolation=0\n"
                                             "ButtonPrompts=0\n"
                                             "MovementPreset=0\n"
                                             "SwapSticks=0\n"
                                             "P1Device=auto\n"
                                             "P2MovementPreset=0\n"
                                             "P2SwapSticks=0\n"
                                             "P2Device=none\n"
                                             "\n[Progress]\n"
                                             "ZikkarIntroSeen=false\n"
                                             "VasternumIntroSeen=false\n"
                                             "ZenvarIntroSeen=false\n"
                                             "\n[Game]\n"
                                             "\n[Player1.") +
                                 kDefaultPlayer + "\n[Player1." + kDefaultPad + "\n[Player2." +
                                 kDefaultPlayer + "\n[Player2." + kDefaultPad;
    EXPECT_EQ(format_settings(Settings{}, false, GameOptions{}, IntroFlags{}), expected);
}

// Values that differ from the defaults and that the reader also accepts, since the round trip
// below uses them too. P1Device is not auto, because the reader drops a second device while the
// first is auto.
Settings custom_settings() {
    Settings s;
    s.Fps = -1;
    s.Fullscreen = true;
    s.WindowHeight = 1440;
    s.AntiAliasing = 4;
    s.MovieInterpolation = 120;
    s.ButtonPrompts = 3;
    s.player1.SwapSticks = true;
    s.player1.pad_map = kIdentityPadMap;
    s.player1.key_codes[kCameraUp] = 0; // no key
    // Still a valid action key: the file shows it by number, and 0x60 is written as VK96.
    s.player1.key_codes[kGrab] = 0x60;  // a code without a name
    s.player2.MovementPreset = 1;
    // The movement keys must belong to the preset, so the codes are replaced together with it.
    s.player2.key_codes = default_key_codes(1);
    s.P1Device = "keyboard";
    s.P2Device = "HID#VID_054C&PID_0CE6";
    return s;
}

TEST(SettingsText, GoldenCustomSections) {
    GameOptions options{};
    // The first member is the value and the second says that the option is set; the others stay
    // unset and are not written. Subtitles and PuzzleTutorial are written as true or false, while
    // InvertCameraX is written as a number.
    options[kPuzzleDifficulty] = {2, true};
    options[kSubtitles] = {0, true};
    options[kBrightness] = {55, true};
    options[kInvertCameraX] = {1, true};
    options[kPuzzleTutorial] = {1, true};
    IntroFlags intro;
    intro.VasternumIntroSeen = true;
    const std::string text = format_settings(custom_settings(), true, options, intro);
    const std::string head = "[Vorelin]\n"
                             "Version=7\n"
                             "devmenu=true\n"
                             "Fps=-1\n"
                             "Fullscreen=1\n"
                             "WindowHeight=1440\n"
                             "AntiAliasing=4\n"
                             "MovieInterpolation=120\n"
                             "ButtonPrompts=3\n"
                             "MovementPreset=0\n"
                             "SwapSticks=1\n"
                             "P1Device=keyboard\n"
                             "P2MovementPreset=1\n"
                             "P2SwapSticks=0\n"
                             "P2Device=HID#VID_054C&PID_0CE6\n"
                             "\n[Progress]\n"
                             "ZikkarIntroSeen=false\n"
                             "VasternumIntroSeen=true\n"
                             "ZenvarIntroSeen=false\n"
                             "\n[Game]\n"
                             "PuzzleDifficulty=2\n"
                             "Subtitles=false\n"
                             "Brightness=55\n"
                             "InvertCameraX=1\n"
                             "PuzzleTutorial=true\n"
                             "\n[Player1.Keyboard]\n"
                             "Grab=VK96\n";
    // The exact comparison ends at player 1's first key. The rest is searched for in pieces, with
    // a line feed in front of a key so that the match starts at the beginning of a line.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("\nCameraUp=VK0\n"), std::string::npos);
    // This is the identity map as names, the reverse of the default pair.
    EXPECT_NE(text.find("[Player1.Gamepad]\nGrab=East\nCancel=South\n"), std::string::npos);
    EXPECT_NE(text.find("[Player2.Keyboard]\nGrab=Space\n"), std::string::npos);
    // Only player 2 uses preset 1, so these keys can come only from that player's section.
    EXPECT_NE(text.find("\nNextTab=R\nLeftTrigger=W\n"), std::string::npos);
    EXPECT_NE(text.find("\nMoveLeft=S\nMoveUp=E\nMoveRight=F\nMoveDown=D\n"), std::string::npos);
}

// Joins the writer and the reader without a file. Vibration is set to 0, which must come back as
// set and not as an option that was left out. The last line compares everything at once, so a
// field that either side forgets shows as soon as its value here differs from the default.
TEST(SettingsText, WrittenFileLoadsBack) {
    FileContents written;
    written.settings = custom_settings();
    written.devmenu = true;
    written.game_options[kBrightness] = {100, true};
    written.game_options[kVibration] = {0, true};
    written.game_options[kVoiceLanguage] = {1, true};
    written.intro.ZenvarIntroSeen = true;
    const std::string text =
        format_settings(written.settings, written.devmenu, written.game_options, written.intro);
    EXPECT_EQ(read_settings(IniDocument::parse(text)), written);
}

TEST(SettingsPath, BesideTheExecutable) {
    EXPECT_EQ(settings_path_beside(L"C:\\Games\\Vorelin\\Vorelin.exe"),
              L"C:\\Games\\Vorelin\\vorelin-settings.ini");
    // A path without a folder gives an empty result instead of a name relative to the current
    // folder. An empty path is in turn refused by replace_file.
    EXPECT_EQ(settings_path_beside(L"Vorelin.exe"), L"");
    EXPECT_EQ(settings_path_beside(L""), L"");
    const std::wstring own = executable_settings_path();
    ASSERT_FALSE(own.empty());
    // The folder depends on where the test program runs, so only the file name is checked.
    EXPECT_TRUE(own.ends_with(L"\\vorelin-settings.ini"));
}

// The first call creates the file and the second replaces it. The folder must then list one name,
// which shows that the temporary file did not stay behind.
TEST(AtomicRewrite, WritesNewAndReplacesOld) {
    TestFolder folder;
    const std::wstring path = folder.file(L"vorelin-settings.ini");
    ASSERT_TRUE(replace_file(path, "first\n"));
    EXPECT_EQ(read_bytes(path), "first\n");
    ASSERT_TRUE(replace_file(path, "second\n"));
    EXPECT_EQ(read_bytes(path), "second\n");
    EXPECT_EQ(folder.list(), std::vector<std::wstring>{L"vorelin-settings.ini"});
    EXPECT_EQ(read_file_bytes(path), "second\n");
    // A missing file gives nullopt, so a caller can tell it from an empty one.
    EXPECT_EQ(read_file_bytes(folder.file(L"missing.ini")), std::nullopt);
}

TEST(AtomicRewrite, EmptyPathFails) {
    EXPECT_FALSE(replace_file(L"", "x"));
    EXPECT_STRNE(last_error(), "");
}

// The temporary file can be written here, and the failure comes at the replace step, as the error
// text must say. The temporary file then has to be deleted, or the folder would list two names.
TEST(AtomicRewrite, ReadOnlyFileKeptAndNoTemporaryLeft) {
    TestFolder folder;
    const std::wstring path = folder.file(L"vorelin-settings.ini");
    write_bytes(path, "old\n");
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(replace_file(path, "new\n"));
    EXPECT_NE(std::string(last_error()).find("replace"), std::string::npos) << last_error();
    EXPECT_EQ(read_bytes(path), "old\n");
    EXPECT_EQ(folder.list(), std::vector<std::wstring>{L"vorelin-settings.ini"});
}

TEST(AtomicRewrite, FileHeldOpenWithoutDeleteSharingKept) {
    TestFolder folder;
    const std::wstring path = folder.file(L"vorelin-settings.ini");
    write_bytes(path, "old\n");
    // The handle shares reading and writing but not deletion. Windows refuses to replace a file
    // while such a handle is open, so the attempt fails although the file itself is writable.
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(replace_file(path, "new\n"));
    CloseHandle(held);
    EXPECT_EQ(read_bytes(path), "old\n");
    EXPECT_EQ(folder.list(), std::vector<std::wstring>{L"vorelin-settings.ini"});
}

// Windows does not enforce a folder's read-only attribute (neither does Wine),
// so a folder the program cannot write into is shown by a temporary name
// that cannot be created: the old file stays and nothing else is touched.
TEST(AtomicRewrite, TemporaryFileThatCannotBeCreatedKeepsTheOldFile) {
    TestFolder folder;
    const std::wstring path = folder.file(L"vorelin-settings.ini");
    write_bytes(path, "old\n");
    // Builds the same name that replace_file gives its temporary file: the path, the process id
    // and ".tmp". A folder of that name stops a file from being created there. If the naming
    // scheme changes, this must change with it, or the replacement would succeed.
    const std::wstring blocker = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    ASSERT_TRUE(CreateDirectoryW(blocker.c_str(), nullptr));
    EXPECT_FALSE(replace_file(path, "new\n"));
    EXPECT_NE(std::string(last_error()).find("temporary"), std::string::npos) << last_error();
    EXPECT_EQ(read_bytes(path), "old\n");
    // The old settings file and the blocking folder.
    EXPECT_EQ(folder.list().size(), 2u);
    RemoveDirectoryW(blocker.c_str());
}

// replace_file does not create missing folders. It fails at the temporary file, which would lie in
// the same absent folder, and leaves nothing behind.
TEST(AtomicRewrite, MissingFolderFails) {
    TestFolder folder;
    EXPECT_FALSE(replace_file(folder.file(L"absent\\vorelin-settings.ini"), "x"));
    EXPECT_NE(std::string(last_error()).find("temporary"), std::string::npos) << last_error();
    EXPECT_TRUE(folder.list().empty());
}

} // namespace
} // namespace nx::settings
