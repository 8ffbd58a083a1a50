// What the replay asks of the native render fast paths: the staging of
// uniform and storage bytes, the reads of bound uniform blocks, the chain of
// vertex transform substitutions, and the thread's replay pass. The fast
// paths sit above the draw path and set them before the program starts
// (nx/fast). Every member is set in the program: the calls load them
// without a test.
#pragma once

#include "nx/nvn/draw/skinning_hooks.h"

#include <cstdint>

namespace nx::nvn {
struct ShaderBinding;
struct ShaderRecord;

// The calls, as nx/fast's headers describe them.
struct FastPathHooks {
    replay::RangeBinding (*stage_uniform_bytes)(VkCommandBuffer command_buffer, const void* source,
                                                uint64_t length, uint64_t minimum, bool written,
                                                bool source_is_bound_range);
    bool (*small_clean_uniform_block)(const ShaderRecord* shader, const ShaderBinding& binding,
                                      uint32_t stage_index, const void** host, uint64_t* length);
    bool (*read_uniform_block_for_draw)(const ShaderRecord* shader, const ShaderBinding& binding,
                                        uint32_t stage_index, uint8_t* destination64);
    // The bytes a vertex shader's cbuf 3 is drawn with, through the fast
    // paths' substitutions (nx/fast/uniform_reads.h).
    const void* (*vertex_c3_transform)(const ShaderRecord* shader, uint32_t stage_index,
                                       uint32_t slot, const void* block, uint64_t length);
    uint64_t (*begin_replay_pass)();
    void (*restore_replay_pass)(uint64_t pass);
    uint64_t (*current_replay_pass)();
};
void set_fast_path_hooks(const FastPathHooks& hooks);

namespace detail {
// Constant-initialised, so that a call loads a member and nothing else.
inline FastPathHooks& fast_path_hooks() {
    static FastPathHooks hooks{};
    return hooks;
}
} // namespace detail

inline const FastPathHooks& fast_paths() {
    return detail::fast_path_hooks();
}

} // namespace nx::nvn
