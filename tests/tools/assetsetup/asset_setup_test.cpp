// The stand-in asset-setup tool, started as the program starts it.
#include "nx/assets/pack.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using nx::test::executable_folder;
using nx::test::read_file;

// Runs the asset-setup tool as a child process and judges it by its exit code, the files it leaves
// and the text in assets-errors.log. The fixture gives each test its own temporary folder; a test
// copies the sample assets there, changes them if needed, runs the tool and looks at the result.
// The first test also opens the written pack with the program's own reader. The shader test relies
// on write_text making missing parent folders, since nothing else creates its work folder.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Paths must reach the tool as single arguments even with spaces in them, as in the case folder
// "short image".
std::wstring quoted(const fs::path& path) {
    return nx::test::quoted(path.wstring());
}

// Returns the tool's exit code, which the tests read as 0 for success and anything else for a
// refusal. No console window is opened for the child.
DWORD run_tool(const fs::path& tool, const std::wstring& arguments) {
    nx::test::ChildOptions options;
    options.creation_flags = CREATE_NO_WINDOW;
    return nx::test::run_child(tool.wstring(), arguments, options).exit_code;
}

class AssetSetupTool : public ::testing::Test {
protected:
    fs::path root, tool;
    void SetUp() override {
        // The pack reader keeps an opened pack open for the process, so every
        // test gets a folder of its own.
        root = fs::temp_directory_path() /
               ("vorelin-assetsetup-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::error_code ignored;
        // Folders an earlier run could not remove while its pack was open.
        std::string mine = "vorelin-assetsetup-test-" + std::to_string(GetCurrentProcessId()) + "-";
        // Compares prefixes to find folders of other processes. The hyphen at the end of `mine`
        // matters: for process 12 it ends in "-12-", so a folder of process 120 is not taken for
        // one of its own.
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ignored)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("vorelin-assetsetup-test-", 0) == 0 && name.rfind(mine, 0) != 0)
                fs::remove_all(entry.path(), ignored);
        }
        // A test repeated in the same process gets the same folder name, so what is left from the
        // previous round is cleared first.
        fs::remove_all(root, ignored);
        fs::create_directories(root);
        tool = executable_folder() / "VorelinAssetSetup.exe";
    }
    void TearDown() override {
        std::error_code ignored;
        // Removal can fail while the process still has a pack open. The error is ignored here, and
        // the setup of a later process removes the folder.
        fs::remove_all(root, ignored);
    }
    // Returns a new folder under the test's root with a private copy of the sample assets, so a
    // test can spoil files without changing the samples.
    fs::path with_sample_assets(const char* name) {
        fs::path folder = root / name;
        fs::create_directories(folder);
        fs::copy(executable_folder().parent_path() / "sample" / "assets", folder / "assets",
                 fs::copy_options::recursive);
        return folder;
    }
    DWORD setup(const fs::path& folder, const fs::path& pack) {
        return run_tool(tool, L"--root " + quoted(folder) + L" --pack " + quoted(pack));
    }
};

TEST_F(AssetSetupTool, WritesAPackThatPassesEveryCheck) {
    fs::path game = with_sample_assets("game");
    ASSERT_EQ(run_tool(tool, L"--root " + quoted(game) + L" --pack " + quoted(game / "assets.pak") +
                                 L" --headless"),
              0u);
    std::wstring pack = (game / "assets.pak").wstring();
    // Opening comes first: the size, entry and romfs calls below name no pack and work on the one
    // opened here.
    ASSERT_EQ(nx::assets::open_pack_at(pack.c_str()), 1) << nx::assets::last_error();
    EXPECT_EQ(nx::assets::romfs_size(), fs::file_size(game / "assets" / "romfs" / "romfs.bin"));
    EXPECT_EQ(nx::assets::has_entry("spirv/68bedbc929a09113.spv"), 1);
    EXPECT_EQ(nx::assets::has_entry("spirv/68bedbc929a09113.resources"), 1);
    std::vector<char> image(0xcfb000);
    ASSERT_EQ(nx::assets::read_entry("sdk.image", image.data(), image.size()), 1);
    // Builds the string from offset 0x100 (256) up to the next zero byte, so the text in the image
    // has to end with one.
    EXPECT_EQ(std::string(image.data() + 0x100), "VORELIN SAMPLE IMAGE");
    // One byte more than the 17 that are read, so the last one stays zero and ends the string.
    char romfs[18] = {};
    ASSERT_EQ(nx::assets::read_romfs(romfs, 0, 17), 1);
    EXPECT_EQ(std::string(romfs), "sample romfs line");
}

