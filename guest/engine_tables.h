// The game's conversion tables from its engine enums to NVN's, as the
// stand-in conversion functions apply them and as the draw packets read them
// in guest memory.
#pragma once

#include <cstdint>

namespace nx::fixture {

inline constexpr uint32_t kDrawModes[11] = {0, 1, 3, 2, 4, 6, 5, 7, 8, 9, 10};
inline constexpr uint32_t kIndexTypes[3] = {0, 1, 2};
// Engine stage 5, which the skinning jobs bind at, is the compute stage as well.
inline constexpr uint32_t kStages[6] = {0, 1, 5, 2, 3, 5};

// Writes the draw-mode and index-type tables at their guest addresses, where
// the game's data keeps them; the pages must be committed.
void write_engine_tables();

} // namespace nx::fixture
