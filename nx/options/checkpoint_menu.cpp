/*
 * Finds which dialog option or list entry lies under the pointer and rewrites the game's pressed
 * word to match. The hooks share one state record: the step hook stores the view that projection
 * needs, and the input hook registers the menu and takes the modal bit and capture. The two
 * pointer hooks then turn events into Confirm, Back or option bits. Dialogs move through the
 * game's own option bits, so a click there may need two calls, while lists have their selection
 * written directly. Leaving the input state, the update hook or the close hook lets go of the
 * pointer, but only for the registered menu.
 */
#include "nx/options/checkpoint_menu.h"

#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/pad.h"
#include "nx/options/services.h"
#include "nx/pace/gates.h"
#include "nx/settings/settings.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace nx::options {
namespace {

constexpr uint32_t kModalBit = 1;
// Pad bits that checkpoint_yes_no_pointer returns to make the game select option 0 or option 1
// itself.
constexpr uint32_t kFirstOption = 0x10000;
constexpr uint32_t kSecondOption = 0x20000;
constexpr uint32_t kCursorSound = 3002;
// One frame at 30 Hz in seconds, the length for which the menu's timer step is taken as right.
constexpr float kNominalFrame = 0.033333335f;

CheckpointPointerState g_state;

struct Corner {
    float x, y;
};
struct OptionPane {
    const char* name;
    Corner quad[4];
};
// Per dialog family (the yes/no panes, the area-or-checkpoint panes), the
// pane and the hit quad of option 0 and then 1, in pane-local coordinates.
constexpr OptionPane kYesNo[2] = {
    {"yes_no",
     {{-41.4664f, 20.4197f}, {-40.2002f, -2.2457f}, {40.2002f, 2.2457f}, {38.9341f, 24.9111f}}},
    {"yes_no",
     {{-39.7669f, -5.8732f}, {-39.4866f, -28.5722f}, {41.0331f, -27.578f}, {40.7528f, -4.879f}}},
};
constexpr OptionPane kAreaOrCheckpoint[2] = {
    {"Area",
     {{-101.708f, 6.5109f}, {-100.6459f, -16.0409f}, {101.708f, -6.5109f}, {100.6459f, 16.0409f}}},
    {"Checkpoint",
     {{-101.5134f, 9.0524f},
      {-101.0156f, -13.5189f},
      {101.5134f, -9.0524f},
      {101.0156f, 13.5189f}}},
};

// The kinds used here are 0 and 1 for the pointer's x and y, 3 for the left-press count and 4,
// which must be 1 before a position is used.
int32_t query(uint32_t kind) {
    return static_cast<int32_t>(services().input_query(kind));
}

// Rounds the guest SP down to 16 bytes, so 0x1008 becomes 0x1000. Scratch blocks are placed below
// this address and leave the caller's live stack alone.
uint64_t stack_top(const GuestContext& ctx) {
    return ctx.sp & ~uint64_t{15};
}

// The call gets a stack address 0x80 below the top, beneath the name dialog_hit stores at 0x30
// below it, so the callee's frame cannot overwrite the name while it is being compared.
uint64_t find_pane(const GuestContext& ctx, uint64_t root, uint64_t name) {
    return call_guest(ctx, kFindPane, {root, name}, {}, stack_top(ctx) - 0x80).x0;
}

// Undoes the modal bit and capture only if they were taken, so a repeated call changes neither.
// The view, the baselines and the consumed click survive, and a click waiting for its confirm is
// dropped.
void release() {
    CheckpointPointerState& s = g_state;
    if (s.modal_held == 1) {
        nx::settings::set_ui_modal_flags(kModalBit, false);
        request_capture(true);
    }
    s.modal_held = 0;
    s.menu = 0;
    s.pending_menu = 0;
}

int dialog_kind(uint64_t menu) {
    return read<uint8_t>(menu + kCheckpointKind);
}

// The option of the dialog whose quad holds the pointer, or -1.
int dialog_hit(const GuestContext& ctx, uint64_t menu) {
    const CheckpointPointerState& s = g_state;
    const uint64_t root = read<uint64_t>(menu + kCheckpointRoot);
    // Without a view or a layout root nothing can be projected, so the dialog then answers to the
    // pad alone.
    if (query(4) != 1 || s.view == 0 || root == 0) return -1;
    const auto px = static_cast<float>(query(0));
    const auto py = static_cast<float>(query(1));
    const OptionPane* options = dialog_kind(menu) == 2 ? kAreaOrCheckpoint : kYesNo;
    const uint64_t name_at = stack_top(ctx) - 0x30;
    for (int o = 0; o < 2; ++o) {
        const OptionPane& option = options[o];
        // The guest's lookup takes an address, so the name goes with its terminator into guest
        // stack scratch; the longest, "Checkpoint", needs 11 of the 0x30 bytes.
        std::memcpy(reinterpret_cast<void*>(name_at), option.name, std::strlen(option.name) + 1);
        const uint64_t pane = find_pane(ctx, root, name_at);
        // A missing pane rules out only its own option; the other can still be hit.
        if (pane == 0) continue;
        Corner screen[4];
        bool projected = true;
        for (int k = 0; k < 4 && projected; ++k) {
            const ScreenPoint p =
                pane_point_to_screen(ctx, pane, option.quad[k].x, option.quad[k].y);
            projected = p.ok;
            screen[k] = {p.x, p.y};
        }
        if (!projected) continue;
        // The shoelace sum gives twice the signed area, so the limit of 8 means 4 square pixels: a
        // 2 by 2 quad sums to 8 and is skipped, a 3 by 2 quad sums to 12 and counts.
        double area = 0.0;
        for (int k = 0; k < 4; ++k) {
            const Corner& a = screen[k];
            const Corner& b = screen[(k + 1) % 4];
            area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
        }
        // A pane scaled to next to nothing would catch the pointer on a line.
        if (!(std::fabs(area) > 8.0)) continue;
        // The pointer is inside a convex quad when it lies on the same side of its four edges.
        // Both signs are accepted because the projected corners may run either way round. A point
        // on an edge counts as inside, and option 0 wins where the quads overlap.
        bool non_negative = true;
        bool non_positive = true;
        for (int k = 0; k < 4; ++k) {
            const Corner& a = screen[k];
            const Corner& b = screen[(k + 1) % 4];
            const double cross =
                (static_cast<double>(b.x) - a.x) * (static_cast<double>(py) - a.y) -
                (static_cast<double>(b.y) - a.y) * (static_cast<double>(px) - a.x);
            non_negative = non_negative && cross >= 0.0;
            non_positive = non_positive && cross <= 0.0;
        }
        if (non_negative || non_positive) return o;
    }
    return -1;
}

// A list row on screen: its pane's origin and the unit direction of the pane's local x axis.
struct Row {
    ScreenPoint origin;
    float ux, uy;
};

// The projected entry of list variant 0 or 2 under the pointer, or -1.
int projected_entry(const GuestContext& ctx, uint64_t menu, int variant, float px, float py) {
    const uint64_t root = read<uint64_t>(menu + kCheckpointRoot);
    const uint64_t names = read<uint64_t>(kPaneNameTable);
    if (g_state.view == 0 || root == 0 || names == 0) return -1;
    // A single entry that cannot be found or projected makes the whole test miss, because rows are
    // measured against their neighbours.
    const int n = variant == 0 ? 5 : 4;
    Row rows[5];
    for (int k = 0; k < n; ++k) {
        // The index table has 25 bytes per variant, so entry 3 of variant 2 is byte 53. The index
        // then picks an 8-byte name pointer.
        const uint8_t index = read<uint8_t>(kPaneNameIndices + 25 * static_cast<uint64_t>(variant) +
                                            static_cast<uint64_t>(k));
        const uint64_t name = read<uint64_t>(names + 8 * static_cast<uint64_t>(index));
        if (name == 0) return -1;
        const uint64_t pane = find_pane(ctx, root, name);
        if (pane == 0) return -1;
        // Two local points one unit apart along x show which way the row runs on screen, so the
        // test follows the list's slant.
        const ScreenPoint o = pane_point_to_screen(ctx, pane, 0.0f, 0.0f);
        const ScreenPoint e = pane_point_to_screen(ctx, pane, 1.0f, 0.0f);
        if (!o.ok || !e.ok) return -1;
        const double dx = static_cast<double>(e.x) - o.x;
        const double dy = static_cast<double>(e.y) - o.y;
        const double length = std::sqrt(dx * dx + dy * dy);
        // Two points that fall almost together give no usable direction and would make the
        // division below blow up.
        if (!(length >= 0.0001)) return -1;
        rows[k] = {o, static_cast<float>(dx / length), static_cast<float>(dy / length)};
    }
    for (int k = 0; k < n; ++k) {
        const Row& r = rows[k];
        // The last row has no successor and measures to the one before it; the absolute value
        // below makes the side irrelevant.
        const Row& next = rows[k + 1 < n ? k + 1 : k - 1];
        // The cross product with the unit direction is the distance between the two row lines,
        // measured at right angles to the row.
        const double spacing = std::fabs(static_cast<double>(r.ux) * (next.origin.y - r.origin.y) -
                                         static_cast<double>(r.uy) * (next.origin.x - r.origin.x));
        // Rows packed tighter or looser than any the game lays out mean the
        // projection is not showing the list.
        if (spacing < 10.0 || spacing > 200.0) continue;
        // The pointer's offset is split into distance from the row's line and distance along it.
        // With a spacing of 48, a hit lies less than 24 px off the line and less than 216 px from
        // the origin either way.
        const double dx = static_cast<double>(px) - r.origin.x;
        const double dy = static_cast<double>(py) - r.origin.y;
        const double across = std::fabs(r.ux * dy - r.uy * dx);
        const double along = std::fabs(r.ux * dx + r.uy * dy);
        if (across < 0.5 * spacing && along < 4.5 * spacing) return k;
    }
    return -1;
}

int list_hit(const GuestContext& ctx, uint64_t menu, int variant) {
    if (query(4) != 1) return -1;
    const int32_t x = query(0);
    const int32_t y = query(1);
    if (variant == 1) {
        // The rows are drawn slanted: 100 px to the right lies 12 px lower.
        if (x < 780 || x > 1240) return -1;
        // Undoes the slant so that rows become plain 48-unit bands starting at 336. At x 1100, y
        // 330 gives 342 and hits row 0; at x 1000 the same y stays 330 and misses.
        const auto w = static_cast<int64_t>(y + 0.12 * (x - 1000));
        for (int i = 0; i < 5; ++i)
            if (w >= 336 + 48 * i && w < 384 + 48 * i) return i;
        return -1;
    }
    if (variant == 0 || variant == 2)
        return projected_entry(ctx, menu, variant, static_cast<float>(x), static_cast<float>(y));
    return -1;
}

} // namespace

