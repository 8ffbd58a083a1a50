// Where the two option lists keep their fields and draw their rows, and which
// of the game's functions they move with: one record per list, so the one
// set of rules serves both.
#pragma once

#include <cstdint>

namespace nx::options {

struct Rect {
    int32_t x0, y0, x1, y1; // inclusive, pointer space
    constexpr bool contains(int32_t x, int32_t y) const {
        return x >= x0 && x <= x1 && y >= y0 && y <= y1;
    }
};

struct ListLayout {
    uint64_t box_offset;
    uint64_t first_row_offset;
    uint64_t focus_offset;
    uint64_t focus_copy_offset; // 0: the list has no copy
    uint64_t redraw_offset;
    uint64_t items_offset;
    uint64_t item_size;
    uint64_t set_focus_function; // 0: the slot bytes are written directly
    uint64_t set_focus_target;   // offset in the list of what that function takes
    uint64_t step_up;
    uint64_t step_down;
    bool sound_on_channel; // the hover sound takes the -1 argument
    uint32_t hover_sound;
    uint32_t wheel_sound; // 0: none
    Rect rows[5];
    Rect confirm_prompt;
    Rect back_prompt;
    bool arrows;
    Rect upper_arrow;
    Rect lower_arrow;
};

inline constexpr uint64_t kHighlightSlot = 0xc8;
inline constexpr uint64_t kReadySlot = 0xe0;

inline constexpr ListLayout kOptionsList{
    0x8b0,
    0x910,
    0x824,
    0x825,
    0x865,
    0x5b8,
    120,
    0,
    0,
    0x7000025690,
    0x70000258c0,
    true,
    1002,
    0,
    {{315, 187, 972, 328},
     {315, 337, 972, 478},
     {315, 487, 972, 628},
     {315, 637, 972, 778},
     {315, 787, 972, 928}},
    {555, 958, 735, 1005},
    {780, 958, 960, 1005},
    true,
    {623, 929, 670, 955},
    {623, 1005, 670, 1031},
};

inline constexpr ListLayout kMenuC{
    0xad0,
    0xb74,
    0xa0c,
    0,
    0xb88,
    0x608,
    160,
    0x700001fd20,
    0x9f8,
    0x700026e8c0,
    0x700026eb50,
    false,
    3027,
    3027,
    {{1040, 170, 1835, 350},
     {1040, 375, 1835, 530},
     {1040, 545, 1835, 700},
     {1040, 715, 1835, 870},
     {1040, 885, 1835, 1040}},
    {90, 990, 280, 1060},
    {325, 990, 495, 1060},
    false,
    {},
    {},
};

// The message box fields both lists' boxes share.
inline constexpr uint64_t kBoxFrames = 0x8;
inline constexpr uint64_t kBoxKind = 0x51;
inline constexpr uint64_t kBoxRow = 0x50;

} // namespace nx::options
