// The NX_CHECK_VERTS check: whether every vertex fetch a draw makes stays
// inside the range bound for its stream. A diagnostic for geometry that reads
// past what the guest bound (garbage vertices, a device fault on some
// drivers): it reports the first offending attribute of a draw and never
// changes the draw. The draw path hands in plain values, so that this layer
// needs nothing of the draw's own types.
#pragma once

#include "nx/nvn/draw/skinning_hooks.h"

#include <cstdint>

namespace nx::nvn::replay {

// Checks the draw when NX_CHECK_VERTS is set (always when `forced`), and
// logs "nvn: vertex fetch past the bound range ..." at counts 1, 2, 3 and
// every power of two of its shader pair and stream.
VertexFetchFinding check_vertex_fetch_bounds(const VertexFetchDraw& draw, bool forced = false);
// NX_CHECK_VERTS is set (any value).
bool check_vertex_fetches_enabled();

} // namespace nx::nvn::replay
