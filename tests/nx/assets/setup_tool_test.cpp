/*
 * Checks how the setup tool is unpacked into a folder named by the hash of its bytes, how its
 * command line is built, and how shader translation runs it or reuses its earlier outputs. The
 * embedded tool here is plain text that Windows cannot start, so a successful translation means
 * nothing was launched, and an attempted launch shows up as a line in assets-errors.log. The tests
 * share one sandbox folder and that log, so those that judge the log by its start or its absence
 * delete it first.
 */
#include "nx/assets/setup_tool.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/user_sandbox.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace nx::assets;

// Must equal the bytes embedded as the tool in this test build, since tool_folder_for(kFixture) is
// where extract_setup_tool is expected to put them.
const std::string kFixture = "stand-in tool bytes, not a program\n";

// Every test runs in a private folder that is both LOCALAPPDATA and the
// working directory, so tool folders and "assets-errors.log" stay apart from
// the rest of the tree.
const nx::test::UserSandbox& kSandbox = nx::test::add_user_sandbox("setup-test");

const fs::path& sandbox() {
    return kSandbox.folder();
}

using nx::test::read_file;

// A 64-bit value needs at most 16 digits and the terminator, so 20 characters are enough; %llx
// drops leading zeros.
std::wstring hex(uint64_t value) {
    wchar_t text[20];
    swprintf(text, 20, L"%llx", static_cast<unsigned long long>(value));
    return text;
}

// Uses setup_tool_hash itself, so it cannot catch a wrong hash; the literal folder names in
// FolderIsNamedByTheHashInBareHexadecimal do that.
fs::path tool_folder_for(const std::string& bytes) {
    return sandbox() / L"Vorelin" / L"AssetTools" /
           hex(setup_tool_hash(bytes.data(), bytes.size()));
}

// Moves the write time 400 days back, so that a rewrite gives a clearly different stamp whatever
// the clock's resolution.
void age(const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
}

TEST(SetupToolHash, IsFnv1aFromTheToolSeed) {
    // With no bytes the hash is the seed itself; each byte is then xored in before the
    // multiplication, as the one-byte case spells out.
    EXPECT_EQ(setup_tool_hash("", 0), 0x14650fb0739d0383u);
    uint64_t expected = (0x14650fb0739d0383ull ^ 'a') * 0x100000001b3ull;
    EXPECT_EQ(setup_tool_hash("a", 1), expected);
}

// The folder name is the hash in lower-case hexadecimal, without prefix and
// without leading zeros.
TEST(SetupTool, FolderIsNamedByTheHashInBareHexadecimal) {
    // The second hash has only 15 digits, so padding to 16 would give a different folder and fail.
    struct Case {
        std::string bytes;
        const wchar_t* folder;
    } cases[] = {
        {"stand-in tool bytes, not a program\n", L"a7663a5687833608"},
        {"tool 3000", L"ea7d9f2b07b1a54"},
    };
    for (const Case& c : cases) {
        std::wstring path;
        ASSERT_TRUE(install_setup_tool(c.bytes.data(), c.bytes.size(), &path));
        EXPECT_EQ(fs::path(path),
                  sandbox() / L"Vorelin" / L"AssetTools" / c.folder / L"VorelinAssetSetup.exe");
    }
    // Only the second folder is removed: the first holds the same bytes as kFixture, and other
    // tests use that folder.
    fs::remove_all(sandbox() / L"Vorelin" / L"AssetTools" / L"ea7d9f2b07b1a54");
}

TEST(SetupTool, EmbeddedToolLandsInItsHashFolder) {
    ASSERT_TRUE(extract_setup_tool());
    fs::path tool = tool_folder_for(kFixture) / L"VorelinAssetSetup.exe";
    EXPECT_EQ(read_file(tool), kFixture);
    EXPECT_TRUE(extract_setup_tool());
}

