#include "nx/skin/draw_ranges.h"

#include "nx/core/console.h"
#include <algorithm>
#include <cstdio>
#include <vector>

namespace nx::nvn::replay {

namespace {

constexpr uint64_t kStreamLimit = 64ull << 20;

uint64_t round_up16(uint64_t n) {
    return (n + 15) & ~uint64_t{15};
}

// The widened copy, reused from draw to draw (replay thread only; never
// destroyed, as the replay may outlive static destruction).
std::vector<uint16_t>& widened() {
    static auto* v = new std::vector<uint16_t>;
    return *v;
}

uint64_t stale_8bit = 0;

} // namespace

bool prepare_draw_vertex_ranges(VkCommandBuffer cb, const ShaderRecord*, bool widen_8bit,
                                const DrawVertexSources& in, DrawVertexBindings& out) {
    out.used_streams = in.used_streams;
    for (uint32_t s = 0; s < kDrawStreams; ++s) {
        out.streams[s] = {};
        if (!(in.used_streams >> s & 1)) continue;
        const void* p = in.stream_host[s];
        const uint64_t z = in.stream_size[s];
        const uint64_t n = p ? std::min(z, kStreamLimit) : 0;
        const uint64_t need = p && z != 0 ? round_up16(n) : 16;
        out.streams[s] = bind_buffer_range(cb, n ? p : nullptr, n, need, 16);
    }
    if (!widen_8bit) return true;
    if (!in.index_host) return false;
    const uint64_t c = in.index_count;
    if (c && range_has_compute_writes(in.index_host, c) && ++stale_8bit <= 16)
        nx::print(stderr, "nvn: 8-bit indices written by a dispatch: stale\n");
    std::vector<uint16_t>& w = widened();
    w.resize(std::max<uint64_t>(c, 1));
    for (uint64_t k = 0; k < c; ++k) w[k] = in.index_host[k];
    out.index = bind_buffer_range(cb, w.data(), 2 * c, round_up16(2 * c), 16);
    out.index_type = VK_INDEX_TYPE_UINT16;
    return true;
}

} // namespace nx::nvn::replay
