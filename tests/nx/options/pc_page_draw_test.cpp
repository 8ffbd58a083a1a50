// The PC page's drawing and the host's changes in the game's page drawing,
// against the fake game's page: the call lists are written from the page's
// coordinates, one line per sprite, text or button draw.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "nx/options/guest_words.h"
#include "nx/options/page_draw_patches.h"
#include "nx/options/pc_page.h"
#include "nx/options/pc_page_draw.h"
#include "nx/options/pc_page_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;
using Lines = std::vector<std::string>;

// Widths given to the page look for prompts 0, 1 and 2. The expected prompt positions further down
// depend on them: each width divided by 1.5, plus a gap of 58, separates one button from the next,
// so 45 puts the second at 1176 - 58 - 30 = 1088 and 90 puts the third at 1088 - 58 - 60 = 970.
constexpr float kWidths[3] = {60, 45, 90};

// Drives the drawing over a fake page and compares what was recorded as lines of text. A test sets
// the tab, phase and focus, feeds setting values through read_of, then takes one frame: host_frame
// calls pc_page_texts directly, page_frame runs the whole main step. Both return the draws in call
// order, so a comparison with a full list also checks which draw lies on top of which.
class PcPageDraw : public ::testing::Test {
protected:
    // The order matters: the fakes are reset before the page words are written, and the main step
    // runs with step 2 before the look and tab are set, so that the page exists when the test
    // begins. The last clear drops the draws of that opening step.
    void SetUp() override {
        fk::reset();
        fk::reset_page();
        fk::page_word(kPageContext) = 0;
        fk::page_word(kPageStep) = 2;
        fk::run_main_step();
        // Fade 200 at half strength: alpha 100 (0x64) in every colour below.
        fk::set_page_look(200, 0.5f, 0, kWidths);
        show(1, 4);
        fk::calls().clear();
    }
    // The page state is one object shared by the whole process, so it is put back to its defaults
    // here; otherwise an open editor or a focused row would carry over into the next test.
    void TearDown() override {
        pc_page_state() = {};
        fk::uninstall();
    }
    // The page on `tab` in `phase`, the input step having seen the tab.
    static void show(uint32_t tab, uint32_t phase) {
        // Writing last_tab along with the tab keeps a later page_frame from treating this as a tab
        // change, which would move the focus to the first host row and undo what the test has set.
        // A test that wants the change sets last_tab back itself.
        fk::page_word(kPageTab) = tab;
        fk::page_word(kPagePhase) = phase;
        pc_page_state().last_tab = static_cast<int32_t>(tab);
    }
    // Gives a reference into the table that answers the host's setting reads, so a test can assign
    // the value a code will return. The drawing picks up a new value on its next frame.
    static int64_t& read_of(uint32_t code) { return fk::page_script().reads[code]; }
    // One frame of the host's drawing alone.
    static Lines host_frame() {
        // Clearing first limits the result to this frame. The phase, fade and focus are taken from
        // whatever the test has set, and the game's own drawing does not run, so nothing but host
        // draws can appear.
        fk::calls().clear();
        pc_page_texts(&fk::caller(), fk::kPcPage);
        return fk::drawn_calls();
    }
    // One running frame of the page's main step: the game's drawing, then
    // the host's.
    static Lines page_frame() {
        fk::calls().clear();
        fk::run_main_step();
        return fk::drawn_calls();
    }
    // Keeps the lines that begin with the prefix, in their original order; rfind with position 0
    // matches at the start and nowhere else. A prefix may stop before the colour or position when
    // a test does not care about them.
    static Lines starting(const Lines& lines, const std::string& prefix) {
        Lines out;
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    // Focuses a host row of the Display tab, block 2, with the list unscrolled. Codes 0 to 4
    // supply the values of rows 0 to 4, which the drawing turns into names: 2 becomes "60 FPS", 0
    // "Windowed", 3 "1440p", 1 "FXAA" and 4 "Match".
    static void focus_display(int32_t row) {
        PcPageState& s = pc_page_state();
        s.focus_block = 2;
        s.cursor_row = row;
        s.first_row = 0;
        read_of(0) = 2;
        read_of(1) = 0;
        read_of(2) = 3;
        read_of(3) = 1;
        read_of(4) = 4;
    }
};

// Rows are 93 screen units apart, which is 62 menu units times 1.5, so row 2 sits at 211.5 + 2 *
// 93 = 397.5. The focus recolours the value of that row and leaves its label white; the help line
// comes last.
TEST_F(PcPageDraw, DisplayTabWithRowTwoFocused) {
    focus_display(2);
    EXPECT_EQ(host_frame(), (Lines{
                                R"(text "Frame-rate Limit" 0xffffff64 322 211.5 1)",
                                R"(text "60 FPS" 0xffffff64 740 211.5 1)",
                                R"(text "Display Mode" 0xffffff64 322 304.5 1)",
                                R"(text "Windowed" 0xffffff64 740 304.5 1)",
                                R"(text "Resolution" 0xffffff64 322 397.5 1)",
                                R"(text "1440p" 0xff369864 740 397.5 1)",
                                R"(text "Anti-aliasing" 0xffffff64 322 490.5 1)",
                                R"(text "FXAA" 0xffffff64 740 490.5 1)",
                                R"(text "FMV Interpolation" 0xffffff64 322 583.5 1)",
                                R"(text "Match" 0xffffff64 740 583.5 1)",
                                R"(text "Use Left or Right to change the selected setting." )"
                                R"(0xffffff64 247 915 1)",
                            }));
}

// In phase 2 the Display tab reads its entry fade and entry scroll in place of the page's usual
// fields. A scroll of -20 moves each line up by 30, from 211.5 to 181.5 for the first row and from
// 915 to 885 for the help. Had the page scroll of 40 been used, the first row would be at 271.5.
TEST_F(PcPageDraw, DisplayTabFadingInUsesItsOwnFadeAndScroll) {
    focus_display(2);
    show(1, 2);
    write<uint8_t>(fk::kPcPage + kPageEntryFade, 128); // x 0.5: alpha 64 (0x40)
    write<float>(fk::kPcPage + kPageEntryScroll, -20); // -30 screen units
    write<float>(fk::kPcPage + kPageScroll, 40);       // not this phase's
    EXPECT_EQ(host_frame(), (Lines{
                                R"(text "Frame-rate Limit" 0xffffff40 322 181.5 1)",
                                R"(text "60 FPS" 0xffffff40 740 181.5 1)",
                                R"(text "Display Mode" 0xffffff40 322 274.5 1)",
                                R"(text "Windowed" 0xffffff40 740 274.5 1)",
                                R"(text "Resolution" 0xffffff40 322 367.5 1)",
                                R"(text "1440p" 0xff369840 740 367.5 1)",
                                R"(text "Anti-aliasing" 0xffffff40 322 460.5 1)",
                                R"(text "FXAA" 0xffffff40 740 460.5 1)",
                                R"(text "FMV Interpolation" 0xffffff40 322 553.5 1)",
                                R"(text "Match" 0xffffff40 740 553.5 1)",
                                R"(text "Use Left or Right to change the selected setting." )"
                                R"(0xffffff40 247 885 1)",
                            }));
    // Faded out: nothing at all.
    write<uint8_t>(fk::kPcPage + kPageEntryFade, 1);
    // The fade field is 1 here and not 0: at half strength it comes to 0.5, less than one step of
    // alpha. The drawing therefore has to stop on the resulting alpha, as a test of the raw field
    // for zero would still let it draw.
    EXPECT_TRUE(host_frame().empty());
}

// A value index beyond a row's names must cost that row its value text and nothing more. Index 5
// is given to all five rows but has a name in two of them, so the other three show a bare label,
// and the total of 8 shows that no stray text took the place of a value.
TEST_F(PcPageDraw, DisplayValueIndexFiveOnRowsWithoutOneDrawsNoValue) {
    focus_display(0);
    for (uint32_t row = 0; row < 5; ++row) read_of(row) = 5;
    const Lines lines = host_frame();
    EXPECT_EQ(starting(lines, R"(text "Unlimited")").size(), 1u);
    EXPECT_EQ(starting(lines, R"(text "Desktop")").size(), 1u);
    EXPECT_EQ(lines.size(), 5u + 2u + 1u); // five labels, two values, the help
}

// Each step adds or removes one condition to show which text wins. An apply in flight, code 33,
// outranks the message set by the host, and keep_dialog suppresses the applying text. With the
// focus back on the game's rows no help is left, so the 10 lines are five labels and five values.
TEST_F(PcPageDraw, DisplayHelpLineByPriority) {
    focus_display(0);
    PcPageState& s = pc_page_state();
    s.message = "Custom.";
    EXPECT_EQ(starting(host_frame(), "text \"Custom.\"").size(), 1u);
    read_of(33) = 1;
    EXPECT_EQ(starting(host_frame(), "text \"Applying display changes...\"").size(), 1u);
    s.keep_dialog = 1;
    EXPECT_TRUE(starting(host_frame(), "text \"Applying").empty());
    s.keep_dialog = 0;
    read_of(33) = 0;
    s.message = nullptr;
    s.focus_block = 0; // the game's rows: no help
    EXPECT_EQ(host_frame().size(), 10u);
}

// The choices are Auto, Keyboard & Mouse and then the devices, so value 3 names "Pad B" and three
// devices make 5 choices. device_list_open holds the player index plus one, hence 2 for the second
// player. With device_first at 1 the list starts at "Keyboard & Mouse", and cursor 3 lights its
// third visible line.
TEST_F(PcPageDraw, ControlsTabWithPlayerTwosListOpenOverThreeDevices) {
    show(2, 4);
    fk::page_script().devices = {"Pad A", "Pad B", "Pad C"};
    read_of(110) = 3;
    read_of(108) = 0;
    read_of(109) = 3;
    PcPageState& s = pc_page_state();
    s.focus_block = 3;
    s.selected_player = 1;
    s.cursor_row = 0;
    s.device_list_open = 2;
    s.device_first = 1;
    s.device_cursor = 3;
    // The scroll bar follows from the list: three lines of 55 give a track of 165 from y 738. The
    // thumb covers 3/5 of it, scale 1.65 against 2.75, and starts 1/5 down, at 738 + 33 = 771.
    // Player 2's "Config Bindings" at 774.5 is missing because the open list covers that spot;
    // player 1's is still drawn. The second column is the first one moved right by 708.
    EXPECT_EQ(host_frame(), (Lines{
                                "sprite 29 0xffffff64 302 660 1.38889 0.033333",
                                "sprite 29 0xffffff64 302 726 1.38889 0.033333",
                                "sprite 29 0xffffff64 302 660 0.0042735 1.13333",
                                "sprite 29 0xffffff64 950 660 0.0042735 1.13333",
                                R"(text "Player 1" 0xffffff64 322 631.5 1)",
                                R"(text "Auto" 0xffffff64 322 681.5 0.85)",
                                R"(text "v" 0xffffff64 892 681.5 1)",
                                R"(text "Config Bindings" 0xffffff64 322 774.5 1)",
                                "sprite 29 0xffffff64 1010 660 1.38889 0.033333",
                                "sprite 29 0xffffff64 1010 726 1.38889 0.033333",
                                "sprite 29 0xffffff64 1010 660 0.0042735 1.13333",
                                "sprite 29 0xffffff64 1658 660 0.0042735 1.13333",
                                R"(text "Player 2" 0xffffff64 1030 631.5 1)",
                                R"(text "Pad B" 0xff369864 1030 681.5 0.85)",
                                R"(text "v" 0xffffff64 1600 681.5 1)",
                                // The list: 5 choices, 3 fit under an unscrolled page.
                                "sprite 29 0x20202064 1010 728 1.38889 3.08333",
                                "sprite 29 0xffffff64 1010 728 1.38889 0.033333",
                                "sprite 29 0xffffff64 1010 911 1.38889 0.033333",
                                "sprite 29 0xffffff64 1010 728 0.0042735 3.08333",
                                "sprite 29 0xffffff64 1658 728 0.0042735 3.08333",
                                "sprite 29 0x77777764 1652 738 0.0042735 2.75",
                                "sprite 29 0xff369864 1652 771 0.0042735 1.65",
                                R"(text "Keyboard & Mouse" 0xffffff64 1030 750 0.85)",
                                R"(text "Pad A" 0xffffff64 1030 805 0.85)",
                                R"(text "Pad B" 0xff369864 1030 860 0.85)",
                            }));
}

// The help text depends on the row within block 3: row 0 is the device and row 1 the bindings. The
// prefix with x 322 ties the highlight to the first player's column, since the same label is drawn
// for the second player at 1030.
TEST_F(PcPageDraw, ControlsTabHelpFollowsTheFocusedRow) {
    show(2, 4);
    PcPageState& s = pc_page_state();
    s.focus_block = 3;
    s.cursor_row = 1;
    const Lines lines = host_frame();
    EXPECT_EQ(starting(lines, R"(text "Config Bindings" 0xff369864 322)").size(), 1u);
    EXPECT_EQ(starting(lines, R"(text "Confirm to configure this player's controls." )"
                              R"(0xffffff64 247 915 1)")
                  .size(),
              1u);
    s.cursor_row = 0;
    EXPECT_EQ(starting(host_frame(), R"(text "Select this player's input device.")").size(), 1u);
}

// Three kinds of highlight meet here. "Xbox" is lit because code 115 reads 1, "Remix" because the
// pointer is over it, and item 0 has visibility 1, which halves its alpha from 0x64 to 0x32. The
// host's block sits below the two game items, 140 units each: 211.5 + 2 * 140 = 491.5.
TEST_F(PcPageDraw, PromptsTabWithItemZeroDimmedAndStyleHovered) {
    show(0, 4);
    item_visibility(0, 0) = 1;
    read_of(115) = 1;
    pc_page_state().focus_block = 1;
    fk::point(700, 430);
    EXPECT_EQ(host_frame(), (Lines{
                                R"(text "Button Prompts" 0xffffff64 322 491.5 1)",
                                R"(text "Auto" 0xffffff64 740 491.5 1)",
                                R"(text "Xbox" 0xff369864 880 491.5 1)",
                                R"(text "Switch" 0xffffff64 1020 491.5 1)",
                                R"(text "PS4" 0xffffff64 1160 491.5 1)",
                                R"(text "PS5" 0xffffff64 1300 491.5 1)",
                                R"(text "/" 0xffffff64 840 491.5 1)",
                                R"(text "/" 0xffffff64 980 491.5 1)",
                                R"(text "/" 0xffffff64 1120 491.5 1)",
                                R"(text "/" 0xffffff64 1260 491.5 1)",
                                R"(text "Assist" 0xffffff32 388 281.5 1)",
                                R"(text "Easy" 0xffffff32 640 281.5 1)",
                                R"(text "Normal" 0xffffff32 860 281.5 1)",
                                R"(text "Hard" 0xffffff32 1118 281.5 1)",
                                R"(text "Classic" 0xffffff64 415 421.5 1)",
                                R"(text "Remix" 0xff369864 662 421.5 1)",
                                R"(text "Gamepad icons only. Auto follows the active controller." )"
                                R"(0xffffff64 247 915 1)",
                            }));
    // Hidden items draw nothing and take their rows away.
    item_visibility(0, 0) = 2;
    // With both items hidden by visibility 2, the two steps of 140 are gone and the block moves up
    // from 491.5 to 211.5. Hidden differs from dimmed in this way: a dimmed item keeps its place.
    item_visibility(1, 0) = 2;
    const Lines lines = host_frame();
    EXPECT_EQ(lines.front(), R"(text "Button Prompts" 0xffffff64 322 211.5 1)");
    EXPECT_TRUE(starting(lines, R"(text "Assist")").empty());
    EXPECT_TRUE(starting(lines, R"(text "Remix")").empty());
}

// The tab alone draws nothing from the host; its help needs focus block 5 as well. The block is
// left at 5 when the context becomes 6, which shows that the context suppresses the line even with
// the focus still there.
TEST_F(PcPageDraw, SubtitlesHelpOnTabFourOnlyWithItsFocus) {
    show(4, 4);
    EXPECT_TRUE(host_frame().empty());
    pc_page_state().focus_block = 5;
    EXPECT_EQ(host_frame(),
              (Lines{R"(text "Toggle the display of subtitles." 0xffffff64 247 915 1)"}));
    fk::page_word(kPageContext) = 6;
    EXPECT_TRUE(host_frame().empty());
}

// The editor's call list, from the page's coordinates: keyboard rows
// `first`.. and controller rows 0 to 7, the cursor on keyboard row `cursor`.
Lines editor_lines(uint32_t first, uint32_t cursor, uint32_t button, uint32_t icon,
                   const std::string& status) {
    // Names of the 17 keyboard rows in display order. They share their index with kKeyboardActions
    // below, so a row added to one table has to be added to the other, and the row limit of the
    // loop and the 16 in the mark formula change with them.
    static const char* const kKeyboard[17] = {"Movement",
                                              "Grab / Talk / Select",
                                              "Drop / Cancel",
                                              "Open Phone / Apply",
                                              "Use Item / Sip Drink",
                                              "Left Stick Press",
                                              "Right Stick Press",
                                              "Undo / Previous Tab",
                                              "Autoplay / Next Tab",
                                              "Left Trigger Action",
                                              "Right Trigger Action",
                                              "Pause / Menu",
                                              "View / Select",
                                              "Grab / Select (Mouse)",
                                              "Cancel (Mouse)",
                                              "Confirm (Alternate)",
                                              "Reset Keyboard & Mouse"};
    // Action numbers are not the row numbers: rows 13 to 15 use 20, 21 and 26. The two negative
    // entries are local markers, -1 for the movement row, which shows "WASD", and -2 for the reset
    // row, which has no value text at all.
    static const int kKeyboardActions[17] = {-1, 0, 1,  2,  3,  4,  5,  6, 7,
                                             8,  9, 10, 11, 20, 21, 26, -2};
    static const char* const kController[8] = {
        "Swap Sticks",          "Grab / Talk / Select", "Drop / Cancel",     "Open Phone / Apply",
        "Use Item / Sip Drink", "Left Stick Press",     "Right Stick Press", "Undo / Previous Tab"};
    // The draws are compared as text, so numbers must be printed as the fake prints them. "%g"
    // keeps six significant digits and drops trailing zeros, so 337.0 becomes "337" and 994.5
    // stays as it is.
    auto num = [](float f) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", static_cast<double>(f));
        return std::string(b);
    };
    auto colour = [](uint32_t c) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%08x", c);
        return std::string(b);
    };
    Lines out{R"(text "Player 1: Keyboard & Mouse" 0xffffff64 360 190 1)",
              R"(text "Controller" 0xffffff64 1160 190 1)"};
    // Eight rows fit, and the second condition ends the loop at the table's last row. For row 10
    // with first 9, i is 1 and y is 265 + 72 = 337; the cursor's bar is pushed before the label
    // because it has to lie behind the text, 8 units higher.
    for (uint32_t i = 0; i < 8 && first + i < 17; ++i) {
        const uint32_t row = first + i;
        const float y = 265.0f + 72.0f * i;
        if (row == cursor) out.push_back("sprite 29 0x76767664 260 " + num(y - 8) + " 1.15 1");
        out.push_back(std::string("text \"") + kKeyboard[row] + "\" 0xffffff64 280 " + num(y) +
                      " 0.82");
        std::string value = kKeyboardActions[row] == -1 ? "WASD"
                            : kKeyboardActions[row] == -2
                                ? ""
                                : "Key " + std::to_string(kKeyboardActions[row]);
        if (!value.empty())
            out.push_back("text \"" + value + "\" " +
                          (row == cursor ? "0xff369864" : "0xffffff64") + " 725 " + num(y) +
                          " 0.82");
    }
    // Marks j over row floor(16 j / 12): lit while that row is shown.
    for (uint32_t j = 0; j < 13; ++j) {
        // Integer division spreads 13 marks over rows 0 to 16, with the first and last marks on
        // the first and last rows. With first 9, mark 6 stands for row 8 and stays grey, while
        // mark 7 stands for row 9 and is lit, as are the marks after it up to row 16.
        const uint32_t at = 16 * j / 12;
        out.push_back(std::string("text \"|\" ") +
                      (at >= first && at < first + 8 ? "0xff369864" : "0x60606064") + " 950 " +
                      num(260.0f + 42.0f * j) + " 1");
    }
    for (uint32_t i = 0; i < 8; ++i) {
        const float y = 265.0f + 72.0f * i;
        out.push_back(std::string("text \"") + kController[i] + "\" 0xffffff64 1030 " + num(y) +
                      " 0.82");
        out.push_back(std::string("text \"") + (i == 0 ? "Off" : "B") + "\" 0xffffff64 1490 " +
                      num(y) + " 0.82");
    }
    // The controller side has its own mark scale, ending at 13 for mark 12, and its list stays at
    // the top in these tests. Mark 7 stands for row 7 and is lit; mark 8 stands for row 8, just
    // past the eight shown, and is grey.
    for (uint32_t j = 0; j < 13; ++j)
        out.push_back(std::string("text \"|\" ") + (13 * j / 12 < 8 ? "0xff369864" : "0x60606064") +
                      " 1810 " + num(260.0f + 42.0f * j) + " 1");
    // Widths 60, 45 and 90 menu units: x 1176, 1088 and 970.
    const struct {
        const char* name;
        float x;
        uint32_t icon;
    } buttons[3] = {{"<prompt 0>", 1176, 45}, {"Discard", 1088, 48}, {"Default Controls", 970, 47}};
    // A button is three draws in a fixed order: a black shadow offset by 2, the text itself, then
    // its icon. The button calls take menu units and the sprite takes screen units, so the icon's
    // x is scaled: (1176 - 32) * 1.5 = 1716.
    for (const auto& b : buttons) {
        out.push_back(std::string("button \"") + b.name + "\" 0x00000064 " + num(b.x + 2) + " 667");
        out.push_back(std::string("button \"") + b.name + "\" " + colour(button) + " " + num(b.x) +
                      " 665");
        out.push_back("sprite " + std::to_string(b.icon) + " " + colour(icon) + " " +
                      num((b.x - 32) * 1.5f) + " 994.5 1 1");
    }
    out.push_back("text \"" + status + "\" 0xffffff64 280 890 0.85");
    return out;
}

// First row 9 is the furthest this list can scroll, since 17 rows less 8 shown leaves 9. The
// window then ends on the reset row, which checks that its empty value produces no text line.
TEST_F(PcPageDraw, EditorAtKeyboardRowNineWithMarksSevenToTwelveLit) {
    show(2, 4);
    PcPageState& s = pc_page_state();
    s.editor_open = 1;
    s.editor_first[0] = 9;
    s.editor_row[0] = 10;
    EXPECT_EQ(host_frame(), editor_lines(9, 10, 0xffffff64, 0xffffff64,
                                         "Select: edit. Confirm: save controls. Back: discard."));
}

// Capture state 1 is the stage that waits for the keys to be let go. The buttons and their icons
// turn grey while the rows keep their colours, and the status line is worded by editor_column: 0
// speaks of keys, 1 of controller buttons.
TEST_F(PcPageDraw, EditorDuringAKeyCaptureDimsTheButtonsAndAsksForRelease) {
    show(2, 4);
    PcPageState& s = pc_page_state();
    s.editor_open = 1;
    s.capture_state = 1;
    s.editor_focus = 0;
    EXPECT_EQ(host_frame(), editor_lines(0, 0, 0x68686864, 0x68686864,
                                         "Release the keys, then press a key or mouse button."));
    s.editor_column = 1;
    EXPECT_EQ(host_frame().back(), R"(text "Release the controller buttons, then press a new )"
                                   R"(button." 0xffffff64 280 890 0.85)");
}

