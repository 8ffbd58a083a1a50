/*
 * Turns pointer and wheel counters into focus moves, scroll steps and changed Confirm or Back bits
 * for two paged lists and their message boxes. The exported hooks pick a layout and its state,
 * then hand over to shared code: list_input for the rows, box_row_hit for a box. Opening a list
 * registers its address and that of the box inside it, and box_row_hit ignores other boxes. While
 * a box is handled it clears the list's primed flag, so the list takes fresh baselines when its
 * own input resumes.
 */
#include "nx/options/options_list.h"

#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/menu_pointer.h"
#include "nx/options/options_list_layout.h"
#include "nx/options/pad.h"
#include "nx/options/services.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace nx::options {
namespace {

// Wheel units used up by one page step.
constexpr int32_t kWheelNotch = 120;
// Twenty notches; bounds both a single difference and the running sum, so a burst cannot queue
// endless paging.
constexpr int32_t kWheelLimit = 2400;
// Backstop for the scroll loop in wheel_page, should the guest steps keep moving without landing
// on the target.
constexpr int kMaxWheelSteps = 20;

// Kinds used here: 0 and 1 are the pointer's x and y, 2 and 3 the move and click counts, 4 whether
// it is over the picture, 5 the running wheel total.
int32_t query(uint32_t kind) {
    return static_cast<int32_t>(services().input_query(kind));
}
int64_t control(uint32_t code) {
    return services().host_control(code, 0);
}

// Holds references, so passing a Family by value still changes the one shared state.
struct Family {
    const ListLayout& layout;
    ListPointerState& state;
    BoxHitState& box;
};

Family first_list() {
    return {kOptionsList, options_list_state(), options_box_state()};
}
Family second_list() {
    return {kMenuC, menu_c_state(), menu_c_box_state()};
}

// The box address is computed, not read, because the box lies inside the list object. Clearing
// primed makes the next list_input call take baselines again before it reports any event.
void register_list(Family f, uint64_t list) {
    ListPointerState& s = f.state;
    s.box = list + f.layout.box_offset;
    s.list = list;
    s.moves = query(2);
    s.wheel = query(5);
    s.wheel_accum = 0;
    s.hover_hold = 0;
    s.clicks = query(3);
    s.confirm_latch = 0;
    s.primed = 0;
}

// Slot is the visible position 0 to 4, not the row's index in the whole list. In the first list,
// slot 2's item is at 0x5b8 + 2 * 120 = 0x6a8.
void move_focus(const GuestContext& ctx, const ListLayout& l, uint64_t list, uint8_t slot) {
    const uint8_t focused = read<uint8_t>(list + l.focus_offset);
    // A focus byte of 5 or more names no item, so there is nothing to unhighlight.
    if (focused < 5)
        call_guest_virtual(ctx, list + l.items_offset + l.item_size * focused, kHighlightSlot, {0});
    call_guest_virtual(ctx, list + l.items_offset + l.item_size * slot, kHighlightSlot, {1});
    // The second list has a game function for this; the first has its focus byte and the copy
    // written directly.
    if (l.set_focus_function != 0) {
        call_guest(ctx, l.set_focus_function, {list + l.set_focus_target, slot});
    } else {
        write<uint8_t>(list + l.focus_offset, slot);
        if (l.focus_copy_offset != 0) write<uint8_t>(list + l.focus_copy_offset, slot);
    }
    write<uint8_t>(list + l.redraw_offset, 1);
}

void play_hover(const GuestContext& ctx, const ListLayout& l) {
    if (l.sound_on_channel)
        play_sound_on_channel(ctx, l.hover_sound);
    else
        play_sound(ctx, l.hover_sound);
}

// One wheel notch: pages to the previous or next multiple of five, through
// the game's own one-row steps, and puts the focus on the first visible row.
void wheel_page(const GuestContext& ctx, const ListLayout& l, uint64_t list, bool forward) {
    const uint8_t top = read<uint8_t>(list + l.first_row_offset);
    const uint8_t slot = read<uint8_t>(list + l.focus_offset);
    // Five visible rows above a first row of at most 15 keep j within 0 to 19; other values are
    // left alone.
    if (top >= 16 || slot >= 5) return;
    const int j = top + slot;
    if (forward ? j < 5 : j > 14) return;
    // Forward means towards the start of the list. With top 5 and slot 2, j is 7: forward gives 0,
    // backward gives 10.
    const int target = forward ? 5 * (j / 5) - 5 : 5 * (j / 5) + 5;
    if (target != top) {
        const bool down = target > top;
        // The focus goes to the edge facing the scroll first, because the loop below gives up as
        // soon as a step leaves the first row unchanged.
        const uint8_t edge = down ? 4 : 0;
        if (slot != edge) move_focus(ctx, l, list, edge);
        for (int calls = 0; calls < kMaxWheelSteps; ++calls) {
            const uint8_t before = read<uint8_t>(list + l.first_row_offset);
            if (before == target) break;
            call_guest(ctx, down ? l.step_down : l.step_up, {list});
            if (read<uint8_t>(list + l.first_row_offset) == before) break;
        }
    }
    const uint8_t now = read<uint8_t>(list + l.focus_offset);
    if (now >= 1 && now <= 4) move_focus(ctx, l, list, 0);
}

// Handles registration, baselines, the Confirm latch, the wheel, then hover and clicks; the first
// stage that claims the call returns. ctx must be valid whenever a focus move, scroll or sound can
// result.
uint32_t list_input(Family f, GuestContext* ctx, uint64_t list, uint32_t pressed) {
    const ListLayout& l = f.layout;
    ListPointerState& s = f.state;
    if (s.list != list) register_list(f, list);
    request_capture(false);
    const int32_t m = query(2);
    const int32_t c = query(3);
    // First call after registration or a box: earlier clicks are absorbed into the baselines, and
    // a left button still held loses its Confirm and sets the latch.
    if (s.primed == 0) {
        s.primed = 1;
        s.wheel = query(5);
        s.wheel_accum = 0;
        s.hover_hold = 0;
        s.moves = m;
        s.clicks = c;
        const bool left = control(45) == 1;
        s.confirm_latch = left ? 1 : 0;
        return left ? pressed & ~kConfirm : pressed;
    }
    const int32_t old_moves = s.moves;
    const int32_t old_clicks = s.clicks;
    s.moves = m;
    s.clicks = c;

    const int64_t code = control(45);
    if (code > 1 || control(36) != 0) {
        s.confirm_latch = 0;
    } else if (s.confirm_latch == 1) {
        const PadRecord* pad = pad_record();
        const uint32_t held = pad ? pad->held : 0;
        // The latch ends once Confirm is in neither the pressed nor the held word; a missing pad
        // record counts as nothing held. Confirm is still removed in the call that ends it.
        if (((pressed | held) & kConfirm) == 0) s.confirm_latch = 0;
        pressed &= ~kConfirm;
    }
    const uint32_t plain = pressed & ~kConfirm;
    if (code == 1) pressed = plain;

    const int32_t w = query(5);
    int64_t d = counter_delta(static_cast<uint32_t>(w), static_cast<uint32_t>(s.wheel));
    s.wheel = w;
    // Paging puts other rows under a resting pointer, so hover is suspended here to keep it from
    // pulling the focus back.
    if (d != 0) {
        s.hover_hold = 1;
        s.hold_x = query(0);
        s.hold_y = query(1);
    }
    // The baseline has already moved on, so wheel motion outside the picture is dropped, not saved
    // up for the pointer's return.
    if (query(4) == 0) {
        s.wheel_accum = 0;
    } else {
        d = std::clamp<int64_t>(d, -kWheelLimit, kWheelLimit);
        const int64_t sum = s.wheel_accum + d;
        s.wheel_accum = static_cast<int32_t>(std::clamp<int64_t>(sum, -kWheelLimit, kWheelLimit));
        // One page per call, with the rest kept: a difference of 360 pages once and leaves 240,
        // which pages again on the next two calls.
        if (sum < -(kWheelNotch - 1) || sum > kWheelNotch - 1) {
            s.wheel_accum += sum > 0 ? -kWheelNotch : kWheelNotch;
            if (l.wheel_sound != 0) play_sound(*ctx, l.wheel_sound);
            wheel_page(*ctx, l, list, sum > 0);
            // The click baseline has moved on too, so a click in the same call is spent without
            // confirming.
            return plain;
        }
    }

    const bool clicked = c != old_clicks;
    const bool moved = m != old_moves;
    const int32_t x = query(0);
    const int32_t y = query(1);
    if (s.hover_hold == 1 && !clicked) {
        if (!moved) return pressed;
        // With hold_x at 500, x = 507 still holds and 508 releases; either axis is enough.
        if (std::abs(x - s.hold_x) <= 7 && std::abs(y - s.hold_y) <= 7) return pressed;
        s.hover_hold = 0;
    } else if (clicked) {
        s.hover_hold = 0;
    }
    // Without a pointer event the focus stays where pad input put it, even if the pointer rests on
    // another row.
    if (!clicked && !moved) return pressed;

    const bool inside = query(4) == 1;
    if (inside) {
        for (uint8_t i = 0; i < 5; ++i) {
            if (!l.rows[i].contains(x, y)) continue;
            const uint8_t focused = read<uint8_t>(list + l.focus_offset);
            if (focused < 5 && focused != i) {
                move_focus(*ctx, l, list, i);
                play_hover(*ctx, l);
            }
            if (!clicked) return pressed;
            // The latch strips Confirm from later calls until release, so one click confirms once.
            s.confirm_latch = 1;
            return pressed | kConfirm;
        }
    }
    if (!clicked) return pressed;
    s.confirm_latch = 1;
    if (!inside) return plain;
    if (l.confirm_prompt.contains(x, y)) return pressed | kConfirm;
    if (l.back_prompt.contains(x, y)) return plain | kBack;
    // The flag is needed: the second list's empty rectangles are inclusive and would contain the
    // point (0, 0).
    if (l.arrows && l.upper_arrow.contains(x, y)) {
        call_guest(*ctx, l.step_up, {list});
        return plain;
    }
    if (l.arrows && l.lower_arrow.contains(x, y)) {
        call_guest(*ctx, l.step_down, {list});
        return plain;
    }
    return plain;
}

bool finite_float(float f) {
    return std::isfinite(f);
}

// The row hit of a message box whose rows are centred at `cy` and `cy +
// second_row` and span [x0, x1].
uint32_t box_row_hit(Family f, uint64_t box, uint32_t pressed, bool two_rows, float bx, float by,
                     float x0, float x1, float cy, float second_row) {
    ListPointerState& s = f.state;
    BoxHitState& h = f.box;
    if (box == 0 || box != s.box) return pressed;
    request_capture(false);
    // Makes the list retake its baselines afterwards, so a click on the box is not seen again as a
    // click on a row.
    s.primed = 0;
    const int32_t m = query(2);
    const int32_t c = query(3);
    const uint32_t frames = read<uint32_t>(box + kBoxFrames);
    const int32_t kind = read<uint8_t>(box + kBoxKind);
    bool moved_or_clicked = false;
    bool clicked = false;
    // A step counter that went back, say from 40 to 0, means the box was opened again at the same
    // address; that call stores baselines and reports no event.
    if (h.box == box && h.kind == kind && frames >= h.frames) {
        moved_or_clicked = m != h.moves || c != h.clicks;
        clicked = c != h.clicks;
    } else {
        h.box = box;
        h.kind = kind;
    }
    h.frames = frames;
    h.moves = m;
    h.clicks = c;
    if (clicked || control(45) == 1) pressed &= ~kConfirm;
    if (!moved_or_clicked) return pressed;
    // A NaN bx would slip through the x test below, where both comparisons would be false.
    if (!finite_float(bx) || !finite_float(by) || query(4) != 1) return pressed;
    const auto x = static_cast<float>(query(0));
    const auto y = static_cast<float>(query(1));
    if (x < x0 || x > x1) return pressed;
    int row = -1;
    if (y >= cy - 18 && y < cy + 18)
        row = 0;
    else if (two_rows && y >= cy + second_row - 18 && y < cy + second_row + 18)
        row = 1;
    if (row < 0) return pressed;
    if (two_rows) write<uint8_t>(box + kBoxRow, static_cast<uint8_t>(row));
    // Hover may choose a row at once, but a click confirms only from step 4 with two rows or step
    // 9 with one; an earlier click is spent.
    if (clicked && frames >= (two_rows ? 4u : 9u)) return pressed | kConfirm;
    return pressed;
}

} // namespace

