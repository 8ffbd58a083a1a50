// The in-game picker driven as the present pass drives it: keys and
// characters through the game window's hook, the pointer through a stand-in
// for the platform's queries, and every drawing call recorded.
#include "nx/dev/catalogue.h"
#include "nx/dev/dev_clock.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/overlay_picker.h"
#include "nx/dev/picker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nx::dev;

std::atomic<bool> devmenu{true};
// Time stands still unless a test moves it: reopen() and TearDown each add 1000, and nothing sets
// it back, so the clock never runs backwards from one test to the next.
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
// The table holds plain function pointers, so what they report has to live at namespace scope. The
// first entry follows devmenu; the other two always answer false.
constexpr PickerSurroundings kSurroundings{&devmenu_setting, &off, &off};

// The pointer the overlay reads: kinds 0..6 of the platform's raw queries.
std::atomic<uint32_t> pointer_values[7];
// As the tests use the kinds: 0 and 1 are x and y, 2 rises with every move, 3 with every click, 4
// tells whether the pointer is inside the picture, 5 is the wheel's running count and 6 rises with
// a right click. Counters are stepped, not set back, so one step stands for one event.
uint32_t pointer(uint32_t kind) {
    return kind < 7 ? pointer_values[kind].load() : 0;
}

// Keeps one line per drawing call, in drawing order, so a test can check both what was drawn and
// what lies on top.
struct Recorder {
    std::vector<std::string> calls;
};

void record_fill(void* context, float x, float y, float w, float h, uint32_t colour) {
    char line[128];
    // %g writes whole coordinates without decimals and others to six significant digits, so an
    // expected fraction has to be formatted with %g as well to compare equal.
    std::snprintf(line, sizeof line, "fill %g %g %g %g %08X", x, y, w, h, colour);
    static_cast<Recorder*>(context)->calls.push_back(line);
}

