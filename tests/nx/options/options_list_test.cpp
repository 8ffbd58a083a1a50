// The option lists and their boxes under the pointer and the wheel, driven
// the way the game's list functions call their hooks, against a fake game
// that records every call of the game's own functions.
#include "guest/options_fake.h"
#include "nx/options/options_list.h"
#include "nx/options/options_list_layout.h"
#include "nx/options/pad.h"

#include <gtest/gtest.h>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

// Drives the two option lists and their message boxes through their hooks, with scripted pointer
// input and lists laid out in fake guest memory. A test opens a list, makes one input call that
// only takes baselines, then changes the pointer, calls again and checks the returned button word,
// the list's bytes and the recorded game calls. Fixtures share the hooks' global state, so each
// one resets the fake and reopens its list. Focus, wheel remainder and the Confirm latch carry
// over from one input call to the next within a test.
constexpr uint64_t kStepUp = 0x7000025690;
constexpr uint64_t kStepDown = 0x70000258c0;
constexpr uint64_t kCursorSound = 0x70002782c0;

class OptionsList : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::point(100, 100);
        options_menu_open(&fk::caller(), fk::kList);
        input(0); // the first call takes baselines
        // Drops the calls made while opening, so that a test counts only its own.
        fk::calls().clear();
    }
    void TearDown() override {
        // Checked after every test of this fixture: no hook may leave a trace in the caller's
        // registers.
        EXPECT_TRUE(fk::caller_unchanged());
        fk::uninstall();
    }
    uint32_t input(uint32_t pressed) {
        // The pressed bits go both into the pad record and into the argument, so the hook sees the
        // same word either way.
        fk::pad_word(4) = pressed;
        return options_menu_input(&fk::caller(), fk::kList, pressed);
    }
    // First row shown; with slot() it gives the focused row, top + slot.
    uint8_t& top() { return fk::byte_at(fk::kList + 0x910); }
    uint8_t& slot() { return fk::byte_at(fk::kList + 0x824); }
};

TEST_F(OptionsList, RowEdgesAndPrompts) {
    struct Case {
        int32_t x, y;
        bool inside;
        uint32_t in, out;
        int focus; // -1: unchanged
    };
    const Case cases[] = {
        {972, 328, true, 0, kConfirm, 0},       // row 0's last pixel
        {973, 328, true, kConfirm, 0, -1},      // beside it: nothing, no Confirm
        {972, 329, true, kConfirm, 0, -1},      // below it
        {650, 1005, true, 0, kConfirm, -1},     // the Confirm prompt, not the arrow
        {800, 1000, true, kConfirm, kBack, -1}, // the Back prompt
        {400, 400, false, kConfirm, 0, -1},     // outside the picture
        {315, 787, true, 0, kConfirm, 4},       // row 4's first pixel
    };
    for (const Case& c : cases) {
        // A fresh list for each case; otherwise the latch set by one click would strip the Confirm
        // of the next case.
        SetUp();
        // Focus starts on a row that no case selects, so a move to 0 or 4 and no move at all can
        // be told apart.
        slot() = 2;
        fk::move_to(c.x, c.y);
        fk::point(c.x, c.y, c.inside);
        fk::click();
        EXPECT_EQ(input(c.in), c.out) << c.x << "," << c.y;
        EXPECT_EQ(slot(), c.focus >= 0 ? c.focus : 2) << c.x << "," << c.y;
    }
}

TEST_F(OptionsList, ArrowsStepOneRow) {
    // First row 5 leaves room for a step in either direction.
    top() = 5;
    fk::move_to(640, 940);
    fk::click();
    EXPECT_EQ(input(0), 0u);
    EXPECT_EQ(fk::count_calls(kStepUp), 1u);
    fk::move_to(640, 1020);
    fk::click();
    EXPECT_EQ(input(0), 0u);
    EXPECT_EQ(fk::count_calls(kStepDown), 1u);
}

