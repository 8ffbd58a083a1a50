// The NX_CHECK_VERTS check: whether every vertex fetch a draw makes stays
// inside the range bound for its stream. A diagnostic for geometry that reads
// past what the guest bound (garbage vertices, a device fault on some
// drivers): it reports the first offending attribute of a draw and never
// changes the draw. The draw path hands in plain values, so that this layer
// needs nothing of the draw's own types.
#pragma once

#include <cstdint>

namespace nx::nvn::replay {

// One attribute the vertex shader reads, at its location.
struct VertexFetchAttribute {
    uint32_t location;
    uint32_t format; // as recorded, for the report
    uint32_t offset; // relative to the vertex
    uint32_t stream;
    uint32_t bytes; // size of one element of its Vulkan vertex format
};

// One vertex stream as recorded, with what was bound for it.
struct VertexFetchStream {
    uint32_t stride;
    uint32_t divisor;
    uint64_t address; // guest GPU address of the binding
    uint64_t size;    // the binding's size as recorded
    bool mapped;      // a memory pool holds the address
};

struct VertexFetchDraw {
    const char* vertex_key;   // null: "-"
    const char* fragment_key; // null: "-"
    bool indexed;
    // Arrays: the first vertex and the count. Elements: the count of
    // indices read from `index_host` (null: not mapped) of `index_bytes`
    // each (1, 2 or 4), and the base vertex.
    uint64_t first_vertex;
    uint64_t count;
    const void* index_host;
    uint32_t index_bytes;
    int64_t base_vertex;
    uint32_t first_instance;
    uint32_t instance_count;
    const VertexFetchAttribute* attributes;
    uint32_t attribute_count;
    const VertexFetchStream* streams; // by stream index
    uint32_t stream_count;            // entries of the stream table
    uint32_t used_streams;            // bit s: the draw bound stream s
};

// What the check found for the offending attribute (`found` false: none).
struct VertexFetchFinding {
    bool found = false;
    uint32_t stream = 0, location = 0;
    uint64_t first_vertex = 0, last_vertex = 0, last_instance = 0;
    uint64_t needs = 0, bound = 0;
};

// Checks the draw when NX_CHECK_VERTS is set (always when `forced`), and
// logs "nvn: vertex fetch past the bound range ..." at counts 1, 2, 3 and
// every power of two of its shader pair and stream.
VertexFetchFinding check_vertex_fetch_bounds(const VertexFetchDraw& draw, bool forced = false);
// NX_CHECK_VERTS is set (any value).
bool check_vertex_fetches_enabled();

} // namespace nx::nvn::replay