void record_text(void* context, float x, float y, float size, const char* text, uint32_t colour) {
    // Only the numbers pass through the fixed buffer. The text is appended as a string, so a long
    // title is recorded whole.
    char line[64];
    std::snprintf(line, sizeof line, "text %g %g %g %08X ", x, y, size, colour);
    static_cast<Recorder*>(context)->calls.push_back(std::string(line) + "\"" + text + "\"");
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// Compares whole lines, so position, size, colour and text must all agree. It says nothing about
// where in the frame the call came or how often.
bool has(const std::vector<std::string>& calls, const std::string& call) {
    for (const std::string& c : calls)
        if (c == call) return true;
    return false;
}

// The overlay's state outlives a single test, so SetUp puts it into a known state and TearDown
// empties what the test left behind. Each test starts with the overlay open, the built-in
// catalogue in place and no frame drawn yet.
struct Overlay : ::testing::Test {
    void SetUp() override {
        // The test's surroundings, clock and pointer go in before the resets and before
        // open_overlay(), so that the overlay never opens against the real ones.
        set_picker_surroundings_for_test(&kSurroundings);
        set_dev_clock_for_test(&test_clock);
        set_overlay_pointer_for_test(&pointer);
        replace_catalogue_for_test(nullptr, 0);
        reset_start_requests_for_test();
        reset_overlay_for_test();
        devmenu = true;
        for (auto& v : pointer_values) v = 0;
        // Outside the picture, so that no row or button is lit by hovering until a test moves the
        // pointer in.
        move_to(0, 0, false);
        open_overlay();
    }
    void TearDown() override {
        close_overlay();
        now += 1000;
        // Keys and characters that were queued but not yet taken by a frame would otherwise reach
        // the next test. next_overlay_char() gives 0 once its queue is empty.
        take_overlay_keys();
        while (next_overlay_char() != 0) {
        }
        // ARefusedLoadSaysSoAndAnAcceptedOneCloses turns this mode on; if it failed halfway, the
        // mode would stay on for later tests.
        set_dev_menu_mode(false);
        reset_start_requests_for_test();
        replace_catalogue_for_test(nullptr, 0);
        set_overlay_pointer_for_test(nullptr);
        set_dev_clock_for_test(nullptr);
        set_picker_surroundings_for_test(nullptr);
    }

    // One present pass into a fresh recorder. Queued keys, characters and pointer changes take
    // effect here, which is why the tests draw a frame between an input and the check of its
    // result.
    static std::vector<std::string> frame() {
        Recorder r;
        draw_overlay_picker(&r, &record_fill, &record_text);
        return r.calls;
    }
    // Also expects the hook to return true, so it fits only moments when the overlay should take
    // the key.
    static void key(WPARAM vk) {
        EXPECT_TRUE(picker_window_hook(nullptr, WM_KEYDOWN, vk, 0, nullptr));
    }
    // Sends plain ASCII, control characters such as "\b" included. Where char is signed, a byte
    // above 0x7F would widen to a huge WPARAM instead of its own value.
    static void type(std::string_view text) {
        for (char c : text)
            EXPECT_TRUE(picker_window_hook(nullptr, WM_CHAR, static_cast<WPARAM>(c), 0, nullptr));
    }
    static void move_to(int32_t x, int32_t y, bool inside = true) {
        pointer_values[0] = static_cast<uint32_t>(x);
        pointer_values[1] = static_cast<uint32_t>(y);
        // Steps even when the position stays the same, so that every call counts as a move.
        pointer_values[2] += 1;
        pointer_values[4] = inside ? 1 : 0;
    }
    // The move and the press reach the overlay in the same frame, so the press lands on the new
    // position. Two clicks need a frame between them to act one after the other.
    static void click(int32_t x, int32_t y) {
        move_to(x, y);
        pointer_values[3] += 1;
    }
    // Closes and opens again without a reset, so what the overlay remembers between openings, such
    // as the search text, is still there.
    static void reopen() {
        close_overlay();
        now += 1000;
        open_overlay();
    }
};

TEST(OverlayLabel, ShortensTitlesPastTheListWidth) {
    // A W weighs 28, so 35 of them make 980 and stay whole. Where the cut falls on a space or
    // dash, that character is dropped as well: 30 W, a space and 10 W become 30 W and the dots.
    const struct {
        std::string title, label;
    } cases[] = {
        // 36 x 28 passes 1,000 at byte 35; no break within reach.
        {std::string(40, 'W'), std::string(35, 'W') + "..."},
        {std::string(35, 'W'), std::string(35, 'W')},
        // The sum passes 1,000 at byte 36 here: a space 6 back of it or a
        // dash 11 back is where the cut goes, a dash 15 back is too far.
        {std::string(30, 'W') + " " + std::string(10, 'W'), std::string(30, 'W') + "..."},
        {std::string(25, 'W') + "-" + std::string(20, 'W'), std::string(25, 'W') + "..."},
        {std::string(21, 'W') + "-" + std::string(20, 'W'),
         std::string(21, 'W') + "-" + std::string(14, 'W') + "..."},
        // Continuation bytes are free: 34 two-byte letters weigh 1,020, and
        // the cut falls before the lead byte that passed the budget.
        {[] {
             std::string s;
             for (int i = 0; i < 34; ++i) s += "\xC3\xA9";
             return s;
         }(),
         [] {
             // The letters weigh 30 each, so 33 of them make 990 and still fit.
             std::string s;
             for (int i = 0; i < 33; ++i) s += "\xC3\xA9";
             return s + "...";
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(overlay_label(c.title), c.label) << c.title;
}

// Levels tab at program start: every level listed, the first (a story
// floor, with both overrides) selected, the pointer outside the picture.
constexpr const char* kLevelsGolden = R"(fill 0 0 1920 1080 00000080
fill 300 64 1320 952 19191BF8
text 352 80 37 FFFFFFFF "Levels"
text 522 80 37 BCB8BEFF "Cutscenes"
fill 340 133 160 4 FF3698FF
text 340 143 23 BCB8BEFF "Search"
fill 340 172 594 62 202020FF
fill 340 172 594 2 FFFFFFFF
fill 340 232 594 2 FFFFFFFF
fill 340 172 2 62 FFFFFFFF
fill 932 172 2 62 FFFFFFFF
text 357 187 28 FFFFFFFF "Name or destination ID"
text 950 143 23 BCB8BEFF "Area"
fill 950 172 301 62 202020FF
fill 950 172 301 2 FFFFFFFF
fill 950 232 301 2 FFFFFFFF
fill 950 172 2 62 FFFFFFFF
fill 1249 172 2 62 FFFFFFFF
text 967 187 28 FFFFFFFF "All areas"
text 1208 187 28 FFFFFFFF "v"
text 1267 143 23 BCB8BEFF "Stage / day"
fill 1267 172 313 62 202020FF
fill 1267 172 313 2 BCB8BEFF
fill 1267 232 313 2 BCB8BEFF
fill 1267 172 2 62 BCB8BEFF
fill 1578 172 2 62 BCB8BEFF
text 1284 187 28 BCB8BEFF "All"
text 1537 187 28 BCB8BEFF "v"
text 340 249 23 BCB8BEFF "LENGTH destinations"
fill 340 283 1240 460 202020FF
fill 340 283 1240 2 FFFFFFFF
fill 340 741 1240 2 FFFFFFFF
fill 340 283 2 460 FFFFFFFF
fill 1578 283 2 460 FFFFFFFF
fill 1572 293 2 440 777777FF
fill 1572 293 2 THUMB FF3698FF
fill 342 293 1226 55 FFFFFF20
text 360 303 29 FF3698FF "Stage 1 / Floor 1 - direct puzzle"
text 1414 305 25 FF3698FF "10101"
text 360 358 29 FFFFFFFF "Stage 2 / Floor 1 - direct puzzle"
text 1414 360 25 FFFFFFFF "10201"
text 360 413 29 FFFFFFFF "Stage 2 / Floor 2 - direct puzzle"
text 1414 415 25 FFFFFFFF "10202"
text 360 468 29 FFFFFFFF "Stage 2 / Floor 3 - direct puzzle"
text 1414 470 25 FFFFFFFF "10203"
text 360 523 29 FFFFFFFF "Stage 3 / Floor 1 - direct puzzle"
text 1414 525 25 FFFFFFFF "10301"
text 360 578 29 FFFFFFFF "Stage 3 / Floor 2 - direct puzzle"
text 1414 580 25 FFFFFFFF "10302"
text 360 633 29 FFFFFFFF "Stage 3 / Floor 3 - direct puzzle"
text 1414 635 25 FFFFFFFF "10303"
text 360 688 29 FFFFFFFF "Stage 4 / Floor 1 - direct puzzle"
text 1414 690 25 FFFFFFFF "10401"
text 340 767 23 BCB8BEFF "Standing"
fill 340 796 402 60 202020FF
fill 340 796 402 2 FFFFFFFF
fill 340 854 402 2 FFFFFFFF
fill 340 796 2 60 FFFFFFFF
fill 740 796 2 60 FFFFFFFF
text 357 811 28 FFFFFFFF "Keep earned"
text 699 811 28 FFFFFFFF "v"
text 762 767 23 BCB8BEFF "Difficulty"
fill 762 796 402 60 202020FF
fill 762 796 402 2 FFFFFFFF
fill 762 854 402 2 FFFFFFFF
fill 762 796 2 60 FFFFFFFF
fill 1162 796 2 60 FFFFFFFF
text 779 811 28 FFFFFFFF "Keep earned"
text 1121 811 28 FFFFFFFF "v"
text 340 889 24 BCB8BEFF "Loads use a temporary save until restart."
text 340 947 23 BCB8BEFF "Type to search   /   Enter to load   /   F8 to close"
fill 1140 925 182 65 202020FF
fill 1140 925 182 2 FFFFFFFF
fill 1140 988 182 2 FFFFFFFF
fill 1140 925 2 65 FFFFFFFF
fill 1320 925 2 65 FFFFFFFF
text 1166 941 30 FFFFFFFF "Close"
fill 1342 925 238 65 202020FF
fill 1342 925 238 2 FF3698FF
fill 1342 988 238 2 FF3698FF
fill 1342 925 2 65 FF3698FF
fill 1578 925 2 65 FF3698FF
text 1368 941 30 FF3698FF "Load map"
)";

TEST_F(Overlay, DrawsTheLevelsTabWithAStoryFloorSelected) {
    const std::vector<std::string> calls = frame();
    ASSERT_TRUE(overlay_open());
    const OverlaySnapshot s = overlay_snapshot_for_test();
    ASSERT_EQ(s.selected_id, 10101);
    // The golden picture shows eight full rows and a scroll bar, which holds only if more than
    // eight entries are listed.
    ASSERT_GT(s.listed, 8u);
    std::vector<std::string> expected;
    std::istringstream golden(kLevelsGolden);
    // LENGTH and THUMB depend on how many levels the built-in catalogue has, so they are filled in
    // here and the golden text survives a change to the catalogue.
    for (std::string line; std::getline(golden, line);) {
        if (auto at = line.find("LENGTH"); at != std::string::npos)
            line.replace(at, 6, std::to_string(s.listed));
        if (auto at = line.find("THUMB"); at != std::string::npos) {
            char t[32];
            // The track is 440 high and shows 8 rows, so the thumb is 440 x 8 / listed = 3520 /
            // listed. With 9 entries that would be 391.111.
            std::snprintf(t, sizeof t, "%g", 3520.0f / float(s.listed));
            line.replace(at, 5, t);
        }
        expected.push_back(line);
    }
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the size of
    // the first.
    ASSERT_EQ(calls.size(), expected.size()) << joined(calls);
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], expected[i]) << "call " << i;
}

TEST_F(Overlay, TheCutscenesTypeDropdownOpensBelowItsField) {
    frame();
    click(600, 100); // the Cutscenes tab
    frame();
    ASSERT_EQ(overlay_snapshot_for_test().tab, 1);
    click(1000, 200); // the type field
    frame();
    // With the pointer gone, the colours checked below come from focus and selection and not from
    // hovering.
    move_to(100, 100, false);
    const std::vector<std::string> calls = frame();
    const OverlaySnapshot s = overlay_snapshot_for_test();
    ASSERT_EQ(s.dropdown, OverlayFocus::Type);
    ASSERT_EQ(s.focus, OverlayFocus::Type);
    // The drop-down comes last, on top of everything.
    const std::vector<std::string> tail(calls.end() - 8, calls.end());
    // The box starts at the field's lower edge, 172 + 62 = 234, and is three options of 55 plus 10
    // above and below, 185 high. One fill, four edges and three texts make the eight calls.
    const std::vector<std::string> expected = {
        "fill 950 234 301 185 202020FF",       "fill 950 234 301 2 FFFFFFFF",
        "fill 950 417 301 2 FFFFFFFF",         "fill 950 234 2 185 FFFFFFFF",
        "fill 1249 234 2 185 FFFFFFFF",        "text 968 254 28 FF3698FF \"All cutscenes\"",
        "text 968 309 28 FFFFFFFF \"Movies\"", "text 968 364 28 FFFFFFFF \"In-game scenes\"",
    };
    EXPECT_EQ(tail, expected) << joined(calls);
    // The active tab's title is white and the other grey, the reverse of the golden picture, and
    // the underline has moved from x 340 to 510.
    EXPECT_TRUE(has(calls, "text 352 80 37 BCB8BEFF \"Levels\""));
    EXPECT_TRUE(has(calls, "text 522 80 37 FFFFFFFF \"Cutscenes\""));
    EXPECT_TRUE(has(calls, "fill 510 133 216 4 FF3698FF"));
    EXPECT_TRUE(has(calls, "text 950 143 23 BCB8BEFF \"Type\""));
    EXPECT_TRUE(has(calls, "fill 950 172 301 2 FF3698FF")) << "the focused field's border";
    EXPECT_TRUE(has(calls, "text 1267 143 23 BCB8BEFF \"Day\""));
    EXPECT_TRUE(has(calls, "text 1368 941 30 FF3698FF \"Play scene\""));
    EXPECT_TRUE(has(
        calls, "text 340 809 24 BCB8BEFF \"Play this 1:11 movie, then return to the main menu.\""))
        << "the first cutscene's description";
}

TEST_F(Overlay, AnEmptyListSaysSo) {
    frame();
    type("qqqzzz");
    const std::vector<std::string> calls = frame();
    ASSERT_EQ(overlay_snapshot_for_test().listed, 0u);
    // The backdrop, tabs and three fields take 28 calls, so index 28 is the count line. Index 29
    // is the message, drawn where the list's box would otherwise begin.
    const std::vector<std::string> middle(calls.begin() + 28, calls.begin() + 30);
    const std::vector<std::string> expected = {
        "text 340 249 23 BCB8BEFF \"0 destinations\"",
        "text 358 301 28 FFFFFFFF \"No matching destinations\"",
    };
    EXPECT_EQ(middle, expected) << joined(calls);
    EXPECT_TRUE(has(calls, "text 357 187 28 FF3698FF \"qqqzzz\"")) << "typing focuses the search";
    EXPECT_TRUE(has(calls, "text 1368 941 30 BCB8BEFF \"Load map\"")) << "nothing to load";
    EXPECT_FALSE(has(calls, "text 340 767 23 BCB8BEFF \"Standing\""));
    // 30 calls up to the message, 12 for the two buttons (a fill, four edges and a label each) and
    // two more. A leftover list row or override field would raise the count.
    EXPECT_EQ(calls.size(), 44u) << joined(calls);
}

TEST_F(Overlay, TheStandingDropdownOpensUpwards) {
    frame();
    click(500, 820);
    const std::vector<std::string> calls = frame();
    ASSERT_EQ(overlay_snapshot_for_test().dropdown, OverlayFocus::Standing);
    // Eight rows of 55 plus 20 make 460, and the field's top at 796 less 460 gives 336, so the box
    // ends where the field starts.
    EXPECT_TRUE(has(calls, "fill 340 336 402 460 202020FF")) << joined(calls);
    // Ten options in eight rows: a track and a thumb of 8 x 55 x 8 / 10.
    EXPECT_TRUE(has(calls, "fill 734 346 2 440 777777FF"));
    EXPECT_TRUE(has(calls, "fill 734 346 2 352 FF3698FF"));
    EXPECT_TRUE(has(calls, "text 358 356 28 FF3698FF \"Keep earned\""));
    // Page Down to the last option scrolls it into view; Enter chooses it.
    key(VK_NEXT);
    frame();
    key(VK_NEXT);
    // The second Page Down stops at the last option, index 9, instead of running past it or
    // wrapping round.
    const std::vector<std::string> scrolled = frame();
    EXPECT_EQ(overlay_snapshot_for_test().highlight, 9);
    EXPECT_EQ(overlay_snapshot_for_test().dropdown_scroll, 2);
    // Ten options in eight rows scroll by at most 2. At that end the thumb has moved the whole
    // spare length: 346 + (440 - 352) = 434.
    EXPECT_TRUE(has(scrolled, "fill 734 434 2 352 FF3698FF")) << joined(scrolled);
    key(VK_RETURN);
    frame();
    const OverlaySnapshot s = overlay_snapshot_for_test();
    // List as the value of dropdown means that no drop-down is open.
    EXPECT_EQ(s.dropdown, OverlayFocus::List);
    EXPECT_EQ(s.focus, OverlayFocus::List);
    // The snapshot gives the index of the chosen option, not the standing it stands for.
    EXPECT_EQ(s.standing, 9);
}

TEST_F(Overlay, TypingAfterAReopeningReplacesTheText) {
    frame();
    type("zikkar");
    frame();
    ASSERT_EQ(overlay_snapshot_for_test().search, "zikkar");
    reopen();
    frame();
    // The first character after a reopening replaces the remembered text as a whole: the result is
    // "1", not "zikkar1".
    type("1");
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().search, "1");
    EXPECT_GT(overlay_snapshot_for_test().listed, 1u);
    reopen();
    frame();
    type("\b");
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().search, "");
    // The search holds 80 characters, so the 81st is dropped and the text before it stays.
    type(std::string(81, 'x'));
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().search, std::string(80, 'x'));
    // There has been no reopening since the last typing, so the backspace takes one character and
    // the y goes on the end: 79 x and a y, 80 again.
    type("\by");
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().search, std::string(79, 'x') + "y");
}

