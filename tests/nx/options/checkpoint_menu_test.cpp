// The checkpoint menu: pane points through the node chain and the game's
// projection, the yes/no and area-or-checkpoint dialogs, the slanted and the
// projected lists, the modal bit and the timer, driven the way the game's
// menu functions call their hooks.
#include "guest/options_fake_checkpoint.h"
#include "nx/options/checkpoint_menu.h"
#include "nx/options/pad.h"
#include "nx/options/services.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

// Each test writes nodes and menu fields into the fake game's memory, places the pointer, then
// runs the fake's menu functions or calls a hook directly. Results are read back from the menu
// fields, the recorded confirms and backs, and the logs of projection, lookup and capture calls.
// The base fixture runs the menu step once, because pane points can be projected only after that
// step has taken the view candidate. The dialog and list fixtures build on it and open a menu.
// Loops call SetUp again for each case, so that no click or selection carries over from the case
// before.
constexpr uint64_t kSound = 0x7000277ff0;

// The tolerance scales with the expected value, since the code under test works in float and the
// reference in double. An expected value of 0 would demand an exact match.
void expect_near_relative(double got, double want) {
    EXPECT_LE(std::fabs(got - want), 1e-5 * std::fabs(want)) << got << " vs " << want;
}

class Checkpoint : public ::testing::Test {
protected:
    void SetUp() override {
        fk::reset();
        fk::point(100, 100);
        // Setting the candidate alone changes nothing. The step on the next line takes it as the
        // view, so a test that changes the candidate has to run the step again.
        fk::step_candidate() = fk::kView;
        fk::run_menu(fk::kMenuStep);
    }
    void TearDown() override {
        fk::uninstall();
        checkpoint_reset_for_testing();
    }
};

// The point through scale, rotation and translation of each node in double.
struct Node {
    // The quaternion keeps its scalar part last, so {0, 0, 0, 1} is no rotation.
    double s[3], q[4], t[3];
};
// The order is scale, rotate, translate, and p is overwritten in place. The rotation formula holds
// only for a unit quaternion.
void apply(const Node& n, double p[3]) {
    for (int i = 0; i < 3; ++i) p[i] *= n.s[i];
    const double* q = n.q;
    // This is twice the cross product of the quaternion's vector part with the scaled point. It is
    // finished before p changes, because the next step needs both.
    const double t[3] = {2 * (q[1] * p[2] - q[2] * p[1]), 2 * (q[2] * p[0] - q[0] * p[2]),
                         2 * (q[0] * p[1] - q[1] * p[0])};
    // The rotated point is p + w * t + cross(q.xyz, t), which avoids building a matrix.
    const double r[3] = {p[0] + q[3] * t[0] + q[1] * t[2] - q[2] * t[1],
                         p[1] + q[3] * t[1] + q[2] * t[0] - q[0] * t[2],
                         p[2] + q[3] * t[2] + q[0] * t[1] - q[1] * t[0]};
    for (int i = 0; i < 3; ++i) p[i] = r[i] + n.t[i];
}

TEST_F(Checkpoint, ThreeNodeChainMatchesDouble) {
    // With z and w both sqrt(0.5) the first node turns a quarter about z. It takes (3.5, -2.25, 0)
    // to (7, -6.75, 0) by scale, to (6.75, 7, 0) by rotation and to (16.75, 3, 1) by translation.
    const double h = std::sqrt(0.5);
    const Node nodes[3] = {
        {{2, 3, 1}, {0, 0, h, h}, {10, -4, 1}},
        {{0.5, 1.5, 2}, {0.1825742, 0.3651484, 0.5477226, 0.7302967}, {-3, 7, 2.5}},
        {{1.25, 0.75, 1}, {0, 0.6, 0, 0.8}, {100, 50, -20}},
    };
    for (int i = 0; i < 3; ++i) {
        const float s[3] = {float(nodes[i].s[0]), float(nodes[i].s[1]), float(nodes[i].s[2])};
        const float q[4] = {float(nodes[i].q[0]), float(nodes[i].q[1]), float(nodes[i].q[2]),
                            float(nodes[i].q[3])};
        const float t[3] = {float(nodes[i].t[0]), float(nodes[i].t[1]), float(nodes[i].t[2])};
        // The last argument is the parent, so the walk goes from pane 0 up to pane 2, whose parent
        // 0 ends it.
        fk::set_pane(i, s, q, t, i < 2 ? fk::pane(i + 1) : 0);
    }
    double p[3] = {3.5, -2.25, 0};
    for (const Node& n : nodes) apply(n, p);
    const ScreenPoint r = pane_point_to_screen(fk::caller(), fk::pane(0), 3.5f, -2.25f);
    ASSERT_TRUE(r.ok);
    // The fake projection mixes z into both screen coordinates, so an error in the chain's depth
    // shows up here as well.
    expect_near_relative(r.x, 960 + 2 * p[0] + 0.5 * p[2]);
    expect_near_relative(r.y, 540 - 2 * p[1] + 0.25 * p[2]);
}

