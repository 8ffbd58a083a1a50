/*
 * Decides whether a draw's 64-byte vertex transform is replaced by one interpolated between ticks,
 * and keeps the puzzle geometry list and the trace output used on that road. The public entry
 * points forward to the inline `background::substitute`, which matches the captured description
 * against the draw and hands over to `substitute_puzzle` when the identity is 0. That rebuilds the
 * key and position from the captured record and picks one of two motion tables; the table's
 * routine then checks the geometry, observes the position and shifts the matrix. Whenever a check
 * fails, the caller gets its own transform pointer back.
 */
#include "nx/fast/instance_substitution.h"
#include "nx/core/fnv1a.h"
#include "nx/fast/instance_substitution_draw.h"

#include "nx/core/bytes_equal.h"
#include "nx/core/env_switch.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/instance_registry.h"
#include "nx/fast/near_affine.h"
#include "nx/fast/rigid_lookups.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/shader/program.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace nx::fast {

namespace {

using nx::pace::PacingWord;

// Applies while `g_traced_geometry` is 0.
constexpr uint64_t kTracedGeometry = 0xbbd44ba55009c6cbull;
constexpr uint32_t kTraceBudget = 12000;

// `find_row` hands out pointers into this vector, so a row pointer must not be held across
// `add_puzzle_geometry_rows`, whose insert may move the rows.
std::vector<PuzzleGeometryRow>& geometry_rows() {
    // Never destroyed: the replay thread may still draw while the process ends.
    alignas(std::vector<PuzzleGeometryRow>) static unsigned char
        storage[sizeof(std::vector<PuzzleGeometryRow>)];
    static auto* const rows = ::new (storage) std::vector<PuzzleGeometryRow>{
        {0, 3, 0x31dd00dfe7224b86ull, 4032, 36, 0xab88aa637f9cc810ull},
        {0, 4, 0x9df9cb6f88ee3d2bull, 600, 24, 0x2af1861a82cd3003ull},
        {0, 5, 0x91d47031d45ed1c5ull, 31536, 36, 0x995f3138453edebdull},
        {1, 4, 0x91d47031d45ed1c5ull, 34776, 36, 0x93fd15f931fd658cull}};
    return *rows;
}

uint64_t g_traced_geometry = 0;

// The key alone does not pick a row: one built-in key stands in table 0 with 31536 bytes and in
// table 1 with 34776. Where two rows agree on all four values the first wins, so an added row
// cannot replace a built-in one.
const PuzzleGeometryRow* find_row(uint32_t table, uint64_t geometry, uint64_t vertex_bytes,
                                  uint32_t stride) {
    for (const PuzzleGeometryRow& r : geometry_rows())
        if (r.table == table && r.geometry_key == geometry && r.vertex_bytes == vertex_bytes &&
            r.stride == stride)
            return &r;
    return nullptr;
}

// Vertex bytes equal to the array's are the ones checked last; others are
// digested and, when they match the row, kept for the next draw.
bool geometry_verified(MotionTable& table, const PuzzleGeometryRow& row, const void* vertices,
                       uint64_t vertex_bytes) {
    // Rows can be added from outside with any array number, so it is checked before it indexes the
    // table.
    if (row.array >= table.verified_geometry.size()) return false;
    std::vector<uint8_t>& array = table.verified_geometry[row.array];
    const auto* bytes = static_cast<const uint8_t*>(vertices);
    if (array.size() == vertex_bytes && bytes_equal(array.data(), bytes, vertex_bytes)) return true;
    // A failed digest leaves the kept bytes alone, so the geometry verified earlier still passes
    // by plain comparison on its next draw.
    if (nx::fnv1a64(bytes, vertex_bytes) != row.digest) return false;
    assign_bytes(array, bytes, bytes + vertex_bytes);
    return true;
}

using background::tick_current;

// Exact comparison: a difference in the last bit already counts as movement, while 0 and -0 are
// equal.
bool same_position(const float a[3], const float b[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// The drawn transform moved by interpolated minus current position; the
// shift is taken in double precision so that a far-off object does not
// lose the small difference to rounding.
const void* shifted(MotionTableEntry& entry, const void* transform, const float interpolated[3],
                    const float position[3]) {
    float m[16];
    std::memcpy(m, transform, sizeof m);
    // The drawn matrix is the transposed upload, so its translation lies at elements 3, 7 and 11.
    // With m[3] = 100, a current x of 10 and an interpolated x of 9.5, the result is 99.5. The
    // other elements stay as drawn.
    for (int i = 0; i < 3; ++i)
        m[3 + 4 * i] = static_cast<float>(
            static_cast<double>(m[3 + 4 * i]) +
            (static_cast<double>(interpolated[i]) - static_cast<double>(position[i])));
    std::memcpy(entry.matrix_output.m, m, sizeof m);
    return &entry.matrix_output;
}

// The error is the largest absolute difference over the 16 elements; a NaN difference leaves it
// unchanged, because `std::max` keeps its first argument then. The value printed as mesh is the
// `object` argument, not the geometry key.
void trace_instance(uint64_t frame, uint64_t id, uint64_t object, const float* drawn,
                    const float* result) {
    if (background::trace_left == 0) return;
    --background::trace_left;
    double error = 0.0;
    for (int i = 0; i < 16; ++i)
        error = std::max(error, std::fabs(double(result[i]) - double(drawn[i])));
    nx::nvn::render_log(
        "BACKGROUND_INSTANCE frame=%llu identity=%llu mesh=%llx error=%.9g basis=%.9g,%.9g,%.9g",
        static_cast<unsigned long long>(frame), static_cast<unsigned long long>(id),
        static_cast<unsigned long long>(object), error, double(drawn[0]), double(drawn[1]),
        double(drawn[2]));
}

using background::description_word;

} // namespace

void set_traced_instance_geometry_for_testing(uint64_t geometry_key) {
    g_traced_geometry = geometry_key;
}

void add_puzzle_geometry_rows(std::span<const PuzzleGeometryRow> rows) {
    std::vector<PuzzleGeometryRow>& all = geometry_rows();
    all.insert(all.end(), rows.begin(), rows.end());
}

const void* smooth_puzzle_transform(MotionTable& table, bool enabled, const MotionKey& key,
                                    const float position[3], const void* transform, uint64_t size,
                                    uint64_t geometry, const void* vertices, uint64_t vertex_bytes,
                                    uint32_t stride, uint64_t frame, PacingWord pacing,
                                    bool& handled) {
    // Comes before the `enabled` test, so a frame that is not short empties the table even for a
    // disabled call, and no later draw interpolates from positions seen before it.
    if (!nx::pace::pacing_short_frame(pacing)) {
        if (!table.entries.empty()) clear_motion_table(table);
        return transform;
    }
    if (!enabled || !transform || size != 64 || !vertices) return transform;
    const PuzzleGeometryRow* row = find_row(0, geometry, vertex_bytes, stride);
    if (!row || !geometry_verified(table, *row, vertices, vertex_bytes)) return transform;
    if (!transform_near_affine(transform)) return transform;
    MotionTableEntry* entry = motion_table_observe_paced(table, true, key, position, frame, pacing);
    if (!entry) return transform;
    // Set even when the transform comes back unmoved: it reports that the table observed this
    // draw. The function never clears it, so the caller must start it at false.
    handled = true;
    if (same_position(entry->position_b, position)) return transform;
    return shifted(*entry, transform, entry->position_b, position);
}

const void* smooth_class12_puzzle_transform(MotionTable& table, bool enabled, const MotionKey& key,
                                            const float position[3], const void* transform,
                                            uint64_t size, uint64_t geometry, const void* vertices,
                                            uint64_t vertex_bytes, uint32_t stride, uint64_t frame,
                                            PacingWord pacing, bool& handled) {
    if (!nx::pace::pacing_short_frame(pacing)) {
        // Unlike the first table's routine, this drops only the entry of the given key; the other
        // objects keep theirs.
        if (key.k[0] && key.k[2] && key.k[3]) motion_table_erase(table, key);
        return transform;
    }
    // The second key word may be 0; the other four must be set before an entry is made.
    if (!enabled || !key.k[0] || !key.k[2] || !key.k[3] || !key.k[4]) return transform;
    const PuzzleGeometryRow* row = find_row(1, geometry, vertex_bytes, stride);
    if (!row || !vertices || !transform || size != 64) return transform;
    // Tested before the observation, so a NaN or infinite position never enters the table.
    if (!nx::pace::pacing_fraction_usable(pacing) || !std::isfinite(position[0]) ||
        !std::isfinite(position[1]) || !std::isfinite(position[2]))
        return transform;
    if (!geometry_verified(table, *row, vertices, vertex_bytes)) return transform;
    if (!transform_near_affine(transform)) return transform;
    MotionTableEntry& entry = motion_table_observe(table, key, position, frame, pacing);
    handled = true;
    if (same_position(entry.position_a, position)) return transform;
    return shifted(entry, transform, entry.position_a, position);
}

const void* substitute_background_instance_transform(const void* transform, uint64_t size,
                                                     const void* vertices, uint64_t vertex_bytes,
                                                     uint32_t stride,
                                                     const nx::nvn::ShaderRecord* shader,
                                                     uint32_t stage_index, uint32_t slot,
                                                     uint64_t guest_address, bool& handled) {
    // One look supplies both the captures and the pass, which `substitute` compares with each
    // other.
    const ThreadReplayView view = thread_replay_view();
    return substitute_background_instance_transform(transform, size, vertices, vertex_bytes, stride,
                                                    shader, stage_index, slot, guest_address,
                                                    *view.captures, view.pass, handled);
}

const void* substitute_background_instance_transform(
    const void* transform, uint64_t size, const void* vertices, uint64_t vertex_bytes,
    uint32_t stride, const nx::nvn::ShaderRecord* shader, uint32_t stage_index, uint32_t slot,
    uint64_t guest_address, const nx::nvn::FastPathCaptures& captured, uint64_t pass,
    bool& handled) {
    return background::substitute(transform, size, vertices, vertex_bytes, stride, shader,
                                  stage_index, slot, guest_address, captured, pass, handled);
}

namespace background {

// Counts down only when a line is written, and is not refilled here; at 0 the inline road stops
// asking for this trace.
uint32_t trace_left = kTraceBudget;

bool read_trace_switch() {
    // switch VORELIN_TRACE_BACKGROUND_INSTANCE [off]: Present (any value): the render log gets a
    // "BACKGROUND_INSTANCE" line for each substituted draw of the traced mesh, at most 12,000.
    return env::present("VORELIN_TRACE_BACKGROUND_INSTANCE");
}

// Must run only once, through the static in `history()`: a second call would construct a new map
// over the live one in the same storage.
MotionHistoryMap* new_history() {
    alignas(MotionHistoryMap) static unsigned char storage[sizeof(MotionHistoryMap)];
    return ::new (storage) MotionHistoryMap;
}

// Called only when at least one of the two traces is wanted, which spares ordinary draws the
// hashing of their vertices.
void trace_substituted(const nx::nvn::InstanceCapture& copy, bool traced, bool line, uint64_t id,
                       const void* transform, const ModelTransform* result, const void* vertices,
                       uint64_t vertex_bytes, uint32_t stride, uint64_t frame, PacingWord p) {
    const uint64_t guest_object =
        description_word(copy, offsetof(InstanceIdentityHeader, guest_object));
    // Both traces name the mesh: its vertex bytes hashed once.
    const uint64_t mesh = geometry_key(vertices, vertex_bytes, stride);
    if (traced)
        trace_rigid_motion(kRigidTraceBackground, frame, p, mesh, id, guest_object, transform,
                           result);
    // The mesh is compared here rather than by the caller, since its key is known only after the
    // hash. Draws of other meshes use none of the budget.
    if (line && mesh == (g_traced_geometry ? g_traced_geometry : kTracedGeometry))
        trace_instance(frame, id, guest_object, static_cast<const float*>(transform), result->m);
}

const void* substitute_puzzle(const nx::nvn::InstanceCapture& copy, const void* transform,
                              const void* vertices, uint64_t vertex_bytes, uint32_t stride,
                              uint64_t frame, PacingWord p, bool& handled) {
    PuzzleDrawRecord r;
    std::memcpy(&r, copy.description + offsetof(InstanceDescription, puzzle), sizeof r);
    // With the replay at tick 102 a record stamped 100 is still used and one stamped 99 is not. A
    // stamp ahead of the replay wraps to a huge unsigned difference and is refused too.
    if (!tick_current(r.pacing_word, p)) return transform;
    const uint64_t geometry = geometry_key(vertices, vertex_bytes, stride);
    const MotionKey key{{r.object, r.check_word, r.model, r.sub_object, r.sequence}};
    // The record holds its matrix untransposed, so the translation is at 12 to 14 here, against 3,
    // 7 and 11 in the drawn transform.
    const float position[3] = {r.matrix[12], r.matrix[13], r.matrix[14]};
    // The literal 64 is sound because `substitute` has already turned away other sizes and null
    // transforms; `vertices` has not been tested there, so both routines check it themselves.
    if (r.kind == 12 || (r.kind == 1 && r.variant == 12))
        return smooth_class12_puzzle_transform(motion_table_b(), true, key, position, transform, 64,
                                               geometry, vertices, vertex_bytes, stride, frame, p,
                                               handled);
    return smooth_puzzle_transform(motion_table_a(), true, key, position, transform, 64, geometry,
                                   vertices, vertex_bytes, stride, frame, p, handled);
}

} // namespace background

} // namespace nx::fast