CheckpointPointerState& checkpoint_pointer_state() {
    return g_state;
}

ScreenPoint pane_point_to_screen(const GuestContext& ctx, uint64_t pane, float x, float y) {
    float p[3] = {x, y, 0.0f};
    uint64_t node = pane;
    for (int depth = 0;; ++depth) {
        // Bounds the walk, so a damaged or circular parent chain ends in a failed point instead of
        // an endless loop.
        if (node == 0 || depth == kMaxPaneDepth) return {};
        float scale[3], q[4], t[3];
        std::memcpy(scale, reinterpret_cast<const void*>(node + kPaneScale), sizeof scale);
        std::memcpy(q, reinterpret_cast<const void*>(node + kPaneRotation), sizeof q);
        std::memcpy(t, reinterpret_cast<const void*>(node + kPaneTranslation), sizeof t);
        // Each node scales, then rotates, then translates, which takes the point into its parent's
        // space. The order matters: translating first would scale and turn the offset too.
        for (int i = 0; i < 3; ++i) p[i] *= scale[i];
        // v' = v + w t + q x t, with t = 2 (q x v).
        const float tx = 2.0f * (q[1] * p[2] - q[2] * p[1]);
        const float ty = 2.0f * (q[2] * p[0] - q[0] * p[2]);
        const float tz = 2.0f * (q[0] * p[1] - q[1] * p[0]);
        const float rx = p[0] + q[3] * tx + (q[1] * tz - q[2] * ty);
        const float ry = p[1] + q[3] * ty + (q[2] * tx - q[0] * tz);
        const float rz = p[2] + q[3] * tz + (q[0] * ty - q[1] * tx);
        p[0] = rx + t[0];
        p[1] = ry + t[1];
        p[2] = rz + t[2];
        const uint64_t parent = read<uint64_t>(node + kPaneParent);
        // A root has either no parent or itself as parent, and its own transform has been applied
        // by now.
        if (parent == 0 || parent == node) break;
        node = parent;
    }
    for (float v : p)
        if (!std::isfinite(v)) return {};
    const uint64_t view = g_state.view;
    if (view == 0) return {};
    const uint64_t a = stack_top(ctx);
    // The input block fills 0x30 bytes directly below the output block. The point goes at offset
    // 16, and the call's stack address is the input block's start, so the callee works beneath
    // both.
    const uint64_t in = a - 0x60;
    const uint64_t out = a - 0x30;
    std::memset(reinterpret_cast<void*>(in), 0, 0x30);
    std::memset(reinterpret_cast<void*>(out), 0, 0x10);
    std::memcpy(reinterpret_cast<void*>(in + 16), p, sizeof p);
    const GuestCallResult r = call_guest(ctx, kProjectPoint, {view, in, out, 1}, {}, in);
    const auto sx = read<float>(out + 8);
    const auto sy = read<float>(out + 12);
    // Bit 0 of X0 reports success; the screen x and y come from offsets 8 and 12 of the output
    // block.
    if ((r.x0 & 1) == 0 || !std::isfinite(sx) || !std::isfinite(sy)) return {};
    return {true, sx, sy};
}