TEST_F(Checkpoint, QuarterTurnAboutZ) {
    const float h = std::sqrt(0.5f);
    const float s[3] = {1, 1, 1}, q[4] = {0, 0, h, h}, t[3] = {0, 0, 0};
    fk::set_pane(0, s, q, t, 0);
    ASSERT_TRUE(pane_point_to_screen(fk::caller(), fk::pane(0), 1, 0).ok);
    // The log holds the point handed to the projection, so the rotation is checked without the
    // screen mapping: (1, 0) must arrive as (0, 1, 0).
    const float* p = fk::projection_calls().back().p;
    EXPECT_NEAR(p[0], 0.0f, 1e-6f);
    EXPECT_NEAR(p[1], 1.0f, 1e-6f);
    EXPECT_NEAR(p[2], 0.0f, 1e-6f);
}

TEST_F(Checkpoint, WalkEndsAtTheRootOrFails) {
    // Every node shifts x by 1, so the resulting x also counts the nodes applied. The longest
    // chain accepted is 64 nodes, and one more fails instead of giving a point from a walk cut
    // short.
    for (int i = 0; i < 65; ++i) fk::set_plain_pane(i, 1, 0, 0, i < 64 ? fk::pane(i + 1) : 0);
    // 65 nodes from pane 0, 64 from pane 1.
    EXPECT_FALSE(pane_point_to_screen(fk::caller(), fk::pane(0), 0, 0).ok);
    const ScreenPoint r = pane_point_to_screen(fk::caller(), fk::pane(1), 0, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.x, fk::projected_x(64, 0));
    // A node that is its own parent is the last.
    fk::set_plain_pane(70, 5, 0, 0, fk::pane(70));
    // The node's shift of 5 must be applied exactly once. Following the link again would add
    // another 5 on every round.
    EXPECT_EQ(pane_point_to_screen(fk::caller(), fk::pane(70), 0, 0).x, fk::projected_x(5, 0));
}

TEST_F(Checkpoint, NonFinitePointFailsBeforeAnyCall) {
    const float inf = std::numeric_limits<float>::infinity();
    const float s[3] = {inf, 1, 1}, q[4] = {0, 0, 0, 1}, t[3] = {0, 0, 0};
    fk::set_pane(0, s, q, t, 0);
    // The log is emptied so that the check below speaks for this call alone.
    fk::projection_calls().clear();
    EXPECT_FALSE(pane_point_to_screen(fk::caller(), fk::pane(0), 1, 0).ok);
    EXPECT_TRUE(fk::projection_calls().empty());
}

