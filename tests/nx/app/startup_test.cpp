/*
 * Checks the program's start: option parsing, the loose asset check and the default environment
 * switches. The table in option_cases() feeds two tests, so a rejection is checked both as the
 * parser's return value and as the error text and exit status of run_startup(). Tests that need
 * files use the Folder fixture, which moves the whole process into a scratch directory. The
 * helpers set() and unset() write both the C runtime's environment and the Windows one, because
 * the tests read both.
 */
#include "nx/app/default_switches.h"
#include "nx/app/startup.h"
#include "nx/app/startup_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// The parser test compares these texts in full, so a change of wording in the program has to be
// made here too.
const wchar_t* const kDevLevelUsage =
    L"Use --dev-level followed by one numeric destination ID, or use --dev-menu.";
const wchar_t* const kDevLevelValue =
    L"The --dev-level destination ID must be a positive decimal number.";
const wchar_t* const kOneStartOption = L"Choose one startup option, --dev-level ID or --dev-menu.";
const wchar_t* const kPackUsage =
    L"Use --assets-pak followed by the path to your shared asset pack.";

// Puts the program name in first place, as in argv, so a case lists only what the user would type.
std::vector<std::wstring> line(std::initializer_list<const wchar_t*> arguments) {
    std::vector<std::wstring> out{L"Vorelin.exe"};
    out.insert(out.end(), arguments.begin(), arguments.end());
    return out;
}

std::string utf8(const std::wstring& text) {
    return fs::path(text).string();
}

struct OptionCase {
    std::vector<std::wstring> arguments;
    const wchar_t* report; // null: accepted
};

// An ID that is empty or starts with something other than a digit gets the usage text, while "0"
// and "12a" get the value text. 4294967295 is the largest 32-bit number and passes; 4294967296 is
// one too many. Order matters when options are combined: --dev-level 12 then --dev-menu reports
// the one-option text, the reverse order reports the usage text. Unrelated words, and --DEV-MENU
// in capitals, are accepted.
std::vector<OptionCase> option_cases() {
    return {
        {line({}), nullptr},
        {line({L"unrelated", L"-x", L"--DEV-MENU"}), nullptr},
        {line({L"--dev-level", L"12"}), nullptr},
        {line({L"--dev-level", L"4294967295"}), nullptr},
        {line({L"--dev-menu"}), nullptr},
        {line({L"--dev-level"}), kDevLevelUsage},
        {line({L"--dev-level", L"-1"}), kDevLevelUsage},
        {line({L"--dev-level", L"x"}), kDevLevelUsage},
        {line({L"--dev-level", L""}), kDevLevelUsage},
        {line({L"--dev-level", L"0"}), kDevLevelValue},
        {line({L"--dev-level", L"12a"}), kDevLevelValue},
        {line({L"--dev-level", L"4294967296"}), kDevLevelValue},
        {line({L"--dev-level", L"99999999999999999999999"}), kDevLevelValue},
        {line({L"--dev-level", L"12", L"--dev-menu"}), kOneStartOption},
        {line({L"--dev-menu", L"--dev-menu"}), kOneStartOption},
        {line({L"--dev-menu", L"--dev-level", L"12"}), kDevLevelUsage},
        {line({L"--dev-level", L"12", L"--dev-level", L"13"}), kDevLevelUsage},
        {line({L"--assets-pak"}), kPackUsage},
        {line({L"--assets-pak", L""}), kPackUsage},
        {line({L"--assets-pak", L"--dev-menu"}), kPackUsage},
        {line({L"--assets-pak", L"a.pak", L"--assets-pak", L"b.pak"}), kPackUsage},
    };
}

TEST(StartupOptions, EveryRejectionHasItsText) {
    for (const OptionCase& c : option_cases()) {
        // Fresh for each case, so no value carries over from the one before.
        nx::StartupOptions options;
        const wchar_t* report = nx::parse_startup_options(c.arguments, &options);
        std::wstring shown = report ? report : L"(accepted)";
        std::wstring wanted = c.report ? c.report : L"(accepted)";
        // The first case has only the program name, so the label must not read a second argument
        // there.
        EXPECT_EQ(utf8(shown), utf8(wanted)) << utf8(c.arguments.size() > 1 ? c.arguments[1] : L"");
    }
}