TEST_F(OptionsList, ClickOnFocusedRowIsSilentOtherRowMovesWithSound) {
    slot() = 0;
    fk::move_to(500, 200);
    fk::click();
    EXPECT_EQ(input(0), kConfirm);
    // Row 0 already has the focus, so the click confirms without moving anything.
    EXPECT_EQ(fk::count_calls(kCursorSound), 0u);

    fk::move_to(500, 350);
    fk::click();
    EXPECT_EQ(input(0), kConfirm);
    EXPECT_EQ(slot(), 1);
    EXPECT_EQ(fk::byte_at(fk::kList + 0x825), 1);
    EXPECT_EQ(fk::byte_at(fk::kList + 0x865), 1);
    ASSERT_EQ(fk::count_calls(kCursorSound), 1u);
    for (const auto& c : fk::calls())
        if (c.address == kCursorSound) {
            EXPECT_EQ(c.x[0], 1002u);
            // A full 64-bit -1; a 32-bit one would leave the upper half clear.
            EXPECT_EQ(c.x[1], ~uint64_t{0});
        }
    // Highlight off on the old item, on for the new one.
    std::vector<uint64_t> highlights;
    for (const auto& c : fk::calls())
        if (c.address == fk::kHighlight) highlights.push_back(c.x[0] * 2 + c.x[1]);
    // Items lie 120 bytes apart. Doubling the address leaves bit 0 free for the on/off argument,
    // so one number holds both, and the comparison also fixes the order: old item off, then new
    // item on.
    const uint64_t item0 = fk::kList + 0x5b8, item1 = item0 + 120;
    EXPECT_EQ(highlights, (std::vector<uint64_t>{item0 * 2, item1 * 2 + 1}));
}

TEST_F(OptionsList, HoverMovesFocusWithoutConfirm) {
    fk::move_to(500, 650);
    EXPECT_EQ(input(0), 0u);
    EXPECT_EQ(slot(), 3);
}

TEST_F(OptionsList, ClickConfirmLatchesUntilRelease) {
    fk::move_to(500, 200);
    fk::click();
    EXPECT_EQ(input(0), kConfirm);
    // The game's own Confirm, held (a bound pointer or key), is stripped.
    fk::pad_word(0) = kConfirm;
    EXPECT_EQ(input(kConfirm), 0u);
    // Still held in pad word 0, so the latch stays even though nothing was newly pressed.
    EXPECT_EQ(input(0), 0u);
    // Released: the next press confirms.
    fk::pad_word(0) = 0;
    // This call with the bit clear is what ends the latch; the press after it goes through.
    EXPECT_EQ(input(0), 0u);
    EXPECT_EQ(input(kConfirm), kConfirm);

    // A gamepad button ends the latch at once.
    fk::move_to(500, 201);
    fk::click();
    EXPECT_EQ(input(0), kConfirm);
    fk::pad_word(0) = kConfirm;
    fk::script().control[36] = 0x2000;
    // Pad word 0 still holds Confirm, as in the stripped case above; only the gamepad word
    // differs.
    EXPECT_EQ(input(kConfirm), kConfirm);
}

TEST_F(OptionsList, FirstCallAfterRegistrationOnlyTakesBaselines) {
    // Starts over without the fixture's baseline call, so the move and click below come before the
    // first input.
    fk::reset();
    options_menu_open(&fk::caller(), fk::kList);
    ASSERT_EQ(fk::script().capture, std::vector<int32_t>{0});
    fk::move_to(500, 650);
    fk::click();
    EXPECT_EQ(input(kConfirm), kConfirm); // a keyboard Confirm passes
    // The baselines swallowed both the hover and the click: row 3 did not take the focus.
    EXPECT_EQ(slot(), 0);
    fk::reset();
    fk::script().control[45] = 1;
    options_menu_open(&fk::caller(), fk::kList);
    // The confirm filter works in the baseline call too: control code 1 strips the Confirm that
    // passed above.
    EXPECT_EQ(input(kConfirm), 0u);
}

