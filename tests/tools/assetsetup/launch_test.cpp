// The launcher and the stand-in tool together: this test executable carries
// the real tool as its setup resource, as the program does.
#include "nx/assets/setup_tool.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/user_sandbox.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace nx::assets;

using nx::test::read_file;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

fs::path find_tool(const fs::path& under) {
    for (const auto& entry : fs::recursive_directory_iterator(under))
        if (entry.path().filename() == "VorelinAssetSetup.exe") return entry.path();
    return {};
}

// LOCALAPPDATA and the working directory both point at one private folder for
// the whole run: the launcher keeps the extracted tool's path for the process.
const nx::test::UserSandbox& kSandbox = nx::test::add_user_sandbox("launch-test");

struct Launch : ::testing::Test {
    fs::path sandbox = kSandbox.folder();
};

TEST_F(Launch, RuntimeTranslationRunsTheToolAndHandsOutItsOutputs) {
    ASSERT_TRUE(extract_setup_tool());
    fs::path tool = find_tool(sandbox / "Vorelin" / "AssetTools");
    ASSERT_FALSE(tool.empty());
    const char* key = "00000000000000dd";
    char control[2048] = {};
    const unsigned char code[3] = {7, 8, 9};
    void* spirv = nullptr;
    size_t spirv_size = 0;
    char* resources = nullptr;

    // Nothing prepared: the tool has no translator and says so.
    EXPECT_FALSE(translate_shader_at_runtime(key, code, sizeof code, control, &spirv, &spirv_size,
                                             &resources));
    EXPECT_NE(read_file(sandbox / "assets-errors.log").find("Runtime shader translation failed"),
              std::string::npos);

    write_text(tool.parent_path() / "00000000000000dd.spv", "SPIR-V!");
    write_text(tool.parent_path() / "00000000000000dd.resources", "record");
    ASSERT_TRUE(translate_shader_at_runtime(key, code, sizeof code, control, &spirv, &spirv_size,
                                            &resources));
    EXPECT_EQ(std::string(static_cast<char*>(spirv), spirv_size), "SPIR-V!");
    EXPECT_STREQ(resources, "record");
    HeapFree(GetProcessHeap(), 0, spirv);
    HeapFree(GetProcessHeap(), 0, resources);
    fs::path shaders = tool.parent_path() / "Shaders";
    EXPECT_TRUE(fs::exists(shaders / "00000000000000dd.spv"));
    EXPECT_FALSE(fs::exists(shaders / "00000000000000dd.code"));
    EXPECT_FALSE(fs::exists(shaders / "00000000000000dd.control"));
}

TEST_F(Launch, SetupWithoutLooseAssetsCompletesAndWritesNothing) {
    EXPECT_EQ(run_asset_setup(L""), 0);
    EXPECT_FALSE(fs::exists(sandbox / "assets.pak"));
    // Loose assets that are wrong stop the setup.
    fs::create_directories(sandbox / "assets");
    write_text(sandbox / "assets" / "main.image", "short");
    EXPECT_NE(run_asset_setup((sandbox / "shared pack" / "given.pak\\").wstring()), 0);
    EXPECT_FALSE(fs::exists(sandbox / "shared pack"));
}

} // namespace
