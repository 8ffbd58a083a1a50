// The choice screen driven the way the game's screen functions call their
// hooks: the fake game's state step, list interaction and release, with the
// game's own Up and Down, Confirm and Back around the pointer hook.
#include "guest/options_fake.h"
#include "nx/options/choice_screen.h"
#include "nx/options/pad.h"
#include "nx/options/services.h"
#include "nx/plat/host_control.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

constexpr uint64_t kSound = 0x7000277ff0;

struct Highlight {
    int32_t a;
    float b;
    int32_t c, d, e;
    bool operator==(const Highlight&) const = default;
};

class ChoiceScreen : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::point(100, 100);
        state() = 3;
        fk::run_screen(fk::kScreenReset);
        fk::screen_word(0x29c) = fk::kScreenInput; // the opening is done
        fk::run_screen(fk::kScreenStep);           // takes the bit and the baselines
        fk::calls().clear();
        fk::script().capture.clear();
    }
    void TearDown() override {
        fk::uninstall();
        choice_reset_for_testing();
    }
    static uint32_t& state() { return fk::screen_word(kChoiceState); }
    static uint32_t& selected(int layout = 0) {
        return fk::screen_word(kChoiceLists[layout].selected);
    }
    static void show_second_list() {
        fk::screen_word(kChoicePhase2Shown) = 1;
        fk::screen_word(kChoiceLists[1].sub_state) = fk::kScreenInput;
    }
    // One call of the list interaction with the pad's pressed and direction words.
    static void interact(uint32_t pressed = 0, uint32_t directions = 0) {
        fk::pad_word(4) = pressed;
        fk::pad_word(24) = directions;
        fk::run_screen(fk::kScreenInteract);
    }
    static Highlight highlight(uint32_t row, int layout = 0) {
        const ChoiceList& l = kChoiceLists[layout];
        return {static_cast<int32_t>(fk::screen_word(l.highlight[0] + 4 * row)),
                fk::screen_float(l.highlight[1] + 4 * row),
                static_cast<int32_t>(fk::screen_word(l.highlight[2] + 4 * row)),
                static_cast<int32_t>(fk::screen_word(l.highlight[3] + 4 * row)),
                static_cast<int32_t>(fk::screen_word(l.highlight[4] + 4 * row))};
    }
    static std::array<uint8_t, 0xd0> fields() {
        std::array<uint8_t, 0xd0> bytes;
        std::memcpy(bytes.data(), reinterpret_cast<const void*>(fk::kScreen + 0x290), bytes.size());
        return bytes;
    }
};

TEST_F(ChoiceScreen, HoverMovesTheSelectionTheGamesWayAndNeverConfirms) {
    for (uint32_t row = 0; row < 4; ++row)
        for (int f = 0; f < 5; ++f) fk::screen_word(kChoiceLists[0].highlight[f] + 4 * row) = 7;
    fk::move_to(700, 342); // row 1
    interact();
    EXPECT_EQ(selected(), 1u);
    EXPECT_EQ(highlight(1), (Highlight{1, 0.0f, 75, 0, 0}));
    EXPECT_EQ(highlight(0), (Highlight{7, std::bit_cast<float>(7u), 7, 1, 0}));
    EXPECT_EQ(highlight(2), (Highlight{7, std::bit_cast<float>(7u), 7, 7, 7}));
    ASSERT_EQ(fk::count_calls(kSound), 1u);
    EXPECT_EQ(fk::calls().back().x[0], 3002u);
    EXPECT_TRUE(fk::screen_confirmed().empty());

    // Over the selected row: nothing written, nothing played.
    const auto before = fields();
    fk::calls().clear();
    fk::move_to(710, 350);
    interact();
    EXPECT_EQ(fields(), before);
    EXPECT_EQ(fk::count_calls(kSound), 0u);
}