// Values are looked up from several codes at once: 44 picks the family of button names, 104 the
// movement layout, and 16 plus the action number the assigned button. Values outside a table must
// still draw something: layout 7 falls back to "WASD" and button 16 to the plain word "Button".
// "On" is lit because the cursor is in the controller column at row 0.
TEST_F(PcPageDraw, EditorValuesFollowTheirControls) {
    show(2, 4);
    PcPageState& s = pc_page_state();
    s.editor_open = 1;
    s.editor_column = 1;
    read_of(107) = 1; // player 2 is edited
    read_of(44) = 2;  // a PlayStation pad
    read_of(105) = 1; // sticks swapped
    read_of(104) = 7; // no such layout: the first
    read_of(16) = 1;  // action 0 on button 1
    read_of(17) = 16; // action 1 past the names
    const Lines lines = host_frame();
    EXPECT_EQ(lines.front(), R"(text "Player 2: Keyboard & Mouse" 0xffffff64 360 190 1)");
    EXPECT_EQ(starting(lines, R"(text "On" 0xff369864 1490 265)").size(), 1u);
    EXPECT_EQ(starting(lines, R"(text "Cross" 0xffffff64 1490 337)").size(), 1u);
    EXPECT_EQ(starting(lines, R"(text "Button" 0xffffff64 1490 409)").size(), 1u);
    EXPECT_EQ(starting(lines, R"(text "WASD")").size(), 1u);
    // The movement row under the cursor explains itself.
    s.editor_column = 0;
    EXPECT_EQ(host_frame().back(), R"(text "Movement keys are reserved. Confirm to choose a )"
                                   R"(layout." 0xffffff64 280 890 0.85)");
    s.dialog_open = 2; // a question over the editor hides the status line
    EXPECT_TRUE(starting(host_frame(), R"(text "Movement keys)").empty());
    // Faded out: nothing.
    write<uint8_t>(fk::kPcPage + kPageFade, 0);
    EXPECT_TRUE(host_frame().empty());
}