ListPointerState& options_list_state() {
    static ListPointerState state;
    return state;
}
BoxHitState& options_box_state() {
    static BoxHitState state;
    return state;
}
ListPointerState& menu_c_state() {
    static ListPointerState state;
    return state;
}
BoxHitState& menu_c_box_state() {
    static BoxHitState state;
    return state;
}

void options_reset_for_testing() {
    options_list_state() = {};
    options_box_state() = {};
    menu_c_state() = {};
    menu_c_box_state() = {};
}

void options_menu_open(GuestContext*, uint64_t list) {
    register_list(first_list(), list);
    request_capture(false);
}

uint32_t options_menu_input(GuestContext* ctx, uint64_t list, uint32_t pressed) {
    return list_input(first_list(), ctx, list, pressed);
}

void options_menu_step(GuestContext*, uint64_t list) {
    ListPointerState& s = options_list_state();
    // The destructor hook comes through here as well; after the closing state has cleared the
    // registration it finds no match and does not request capture again.
    if (s.list == 0 || s.list != list) return;
    s.list = 0;
    s.box = 0;
    request_capture(true);
}

void options_menu_close(GuestContext* ctx, uint64_t list) {
    options_menu_step(ctx, list);
}

bool options_box_opening(GuestContext*, uint64_t box) {
    // Forgetting the box makes its next row hit take new baselines; this happens even when the
    // step is then held.
    if (box != 0 && box == options_list_state().box) options_box_state() = {};
    return gated_step_held();
}

