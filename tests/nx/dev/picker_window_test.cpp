// The picker window on the display, driven through its controls' messages as
// a headless run drives it. Its state is process-wide, so the tests of this
// executable share one window that each leaves closed.
#include "nx/dev/dev_clock.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/picker.h"
#include "nx/dev/picker_window.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace nx::dev;

constexpr LPARAM kRepeat = LPARAM{1} << 30;
// Bits 16 to 23 of a key message's lParam hold the scan code, so this places 0x29 there, as a real
// press of the toggle key would carry it.
constexpr LPARAM kToggleScan = LPARAM{0x29} << 16;

bool on() {
    return true;
}
constexpr PickerSurroundings kHeadlessBackground{&on, &on, &on};
// A null entry leaves that switch to its real source. The child run at the end depends on this: it
// forces the devmenu setting on but takes the other two from its environment.
constexpr PickerSurroundings kDevmenuOnly{&on, nullptr, nullptr};

// No test sets this back to 1000. It only moves forward, and each teardown adds 1000, so a hold
// begun in one test has run out before the next.
std::atomic<uint64_t> now{1000};
uint64_t test_clock() {
    return now.load();
}

// The game window stand-in: it notes the cursor refresh the picker posts it.
std::atomic<WPARAM> cursor_wparam{0};
std::atomic<LPARAM> cursor_lparam{0};
// Only a WM_SETCURSOR that names this window is recorded, and TRUE ends its handling here.
// Everything else gets the default treatment.
LRESULT CALLBACK owner_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_SETCURSOR && wparam == reinterpret_cast<WPARAM>(window)) {
        cursor_wparam = wparam;
        cursor_lparam = lparam;
        return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Made once, on the first call, and shared by the tests. It belongs to the calling thread, so
// messages posted to it arrive only while that thread pumps. It has no WS_VISIBLE style and stays
// off the screen.
HWND owner_window() {
    static HWND owner = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &owner_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"PickerTestOwner";
        RegisterClassW(&wc);
        return CreateWindowExW(0, wc.lpszClassName, L"owner", WS_OVERLAPPEDWINDOW, 100, 100, 800,
                               600, nullptr, nullptr, wc.hInstance, nullptr);
    }();
    return owner;
}

void pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // The filter comes first, as in a real message loop: a message it takes must be neither
        // translated nor dispatched, or a control would act on it as well.
        if (picker_dialog_filter(&message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Pumps until `done` holds; false after ten seconds.
template <class Done> bool pump_until(Done done) {
    // A thousand rounds of 10 ms make the ten seconds. The condition is tested before the first
    // pump, so one that already holds returns at once.
    for (int i = 0; i < 1000 && !done(); ++i) {
        pump();
        Sleep(10);
    }
    // Asked once more so that a change made by the last round still counts.
    return done();
}

HWND item(int id) {
    return GetDlgItem(picker_window(), id);
}

// The children in creation order (the static controls have no id of their own).
std::vector<HWND> children() {
    std::vector<HWND> out;
    // The walk follows the z-order, so the fixed indexes below hold only while no child is moved
    // within it.
    for (HWND c = GetWindow(picker_window(), GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        out.push_back(c);
    return out;
}
// Positions in children(), not control ids. The fixture checks the total of 20 first, so an added
// or removed control fails there instead of shifting these indexes unnoticed.
enum { kCountLabel = 6, kDetails = 9, kStatus = 19, kChildCount = 20 };
constexpr int kOptionLabel[3] = {10, 12, 14};

std::wstring text_of(HWND window) {
    wchar_t buffer[512] = {};
    GetWindowTextW(window, buffer, 512);
    return buffer;
}

std::wstring combo_item(int id, int index) {
    wchar_t buffer[256] = {};
    // An index out of range copies nothing, so the zeroed buffer yields an empty string and the
    // comparison fails cleanly.
    SendMessageW(item(id), CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

std::vector<std::wstring> combo_items(int id) {
    std::vector<std::wstring> out;
    const int count = static_cast<int>(SendMessageW(item(id), CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) out.push_back(combo_item(id, i));
    return out;
}

// Reads the control's own style bit. IsWindowVisible would also ask about the parent, and since
// the picker itself is not shown here it would answer false for every control.
bool visible(HWND window) {
    return (GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE) != 0;
}

// Sends the parent the same notification a control sends after a user's action: id in the low
// word, code in the high word, control handle in lParam. SendMessageW returns only when it has
// been handled, so the effects can be checked on the next line.
void command(int id, int code) {
    SendMessageW(picker_window(), WM_COMMAND, MAKEWPARAM(id, code),
                 reinterpret_cast<LPARAM>(item(id)));
}

void choose(int id, int index) {
    // Setting the selection by message does not raise CBN_SELCHANGE, so the notification has to be
    // sent by hand or the picker would not notice the choice.
    SendMessageW(item(id), CB_SETCURSEL, index, 0);
    command(id, CBN_SELCHANGE);
}

void search(const wchar_t* text) {
    SendMessageW(item(kPickerSearch), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
    // Makes the picker filter on the new text before this returns, so rows() can be read straight
    // away.
    command(kPickerSearch, EN_CHANGE);
}

int rows() {
    return static_cast<int>(SendMessageW(item(kPickerList), LB_GETCOUNT, 0, 0));
}

std::wstring row_text(int row) {
    wchar_t buffer[512] = {};
    SendMessageW(item(kPickerList), LB_GETTEXT, row, reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

// Selects the row that starts with this destination id.
void pick(int32_t id) {
    search(std::to_wstring(id).c_str());
    // The tab after the number makes the match exact: 1010 does not match a row that begins with
    // 10101. The search alone is not enough, as it may also find the digits elsewhere in a row.
    const std::wstring prefix = std::to_wstring(id) + L"\t";
    for (int row = 0; row < rows(); ++row)
        if (row_text(row).rfind(prefix, 0) == 0) {
            // LB_SETCURSEL raises no notification either, so LBN_SELCHANGE follows by hand. The
            // search text stays in the box afterwards, and a test that needs other rows must clear
            // it.
            SendMessageW(item(kPickerList), LB_SETCURSEL, row, 0);
            command(kPickerList, LBN_SELCHANGE);
            return;
        }
    ADD_FAILURE() << "no row of " << id;
}

// A child's rectangle in its parent's client coordinates.
RECT placement(HWND control) {
    RECT r{};
    GetWindowRect(control, &r);
    // A RECT is two POINTs in a row, so one call converts both corners from screen to client
    // coordinates.
    MapWindowPoints(nullptr, picker_window(), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

struct PickerWindowTest : ::testing::Test {
    // The surroundings and the clock must be in place before the window is created. Closing only
    // hides the window, so the area and search text of an earlier test could still be set; the
    // last two lines clear them.
    void SetUp() override {
        set_picker_surroundings_for_test(&kDevmenuOnly);
        set_dev_clock_for_test(&test_clock);
        reset_start_requests_for_test();
        ASSERT_TRUE(owner_window());
        create_picker_window(owner_window());
        ASSERT_TRUE(picker_window_open());
        ASSERT_EQ(children().size(), size_t{kChildCount});
        choose(kPickerArea, 0);
        search(L"");
    }
    // Closes while the test clock is still installed, so that the input hold is measured on it and
    // the added 1000 ends it. The pump then delivers what closing posted to the owner, so the next
    // test does not receive it.
    void TearDown() override {
        close_picker_window();
        now += 1000;
        pump();
        set_dev_clock_for_test(nullptr);
        set_picker_surroundings_for_test(nullptr);
        reset_start_requests_for_test();
    }
};

// First, before any test moves it: the size and place it was created with.
TEST_F(PickerWindowTest, ItOpensCentredOnTheGameWindowInsideTheWorkArea) {
    RECT owner{}, picker{};
    GetWindowRect(owner_window(), &owner);
    GetWindowRect(picker_window(), &picker);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(owner_window(), MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT work = monitor.rcWork;
    const LONG width = std::min<LONG>(work.right - work.left, 780);
    const LONG height = std::min<LONG>(work.bottom - work.top, 650);
    EXPECT_EQ(picker.right - picker.left, width);
    EXPECT_EQ(picker.bottom - picker.top, height);
    // The owner is 800 by 600 at (100, 100). With a picker of 780 by 650 this gives x = 100 + 20 /
    // 2 = 110 and y = 100 - 50 / 2 = 75, before the clamp to the work area.
    const LONG x = owner.left + (owner.right - owner.left - width) / 2;
    const LONG y = owner.top + (owner.bottom - owner.top - height) / 2;
    EXPECT_EQ(picker.left, std::min(std::max(x, work.left), work.right - width));
    EXPECT_EQ(picker.top, std::min(std::max(y, work.top), work.bottom - height));
    EXPECT_EQ(GetWindow(picker_window(), GW_OWNER), owner_window());
    wchar_t caption[64] = {};
    GetWindowTextW(picker_window(), caption, 64);
    EXPECT_STREQ(caption, L"Level picker");
    EXPECT_FALSE(visible(picker_window())) << "nothing shows it";
    EXPECT_TRUE(GetWindowLongW(picker_window(), GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
}

TEST_F(PickerWindowTest, AreasFillTheStageListAndNarrowTheRows) {
    EXPECT_EQ(
        combo_items(kPickerArea),
        (std::vector<std::wstring>{L"All destinations", L"Puzzles", L"Hub", L"Landings", L"Rooms",
                                   L"Earned checkpoints", L"Zikkar", L"Vasternum", L"Kelderix"}));
    // Index 8 is Kelderix, the last entry of the list above; 6 and 7 below are Zikkar and
    // Vasternum. The label at child 3 names what the stage list holds and changes with the area.
    choose(kPickerArea, 8);
    EXPECT_EQ(combo_items(kPickerStage),
              (std::vector<std::wstring>{L"All", L"Classic", L"Classic Extra", L"Remix",
                                         L"Remix Extra"}));
    EXPECT_EQ(text_of(children()[3]), L"Book");
    EXPECT_EQ(rows(), 272);
    EXPECT_EQ(text_of(children()[kCountLabel]), L"272 destinations");
    EXPECT_TRUE(IsWindowEnabled(item(kPickerStage)));

    choose(kPickerStage, 2);
    const int classic_extra = rows();
    EXPECT_GT(classic_extra, 0);
    EXPECT_LT(classic_extra, 272);

    // Stage 2 is still selected here, so finding 0 afterwards proves that changing the area resets
    // it.
    choose(kPickerArea, 6);
    EXPECT_EQ(text_of(children()[3]), L"Players");
    EXPECT_EQ(SendMessageW(item(kPickerStage), CB_GETCURSEL, 0, 0), 0) << "a new area: All";

    choose(kPickerArea, 7);
    // With nothing to choose but All, the stage list is disabled instead of hidden.
    EXPECT_EQ(combo_items(kPickerStage), std::vector<std::wstring>{L"All"});
    EXPECT_FALSE(IsWindowEnabled(item(kPickerStage)));
    EXPECT_EQ(rows(), 11);
    EXPECT_EQ(text_of(children()[3]), L"Stage / day");
}

TEST_F(PickerWindowTest, TheCountAndAnEmptyList) {
    search(L"20101");
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(row_text(0).rfind(L"20101\t", 0), 0u);
    EXPECT_EQ(text_of(children()[kCountLabel]), L"1 destination");
    EXPECT_TRUE(IsWindowEnabled(item(kPickerLoad)));

    // With no row left there is nothing to load, so the selection goes, Load is disabled and the
    // details box explains the empty list.
    search(L"no such destination");
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(text_of(children()[kCountLabel]), L"0 destinations");
    EXPECT_EQ(text_of(children()[kDetails]), L"No destinations match these filters.");
    EXPECT_FALSE(IsWindowEnabled(item(kPickerLoad)));
    EXPECT_EQ(SendMessageW(item(kPickerList), LB_GETCURSEL, 0, 0), LB_ERR);
}

TEST_F(PickerWindowTest, ASelectionSurvivesANewSearchAndTheMirrorFollows) {
    pick(10501);
    // The search still contains 10501 but may place it at another index, so the selection has to
    // follow the destination, not the row number.
    search(L"floor 1");
    const int row = static_cast<int>(SendMessageW(item(kPickerList), LB_GETCURSEL, 0, 0));
    ASSERT_GE(row, 0);
    EXPECT_EQ(row_text(row).rfind(L"10501\t", 0), 0u);
    EXPECT_EQ(SendMessageW(item(kPickerListMirror), CB_GETCURSEL, 0, 0), row);

    // The mirror is a hidden combo box with the same row order as the list. A choice in either one
    // must move the other, and this checks the second direction.
    SendMessageW(item(kPickerListMirror), CB_SETCURSEL, 0, 0);
    command(kPickerListMirror, CBN_SELCHANGE);
    EXPECT_EQ(SendMessageW(item(kPickerList), LB_GETCURSEL, 0, 0), 0);
    EXPECT_FALSE(visible(item(kPickerListMirror)));
}

TEST_F(PickerWindowTest, OptionRowsShowWhereTheRowCanUseThem) {
    RECT client{};
    GetClientRect(picker_window(), &client);
    pick(10101); // a story floor: standing and difficulty
    // The handles are fetched once and reused after the area changes, because the controls are
    // moved and hidden but not recreated.
    const std::vector<HWND> c = children();
    EXPECT_TRUE(visible(item(kPickerStanding)));
    EXPECT_TRUE(visible(c[kOptionLabel[0]]));
    EXPECT_TRUE(visible(item(kPickerDifficulty)));
    EXPECT_FALSE(visible(item(kPickerRoute))) << "the route list is empty";
    EXPECT_FALSE(visible(c[kOptionLabel[2]]));
    EXPECT_EQ(combo_items(kPickerStanding).front(), L"Keep earned state");
    EXPECT_EQ(combo_items(kPickerStanding).size(), 10u);
    EXPECT_EQ(
        combo_items(kPickerDifficulty),
        (std::vector<std::wstring>{L"Keep earned state", L"Hard", L"Normal", L"Easy", L"Assist"}));
    const RECT with_options = placement(c[kDetails]);
    const RECT list_with_options = placement(item(kPickerList));

    // pick() left 10101 in the search box, which would also filter the Kelderix rows.
    search(L"");
    choose(kPickerArea, 8);
    // A row is selected, so the options below are hidden because of what that row is and not
    // because nothing is chosen.
    ASSERT_GE(SendMessageW(item(kPickerList), LB_GETCURSEL, 0, 0), 0);
    for (int id : {kPickerStanding, kPickerDifficulty, kPickerRoute})
        EXPECT_FALSE(visible(item(id))) << id;
    EXPECT_TRUE(IsWindowEnabled(item(kPickerLoad)));
    const RECT without = placement(c[kDetails]);
    // Hiding the option rows frees 59 pixels: the details box moves down by that much and the
    // bottom of the list follows it.
    EXPECT_EQ(without.top - with_options.top, 59);
    EXPECT_EQ(placement(item(kPickerList)).bottom - list_with_options.bottom, 59);
}

struct StandingCase {
    // An index into the standing list. Entry 0 keeps the earned state, so it must yield flag 0 and
    // value 0; entry 5 overrides the standing with 128.
    int selection;
    uint32_t override_flag;
    uint32_t value;
};

TEST_F(PickerWindowTest, LoadingSubmitsTheChosenStandingAndCloses) {
    for (const StandingCase& c : {StandingCase{5, 1, 128}, StandingCase{0, 0, 0}}) {
        // Clears the request of the previous round, so that the status and overrides read below
        // come from this load. The window has to be reopened too, because an accepted load closes
        // it.
        reset_start_requests_for_test();
        if (!picker_window_open()) create_picker_window(owner_window());
        pick(10101);
        EXPECT_EQ(combo_item(kPickerStanding, 5), L"128 (native default)");
        choose(kPickerStanding, c.selection);
        choose(kPickerDifficulty, 3); // Easy
        SendMessageW(item(kPickerLoad), BM_CLICK, 0, 0);
        EXPECT_FALSE(picker_window_open()) << "an accepted load closes the window";
        DirectStartStatus status{};
        copy_start_status(&status);
        EXPECT_EQ(status.destination_id, 10101u);
        EXPECT_EQ(status.active, 1u) << "accepted, so the reserved word was -1";
        // Starting at 9, a value no case expects, reveals an output that was never written.
        uint32_t flag = 9, value = 9;
        active_standing_override(&flag, &value);
        EXPECT_EQ(flag, c.override_flag) << c.selection;
        EXPECT_EQ(value, c.value) << c.selection;
        int32_t difficulty = 9;
        EXPECT_EQ(active_difficulty_override(&difficulty), 1);
        // Easy is entry 3 in the list but is submitted as 2, one less, since entry 0 stands for
        // keeping the earned state.
        EXPECT_EQ(difficulty, 2);
    }
}

TEST_F(PickerWindowTest, TheStatusFollowsTheRequestWhileOpen) {
    pick(20101);
    MSG enter{item(kPickerList), WM_KEYDOWN, VK_RETURN, 0, 0, {}};
    EXPECT_TRUE(picker_dialog_filter(&enter)) << "Enter on the list loads";
    EXPECT_FALSE(picker_window_open());
    create_picker_window(owner_window());
    set_start_status(DirectStartState::Loading, "Loading the test stage");
    // The text changes on a timer, and timer messages arrive only through the message loop, so a
    // check without pumping would see the old status.
    EXPECT_TRUE(pump_until([] {
        return text_of(children()[kStatus]) == L"Loading the test stage";
    })) << "the status timer shows it";
}

TEST_F(PickerWindowTest, ControlsFollowTheLayoutAtEachDpi) {
    choose(kPickerArea, 8); // rows without option rows
    for (int dpi : {96, 144}) {
        if (dpi != 96) {
            // Plays the part of Windows, which sends a suggested rectangle along with the new DPI.
            // At 144 the size is 1170 by 975.
            RECT suggested{50, 40, 50 + MulDiv(780, dpi, 96), 40 + MulDiv(650, dpi, 96)};
            SendMessageW(picker_window(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                         reinterpret_cast<LPARAM>(&suggested));
        }
        RECT client{};
        GetClientRect(picker_window(), &client);
        // Takes the client size back to 96-DPI units, in which the layout below is written; s()
        // scales each figure up again. MulDiv rounds to the nearest integer, so at 144 a height of
        // 33 becomes 49.5 and then 50.
        const int W = MulDiv(client.right, 96, dpi);
        const int H = MulDiv(client.bottom, 96, dpi);
        const auto s = [dpi](int v) { return MulDiv(v, dpi, 96); };
        // The area and stage boxes share the width with a gap of 12. For W = 764 each is 358 wide,
        // the first at 18 and the second at 388. The list ends at H - 132, which leaves 7 above
        // the details box at H - 125.
        struct Expected {
            HWND control;
            int x, y, width, height; // height -1: a drop-down, whose box is its own
        } expected[] = {
            {children()[0], 18, 12, W - 36, 19},
            {item(kPickerSearch), 18, 29, W - 36, 33},
            {item(kPickerArea), 18, 93, (W - 48) / 2, -1},
            {item(kPickerStage), (W - 48) / 2 + 30, 93, W - 36 - (W - 48) / 2 - 12, -1},
            {item(kPickerLoad), W - 216, H - 50, 114, 34},
            {item(kPickerClose), W - 92, H - 50, 74, 34},
            {children()[kStatus], 18, H - 50, W - 248, 38},
            {item(kPickerList), 18, 155, W - 36, H - 125 - 162},
            {children()[kDetails], 18, H - 125, W - 36, 42},
        };
        for (const Expected& e : expected) {
            const RECT r = placement(e.control);
            EXPECT_EQ(r.left, s(e.x)) << dpi;
            EXPECT_EQ(r.top, s(e.y)) << dpi;
            EXPECT_EQ(r.right - r.left, s(e.width)) << dpi;
            if (e.height >= 0) {
                EXPECT_EQ(r.bottom - r.top, s(e.height)) << dpi;
            }
        }
        MINMAXINFO info{};
        SendMessageW(picker_window(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        EXPECT_EQ(info.ptMinTrackSize.x, s(500));
        EXPECT_EQ(info.ptMinTrackSize.y, s(490));
        const LOGFONTW font = [] {
            LOGFONTW f{};
            GetObjectW(reinterpret_cast<HFONT>(SendMessageW(item(kPickerList), WM_GETFONT, 0, 0)),
                       sizeof f, &f);
            return f;
        }();
        // A negative lfHeight asks for a character height instead of a cell height: -16 at 96 DPI
        // and -24 at 144.
        EXPECT_EQ(font.lfHeight, -s(16));
        EXPECT_STREQ(font.lfFaceName, L"Segoe UI");
    }
    // The window is shared, so it goes back to 96 DPI for the tests that follow. This message
    // carries no suggested rectangle.
    SendMessageW(picker_window(), WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
}

TEST_F(PickerWindowTest, ClosingWithholdsInputAndGivesTheGameItsCursorBack) {
    EXPECT_TRUE(input_suppressed());
    // Earlier closes may already have recorded a refresh; clearing it ties the one awaited below
    // to this close.
    cursor_wparam = 0;
    MSG escape{item(kPickerSearch), WM_KEYDOWN, VK_ESCAPE, 0, 0, {}};
    // Switched on only so that the close can be seen to switch it off.
    set_dev_menu_mode(true);
    EXPECT_TRUE(picker_dialog_filter(&escape));
    EXPECT_FALSE(picker_window_open());
    EXPECT_EQ(dev_menu_mode(), 0);
    EXPECT_TRUE(input_suppressed());
    now += 180;
    EXPECT_FALSE(input_suppressed());
    EXPECT_FALSE(picker_dialog_filter(&escape)) << "closed: the filter lets everything through";
    // The refresh is posted, not sent, so it reaches the owner only once messages are pumped.
    EXPECT_TRUE(pump_until([] { return cursor_wparam.load() != 0; }));
    EXPECT_EQ(cursor_wparam.load(), reinterpret_cast<WPARAM>(owner_window()));
    // In a WM_SETCURSOR the low word of lParam is the hit-test code and the high word the mouse
    // message that caused it.
    EXPECT_EQ(cursor_lparam.load(), LPARAM{0x2000001});

    create_picker_window(owner_window());
    SendMessageW(picker_window(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(picker_window_open());
    EXPECT_TRUE(IsWindow(picker_window())) << "closing only hides it";
    create_picker_window(owner_window());
    SendMessageW(item(kPickerClose), BM_CLICK, 0, 0);
    EXPECT_FALSE(picker_window_open());
}

TEST_F(PickerWindowTest, DownInTheSearchBoxAndEscapeReleases) {
    MSG down{item(kPickerSearch), WM_KEYDOWN, VK_DOWN, 0, 0, {}};
    EXPECT_TRUE(picker_dialog_filter(&down));
    // The release of Escape is taken as well, so the game does not get half of a key press.
    MSG escape_up{item(kPickerSearch), WM_KEYUP, VK_ESCAPE, 0, 0, {}};
    EXPECT_TRUE(picker_dialog_filter(&escape_up));
    MSG held{item(kPickerSearch), WM_KEYDOWN, VK_ESCAPE, kRepeat, 0, {}};
    EXPECT_TRUE(picker_dialog_filter(&held));
    EXPECT_TRUE(picker_window_open()) << "only a first press closes";
    EXPECT_FALSE(picker_dialog_filter(nullptr));
}

// The toggle key in a headless background run: it opens and closes the
// window once per press, and the character its press types is swallowed.
TEST_F(PickerWindowTest, TheToggleKeyTogglesOncePerPress) {
    // The fixture has opened the window, but the first toggle is meant to open it.
    close_picker_window();
    set_picker_surroundings_for_test(&kHeadlessBackground);
    HWND game = owner_window();
    LRESULT result = 1;
    // Hook and filter share one record of the toggle key. The press enters through the hook here,
    // while its echo, repeats and release go through the filter and are still matched to it.
    EXPECT_TRUE(picker_window_hook(game, WM_KEYDOWN, kPickerToggleKey, kToggleScan | 1, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(picker_window_open());
    // The character that translating the press would produce. It is swallowed only because a press
    // came just before it.
    MSG echo{game, WM_CHAR, '`', kToggleScan | 1, 0, {}};
    EXPECT_TRUE(picker_dialog_filter(&echo)) << "the echo of the press";
    MSG held{game, WM_KEYDOWN, kPickerToggleKey, kToggleScan | kRepeat, 0, {}};
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(picker_dialog_filter(&held));
    EXPECT_TRUE(picker_window_open()) << "held: one toggle";
    MSG up{game, WM_KEYUP, kPickerToggleKey, kToggleScan, 0, {}};
    EXPECT_TRUE(picker_dialog_filter(&up));
    // The release above ended the first press, so this one counts as new and closes the window.
    MSG press{game, WM_SYSKEYDOWN, kPickerToggleKey, kToggleScan, 0, {}};
    EXPECT_TRUE(picker_dialog_filter(&press)) << "with Alt it counts the same";
    EXPECT_FALSE(picker_window_open());
    // The result pointer may be null when the caller does not need the value.
    EXPECT_TRUE(picker_window_hook(game, WM_CHAR, '`', kToggleScan, nullptr)) << "its echo";
    EXPECT_TRUE(picker_window_hook(game, WM_KEYUP, kPickerToggleKey, kToggleScan, nullptr));

    // The same message as the echo above, but no press is waiting for one now, so it passes
    // through.
    EXPECT_FALSE(picker_window_hook(game, WM_CHAR, '`', kToggleScan, nullptr))
        << "a grave accent typed on its own is the game's";
    EXPECT_FALSE(picker_window_hook(game, WM_KEYDOWN, 'A', 0, nullptr));
    // Unlike the grave accent, a tilde needs no key press before it: each one toggles, so this
    // opens the window and the next closes it.
    EXPECT_TRUE(picker_window_hook(game, WM_CHAR, '~', 0, nullptr)) << "a tilde toggles";
    EXPECT_TRUE(picker_window_open());
    MSG tilde{game, WM_CHAR, '~', 0, 0, {}};
    EXPECT_TRUE(picker_dialog_filter(&tilde));
    EXPECT_FALSE(picker_window_open());
}

// What a child run reports: whether the toggle key went to the picker, with
// the real switches and the devmenu setting on.
TEST(PickerWindowChild, DISABLED_ToggleKeyWithTheseSwitches) {
    // The DISABLED_ prefix keeps this test out of ordinary runs; the parent test below starts it
    // by name in a process of its own.
    set_picker_surroundings_for_test(&kDevmenuOnly);
    const bool consumed =
        picker_window_hook(owner_window(), WM_KEYDOWN, kPickerToggleKey, kToggleScan, nullptr);
    // The parent searches the child's output for this exact text, so the two must change together.
    std::printf("toggle key consumed: %d\n", consumed ? 1 : 0);
    if (consumed) {
        EXPECT_TRUE(picker_window_open());
        // Unlike closing, this gives up the window itself, so picker_window() is null afterwards.
        destroy_picker_window();
        EXPECT_FALSE(picker_window_open());
        EXPECT_EQ(picker_window(), nullptr);
    }
    set_picker_surroundings_for_test(nullptr);
}

TEST(PickerWindowSwitches, OnlyExactlyOneHeadlessInABackgroundRunGivesTheToggleKey) {
    struct Case {
        const wchar_t* headless;
        const wchar_t* background;
        const char* expected;
    } cases[] = {
        {L"1", L"1", "toggle key consumed: 1"},
        {L"true", L"1", "toggle key consumed: 0"},
        {L"10", L"1", "toggle key consumed: 0"},
        {L"1", L"0", "toggle key consumed: 0"},
    };
    for (const Case& c : cases) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture_stdout;
        // The variables are set for a new process, so each case starts with its own switches and
        // this process keeps its environment.
        options.environment = {{L"NX_HEADLESS", c.headless},
                               {L"VORELIN_PERF_BACKGROUND", c.background}};
        const nx::test::ChildResult child = nx::test::run_this_test(
            L"PickerWindowChild.DISABLED_ToggleKeyWithTheseSwitches", options);
        // A failed expectation in the child makes its exit code nonzero, so its own checks count
        // here too.
        EXPECT_EQ(child.exit_code, 0u) << child.output;
        // The test framework prints its own lines as well, so the output is searched and not
        // compared whole.
        EXPECT_NE(child.output.find(c.expected), std::string::npos)
            << "NX_HEADLESS=" << std::string(c.headless, c.headless + wcslen(c.headless)) << ": "
            << child.output;
    }
}

} // namespace