// Stored even when 0, which turns off the projected hit tests until a later step brings a view
// again.
void checkpoint_menu_step(GuestContext*, uint64_t, uint64_t view) {
    g_state.view = view;
}

void checkpoint_menu_input(GuestContext*, uint64_t menu) {
    CheckpointPointerState& s = g_state;
    const uint8_t state = read<uint8_t>(menu + kCheckpointState);
    const uint8_t sub = read<uint8_t>(menu + kCheckpointSubState);
    // Input is taken in state 3 with sub-states 0 to 4. Outside that, only the registered menu may
    // release, so another menu object's call cannot drop the hold.
    if (state != 3 || sub >= 5) {
        if (menu == s.menu) release();
        return;
    }
    const int kind = dialog_kind(menu);
    // Fresh baselines keep presses made before this menu appeared from acting on it.
    if (menu != s.menu) {
        take_pointer_baselines(s.counters);
        s.menu = menu;
        s.kind = kind;
    }
    if (s.modal_held == 0) take_pointer_baselines(s.counters);
    // Set again on each accepted call, so the hold is restored if something else changed it in
    // between. modal_held only tells release() that there is something to undo.
    nx::settings::set_ui_modal_flags(kModalBit, true);
    request_capture(false);
    s.modal_held = 1;
    // Events count only while the same dialog takes input; a click aimed at
    // one dialog must not land in the next.
    if (sub != 1 || kind != s.kind) {
        take_pointer_baselines(s.counters);
        s.pending_menu = 0;
    }
    s.kind = kind;
}