// Each button yields two lines, its shadow and then its text, so the text colours are at indices
// 1, 3 and 5. An apply in flight turns the hover off but not the focus, so a player on keys can
// still see where they are: editor_focus 3 lights the third button.
TEST_F(PcPageDraw, EditorButtonsLightUnderThePointerOrTheFocus) {
    show(2, 4);
    PcPageState& s = pc_page_state();
    s.editor_open = 1;
    fk::point(1500, 1000);
    Lines buttons = starting(host_frame(), "button");
    ASSERT_EQ(buttons.size(), 6u);
    EXPECT_EQ(buttons[1], R"(button "<prompt 0>" 0xffffff64 1176 665)");
    EXPECT_EQ(buttons[3], R"(button "Discard" 0xff369864 1088 665)");
    EXPECT_EQ(buttons[5], R"(button "Default Controls" 0xffffff64 970 665)");
    // No hover outside phase 4 or while an apply is in flight; the focus
    // still shows.
    read_of(33) = 1;
    s.editor_focus = 3;
    buttons = starting(host_frame(), "button");
    EXPECT_EQ(buttons[3], R"(button "Discard" 0xffffff64 1088 665)");
    EXPECT_EQ(buttons[5], R"(button "Default Controls" 0xff369864 970 665)");
    // A missing prompt object draws nothing and takes no room.
    write<uint64_t>(fk::kPcPage + kPagePrompts[0], 0);
    buttons = starting(host_frame(), "button");
    ASSERT_EQ(buttons.size(), 4u);
    // Without the first prompt its width counts as zero while the gap after it stays, so "Discard"
    // moves right by 60 / 1.5 = 40, from 1088 to 1128. Four lines remain, two for each of the
    // other buttons.
    EXPECT_EQ(buttons[1], R"(button "Discard" 0xffffff64 1128 665)");
}