TEST_F(Overlay, ATypedMovieIdLeavesTheLevelsTabForIt) {
    frame();
    click(600, 100);
    frame();
    click(1000, 200); // the cutscene type: down twice to "In-game scenes"
    // One frame per press, here and in the tests below, so that no step depends on how several
    // presses within one frame are handled.
    frame();
    key(VK_DOWN);
    frame();
    key(VK_DOWN);
    frame();
    key(VK_RETURN);
    frame();
    // This type hides movies. It stays set while the Levels tab is shown, so the typed id below
    // has to clear it for the movie to be listed.
    ASSERT_EQ(overlay_snapshot_for_test().cutscene_type, 2);
    click(400, 100); // back to Levels
    frame();
    ASSERT_EQ(overlay_snapshot_for_test().tab, 0);
    // The id is found although spaces surround it, and the search text keeps only the digits. The
    // jump changes the tab and sets the type back to 0, all cutscenes, but leaves the focus in the
    // search field.
    type(" 30000 ");
    frame();
    const OverlaySnapshot s = overlay_snapshot_for_test();
    EXPECT_EQ(s.tab, 1);
    EXPECT_EQ(s.cutscene_type, 0);
    EXPECT_EQ(s.search, "30000");
    EXPECT_EQ(s.listed, 1u);
    EXPECT_EQ(s.selected_id, 30000);
    EXPECT_EQ(s.focus, OverlayFocus::Search);
}

