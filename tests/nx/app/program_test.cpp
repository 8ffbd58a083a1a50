// The program as a user starts it: Vorelin.exe copied into a private folder,
// started from inside Wine so that the whole exit status comes back.
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using nx::test::executable_folder;
using nx::test::read_file;

fs::path sample_assets() {
    return executable_folder().parent_path() / "sample" / "assets";
}

// What the setup tool logged beside the program, for a failure's message.
std::string setup_log(const fs::path& game) {
    std::ifstream in(game / "assets-errors.log", std::ios::binary);
    if (!in) return "(no assets-errors.log)";
    return "assets-errors.log:\n" + std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
    DWORD status = 0;
    std::string output; // standard output and standard error together
};

// Standard streams: a pipe (usable) or none at all.
Outcome run(const fs::path& folder, const std::wstring& arguments, bool with_streams = true,
            const fs::path& temp = {}) {
    nx::test::ChildOptions options;
    if (!temp.empty()) options.environment = {{L"TMP", temp.wstring()}, {L"TEMP", temp.wstring()}};
    options.folder = executable_folder().wstring();
    options.output =
        with_streams ? nx::test::ChildOutput::capture : nx::test::ChildOutput::unusable;
    const nx::test::ChildResult r =
        nx::test::run_child((folder / L"Vorelin.exe").wstring(), arguments, options);
    return {r.exit_code, r.output};
}

class Program : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        // A folder per test: under Wine a child's log can stay open for a
        // moment after the child ended, so the next test must not need it gone.
        static int tests = 0;
        root = fs::temp_directory_path() /
               ("vorelin-program-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++tests));
        fs::remove_all(root);
        fs::create_directories(root / "local");
        // The tool's per-user folder stays inside the test's own folder.
        SetEnvironmentVariableW(L"LOCALAPPDATA", (root / "local").c_str());
        SetEnvironmentVariableW(L"NX_HEADLESS", L"1");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path game_folder(const char* name, bool with_assets) {
        fs::path folder = root / name;
        fs::create_directories(folder);
        fs::copy_file(executable_folder() / "Vorelin.exe", folder / "Vorelin.exe");
        if (with_assets) fs::copy(sample_assets(), folder / "assets", fs::copy_options::recursive);
        return folder;
    }
};

TEST_F(Program, BootsTheSampleFromThePackItsSetupWrote) {
    ASSERT_TRUE(fs::exists(sample_assets() / "main.image")) << sample_assets();
    fs::path game = game_folder("game", true);
    Outcome first = run(game, L"");
    EXPECT_EQ(first.status, 0u) << first.output << setup_log(game);
    EXPECT_THAT(first.output, HasSubstr("Entering Vorelin SDK startup\n"));
    EXPECT_THAT(first.output, HasSubstr("Initializer 0x7005000030\nInitializer 0x7004800030\n"
                                        "Initializer 0x7003e00030\nInitializer 0x7000000030\n"));
    EXPECT_THAT(first.output, HasSubstr("Loader callback reached\n"));
    EXPECT_THAT(first.output, HasSubstr("Started guest thread 200\n"));
    EXPECT_THAT(first.output, HasSubstr("Opened game RomFS\n"));
    EXPECT_THAT(first.output, HasSubstr("Mapped player 1 and player 2 controller state\n"));
    EXPECT_THAT(first.output, HasSubstr("Audio output initialized with host audio (48000 Hz, 2 "
                                        "channels, PCM16)\n"));
    EXPECT_THAT(first.output, HasSubstr("Sample input: player 1 sample "));
    EXPECT_THAT(first.output, HasSubstr("Sample graphics: window open, device integer 0 = 55, "
                                        "lists 1 2, texture width 640\n"));
    // Its programs' stages resolved through the pool to the sample's records.
    EXPECT_THAT(first.output, HasSubstr("Sample program: shaders set 1, solid program 1\n"));
    EXPECT_THAT(first.output, Not(HasSubstr("nvn: program ")));
    EXPECT_THAT(first.output, Not(HasSubstr("nvn: shader control")));
    // The texel upload and the first frame went to a queue, replayed, and
    // their fence signalled.
    EXPECT_THAT(first.output,
                HasSubstr("Sample frame: lists 3 4 submitted, queue finished, sync wait 0\n"));
    // The corners the skinning dispatch computed on the GPU came back to
    // guest memory through the written storage's staging, after the fence.
    EXPECT_THAT(first.output, HasSubstr("sample: skinned positions written back: 4 of 4\n"));
    // Its window presented until the 30 Hz logic ran 60 ticks.
    EXPECT_THAT(first.output, HasSubstr(" presents, 60 ticks\n"));
    ASSERT_TRUE(fs::exists(game / "assets.pak"));
    // Usable standard streams are left where they are.
    EXPECT_FALSE(fs::exists(game / "vorelin-runtime.log"));
    EXPECT_FALSE(fs::exists(game / "vorelin-startup.log"));
    // The tool was extracted into its per-user folder.
    bool extracted = false;
    for (const auto& entry : fs::recursive_directory_iterator(root / "local"))
        extracted |= entry.path().filename() == "VorelinAssetSetup.exe";
    EXPECT_TRUE(extracted);

    // Without the loose assets the next start boots from the pack alone, and
    // the setup leaves the existing pack as it is.
    auto stamp = fs::last_write_time(game / "assets.pak");
    fs::rename(game / "assets", game / "assets.moved");
    Outcome second = run(game, L"", false);
    EXPECT_EQ(second.status, 0u);
    EXPECT_EQ(fs::last_write_time(game / "assets.pak"), stamp);
    // Without usable standard streams both go to their logs.
    EXPECT_THAT(read_file(game / "vorelin-startup.log"), HasSubstr("Entering Vorelin SDK startup"));
    EXPECT_TRUE(fs::exists(game / "vorelin-runtime.log"));
}