// A click over a row confirms that row in the same call, whichever row was
// selected; a click on no row takes away the game's own Confirm. The game's
// Confirm stands for a bound pointer button here.
TEST_F(ChoiceScreen, ClickConfirmsTheRowUnderThePointer) {
    struct Case {
        int layout;
        int32_t x, y;
        bool inside;
        int row; // -1: none
    };
    const Case cases[] = {
        {0, 700, 291, true, 0},   {0, 700, 290, true, -1},  {0, 700, 324, true, 0},
        {0, 700, 325, true, 1},   {0, 642, 380, true, 2},   {0, 641, 380, true, -1},
        {0, 1287, 428, true, 3},  {0, 1288, 400, true, -1}, {0, 700, 429, true, -1},
        {0, 700, 400, false, -1}, {1, 848, 372, true, 0},   {1, 847, 372, true, -1},
        {1, 1081, 440, true, 1},  {1, 1082, 420, true, -1}, {1, 900, 405, true, 0},
        {1, 900, 406, true, 1},   {1, 900, 441, true, -1},  {1, 900, 371, true, -1},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.layout == 1) show_second_list();
        fk::point(c.x, c.y, c.inside);
        fk::click();
        interact(kConfirm);
        if (c.row < 0) {
            EXPECT_TRUE(fk::screen_confirmed().empty()) << c.x << "," << c.y;
            EXPECT_EQ(selected(c.layout), 0u);
        } else {
            EXPECT_EQ(fk::screen_confirmed(), std::vector<int32_t>{c.row}) << c.x << "," << c.y;
            EXPECT_EQ(selected(c.layout), static_cast<uint32_t>(c.row));
        }
        EXPECT_EQ(fk::screen_backs(), 0);
    }
}

TEST_F(ChoiceScreen, RightPressIsBackAnywhere) {
    struct Case {
        int32_t x, y;
        bool inside;
        int64_t code45;
    };
    const Case cases[] = {{700, 342, true, 0}, {100, 100, true, 0}, {700, 342, false, 2}};
    for (const Case& c : cases) {
        SetUp();
        fk::point(c.x, c.y, c.inside);
        fk::script().control[45] = c.code45;
        ++fk::script().query[6];
        fk::click(); // in the same frame: the right press wins
        interact(kConfirm);
        EXPECT_TRUE(fk::screen_confirmed().empty());
        EXPECT_EQ(fk::screen_backs(), 1);
    }
    SetUp();
    ++fk::script().query[6];
    EXPECT_EQ(menu_b_pointer(&fk::caller(), fk::kScreen, kConfirm | kUp, 0), kBack | kUp);
}

TEST_F(ChoiceScreen, ClickBeforeTheBaselinesNeverCounts) {
    // Before the reset.
    fk::point(700, 342);
    fk::click();
    fk::run_screen(fk::kScreenReset);
    fk::screen_word(0x29c) = fk::kScreenInput;
    interact();
    EXPECT_TRUE(fk::screen_confirmed().empty());
    EXPECT_EQ(selected(), 0u);

    // Before the screen took the bit.
    fk::run_screen(fk::kScreenRelease);
    fk::click();
    fk::run_screen(fk::kScreenStep);
    interact();
    EXPECT_TRUE(fk::screen_confirmed().empty());
    fk::click();
    interact();
    EXPECT_EQ(fk::screen_confirmed(), std::vector<int32_t>{1});
}

TEST_F(ChoiceScreen, DownFrameIgnoresThePointerUntilTheNext) {
    fk::move_to(700, 380); // row 2
    fk::click();
    interact(0, kDown);
    EXPECT_EQ(selected(), 1u); // the game's own step
    EXPECT_EQ(fk::count_calls(kSound), 1u);
    EXPECT_TRUE(fk::screen_confirmed().empty());
    interact();
    EXPECT_EQ(fk::screen_confirmed(), std::vector<int32_t>{2});

    // Up alone leaves the pointer its say in the same call.
    SetUp();
    fk::move_to(700, 380);
    interact(0, kUp);
    EXPECT_EQ(selected(), 2u);
    EXPECT_EQ(fk::count_calls(kSound), 2u); // Up's, then the hover's
}