TEST_F(OptionsList, WheelPagesByFives) {
    struct Case {
        uint8_t top, slot;
        int32_t delta;
        uint8_t top_after, slot_after;
        size_t ups, downs;
    };
    // J is top + slot. The first case starts at 12 and takes five steps up to first row 5 with the
    // focus on slot 0. Paging down needs J of at most 14, since 14 + 5 is 19, the last row.
    const Case cases[] = {
        {10, 2, 120, 5, 0, 5, 0},
        {0, 0, -120, 5, 0, 0, 5},
        {0, 3, 120, 0, 3, 0, 0},    // J < 5: consumed, nothing moves
        {15, 0, -120, 15, 0, 0, 0}, // J > 14
    };
    for (const Case& c : cases) {
        SetUp();
        top() = c.top;
        slot() = c.slot;
        fk::point(500, 500);
        fk::wheel(c.delta);
        // A wheel notch uses up the frame: Confirm is stripped even when the page cannot move.
        EXPECT_EQ(input(kConfirm), 0u);
        EXPECT_EQ(top(), c.top_after) << int(c.top) << " " << c.delta;
        EXPECT_EQ(slot(), c.slot_after) << int(c.top) << " " << c.delta;
        EXPECT_EQ(fk::count_calls(kStepUp), c.ups);
        EXPECT_EQ(fk::count_calls(kStepDown), c.downs);
        // A refused notch is not saved up, or it would page later when the list has room.
        EXPECT_EQ(options_list_state().wheel_accum, 0);
    }
}

TEST_F(OptionsList, WheelAccumulatesAndIsConsumedOneNotchAFrame) {
    fk::point(500, 500);
    fk::wheel(119);
    // 119 is one short of a notch, so the frame is an ordinary one and Confirm passes.
    EXPECT_EQ(input(kConfirm), kConfirm); // nothing yet
    EXPECT_EQ(options_list_state().wheel_accum, 119);
    fk::wheel(-119);
    input(0);

    top() = 0;
    slot() = 0;
    // Two notches at once: the first call pages to 5, the second to 10, and the third finds
    // nothing left.
    fk::wheel(-240);
    input(0);
    EXPECT_EQ(top(), 5);
    input(0);
    EXPECT_EQ(top(), 10);
    input(0);
    EXPECT_EQ(top(), 10);

    top() = 0;
    fk::wheel(-21 * 120);
    input(0);
    // 21 notches are cut to 20, or -2400, and this same call spends one, leaving -2280.
    EXPECT_EQ(options_list_state().wheel_accum, -2400 + 120);
    // Counts the call above. Three notches page down to row 15 and the other 17 are refused but
    // still spent, so 2400 / 120 gives 20 frames; the limit of 40 ends the loop if the remainder
    // never drains.
    int frames = 1;
    while (options_list_state().wheel_accum != 0 && frames < 40) {
        input(0);
        ++frames;
    }
    EXPECT_EQ(frames, 20);
}

TEST_F(OptionsList, WheelStepCallsAreCapped) {
    // 10 + 4 is 14, the last position from which a page down is allowed.
    top() = 10;
    slot() = 4;
    fk::set_step_mode(fk::StepMode::flip);
    fk::point(500, 500);
    fk::wheel(-120);
    input(0);
    // A page normally takes five steps. In flip mode the steps do not bring the list to its
    // target, and the cap of 20 keeps the hook from looping on.
    EXPECT_EQ(fk::count_calls(kStepDown), 20u);
}

TEST_F(OptionsList, CloseRestoresCaptureForTheRegisteredListOnly) {
    fk::script().capture.clear();
    // Another list's close must leave both the capture and the registration alone.
    options_menu_close(&fk::caller(), fk::kListC);
    EXPECT_TRUE(fk::script().capture.empty());
    EXPECT_EQ(options_list_state().list, fk::kList);
    // The step hook, given the registered list, is what hands the capture back and forgets list
    // and box.
    options_menu_step(&fk::caller(), fk::kList);
    EXPECT_EQ(fk::script().capture, std::vector<int32_t>{1});
    EXPECT_EQ(options_list_state().list, 0u);
    EXPECT_EQ(options_list_state().box, 0u);
}