// NX_SAMPLE_TICKS sets how long the sample runs; a value that is no number
// leaves the 60 ticks.
TEST_F(Program, TheSampleRunsTheTicksItIsGiven) {
    ASSERT_TRUE(fs::exists(sample_assets() / "main.image")) << sample_assets();
    fs::path game = game_folder("game", true);
    for (const auto& [ticks, line] :
         {std::pair{L"7", " presents, 7 ticks\n"}, {L"many", " presents, 60 ticks\n"}}) {
        SetEnvironmentVariableW(L"NX_SAMPLE_TICKS", ticks);
        Outcome outcome = run(game, L"");
        SetEnvironmentVariableW(L"NX_SAMPLE_TICKS", nullptr);
        EXPECT_EQ(outcome.status, 0u) << outcome.output;
        EXPECT_THAT(outcome.output, HasSubstr(line));
    }
}

// The sample's frame binds and draws through the engine front end: in every
// mode of its switch it runs to its end; only verifying counts the requests,
// each once, since the frame is recorded once.
TEST_F(Program, TheSampleDrawsThroughTheEngineFrontEndInEachMode) {
    ASSERT_TRUE(fs::exists(sample_assets() / "main.image")) << sample_assets();
    fs::path game = game_folder("game", true);
    const auto count = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    SetEnvironmentVariableW(L"NX_SAMPLE_TICKS", L"2");
    for (const wchar_t* mode : {L"0", L"1", L"2"}) {
        SetEnvironmentVariableW(L"VORELIN_VULKAN_ENGINE_FRONT_END", mode);
        const Outcome outcome = run(game, L"");
        const size_t want = mode[0] == L'2' ? 1 : 0;
        EXPECT_EQ(outcome.status, 0u) << outcome.output;
        EXPECT_THAT(outcome.output, HasSubstr(" presents, 2 ticks\n"));
        EXPECT_EQ(count(outcome.output, "Native shared indexed draw requests: 1\n"), want)
            << outcome.output;
        EXPECT_EQ(count(outcome.output, "Native engine indexed packets verified: 1\n"), want)
            << outcome.output;
        EXPECT_EQ(count(outcome.output, "Native shared program bind requests: 1\n"), want);
        EXPECT_EQ(count(outcome.output, "Native shared texture handle requests: 1\n"), want);
        EXPECT_EQ(count(outcome.output, "Native shared buffer vertex requests: 1\n"), want);
    }
    SetEnvironmentVariableW(L"VORELIN_VULKAN_ENGINE_FRONT_END", nullptr);
    SetEnvironmentVariableW(L"NX_SAMPLE_TICKS", nullptr);
}

TEST_F(Program, StartUpFailuresEndWithStatus2) {
    fs::path empty = game_folder("empty", false);
    struct Case {
        std::wstring arguments;
        std::string text;
    } cases[] = {
        {L"", "Missing assets.pak. Place it beside Vorelin.exe or pass its path with "
              "--assets-pak.\n"},
        {L"--dev-level 0", "The --dev-level destination ID must be a positive decimal number.\n"},
        {L"--dev-menu --dev-menu", "Choose one startup option, --dev-level ID or --dev-menu.\n"},
        {L"--dev-level 7", "Unknown or unavailable destination ID. Run --dev-menu to see the "
                           "available destinations and IDs.\n"},
        {L"--assets-pak", "Use --assets-pak followed by the path to your shared asset pack.\n"},
    };
    for (const Case& c : cases) {
        Outcome r = run(empty, c.arguments);
        EXPECT_EQ(r.status, 2u) << r.output;
        EXPECT_THAT(r.output, HasSubstr(c.text));
    }
}

