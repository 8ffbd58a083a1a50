#include "nx/fast/uniform_reads.h"

#include "nx/core/bytes_equal.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/instance_substitution.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/shader/shader_reflection.h"

#include <algorithm>
#include <cstring>

namespace nx::fast {

namespace {

using nx::nvn::replay::cpu_skinning;

constexpr uint64_t kMaxUniformBytes = 65536;

struct BoundBlock {
    const uint8_t* host = nullptr;
    uint64_t size = 0; // the bound size, clamped to its mapping
    uint64_t address = 0;
};

BoundBlock bound_block(const nx::nvn::ReplayState& state, const nx::nvn::ShaderBinding& binding,
                       uint32_t stage_index) {
    BoundBlock b;
    if (binding.slot < 0 || uint32_t(binding.slot) >= nx::nvn::kUniformSlots ||
        stage_index >= nx::nvn::kReplayStages)
        return b;
    const nx::nvn::BufferRange& r = state.uniform[stage_index][binding.slot];
    if (!r.address || !r.size) return b;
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

bool compute_written(const void* host, uint64_t length) {
    return cpu_skinning().range_has_compute_writes(host, length);
}

// The chain over the replay state its caller read, inline in both entries:
// the 64-byte read takes the state once for the block and the chain.
[[gnu::always_inline]] inline const void* c3_chain(const nx::nvn::ReplayState& state,
                                                   const nx::nvn::ShaderRecord* shader,
                                                   uint32_t stage_index, uint32_t slot,
                                                   const void* block, uint64_t length) {
    using namespace nx::nvn;
    const InstanceStreamInput input = instance_stream_input(state);
    if (input.stream < 0 || input.stream >= int32_t(kVertexBufferSlots)) return block;
    const BufferRange& stream = state.vertex_buffers[input.stream];
    const HostRange h = stream.address ? gpu_address_to_host_range(stream.address) : HostRange{};
    if (!h.host) return block;
    const uint64_t stream_size = std::min(stream.size, h.bytes_left);
    const auto* vertices = reinterpret_cast<const uint8_t*>(h.host);
    const uint32_t offset = input.offset;
    // Skinned geometry is never a rigid instance.
    if (stream_size >= uint64_t{offset} + 12 &&
        cpu_skinning().skin_output_memo_hit(vertices + offset, 12))
        return block;
    const uint64_t guest = stage_index < kReplayStages && slot < kUniformSlots
                               ? state.uniform[stage_index][slot].address
                               : 0;
    // The captures and the pass, read once for the substitution and the
    // tests below.
    const ThreadReplayView view = thread_replay_view();
    const FastPathCaptures& captured = *view.captures;
    if (offset == 0) {
        bool handled = false;
        const void* replaced = substitute_background_instance_transform(
            block, length, vertices, stream_size, input.value, shader, stage_index, slot, guest,
            captured, view.pass, handled);
        if (handled) return replaced;
    }
    const bool first_block = stage_index == 0 && slot == 0 && length == 64 && guest != 0;
    // The player translation rewrote this upload itself: nothing to smooth.
    if (first_block && captured.owned.owned && captured.owned.address == guest &&
        captured.owned.size == 64 && !compute_written(block, 64)) {
        qa_count_generic_bypass();
        return block;
    }
    // An actor transform the motion smoothing of its own already moves.
    if (first_block && captured.transform.valid && captured.transform.address == guest &&
        captured.transform.pass == view.pass && bytes_equal_64(captured.transform.tail, block) &&
        !compute_written(block, 64))
        return block;
    return inactive_c3_shortcut(block, length, vertices, stream_size, input.value, shader);
}

} // namespace

const void* vertex_c3_transform(const nx::nvn::ShaderRecord* shader, uint32_t stage_index,
                                uint32_t slot, const void* block, uint64_t length) {
    return c3_chain(nx::nvn::replay_state(), shader, stage_index, slot, block, length);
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
    return !compute_written(b.host, b.size);
}

bool read_uniform_block_for_draw(const nx::nvn::ShaderRecord* shader,
                                 const nx::nvn::ShaderBinding& binding, uint32_t stage_index,
                                 uint8_t* destination64) {
    const nx::nvn::ReplayState& state = nx::nvn::replay_state();
    const BoundBlock b = bound_block(state, binding, stage_index);
    const uint64_t usable = std::min(b.size, kMaxUniformBytes);
    const void* chosen = b.host;
    if (chosen && vertex_c3(shader, binding))
        chosen = c3_chain(state, shader, stage_index, uint32_t(binding.slot), chosen, usable);
    if (usable != 64 || !chosen) return false;
    std::memcpy(destination64, chosen, 64);
    return true;
}

} // namespace nx::fast