TEST(StartupOptions, ValuesAreKept) {
    nx::StartupOptions options;
    ASSERT_EQ(nx::parse_startup_options(line({L"--dev-level", L"4294967295"}), &options), nullptr);
    EXPECT_EQ(options.destination_id, 4294967295u);
    EXPECT_FALSE(options.dev_menu);

    // A relative pack path is resolved against the directory at launch.
    nx::StartupOptions pack;
    // Taken before parsing, as the base the relative path must be joined to.
    fs::path here = fs::current_path();
    ASSERT_EQ(nx::parse_startup_options(line({L"--assets-pak", L"sub\\shared.pak"}), &pack),
              nullptr);
    EXPECT_EQ(fs::path(pack.pack_path), here / L"sub" / L"shared.pak");
}

// Every rejection ends the start with its one line and status 2; standard
// error is usable here, so no box is shown.
TEST(StartupSequence, RejectionsEndWithStatus2) {
    for (const OptionCase& c : option_cases()) {
        if (!c.report) continue;
        // The statement runs in a child process, where std::exit turns the returned value into the
        // status that is checked. The line break after the text shows that nothing follows it on
        // its line.
        EXPECT_EXIT(std::exit(nx::run_startup(c.arguments, true)), ExitedWithCode(2),
                    HasSubstr(utf8(c.report) + "\n"));
    }
}

// The ID 12 is well formed and the table above has the parser accept it, so this refusal comes
// from a later step of the start, with the same status 2.
TEST(StartupSequence, UnknownDestinationIsRefused) {
    EXPECT_EXIT(std::exit(nx::run_startup(line({L"--dev-level", L"12"}), true)), ExitedWithCode(2),
                HasSubstr("Unknown or unavailable destination ID. Run --dev-menu to see the "
                          "available destinations and IDs.\n"));
}

// The current directory belongs to the whole process, so the fixture saves it and puts it back
// around each test.
struct Folder : ::testing::Test {
    fs::path old, work;
    void SetUp() override {
        old = fs::current_path();
        work = fs::temp_directory_path() /
               ("vorelin-startup-test-" + std::to_string(GetCurrentProcessId()));
        // Clears what an earlier run with the same process ID may have left behind.
        fs::remove_all(work);
        fs::create_directories(work);
        fs::current_path(work);
    }
    void TearDown() override {
        // Has to come first: Windows does not remove a directory that is a process's current one.
        fs::current_path(old);
        std::error_code ignored;
        fs::remove_all(work, ignored);
    }
    static void touch(const fs::path& path) {
        // A bare name such as "assets" has no parent to create.
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << "x";
    }
};

TEST_F(Folder, LooseAssetsAreCheckedInOrder) {
    std::wstring message;
    EXPECT_FALSE(nx::check_loose_assets(&message));
    EXPECT_EQ(
        utf8(message),
        "Missing assets.pak. Place it beside Vorelin.exe or pass its path with --assets-pak.");
    // A plain file named assets must give the same answer as no assets at all. It is removed again
    // below, because the folder needs the name.
    touch("assets");
    EXPECT_FALSE(nx::check_loose_assets(&message));
    EXPECT_EQ(
        utf8(message),
        "Missing assets.pak. Place it beside Vorelin.exe or pass its path with --assets-pak.");
    fs::remove("assets");

    const char* files[] = {"assets/main.image",      "assets/subsdk0.image",
                           "assets/subsdk1.image",   "assets/sdk.image",
                           "assets/romfs/romfs.bin", "assets/spirv/results.tsv"};
    // Runs parallel to files[]: the same six paths in the same order, with the backslashes the
    // messages use.
    const char* shown[] = {"assets\\main.image",       "assets\\subsdk0.image",
                           "assets\\subsdk1.image",    "assets\\sdk.image",
                           "assets\\romfs\\romfs.bin", "assets\\spirv\\results.tsv"};
    fs::create_directories("assets/main.image"); // a folder counts as missing
    // Each pass expects the first file still missing to be named, then creates it. Once main.image
    // exists, for example, the next message must name subsdk0.image; after six passes the check
    // succeeds.
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(nx::check_loose_assets(&message));
        EXPECT_EQ(utf8(message), std::string("Missing ") + shown[i] +
                                     ". Run the Vorelin asset extractor to prepare assets.pak.");
        // The folder made above holds the name, so it has to go before a file can be created
        // there.
        if (i == 0) fs::remove("assets/main.image");
        touch(files[i]);
    }
    EXPECT_TRUE(nx::check_loose_assets(&message));
}

