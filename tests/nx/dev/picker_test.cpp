/*
 * Feeds hand-made window messages and pad states to the overlay and checks what it consumes,
 * gathers and withholds from the game. Messages enter through offer(), which wraps
 * picker_window_hook; the effects are read back with take_overlay_keys, next_overlay_char and
 * input_suppressed. The overlay's state outlives a test, so the fixture installs a settable
 * setting and clock first, then closes, drains and restores at the end. The last test sends
 * characters and keys across real threads through a message-only window.
 */
#include "nx/dev/dev_clock.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/picker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace nx::dev;

// Bit 30 of a key message's lParam is set when the key was already down, so this value marks an
// auto-repeat.
constexpr LPARAM kRepeat = LPARAM{1} << 30;

// Both are atomic because the last test calls the hook and input_suppressed from other threads,
// which may read them through the callbacks below.
std::atomic<bool> devmenu{false};
std::atomic<uint64_t> now{1000};

bool devmenu_setting() {
    return devmenu.load();
}
bool off() {
    return false;
}
uint64_t test_clock() {
    return now.load();
}

// The overlay's routing alone: the picker window's keys stay off here.
constexpr PickerSurroundings kSurroundings{&devmenu_setting, &off, &off};

// The result starts at 12345 so that both outcomes show: a consumed message must set it to 0, and
// one left to the game must not touch it.
bool offer(UINT message, WPARAM wparam, LPARAM lparam = 0) {
    LRESULT result = 12345;
    const bool consumed = picker_window_hook(nullptr, message, wparam, lparam, &result);
    EXPECT_EQ(result, consumed ? 0 : 12345);
    return consumed;
}

struct Routing : ::testing::Test {
    void SetUp() override {
        set_picker_surroundings_for_test(&kSurroundings);
        set_dev_clock_for_test(&test_clock);
        devmenu = true;
        now = 1000;
    }
    // The order matters. Closing may start the 180 ms hold, so the clock moves on by 1000 and one
    // query clears the deadline while the test clock is still installed. The last two calls drop
    // gathered keys and tell the pad code that nothing is held, so the next test's first press
    // counts as new.
    void TearDown() override {
        close_overlay();
        now += 1000;
        EXPECT_FALSE(input_suppressed());
        set_dev_menu_mode(false);
        set_dev_clock_for_test(nullptr);
        set_picker_surroundings_for_test(nullptr);
        take_overlay_keys();
        overlay_direction_edges(0);
    }
};

TEST_F(Routing, F8TogglesOncePerPressWhileTheSettingIsOn) {
    const uint32_t serial = overlay_open_serial();
    EXPECT_TRUE(offer(WM_KEYDOWN, VK_F8));
    EXPECT_TRUE(overlay_open());
    EXPECT_EQ(overlay_open_serial(), serial + 1);
    EXPECT_TRUE(offer(WM_KEYDOWN, VK_F8, kRepeat)) << "held: consumed, no second toggle";
    EXPECT_TRUE(overlay_open());
    // Windows sets bits 30 and 31 on a key release, so bit 30 alone does not mean a held key.
    EXPECT_TRUE(offer(WM_KEYUP, VK_F8, kRepeat | LPARAM{1} << 31));
    EXPECT_TRUE(overlay_open()) << "the release does nothing";
    EXPECT_TRUE(offer(WM_KEYDOWN, VK_F8));
    EXPECT_FALSE(overlay_open());

    devmenu = false;
    set_dev_menu_mode(true); // developer-menu mode does not give F8 to the overlay
    EXPECT_FALSE(offer(WM_KEYDOWN, VK_F8));
    EXPECT_FALSE(offer(WM_KEYUP, VK_F8));
    EXPECT_FALSE(overlay_open());
}

TEST_F(Routing, DeveloperMenuModeOpensTheOverlayAtCreationOnlyWithTheSetting) {
    set_dev_menu_mode(true);
    devmenu = false;
    EXPECT_FALSE(offer(WM_CREATE, 0));
    EXPECT_FALSE(overlay_open());
    EXPECT_EQ(dev_menu_mode(), 0) << "the game starts normally";

    set_dev_menu_mode(true);
    devmenu = true;
    EXPECT_FALSE(offer(WM_CREATE, 0));
    EXPECT_TRUE(overlay_open());
    close_overlay();
    EXPECT_EQ(dev_menu_mode(), 0) << "closing leaves developer-menu mode";
    EXPECT_FALSE(offer(WM_CREATE, 0)) << "and a later creation opens nothing";
    EXPECT_FALSE(overlay_open());
}