TEST(SetupTool, CurrentToolIsNotRewritten) {
    const std::string bytes = "tool version A";
    std::wstring path;
    ASSERT_TRUE(install_setup_tool(bytes.data(), bytes.size(), &path));
    EXPECT_EQ(fs::path(path), tool_folder_for(bytes) / L"VorelinAssetSetup.exe");
    age(path);
    auto stamp = fs::last_write_time(path);
    std::wstring again;
    ASSERT_TRUE(install_setup_tool(bytes.data(), bytes.size(), &again));
    EXPECT_EQ(again, path);
    EXPECT_EQ(fs::last_write_time(path), stamp);
}

TEST(SetupTool, OneChangedByteRewritesThroughTheTemporaryFile) {
    const std::string bytes = "tool version B";
    std::wstring path;
    ASSERT_TRUE(install_setup_tool(bytes.data(), bytes.size(), &path));
    { std::ofstream(fs::path(path), std::ios::binary | std::ios::trunc) << "tool version C"; }
    age(path);
    auto stamp = fs::last_write_time(path);
    ASSERT_TRUE(install_setup_tool(bytes.data(), bytes.size(), &path));
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_NE(fs::last_write_time(path), stamp);

    // The rewrite goes through "setup-<pid>.tmp": when that name cannot be
    // written, the tool is left alone and the failure is logged.
    { std::ofstream(fs::path(path), std::ios::binary | std::ios::trunc) << "tool version D"; }
    fs::path temporary =
        tool_folder_for(bytes) / (L"setup-" + std::to_wstring(GetCurrentProcessId()) + L".tmp");
    // A directory under the temporary file's name makes opening it for writing fail.
    fs::create_directory(temporary);
    EXPECT_FALSE(install_setup_tool(bytes.data(), bytes.size(), &path));
    EXPECT_EQ(read_file(path), "tool version D");
    EXPECT_NE(read_file(sandbox() / "assets-errors.log")
                  .find("Asset setup: Could not extract installer (Windows error "),
              std::string::npos);
    fs::remove(temporary);
    fs::remove_all(tool_folder_for(bytes));
}

// Backslashes are doubled only where a quote follows, be it one in the text or the closing one. So
// a\"b turns its single backslash into two and adds \" for the quote, while the backslashes in
// a\b\c stay single.
TEST(QuoteArgument, Table) {
    struct Case {
        const wchar_t* text;
        const wchar_t* quoted;
    } cases[] = {
        {L"", L"\"\""},
        {L"plain", L"\"plain\""},
        {L"with space", L"\"with space\""},
        {L"C:\\dir\\", L"\"C:\\dir\\\\\""},
        {L"C:\\My Games\\pack dir\\\\", L"\"C:\\My Games\\pack dir\\\\\\\\\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"a\\b\\c", L"\"a\\b\\c\""},
    };
    for (const Case& c : cases) {
        std::wstring quoted = quote_argument(c.text);
        // The program name comes first because CommandLineToArgvW parses the first word by other
        // rules than the arguments.
        EXPECT_EQ(quoted, c.quoted);
        // The tool sees exactly the text as one argument.
        std::wstring line = L"tool.exe " + quoted;
        int count = 0;
        LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_EQ(count, 2);
        EXPECT_EQ(std::wstring(args[1]), c.text);
        LocalFree(args);
    }
}

