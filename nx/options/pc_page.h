// The PC settings page: the game's options screen with host rows on three
// of its tabs. The host registers the page when the game has built it,
// closes it (reverting every unsaved change) when the game tears it down,
// saves through the settings store, and keeps the page's host state in
// pc_page_state(). Everything here runs on the guest thread of the game's
// menus, inside the page's own functions.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::options {

// The game's page functions the host is woven into, and those it calls.
inline constexpr uint64_t kPageMainStep = 0x7000030580;
inline constexpr uint64_t kPageBuild = 0x7000030840;
inline constexpr uint64_t kPageUpdate = 0x7000030a20;
inline constexpr uint64_t kPageDrawing[5] = {0x7000032570, 0x70000326e0, 0x7000032800, 0x70000329d0,
                                             0x7000032c80};
inline constexpr uint64_t kPageTeardown = 0x7000034460;
inline constexpr uint64_t kCursorHandler = 0x7000031980;
inline constexpr uint64_t kValueHandler = 0x7000031d70;
inline constexpr uint64_t kTabHandler = 0x70000320a0;
inline constexpr uint64_t kDialogCancelPendingOpen = 0x70000729d0;
// The page's sprite drawer (a guest object word of the page) and the game's
// sprite function. Its registers are chosen here and await the game's code:
// X0 the drawer, W1 the sprite id, W2 the RGBA colour, W3 the layer; lane 0
// of V0 to V3 x, y (screen units), x scale and y scale.
inline constexpr uint64_t kPageSpriteDrawer = 0x180;
inline constexpr uint64_t kDrawSprite = 0x700008fd00;
inline constexpr uint32_t kSpriteLayer = 55;
// The page's bottom prompt text objects, right, middle and left.
inline constexpr uint64_t kPagePrompts[3] = {0x2c0, 0x2c8, 0x2d0};
// Two slots of a prompt (or factory-made) text object's table of functions,
// their registers also awaiting the game: the width reports lane 0 of V0 in
// menu units; the draw takes W1 the colour and lane 0 of V0 and V1 x and y
// in menu units.
inline constexpr uint64_t kPromptWidthSlot = 0x30; // slot 6
inline constexpr uint64_t kPromptDrawSlot = 0x18;  // slot 3
// The guest word holding the pointer to the word that holds the game's
// system save record.
inline constexpr uint64_t kSystemSaveHolder = 0x7000cc9f60;

inline constexpr const char* kSaveFailedText = "Could not save PC settings. Please try again.";

// 1 while a page is registered, else 0: the main loop reports the host's
// input mode then, and the dialogs over the page ask it too.
uint32_t pc_page_active();

// While a dialog runs over the page: the pointer counters as they are now,
// and the page waits for release, so no click meant for the dialog acts on
// the page.
void pc_page_rebaseline();

// Whole seconds to the display revert deadline, rounded up, at most 15; 0 at
// or after it.
int32_t revert_seconds_left();
// "Display settings revert in N seconds.", in the page state's buffer.
const char16_t* revert_countdown_text();

// 1 when `page` is the registered page in a context with host rows, the focus
// is on the host rows of its tab and the phase has them live.
int32_t pc_rows_focused(uint64_t page);

// Stores the game's options from its system save and writes the settings
// file; 1 saved, 0 failed (the help line, and the editor's status line with
// the editor open, then say so).
int32_t save_pc_settings(uint64_t page);

// Closes the page when it is the registered one: cancels an open edit,
// dialog or display apply, reverts the settings to the snapshot taken at
// registration, releases the page's text objects and forgets the page.
void pc_page_close(GuestContext* ctx, uint64_t page);

// The main step's points, in the order the game reaches them in one call:
// its entry (the items the host moves or hides stay hidden), the end of the
// build state (registration), and after the game's five drawing functions in
// the running state (the host's drawing).
void pc_page_main_step_entry(GuestContext* ctx, uint64_t page);
void pc_page_register(GuestContext* ctx, uint64_t page);
void pc_page_after_drawing(GuestContext* ctx, uint64_t page);

// The page update's interactive phase, with the pressed word the game read.
enum class PageUpdateAction {
    end_frame,      // the update ends for this frame
    save_and_leave, // the settings were saved: the game's save-and-leave path runs
    game_buttons,   // the game handles `pressed` itself
};
struct PageUpdateStep {
    PageUpdateAction action;
    uint32_t pressed;
};
PageUpdateStep pc_page_update(GuestContext* ctx, uint64_t page, uint32_t pressed);

// What the page asks above this folder: the settings bridge that stores the
// game's options from its system save record.
struct PcPageHooks {
    bool (*store_game_options)(const uint8_t* record, bool include_puzzle) = nullptr;
};
void set_pc_page_hooks(const PcPageHooks& hooks);

} // namespace nx::options
