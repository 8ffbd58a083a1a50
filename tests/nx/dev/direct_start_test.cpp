#include "nx/dev/direct_start.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace nx::dev;
namespace fs = std::filesystem;

DirectStartRequest request_for(uint32_t id) {
    DirectStartRequest r{};
    r.version = 1;
    r.destination_id = id;
    r.difficulty = -1;
    r.reserved_minus_one = -1;
    return r;
}

TEST(DirectStart, RequestsFollowTheCatalogue) {
    register_destination(12, kCanStart);
    register_destination(13, kCanStart | kCanOverrideStanding | kCanChooseDifficulty);
    register_destination(14, 0);

    auto bad_version = request_for(12);
    bad_version.version = 2;
    auto bad_reserved = request_for(12);
    bad_reserved.reserved[3] = 1;
    auto standing_not_allowed = request_for(12);
    standing_not_allowed.standing_override = 1;
    auto difficulty_not_allowed = request_for(12);
    difficulty_not_allowed.difficulty = 2;
    auto standing_too_big = request_for(13);
    standing_too_big.standing_override = 1;
    standing_too_big.standing = 256;
    for (const auto& refused : {request_for(99), request_for(14), bad_version, bad_reserved,
                                standing_not_allowed, difficulty_not_allowed, standing_too_big})
        EXPECT_FALSE(submit_start_request(refused)) << refused.destination_id;
    EXPECT_EQ(start_pending(), 0);

    ASSERT_TRUE(submit_start_request(request_for(12)));
    EXPECT_EQ(start_pending(), 1);
    DirectStartStatus status{};
    copy_start_status(&status);
    EXPECT_NE(status.active, 0u);
    EXPECT_EQ(status.destination_id, 12u);
    EXPECT_STREQ(status.text, "Queued for the scene manager.");
    copy_start_status(nullptr);
}

TEST(DirectStart, DevMenuMode) {
    EXPECT_EQ(dev_menu_mode(), 0);
    set_dev_menu_mode(true);
    EXPECT_EQ(dev_menu_mode(), 1);
    set_dev_menu_mode(false);
    EXPECT_EQ(dev_menu_mode(), 0);
}

TEST(DirectStart, SaveCopyGoesToANewTemporaryFolder) {
    fs::path work =
        fs::temp_directory_path() / ("vorelin-dev-test-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(work);
    fs::path old = fs::current_path();
    fs::current_path(work);
    { std::ofstream("save.dat", std::ios::binary) << "progress"; }
    ASSERT_EQ(prepare_dev_save_copy(), 1);
    std::wstring copy;
    ASSERT_TRUE(save_redirect(&copy));
    EXPECT_NE(copy.find(L"VorelinDev-" + std::to_wstring(GetCurrentProcessId()) + L"-"),
              std::wstring::npos);
    // The process's first folder carries counter 1.
    EXPECT_TRUE(copy.ends_with(L"-1\\save.dat")) << fs::path(copy).string();
    {
        std::ifstream in(fs::path(copy), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "progress");
    }

    // Without any save the copy is still prepared (nothing to copy is no error).
    fs::remove("save.dat");
    ASSERT_EQ(prepare_dev_save_copy(), 1);
    std::wstring second;
    ASSERT_TRUE(save_redirect(&second));
    EXPECT_NE(second, copy);
    EXPECT_TRUE(second.ends_with(L"-2\\save.dat")) << fs::path(second).string();
    EXPECT_FALSE(fs::exists(fs::path(second)));
    fs::current_path(old);
    fs::remove_all(work);
    fs::remove_all(fs::path(copy).parent_path());
    fs::remove_all(fs::path(second).parent_path());
}

} // namespace
