/*
 * Works out the highest vertex and instance a draw reaches, then compares the bytes each used
 * attribute needs at that point with the bytes its stream offers. Indexed draws have their whole
 * index buffer scanned for the range; other draws get it from the first vertex and count. The
 * first attribute that falls short ends the search, is counted under its shader pair and stream,
 * and fills the returned finding. The counts are unlocked statics that live across draws and thin
 * out the log.
 */
#include "nx/skin/vertex_fetch_bounds.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/render_log.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace nx::nvn::replay {

namespace {

constexpr uint64_t kBindingLimit = 64ull << 20;
constexpr uint32_t kLastStream = 14;

struct FetchCounts {
    uint64_t total = 0;
    std::map<std::string, uint64_t> by_key;
};

// Replay thread only; never destroyed, as the replay may outlive static
// destruction.
FetchCounts& counts() {
    static auto* c = new FetchCounts;
    return *c;
}

// Copies wider indices out with memcpy, so the index buffer needs no particular alignment. The
// caller has already limited the width to 1, 2 or 4.
uint64_t index_at(const uint8_t* p, uint32_t bytes, uint64_t k) {
    if (bytes == 1) return p[k];
    if (bytes == 2) {
        uint16_t v;
        std::memcpy(&v, p + 2 * k, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p + 4 * k, 4);
    return v;
}

bool below_four_or_power_of_two(uint64_t n) {
    return n < 4 || (n & (n - 1)) == 0;
}

// The vertex range the draw fetches; false when it fetches none.
bool vertex_range(const VertexFetchDraw& d, uint64_t& first, uint64_t& last) {
    // An empty draw must leave here, as count - 1 below would wrap.
    if (d.count == 0) return false;
    if (!d.indexed) {
        first = d.first_vertex;
        last = d.first_vertex + d.count - 1;
        return true;
    }
    if (!d.index_host || (d.index_bytes != 1 && d.index_bytes != 2 && d.index_bytes != 4))
        return false;
    // The all-ones value of the index width. Counting it as a vertex would push the largest index
    // to the type's maximum.
    const uint64_t restart = d.index_bytes == 1   ? 0xFF
                             : d.index_bytes == 2 ? 0xFFFF
                                                  : 0xFFFFFFFFull;
    const uint8_t* p = static_cast<const uint8_t*>(d.index_host);
    uint64_t smallest = UINT64_MAX, largest = 0;
    for (uint64_t k = 0; k < d.count; ++k) {
        const uint64_t v = index_at(p, d.index_bytes, k);
        if (v == restart) continue;
        smallest = std::min(smallest, v);
        largest = std::max(largest, v);
    }
    // Still at its start value only when every index was a restart; a 4-byte index cannot reach
    // it.
    if (smallest == UINT64_MAX) return false;
    // A negative base vertex below the smallest index fetches from vertex 0
    // at the lowest: clamp rather than wrap.
    const auto based = [&](uint64_t v) {
        // Signed 64-bit sum: indices 2 to 9 with base -5 give -3 and 4, so the range is 0 to 4.
        const int64_t r = static_cast<int64_t>(v) + d.base_vertex;
        return r < 0 ? uint64_t{0} : static_cast<uint64_t>(r);
    };
    first = based(smallest);
    last = based(largest);
    return true;
}

} // namespace

bool check_vertex_fetches_enabled() {
    static const bool on = nx::env::present("NX_CHECK_VERTS");
    return on;
}

VertexFetchFinding check_vertex_fetch_bounds(const VertexFetchDraw& d, bool forced) {
    VertexFetchFinding f;
    if (!forced && !check_vertex_fetches_enabled()) return f;
    uint64_t first = 0, last = 0;
    if (!vertex_range(d, first, last)) return f;
    // A count of zero is taken as one, which keeps the subtraction from wrapping; first 3 with
    // count 4 gives 6.
    const uint64_t last_instance = uint64_t{d.first_instance} + std::max(d.instance_count, 1u) - 1;
    const VertexFetchAttribute* offending = nullptr;
    uint64_t needs = 0, bound = 0;
    for (uint32_t k = 0; k < d.attribute_count && !offending; ++k) {
        const VertexFetchAttribute& a = d.attributes[k];
        // Tested before the stream number is used as a shift and an array index.
        if (a.stream > kLastStream || a.stream >= d.stream_count) continue;
        if (!(d.used_streams >> a.stream & 1)) continue;
        const VertexFetchStream& s = d.streams[a.stream];
        // With a divisor the element advances by instance: last instance 9 and divisor 4 reach
        // element 2.
        const uint64_t t = s.divisor != 0 ? last_instance / s.divisor : last;
        // End of the last element read: offset 12, 8 bytes, element 99 and stride 32 need 3188
        // bytes.
        needs = uint64_t{a.offset} + a.bytes + t * s.stride;
        // An unmapped stream offers nothing, and a mapped one counts for at most 64 MiB.
        bound = s.mapped ? std::min(s.size, kBindingLimit) : 0;
        if (bound < needs) offending = &a;
    }
    if (!offending) return f;
    const VertexFetchStream& s = d.streams[offending->stream];
    const char* vs = d.vertex_key ? d.vertex_key : "-";
    const char* fs = d.fragment_key ? d.fragment_key : "-";
    FetchCounts& c = counts();
    ++c.total;
    std::string key = std::string(vs) + ' ' + fs + ' ' + char('a' + offending->stream);
    const uint64_t n = ++c.by_key[key];
    // Counts 4 and 8 log, 5 to 7 stay silent.
    if (below_four_or_power_of_two(n))
        render_log(
            "nvn: vertex fetch past the bound range (%llu so far; #%llu of vs %s fs %s): "
            "stream %u loc %u fmt %#x off %u stride %u div %u, vertices %llu..%llu "
            "instances ..%llu, needs %llu bytes, bound %llu at %llx (copied %llu)",
            static_cast<unsigned long long>(c.total), static_cast<unsigned long long>(n), vs, fs,
            offending->stream, offending->location, offending->format, offending->offset, s.stride,
            s.divisor, static_cast<unsigned long long>(first),
            static_cast<unsigned long long>(last), static_cast<unsigned long long>(last_instance),
            static_cast<unsigned long long>(needs), static_cast<unsigned long long>(s.size),
            static_cast<unsigned long long>(s.address), static_cast<unsigned long long>(bound));
    // The bound here is the capped value, logged as "copied"; the log's "bound" is the stream's
    // full size.
    f = {true, offending->stream, offending->location, first, last, last_instance, needs, bound};
    return f;
}

} // namespace nx::nvn::replay
