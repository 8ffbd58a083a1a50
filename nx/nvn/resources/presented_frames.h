// The presented-frame count, as the resources read it: the texture trace
// starts at a presented frame and the shared texture watch throttles itself
// by them. The count lives with the present path, above this folder, so the
// program's wiring says where to read it.
#pragma once

#include <cstdint>

namespace nx::nvn {

using PresentedFrames = uint64_t (*)();
// Null reads 0 again.
void set_presented_frames_source(PresentedFrames source);
// 0 until a source is set.
uint64_t presented_frames_so_far();

} // namespace nx::nvn