// Text objects are kept per slot and made again when the text of that slot changes. The first
// frame makes 11: five labels, five values and the help line. Drawing 100 more frames must make
// and release none, or a page left open would churn through guest objects.
TEST_F(PcPageDraw, AStillPageMakesNoTextObjectsAfterItsFirstFrame) {
    focus_display(2);
    host_frame();
    const size_t made = fk::made_texts().size();
    EXPECT_EQ(made, 11u);
    for (int frame = 0; frame < 100; ++frame) host_frame();
    EXPECT_EQ(fk::made_texts().size(), made);
    EXPECT_TRUE(fk::released_objects().empty());
    // A changed value re-makes only its own slot, releasing the old object.
    read_of(2) = 4;
    host_frame();
    ASSERT_EQ(fk::made_texts().size(), made + 1);
    EXPECT_EQ(fk::made_texts().back(), u"2160p");
    EXPECT_EQ(fk::released_objects().size(), 1u);
}

TEST_F(PcPageDraw, EditorTextsAreMadeOnceAndSurviveAClose) {
    show(2, 4);
    PcPageState& s = pc_page_state();
    s.editor_open = 1;
    host_frame();
    const uint64_t discard = s.discard_text.object;
    // This check gives the later comparisons their meaning: without it, an editor that made no
    // object at all would pass by comparing 0 with 0.
    ASSERT_NE(discard, 0u);
    host_frame();
    EXPECT_EQ(s.discard_text.object, discard);
    pc_page_close(&fk::caller(), fk::kPcPage);
    EXPECT_EQ(s.discard_text.object, discard);
}

