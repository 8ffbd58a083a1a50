// What the draw path asks of CPU skinning about the ranges it stages besides
// the compute-written ranges themselves (nx/skin/shadow_ranges.h): the
// known-uniform substitutions of the two skinning shaders (the palettes of
// recognised skins smoothed between ticks: nx/skin/palette_smoothing.h; the
// recognised models' palettes replaced between ticks: nx/skin/known_uniforms.h),
// and an observer that sees the calls.
// The skin-output memo it also asks is nx/skin/skin_output_memo.h.
#pragma once

#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/skin/shadow_ranges.h"

#include <atomic>
#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

const void* substitute_known_uniforms_4160_1792(const void* source, uint64_t length,
                                                const ShaderRecord* shader);
const void* substitute_known_uniforms_192(const void* source, uint64_t length,
                                          const ShaderRecord* shader);
const void* substitute_known_uniforms_1280_960(const void* source, uint64_t length,
                                               const ShaderRecord* shader);
// NX_COMPUTE_SEPARATE is set.
bool compute_separate_enabled();

using RangeCallObserver = void (*)(const char* call, const void* source, uint64_t length);
void set_range_call_observer(RangeCallObserver observer);
namespace detail {
inline std::atomic<RangeCallObserver> range_call_observer{nullptr};
}
// Inline: every staged range asks it, and only tests set an observer.
inline void observe_range_call(const char* call, const void* source, uint64_t length) {
    if (const RangeCallObserver o = detail::range_call_observer.load(std::memory_order_acquire))
        [[unlikely]]
        o(call, source, length);
}

// bind_buffer_range, inline where a caller stages a range per draw: with no
// observer and an empty map (every submission that computes nothing) it is
// the range upload's call alone, with no frame of the binding's between.
[[gnu::always_inline]] inline RangeBinding
bind_buffer_range_inline(VkCommandBuffer command_buffer, const void* source, uint64_t length,
                         uint64_t padded, uint64_t alignment) {
    const uint64_t address = reinterpret_cast<uintptr_t>(source);
    // The program's own upload, no observer and an empty map: one byte says
    // so, and the upload answers a repeat here, with no call.
    if (detail::program_range_road.load(std::memory_order_acquire)) [[likely]] {
        const UploadAllocation a = upload_guest_range_inline(address, length, padded, alignment);
        return {a.buffer, a.offset, padded, a.host};
    }
    const ShadowRangeMap* map = detail::shadow_range_map.load(std::memory_order_acquire);
    const RangeUpload u = detail::range_upload.load(std::memory_order_acquire);
    if (!u || detail::range_call_observer.load(std::memory_order_acquire) ||
        (source && length && (!map || !map->empty())))
        return detail::observed_or_mapped_range(command_buffer, source, length, padded, alignment);
    const UploadAllocation a = u(address, length, padded, alignment);
    return {a.buffer, a.offset, padded, a.host};
}

} // namespace nx::nvn::replay