TEST_F(Overlay, AnUnavailableEventCannotBeLoaded) {
    frame();
    type("100045030");
    frame();
    ASSERT_EQ(overlay_snapshot_for_test().selected_id, 100045030);
    // Enter and the load button are two ways to the same load. Both must do nothing here: the
    // overlay stays open, no start is pending and, unlike a request that was made and refused, no
    // message appears.
    key(VK_RETURN);
    frame();
    click(1400, 950); // the load button
    frame();
    EXPECT_TRUE(overlay_open());
    EXPECT_EQ(start_pending(), 0);
    EXPECT_EQ(overlay_snapshot_for_test().message, "");
}

TEST_F(Overlay, TabSkipsWhatAKelderixFloorCannotChange) {
    frame();
    type("22001");
    frame();
    ASSERT_EQ(overlay_snapshot_for_test().selected_id, 22001);
    key(VK_DOWN); // from the search field to the list
    frame();
    ASSERT_EQ(overlay_snapshot_for_test().focus, OverlayFocus::List);
    // This floor offers neither standing nor difficulty, so Tab goes from the list past both
    // fields to Close and then to Load.
    key(VK_TAB);
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().focus, OverlayFocus::Close);
    key(VK_TAB);
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().focus, OverlayFocus::Load);
}

TEST_F(Overlay, PageDownOverNineEntriesScrollsByOne) {
    // Static because the rows point at the titles and the catalogue is put back only in TearDown,
    // after this function's locals would be gone.
    static char titles[9][16];
    static CatalogueRow rows[9];
    for (int i = 0; i < 9; ++i) {
        std::snprintf(titles[i], sizeof titles[i], "Floor %d", i);
        rows[i] = {10101 + i, 1, kStartable, -1, 1, 1, i, titles[i], "", nullptr, nullptr, nullptr};
    }
    replace_catalogue_for_test(rows, 9);
    // Makes the overlay start over, so that the next frame lists the nine rows and not the
    // built-in levels.
    reset_overlay_for_test();
    frame();
    ASSERT_EQ(overlay_snapshot_for_test().listed, 9u);
    key(VK_NEXT);
    const std::vector<std::string> calls = frame();
    // From row 0 a page of eight lands on index 8, the last. Eight rows are visible, so a scroll
    // of 9 - 8 = 1 brings it into view.
    EXPECT_EQ(overlay_snapshot_for_test().selection, 8);
    EXPECT_EQ(overlay_snapshot_for_test().scroll, 1);
    // The thumb sits at the track's end: 293 + 1 x (440 - 3520 / 9) / 1.
    char thumb[64];
    const float t = 3520.0f / 9;
    // The thumb is 391.111 long and starts at 293 + 48.8889 = 341.889. Using %g here gives the
    // same digits as record_fill.
    std::snprintf(thumb, sizeof thumb, "fill 1572 %g 2 %g FF3698FF", 293 + (440 - t), t);
    EXPECT_TRUE(has(calls, thumb)) << joined(calls);
    // The last of the eight visible rows: 303 + 7 x 55 = 688.
    EXPECT_TRUE(has(calls, "text 360 688 29 FF3698FF \"Floor 8\""));
}