// A null result from the factory must not be remembered as a finished slot. The first frame skips
// each text it cannot get, and the next frame asks again and draws the usual 11 lines without any
// reset in between.
TEST_F(PcPageDraw, AFactoryWithoutObjectsDrawsNothingAndTriesAgain) {
    focus_display(2);
    fk::page_script().factory_null = true;
    EXPECT_TRUE(host_frame().empty());
    fk::page_script().factory_null = false;
    EXPECT_EQ(host_frame().size(), 11u);
}

// Phase 2 makes the page use the entry fade, and 200 at half strength gives the usual alpha 0x64.
// The help line is the host's last draw, so finding it at the very end shows that the game drew
// nothing after the host.
TEST_F(PcPageDraw, TheMainStepDrawsTheHostTextsAfterTheGamesDrawing) {
    focus_display(2);
    show(1, 2);
    write<uint8_t>(fk::kPcPage + kPageEntryFade, 200);
    const Lines lines = page_frame();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"(text "Use Left or Right to change the selected setting." )"
                            R"(0xffffff64 247 915 1)");
    for (const auto& l : lines) EXPECT_EQ(l.find("regs!"), std::string::npos) << l;
}

// The game's drawing, patched.

TEST_F(PcPageDraw, TabButtonsLightUnderThePointerInTheInteractivePhaseOnly) {
    struct Case {
        int32_t x, y;
        uint32_t phase;
        uint32_t previous, next; // colours of elements 12 and 16
    } cases[] = {
        {400, 100, 4, 0xff82c464, 0xffffff64},
        {400, 100, 5, 0xffffff64, 0xffffff64},
        {800, 60, 4, 0xffffff64, 0xffc9e564},
        {800, 150, 4, 0xffffff64, 0xffffff64},
    };
    // Elements 12 and 13 belong to the previous-tab button and must change colour together; 16
    // belongs to the next-tab one, and 11 is a neighbour that has to keep the colour it was given.
    // The low byte, 0x64, survives each change, so a highlighted button fades with the page.
    for (const Case& c : cases) {
        fk::point(c.x, c.y);
        show(1, c.phase);
        EXPECT_EQ(tab_button_colour(fk::kPcPage, 12, 0xffffff64), c.previous) << c.x << "," << c.y;
        EXPECT_EQ(tab_button_colour(fk::kPcPage, 13, 0xffffff64), c.previous);
        EXPECT_EQ(tab_button_colour(fk::kPcPage, 16, 0xffffff64), c.next);
        EXPECT_EQ(tab_button_colour(fk::kPcPage, 11, 0xffffff64), 0xffffff64u);
    }
    // Through the game's header drawing.
    fk::point(400, 100);
    show(1, 4);
    const Lines lines = page_frame();
    EXPECT_EQ(starting(lines, "sprite 112 ").front(), "sprite 112 0xff82c464 520 100 1 1");
    EXPECT_EQ(starting(lines, "sprite 113 ").front(), "sprite 113 0xff82c464 530 100 1 1");
    EXPECT_EQ(starting(lines, "sprite 111 ").front(), "sprite 111 0xffffff64 510 100 1 1");
    pc_page_state().dialog_open = 2;
    EXPECT_EQ(tab_button_colour(fk::kPcPage, 12, 0xffffff64), 0xffffff64u);
}