TEST_F(Checkpoint, ProjectionBlocksLieBelowTheStack) {
    fk::set_plain_pane(0, 4, 5, 6);
    // In the offsets below, A is the stack pointer rounded down to 16 bytes. The input block
    // starts at A - 0x60, where the call's own stack pointer also lies, and the output block at A
    // - 0x30.
    fk::caller().sp = 0x7000ff0008; // rounded down to 0x7000ff0000
    const ScreenPoint r = pane_point_to_screen(fk::caller(), fk::pane(0), 1, 2);
    ASSERT_EQ(fk::projection_calls().size(), 1u);
    const fk::ProjectionCall& c = fk::projection_calls()[0];
    EXPECT_EQ(c.sp, 0x7000ff0000u - 0x60);
    EXPECT_EQ(c.in, 0x7000ff0000u - 0x60);
    EXPECT_EQ(c.out, 0x7000ff0000u - 0x30);
    // The pane's shift (4, 5, 6) plus the point (1, 2, 0) gives (5, 7, 6), stored 0x10 into the
    // input block.
    EXPECT_EQ(c.p[0], 5.0f); // read at A - 0x50
    EXPECT_EQ(c.p[2], 6.0f);
    // The screen x and y are read 8 and 12 bytes into the output block.
    EXPECT_EQ(r.x, *reinterpret_cast<const float*>(0x7000ff0000 - 0x28));
    EXPECT_EQ(r.y, *reinterpret_cast<const float*>(0x7000ff0000 - 0x24));
    // No view, or a projection that answers false: no point.
    fk::step_candidate() = fk::kFailingView;
    fk::run_menu(fk::kMenuStep);
    EXPECT_FALSE(pane_point_to_screen(fk::caller(), fk::pane(0), 1, 2).ok);
    fk::step_candidate() = 0x1234; // fails the game's type check
    fk::run_menu(fk::kMenuStep);
    EXPECT_EQ(checkpoint_pointer_state().view, 0u);
    EXPECT_FALSE(pane_point_to_screen(fk::caller(), fk::pane(0), 1, 2).ok);
}

// The yes/no pane at the origin: option 0 around screen (960, 518), option 1
// around (960, 574).
class YesNo : public Checkpoint {
protected:
    void SetUp() override {
        Checkpoint::SetUp();
        fk::set_plain_pane(0, 0, 0, 0);
        fk::name_pane("yes_no", fk::pane(0));
        fk::menu_byte(fk::kMenuDialogShown) = 1;
        fk::open_menu(0);
        // Opening the menu leaves its own entries in the logs, so both are cleared before a test
        // starts counting.
        fk::calls().clear();
        fk::script().capture.clear();
    }
    static int32_t& option() { return fk::menu_i32(kCheckpointOption); }
    // Calls the hook alone and returns the pressed word it hands back. The fake game does not act
    // on that word, so the option field stays as the test left it.
    static uint32_t hook(uint32_t pressed = 0) {
        return checkpoint_yes_no_pointer(&fk::caller(), fk::kMenu, pressed);
    }
    // Runs the whole list input, so the game acts on the word the hook returns and the option,
    // confirms and backs really change.
    static void dialog(uint32_t pressed = 0) {
        fk::pad_word(4) = pressed;
        fk::run_menu(fk::kMenuListInput);
    }
};

TEST_F(YesNo, StillPointerMovesTheSelectionOnce) {
    fk::move_to(960, 574);
    EXPECT_EQ(hook(), 0x20000u);
    // The option is still 0 here, as nothing acted on the returned move. The second call returns 0
    // only because the pointer has not moved, which leaves the pad free to move the selection
    // under a resting pointer.
    EXPECT_EQ(hook(), 0u);
    option() = 1;
    fk::move_to(960, 518);
    EXPECT_EQ(hook(), 0x10000u);
    // The name went below the stack and the lookup ran under it.
    ASSERT_FALSE(fk::lookup_calls().empty());
    EXPECT_EQ(fk::lookup_calls().back().name, "yes_no");
    EXPECT_EQ(fk::lookup_calls().back().sp, 0x7000ff0000u - 0x80);
}

TEST_F(YesNo, ClickOnTheOtherOptionConfirmsOneCallLater) {
    fk::move_to(960, 574);
    fk::click();
    // One call either moves or confirms. This one returns the move and holds the click back, and
    // the Confirm passed in must not confirm the old option 0.
    dialog(kConfirm); // the game moves to option 1
    EXPECT_EQ(option(), 1);
    EXPECT_TRUE(fk::menu_confirmed().empty());
    dialog();
    EXPECT_EQ(fk::menu_confirmed(), std::vector<int32_t>{1});

    // The player moved the selection back meanwhile: nothing.
    SetUp();
    fk::move_to(960, 574);
    fk::click();
    dialog();
    // The pending click is good only while the selection still stands on the clicked option. With
    // option 0 back, a confirm would choose something the player did not click.
    option() = 0;
    dialog();
    EXPECT_TRUE(fk::menu_confirmed().empty());

    // On the current option: in the same call.
    SetUp();
    fk::move_to(960, 518);
    fk::click();
    dialog();
    EXPECT_EQ(fk::menu_confirmed(), std::vector<int32_t>{0});
}