TEST_F(Overlay, TheWheelScrollsTheListBothWays) {
    frame();
    // The pointer has to be over the list for the wheel to scroll it.
    move_to(700, 400);
    frame();
    pointer_values[5] = static_cast<uint32_t>(-3); // three notches towards the user
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().scroll, 3);
    // The wheel value is a running count, so going from -3 back to 0 is three notches up and
    // undoes the scroll.
    pointer_values[5] = 0;
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().scroll, 0);
    // A counter that wraps still gives its small step.
    pointer_values[5] = 0x7FFFFFFF;
    reopen();
    frame();
    // The unsigned difference 0x80000001 - 0x7FFFFFFF is 2, although the two values have opposite
    // signs when read as signed.
    pointer_values[5] = 0x80000001u;
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().scroll, 0) << "two notches up from the top";
    // 0x7FFFFFFE - 0x80000001 wraps to 0xFFFFFFFD, which is -3 as a signed step, so the list moves
    // down three rows.
    pointer_values[5] = 0x7FFFFFFEu;
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().scroll, 3);
}

TEST_F(Overlay, EscapeClosesTheDropdownThenTheOverlay) {
    frame();
    click(1000, 200);
    frame();
    ASSERT_EQ(overlay_snapshot_for_test().dropdown, OverlayFocus::Type);
    key(VK_ESCAPE);
    frame();
    EXPECT_TRUE(overlay_open());
    EXPECT_EQ(overlay_snapshot_for_test().dropdown, OverlayFocus::List);
    pointer_values[6] += 1; // a right click inside the picture
    // The click is handled before drawing, so the very frame that takes it is already empty.
    EXPECT_TRUE(frame().empty()) << "a closed overlay draws nothing";
    EXPECT_FALSE(overlay_open());
}