TEST(SetupTool, ArgumentsCarryPathsWholeAndHeadlessOnlyForNonZeroNumbers) {
    struct Case {
        const wchar_t* headless; // null: unset
        bool added;
    } cases[] = {{nullptr, false}, {L"0", false}, {L"word", false}, {L"", false},
                 {L"1", true},     {L"12", true}, {L"-3", true}};
    const std::wstring pack = L"C:\\My Games\\shared pack\\";
    for (const Case& c : cases) {
        // The variable is set twice because SetEnvironmentVariableW does not update the C
        // runtime's own copy of the environment; in _wputenv, nothing after the equals sign
        // removes the variable.
        SetEnvironmentVariableW(L"NX_HEADLESS", c.headless);
        _wputenv((std::wstring(L"NX_HEADLESS=") + (c.headless ? c.headless : L"")).c_str());
        std::wstring arguments = setup_tool_arguments(L"C:\\Game Folder", pack);
        std::wstring line = L"tool.exe " + arguments;
        int count = 0;
        LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
        // Five are tool.exe, --root, its path, --pack and its path; --headless makes the sixth.
        ASSERT_EQ(count, c.added ? 6 : 5) << fs::path(arguments).string();
        EXPECT_EQ(std::wstring(args[1]), L"--root");
        EXPECT_EQ(std::wstring(args[2]), L"C:\\Game Folder");
        EXPECT_EQ(std::wstring(args[3]), L"--pack");
        EXPECT_EQ(std::wstring(args[4]), pack);
        if (c.added) {
            EXPECT_EQ(std::wstring(args[5]), L"--headless");
        }
        LocalFree(args);
        // The pack path ends in a backslash, which must be doubled or it would escape the closing
        // quote and swallow what follows.
        EXPECT_NE(arguments.find(L"\"C:\\My Games\\shared pack\\\\\""), std::wstring::npos);
    }
    SetEnvironmentVariableW(L"NX_HEADLESS", nullptr);
    _wputenv(L"NX_HEADLESS=");
}

TEST(SetupTool, FailedStartIsLoggedWithTheWindowsError) {
    fs::remove(sandbox() / "assets-errors.log");
    EXPECT_EQ(run_asset_setup(L""), 1);
    EXPECT_EQ(run_setup_tool(L"--root x"), 1);
    std::string log = read_file(sandbox() / "assets-errors.log");
    // rfind with position 0 tests only the start of the log, so this has to be its first line.
    EXPECT_EQ(log.rfind("Asset setup: Could not start embedded installer (Windows error ", 0), 0u)
        << log;
    // A zero here would mean the error code was lost before it was logged.
    EXPECT_EQ(log.find("(Windows error 0)"), std::string::npos) << log;
}

TEST(ReadWholeFile, AddsATerminator) {
    { std::ofstream(sandbox() / "whole.bin", std::ios::binary) << "abc"; }
    void* buffer = nullptr;
    size_t size = 0;
    ASSERT_TRUE(read_whole_file((sandbox() / "whole.bin").wstring(), &buffer, &size));
    // The size leaves the terminator out, which lets callers use the buffer both as counted bytes
    // and as a C string.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::string(static_cast<char*>(buffer)), "abc");
    HeapFree(GetProcessHeap(), 0, buffer);
    EXPECT_FALSE(read_whole_file((sandbox() / "absent.bin").wstring(), &buffer, &size));
}

// Another thread of this process can take the cross-process translation mutex
// at once.
bool translation_mutex_free() {
    // Opens the existing mutex if the name is already in use, and FALSE leaves it unowned. The
    // wait has to happen on a second thread, because a Windows mutex lets the thread that owns it
    // take it again, which would hide a missing release.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\VorelinAssetShaderTranslation");
    if (!mutex) return false;
    DWORD waited = WAIT_FAILED;
    // The name is the session's: another test's process may hold it for its
    // own translation at this moment, so the wait is bounded, not zero. A
    // mutex this process kept would still make the other thread wait it out.
    std::thread([&] {
        waited = WaitForSingleObject(mutex, 20000);
        if (waited == WAIT_OBJECT_0) ReleaseMutex(mutex);
    }).join();
    CloseHandle(mutex);
    return waited == WAIT_OBJECT_0;
}

// Holds the inputs and the outputs of one translate_shader_at_runtime call. The outputs start out
// null, so a test can tell that a failed call left spirv unset.
struct Translation : ::testing::Test {
    char control[2048] = {};
    const unsigned char code[4] = {1, 2, 3, 4};
    void* spirv = nullptr;
    size_t spirv_size = 0;
    char* resources = nullptr;
    fs::path shaders() const { return tool_folder_for(kFixture) / L"Shaders"; }
};

