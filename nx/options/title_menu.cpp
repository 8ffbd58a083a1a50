/*
 * Decides what the title lists do with the pad, the mouse and the player count. The core is
 * title_menu_cursor_step, which reads its arguments from the guest registers, finds the list in
 * kLists by cursor offset and count, and answers with a move, a word for the game's step or an
 * early return. Its memory between steps is the shared TitleMenuState: take_title_baselines
 * records input counters and held buttons, and later steps act on differences from them. They are
 * taken again around the leave question, the press-any-button screen and an entry's handler, so
 * that input spent there does not choose an entry here.
 */
#include "nx/options/title_menu.h"

#include "nx/options/confirm_dialog.h"
#include "nx/options/display_apply.h"
#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/options/slot_text.h"
#include "nx/options/title_sequence.h"

#include <bit>
#include <cstring>

namespace nx::options {

// title_row_colour hands out this object's address, so it has to outlive the call and stay at one
// place.
const TitleColour kTitleGrey{0.5f, 0.5f, 0.5f, 1.0f};

namespace {

struct Point {
    float x, y;
};
// Corners go round in one direction, top left first, with y growing downwards. left_of_edge
// depends on that order: reversed corners would flip its sign and put inner points outside.
struct Row {
    Point p[4];
};

constexpr Row kTableA[] = {
    {{{75, 320}, {850, 120}, {940, 300}, {110, 510}}},
    {{{110, 510}, {940, 300}, {1040, 470}, {145, 665}}},
    {{{145, 665}, {1040, 470}, {1150, 655}, {190, 845}}},
    {{{190, 845}, {1150, 655}, {1270, 865}, {240, 1050}}},
};
constexpr Row kTableB[] = {
    {{{90, 330}, {760, 150}, {850, 325}, {130, 495}}},
    {{{130, 495}, {850, 325}, {950, 470}, {165, 665}}},
    {{{165, 665}, {950, 470}, {1030, 620}, {200, 830}}},
};
constexpr Row kTableC[] = {
    {{{155, 465}, {728, 315}, {842, 500}, {198, 668}}},
    {{{198, 668}, {842, 500}, {965, 705}, {240, 900}}},
};
constexpr Row kTableD[] = {
    {{{64, 278}, {648, 151}, {709, 248}, {92, 369}}},
    {{{92, 369}, {709, 248}, {769, 350}, {115, 487}}},
    {{{115, 487}, {769, 350}, {827, 455}, {140, 615}}},
    {{{140, 615}, {827, 455}, {895, 590}, {170, 760}}},
    {{{170, 760}, {895, 590}, {961, 737}, {205, 941}}},
};

struct TitleList {
    uint64_t offset;
    uint32_t count;
    const Row* rows;
    int32_t row_count;
    int32_t two_player_entry; // -1 none
};

// An entry is a cursor offset from the menu, an entry count, its row shapes and the two-player
// entry. The first list has 6 entries but 5 shapes, so the pointer cannot reach its last entry.
// The last list borrows the first two shapes of kTableA.
constexpr TitleList kLists[] = {
    {0xb0, 6, kTableD, 5, 2},  {0xb2, 2, kTableC, 2, -1}, {0xb4, 3, kTableB, 3, 1},
    {0xba, 4, kTableA, 4, -1}, {0xbc, 2, kTableA, 2, -1},
};

const TitleList* recognised(uint64_t offset, uint32_t count) {
    for (const TitleList& l : kLists)
        if (l.offset == offset && l.count == count) return &l;
    return nullptr;
}

bool is_main(uint64_t offset) {
    return offset == kTitleMainCursor;
}

// An edge's side test, the second product rounded before the fused
// subtraction: in double the first product is exact, so the sign is the
// fused result's.
bool left_of_edge(Point a, Point b, float x, float y) {
    const float dx = b.x - a.x, dy = b.y - a.y, ex = x - a.x, ey = y - a.y;
    const auto second = static_cast<float>(static_cast<double>(dy) * ex);
    return static_cast<double>(dx) * ey - second >= 0.0;
}

// A point is inside when it passes all four edges. For (500, 300) in the first row of kTableA the
// edge values are 69500, 79200, 92400 and 81450, none negative, so it is inside. Zero passes too,
// so an edge shared by two rows belongs to both, and title_row_at gives it to the upper one.
bool contains(const Row& r, float x, float y) {
    for (int e = 0; e < 4; ++e)
        if (!left_of_edge(r.p[e], r.p[(e + 1) % 4], x, y)) return false;
    return true;
}

constexpr char16_t kLeaveText[] = u"Leave the game.";

int64_t control(uint32_t code, int32_t argument) {
    return services().host_control(code, argument);
}

bool developer_held(GuestContext* ctx) {
    return developer_start_hold(ctx) != 0;
}

// The list fields are written last because take_title_baselines sets them to zero.
void baselines_with_list(uint64_t menu, int32_t count, int32_t offset) {
    take_title_baselines(menu);
    TitleMenuState& s = title_menu_state();
    s.list_count = count;
    s.list_offset = offset;
}

} // namespace

int32_t title_row_at(uint64_t cursor_offset, uint32_t count, float x, float y) {
    const TitleList* l = recognised(cursor_offset, count);
    if (l == nullptr) return -1;
    for (int32_t i = 0; i < l->row_count; ++i)
        if (contains(l->rows[i], x, y)) return i;
    return -1;
}

// The zero list_count matches no known list, so the next cursor step that gets as far as its list
// check takes the baselines once more, dropping pointer input that came in between.
void take_title_baselines(uint64_t menu) {
    TitleMenuState& s = title_menu_state();
    s.pointer_owner = menu;
    s.moves = static_cast<int32_t>(services().input_query(2));
    s.clicks = static_cast<int32_t>(services().input_query(3));
    s.right_clicks = static_cast<int32_t>(services().input_query(6));
    s.pending_row = -1;
    const PadRecord* pad = pad_record();
    s.held_at_baseline = pad != nullptr ? pad->held & (kConfirm | kBack) : 0;
    s.list_count = 0;
    s.list_offset = 0;
}

// The raised generation makes title_menu_leave_text put its text in again, even if the new menu's
// objects have the same addresses as before.
void title_menu_loop_enter(GuestContext*, uint64_t menu) {
    send_title_capture_request();
    take_title_baselines(menu);
    ++title_menu_state().pointer_generation;
}

uint32_t title_menu_poll(GuestContext* ctx) {
    send_title_capture_request();
    return developer_held(ctx) ? 1 : 0;
}

void title_menu_back_path(GuestContext* ctx, uint64_t menu, uint64_t item_table) {
    call_guest(*ctx, kTitleRowsRefresh, {menu, 0xffff, item_table, 6});
    take_title_baselines(menu);
    GuestContext screen;
    // The cleared registers are set up in a copy, so the caller's context keeps its own.
    // title_press_any_button copies again, so each pass starts from the same values.
    std::memcpy(&screen, ctx, sizeof screen);
    for (int i = 0; i < 6; ++i) {
        screen.x[i] = 0;
        screen.v[i] = {};
    }
    screen.x[0] = menu;
    // The wait adds the first two times: (0.25 + 30) x 30 = 907.5, which title_press_ticks rounds
    // to 908 ticks.
    screen.v[0].lo = std::bit_cast<uint32_t>(30.0f);
    screen.v[1].lo = std::bit_cast<uint32_t>(0.25f);
    screen.v[2].lo = std::bit_cast<uint32_t>(1.25f);
    // A time-out shows the screen again, without the movie.
    for (int ease = 1; (title_press_any_button(screen, ease) & 1) == 0; ease = 0) {
    }
    take_title_baselines(menu);
}

// For the leave entry this just opens the question and records it in dialog_kind;
// title_menu_cursor_step collects the answer in later steps. While a dialog is already recorded,
// choosing the entry again does nothing.
uint32_t title_menu_entry(GuestContext* ctx, uint64_t menu, uint32_t entry) {
    if (entry != kTitleLeaveEntry) {
        control(46, 1);
        return 1;
    }
    PcPageState& page = pc_page_state();
    if (page.dialog_kind == 0) {
        take_title_baselines(menu);
        page.dialog_kind = static_cast<int32_t>(HostDialogKind::leave_game);
        call_guest(*ctx, kDialogOpen, {kTitleQuitMessage});
    }
    return 0;
}

uint32_t title_menu_after_entry(GuestContext* ctx, uint64_t menu, uint64_t result) {
    if (developer_held(ctx) || result != 0) return 1;
    take_title_baselines(menu);
    const PadRecord* pad = pad_record();
    const uint32_t words = pad != nullptr ? pad->pressed | pad->held : 0;
    // Remembers a Back still down as the handler returns, so that the main list does not take it
    // as its own Back.
    title_menu_state().back_suppress = (words & kBack) != 0 || control(45, 0) == 2 ? 1 : 0;
    return 0;
}

TitleStep title_menu_cursor_step(GuestContext* ctx) {
    if (developer_held(ctx)) return {TitleStepAction::return_now, 2};
    const uint64_t menu = ctx->x[0];
    const uint64_t field = ctx->x[1];
    const uint64_t items = ctx->x[2];
    const auto count = static_cast<uint32_t>(ctx->x[3]);
    // A field below the menu wraps to a huge offset, which matches no list.
    const uint64_t offset = field - menu;
    const TitleList* list = recognised(offset, count);
    if (list == nullptr) return {TitleStepAction::unchanged, 0};
    send_title_capture_request();
    TitleMenuState& s = title_menu_state();
    const bool main = is_main(offset);

    if (main) {
        PcPageState& page = pc_page_state();
        if (page.dialog_kind == static_cast<int32_t>(HostDialogKind::leave_game)) {
            // Taken in each step while the question is open, so the button or click that answers
            // it does not also act on the menu. The step that reads the answer returns here as
            // well.
            take_title_baselines(menu);
            if (call_guest(*ctx, kDialogFinished, {}).x0 & 1) {
                const auto answer = static_cast<int32_t>(call_guest(*ctx, kDialogResult, {}).x0);
                page.dialog_kind = 0;
                if (answer == 0) services().request_quit();
            }
            return {TitleStepAction::return_now, 0};
        }
        title_menu_leave_text(
            ctx, menu, read<int32_t>(items + kTitleItemSize * kTitleLeaveEntry + kTitleItemRow));
    }

    const int32_t cursor = read<int16_t>(field);
    const uint32_t two = services().two_players_connected();
    if (list->two_player_entry >= 0) {
        // Row colours depend on the player count, so the rows are refreshed when it changes, not
        // just for a new menu or list. The initial -1 in rows_two_players forces the first
        // refresh.
        if (s.rows_menu != menu || s.rows_count != static_cast<int32_t>(count) ||
            s.rows_two_players != static_cast<int32_t>(two)) {
            s.rows_menu = menu;
            s.rows_count = static_cast<int32_t>(count);
            s.rows_two_players = static_cast<int32_t>(two);
            call_guest(*ctx, kTitleRowsRefresh,
                       {menu, static_cast<uint16_t>(cursor), items, count});
        }
        // The cursor can be left on the entry when the second player goes. One step down is within
        // the list: 2 to 3 of six, or 1 to 2 of three.
        if (cursor == list->two_player_entry && two == 0) {
            take_title_baselines(menu);
            return {TitleStepAction::move, static_cast<uint32_t>(cursor + 1)};
        }
    }

    const PadRecord* pad = pad_record();
    uint32_t w = pad != nullptr ? pad->pressed : 0;
    // With Confirm dropped here, the one remaining source of it in this step is pending_rule, that
    // is, a click.
    if (services().input_query(7) != 0) w &= ~kConfirm;

    if (s.pointer_owner != menu) {
        take_title_baselines(menu);
        ++s.pointer_generation;
    }
    if (s.list_count != static_cast<int32_t>(count) ||
        s.list_offset != static_cast<int32_t>(offset))
        baselines_with_list(menu, static_cast<int32_t>(count), static_cast<int32_t>(offset));

    // A button held at the baseline is ignored until a step sees it released. That step still uses
    // the old mask, and the button counts from the next one.
    uint32_t w2 = w & ~s.held_at_baseline;
    s.held_at_baseline &= pad != nullptr ? pad->held : 0;

    const auto moves = static_cast<int32_t>(services().input_query(2));
    const auto clicks = static_cast<int32_t>(services().input_query(3));
    const auto rights = static_cast<int32_t>(services().input_query(6));
    // Tested for a difference, not for growth, so a counter may wrap. Several clicks between two
    // steps count as one, and since the new values are stored at once, a click that a branch below
    // ignores is not seen again.
    const bool moved = moves != s.moves, pressed = clicks != s.clicks,
               right = rights != s.right_clicks;
    s.moves = moves;
    s.clicks = clicks;
    s.right_clicks = rights;

    // Turns a click into Confirm once the cursor stands on the clicked row, and clears the row so
    // that it happens once.
    auto pending_rule = [&s, cursor](uint32_t word) {
        if (s.pending_row == cursor) {
            s.pending_row = -1;
            return word | kConfirm;
        }
        return word;
    };

    uint32_t f = 0;
    if (main && s.back_suppress != 0) {
        s.pending_row = -1;
        if (control(45, 0) == 2) {
            f = w2 & ~(kConfirm | kBack);
        } else {
            // The suppression ends when Back is neither held nor newly pressed; until then a right
            // click is swallowed too.
            f = w2 & ~kBack;
            const uint32_t held_word = pad != nullptr ? pad->held : 0;
            if (((held_word | w2) & kBack) == 0) s.back_suppress = 0;
        }
    } else if (main && (right || (w2 & kBack) != 0)) {
        // Back wins over a Confirm in the same step and cancels a click still waiting for its row.
        s.pending_row = -1;
        f = (w2 & ~kConfirm) | kBack;
    } else if (!moved && !pressed) {
        f = pending_rule(w2);
    } else {
        int32_t h = -1;
        if (services().input_query(4) != 0) {
            // The signed cast keeps a position left of or above the origin negative instead of
            // turning it into a huge number.
            const auto x = static_cast<float>(static_cast<int32_t>(services().input_query(0)));
            const auto y = static_cast<float>(static_cast<int32_t>(services().input_query(1)));
            h = title_row_at(offset, count, x, y);
            if (h == list->two_player_entry && two != 1) h = -1;
        }
        const bool on_row = h >= 0 && h < static_cast<int32_t>(count);
        if (pressed) {
            // A click chooses the row under the pointer, so a pad Confirm for the current row must
            // not go through with it. With the cursor on 0, a click on row 3 sets pending_row to 3
            // and answers a move; the next step finds the cursor on 3 and adds Confirm. A click on
            // the cursor's own row confirms at once.
            w2 &= ~kConfirm;
            s.pending_row = on_row ? h : -1;
        } else if (h != s.pending_row) {
            s.pending_row = -1;
        }
        if (on_row && h != cursor) return {TitleStepAction::move, static_cast<uint32_t>(h)};
        f = pending_rule(w2);
    }
    return {TitleStepAction::go_on, f};
}

// A single step past the entry is enough, since each list has at most one and it is neither first
// nor last. With six entries, 1 to 2 lands on 3, and 3 to 2 lands on 1.
int32_t title_menu_cursor_target(uint64_t cursor_offset, uint32_t count, int32_t cursor,
                                 int32_t target) {
    const TitleList* l = recognised(cursor_offset, count);
    if (l == nullptr || l->two_player_entry < 0 || target != l->two_player_entry ||
        services().two_players_connected() != 0)
        return target;
    return target < cursor ? target - 1 : target + 1;
}

uint32_t title_back_at_once(uint64_t cursor_offset, uint32_t count) {
    return is_main(cursor_offset) && recognised(cursor_offset, count) != nullptr ? 1 : 0;
}

// The refresh gives no cursor offset, so the count stands for the list. These pairs must agree
// with two_player_entry in kLists.
uint64_t title_row_colour(uint32_t count, uint32_t row, uint64_t colour) {
    const bool two_player_row = (count == 6 && row == 2) || (count == 3 && row == 1);
    if (two_player_row && services().two_players_connected() == 0)
        return reinterpret_cast<uint64_t>(&kTitleGrey);
    return colour;
}

// Finds the row by following the links at the start of each node; a list that ends early leaves
// everything unchanged.
void title_menu_leave_text(GuestContext* ctx, uint64_t menu, int32_t row) {
    if (row < 0 || row > 63 || menu == 0) return;
    uint64_t node = read<uint64_t>(menu + kTitleMenuRows);
    for (int32_t i = 0; i < row && node != 0; ++i) node = read<uint64_t>(node);
    if (node == 0) return;
    TitleMenuState& s = title_menu_state();
    const uint64_t current = read<uint64_t>(node + kTitleRowNodeText);
    // Comparing with the node's present text notices when the game has put its own back.
    if (s.leave_generation == s.pointer_generation && s.leave_menu == menu &&
        s.leave_node == node && s.leave_text != 0 && s.leave_text == current)
        return;
    const uint64_t text =
        call_guest(*ctx, kMakeTextObject, {reinterpret_cast<uint64_t>(kLeaveText), 1, 0}).x0;
    // The new object is made before the old one is released, so on failure the row keeps its text
    // and a later step tries again.
    if (text == 0) return;
    release_text_object(*ctx, node + kTitleRowNodeText);
    write<uint64_t>(node + kTitleRowNodeText, text);
    s.leave_menu = menu;
    s.leave_node = node;
    s.leave_text = text;
    s.leave_generation = s.pointer_generation;
}

} // namespace nx::options