void checkpoint_menu_update(GuestContext*, uint64_t menu) {
    if (menu == g_state.menu) release();
}

// Multiplies the step by frame time over 1/30 s, so a 1/60 s frame advances the timer by half a
// step and the total speed stays the same. Unusable values, a pause or the normal rate return the
// step unchanged.
float checkpoint_menu_timer_step(GuestContext*, float step) {
    const GateInputs g = gate_inputs();
    if (g.high_rate != 1 || g.paused) return step;
    if (!nx::pace::positive_finite_bits(std::bit_cast<uint32_t>(step))) return step;
    const uint32_t t = nx::pace::game_frame_time_bits();
    if (!nx::pace::usable_frame_time_bits(t)) return step;
    const float scaled = step * (std::bit_cast<float>(t) / kNominalFrame);
    return std::isfinite(scaled) ? scaled : step;
}

void checkpoint_menu_close(GuestContext*, uint64_t menu) {
    if (menu == g_state.menu) release();
}

uint32_t checkpoint_yes_no_pointer(GuestContext* ctx, uint64_t menu, uint32_t pressed) {
    CheckpointPointerState& s = g_state;
    const int hit = dialog_hit(*ctx, menu);

    // A click a hook used stays used: the game's Confirm it may be bound to
    // counts again only after a new press or while something is held.
    const int32_t c = query(3);
    const int64_t a = services().host_control(45, 0);
    if (a == 1 || query(7) != 0 ||
        (c != 0 && a == 0 && c == s.consumed_click && services().host_control(36, 0) == 0))
        pressed &= ~kConfirm;

    const uint32_t events = pointer_events(s.counters);
    pressed = pointer_confirm_filter(pressed);
    // Going back beats a click that is still waiting to confirm, and cancels it.
    if (events & kPointerRight) {
        s.pending_menu = 0;
        return right_click_back(pressed);
    }
    const int kind = dialog_kind(menu);
    const auto current =
        read<int32_t>(menu + (kind == 1 ? kCheckpointOptionK1 : kCheckpointOption));
    // Second half of a click on the unselected option. With option 0 current, a click on option 1
    // returns only kSecondOption; the next call confirms if menu, kind and option now match. The
    // wait ends after this one try either way.
    if (s.pending_menu != 0) {
        const bool mine =
            s.pending_menu == menu && s.pending_kind == kind && s.pending_option == current;
        s.pending_menu = 0;
        if (mine) return (pressed & ~kBack) | kConfirm;
    }
    if (events == 0) return pressed;
    const bool clicked = (events & kPointerClicked) != 0;
    // The click is marked used even when it misses both options, and its Confirm is removed so
    // that a click beside them cannot accept the current one.
    if (clicked) {
        s.consumed_click = c;
        pressed &= ~kConfirm;
    }
    if (hit < 0) return pressed;
    if (hit == current) return clicked ? pressed | kConfirm : pressed;
    // The game moves its selection in this call; the click confirms in the
    // next, once the game's option is the clicked one.
    if (clicked) {
        s.pending_menu = menu;
        s.pending_kind = kind;
        s.pending_option = hit;
    }
    // Confirm is masked out because it would still apply to the option selected before this move.
    return (pressed & ~kConfirm) | (hit == 0 ? kFirstOption : kSecondOption);
}

