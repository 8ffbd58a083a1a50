#include "nx/fast/instance_substitution.h"
#include "nx/core/fnv1a.h"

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

constexpr uint64_t kTracedGeometry = 0xbbd44ba55009c6cbull;
constexpr uint32_t kTraceBudget = 12000;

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

uint32_t g_trace_left = kTraceBudget;
uint64_t g_traced_geometry = 0;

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
    if (row.array >= table.verified_geometry.size()) return false;
    std::vector<uint8_t>& array = table.verified_geometry[row.array];
    const auto* bytes = static_cast<const uint8_t*>(vertices);
    if (array.size() == vertex_bytes && bytes_equal(array.data(), bytes, vertex_bytes)) return true;
    if (nx::fnv1a64(bytes, vertex_bytes) != row.digest) return false;
    assign_bytes(array, bytes, bytes + vertex_bytes);
    return true;
}

// A publication stamped s is current for the replay's word p: made at a fast
// frame, and at most two ticks behind.
bool tick_current(PacingWord s, PacingWord p) {
    return nx::pace::pacing_short_frame(s) &&
           uint32_t(nx::pace::pacing_tick(p) - nx::pace::pacing_tick(s)) <= 2;
}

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
    for (int i = 0; i < 3; ++i)
        m[3 + 4 * i] = static_cast<float>(
            static_cast<double>(m[3 + 4 * i]) +
            (static_cast<double>(interpolated[i]) - static_cast<double>(position[i])));
    std::memcpy(entry.matrix_output.m, m, sizeof m);
    return &entry.matrix_output;
}

bool trace_switch() {
    // switch VORELIN_TRACE_BACKGROUND_INSTANCE [off]: Present (any value): the render log gets a
    // "BACKGROUND_INSTANCE" line for each substituted draw of the traced mesh, at most 12,000.
    static const bool on = env::present("VORELIN_TRACE_BACKGROUND_INSTANCE");
    return on;
}

void trace_instance(uint64_t frame, uint64_t id, uint64_t object, const float* drawn,
                    const float* result) {
    if (g_trace_left == 0) return;
    --g_trace_left;
    double error = 0.0;
    for (int i = 0; i < 16; ++i)
        error = std::max(error, std::fabs(double(result[i]) - double(drawn[i])));
    nx::nvn::render_log(
        "BACKGROUND_INSTANCE frame=%llu identity=%llu mesh=%llx error=%.9g basis=%.9g,%.9g,%.9g",
        static_cast<unsigned long long>(frame), static_cast<unsigned long long>(id),
        static_cast<unsigned long long>(object), error, double(drawn[0]), double(drawn[1]),
        double(drawn[2]));
}

uint64_t description_word(const nx::nvn::InstanceCapture& copy, size_t offset) {
    uint64_t word;
    std::memcpy(&word, copy.description + offset, sizeof word);
    return word;
}

// Separate from the rigid smoothing's, and never destroyed.
MotionHistoryMap& background_instance_history() {
    alignas(MotionHistoryMap) static unsigned char storage[sizeof(MotionHistoryMap)];
    static MotionHistoryMap* const map = ::new (storage) MotionHistoryMap;
    return *map;
}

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
        if (key.k[0] && key.k[2] && key.k[3]) motion_table_erase(table, key);
        return transform;
    }
    if (!enabled || !key.k[0] || !key.k[2] || !key.k[3] || !key.k[4]) return transform;
    const PuzzleGeometryRow* row = find_row(1, geometry, vertex_bytes, stride);
    if (!row || !vertices || !transform || size != 64) return transform;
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
    handled = false;
    uint64_t frame = 0;
    PacingWord p = 0;
    rigid::replay_stamps(frame, p);
    if (!nx::pace::pacing_short_frame(p)) {
        clear_motion_table(motion_table_a());
        clear_motion_table(motion_table_b());
        return transform;
    }
    const nx::nvn::InstanceCapture& copy = captured.instance;
    if (!transform || size != 64 || stage_index != 0 || slot != 0 || !shader ||
        shader->stage != nx::nvn::ShaderStage::vertex || !copy.valid || pass == 0 ||
        copy.pass != pass)
        return transform;
    // The description's fields read where they lie: most reads stop at the
    // address or the bytes.
    uint64_t bound_address;
    std::memcpy(&bound_address, copy.description + offsetof(InstanceDescription, bound_address),
                sizeof bound_address);
    if (bound_address != guest_address ||
        !bytes_equal_64(copy.description + offsetof(InstanceDescription, matrix), transform) ||
        nx::nvn::replay::cpu_skinning().range_has_compute_writes(transform, 64))
        return transform;
    const RigidShaderFlags known = rigid::shader_flags(shader);
    if (!known.known) return transform;

    // Only the identity's fields the draw uses are read: a copy of the whole
    // header would wait on the capture's stores that just wrote it.
    const uint64_t id = description_word(copy, offsetof(InstanceIdentityHeader, id));
    if (id != 0) {
        const PacingWord stamped =
            description_word(copy, offsetof(InstanceIdentityHeader, pacing_word));
        if (!tick_current(stamped, p) || !transform_near_affine(transform)) return transform;
        handled = true;
        const ModelTransform* result = update_rigid_motion_history(
            background_instance_history(), id, transform, 64, frame, p, true, 1);
        if (!result) return transform;
        const bool line = trace_switch() && g_trace_left;
        if (known.traced || line) {
            const uint64_t guest_object =
                description_word(copy, offsetof(InstanceIdentityHeader, guest_object));
            // Both traces name the mesh: its vertex bytes hashed once.
            const uint64_t mesh = geometry_key(vertices, vertex_bytes, stride);
            if (known.traced)
                trace_rigid_motion(kRigidTraceBackground, frame, p, mesh, id, guest_object,
                                   transform, result);
            if (line && mesh == (g_traced_geometry ? g_traced_geometry : kTracedGeometry))
                trace_instance(frame, id, guest_object, static_cast<const float*>(transform),
                               result->m);
        }
        return !bytes_equal_64(result, transform) ? static_cast<const void*>(result) : transform;
    }

    PuzzleDrawRecord r;
    std::memcpy(&r, copy.description + offsetof(InstanceDescription, puzzle), sizeof r);
    if (!tick_current(r.pacing_word, p)) return transform;
    const uint64_t geometry = geometry_key(vertices, vertex_bytes, stride);
    const MotionKey key{{r.object, r.check_word, r.model, r.sub_object, r.sequence}};
    const float position[3] = {r.matrix[12], r.matrix[13], r.matrix[14]};
    if (r.kind == 12 || (r.kind == 1 && r.variant == 12))
        return smooth_class12_puzzle_transform(motion_table_b(), true, key, position, transform, 64,
                                               geometry, vertices, vertex_bytes, stride, frame, p,
                                               handled);
    return smooth_puzzle_transform(motion_table_a(), true, key, position, transform, 64, geometry,
                                   vertices, vertex_bytes, stride, frame, p, handled);
}

} // namespace nx::fast
