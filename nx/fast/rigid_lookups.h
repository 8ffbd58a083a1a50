// The two looks a substituted vertex-c3 draw takes of the rigid smoothing's
// state on every draw, inline for its readers: the replayed submission's
// stamps and the rigid shader table's slot for the draw's shader record.
// Replay thread only.
#pragma once

#include "nx/core/bytes_equal.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/shader/shader_record.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace nx::fast::rigid {

// set_replay_stamps_for_testing's stamps; null: the submission's own.
extern ReplayStampsForTesting stamps_for_testing;

// The thread's stamps straight from its state block: the queue's readers of
// them are calls.
[[gnu::always_inline]] inline void replay_stamps(uint64_t& frame, nx::pace::PacingWord& word) {
    if (stamps_for_testing) [[unlikely]]
        return stamps_for_testing(frame, word);
    const nx::nvn::ObjectThreadState& state = nx::nvn::object_thread_state();
    frame = state.replay_frame;
    word = state.replay_pacing_word;
}

// A shader record's answers from the rigid shader table, kept with the key
// they were taken for.
struct ShaderKeySlot {
    const nx::nvn::ShaderRecord* shader;
    std::string key;
    bool known;
    bool traced;
};
using ShaderKeyCache = std::array<ShaderKeySlot, 64>;
ShaderKeyCache* new_shader_key_cache();
[[gnu::always_inline]] inline ShaderKeyCache& shader_key_cache() {
    static ShaderKeyCache* const c = new_shader_key_cache();
    return *c;
}

// The slot looked up again for a shader it does not hold, or whose key changed.
void refill_shader_slot(ShaderKeySlot& slot, const nx::nvn::ShaderRecord* shader);

// Shader keys are 16 hex digits: two overlapping words compare a key of 8
// to 16 bytes where the general compare is a call.
[[gnu::always_inline]] inline bool same_key(const std::string& a, const std::string& b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n < 8 || n > 16) return bytes_equal(a.data(), b.data(), n);
    uint64_t p, q, r, s;
    std::memcpy(&p, a.data(), 8);
    std::memcpy(&q, b.data(), 8);
    std::memcpy(&r, a.data() + n - 8, 8);
    std::memcpy(&s, b.data() + n - 8, 8);
    return ((p ^ q) | (r ^ s)) == 0;
}

// Both answers of a shader from one look, kept until its key changes or the
// tables grow.
[[gnu::always_inline]] inline const ShaderKeySlot&
shader_slot(const nx::nvn::ShaderRecord* shader) {
    auto& slot = shader_key_cache()[(reinterpret_cast<uintptr_t>(shader) >> 4) & 63];
    if (slot.shader != shader || !same_key(slot.key, shader->key)) [[unlikely]]
        refill_shader_slot(slot, shader);
    return slot;
}

// rigid_shader_flags (rigid_smoothing.h), inline.
[[gnu::always_inline]] inline RigidShaderFlags shader_flags(const nx::nvn::ShaderRecord* shader) {
    if (!shader) return {};
    const ShaderKeySlot& slot = shader_slot(shader);
    return {slot.known, slot.traced};
}

} // namespace nx::fast::rigid
