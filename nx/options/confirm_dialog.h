// The game's one modal message dialog, as the host grafts onto it: the PC
// page's questions borrow message 37 with host texts, a keep question shows
// a live countdown and cancels itself when the window reverts, the pointer
// drives every yes/no question and the three-choice message 25, and the
// dialog's frame counters follow the 30 Hz logic ticks. Everything here runs
// on the game's frame thread, inside the dialog's own functions.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::options {

inline constexpr uint64_t kDialogUpdate = 0x7000071390;
inline constexpr uint64_t kDialogChoiceVisuals = 0x7000072ef0; // X0 dialog, X1 choice
inline constexpr uint64_t kDialogReleaseTexts = 0x7000072e10;
inline constexpr uint64_t kRandomNumber = 0x70002f38a0;
inline constexpr uint64_t kMessageTable = 0x70007a1210; // 20 bytes per message id
inline constexpr uint64_t kStandardDialogType = 0x70009f5340;

// The dialog object's fields the host reads and writes.
inline constexpr uint64_t kDialogType = 0;          // u64
inline constexpr uint64_t kDialogState = 8;         // u32: 2 idle, 3 open asked, 4 shown, 5 closing
inline constexpr uint64_t kDialogMessage = 12;      // u32
inline constexpr uint64_t kDialogSecondLine = 56;   // u64 text object
inline constexpr uint64_t kDialogOffsetY = 92;      // f32, 1280x720 layout
inline constexpr uint64_t kDialogTakesInput = 228;  // u32
inline constexpr uint64_t kDialogShownFrames = 232; // u32, stops at 1,000
inline constexpr uint64_t kDialogChoice = 236;      // i32, -1 none
inline constexpr uint64_t kDialogTimedClose = 240;  // u32: 0 none, 1 after 17 frames, 2 after 9
inline constexpr uint64_t kDialogCloseCounter = 244;  // u32
inline constexpr uint64_t kDialogHighlighted = 248;   // u32 per choice
inline constexpr uint64_t kDialogHighlightTime = 264; // f32 per choice
inline constexpr uint64_t kDialogPhase = 280;         // u32 per choice
inline constexpr uint64_t kDialogFading = 296;        // u32 per choice
inline constexpr uint64_t kDialogFadeTime = 312;      // u32 per choice
inline constexpr uint64_t kDialogCloseWord = 352;     // f32

inline constexpr uint32_t kThreeChoiceMessage = 25;
inline constexpr uint32_t kFreePointerMessage = 58;
inline constexpr uint32_t kDialogModalBit = 4;
inline constexpr uint32_t kCancelSound = 3022;
// Confirm is taken only once a dialog has been up this long.
inline constexpr uint32_t kAnswerFrames = 15;

// The host questions shown through message 37.
enum class HostDialogKind : int32_t {
    keep_display = 0,
    leave_game = 1,
    discard_bindings = 2,
    save_controls = 3,
    save_all = 4,
    save_and_keep = 5,
};

struct ConfirmDialogState {
    uint64_t countdown_line = 0; // the object last put in the second line
    int32_t countdown_seconds = 0;
    int32_t pointer_moves = 0;
    int32_t pointer_clicks = 0;
    int32_t pointer_right_clicks = 0;
    uint8_t baselines_valid = 0;
    int32_t pointer_freed = 0;
    // The page gave up its keep question (the window reverted) after the
    // dialog may already have shown it: the shown question still cancels.
    int32_t withdrawn = 0;
};
ConfirmDialogState& confirm_dialog_state();

// Line `index` (0 or 1) of message 37 for a kind: null where the game's own
// line stands. The countdown line is rebuilt on every call.
const char16_t* host_dialog_line(int32_t kind, int32_t keep, uint32_t index);

// At the start of the open function, with the message id being opened.
void confirm_dialog_pointer(GuestContext* ctx, uint32_t message);
// In the build state, as the game makes text line `index`: the host's own
// object in its place, or 0 where the game's line stands.
uint64_t confirm_dialog_line(GuestContext* ctx, uint64_t dialog, uint32_t index);
// In the shown state before input: the countdown line's refresh and, when
// the window has reverted the change, the dialog's own cancel.
void confirm_dialog_countdown(GuestContext* ctx, uint64_t dialog);
// The page withdrew its keep question; see ConfirmDialogState::withdrawn.
void withdraw_keep_question();
// The buttons pressed this frame, with the pointer's hover and clicks.
uint32_t confirm_dialog_pointer_input(GuestContext* ctx, uint64_t dialog, uint32_t pressed);
void confirm_dialog_select_choice(GuestContext* ctx, uint64_t dialog, int32_t index);
// After pointer input: while a developer start holds the menus, the dialog
// answers itself (choice 1 of a question, Confirm of a one-choice message).
// The frame's input word, changed or not.
uint32_t confirm_dialog_developer_start(GuestContext* ctx, uint64_t dialog, uint32_t word);
// 1 when a frame counter of `dialog` must not advance this frame.
uint32_t dialog_tick_gate(uint64_t dialog);
// After the state step: messages 25 and 58 free the pointer while shown.
void confirm_dialog_capture(uint64_t dialog);

} // namespace nx::options