TEST_F(AssetSetupTool, NeverTouchesAnExistingPackAndWritesNothingWithoutAssets) {
    fs::path game = with_sample_assets("existing");
    write_text(game / "assets.pak", "not a pack, but the player's");
    // An existing pack counts as success whatever it contains: exit code 0, and the bytes stay as
    // they were.
    EXPECT_EQ(setup(game, game / "assets.pak"), 0u);
    EXPECT_EQ(read_file(game / "assets.pak"), "not a pack, but the player's");

    fs::path bare = root / "bare";
    fs::create_directories(bare);
    // A folder without assets is not an error either. The tool returns 0 and leaves no pack.
    EXPECT_EQ(setup(bare, bare / "assets.pak"), 0u);
    EXPECT_FALSE(fs::exists(bare / "assets.pak"));
}

TEST_F(AssetSetupTool, BadLooseAssetsAreRefusedWithAMessage) {
    fs::path game = with_sample_assets("bad");
    // `spoil` is given the assets folder of the case's own copy, and `message` is a part of the
    // text expected in the log.
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& assets);
        const char* message;
    } cases[] = {
        {"short image", [](const fs::path& a) { write_text(a / "subsdk0.image", "short"); },
         "subsdk0.image has 5 bytes, expected 9715712"},
        {"missing image", [](const fs::path& a) { fs::remove(a / "sdk.image"); }, "Missing"},
        {"empty romfs", [](const fs::path& a) { write_text(a / "romfs" / "romfs.bin", ""); },
         "romfs.bin"},
        {"missing resources",
         [](const fs::path& a) { fs::remove(a / "spirv" / "68bedbc929a09113.resources"); },
         "68bedbc929a09113.resources for the shader record of row 2"},
        {"bad header", [](const fs::path& a) { write_text(a / "spirv" / "results.tsv", "key\n"); },
         "does not start with the shader record header"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the good assets, so its message comes from a
        // single change.
        fs::path folder = root / c.name;
        fs::copy(game, folder, fs::copy_options::recursive);
        c.spoil(folder / "assets");
        EXPECT_NE(setup(folder, folder / "assets.pak"), 0u) << c.name;
        EXPECT_FALSE(fs::exists(folder / "assets.pak")) << c.name;
        EXPECT_THAT(read_file(folder / "assets-errors.log"), HasSubstr(c.message)) << c.name;
        fs::remove_all(folder);
    }
    // Incomplete command lines are refused too: a pack without a root, and --root without its
    // value.
    EXPECT_NE(run_tool(tool, L"--pack x.pak"), 0u);
    EXPECT_NE(run_tool(tool, L"--root"), 0u);
}

TEST_F(AssetSetupTool, TranslatesOnlyShadersPreparedBesideIt) {
    // The tool looks for prepared shaders beside its own executable, so a copy in a private folder
    // lets the test place them there.
    fs::path copy = root / "tool";
    fs::create_directories(copy);
    fs::copy_file(tool, copy / "VorelinAssetSetup.exe");
    fs::path work = root / "Shaders";
    write_text(work / "00000000000000aa.code", "code");
    write_text(work / "00000000000000aa.control", std::string(2048, '\0'));
    std::wstring arguments = L"--translate " + quoted(work / "00000000000000aa.code") + L" " +
                             quoted(work / "00000000000000aa.control") + L" " +
                             quoted(work / "00000000000000aa");
    // With nothing prepared the translation must fail and leave no .spv. The same arguments
    // succeed below once both files lie beside the tool.
    EXPECT_NE(run_tool(copy / "VorelinAssetSetup.exe", arguments), 0u);
    EXPECT_FALSE(fs::exists(work / "00000000000000aa.spv"));

    write_text(copy / "00000000000000aa.spv", "SPIR-V bytes");
    write_text(copy / "00000000000000aa.resources", "resources record");
    EXPECT_EQ(run_tool(copy / "VorelinAssetSetup.exe", arguments), 0u);
    EXPECT_EQ(read_file(work / "00000000000000aa.spv"), "SPIR-V bytes");
    EXPECT_EQ(read_file(work / "00000000000000aa.resources"), "resources record");
}

} // namespace
