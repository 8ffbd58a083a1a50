// The PC page's pieces that belong to its display apply, confirm questions,
// bindings editor and pointer map. Until those land, each answers as
// a page without them would: the pointer does nothing, and
// a frame owned by the editor or a question is simply held.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/options/pad.h"

#include <cstdint>

namespace nx::options {

// The frame while the editor is open on the Controls tab, a display apply
// runs, or a save question is up: its result is the page's.
int32_t pc_page_editor_frame(GuestContext* ctx, uint64_t page);
// The keep question asked without the save, while a change waits for it.
int32_t pc_page_keep_question(GuestContext* ctx, uint64_t page, int64_t status, uint32_t pressed);
// Applies a staged display change, or asks whether to save everything.
void begin_display_apply(GuestContext* ctx);
void open_bindings_editor(GuestContext* ctx, uint64_t page);
// 0 nothing, 1 handled, 2 the Confirm prompt, 3 Back, 4 Reset.
int32_t pc_page_pointer(GuestContext* ctx, uint64_t page, const PadRecord& pad, int32_t shown);
void press_page_back_or_reset(GuestContext* ctx, uint64_t page, int32_t which);
void press_page_confirm(GuestContext* ctx, uint64_t page);

} // namespace nx::options
