// The destination's previous w words a job without a snapshot keeps: per
// vertex the normal w (byte 28) and, in the 48-byte layout, the tangent w
// (byte 44), else a zero. Plain loops over one span; the workers' pool
// shares the span between the replay thread and a spinning worker.
#pragma once

#include <cstdint>
#include <utility>

namespace nx::nvn::replay {

using PreservedWord = std::pair<uint32_t, uint32_t>;

// The words of n previous vertices of the layout, into words (16-byte
// aligned). Streaming stores, fenced before the return.
void capture_preserved_words(const uint8_t* previous, PreservedWord* words, uint32_t n,
                             bool tangents);

} // namespace nx::nvn::replay