TEST_F(ChoiceScreen, AnimationGates) {
    struct Case {
        GateInputs gate;
        int layout;
        uint32_t sub, counter;
        bool held;
    };
    const Case cases[] = {
        {{1, 0, false}, 0, kChoiceOpening, 16, true},
        {{1, 0, false}, 0, kChoiceOpening, 17, false},
        {{1, 0, false}, 0, kChoiceClosing, 8, true},
        {{1, 0, false}, 0, kChoiceClosing, 9, false},
        {{1, 0, false}, 1, kChoiceOpening, 0, true},
        {{1, 0, false}, 1, kChoiceClosing, 8, true},
        {{1, 0, false}, 1, kChoiceClosing, 9, false},
        {{1, 0, true}, 0, kChoiceOpening, 3, false},
        {{1, 1, false}, 0, kChoiceOpening, 3, false},
        {{0, 0, false}, 0, kChoiceClosing, 3, false},
        {{1, 0, false}, 0, fk::kScreenInput, 0, false},
    };
    for (const Case& c : cases) {
        SetUp();
        fk::gates() = c.gate;
        if (c.layout == 1) {
            show_second_list();
            fk::screen_word(kChoiceLists[0].sub_state) = kChoiceOpening; // not the shown list
        }
        fk::screen_word(kChoiceLists[c.layout].sub_state) = c.sub;
        fk::screen_word(kChoiceLists[c.layout].counter) = c.counter;
        EXPECT_EQ(menu_b_interact(&fk::caller(), fk::kScreen), c.held)
            << c.layout << " " << c.sub << " " << c.counter;
    }
}

// At 60 Hz the opening advances only on ticks until 17, then every call.
TEST_F(ChoiceScreen, OpeningAtSixtyHertzKeepsItsTicks) {
    fk::screen_word(kChoiceLists[0].sub_state) = kChoiceOpening;
    fk::screen_word(kChoiceLists[0].counter) = 0;
    int ticks = 0;
    int call = 0;
    while (fk::screen_word(kChoiceLists[0].counter) < kChoiceOpeningGate && call < 100) {
        const bool tick = call++ % 2 == 0;
        ticks += tick;
        fk::gates() = {1, tick ? 1u : 0u, false};
        interact();
    }
    EXPECT_EQ(ticks, 17);
    EXPECT_EQ(call, 33);
    fk::gates() = {1, 0, false};
    for (int i = 0; i < 3; ++i) interact();
    EXPECT_EQ(fk::screen_word(kChoiceLists[0].sub_state), fk::kScreenInput); // reached 20
}

TEST_F(ChoiceScreen, ModalBitAndCaptureFollowTheState) {
    EXPECT_TRUE(nx::settings::ui_modal_active());
    // Another screen object's release changes nothing.
    fk::run_screen(fk::kScreenRelease, fk::kOtherScreen);
    EXPECT_TRUE(nx::settings::ui_modal_active());
    EXPECT_TRUE(fk::script().capture.empty());
    for (uint32_t s = 4; s <= 7; ++s) {
        state() = s;
        fk::run_screen(fk::kScreenStep);
    }
    fk::run_screen(fk::kScreenRelease);
    EXPECT_EQ(fk::script().capture, (std::vector<int32_t>{0, 0, 1}));
    EXPECT_FALSE(nx::settings::ui_modal_active());

    // The end of a list's closing releases first; state 7 then has nothing to let go.
    SetUp();
    fk::screen_word(kChoiceLists[0].sub_state) = kChoiceClosing;
    fk::screen_word(kChoiceLists[0].counter) = fk::kScreenClosedAt - 1;
    interact();
    EXPECT_EQ(fk::count_calls(fk::kScreenRelease), 1u);
    EXPECT_FALSE(nx::settings::ui_modal_active());
    state() = 7;
    fk::run_screen(fk::kScreenStep);
    EXPECT_EQ(fk::script().capture, (std::vector<int32_t>{1}));
}

// Play code that asks for the capture every frame, against the real control
// table and settings store.
TEST(ChoiceScreenModal, PlayCannotTakeThePointerWhileTheScreenIsUp) {
    fk::reset();
    set_services_for_testing(nullptr);
    std::vector<int64_t> granted;
    granted.push_back(nx::plat::host_control(46, 1));
    for (uint32_t s = 0; s <= 7; ++s) {
        fk::screen_word(kChoiceState) = s;
        fk::run_screen(fk::kScreenStep);
        granted.push_back(nx::plat::host_control(46, 1));
    }
    fk::run_screen(fk::kScreenRelease);
    granted.push_back(nx::plat::host_control(46, 1));
    EXPECT_EQ(granted, (std::vector<int64_t>{1, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
    EXPECT_FALSE(nx::settings::ui_modal_active());
    nx::plat::host_control(46, 0);
    fk::uninstall();
}

} // namespace
