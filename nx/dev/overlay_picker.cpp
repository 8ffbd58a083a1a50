#include "nx/dev/overlay_picker.h"

#include <atomic>

namespace nx::dev {
namespace {
std::atomic<OverlayPickerDrawing> installed{nullptr};
}

void draw_overlay_picker(void* context, OverlayRectCallback rect, OverlayTextCallback text) {
    if (const OverlayPickerDrawing drawing = installed.load(std::memory_order_acquire))
        drawing(context, rect, text);
}

void set_overlay_picker_drawing(OverlayPickerDrawing drawing) {
    installed.store(drawing, std::memory_order_release);
}

} // namespace nx::dev