// A developer launch plays on a copy of the save in the temporary folder: the
// process's first folder, "VorelinDev-<pid>-<ticks>-1".
TEST_F(Program, ADeveloperLaunchPlaysOnACopyOfTheSave) {
    ASSERT_TRUE(fs::exists(sample_assets() / "main.image")) << sample_assets();
    fs::path game = game_folder("dev", true);
    fs::path temp = root / "temp";
    fs::create_directories(temp);
    const std::string save = "the player's save";
    std::ofstream(game / "save.dat", std::ios::binary) << save;
    SetEnvironmentVariableW(L"NX_SAMPLE_TICKS", L"5");
    Outcome launched = run(game, L"--dev-level 10101", true, temp);
    SetEnvironmentVariableW(L"NX_SAMPLE_TICKS", nullptr);
    EXPECT_EQ(launched.status, 0u) << launched.output << setup_log(game);
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(temp))
        if (entry.path().filename().wstring().starts_with(L"VorelinDev-"))
            folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), 1u) << launched.output;
    const std::string name = folders[0].filename().string();
    EXPECT_TRUE(name.ends_with("-1")) << name;
    EXPECT_EQ(std::count(name.begin(), name.end(), '-'), 3) << name;
    EXPECT_EQ(read_file(folders[0] / "save.dat"), save);
    EXPECT_EQ(read_file(game / "save.dat"), save) << "the player's own save is untouched";

    // An id the catalogue does not hold, and one it holds but never starts.
    for (const wchar_t* refused : {L"--dev-level 99999", L"--dev-level 100045030"}) {
        Outcome r = run(game, refused, true, temp);
        EXPECT_EQ(r.status, 2u) << r.output;
        EXPECT_THAT(r.output, HasSubstr("Unknown or unavailable destination ID. Run --dev-menu to "
                                        "see the available destinations and IDs.\n"));
    }
}

TEST_F(Program, AGivenPackThatIsMissingHasNoLooseFallback) {
    fs::path game = game_folder("given", false);
    fs::path missing = root / "shared" / "nothere.pak";
    fs::create_directories(missing.parent_path());
    Outcome r = run(game, L"--assets-pak \"" + missing.wstring() + L"\"");
    EXPECT_EQ(r.status, 2u) << r.output;
    EXPECT_THAT(r.output, HasSubstr("The specified assets.pak does not exist\n"));
    EXPECT_THAT(r.output, HasSubstr("Could not read the shared asset pack. Check the file passed "
                                    "to --assets-pak.\n"));
    EXPECT_THAT(r.output, Not(HasSubstr("Missing")));
}

// The setup leaves an existing pack alone, so a broken one beside the program
// reaches the pack reader, whose text comes first.
TEST_F(Program, AnUnreadableDefaultPackIsReported) {
    fs::path game = game_folder("corrupt", false);
    std::ofstream(game / "assets.pak", std::ios::binary) << "not an archive";
    Outcome r = run(game, L"");
    EXPECT_EQ(r.status, 2u) << r.output;
    EXPECT_THAT(r.output, HasSubstr("assets.pak: "));
    EXPECT_THAT(r.output, HasSubstr("assets.pak could not be opened after the launch attempt. See "
                                    "assets-errors.log for details.\n"));
    EXPECT_THAT(r.output, Not(HasSubstr("Entering Vorelin SDK startup")));
}

TEST_F(Program, FailedAssetSetupIsReported) {
    fs::path game = root / "broken";
    fs::create_directories(game / "assets");
    fs::copy_file(executable_folder() / "Vorelin.exe", game / "Vorelin.exe");
    std::ofstream(game / "assets" / "main.image", std::ios::binary) << "too short";
    Outcome r = run(game, L"");
    EXPECT_EQ(r.status, 2u) << r.output;
    EXPECT_THAT(
        r.output,
        HasSubstr("Asset setup did not complete. See assets-errors.log beside Vorelin.exe.\n"));
    EXPECT_THAT(read_file(game / "assets-errors.log"), HasSubstr("main.image has 9 bytes"));
    EXPECT_FALSE(fs::exists(game / "assets.pak"));
}

} // namespace
