// The PC page's pieces that belong to its bindings editor and pointer map.
// Until those land, each answers as a page without them would: the pointer
// does nothing, and a frame the editor owns is simply held.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/options/pad.h"

#include <cstdint>

namespace nx::options {

// The frame while the editor is open on the Controls tab, a display apply
// runs, or a question is up: its result is the page's. The apply's frames
// and the questions' answers are the display apply's; the editor's own
// frames wait for the editor.
int32_t pc_page_editor_frame(GuestContext* ctx, uint64_t page);
void open_bindings_editor(GuestContext* ctx, uint64_t page);
// 0 nothing, 1 handled, 2 the Confirm prompt, 3 Back, 4 Reset.
int32_t pc_page_pointer(GuestContext* ctx, uint64_t page, const PadRecord& pad, int32_t shown);
void press_page_back_or_reset(GuestContext* ctx, uint64_t page, int32_t which);
void press_page_confirm(GuestContext* ctx, uint64_t page);

} // namespace nx::options
