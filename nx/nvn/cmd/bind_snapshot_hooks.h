// The native paths that may attach a host-side snapshot to a buffer bind at
// record time: the motion smoothers' ownership query, the transform snapshot
// check, the instance match and the puzzle captures. They live in layers
// above recording, which install them; a missing one never claims a bind.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/puzzle_draw_record.h"

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

// Bind kinds, the `mask` word of a uniform or storage bind.
inline constexpr uint32_t kBindMotionClaimed = 0xC0289001;
inline constexpr uint32_t kBindTransformSnapshot = 0x43303352; // "R30C"
inline constexpr uint32_t kBindInstanceDescription = 0x52394333;
inline constexpr uint32_t kBindPuzzleMatrices = 0x52313550; // "P51R"
inline constexpr uint32_t kBindPuzzleDraw = 0x42323052;     // "R02B"

inline constexpr size_t kTransformSnapshotBytes = 160;
inline constexpr size_t kInstanceDescriptionBytes = 344;
inline constexpr size_t kPuzzleDrawRecordBytes = sizeof(PuzzleDrawRecord);
inline constexpr size_t kPuzzleMatricesBytes = sizeof(PuzzlePaletteBlock);

struct BindSnapshotHooks {
    // Non-zero when a motion smoother owns the uniform range.
    int (*motion_claims)(uint64_t address, uint64_t size);
    // Fills the 160-byte snapshot and sets the command's kind when it takes
    // the bind; returns whether it did.
    int (*transform_snapshot)(uint64_t command_buffer, Cmd& cmd, uint8_t* snapshot);
    // Fills the 344-byte instance description; address 0 and size 0 only
    // reset its state.
    int (*instance_match)(uint64_t command_buffer, uint64_t address, uint64_t size,
                          uint8_t* description);
    // The thread's puzzle captures, read where they lie: null when none is
    // set. What they point at holds until the thread's next capture or clear,
    // and the bind that reads them runs on the capturing thread in between.
    const PuzzleDrawRecord* (*puzzle_draw_record)();
    const PuzzlePaletteBlock* (*puzzle_draw_matrices)();
};

void set_bind_snapshot_hooks(const BindSnapshotHooks& hooks);
BindSnapshotHooks bind_snapshot_hooks();

} // namespace nx::nvn