uint32_t checkpoint_list_pointer(GuestContext* ctx, uint64_t menu, int variant, uint32_t pressed) {
    CheckpointPointerState& s = g_state;
    const uint32_t events = pointer_events(s.counters);
    pressed = pointer_confirm_filter(pressed);
    if (events & kPointerRight) return right_click_back(pressed);
    if (events == 0) return pressed;
    const bool clicked = (events & kPointerClicked) != 0;
    const uint32_t base = clicked ? pressed & ~kConfirm : pressed;
    const int hit = list_hit(*ctx, menu, variant);
    if (hit < 0) return base;
    // An entry that cannot be chosen is neither selected nor confirmed, and base already lacks the
    // Confirm of a click on it.
    if (variant == 1 && hit == 1 && (call_guest(*ctx, kEntryLocked, {}).x0 & 1) != 0) return base;
    if (variant == 0 && hit == 3 && (call_guest(*ctx, kEntryAvailable, {}).x0 & 1) == 0)
        return base;
    // The selection is written here rather than asked for through pad bits, so a click can confirm
    // the new entry in the same call.
    if (hit != read<uint8_t>(menu + kCheckpointSelected)) {
        write<uint8_t>(menu + kCheckpointSelected, static_cast<uint8_t>(hit));
        write<uint8_t>(menu + kCheckpointAnimation, 2);
        call_guest(*ctx, kRefreshEntry, {menu});
        play_sound(*ctx, kCursorSound);
    }
    if (!clicked) return base;
    // Remembers the press so that, if this Confirm brings up a dialog, checkpoint_yes_no_pointer
    // does not take the same click as its answer.
    s.consumed_click = query(3);
    return base | kConfirm;
}

// Clears the whole state, including the view and consumed click that release() keeps.
void checkpoint_reset_for_testing() {
    if (g_state.modal_held == 1) nx::settings::set_ui_modal_flags(kModalBit, false);
    g_state = {};
}

} // namespace nx::options
