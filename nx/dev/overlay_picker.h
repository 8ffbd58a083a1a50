// The in-game destination picker as the present pass draws it: the picker
// calls the pass's two drawing callbacks once per frame while its overlay is
// open. It draws nothing yet and only takes the overlay's keys (Escape
// closes it); tests install a drawing function of their own.
#pragma once

#include <cstdint>

namespace nx::dev {

// Coordinates in 1920x1080 canvas pixels, colours 0xRRGGBBAA, text UTF-8;
// the first argument is the context handed to draw_overlay_picker.
using OverlayRectCallback = void (*)(void* context, float x, float y, float width, float height,
                                     uint32_t colour);
using OverlayTextCallback = void (*)(void* context, float x, float y, float size, const char* text,
                                     uint32_t colour);

// Draws this frame's picker through the callbacks (it may close the overlay).
void draw_overlay_picker(void* context, OverlayRectCallback rect, OverlayTextCallback text);

// Test seam: the function draw_overlay_picker runs instead (null: nothing).
using OverlayPickerDrawing = void (*)(void* context, OverlayRectCallback rect,
                                      OverlayTextCallback text);
void set_overlay_picker_drawing(OverlayPickerDrawing drawing);

} // namespace nx::dev