// The message box: one row from counter 9, two rows from 4.
class OptionsBox : public OptionsList {
protected:
    uint64_t box() const { return fk::kList + 0x8b0; }
    // Writes the box's position, its frame counter and its kind, the fields the tests vary to
    // decide where and when a click counts.
    void place(float bx, float by, uint32_t frames, uint8_t kind = 3) {
        fk::set_float(box() + 0x38, bx);
        fk::set_float(box() + 0x3c, by);
        *reinterpret_cast<uint32_t*>(box() + 0x8) = frames;
        fk::byte_at(box() + 0x51) = kind;
    }
    uint32_t hit(uint32_t pressed, bool two) {
        return menu_pointer_row_hit(&fk::caller(), box(), pressed, two);
    }
};

TEST_F(OptionsBox, ConfirmThresholdsAndRows) {
    // bx 100: x 159..811.5; by 200: cy 377.5 for two rows, 399.25 for one.
    struct Case {
        bool two;
        uint32_t frames;
        int32_t y;
        uint32_t out;
        int row; // -1: untouched
    };
    // At counter 3 the two-row box already takes the selection but gives no Confirm; counter 4
    // gives both. y 396 falls between the rows and 397 is the first hit on row 1. A one-row box
    // never writes the selection.
    const Case cases[] = {
        {true, 4, 378, kConfirm, 0}, {true, 3, 378, 0, 0},          {true, 4, 397, kConfirm, 1},
        {true, 4, 396, 0, -1},       {false, 9, 400, kConfirm, -1}, {false, 8, 400, 0, -1},
        {false, 9, 418, 0, -1},
    };
    for (const Case& c : cases) {
        SetUp();
        // 7 is no row of the box, so any write to the selection shows.
        fk::byte_at(box() + 0x50) = 7;
        place(100, 200, 0);
        // Baselines come from a call of their own; the click below would otherwise be absorbed by
        // them.
        hit(0, c.two); // baselines
        place(100, 200, c.frames);
        fk::move_to(400, c.y);
        fk::click();
        EXPECT_EQ(hit(0, c.two), c.out) << c.two << " " << c.frames << " " << c.y;
        EXPECT_EQ(fk::byte_at(box() + 0x50), c.row < 0 ? 7 : c.row) << c.y;
    }
}

TEST_F(OptionsBox, HoverSelectsAndNewKindDropsBaselines) {
    place(100, 200, 5);
    hit(0, true);
    fk::move_to(400, 420);
    EXPECT_EQ(hit(0, true), 0u);
    EXPECT_EQ(fk::byte_at(box() + 0x50), 1);
    // Another kind: a click made before it is not acted on.
    fk::click();
    fk::move_to(400, 378);
    place(100, 200, 6, 4);
    // The pointer is over row 0 and a click is pending, yet the call neither confirms nor selects,
    // because the kind changed from 3 to 4.
    EXPECT_EQ(hit(0, true), 0u);
    EXPECT_EQ(fk::byte_at(box() + 0x50), 1);
    EXPECT_EQ(options_list_state().primed, 0);
}

TEST_F(OptionsBox, OpeningHeldAtHighRateWithoutTick) {
    struct Case {
        nx::options::GateInputs in;
        bool held;
    };
    static nx::options::GateInputs now;
    nx::options::set_gate_inputs_for_testing([] { return now; });
    const Case cases[] = {{{1, 0, false}, true},
                          {{1, 1, false}, false},
                          {{1, 0, true}, false},
                          {{0, 0, false}, false}};
    for (const Case& c : cases) {
        now = c.in;
        // Same four cases as gated_step_held: changing any one of the three inputs from the first
        // case lets the box open.
        EXPECT_EQ(options_box_opening(&fk::caller(), box()), c.held);
    }
    nx::options::set_gate_inputs_for_testing(nullptr);
}