TEST_F(Overlay, ARefusedLoadSaysSoAndAnAcceptedOneCloses) {
    // Turned on so that the end of the test can show that an accepted load turns it off again.
    set_dev_menu_mode(true);
    frame(); // the entries come from the built-in catalogue
    // The catalogue no longer knows the destination: the request is refused.
    static CatalogueRow other = {99999, 1,       kStartable, -1,      1,       1,
                                 1,     "Other", "",         nullptr, nullptr, nullptr};
    // The overlay keeps the entries it built in the frame above, so 10101 is still selected while
    // the catalogue now holds only 99999.
    replace_catalogue_for_test(&other, 1);
    key(VK_RETURN);
    const std::vector<std::string> calls = frame();
    EXPECT_TRUE(overlay_open());
    EXPECT_TRUE(has(calls, "text 340 889 24 BCB8BEFF \"This destination could not be loaded.\""))
        << joined(calls);
    type("1"); // the rebuild clears it
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().message, "");
    replace_catalogue_for_test(nullptr, 0);
    // The id 10101 contains the typed 1, so the entry stayed listed and selected, and the same
    // request now succeeds against the restored catalogue.
    key(VK_RETURN); // focus is on the search field: it loads too
    EXPECT_TRUE(frame().empty());
    EXPECT_FALSE(overlay_open());
    EXPECT_EQ(dev_menu_mode(), 0);
    DirectStartStatus status{};
    copy_start_status(&status);
    EXPECT_EQ(status.active, 1u);
    EXPECT_EQ(status.destination_id, 10101u);
}

