// The two looks a substituted vertex-c3 draw takes of the rigid smoothing's
// state on every draw, inline for its readers: the replayed submission's
// stamps and the rigid shader table's answers for the draw's shader record.
// Replay thread only.
#pragma once

#include "nx/fast/rigid_smoothing.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/shader/shader_record.h"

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

// The generation of the rigid shader table and the trace's key list that a
// record's kept answers must carry (ShaderRecord::rigid_answer); it moves
// when either grows. Never 0.
extern uint64_t shader_answer_generation;
inline constexpr uint32_t kAnswerKnown = 1, kAnswerTraced = 2;

// The record's answers taken again from the tables, for its key and the
// generation.
void take_shader_answer(const nx::nvn::ShaderRecord& shader);

// The answer kept with the record is for its key as it is now: a key may
// change in place. Shader keys are 16 hex digits, compared as two
// overlapping words.
[[gnu::always_inline]] inline bool answer_current(const nx::nvn::RecordAnswer& a,
                                                  const std::string& key) {
    const size_t n = key.size();
    if (a.generation != shader_answer_generation || n != a.size || n < 8 || n > 16) return false;
    uint64_t head, tail;
    std::memcpy(&head, key.data(), 8);
    std::memcpy(&tail, key.data() + n - 8, 8);
    return ((head ^ a.head) | (tail ^ a.tail)) == 0;
}

// rigid_shader_flags (rigid_smoothing.h), inline: both answers kept with the
// record, taken again when its key or the tables change.
[[gnu::always_inline]] inline RigidShaderFlags shader_flags(const nx::nvn::ShaderRecord* shader) {
    if (!shader) return {};
    const nx::nvn::RecordAnswer& a = shader->rigid_answer;
    if (!answer_current(a, shader->key)) [[unlikely]]
        take_shader_answer(*shader);
    return {(a.bits & kAnswerKnown) != 0, (a.bits & kAnswerTraced) != 0};
}

} // namespace nx::fast::rigid
