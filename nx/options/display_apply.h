// The Display tab's apply with keep-or-revert, and the page's save
// questions: the window thread stages, applies, keeps and reverts through
// synchronous host controls, and the page asks its yes/no questions through
// the game's own message dialog (message 37 with host texts).
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::options {

// The game's dialog functions the page opens its questions with and reads
// the answers of.
inline constexpr uint64_t kDialogOpen = 0x7000072920;     // X0 message id
inline constexpr uint64_t kDialogFinished = 0x7000072a70; // X0 bit 0: idle again
inline constexpr uint64_t kDialogResult = 0x7000072b10;   // X0: 0 Yes, else No or cancelled
inline constexpr uint32_t kHostQuestionMessage = 37;

inline constexpr const char* kApplyRefusedText = "These display settings could not be applied.";
inline constexpr const char* kApplyingText = "Applying display changes...";
inline constexpr const char* kRevertedText =
    "Display changes reverted. Other changes are still unsaved.";
inline constexpr const char* kKeepRefusedText =
    "Could not keep the display settings. Other changes are still unsaved.";
inline constexpr const char* kFallbackKeepRefusedText = "Could not save display settings.";
inline constexpr const char* kBindingsNotSavedText = "Could not save bindings. Please try again.";
inline constexpr const char* kResetIncompleteText =
    "Could not reset all controls. Please try again.";

// What the window's keep (host control 34) answers when it found the change
// already gone and reverted instead: non-zero like a keep, but not one.
inline constexpr int64_t kKeepReverted = 2;

// Applies a staged display change, or asks "Save all settings?" when nothing
// is staged.
void begin_display_apply(GuestContext* ctx);
// Reverts a pending change, drops a staged one and says so on the help line.
void revert_display_apply();
// 3 when the page may be saved and left; 1 when an open binding edit could
// not be committed.
int32_t finish_save_all();
void discard_binding_edit();
void save_binding_edit();
void reset_all_controls();

// The frames the apply owns: while the window applies, and while one of the
// page's questions is up. 1 handled, 3 save and leave.
int32_t display_applying_frame(GuestContext* ctx);
int32_t page_question_frame(GuestContext* ctx);
// The keep question asked without the save, when a change waits for it
// outside the apply's own frames.
int32_t fallback_keep_question(GuestContext* ctx, int64_t status, uint32_t pressed);

} // namespace nx::options