TEST_F(YesNo, AreaOrCheckpointPanes) {
    // Screen y is 540 - 2 * y, so the pane at 100 is centred on 340 and the one at -100 on 740.
    fk::set_plain_pane(1, 0, 100, 0);
    fk::set_plain_pane(2, 0, -100, 0);
    fk::name_pane("Area", fk::pane(1));
    fk::name_pane("Checkpoint", fk::pane(2));
    fk::open_menu(2);
    fk::move_to(960, 740); // the checkpoint pane's centre
    EXPECT_EQ(hook(), 0x20000u);
    fk::menu_byte(kCheckpointKind) = 1; // a kind-1 dialog keeps its option at +0x344
    fk::run_menu(fk::kMenuInput);
    // The clicked point lies on option 1 of the yes/no pane and this field already says 1, so the
    // click confirms at once. Reading the other option field would give a move instead.
    fk::menu_i32(kCheckpointOptionK1) = 1;
    fk::move_to(960, 575);
    fk::click();
    EXPECT_EQ(hook(), kConfirm);
}

TEST_F(YesNo, NoHitsWithoutPaneViewRootOrArea) {
    enum What { tiny, no_pane, no_view, no_root };
    for (What w : {tiny, no_pane, no_view, no_root}) {
        SetUp();
        if (w == tiny) {
            const float s[3] = {0.01f, 0.01f, 1}, q[4] = {0, 0, 0, 1}, t[3] = {0, 0, 0};
            fk::set_pane(0, s, q, t, 0); // doubled area about 1
        }
        if (w == no_pane) fk::name_pane("yes_no", 0);
        if (w == no_view) {
            fk::step_candidate() = 0;
            fk::run_menu(fk::kMenuStep);
        }
        // A root of 0 leaves nothing to look the pane up in.
        if (w == no_root) *reinterpret_cast<uint64_t*>(fk::kMenu + kCheckpointRoot) = 0;
        fk::move_to(960, 574);
        EXPECT_EQ(hook(kConfirm | kUp), kConfirm | kUp) << w; // the pad passes
        fk::move_to(960, 540);
        // A click that cannot be matched to an option must not turn into a confirm, while the
        // pad's Up still gets through.
        fk::click();
        EXPECT_EQ(hook(kUp), kUp) << w;
    }
}

TEST_F(YesNo, UsedClickDropsTheGamesConfirmUntilANewPressOrAHold) {
    fk::move_to(960, 518);
    fk::click();
    EXPECT_EQ(hook(), kConfirm);
    // A pointer button bound to Confirm: the game's word still says Confirm.
    EXPECT_EQ(hook(kConfirm), 0u);
    // While a pad button or key is held, the Confirm may come from it rather than from the
    // pointer, so it has to pass.
    fk::script().control[36] = 1; // a gamepad button is held
    EXPECT_EQ(hook(kConfirm), kConfirm);
    fk::script().control[36] = 0;
    fk::script().control[45] = 13; // a key is held
    EXPECT_EQ(hook(kConfirm), kConfirm);
    fk::script().control[45] = 0;
    fk::point(100, 100);
    fk::click(); // a new press outside the options
    EXPECT_EQ(hook(kConfirm), 0u);
    EXPECT_EQ(hook(kConfirm), 0u); // and used again
}

TEST_F(YesNo, RightPressIsBackAlsoOutside) {
    fk::move_to(960, 574);
    fk::click();
    dialog(); // a pending click on option 1
    fk::point(5, 5, false);
    // Presses are seen as a change in this count, so raising it by one stands for one right press.
    ++fk::script().query[6];
    dialog(kConfirm);
    EXPECT_EQ(fk::menu_backs(), 1);
    dialog();
    EXPECT_TRUE(fk::menu_confirmed().empty()); // the pending click went with it
}

TEST_F(YesNo, NewDialogOrSubStateDropsThePendingClick) {
    for (int change = 0; change < 2; ++change) {
        SetUp();
        fk::move_to(960, 574);
        fk::click();
        dialog();
        if (change == 0) {
            fk::menu_byte(kCheckpointSubState) = 2;
            // The input has to run while the sub-state is 2. The value returns to 1 afterwards, so
            // without this call the change would go unseen and the click would survive.
            fk::run_menu(fk::kMenuInput);
            fk::menu_byte(kCheckpointSubState) = 1;
        } else {
            fk::menu_byte(kCheckpointKind) = 3;
        }
        fk::run_menu(fk::kMenuInput);
        dialog();
        EXPECT_TRUE(fk::menu_confirmed().empty()) << change;
    }
}

