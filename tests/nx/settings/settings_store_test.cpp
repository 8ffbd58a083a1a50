/*
 * Runs SettingsStore against a real file in a fresh folder, with a fake monitor in place of the
 * system's. A test writes a file, open() loads it into a store, and changes then go in through
 * apply_settings, a snapshot or a binding edit. The results are compared in the record, the
 * published getters and the bytes on disk. A held snapshot keeps apply_settings from writing the
 * file, and a binding edit keeps staged keys from being published until its commit. The fake
 * monitor's state is global, so the fixture resets it before each test.
 */
#include "nx/settings/settings_bindings.h"
#include "nx/settings/settings_file.h"
#include "nx/settings/settings_store.h"

#include "settings_test_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

namespace nx::settings {
namespace {

using testing::read_bytes;
using testing::TestFolder;
using testing::write_bytes;

// The monitor the fake system reports: one handle, a mode the test sets.
MonitorMode g_monitor{60, 1920, 1080};
// Set to false to make fake_mode fail as if the system could not report a mode.
bool g_monitor_readable = true;
// An arbitrary non-null handle that is compared but not dereferenced.
void* const kMonitor = reinterpret_cast<void*>(0x10);

void* fake_primary() {
    return kMonitor;
}
// On failure the caller's mode is left untouched, so the store has to supply its own fallback.
bool fake_mode(void* monitor, MonitorMode& mode) {
    if (monitor != kMonitor || !g_monitor_readable) return false;
    mode = g_monitor;
    return true;
}

class Store : public ::testing::Test {
protected:
    // The globals outlive a test, and a mode left behind would change the heights and rates the
    // next one expects.
    void SetUp() override {
        g_monitor = {60, 1920, 1080};
        g_monitor_readable = true;
    }

    std::wstring path() const { return folder_.file(kSettingsFileName); }

    void write(const std::string& text) { write_bytes(path(), text); }

    // Loads the file as it stands now into a new store and destroys the previous one, so a
    // reference from an earlier open() must not be used afterwards. An override of -1 means none.
    // The monitor is read through the fakes, so set g_monitor before calling this.
    SettingsStore& open(std::int32_t override_rate = -1, bool with_path = true) {
        StoreSetup setup;
        if (with_path) setup.path = path();
        setup.frame_rate_override = override_rate;
        setup.primary_monitor = fake_primary;
        setup.read_monitor_mode = fake_mode;
        store_ = std::make_unique<SettingsStore>(std::move(setup));
        return *store_;
    }

    std::string file_text() const { return read_bytes(path()); }

    // The text a save should produce for this record. The other arguments are defaults, so it
    // suits tests whose file sets nothing outside Settings.
    static std::string expected_text(const Settings& s) {
        return format_settings(s, false, GameOptions{}, IntroFlags{});
    }

