/*
 * Compares the process-wide getters with the record they are published from, then checks how
 * environment switches are read. The first test loads whatever file is there, so it takes most
 * expected values from get_settings; the second sets and clears a variable of its own.
 */
#include "nx/settings/settings.h"
#include "nx/settings/settings_store.h"
#include "nx/settings/settings_switches.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace nx::settings {
namespace {

// The process's own store reads the file beside the test executable; whatever
// it holds, the published words must agree with the committed record.
TEST(ProcessStore, PublishedWordsMatchTheRecord) {
    ensure_loaded();
    EXPECT_TRUE(store().path().ends_with(L"\\vorelin-settings.ini"));
    Settings s;
    get_settings(s);
    EXPECT_TRUE(bindings_valid(s));
    EXPECT_EQ(anti_aliasing(), s.AntiAliasing);
    EXPECT_EQ(button_prompts(), s.ButtonPrompts);
    EXPECT_EQ(gamepad_map(), s.player1.pad_map);
    EXPECT_EQ(player1_swap_sticks(), s.player1.SwapSticks);
    for (int a = 0; a < kActionCount; ++a) {
        EXPECT_EQ(key_for_action(a, 0), s.player1.key_codes[a]);
        EXPECT_EQ(key_for_action(a, 1), s.player2.key_codes[a]);
    }
    // The load itself counts as generation 1, so this holds while nothing earlier in the process
    // has changed key codes.
    EXPECT_EQ(binding_generation(0), 1u);
    EXPECT_GE(effective_window_height(), 720);
    EXPECT_EQ(window_height_for_monitor(nullptr, false, 1080), 720);
    Settings edited;
    get_edited_settings(edited);
    // No binding edit is open here, so the edited record is the current one.
    EXPECT_EQ(edited, s);
}

} // namespace
} // namespace nx::settings

namespace nx::settings {
namespace {

TEST(Switches, PresentEmptyAndUnset) {
    const char* name = "VORELIN_SETTINGS_TEST_SWITCH";
    SetEnvironmentVariableA(name, nullptr);
    EXPECT_EQ(read_environment(name), std::nullopt);
    // Empty must stay distinct from unset, because a switch can count by its presence alone.
    SetEnvironmentVariableA(name, "");
    EXPECT_EQ(read_environment(name), std::string());
    const std::string long_value(1000, '7');
    SetEnvironmentVariableA(name, long_value.c_str());
    EXPECT_EQ(read_environment(name), long_value);
    SetEnvironmentVariableA(name, nullptr);
}

} // namespace
} // namespace nx::settings
