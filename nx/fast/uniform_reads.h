// The fast paths' reads of a draw's bound uniform blocks, over the replay's
// binding state: the small clean block the material memo may compare, the
// 64-byte transform of a draw, and the one chain of native substitutions a
// vertex shader's cbuf 3 goes through, which the draw path's staging asks
// too (its fast-path hooks), so that every reader sees the same bytes.
#pragma once

#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
struct ShaderBinding;
} // namespace nx::nvn

namespace nx::fast {

// True when the block bound for the binding may be part of a memo key: at
// most 256 bytes, free of compute writes, and not a vertex cbuf 3, whose
// bytes may be substituted per draw. host and length name the bound bytes
// (null and 0 for an empty or unmapped slot; a block of 64 KiB or more is
// reported as 65,536 bytes).
bool small_clean_uniform_block(const nx::nvn::ShaderRecord* shader,
                               const nx::nvn::ShaderBinding& binding, uint32_t stage_index,
                               const void** host, uint64_t* length);
// True when the bound block has exactly 64 bytes; destination64 then holds
// them, as the substitution chain chose them for a vertex cbuf 3.
bool read_uniform_block_for_draw(const nx::nvn::ShaderRecord* shader,
                                 const nx::nvn::ShaderBinding& binding, uint32_t stage_index,
                                 uint8_t* destination64);
// The bytes a vertex shader's cbuf 3 block (`length` usable bytes at
// `block`, bound at the stage's `slot`) is drawn with: the guest's, or a
// substitute a native path made for this draw. Replay thread only.
const void* vertex_c3_transform(const nx::nvn::ShaderRecord* shader, uint32_t stage_index,
                                uint32_t slot, const void* block, uint64_t length);

} // namespace nx::fast