TEST_F(Overlay, ChosenOverridesGoIntoTheRequest) {
    frame();
    click(500, 820); // standing: the fifth option, 96
    frame();
    for (int i = 0; i < 4; ++i) {
        key(VK_DOWN);
        frame();
    }
    key(VK_RETURN);
    frame();
    click(900, 820); // difficulty: "Easy"
    frame();
    for (int i = 0; i < 3; ++i) {
        key(VK_DOWN);
        frame();
    }
    key(VK_RETURN);
    frame();
    ASSERT_EQ(overlay_snapshot_for_test().difficulty, 3);
    click(1400, 950);
    frame();
    EXPECT_FALSE(overlay_open());
    int32_t difficulty = 0;
    uint32_t flag = 0, value = 0;
    ASSERT_EQ(active_difficulty_override(&difficulty), 1);
    // Option 0 is "Keep earned", so the option at index 3 goes into the request as difficulty 2.
    EXPECT_EQ(difficulty, 2);
    ASSERT_EQ(active_standing_override(&flag, &value), 1);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(value, 96u);
}

// Finds the first call that starts with the prefix, for rows whose title depends on the catalogue.
// An empty result means no such call was drawn.
std::string call_at(const std::vector<std::string>& calls, const std::string& prefix) {
    for (const std::string& c : calls)
        if (c.rfind(prefix, 0) == 0) return c;
    return {};
}

