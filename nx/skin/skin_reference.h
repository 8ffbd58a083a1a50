// The separate path's checks of a skin's inputs, the palette reshaping the
// fused paths use, and the reference skinning arithmetic every faster form
// must match bit for bit.
#pragma once

#include "nx/skin/skin_layouts.h"

#include <array>
#include <cstdint>
#include <vector>

namespace nx::nvn::replay {

using SkinJoints = std::array<uint32_t, 4>;

// Every palette value first, then per vertex its joints (copied into joints,
// resized to n) and its values. False with reason 11 and the matrix index,
// or 12 or 13 and the vertex index. src holds n SkinInputVertex80 when
// tangents, else n SkinInputVertex64.
bool validate_skin_inputs(const void* src, const PaletteMatrix* palette, uint32_t n, uint32_t m,
                          bool tangents, std::vector<SkinJoints>& joints, int32_t* reason,
                          uint32_t* index);

// Reshapes m matrices into scratch (resized to m), checking each as it
// goes; false with the first failing matrix, scratch then unusable.
bool convert_skin_palette(const PaletteMatrix* palette, uint32_t m,
                          std::vector<SkinMatrix>& scratch, uint32_t* index);
// The same into m matrices at out with streaming stores, fenced: for a
// palette whose lines another core read last, which plain stores would pull
// back first.
bool stream_skin_palette(const PaletteMatrix* palette, uint32_t m, SkinMatrix* out,
                         uint32_t* index);

// Skins n vertices into out (SkinOutputVertex48 or 32), which also supplies
// the normal and tangent w kept. Only after validate_skin_inputs passed on
// the same inputs, whose joints it reads. Runs on the replay thread alone.
void skin_vertices_scalar(const void* src, const PaletteMatrix* palette, void* out, uint32_t n,
                          uint32_t m, bool tangents, const std::vector<SkinJoints>& joints);

} // namespace nx::nvn::replay