// Both conditions are needed to silence the game: the editor flag and the Controls tab. The header
// is still drawn, with its tab buttons grey, because the tabs cannot be changed from the editor's
// view. The second half leaves the flag set and moves to tab 1, where bar, prompts and colours
// return.
TEST_F(PcPageDraw, TheEditorOnTheControlsTabSilencesTheGamesRowsAndPrompts) {
    pc_page_state().editor_open = 1;
    show(2, 4);
    Lines lines = page_frame();
    EXPECT_TRUE(starting(lines, "sprite 7 ").empty());   // the game's bar
    EXPECT_TRUE(starting(lines, "sprite 204 ").empty()); // the game's rows
    EXPECT_TRUE(starting(lines, R"(button "<prompt 1>")").empty());
    EXPECT_EQ(starting(lines, "sprite 112 ").front(), "sprite 112 0x68686864 520 100 1 1");
    EXPECT_EQ(starting(lines, "sprite 116 ").front(), "sprite 116 0x68686864 560 100 1 1");
    // On another tab the flag alone changes nothing.
    show(1, 4);
    lines = page_frame();
    EXPECT_EQ(starting(lines, "sprite 7 ").size(), 1u);
    EXPECT_EQ(starting(lines, R"(button "<prompt 1>")").size(), 1u);
    EXPECT_EQ(starting(lines, "sprite 112 ").front(), "sprite 112 0xffffff64 520 100 1 1");
}

