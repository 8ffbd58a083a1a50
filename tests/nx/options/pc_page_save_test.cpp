// Saving the PC settings page through the real settings store and its file:
// the game's options come from the record the system save holder leads to,
// the difficulty and style only when the page's context shows them, and a
// failed write or a broken road to the record leaves the file as it was and
// says so on the page.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "nx/app/game_settings_hooks.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_state.h"
#include "nx/settings/settings_record.h"
#include "nx/settings/settings_store.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;
namespace st = nx::settings;

st::SettingsStore* g_store = nullptr;

bool store_into_test_store(const uint8_t* record, bool include) {
    return st::store_game_options(*g_store, record, include);
}

class PcPageSave : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::reset_page();
        fresh_store();
        fk::set_save_holder();
        at(st::kPuzzleType) = 1;
        at(st::kPuzzleDifficulty) = 1; // stored as 2
        at(st::kBrightness) = 27;      // 65
    }
    void TearDown() override {
        set_pc_page_hooks({});
        g_store = nullptr;
        pc_page_state() = {};
        fk::uninstall();
    }
    // The file as a player left it, and a store that loaded it.
    void fresh_store() {
        nx::test::write_file(path(), "[Game]\nPuzzleType=0\nPuzzleDifficulty=0\nBrightness=50\n");
        st::StoreSetup setup;
        setup.path = path();
        store_ = std::make_unique<st::SettingsStore>(std::move(setup));
        g_store = store_.get();
        set_pc_page_hooks({&store_into_test_store});
    }
    std::wstring path() const { return folder_.file(L"vorelin-settings.ini"); }
    std::string file() const { return nx::test::read_file(path()); }
    static uint8_t& at(int option) {
        return *reinterpret_cast<uint8_t*>(fk::kSaveRecord + st::game_option_save_offset(option));
    }
    static void open(uint32_t context) {
        fk::page_word(kPageContext) = context;
        fk::page_word(kPageStep) = 2;
        fk::run_main_step();
        fk::page_word(kPagePhase) = 4;
    }

    nx::test::ScratchFolder folder_{L"pc-page-save"};
    std::unique_ptr<st::SettingsStore> store_;
};

TEST_F(PcPageSave, OnlyAShownDifficultyItemTakesDifficultyAndStyleAlong) {
    for (uint8_t visibility : {0, 1, 2}) {
        fresh_store();
        open(3);
        item_visibility(0, 3) = visibility;
        EXPECT_EQ(save_pc_settings(fk::kPcPage), 1) << int(visibility);
        const std::string text = file();
        EXPECT_NE(text.find("Brightness=65\n"), std::string::npos) << text;
        const bool included = visibility == 0;
        EXPECT_EQ(text.find("PuzzleType=1\n") != std::string::npos, included) << text;
        EXPECT_EQ(text.find("PuzzleDifficulty=2\n") != std::string::npos, included) << text;
        EXPECT_EQ(pc_page_state().message, nullptr);
    }
}

TEST_F(PcPageSave, AFailedWriteKeepsTheFileAndSaysSo) {
    open(0);
    const std::string before = file();
    ASSERT_TRUE(SetFileAttributesW(path().c_str(), FILE_ATTRIBUTE_READONLY));
    pc_page_state().editor_open = 1;
    EXPECT_EQ(save_pc_settings(fk::kPcPage), 0);
    EXPECT_EQ(file(), before);
    EXPECT_STREQ(pc_page_state().message, kSaveFailedText);
    EXPECT_STREQ(pc_page_state().editor_message, kSaveFailedText);
    SetFileAttributesW(path().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(PcPageSave, ANullOnTheWayToTheRecordIsAFailedSave) {
    for (int null_at : {1, 2}) {
        pc_page_state() = {};
        fk::reset_page();
        set_pc_page_hooks({&store_into_test_store});
        open(0);
        fk::set_save_holder(null_at);
        const std::string before = file();
        EXPECT_EQ(save_pc_settings(fk::kPcPage), 0) << null_at;
        EXPECT_EQ(file(), before) << null_at;
        EXPECT_STREQ(pc_page_state().message, kSaveFailedText) << null_at;
        EXPECT_EQ(pc_page_state().editor_message, nullptr) << null_at; // no editor open
    }
}

} // namespace
