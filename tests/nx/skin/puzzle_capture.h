// The captured puzzle object the known-uniform tests move between ticks: one
// object and model, its record and 960-byte palette stored as the fast path's
// capture the way the palette's storage bind carries them.
#pragma once

#include "nx/core/motion_tables.h"
#include "nx/core/pacing_word.h"
#include "nx/nvn/cmd/puzzle_draw_record.h"
#include "nx/nvn/draw/replay_state.h"

#include <cstdint>
#include <cstring>

namespace nx::test::skin {

inline constexpr uint64_t kCapturedObject = 0x7100001000ull, kCapturedModel = 0x7100002000ull;

// The motion table's key of the captured object.
inline nx::fast::MotionKey captured_object_key() {
    return {{kCapturedObject, 0x55, kCapturedModel, kCapturedModel + 1128, 41}};
}

// Stores the object of `kind` (a kind-1 object carries it as its `variant`)
// at `position`, its palette copied from `palette_gpu`, captured on a fast
// frame at `tick` as capture `capture_number`.
inline void capture_puzzle_object(uint32_t kind, uint32_t variant, const void* palette,
                                  uint64_t palette_gpu, const float position[3], uint32_t tick,
                                  uint64_t capture_number) {
    using namespace nx::nvn;
    PuzzleDrawRecord r{};
    r.set = 1;
    r.object = kCapturedObject;
    r.check_word = 0x55;
    r.sequence = 41;
    r.model = kCapturedModel;
    r.sub_object = kCapturedModel + 1128;
    r.palette_address = palette_gpu;
    r.pacing_word = nx::pace::make_pacing_word(tick, 0, true);
    r.kind = kind;
    r.variant = variant;
    std::memcpy(&r.matrix[12], position, 12);
    const PuzzleBindWords words{palette_gpu, kPuzzlePaletteBytes};
    PuzzlePaletteBlock block{};
    block.record = r;
    block.capture_number = capture_number;
    block.palette_address = palette_gpu;
    std::memcpy(block.palette, palette, kPuzzlePaletteBytes);
    PuzzleCapture& c = fast_path_captures().puzzle;
    std::memcpy(c.payload, &r, sizeof r);
    std::memcpy(c.payload + sizeof r, &words, sizeof words);
    std::memcpy(c.payload + kPuzzleRecordPayloadBytes, &block, sizeof block);
    c.valid = 1;
}

} // namespace nx::test::skin