// The prompt regions run from y 960 up to but not including 1050: 960 and 1049 light their prompt,
// 1050 does not. Two things switch the highlight off over a valid spot, a capture in progress and
// a pointer reported as not inside.
TEST_F(PcPageDraw, PromptsLightUnderThePointerWhenThePageTakesIt) {
    show(1, 4);
    fk::point(1700, 1000);
    EXPECT_EQ(prompt_colour(fk::kPcPage, 0, 0xffffff64), 0xff369864u);
    EXPECT_EQ(prompt_colour(fk::kPcPage, 1, 0xffffff64), 0xffffff64u);
    fk::point(1500, 1049);
    EXPECT_EQ(prompt_colour(fk::kPcPage, 1, 0xffffff64), 0xff369864u);
    fk::point(1300, 1050);
    EXPECT_EQ(prompt_colour(fk::kPcPage, 2, 0xffffff64), 0xffffff64u);
    fk::point(1300, 960);
    EXPECT_EQ(prompt_colour(fk::kPcPage, 2, 0xffffff64), 0xff369864u);
    pc_page_state().capture_state = 1;
    EXPECT_EQ(prompt_colour(fk::kPcPage, 2, 0xffffff64), 0xffffff64u);
    pc_page_state().capture_state = 0;
    fk::point(1300, 960, false);
    EXPECT_EQ(prompt_colour(fk::kPcPage, 2, 0xffffff64), 0xffffff64u);
}

// The second column is 708 screen units to the right, or 472 menu units, so x is 160 + 472 = 632;
// row 1 adds 62 to y. The bar is moved there although it is drawn with alpha 0: 632 + 6 = 638, and
// 500.333 - 10 = 490.333.
TEST_F(PcPageDraw, TheControlsTabBarSitsOnPlayerTwosRowsUnseen) {
    show(2, 4);
    PcPageState& s = pc_page_state();
    s.focus_block = 3;
    s.selected_player = 1;
    s.cursor_row = 1;
    const SelectionBar bar = selection_bar(fk::kPcPage);
    EXPECT_TRUE(bar.move_x && bar.move_y && bar.hidden);
    EXPECT_EQ(bar.x, 632.0f);
    EXPECT_FLOAT_EQ(bar.y, 438.333f + 62);
    // The game adds its 6 and the scroll and draws it with alpha 0.
    write<float>(fk::kPcPage + kPageScroll, -10);
    EXPECT_EQ(starting(page_frame(), "sprite 7 ").front(), "sprite 7 0xffffff00 638 490.333 1 1");
}