bool present(const char* name) {
    return std::getenv(name) != nullptr;
}
// The marker keeps an absent variable apart from one with an empty value.
std::string value_of(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "(unset)";
}
// For _putenv an empty value after the equals sign means removal; for the Windows call, a null
// pointer does.
void unset(const char* name) {
    _putenv((std::string(name) + "=").c_str());
    SetEnvironmentVariableA(name, nullptr);
}
void set(const char* name, const char* value) {
    _putenv((std::string(name) + "=" + value).c_str());
    SetEnvironmentVariableA(name, value);
}

TEST_F(Folder, DefaultsApplyOnlyWhereUnset) {
    // The environment the tests were started with may already hold some of these, which would hide
    // a default that was not applied.
    for (const auto& entry : nx::kDefaultSwitches) unset(entry.name);
    unset("NX_LINEAR_HEAP_WRITE_WATCH");
    set("NX_CPU_SKIN", "0");
    set("VORELIN_ASYNC_CPU_SKIN", "7");
    // By now two switches hold values of their own, 0 and 7, which must survive this call.
    nx::apply_default_switches();
    for (const auto& entry : nx::kDefaultSwitches) {
        std::string name = entry.name;
        if (name == "NX_CPU_SKIN") {
            EXPECT_EQ(value_of(entry.name), "0");
        } else if (name == "VORELIN_ASYNC_CPU_SKIN") {
            EXPECT_EQ(value_of(entry.name), "7");
        } else {
            EXPECT_EQ(value_of(entry.name), entry.value) << name;
            char process[8] = {};
            // The returned length excludes the terminator, so 1 requires a value of one character.
            // This reads the Windows environment, while value_of() reads the C runtime's copy.
            EXPECT_EQ(GetEnvironmentVariableA(entry.name, process, sizeof process), 1u) << name;
            EXPECT_STREQ(process, entry.value) << name;
        }
    }
    EXPECT_EQ(value_of("NX_WATCHED_GEOMETRY"), "2");
    // Derived from the geometry value of 2 just above.
    EXPECT_EQ(value_of("NX_LINEAR_HEAP_WRITE_WATCH"), "1");
    // The table's two ends are pinned by name, so a new entry at either end needs a change here.
    EXPECT_EQ(std::string(nx::kDefaultSwitches.front().name), "VORELIN_Q1_NATIVE_SEMAPHORES");
    EXPECT_EQ(std::string(nx::kDefaultSwitches.back().name), "DISABLE_VULKAN_OBS_CAPTURE");
}

// Presence counts, whatever the value: an empty one too.
TEST(EnvironmentSwitch, PresenceIgnoresTheValue) {
    const char* name = "VORELIN_STARTUP_TEST_PRESENCE";
    unset(name);
    EXPECT_FALSE(nx::environment_switch_present(name));
    // Calls Windows directly, because set() with an empty value would remove the variable from the
    // C runtime's copy.
    SetEnvironmentVariableA(name, "");
    EXPECT_TRUE(nx::environment_switch_present(name));
    unset(name);
    set(name, "0");
    EXPECT_TRUE(nx::environment_switch_present(name));
    unset(name);
}

// The geometry value is matched whole, so "22" does not count as 2. The last case shows that a
// heap switch already at 0 stays there even though geometry 2 would turn it on.
TEST_F(Folder, WatchedGeometryImpliesTheWatchedHeapOnlyForOneAndTwo) {
    struct Case {
        const char* geometry;
        const char* heap_before; // null: unset
        const char* heap_after;
    } cases[] = {
        {"1", nullptr, "1"},        {"2", nullptr, "1"},       {"0", nullptr, "(unset)"},
        {"22", nullptr, "(unset)"}, {"3", nullptr, "(unset)"}, {"2", "0", "0"},
    };
    for (const Case& c : cases) {
        set("NX_WATCHED_GEOMETRY", c.geometry);
        // Set or cleared on every pass, since the pass before may have left a 1 behind.
        if (c.heap_before)
            set("NX_LINEAR_HEAP_WRITE_WATCH", c.heap_before);
        else
            unset("NX_LINEAR_HEAP_WRITE_WATCH");
        nx::apply_default_switches();
        EXPECT_EQ(value_of("NX_LINEAR_HEAP_WRITE_WATCH"), c.heap_after) << c.geometry;
        EXPECT_EQ(value_of("NX_WATCHED_GEOMETRY"), c.geometry);
    }
    EXPECT_TRUE(present("DISABLE_VULKAN_OBS_CAPTURE"));
}

} // namespace
