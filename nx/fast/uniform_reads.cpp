#include "nx/fast/uniform_reads.h"

#include "nx/core/bytes_equal.h"
#include "nx/fast/compute_writes.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/front_end_state.h"
#include "nx/fast/instance_substitution_draw.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/shader/shader_reflection.h"
#include "nx/skin/skin_output_memo.h"

#include <algorithm>
#include <cstring>

namespace nx::fast {

namespace {

constexpr uint64_t kMaxUniformBytes = 65536;

struct BoundBlock {
    const uint8_t* host = nullptr;
    uint64_t size = 0; // the bound size, clamped to its mapping
    uint64_t address = 0;
};

// The binding's bound range when it has an address and a size.
const nx::nvn::BufferRange* bound_range(const nx::nvn::ReplayState& state,
                                        const nx::nvn::ShaderBinding& binding,
                                        uint32_t stage_index) {
    if (binding.slot < 0 || uint32_t(binding.slot) >= nx::nvn::kUniformSlots ||
        stage_index >= nx::nvn::kReplayStages)
        return nullptr;
    const nx::nvn::BufferRange& r = state.uniform[stage_index][binding.slot];
    return r.address && r.size ? &r : nullptr;
}

BoundBlock bound_block(const nx::nvn::ReplayState& state, const nx::nvn::ShaderBinding& binding,
                       uint32_t stage_index) {
    BoundBlock b;
    const nx::nvn::BufferRange* found = bound_range(state, binding, stage_index);
    if (!found) return b;
    const nx::nvn::BufferRange& r = *found;
    const nx::nvn::HostRange h = nx::nvn::gpu_address_to_host_range(r.address);
    if (!h.host) return b;
    b.host = reinterpret_cast<const uint8_t*>(h.host);
    b.size = std::min(r.size, h.bytes_left);
    b.address = r.address;
    return b;
}

bool vertex_c3(const nx::nvn::ShaderRecord* shader, const nx::nvn::ShaderBinding& binding) {
    return shader && shader->stage == nx::nvn::ShaderStage::vertex && binding.cbuf == 3;
}

// The first vertex attribute's stream, for a chain that will look it up; a
// stream out of range is none (its address 0).
struct ChainStream {
    nx::nvn::InstanceStreamInput input;
    uint64_t address = 0;
    uint64_t size = 0;
};

[[gnu::always_inline]] inline ChainStream chain_stream(const nx::nvn::ReplayState& state) {
    ChainStream s;
    s.input = nx::nvn::instance_stream_input(state);
    if (s.input.stream < 0 || s.input.stream >= int32_t(nx::nvn::kVertexBufferSlots)) return s;
    const nx::nvn::BufferRange& stream = state.vertex_buffers[s.input.stream];
    s.address = stream.address;
    s.size = stream.size;
    return s;
}

// The chain over the replay state its caller read and the stream's host
// range its caller looked up, inline in both entries: the 64-byte read takes
// the state once for the block and the chain, and looks the block and the
// stream up in one call.
[[gnu::always_inline]] inline const void*
c3_chain(const nx::nvn::ReplayState& state, const nx::nvn::ShaderRecord* shader,
         uint32_t stage_index, uint32_t slot, const void* block, uint64_t length,
         const ChainStream& s, const nx::nvn::HostRange& h) {
    using namespace nx::nvn;
    if (!h.host) return block;
    const uint64_t stream_size = std::min(s.size, h.bytes_left);
    const auto* vertices = reinterpret_cast<const uint8_t*>(h.host);
    const uint32_t offset = s.input.offset;
    // Skinned geometry is never a rigid instance.
    if (stream_size >= uint64_t{offset} + 12 &&
        nx::nvn::replay::skin_output_memo_hit(vertices + offset, 12))
        return block;
    const uint64_t guest = stage_index < kReplayStages && slot < kUniformSlots
                               ? state.uniform[stage_index][slot].address
                               : 0;
    // The captures and the pass, read once for the substitution and the
    // tests below.
    const ThreadReplayView view = inline_thread_replay_view();
    const FastPathCaptures& captured = *view.captures;
    if (offset == 0) {
        bool handled = false;
        const void* replaced =
            background::substitute(block, length, vertices, stream_size, s.input.value, shader,
                                   stage_index, slot, guest, captured, view.pass, handled);
        if (handled) return replaced;
    }
    const bool first_block = stage_index == 0 && slot == 0 && length == 64 && guest != 0;
    // The player translation rewrote this upload itself: nothing to smooth.
    if (first_block && captured.owned.owned && captured.owned.address == guest &&
        captured.owned.size == 64 && !compute_wrote(block, 64)) {
        qa_count_generic_bypass();
        return block;
    }
    // An actor transform the motion smoothing of its own already moves.
    if (first_block && captured.transform.valid && captured.transform.address == guest &&
        captured.transform.pass == view.pass && bytes_equal_64(captured.transform.tail, block) &&
        !compute_wrote(block, 64))
        return block;
    return inactive_c3_shortcut(block, length, vertices, stream_size, s.input.value, shader);
}

} // namespace

const void* vertex_c3_transform(const nx::nvn::ShaderRecord* shader, uint32_t stage_index,
                                uint32_t slot, const void* block, uint64_t length) {
    const nx::nvn::ReplayState& state = nx::nvn::replay_state();
    const ChainStream s = chain_stream(state);
    if (!s.address) return block;
    return c3_chain(state, shader, stage_index, slot, block, length, s,
                    nx::nvn::gpu_address_to_host_range(s.address));
}

bool small_clean_uniform_block(const nx::nvn::ShaderRecord* shader,
                               const nx::nvn::ShaderBinding& binding, uint32_t stage_index,
                               const void** host, uint64_t* length) {
    *host = nullptr;
    *length = 0;
    if (vertex_c3(shader, binding)) return false;
    const BoundBlock b = bound_block(nx::nvn::replay_state(), binding, stage_index);
    if (!b.host) return true;
    *host = b.host;
    if (b.size > kMaxUniformBytes) {
        *length = kMaxUniformBytes;
        return false;
    }
    *length = b.size;
    if (b.size > 256) return false;
    if (b.size == 0) return true;
    return !compute_wrote(b.host, b.size);
}

bool read_uniform_block_for_draw(const nx::nvn::ShaderRecord* shader,
                                 const nx::nvn::ShaderBinding& binding, uint32_t stage_index,
                                 uint8_t* destination64) {
    const nx::nvn::ReplayState& state = nx::nvn::replay_state();
    if (!vertex_c3(shader, binding)) {
        const BoundBlock b = bound_block(state, binding, stage_index);
        if (!b.host || std::min(b.size, kMaxUniformBytes) != 64) return false;
        std::memcpy(destination64, b.host, 64);
        return true;
    }
    const nx::nvn::BufferRange* r = bound_range(state, binding, stage_index);
    if (!r) return false;
    // The stream is looked up only for a block that resolves, as the chain
    // would after its own look.
    const ChainStream s = chain_stream(state);
    const nx::nvn::HostRangePair h =
        nx::nvn::gpu_address_pair_to_host_ranges(r->address, s.address);
    if (!h.first.host) return false;
    const uint64_t usable = std::min(std::min(r->size, h.first.bytes_left), kMaxUniformBytes);
    const void* chosen = c3_chain(state, shader, stage_index, uint32_t(binding.slot),
                                  reinterpret_cast<const void*>(h.first.host), usable, s, h.second);
    if (usable != 64 || !chosen) return false;
    std::memcpy(destination64, chosen, 64);
    return true;
}

} // namespace nx::fast
