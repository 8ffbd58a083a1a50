// Where the game keeps what live render resolution reads and calls: the
// renderer's pointer, the format table, the functions of the renderer's
// render heap and its targets, and the eight main targets' slots. The
// built-in sample's renderer (guest/sample_live_resolution.cpp) and the
// tests' renderer both lay the game out from these.
#pragma once

#include <cstdint>

namespace nx::fixture::renderer {

inline constexpr uint64_t kRendererPointer = 0x7000cc9498;
inline constexpr uint64_t kFormatTablePointer = 0x7000ccf130;

// The game's functions (main module).
inline constexpr uint64_t kInitRole0 = 0x700033347c;
inline constexpr uint64_t kRole0Size = 0x7000332608;
inline constexpr uint64_t kRole0Alignment = 0x70003325c0;
inline constexpr uint64_t kInitTarget = 0x70003334a8;
inline constexpr uint64_t kTargetSize = 0x7000332dc8;
inline constexpr uint64_t kTargetAlignment = 0x7000332b60;
inline constexpr uint64_t kAllocate = 0x70002ec080;
inline constexpr uint64_t kFree = 0x70002ec110;
inline constexpr uint64_t kMemoryBlock = 0x70002f2680;
inline constexpr uint64_t kRendererInit = 0x7000304c00;
inline constexpr uint64_t kRebuild = 0x70003046d0;
// Where the rebuild's allocations return to: the size-dependent buffer's and
// the main targets'.
inline constexpr uint64_t kRole0Return = 0x70003047fc;
inline constexpr uint64_t kTargetReturn = 0x70003139c8;

// What the game asks for its render heap.
inline constexpr uint64_t kRenderHeapBytes = 0x20000000;
inline constexpr uint64_t kIndexBlockBytes = 0x1fffe;
// The renderer's graphics context (+0x18) and the word it keeps at +0x10, as
// the fakes make them; the format the table's key 4 gives.
inline constexpr uint64_t kGraphicsContext = 0x5eed0018;
inline constexpr uint64_t kRendererWord = 0x0123456789abcdef;
inline constexpr uint32_t kEighthFormat = 0xc03;

struct TargetSlot {
    uint64_t slot; // in the renderer
    bool wrapped;  // the slot holds a wrapper whose +0x50 object's +8 is the texture
    uint32_t format;
};
inline constexpr TargetSlot kMainTargets[8] = {
    {0x64b0, true, 0xb01}, {0x64b8, true, 0xb01},          {0x64c0, true, 0xb01},
    {0x64c8, true, 0xb01}, {0x64d0, true, 0x1307},         {0x6908, true, 0xf05},
    {0x6910, true, 0xb01}, {0x6538, false, kEighthFormat},
};

// The rebuild's width for a height: 16:9, down to a multiple of 16.
inline constexpr uint32_t width_for_height(uint32_t h) {
    return (h * 58255u >> 15) & ~15u;
}
static_assert(width_for_height(720) == 1280 && width_for_height(1080) == 1920 &&
              width_for_height(1440) == 2560 && width_for_height(2160) == 3840);

} // namespace nx::fixture::renderer
