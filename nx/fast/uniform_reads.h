// The fast paths' reads of a draw's bound uniform blocks: the small clean
// block the material memo may compare, and the 64-byte transform the draw
// path reads. The draw path tells them where the bound ranges are.
#pragma once

#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
struct ShaderBinding;
} // namespace nx::nvn

namespace nx::fast {

// The host bytes bound at a stage's uniform slot (false, null and 0 when the
// slot is empty or unmapped).
using BoundUniformReader = bool (*)(uint32_t stage_index, uint32_t slot, const void** host,
                                    uint64_t* length);
void set_bound_uniform_reader(BoundUniformReader reader);
// Whether compute output overlaps a host range.
using ComputeWriteQuery = bool (*)(const void* host, uint64_t length);
void set_uniform_compute_write_query(ComputeWriteQuery query);

// True when the block bound for the binding is at most 256 bytes and free of
// compute writes, with its bytes (length 0 for an empty slot).
bool small_clean_uniform_block(const nx::nvn::ShaderBinding& binding, uint32_t stage_index,
                               const void** host, uint64_t* length);
// True when the bound block has exactly 64 bytes, which are copied out. No
// shortcut replaces a transform yet, so the bytes are the guest's.
bool read_uniform_block_for_draw(const nx::nvn::ShaderRecord* shader,
                                 const nx::nvn::ShaderBinding& binding, uint32_t stage_index,
                                 uint8_t* destination64);

} // namespace nx::fast