// The bar's y comes from the row's text: subtract 24 and divide by 1.5. That gives 125 for text at
// 211.5 and 438.333 for text at 681.5. The Display case is scrolled, cursor 3 with first row 1, so
// it counts two rows down. Tab 4 has its own 115.
TEST_F(PcPageDraw, TheBarFollowsTheHostRowsOfEachTab) {
    PcPageState& s = pc_page_state();
    struct Case {
        uint32_t tab;
        int32_t focus, cursor, first;
        float x, y;
    } cases[] = {
        {1, 2, 3, 1, 160, 125 + 62 * 2},
        {4, 5, 0, 0, 160, 115},
        {0, 1, 0, 0, 160, (2 * 140 + 211.5f - 24) / 1.5f},
        {2, 3, 0, 0, 160, 438.333f},
    };
    for (const Case& c : cases) {
        show(c.tab, 4);
        s.focus_block = c.focus;
        s.cursor_row = c.cursor;
        s.first_row = c.first;
        s.selected_player = 0;
        const SelectionBar bar = selection_bar(fk::kPcPage);
        EXPECT_TRUE(bar.move_x && bar.move_y) << c.tab;
        EXPECT_EQ(bar.x, c.x) << c.tab;
        EXPECT_FLOAT_EQ(bar.y, c.y) << c.tab;
        EXPECT_EQ(bar.hidden, c.tab == 2) << c.tab;
    }
    // The game's own row on the Display tab sits below the host rows.
    show(1, 4);
    s.focus_block = 0;
    SelectionBar bar = selection_bar(fk::kPcPage);
    EXPECT_TRUE(!bar.move_x && bar.move_y);
    // Five host rows come before the game's row, so its bar is at 125 + 5 * 62 = 435. move_x is
    // false here, which leaves the game's own x in place.
    EXPECT_EQ(bar.y, 435.0f);
    // Fading in, the Display tab's bar fades and scrolls with its own fields.
    show(1, 15);
    bar = selection_bar(fk::kPcPage);
    EXPECT_EQ(bar.fade_offset, kPageEntryFade);
    EXPECT_EQ(bar.scroll_offset, kPageEntryScroll);
    show(2, 15);
    EXPECT_EQ(selection_bar(fk::kPcPage).fade_offset, kPageFade);
}

// A last_tab that differs from the page's tab marks the tab's first frame. The drawing must handle
// it too, since focus left from another tab would otherwise show during the fade. The second frame
// has matching tabs and must leave a focus set in the meantime alone.
TEST_F(PcPageDraw, TheFirstDisplayFrameAfterAnotherTabFocusesTheFirstHostRow) {
    PcPageState& s = pc_page_state();
    show(1, 2); // fading in: the update's input step does not run
    s.last_tab = 0;
    s.focus_block = 0;
    s.cursor_row = 3;
    s.first_row = 1;
    page_frame();
    EXPECT_EQ(s.last_tab, 1);
    EXPECT_EQ(s.focus_block, 2);
    EXPECT_EQ(s.cursor_row, 0);
    EXPECT_EQ(s.first_row, 0);
    s.focus_block = 0;
    s.cursor_row = 4;
    page_frame();
    EXPECT_EQ(s.focus_block, 0);
    EXPECT_EQ(s.cursor_row, 4);
    // The slider is recorded where the game drew it.
    EXPECT_EQ(s.slider_page, fk::kPcPage);
    EXPECT_EQ(s.slider_x, fk::kGameSliderX * 1.5f);
    EXPECT_EQ(s.slider_y, fk::kGameSliderY * 1.5f);
}

// Item 2 takes the first row at 125 and pushes the game's row to 125 + 62 = 187. The bar has to
// move with it although the focused row is still 0. In context 6 the item is not listed, and both
// row and bar return to 125.
TEST_F(PcPageDraw, TabFourListsItemTwoFirstOutsideContextSix) {
    show(4, 4);
    write<int32_t>(fk::kPcPage + kPageFocusedRow, 0);
    Lines lines = page_frame();
    EXPECT_EQ(starting(lines, "sprite 202 ").front(), "sprite 202 0xffffff64 160 125 1 1");
    EXPECT_EQ(starting(lines, "sprite 212 ").front(), "sprite 212 0xffffff64 160 187 1 1");
    EXPECT_EQ(starting(lines, "sprite 7 ").front(), "sprite 7 0xffffff64 166 187 1 1");
    fk::page_word(kPageContext) = 6;
    lines = page_frame();
    EXPECT_TRUE(starting(lines, "sprite 202 ").empty());
    EXPECT_EQ(starting(lines, "sprite 212 ").front(), "sprite 212 0xffffff64 160 125 1 1");
    EXPECT_EQ(starting(lines, "sprite 7 ").front(), "sprite 7 0xffffff64 166 125 1 1");
}

} // namespace