uint32_t menu_pointer_row_hit(GuestContext*, uint64_t box, uint32_t pressed, bool two_rows) {
    if (box == 0 || box != options_list_state().box) return pressed;
    const float bx = read<float>(box + 0x38);
    const float by = read<float>(box + 0x3c);
    // Box positions are scaled by 1.5 into pointer space. With by = 100 and two rows, cy is 227.5,
    // so the first row takes y from 209.5 up to but not including 245.5.
    const float cy = 1.5f * (by + (two_rows ? 41.0f : 55.5f)) + 16.0f;
    return box_row_hit(first_list(), box, pressed, two_rows, bx, by, 1.5f * (bx + 6.0f),
                       1.5f * (bx + 441.0f), cy, 37.5f);
}

void menu_c_open(GuestContext*, uint64_t list) {
    register_list(second_list(), list);
}

uint32_t menu_c_hover(GuestContext* ctx, uint64_t list, uint32_t pressed) {
    return list_input(second_list(), ctx, list, pressed);
}

void menu_c_close(GuestContext*, uint64_t list) {
    ListPointerState& s = menu_c_state();
    if (s.box != 0 && s.box == list + kMenuC.box_offset) s.box = 0;
    request_capture(true);
}

void menu_c_box_opened(GuestContext*, uint64_t box) {
    if (box != 0 && box == menu_c_state().box) menu_c_box_state() = {};
}

uint32_t menu_c_pointer(GuestContext*, uint64_t box, uint32_t pressed, bool two_rows) {
    if (box == 0 || box != menu_c_state().box) return pressed;
    const float bx = read<float>(box + 0x60);
    const float by = read<float>(box + 0x64);
    const uint8_t variant = read<uint8_t>(box + 0x68);
    const bool plain = variant == 1 || variant == 2 || read<uint64_t>(box + 0x20) == 0;
    // With by = 40 the first row's centre is at 397.5 without the offset and 442.5 with it.
    const float o = plain ? 0.0f : 30.0f;
    const float cy = 1.5f * (by + o) + 337.5f;
    return box_row_hit(second_list(), box, pressed, two_rows, bx, by, 1.5f * bx + 283.0f,
                       1.5f * bx + 503.0f, cy, 45.0f);
}

} // namespace nx::options
