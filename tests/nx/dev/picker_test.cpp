#include "nx/dev/direct_start.h"
#include "nx/dev/picker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace nx::dev;

constexpr LPARAM kRepeat = LPARAM{1} << 30;

bool offer(UINT message, WPARAM key, LPARAM lparam = 0) {
    LRESULT result = 12345;
    bool consumed = picker_window_hook(nullptr, message, key, lparam, &result);
    if (consumed) {
        EXPECT_EQ(result, 0);
    }
    return consumed;
}

void close_overlay() {
    if (!overlay_open()) return;
    set_dev_menu_mode(true);
    offer(WM_KEYDOWN, VK_F8);
    offer(WM_KEYUP, VK_F8);
}

struct Picker : ::testing::Test {
    void TearDown() override {
        close_overlay();
        set_dev_menu_mode(false);
    }
};

TEST_F(Picker, F8TogglesTheOverlayOnlyInDeveloperMenuMode) {
    set_dev_menu_mode(false);
    EXPECT_FALSE(offer(WM_KEYDOWN, VK_F8));
    EXPECT_FALSE(overlay_open());

    set_dev_menu_mode(true);
    EXPECT_TRUE(offer(WM_KEYDOWN, VK_F8));
    EXPECT_TRUE(overlay_open());
    EXPECT_TRUE(offer(WM_KEYDOWN, VK_F8, kRepeat)); // a held key does not flip it back
    EXPECT_TRUE(overlay_open());
    EXPECT_TRUE(offer(WM_KEYUP, VK_F8));
    EXPECT_TRUE(overlay_open());
    EXPECT_TRUE(offer(WM_KEYDOWN, VK_F8));
    EXPECT_FALSE(overlay_open());
}

TEST_F(Picker, TheOpenOverlayTakesTypingAndNavigation) {
    struct Case {
        UINT message;
        WPARAM key;
        bool consumed_when_open;
    } cases[] = {
        {WM_CHAR, 'a', true},          {WM_KEYDOWN, VK_TAB, true},   {WM_KEYDOWN, VK_RETURN, true},
        {WM_KEYDOWN, VK_ESCAPE, true}, {WM_KEYDOWN, VK_PRIOR, true}, {WM_KEYDOWN, VK_NEXT, true},
        {WM_KEYDOWN, VK_LEFT, true},   {WM_KEYDOWN, VK_DOWN, true},  {WM_KEYDOWN, 'W', false},
        {WM_KEYUP, VK_TAB, false},     {WM_MOUSEMOVE, 0, false},
    };
    for (const Case& c : cases) EXPECT_FALSE(offer(c.message, c.key)) << c.message << " " << c.key;
    set_dev_menu_mode(true);
    offer(WM_KEYDOWN, VK_F8);
    ASSERT_TRUE(overlay_open());
    for (const Case& c : cases)
        EXPECT_EQ(offer(c.message, c.key), c.consumed_when_open) << c.message << " " << c.key;
    MSG message{};
    message.message = WM_KEYDOWN;
    message.wParam = 0xC0;
    EXPECT_FALSE(picker_dialog_filter(&message));
}

TEST_F(Picker, EdgesAreNewlyHeldBitsAndFeedTheOpenOverlay) {
    overlay_direction_edges(0);
    EXPECT_EQ(overlay_direction_edges(kNavigateUp), kNavigateUp);
    EXPECT_EQ(overlay_direction_edges(kNavigateUp | kNavigateConfirm), kNavigateConfirm);
    EXPECT_EQ(overlay_direction_edges(kNavigateUp | kNavigateConfirm), 0u);
    EXPECT_EQ(take_overlay_navigation(), 0u); // closed: nothing gathered

    set_dev_menu_mode(true);
    offer(WM_KEYDOWN, VK_F8);
    overlay_direction_edges(0);
    EXPECT_EQ(overlay_direction_edges(kNavigateDown), kNavigateDown);
    overlay_direction_edges(0);
    EXPECT_EQ(overlay_direction_edges(kNavigateBack), kNavigateBack);
    EXPECT_EQ(take_overlay_navigation(), kNavigateDown | kNavigateBack);
    EXPECT_EQ(take_overlay_navigation(), 0u);
}

TEST_F(Picker, InputStaysSuppressedBrieflyAfterTheOverlayCloses) {
    set_dev_menu_mode(true);
    offer(WM_KEYDOWN, VK_F8);
    EXPECT_TRUE(input_suppressed());
    auto closed = std::chrono::steady_clock::now();
    offer(WM_KEYDOWN, VK_F8);
    bool suppressed = input_suppressed();
    if (std::chrono::steady_clock::now() - closed < std::chrono::milliseconds(100)) {
        EXPECT_TRUE(suppressed);
    }
    bool released = false;
    for (int i = 0; i < 500 && !released; ++i) {
        released = !input_suppressed();
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(released);
}

} // namespace