class List : public Checkpoint {
protected:
    void SetUp() override {
        Checkpoint::SetUp();
        fk::open_menu(0);
        fk::calls().clear();
    }
    static void list(int variant, uint32_t pressed = 0) {
        fk::menu_byte(fk::kMenuVariant) = static_cast<uint8_t>(variant);
        fk::pad_word(4) = pressed;
        fk::run_menu(fk::kMenuListInput);
    }
    static uint8_t& selected() { return fk::menu_byte(kCheckpointSelected); }
    // Projected entries of `variant` whose rows lie `spacing` pixels apart.
    static void projected_rows(int variant, float spacing) {
        const int n = variant == 0 ? 5 : 4;
        for (int k = 0; k < n; ++k) {
            const std::string name = "entry" + std::to_string(k);
            // The projection doubles y and flips it, so entry k lands on screen y 540 + spacing *
            // k. With spacing 30, entry 3 sits at pane y -45 and screen y 630.
            fk::set_plain_pane(10 + k, 0, -0.5f * spacing * static_cast<float>(k), 0);
            fk::name_pane(name, fk::pane(10 + k));
            fk::set_list_entry(variant, k, name);
        }
    }
};

TEST_F(List, SlantedRows) {
    struct Case {
        int32_t x, y;
        int row; // -1: none
    };
    // At x 1000 the rows are 48 pixels high, from 336 up to but not including 576. The edges rise
    // 12 pixels for each 100 to the right, so at x 1100 the list starts at 324. Points at x 779
    // and 1241 fall outside.
    const Case cases[] = {
        {1000, 336, 0}, {1100, 324, 0},  {1100, 323, -1}, {1000, 383, 0},  {1000, 384, 1},
        {1000, 575, 4}, {1000, 576, -1}, {779, 400, -1},  {1241, 400, -1}, {780, 430, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        // No row has number 7, so an untouched selection can be told from a hit on row 0.
        selected() = 7;
        fk::move_to(c.x, c.y);
        list(1);
        EXPECT_EQ(selected(), c.row < 0 ? 7 : c.row) << c.x << "," << c.y;
    }
    SetUp();
    selected() = 3;
    fk::move_to(1000, 336);
    list(1);
    EXPECT_EQ(selected(), 0);
    EXPECT_EQ(fk::menu_byte(kCheckpointAnimation), 2);
    ASSERT_EQ(fk::count_calls(kRefreshEntry), 1u);
    ASSERT_EQ(fk::count_calls(kSound), 1u);
    EXPECT_EQ(fk::calls().back().x[0], 3002u);
    fk::click();
    list(1);
    EXPECT_EQ(fk::menu_confirmed(), std::vector<int32_t>{0});
    EXPECT_EQ(fk::count_calls(kRefreshEntry), 1u); // already selected
}

TEST_F(List, ProjectedRowsKeepTheirSpacing) {
    struct Case {
        int variant;
        float spacing;
        int32_t y; // x 960
        int row;
    };
    // The nearest row wins: with spacing 30, an offset of 74 is row 2 and 76 is row 3. Spacings
    // from 10 to 200 are accepted, and 9 or 201 give no hit even right on a row.
    const Case cases[] = {
        {0, 30, 540 + 60, 2}, {0, 30, 540 + 74, 2}, {0, 30, 540 + 76, 3},   {2, 30, 540 + 90, 3},
        {0, 9, 540 + 18, -1}, {0, 10, 540 + 20, 2}, {0, 200, 540 + 400, 2}, {0, 201, 540 + 402, -1},
    };
    for (const Case& c : cases) {
        SetUp();
        projected_rows(c.variant, c.spacing);
        selected() = 7;
        fk::move_to(960, c.y);
        list(c.variant);
        EXPECT_EQ(selected(), c.row < 0 ? 7 : c.row) << c.spacing << " " << c.y;
    }
    // A missing pane anywhere in the list: no hits.
    SetUp();
    projected_rows(0, 30);
    // The pointer is on entry 2, whose pane is still there. One missing pane still rules out the
    // whole list.
    fk::name_pane("entry4", 0);
    selected() = 7;
    fk::move_to(960, 600);
    list(0);
    EXPECT_EQ(selected(), 7);
}

TEST_F(List, EntriesTheGameMayRefuse) {
    projected_rows(0, 30);
    fk::entry_available() = false;
    fk::move_to(960, 540 + 90); // entry 3
    list(0);
    EXPECT_EQ(selected(), 0);
    fk::entry_available() = true;
    // The pointer moves one pixel to count as a new hover. An offset of 91 at spacing 30 is still
    // entry 3.
    fk::move_to(960, 540 + 91);
    list(0);
    EXPECT_EQ(selected(), 3);

    fk::entry_locked() = true;
    // At x 1000 the rows start at 336, so 400 is 64 pixels down, in the second row of 48.
    fk::move_to(1000, 400); // entry 1 of the slanted list
    list(1);
    EXPECT_EQ(selected(), 3);
    fk::entry_locked() = false;
    fk::move_to(1000, 401);
    list(1);
    EXPECT_EQ(selected(), 1);
}

TEST_F(List, RightPressIsBack) {
    fk::point(5, 5, false);
    ++fk::script().query[6];
    list(1, kConfirm);
    EXPECT_EQ(fk::menu_backs(), 1);
    EXPECT_TRUE(fk::menu_confirmed().empty());
}

TEST_F(Checkpoint, ModalBitFollowsTheRegistration) {
    fk::script().capture.clear();
    fk::open_menu(0);
    fk::run_menu(fk::kMenuInput);
    EXPECT_TRUE(nx::settings::ui_modal_active());
    // Only the registered menu may release the bit, so another object's destructor leaves it set.
    fk::run_menu(fk::kMenuDestructor, fk::kOtherMenu);
    EXPECT_TRUE(nx::settings::ui_modal_active());
    fk::menu_byte(kCheckpointSubState) = fk::kMenuEnding;
    fk::run_menu(fk::kMenuUpdate);
    EXPECT_FALSE(nx::settings::ui_modal_active());
    // The bit is already released, so neither destructor may release it again. The log below
    // therefore ends in a single 1.
    fk::run_menu(fk::kMenuDestructor);
    fk::run_menu(fk::kMenuDeletingDestructor);
    EXPECT_EQ(fk::script().capture, (std::vector<int32_t>{0, 0, 1}));
    EXPECT_EQ(checkpoint_pointer_state().menu, 0u);

    // Leaving the input states releases too.
    SetUp();
    fk::script().capture.clear();
    fk::open_menu(0);
    fk::menu_byte(kCheckpointSubState) = 5;
    fk::run_menu(fk::kMenuInput);
    // The second input in sub-state 5 finds nothing left to release and adds no entry.
    fk::run_menu(fk::kMenuInput);
    EXPECT_EQ(fk::script().capture, (std::vector<int32_t>{0, 1}));
    EXPECT_FALSE(nx::settings::ui_modal_active());
}

TEST_F(Checkpoint, TimerStepFollowsTheFrameTime) {
    struct Case {
        GateInputs gate;
        float frame_time;
        float out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A 1/60 s frame halves the 0.1 step to 0.05, and a 0.2 s frame is capped at the full step. A
    // NaN or negative frame time, or gate inputs that do not allow scaling, also leave the full
    // 0.1.
    const Case cases[] = {
        {{1, 0, false}, 1.0f / 60.0f, 0.05f}, {{1, 0, false}, 0.2f, 0.1f},
        {{1, 0, false}, nan, 0.1f},           {{1, 0, true}, 1.0f / 60.0f, 0.1f},
        {{0, 0, false}, 1.0f / 60.0f, 0.1f},  {{1, 0, false}, -0.01f, 0.1f},
    };
    for (const Case& c : cases) {
        SetUp();
        fk::gates() = c.gate;
        fk::set_frame_time(c.frame_time);
        fk::timer_step() = 0.1f;
        fk::open_menu(0);
        // One update on a freshly opened menu leaves exactly one step in the timer.
        fk::run_menu(fk::kMenuUpdate);
        EXPECT_EQ(*reinterpret_cast<const float*>(fk::kMenu + kCheckpointTimer), c.out)
            << c.frame_time;
    }
}

} // namespace
