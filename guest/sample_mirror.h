// The sample's character model, kept in the character-model mirror the way
// the game's woven code keeps its characters: guest/sample_mirror.cpp.
#pragma once

#include <cstdint>

namespace nx::sample {

// One pass of the character's frame: its turn on ticks, the instance walk,
// the facing update, the mesh passes and the draw of its model matrix on a
// command buffer of its own. Called once a pass by the present loop while
// mirror_sample_on().
inline constexpr uint64_t kSampleMirror = 0x7000003A00;

// Whether NX_SAMPLE_MIRROR is set; read once.
bool mirror_sample_on();

} // namespace nx::sample