    // Declared before the store so that it is destroyed after it, and the folder is still there
    // while the store shuts down.
    TestFolder folder_;
    std::unique_ptr<SettingsStore> store_;
};

TEST_F(Store, MissingFileGivesDefaultsAndWritesNothing) {
    SettingsStore& s = open();
    EXPECT_EQ(s.get_settings(), Settings{});
    EXPECT_EQ(s.target_frame_rate(), 60);
    EXPECT_EQ(s.movie_interpolation_rate(), 0);
    EXPECT_EQ(s.effective_window_height(), 1080);
    EXPECT_EQ(s.gamepad_map(), kDefaultPadMap);
    EXPECT_EQ(s.binding_generation(0), 1u);
    EXPECT_EQ(s.binding_generation(1), 1u);
    EXPECT_EQ(s.key_for_action(kGrab, 0), 0x20);
    EXPECT_EQ(s.key_for_action(kAlternateConfirm, 1), 0x0D);
    EXPECT_EQ(s.key_for_action(27, 0), 0);
    EXPECT_FALSE(s.dev_menu_enabled());
    // Loading must not create the file; the first successful save does.
    EXPECT_TRUE(folder_.list().empty());
}

// Gives each published value something other than its default, so a getter that was not filled
// from the file shows up. In the Bindings text, digit i counted from the right holds i, which is
// the identity pad map.
TEST_F(Store, LoadPublishesFileValues) {
    write("[Vorelin]\nFps=120\nAntiAliasing=2\nButtonPrompts=4\nSwapSticks=1\ndevmenu=true\n"
          "WindowHeight=720\nVersion=7\nBindings=FEDCBA9876543210\n"
          "[Player2.Keyboard]\nGrab=X\n");
    SettingsStore& s = open();
    EXPECT_EQ(s.target_frame_rate(), 120);
    EXPECT_EQ(s.anti_aliasing(), 2);
    EXPECT_EQ(s.button_prompts(), 4);
    EXPECT_TRUE(s.player1_swap_sticks());
    EXPECT_TRUE(s.dev_menu_enabled());
    EXPECT_EQ(s.effective_window_height(), 720);
    EXPECT_EQ(s.gamepad_map(), kIdentityPadMap);
    EXPECT_EQ(s.key_for_action(kGrab, 1), 'X');
    EXPECT_EQ(s.key_for_action(kGrab, 5), 'X') << "any non-zero player is player 2";
}

// The height is settled when the store loads. On a 2560 x 1440 monitor a request of 2160 is cut to
// 1440, and fullscreen takes the cap of 1440 although 1080 was asked for. An unreadable monitor
// cuts 1080 to 720.
TEST_F(Store, EffectiveHeightFollowsTheMonitorAtLoad) {
    g_monitor = {60, 2560, 1440};
    write("[Vorelin]\nWindowHeight=2160\n");
    EXPECT_EQ(open().effective_window_height(), 1440);
    write("[Vorelin]\nWindowHeight=1080\nFullscreen=true\n");
    EXPECT_EQ(open().effective_window_height(), 1440);
    g_monitor_readable = false; // 1280 x 720 assumed
    write("[Vorelin]\nWindowHeight=1080\n");
    EXPECT_EQ(open().effective_window_height(), 720);
}

TEST_F(Store, RatesFollowTheMonitor) {
    write("[Vorelin]\nFps=-1\nMovieInterpolation=-1\n");
    g_monitor = {30, 1920, 1080};
    SettingsStore& s = open();
    EXPECT_EQ(s.target_frame_rate(), 30);
    EXPECT_EQ(s.movie_interpolation_rate(), 0);
    g_monitor = {360, 1920, 1080};
    s.update_monitor_mode(kMonitor);
    EXPECT_EQ(s.target_frame_rate(), 0);
    EXPECT_EQ(s.movie_interpolation_rate(), 240);
    // Taken literally, a refresh of 1 would give a target of 30, so the 0 below shows that 360 Hz
    // is still on record.
    g_monitor = {1, 0, 0}; // a "default" refresh and no size keep what was recorded
    s.update_monitor_mode(kMonitor);
    EXPECT_EQ(s.target_frame_rate(), 0);
    g_monitor = {144, 1920, 1080};
    // A null handle cannot be read, so the 144 Hz set just above must not reach the rates.
    s.update_monitor_mode(nullptr);
    EXPECT_EQ(s.target_frame_rate(), 0);
}

// The same cap rules as at load, but for a monitor the caller names. The null handle cannot be
// read, so the query falls back to a cap of 720 and cuts the 1080 request.
TEST_F(Store, MonitorCapQuery) {
    g_monitor = {60, 2560, 1440};
    SettingsStore& s = open();
    EXPECT_EQ(s.window_height_for_monitor(kMonitor, false, 0), 1440);
    EXPECT_EQ(s.window_height_for_monitor(kMonitor, false, 2160), 1440);
    EXPECT_EQ(s.window_height_for_monitor(kMonitor, false, 1080), 1080);
    EXPECT_EQ(s.window_height_for_monitor(kMonitor, true, 1080), 1440);
    EXPECT_EQ(s.window_height_for_monitor(nullptr, false, 1080), 720);
}

TEST_F(Store, ApplyWritesTheFileAndPublishes) {
    SettingsStore& s = open();
    Settings next = s.get_settings();
    next.Fps = 240;
    next.AntiAliasing = 8;
    next.ButtonPrompts = 2;
    next.player1.key_codes[kGrab] = 'X';
    next.player1.pad_map = kIdentityPadMap;
    ASSERT_TRUE(s.apply_settings(next, false));
    EXPECT_EQ(file_text(), expected_text(next));
    // The settings file must be alone in the folder, so nothing used during the save may stay
    // behind.
    EXPECT_EQ(folder_.list(), std::vector<std::wstring>{kSettingsFileName});
    EXPECT_EQ(s.get_settings(), next);
    EXPECT_EQ(s.target_frame_rate(), 240);
    EXPECT_EQ(s.anti_aliasing(), 8);
    EXPECT_EQ(s.button_prompts(), 2);
    EXPECT_EQ(s.gamepad_map(), kIdentityPadMap);
    EXPECT_EQ(s.key_for_action(kGrab, 0), 'X');
    EXPECT_EQ(s.binding_generation(0), 2u);
    // Player 2's generation rises as well, although the change touched player 1's keys alone.
    EXPECT_EQ(s.binding_generation(1), 2u);

    // Unchanged key codes leave the generations alone.
    next.Fps = 30;
    ASSERT_TRUE(s.apply_settings(next, false));
    EXPECT_EQ(s.binding_generation(0), 2u);
    EXPECT_EQ(file_text(), expected_text(next));
}

// Each case starts from a default record and breaks it in one place, so a refusal can be traced to
// that rule. A pad map of 0, for example, would have all sixteen actions read button 0. A refused
// record must leave both the folder and the current record untouched.
TEST_F(Store, ApplyRefusesRecordsThatBreakARule) {
    SettingsStore& s = open();
    struct Case {
        const char* name;
        void (*change)(Settings&);
    } cases[] = {
        {"Fps", [](Settings& r) { r.Fps = 75; }},
        {"WindowHeight", [](Settings& r) { r.WindowHeight = 1000; }},
        {"AntiAliasing", [](Settings& r) { r.AntiAliasing = 3; }},
        {"MovieInterpolation", [](Settings& r) { r.MovieInterpolation = 30; }},
        {"ButtonPrompts", [](Settings& r) { r.ButtonPrompts = 5; }},
        {"Player2Key", [](Settings& r) { r.player2.key_codes[kGrab] = 'W'; }},
        {"Player1Map", [](Settings& r) { r.player1.pad_map = 0; }},
        {"Preset", [](Settings& r) { r.player1.MovementPreset = 1; }},
    };
    for (const Case& c : cases) {
        Settings bad;
        c.change(bad);
        EXPECT_FALSE(s.apply_settings(bad, false)) << c.name;
    }
    EXPECT_TRUE(folder_.list().empty());
    EXPECT_EQ(s.get_settings(), Settings{});
}

// The override hides the record's Fps of 60 until an apply changes Fps or passes true as its
// second argument. Changing another field leaves it in force.
TEST_F(Store, OverrideLastsUntilFpsChanges) {
    SettingsStore& s = open(144);
    EXPECT_EQ(s.target_frame_rate(), 144);
    Settings next = s.get_settings();
    next.AntiAliasing = 2;
    ASSERT_TRUE(s.apply_settings(next, false));
    EXPECT_EQ(s.target_frame_rate(), 144);
    // The record is the same as in the last call, so the flag alone ends the override and the
    // record's 60 shows through.
    ASSERT_TRUE(s.apply_settings(next, true));
    EXPECT_EQ(s.target_frame_rate(), 60) << "forced away";

    // A new store brings the override back. The change from the saved 60 to 120 then ends it
    // without the flag.
    SettingsStore& again = open(144);
    next.Fps = 120;
    ASSERT_TRUE(again.apply_settings(next, false));
    EXPECT_EQ(again.target_frame_rate(), 120);
}

TEST_F(Store, SnapshotDefersWritingAndReverts) {
    SettingsStore& s = open(144);
    Settings first = s.get_settings();
    first.ButtonPrompts = 1;
    ASSERT_TRUE(s.apply_settings(first, false));
    // Saved after one apply, so there is a file to compare with and the snapshot below matches
    // what is on disk.
    const std::string saved = file_text();

    s.take_snapshot();
    Settings trial = first;
    trial.Fps = 30;
    trial.AntiAliasing = 4;
    trial.ButtonPrompts = 3;
    trial.player1.key_codes[kPause] = 'P';
    ASSERT_TRUE(s.apply_settings(trial, false));
    EXPECT_EQ(file_text(), saved) << "nothing written while a snapshot is held";
    EXPECT_EQ(s.target_frame_rate(), 30);
    EXPECT_EQ(s.anti_aliasing(), 4);
    EXPECT_EQ(s.key_for_action(kPause, 0), 'P');
    // This is 2: the load gave 1, the first apply changed no key, and the trial changed one.
    const std::uint64_t generation = s.binding_generation(0);

    // If this call replaced the snapshot, the revert below would land on the trial values.
    s.take_snapshot(); // already held: keeps the first one
    EXPECT_TRUE(s.revert_to_snapshot());
    EXPECT_EQ(s.get_settings(), first);
    EXPECT_EQ(s.target_frame_rate(), 144) << "the override comes back with the snapshot";
    EXPECT_EQ(s.anti_aliasing(), 0);
    EXPECT_EQ(s.button_prompts(), 1);
    EXPECT_EQ(s.key_for_action(kPause, 0), 0x1B);
    // Putting the old keys back is itself a change, so the count goes from 2 to 3 and not back to
    // 1. A reader that compares generations therefore notices the revert.
    EXPECT_EQ(s.binding_generation(0), generation + 1);
    EXPECT_EQ(file_text(), saved);
    EXPECT_FALSE(s.revert_to_snapshot()) << "no snapshot any more";
}

// keep_snapshot writes the running values and makes them the new snapshot. With nothing held it
// succeeds without creating a file.
TEST_F(Store, KeepSnapshotWritesTheRunningValues) {
    SettingsStore& s = open();
    EXPECT_TRUE(s.keep_snapshot()) << "nothing held";
    EXPECT_TRUE(folder_.list().empty());
    s.take_snapshot();
    Settings trial = s.get_settings();
    trial.WindowHeight = 1080;
    ASSERT_TRUE(s.apply_settings(trial, false));
    EXPECT_TRUE(folder_.list().empty());
    ASSERT_TRUE(s.keep_snapshot());
    EXPECT_EQ(file_text(), expected_text(trial));
    // Still held, now refreshed: a revert lands on the kept values.
    Settings later = trial;
    later.Fps = 120;
    ASSERT_TRUE(s.apply_settings(later, false));
    // Undoes the Fps of 120 but not the kept height of 1080, which would also be lost if the
    // snapshot had not been refreshed.
    EXPECT_TRUE(s.revert_to_snapshot());
    EXPECT_EQ(s.get_settings(), trial);
}

TEST_F(Store, BindingEditStagesCommitsAndCancels) {
    SettingsStore& s = open();
    EXPECT_FALSE(s.binding_edit_active());
    EXPECT_TRUE(s.commit_binding_edit()) << "no edit is no work";
    // Players count from 0 here, so this edits player 2.
    s.begin_binding_edit(1);
    EXPECT_TRUE(s.binding_edit_active());
    EXPECT_FALSE(s.binding_edit_changed());

    Settings edit = s.get_edited_settings();
    edit.player2.key_codes[kGrab] = 'X';
    edit.player2.SwapSticks = true;
    edit.player1.key_codes[kGrab] = 'Y'; // not the edited player: ignored
    edit.Fps = 240;                      // not part of the bindings: ignored
    // Takes over just the edited player's bindings from the record it is given; the lines below
    // check that player 1's key and Fps kept their old values.
    ASSERT_TRUE(s.stage_binding_edit(edit));
    EXPECT_TRUE(s.binding_edit_changed());
    const Settings pending = s.get_edited_settings();
    EXPECT_EQ(pending.player2.key_codes[kGrab], 'X');
    EXPECT_TRUE(pending.player2.SwapSticks);
    EXPECT_EQ(pending.player1.key_codes[kGrab], 0x20);
    EXPECT_EQ(pending.Fps, 60);

    // Key 'X' would now serve both kGrab and kCancel. The refusal must leave the earlier staged
    // edit as it was and not half replace it.
    Settings bad = edit;
    bad.player2.key_codes[kCancel] = 'X';
    EXPECT_FALSE(s.stage_binding_edit(bad));
    EXPECT_EQ(s.get_edited_settings(), pending);

    EXPECT_EQ(s.key_for_action(kGrab, 1), 0x20) << "staging publishes nothing";
    EXPECT_TRUE(folder_.list().empty());
    ASSERT_TRUE(s.commit_binding_edit());
    EXPECT_TRUE(s.binding_edit_active()) << "a commit keeps the edit open";
    EXPECT_FALSE(s.binding_edit_changed());
    // Equality with the whole pending record shows that neither the ignored 'Y' nor the ignored
    // 240 slipped in with the commit.
    EXPECT_EQ(s.get_settings(), pending);
    EXPECT_EQ(file_text(), expected_text(pending));
    EXPECT_EQ(s.key_for_action(kGrab, 1), 'X');
    EXPECT_EQ(s.binding_generation(0), 2u);
    EXPECT_EQ(s.binding_generation(1), 2u);

    edit = s.get_edited_settings();
    edit.player2.key_codes[kGrab] = 'T';
    ASSERT_TRUE(s.stage_binding_edit(edit));
    s.cancel_binding_edit();
    EXPECT_FALSE(s.binding_edit_active());
    // The staged 'T' is gone. With no edit open, get_edited_settings gives the current record,
    // which the commit made equal to pending.
    EXPECT_EQ(s.get_edited_settings(), pending);
}

// An options page that switches players while its edit is open: the edit
// moves to the other player, and one commit saves what both were given.
TEST_F(Store, AnEditMovedToTheOtherPlayerCommitsBoth) {
    SettingsStore& s = open();
    s.begin_binding_edit(0);
    Settings edit = s.get_edited_settings();
    edit.player1.key_codes[kPhone] = 'X';
    ASSERT_TRUE(s.stage_binding_edit(edit));
    // A second begin moves the open edit and does not restart it, so the 'X' staged for player 1
    // has to survive the move.
    s.begin_binding_edit(1);
    EXPECT_TRUE(s.binding_edit_changed()) << "player 1's edit is still pending";
    edit = s.get_edited_settings();
    EXPECT_EQ(edit.player1.key_codes[kPhone], 'X');
    edit.player2.key_codes[kPhone] = 'Y';
    edit.player1.key_codes[kPhone] = 'T'; // not the edited player now: ignored
    ASSERT_TRUE(s.stage_binding_edit(edit));
    ASSERT_TRUE(s.commit_binding_edit());
    EXPECT_FALSE(s.binding_edit_changed());
    Settings expected;
    expected.player1.key_codes[kPhone] = 'X';
    expected.player2.key_codes[kPhone] = 'Y';
    EXPECT_EQ(s.get_settings(), expected);
    EXPECT_EQ(file_text(), expected_text(expected));
    EXPECT_EQ(s.key_for_action(kPhone, 0), 'X');
    EXPECT_EQ(s.key_for_action(kPhone, 1), 'Y');
}

// Staging without a begin opens the edit by itself. A new store has edited nobody yet and starts
// with player 1, so 'X' is taken, while player 2 keeps the default 'Z' and the 'Y' is dropped.
TEST_F(Store, StageOpensAnEditForTheLastEditedPlayer) {
    SettingsStore& s = open();
    Settings edit = s.get_settings();
    edit.player1.key_codes[kPhone] = 'X';
    edit.player2.key_codes[kPhone] = 'Y';
    ASSERT_TRUE(s.stage_binding_edit(edit));
    EXPECT_TRUE(s.binding_edit_active());
    EXPECT_EQ(s.get_edited_settings().player1.key_codes[kPhone], 'X');
    EXPECT_EQ(s.get_edited_settings().player2.key_codes[kPhone], 'Z');
}

// Two records are in play: the running one with Fps 30 and the snapshot with Fps 60. The commit
// puts the new key into both but writes the snapshot, so the file gains the key without the trial
// rate.
TEST_F(Store, CommitWhileSnapshotHeldWritesTheSnapshotWithTheEdit) {
    SettingsStore& s = open();
    s.take_snapshot();
    Settings trial = s.get_settings();
    trial.Fps = 30; // running, not kept
    ASSERT_TRUE(s.apply_settings(trial, false));
    s.begin_binding_edit(0);
    Settings edit = s.get_edited_settings();
    edit.player1.key_codes[kItem] = 'X';
    ASSERT_TRUE(s.stage_binding_edit(edit));
    ASSERT_TRUE(s.commit_binding_edit());

    Settings expected_file;
    expected_file.player1.key_codes[kItem] = 'X';
    EXPECT_EQ(file_text(), expected_text(expected_file));
    EXPECT_EQ(s.get_settings().Fps, 30);
    EXPECT_EQ(s.get_settings().player1.key_codes[kItem], 'X');
    // The edit is part of the snapshot now: a revert keeps it.
    EXPECT_TRUE(s.revert_to_snapshot());
    EXPECT_EQ(s.get_settings(), expected_file);
    // The revert closes the edit as well, so nothing staged earlier can be committed on top of the
    // restored values.
    EXPECT_FALSE(s.binding_edit_active());
}

// A settings file the user (or another program) made read-only: every save
// must fail, leave the file as it was and leave no temporary file behind.
TEST_F(Store, ReadOnlyFileMakesEverySaveFailWithoutChange) {
    write("[Vorelin]\nFps=120\n");
    SettingsStore& s = open();
    const std::string before = file_text();
    // Set after the load, so the store learns of it when a save fails. The folder helper copes
    // with the attribute when it cleans up.
    ASSERT_TRUE(SetFileAttributesW(path().c_str(), FILE_ATTRIBUTE_READONLY));

    Settings next = s.get_settings();
    next.Fps = 240;
    next.player1.key_codes[kGrab] = 'X';
    // The write has to succeed before anything is published, so the record, the rate, the key and
    // the generation checked below all keep their loaded values.
    EXPECT_FALSE(s.apply_settings(next, false));
    EXPECT_EQ(s.get_settings().Fps, 120);
    EXPECT_EQ(s.target_frame_rate(), 120);
    EXPECT_EQ(s.key_for_action(kGrab, 0), 0x20);
    EXPECT_EQ(s.binding_generation(0), 1u);

    s.begin_binding_edit(0);
    Settings edit = s.get_edited_settings();
    edit.player1.key_codes[kGrab] = 'X';
    ASSERT_TRUE(s.stage_binding_edit(edit));
    EXPECT_FALSE(s.commit_binding_edit());
    EXPECT_EQ(s.get_settings().player1.key_codes[kGrab], 0x20);
    EXPECT_TRUE(s.binding_edit_changed()) << "the pending edit survives for another try";
    s.cancel_binding_edit();

    s.take_snapshot();
    next = s.get_settings();
    next.AntiAliasing = 2;
    // This succeeds on the read-only file because a held snapshot means there is nothing to write
    // yet.
    ASSERT_TRUE(s.apply_settings(next, false));
    // Keeping needs the write, so it fails here. The snapshot must stay held, or the revert on the
    // next line would have nothing to return to.
    EXPECT_FALSE(s.keep_snapshot());
    EXPECT_TRUE(s.revert_to_snapshot());
    EXPECT_EQ(s.anti_aliasing(), 0);

    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(folder_.list(), std::vector<std::wstring>{kSettingsFileName});
}

// A store without a path still runs on defaults, but an apply fails and leaves the running Fps at
// 60.
TEST_F(Store, WithoutAPathEverySaveFails) {
    SettingsStore& s = open(-1, false);
    Settings next = s.get_settings();
    next.Fps = 30;
    EXPECT_FALSE(s.apply_settings(next, false));
    EXPECT_EQ(s.get_settings().Fps, 60);
}

TEST_F(Store, PadButtonRemap) {
    SettingsStore& s = open();
    // The default map lets the physical bit 1 drive action 0 and bit 0 action 1.
    EXPECT_EQ(s.remap_pad_buttons(0x1), 0x2u);
    EXPECT_EQ(s.remap_pad_buttons(0x2), 0x1u);
    // Bits 0 and 1 trade places, so 0x3 comes out as 0x3. Bit 15 maps to itself, and bit 40 lies
    // beyond the sixteen mapped buttons and passes through.
    EXPECT_EQ(s.remap_pad_buttons(0x3 | (1ull << 40) | 0x8000), 0x3u | (1ull << 40) | 0x8000);
    EXPECT_EQ(s.remap_pad_buttons(0), 0u);
    // Counted from the right, digit i names the button that action i reads. Digit 2 is 0 here, so
    // button 0 sets bit 2, which is 0x4.
    write("[Vorelin]\nVersion=7\nBindings=fedcba9876543012\n");
    SettingsStore& rotated = open();
    EXPECT_EQ(rotated.remap_pad_buttons(0x1), 0x4u) << "action 2 reads button 0";
    write("[Vorelin]\nVersion=7\nBindings=FEDCBA9876543210\n");
    EXPECT_EQ(open().remap_pad_buttons(0x1), 0x1u);
}

// One player on the keyboard is enough: naming it for player 2 selects it although player 1 uses
// another device. The modal flags are separate bits, so clearing 1 leaves the state active until 8
// is cleared too.
TEST_F(Store, DevicesAndModalFlags) {
    SettingsStore& s = open();
    EXPECT_TRUE(s.keyboard_device_selected()) << "P1Device auto";
    Settings next = s.get_settings();
    next.P1Device = "HID#1";
    ASSERT_TRUE(s.apply_settings(next, false));
    EXPECT_FALSE(s.keyboard_device_selected());
    next.P2Device = "keyboard";
    ASSERT_TRUE(s.apply_settings(next, false));
    EXPECT_TRUE(s.keyboard_device_selected());

    EXPECT_FALSE(s.ui_modal_active());
    s.set_ui_modal_flags(1 | 8, true);
    s.set_ui_modal_flags(1, false);
    EXPECT_TRUE(s.ui_modal_active());
    s.set_ui_modal_flags(8, false);
    EXPECT_FALSE(s.ui_modal_active());
}

TEST_F(Store, ReplacesAUtf16FileWithUtf8) {
    // A little-endian byte order mark, followed by each ASCII character with a zero high byte.
    std::string wide = "\xFF\xFE";
    for (char c : std::string("[Vorelin]\r\nFps=30\r\n")) {
        wide += c;
        wide += '\0';
    }
    write(wide);
    SettingsStore& s = open();
    EXPECT_EQ(s.target_frame_rate(), 30);
    Settings next = s.get_settings();
    next.AntiAliasing = 1;
    ASSERT_TRUE(s.apply_settings(next, false));
    // The save replaces the whole file, so no UTF-16 bytes remain, and the loaded Fps of 30 is
    // carried over.
    EXPECT_EQ(file_text(), expected_text(next));
}

} // namespace
} // namespace nx::settings
