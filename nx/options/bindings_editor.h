// The Controls tab's bindings editor: a full-screen overlay over the PC page
// with the keyboard-and-mouse list, the controller list and three buttons.
// Every change it makes goes to the settings store's open binding edit for
// the player it was opened for; the edit is committed or dropped as a whole
// when the editor closes.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::options {

inline constexpr const char* kBindingRefusedText = "Could not change this binding.";
inline constexpr uint32_t kEditorOpenSound = 3027;

inline constexpr uint32_t kKeyboardEditorRowCount = 17;
inline constexpr uint32_t kControllerEditorRowCount = 14;
inline constexpr uint32_t kEditorVisibleRows = 8;

// Opens the editor for the page's selected player. Nothing opens when the
// settings store refuses the edit.
void open_bindings_editor(GuestContext* ctx);

// One step of the editor's cursor: 0 Up, 1 Down, 2 Left, 3 Right.
void bindings_editor_step(int32_t direction);

// The page's frame while the editor is open on the Controls tab, a display
// apply runs, or one of the page's questions is up: 3 when a question's
// answer saves and leaves the page, else 1 (the page does nothing else with
// the frame's input).
int32_t bindings_editor_frame(GuestContext* ctx, uint64_t page);

} // namespace nx::options