// The second list on its own layout.
class SecondList : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::point(100, 100);
        menu_c_open(&fk::caller(), fk::kListC);
        // Takes the baselines and also makes the capture request that the first test counts.
        input(0);
        fk::calls().clear();
    }
    void TearDown() override {
        EXPECT_TRUE(fk::caller_unchanged());
        fk::uninstall();
    }
    uint32_t input(uint32_t pressed) { return menu_c_hover(&fk::caller(), fk::kListC, pressed); }
};

TEST_F(SecondList, FocusThroughTheGamesSetterAndItsSounds) {
    EXPECT_TRUE(fk::script().capture.size() == 1); // from the input call, not the constructor
    fk::move_to(1500, 600);
    fk::click();
    EXPECT_EQ(input(0), kConfirm);
    // The focus goes through the game's own setter, called once, instead of a direct write to the
    // list.
    ASSERT_EQ(fk::count_calls(0x700001fd20), 1u);
    for (const auto& c : fk::calls())
        if (c.address == 0x700001fd20) {
            EXPECT_EQ(c.x[0], fk::kListC + 0x9f8);
            EXPECT_EQ(c.x[1], 2u);
        }
    EXPECT_EQ(fk::byte_at(fk::kListC + 0xb88), 1);
    EXPECT_EQ(fk::count_calls(0x7000277ff0), 1u);

    fk::calls().clear();
    fk::byte_at(fk::kListC + 0xb74) = 0;
    // First row and focus both 0, so a notch up has nowhere to page.
    fk::byte_at(fk::kListC + 0xa0c) = 0;
    fk::point(1500, 600);
    fk::wheel(120); // J < 5: no paging, but the sound plays
    input(0);
    EXPECT_EQ(fk::count_calls(0x7000277ff0), 1u);
    for (const auto& c : fk::calls())
        if (c.address == 0x7000277ff0) {
            EXPECT_EQ(c.x[0], 3027u);
        }
}

TEST_F(SecondList, BoxOffsetFollowsVariant) {
    const uint64_t box = fk::kListC + 0xad0;
    fk::set_float(box + 0x60, 100);
    fk::set_float(box + 0x64, 100);
    fk::byte_at(box + 0x68) = 1; // o = 0: cy = 150 + 337.5
    *reinterpret_cast<uint32_t*>(box + 0x8) = 10;
    // Takes the baselines, so the click that follows counts as new.
    menu_c_pointer(&fk::caller(), box, 0, false);
    fk::move_to(500, 488);
    fk::click();
    EXPECT_EQ(menu_c_pointer(&fk::caller(), box, 0, false), kConfirm);
    fk::byte_at(box + 0x68) = 0;
    uint64_t object = 1;
    std::memcpy(reinterpret_cast<void*>(box + 0x20), &object, 8); // o = 30: cy = 532.5
    fk::move_to(500, 488);
    fk::click();
    // The centre moved down by 45, from 487.5 to 532.5, so the point that confirmed before now
    // misses. The area has shifted, not grown.
    EXPECT_EQ(menu_c_pointer(&fk::caller(), box, 0, false), 0u);
    fk::move_to(500, 533);
    fk::click();
    EXPECT_EQ(menu_c_pointer(&fk::caller(), box, 0, false), kConfirm);
}

TEST_F(SecondList, DestructorRestoresCaptureAlways) {
    fk::script().capture.clear();
    // Unlike the first list's close, this one gives the capture back even for a list it does not
    // know, but it keeps the registered box until its own list closes.
    menu_c_close(&fk::caller(), fk::kList);
    EXPECT_EQ(fk::script().capture, std::vector<int32_t>{1});
    EXPECT_EQ(menu_c_state().box, fk::kListC + 0xad0);
    menu_c_close(&fk::caller(), fk::kListC);
    EXPECT_EQ(menu_c_state().box, 0u);
}

} // namespace