TEST_F(Routing, MovingKeysRepeatWhileTheOthersActOncePerPress) {
    EXPECT_FALSE(offer(WM_KEYDOWN, VK_DOWN)) << "closed: the game's";
    open_overlay();
    take_overlay_keys();
    struct Case {
        WPARAM key;
        // Zero for a key the overlay has no use for: the press is still consumed but gathers
        // nothing.
        uint32_t bit;
        bool repeats;
    } cases[] = {
        {VK_UP, kOverlayUp, true},         {VK_DOWN, kOverlayDown, true},
        {VK_LEFT, kOverlayLeft, true},     {VK_RIGHT, kOverlayRight, true},
        {VK_PRIOR, kOverlayPageUp, true},  {VK_NEXT, kOverlayPageDown, true},
        {VK_RETURN, kOverlayEnter, false}, {VK_ESCAPE, kOverlayEscape, false},
        {VK_TAB, kOverlayTab, false},      {'W', 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(offer(WM_KEYDOWN, c.key)) << c.key;
        EXPECT_EQ(take_overlay_keys(), c.bit) << c.key;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(offer(WM_KEYDOWN, c.key, kRepeat)) << c.key;
            EXPECT_EQ(take_overlay_keys(), c.repeats ? c.bit : 0u) << c.key;
        }
        EXPECT_TRUE(offer(WM_KEYUP, c.key)) << c.key;
        EXPECT_EQ(take_overlay_keys(), 0u) << c.key;
    }
    EXPECT_FALSE(offer(WM_SYSKEYDOWN, VK_F4)) << "Alt keys stay the game's";
    EXPECT_FALSE(offer(WM_MOUSEMOVE, 0));
}

TEST_F(Routing, TypedCharactersQueueUpTo256AndOnlyPrintableOnes) {
    EXPECT_FALSE(offer(WM_CHAR, 'a')) << "closed: the game's";
    open_overlay();
    EXPECT_TRUE(offer(WM_CHAR, 0xE9)) << "\u00e9 is taken";
    EXPECT_TRUE(offer(WM_CHAR, 31));
    EXPECT_TRUE(offer(WM_CHAR, 127));
    EXPECT_EQ(next_overlay_char(), 0u) << "but none of these is queued";

    // Backspace is queued although it is not printable. It takes the first of the 256 places, and
    // the loop fills the other 255 with codes from 32 to 126: i = 94 gives 126 and i = 95 wraps to
    // 32.
    EXPECT_TRUE(offer(WM_CHAR, 8));
    for (int i = 1; i < 256; ++i) EXPECT_TRUE(offer(WM_CHAR, 32 + i % 95));
    EXPECT_TRUE(offer(WM_CHAR, '!')); // the 257th
    EXPECT_EQ(next_overlay_char(), 8u);
    for (int i = 1; i < 256; ++i) ASSERT_EQ(next_overlay_char(), uint32_t(32 + i % 95)) << i;
    EXPECT_EQ(next_overlay_char(), 0u) << "the 257th was dropped";

    // Both are left unread on purpose: the next opening must discard the character and the key.
    offer(WM_CHAR, 'x');
    offer(WM_KEYDOWN, VK_DOWN);
    close_overlay();
    open_overlay();
    EXPECT_EQ(next_overlay_char(), 0u) << "an opening starts empty";
    EXPECT_EQ(take_overlay_keys(), 0u);
}

