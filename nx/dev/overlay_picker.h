// The in-game destination picker as the present pass draws it: once per
// frame while its overlay is open, the picker takes the keys, characters and
// pointer counters gathered since the last frame, acts on them (filters,
// drop-downs, loading a destination) and draws its panel through the pass's
// two drawing callbacks, in a fixed 1920x1080 space.
//
// Lock order: the overlay mutex, then the typed-character mutex of the
// routing, then the request mutex of the direct start; never the other way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nx::dev {

// Coordinates in 1920x1080 canvas pixels, colours 0xRRGGBBAA, text UTF-8;
// the first argument is the context handed to draw_overlay_picker.
using OverlayRectCallback = void (*)(void* context, float x, float y, float width, float height,
                                     uint32_t colour);
using OverlayTextCallback = void (*)(void* context, float x, float y, float size, const char* text,
                                     uint32_t colour);

// Runs this frame's picker: reacts to its input, then draws through the
// callbacks. Does nothing while the overlay is closed or a callback is null;
// it may close the overlay itself.
void draw_overlay_picker(void* context, OverlayRectCallback rect, OverlayTextCallback text);

// An entry's title as the list shows it: cut with "..." where it would run
// past the list's width, at a nearby space or dash where there is one.
std::string overlay_label(std::string_view title);

// The elements that can hold the overlay's focus.
enum class OverlayFocus : uint8_t {
    Search = 0,
    Type = 1,
    Stage = 2,
    List = 3, // also "no drop-down open"
    Standing = 4,
    Difficulty = 5,
    Close = 6,
    Load = 7,
    LevelsTab = 8,
    CutscenesTab = 9,
};

// Test seams. The first puts a function in place of draw_overlay_picker's
// whole work (null: the picker itself); the second answers the pointer
// queries (kinds as the platform's raw queries, kind 5 the wheel in notches;
// null: the platform); the third forgets everything, the built entries
// included, as at program start.
using OverlayPickerDrawing = void (*)(void* context, OverlayRectCallback rect,
                                      OverlayTextCallback text);
void set_overlay_picker_drawing(OverlayPickerDrawing drawing);
using OverlayPointerQuery = uint32_t (*)(uint32_t kind);
void set_overlay_pointer_for_test(OverlayPointerQuery query);
void reset_overlay_for_test();

// What a test reads back of the overlay's state.
struct OverlaySnapshot {
    uint8_t tab;
    OverlayFocus focus;
    OverlayFocus dropdown; // List when none is open
    int32_t area, cutscene_type, stage, standing, difficulty;
    int32_t selection, scroll, highlight, dropdown_scroll;
    int32_t selected_id; // -1 when nothing is selected
    size_t listed;
    std::string search, message;
    uint64_t typed; // characters taken since the reset
};
OverlaySnapshot overlay_snapshot_for_test();

} // namespace nx::dev
