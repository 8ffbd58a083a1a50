/*
 * Gives a held frame to the display apply or the open question, and otherwise answers 1 to keep it
 * from the game; the pointer and press functions do nothing.
 */
#include "nx/options/pc_page_pending.h"

#include "nx/options/display_apply.h"
#include "nx/options/pc_page_state.h"

namespace nx::options {

int32_t pc_page_editor_frame(GuestContext* ctx, uint64_t) {
    const PcPageState& s = pc_page_state();
    // An apply goes first, even with a question open.
    if (s.display_applying != 0) return display_applying_frame(ctx);
    if (s.dialog_open != 0) return page_question_frame(ctx);
    return 1;
}

void open_bindings_editor(GuestContext*, uint64_t) {}

int32_t pc_page_pointer(GuestContext*, uint64_t, const PadRecord&, int32_t) {
    return 0;
}

void press_page_back_or_reset(GuestContext*, uint64_t, int32_t) {}

void press_page_confirm(GuestContext*, uint64_t) {}

} // namespace nx::options