TEST_F(Translation, MalformedKeysLaunchNothing) {
    // A valid key is exactly 16 lower-case hexadecimal digits; these are upper-case, 15 long, 17
    // long, empty, and 16 long with a g.
    const char* keys[] = {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "",
                          "0123456789abcdeg"};
    fs::remove(sandbox() / "assets-errors.log");
    for (const char* key : keys)
        EXPECT_FALSE(translate_shader_at_runtime(key, code, sizeof code, control, &spirv,
                                                 &spirv_size, &resources))
            << key;
    // Launching the fixture would fail and be logged, so no log means that no launch was tried.
    EXPECT_FALSE(fs::exists(sandbox() / "assets-errors.log"));
}

TEST_F(Translation, EarlierOutputsAreReused) {
    ASSERT_TRUE(extract_setup_tool());
    fs::create_directories(shaders());
    { std::ofstream(shaders() / "00000000000000aa.spv", std::ios::binary) << "SPV!"; }
    { std::ofstream(shaders() / "00000000000000aa.resources", std::ios::binary) << "res"; }
    // Success is possible only from the two files just written, since the fixture cannot produce
    // any.
    ASSERT_TRUE(translate_shader_at_runtime("00000000000000aa", code, sizeof code, control, &spirv,
                                            &spirv_size, &resources));
    EXPECT_EQ(spirv_size, 4u);
    EXPECT_EQ(std::string(static_cast<char*>(spirv), 4), "SPV!");
    EXPECT_EQ(std::string(resources), "res");
    HeapFree(GetProcessHeap(), 0, spirv);
    HeapFree(GetProcessHeap(), 0, resources);
}

TEST_F(Translation, MissingResourcesRunTheToolAgainAndReleaseTheLocks) {
    ASSERT_TRUE(extract_setup_tool());
    // With only the .spv in place the pair is incomplete and must not be reused; the tool is
    // launched instead, and its failed start is what the log shows.
    fs::create_directories(shaders());
    { std::ofstream(shaders() / "00000000000000bb.spv", std::ios::binary) << "SPV!"; }
    fs::remove(sandbox() / "assets-errors.log");
    EXPECT_FALSE(translate_shader_at_runtime("00000000000000bb", code, sizeof code, control, &spirv,
                                             &spirv_size, &resources));
    EXPECT_EQ(spirv, nullptr);
    std::string log = read_file(sandbox() / "assets-errors.log");
    EXPECT_NE(log.find("Could not start embedded installer"), std::string::npos) << log;
    EXPECT_NE(log.find("Runtime shader translation failed"), std::string::npos) << log;
    // The .code and .control files are the tool's inputs, and they must be gone even after a
    // failed run.
    EXPECT_FALSE(fs::exists(shaders() / "00000000000000bb.code"));
    EXPECT_FALSE(fs::exists(shaders() / "00000000000000bb.control"));

    // The named mutex was given back: another thread can take it at once.
    EXPECT_TRUE(translation_mutex_free());
}

TEST_F(Translation, AnEarlyFailureReleasesBothLocks) {
    ASSERT_TRUE(extract_setup_tool());
    fs::create_directories(shaders() / "00000000000000cc.code"); // the code cannot be written
    EXPECT_FALSE(translate_shader_at_runtime("00000000000000cc", code, sizeof code, control, &spirv,
                                             &spirv_size, &resources));
    // The named mutex is free for another thread, and the launcher lock for
    // the next call of this process.
    EXPECT_TRUE(translation_mutex_free());
    // Runs on another thread, which would block on a lock still held by this one; the 30 second
    // limit reports that as a failure.
    auto later = std::async(std::launch::async, [] { return extract_setup_tool(); });
    ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(later.get());
    // This is the empty directory made above, which fs::remove deletes like a file; left behind,
    // it would keep blocking this key.
    fs::remove(shaders() / "00000000000000cc.code");
}

} // namespace
