// The background instance substitution's common road, inline for the
// vertex-c3 chain (uniform_reads.cpp), which takes it on every draw of a
// described instance; the traces and the puzzle objects stay out of line in
// instance_substitution.cpp. Replay thread only, under the Vulkan lock.
#pragma once

#include "nx/core/bytes_equal.h"
#include "nx/core/motion_tables.h"
#include "nx/core/pacing_word.h"
#include "nx/fast/compute_writes.h"
#include "nx/fast/instance_registry.h"
#include "nx/fast/near_affine.h"
#include "nx/fast/rigid_lookups.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/shader/shader_record.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nx::fast::background {

// The trace's lines left of its budget.
extern uint32_t trace_left;
// The trace switch, read at the first substituted draw.
bool read_trace_switch();
[[gnu::always_inline]] inline bool trace_switch() {
    static const bool on = read_trace_switch();
    return on;
}

// The background history: separate from the rigid smoothing's, and never
// destroyed.
MotionHistoryMap* new_history();
[[gnu::always_inline]] inline MotionHistoryMap& history() {
    static MotionHistoryMap* const map = new_history();
    return *map;
}

inline uint64_t description_word(const nx::nvn::InstanceCapture& copy, size_t offset) {
    uint64_t word;
    std::memcpy(&word, copy.description + offset, sizeof word);
    return word;
}

// A publication stamped s is current for the replay's word p: made at a fast
// frame, and at most two ticks behind.
inline bool tick_current(nx::pace::PacingWord s, nx::pace::PacingWord p) {
    return nx::pace::pacing_short_frame(s) &&
           uint32_t(nx::pace::pacing_tick(p) - nx::pace::pacing_tick(s)) <= 2;
}

// The two traces of a substituted background instance (traced: its shader is
// one of the rigid trace's; line: the background trace may still write).
void trace_substituted(const nx::nvn::InstanceCapture& copy, bool traced, bool line, uint64_t id,
                       const void* transform, const ModelTransform* result, const void* vertices,
                       uint64_t vertex_bytes, uint32_t stride, uint64_t frame,
                       nx::pace::PacingWord p);
// A puzzle object's draw (the description's id is 0).
const void* substitute_puzzle(const nx::nvn::InstanceCapture& copy, const void* transform,
                              const void* vertices, uint64_t vertex_bytes, uint32_t stride,
                              uint64_t frame, nx::pace::PacingWord p, bool& handled);

// substitute_background_instance_transform (instance_substitution.h) with the
// captures and pass the caller read.
[[gnu::always_inline]] inline const void*
substitute(const void* transform, uint64_t size, const void* vertices, uint64_t vertex_bytes,
           uint32_t stride, const nx::nvn::ShaderRecord* shader, uint32_t stage_index,
           uint32_t slot, uint64_t guest_address, const nx::nvn::FastPathCaptures& captured,
           uint64_t pass, bool& handled) {
    handled = false;
    uint64_t frame = 0;
    nx::pace::PacingWord p = 0;
    rigid::replay_stamps(frame, p);
    if (!nx::pace::pacing_short_frame(p)) [[unlikely]] {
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
        compute_wrote(transform, 64))
        return transform;
    const RigidShaderFlags known = rigid::shader_flags(shader);
    if (!known.known) return transform;

    // Only the identity's fields the draw uses are read: a copy of the whole
    // header would wait on the capture's stores that just wrote it.
    const uint64_t id = description_word(copy, offsetof(InstanceIdentityHeader, id));
    if (id == 0)
        return substitute_puzzle(copy, transform, vertices, vertex_bytes, stride, frame, p,
                                 handled);
    const nx::pace::PacingWord stamped =
        description_word(copy, offsetof(InstanceIdentityHeader, pacing_word));
    if (!tick_current(stamped, p) || !transform_near_affine(transform)) return transform;
    handled = true;
    const ModelTransform* result =
        update_rigid_motion_history(history(), id, transform, 64, frame, p, true, 1);
    if (!result) return transform;
    const bool line = trace_switch() && trace_left;
    if (known.traced || line) [[unlikely]]
        trace_substituted(copy, known.traced, line, id, transform, result, vertices, vertex_bytes,
                          stride, frame, p);
    return !bytes_equal_64(result, transform) ? static_cast<const void*>(result) : transform;
}

} // namespace nx::fast::background
