#include "nx/dev/overlay_picker.h"

#include "nx/dev/picker.h"

#include <atomic>

namespace nx::dev {
namespace {
std::atomic<OverlayPickerDrawing> installed{nullptr};
}

void draw_overlay_picker(void* context, OverlayRectCallback rect, OverlayTextCallback text) {
    if (const OverlayPickerDrawing drawing = installed.load(std::memory_order_acquire)) {
        drawing(context, rect, text);
        return;
    }
    // Nothing is drawn yet, but the open overlay still takes its input, so
    // typing does not pile up and Escape leaves it.
    while (next_overlay_char() != 0) {
    }
    if (take_overlay_keys() & kOverlayEscape) close_overlay();
}

void set_overlay_picker_drawing(OverlayPickerDrawing drawing) {
    installed.store(drawing, std::memory_order_release);
}

} // namespace nx::dev