TEST_F(Routing, AHeldPadDirectionGivesOnePressPerPress) {
    // Edges are the bits set now that were clear in the previous call. They are returned even
    // while the overlay is closed, but then not gathered for take_overlay_keys.
    EXPECT_EQ(overlay_direction_edges(kOverlayDown), kOverlayDown);
    EXPECT_EQ(take_overlay_keys(), 0u) << "closed: nothing gathered";
    overlay_direction_edges(0);
    open_overlay();
    for (int press = 0; press < 2; ++press) {
        EXPECT_EQ(overlay_direction_edges(kOverlayDown), kOverlayDown);
        for (int update = 0; update < 5; ++update)
            EXPECT_EQ(overlay_direction_edges(kOverlayDown), 0u);
        EXPECT_EQ(take_overlay_keys(), kOverlayDown);
        EXPECT_EQ(overlay_direction_edges(0), 0u);
    }
    EXPECT_EQ(overlay_direction_edges(kOverlayDown | kOverlayEnter), kOverlayDown | kOverlayEnter);
    // Down is released, Enter stays held and Escape is new, so only Escape is an edge.
    EXPECT_EQ(overlay_direction_edges(kOverlayEnter | kOverlayEscape), kOverlayEscape);
    EXPECT_EQ(take_overlay_keys(), kOverlayDown | kOverlayEnter | kOverlayEscape);
}

TEST_F(Routing, InputStaysWithheldFor180MsAfterAClose) {
    EXPECT_FALSE(input_suppressed());
    open_overlay();
    EXPECT_TRUE(input_suppressed());
    close_overlay();
    EXPECT_TRUE(input_suppressed());
    now = 1179;
    EXPECT_TRUE(input_suppressed());
    now = 1180;
    EXPECT_FALSE(input_suppressed());
    // Turning the clock back into the old hold shows that the deadline was dropped, not merely
    // compared again.
    now = 1100;
    EXPECT_FALSE(input_suppressed()) << "the first query past the deadline cleared it";

    close_overlay();
    EXPECT_FALSE(input_suppressed()) << "closing a closed overlay sets no deadline";
}

// The window thread types while the overlay takes characters and keys and an
// input path keeps asking whether the game may have its input.
TEST_F(Routing, CharactersCrossThreadsOnceAndInOrder) {
    open_overlay();
    constexpr int kCount = 10000;
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    std::atomic<int> released{0};
    // Set when the window cannot be made; without it the main loop would wait forever for
    // characters.
    std::atomic<bool> stopped{false};
    // The window thread: a window whose procedure offers its messages to the
    // hook first, as the game window's does, fed by posted messages.
    std::thread window_thread([&] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
            LRESULT result = 0;
            if (picker_window_hook(window, message, wparam, lparam, &result)) return result;
            return DefWindowProcW(window, message, wparam, lparam);
        };
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"PickerStressWindow";
        RegisterClassW(&wc);
        HWND window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, wc.hInstance, nullptr);
        if (!window) {
            ADD_FAILURE() << "no window";
            stopped = true;
            return;
        }
        for (int i = 0; i < kCount;) {
            // Stay under the queue's bound so that nothing is dropped.
            while (i - taken.load() >= 150) std::this_thread::yield();
            // A batch starts with at most 149 characters waiting and adds 50, so at most 199 are
            // queued, below the bound of 256.
            for (int batch = 0; batch < 50 && i < kCount; ++batch, ++i) {
                PostMessageW(window, WM_CHAR, 32 + i % 95, 0);
                PostMessageW(window, WM_KEYDOWN, VK_DOWN, kRepeat);
            }
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        }
        DestroyWindow(window);
    });
    std::thread asker([&] {
        while (!done.load())
            if (!input_suppressed()) released.fetch_add(1);
    });
    std::vector<uint32_t> got;
    uint32_t keys = 0;
    while (static_cast<int>(got.size()) < kCount && !stopped.load()) {
        keys |= take_overlay_keys();
        if (const uint32_t c = next_overlay_char()) {
            got.push_back(c);
            taken.fetch_add(1);
        } else {
            std::this_thread::yield();
        }
    }
    // Joined before done is set, so the asker keeps querying until the window thread has offered
    // its last message.
    window_thread.join();
    done = true;
    asker.join();
    // The last Down may have come in after the loop's final take.
    keys |= take_overlay_keys();
    EXPECT_EQ(next_overlay_char(), 0u);
    ASSERT_EQ(got.size(), size_t{kCount});
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], uint32_t(32 + i % 95));
    EXPECT_EQ(keys, kOverlayDown);
    EXPECT_EQ(released.load(), 0);
}

} // namespace