TEST_F(Overlay, ThePointerWorksTheDropdownAndTheList) {
    frame();
    click(1000, 200); // the area drop-down: nine options in eight rows from y 244
    frame();
    // y 359 lies in the third visible row, index 2 before the scroll. Move and wheel arrive in one
    // frame, and the one-row scroll is applied before the row under the pointer is worked out,
    // giving 3.
    move_to(1000, 244 + 55 * 2 + 5); // over its third row
    pointer_values[5] = static_cast<uint32_t>(-1);
    frame();
    OverlaySnapshot s = overlay_snapshot_for_test();
    ASSERT_EQ(s.dropdown, OverlayFocus::Type);
    EXPECT_EQ(s.dropdown_scroll, 1);
    EXPECT_EQ(s.highlight, 3) << "the option under the pointer after the scroll";
    click(1000, 244 + 55 * 2 + 5);
    frame();
    s = overlay_snapshot_for_test();
    EXPECT_EQ(s.dropdown, OverlayFocus::List);
    EXPECT_EQ(s.focus, OverlayFocus::List);
    EXPECT_EQ(s.area, 3);
    ASSERT_GT(s.listed, 2u);

    click(700, 293 + 55 + 10); // the list's second row
    frame();
    EXPECT_EQ(overlay_snapshot_for_test().selection, 1);
    move_to(700, 293 + 110 + 10); // hovering the third lights it too
    const std::vector<std::string> calls = frame();
    // The third row is lit by the pointer, the second because it is selected, and the first is
    // plain again.
    EXPECT_NE(call_at(calls, "text 360 413 29 FF3698FF "), "") << joined(calls);
    EXPECT_NE(call_at(calls, "text 360 358 29 FF3698FF "), "");
    EXPECT_NE(call_at(calls, "text 360 303 29 FFFFFFFF "), "");

    click(1000, 200);
    frame();
    ASSERT_EQ(overlay_snapshot_for_test().dropdown, OverlayFocus::Type);
    click(1500, 880); // away from its rows: it closes, nothing else happens
    frame();
    s = overlay_snapshot_for_test();
    EXPECT_EQ(s.dropdown, OverlayFocus::List);
    EXPECT_EQ(s.area, 3);
    EXPECT_EQ(s.selection, 1);
    EXPECT_TRUE(overlay_open());
}

// The present thread draws every frame while the window thread types and
// presses, and a third thread reads the routing's edges and suppression:
// nothing deadlocks and every queued character is taken exactly once.
TEST_F(Overlay, DrawingTypingAndPollingTogether) {
    frame();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> queued{0};
    std::thread present([&] {
        Recorder r;
        while (!done.load()) {
            r.calls.clear();
            draw_overlay_picker(&r, &record_fill, &record_text);
        }
    });
    std::thread poller([&] {
        uint32_t bits = 0;
        while (!done.load()) {
            // Flipping the bit on every pass reads as Down being pressed and let go in turn, so
            // there are edges to find all the time.
            overlay_direction_edges(bits ^= kOverlayDown);
            EXPECT_TRUE(input_suppressed());
        }
    });
    for (int i = 0; i < 10000; ++i) {
        if (i % 4 == 3) {
            // Every fourth message is a key, Down and Up in turn, so keys and characters are mixed
            // on the window's side.
            picker_window_hook(nullptr, WM_KEYDOWN, i % 8 == 3 ? VK_DOWN : VK_UP, 0, nullptr);
            continue;
        }
        // Keep the queue below its limit, so that no character is dropped.
        while (queued.load() - overlay_snapshot_for_test().typed >= kOverlayCharQueueLimit - 1)
            std::this_thread::yield();
        // Every character sent is nonzero, backspaces (8) included, so the 0 read at the end can
        // only mean an empty queue.
        picker_window_hook(nullptr, WM_CHAR, i % 3 == 0 ? 8 : 'a' + i % 26, 0, nullptr);
        // Counted before this thread tests the limit again, so typed cannot be ahead of queued
        // there and the unsigned difference does not wrap.
        queued += 1;
    }
    while (overlay_snapshot_for_test().typed < queued.load()) std::this_thread::yield();
    // The threads stop only after the last queued character was counted as taken; stopping the
    // drawing thread earlier would leave nobody to empty the queue.
    done = true;
    present.join();
    poller.join();
    EXPECT_EQ(overlay_snapshot_for_test().typed, queued.load());
    EXPECT_EQ(next_overlay_char(), 0u);
    EXPECT_TRUE(overlay_open());
}

} // namespace
