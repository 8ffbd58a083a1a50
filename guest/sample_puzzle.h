// The sample's puzzle object, registered and drawn the way the game's woven
// code registers and skins its puzzle objects: guest/sample_puzzle.cpp.
#pragma once

#include <cstdint>

namespace nx::sample {

// One pass of the puzzle stage: the object's palette written, then its
// skinning packet walked on a command buffer of its own. Called once a pass
// by the present loop while puzzle_sample_on().
inline constexpr uint64_t kSamplePuzzle = 0x7000003B00;

// Whether NX_SAMPLE_PUZZLE is set; read once.
bool puzzle_sample_on();

// The stage's object as the game lays it out, all 0 until the stage is set
// up: the background instances' sample draws a rigid member of its
// sub-object and moves the object's transform with it.
struct SamplePuzzleObject {
    uint64_t object, sub_object, header, transform;
};
SamplePuzzleObject sample_puzzle_object();

} // namespace nx::sample
