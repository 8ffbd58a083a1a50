// The checkpoint menu under the pointer. Its entries and buttons are panes of
// the game's layout, placed and rotated in space and seen through a view
// object, so the hit tests project pane points to the screen with the game's
// own projection. The menu holds UI modal bit 1 and the capture off while it
// takes input; the hooks turn pointer events into the pad bits the game's
// list and dialog code then act on, and select list entries the way the
// game's cursor does.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/options/menu_pointer.h"

#include <cstdint>

namespace nx::options {

// The menu object's fields, from X0 of its functions.
inline constexpr uint64_t kCheckpointRoot = 0x8;        // layout root
inline constexpr uint64_t kCheckpointTimer = 0x14;      // f32
inline constexpr uint64_t kCheckpointSelected = 0x18;   // byte, selected list entry
inline constexpr uint64_t kCheckpointKind = 0x340;      // byte, 2 area-or-checkpoint
inline constexpr uint64_t kCheckpointOptionK1 = 0x344;  // i32, option of a kind-1 dialog
inline constexpr uint64_t kCheckpointOption = 0x348;    // i32, option of the other kinds
inline constexpr uint64_t kCheckpointState = 0x34c;     // byte, 3 while taking input
inline constexpr uint64_t kCheckpointSubState = 0x34d;  // byte, 1 while input counts
inline constexpr uint64_t kCheckpointAnimation = 0x35c; // byte, entry-change animation

// The game's functions the hooks call.
inline constexpr uint64_t kFindPane = 0x7000088650;        // X0 root, X1 name
inline constexpr uint64_t kProjectPoint = 0x700007ff60;    // X0 view, X1 in, X2 out, X3 1
inline constexpr uint64_t kRefreshEntry = 0x700021a310;    // X0 menu
inline constexpr uint64_t kEntryLocked = 0x70001af290;     // entry 1 of variant 1 cannot be had
inline constexpr uint64_t kEntryAvailable = 0x700021a0e0;  // entry 3 of variant 0 can be had
inline constexpr uint64_t kPaneNameTable = 0x7000ccb5d0;   // pointer to the names
inline constexpr uint64_t kPaneNameIndices = 0x70007cd1e4; // + 25 * variant + entry

// A pane node's fields.
inline constexpr uint64_t kPaneParent = 0x8;
inline constexpr uint64_t kPaneTranslation = 0xa0; // 3 floats
inline constexpr uint64_t kPaneRotation = 0xb0;    // quaternion x, y, z, w
inline constexpr uint64_t kPaneScale = 0xc0;       // 3 floats
inline constexpr int kMaxPaneDepth = 64;

struct CheckpointPointerState {
    uint64_t menu = 0; // registered menu, 0 when none
    uint64_t view = 0; // the view object the menu's step found, 0 when none
    PointerBaseline counters;
    uint8_t modal_held = 0; // bit 1 set and the capture asked off
    int32_t kind = 0;       // dialog kind at the last input call
    uint64_t pending_menu = 0;
    int32_t pending_kind = 0;
    int32_t pending_option = 0;
    int32_t consumed_click = 0; // left-press count at the last click a hook used
};

CheckpointPointerState& checkpoint_pointer_state();

struct ScreenPoint {
    bool ok = false;
    float x = 0.0f;
    float y = 0.0f;
};

// The pane-local point (x, y) in the pointer's 1920x1080 space, through the
// pane's node chain and the game's projection of the recorded view. The
// projection's blocks lie in free guest stack memory below the caller's SP.
ScreenPoint pane_point_to_screen(const GuestContext& ctx, uint64_t pane, float x, float y);

// The menu's step, as it hands the view object that passed the game's type
// check (or 0) on.
void checkpoint_menu_step(GuestContext* ctx, uint64_t menu, uint64_t view);
// At the entry of every input call: registration, modal bit and capture.
void checkpoint_menu_input(GuestContext* ctx, uint64_t menu);
// In the update's handler of the sub-state that ends the menu.
void checkpoint_menu_update(GuestContext* ctx, uint64_t menu);
// The update's per-frame timer step (float), scaled to the frame's length
// while presenting faster than 30 Hz.
float checkpoint_menu_timer_step(GuestContext* ctx, float step);
// At the entry of the destructors.
void checkpoint_menu_close(GuestContext* ctx, uint64_t menu);

// Wrap the list and dialog input's reads of the pressed word.
uint32_t checkpoint_yes_no_pointer(GuestContext* ctx, uint64_t menu, uint32_t pressed);
uint32_t checkpoint_list_pointer(GuestContext* ctx, uint64_t menu, int variant, uint32_t pressed);

void checkpoint_reset_for_testing();

} // namespace nx::options
