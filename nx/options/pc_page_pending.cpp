#include "nx/options/pc_page_pending.h"

namespace nx::options {

int32_t pc_page_editor_frame(GuestContext*, uint64_t) {
    return 1;
}

int32_t pc_page_keep_question(GuestContext*, uint64_t, int64_t, uint32_t) {
    return 1;
}

void begin_display_apply(GuestContext*) {}

void open_bindings_editor(GuestContext*, uint64_t) {}

int32_t pc_page_pointer(GuestContext*, uint64_t, const PadRecord&, int32_t) {
    return 0;
}

void press_page_back_or_reset(GuestContext*, uint64_t, int32_t) {}

void press_page_confirm(GuestContext*, uint64_t) {}

} // namespace nx::options
