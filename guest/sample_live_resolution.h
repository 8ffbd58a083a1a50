// The built-in sample's game renderer for live render resolution: the game's
// renderer object, its eight main targets, its format table, its render heap
// with the game's allocator and free, the size, alignment and descriptor
// functions, the renderer's initialisation and the render-target rebuild, all
// at the game's addresses and with the hooks woven where the game has them.
// Role 1's main target is a real NVN texture in its render-heap block, which
// the sample clears and marks every pass and copies into its window texture.
#pragma once

#include "nx/pace/main_loop.h"

#include <cstdint>

namespace nx::sample {

// One pass of the sample's present loop, after its frame is submitted: the
// first lays the renderer out and asks for the height; every pass draws into
// role 1's target and copies it into the window texture. X0 out: failures.
inline constexpr uint64_t kLiveResolutionPass = 0x7000002600;
// What the resize handling calls around the rebuild that is not the
// renderer's: the model queue (nothing queued) and the mode query (X0 = 1).
inline constexpr uint64_t kLiveResolutionModel = 0x7000002680;
inline constexpr uint64_t kLiveResolutionModeQuery = 0x70000026C0;
inline constexpr nx::pace::MainLoopFunctions kLiveResolutionResize{
    kLiveResolutionModel, kLiveResolutionModel, kLiveResolutionModeQuery,
    nx::pace::MainLoopFunctions{}.rebuild};

// Whether the sample's renderer is asked to change its height at all; if not,
// it is left out.
bool live_resolution_asked();

} // namespace nx::sample
