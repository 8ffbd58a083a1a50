/*
 * Finds the pipeline for a draw by comparing its request with pipelines returned earlier. A lookup
 * tries the last returned entry first, then the four ways of the bucket chosen by memo_bucket, and
 * only when both fail does it assemble a definition, ask GetReplayPipeline and store the answer.
 * The hash only narrows the search: the match test decides, so a weak hash costs time and not
 * correctness. The table, the last entry and the counters are shared by all callers without a
 * lock, so lookups must not overlap. Entries are borrowed pointers that must outlive the memo's
 * use of them.
 */
#include "nx/nvn/draw/pipeline_memo.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"

#include <cpuid.h>
#include <nmmintrin.h>

#include <cstring>

namespace nx::nvn {

namespace {

// Must stay a power of two, because memo_bucket reduces its hash with kBuckets - 1 as a mask. With
// four ways the table holds at most 256 entries.
constexpr uint32_t kBuckets = 64;
constexpr uint32_t kWays = 4;

struct Bucket {
    const ReplayPipelineEntry* ways[kWays];
    // The way the next insertion overwrites, 0 to 3. Hits do not move it, so replacement goes by
    // age of insertion and not by use.
    uint32_t next;
};

struct Memo {
    Bucket buckets[kBuckets];
    const ReplayPipelineEntry* last;
    uint32_t until_line; // requests before the next statistics line
    // Null selects memo_entry_matches.
    bool (*matcher)(const NativePipelineRequest&, const ReplayPipelineEntry*);
};

Memo& memo() {
    static Memo m{};
    return m;
}

// Packs two words into one CRC step, `low` in the lower half: pair(1, 2) is 0x0000000200000001.
constexpr uint64_t pair(uint32_t low, uint32_t high) {
    return low | uint64_t{high} << 32;
}

struct CrcTable {
    uint32_t entries[256];
    // Runs at compile time, so the table is ready before any code uses it. Each entry is the CRC
    // of one byte: 128 shifts down to 1 in seven rounds and the eighth gives 0x82F63B78.
    constexpr CrcTable() : entries() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            entries[i] = c;
        }
    }
};
constexpr CrcTable kCrcTable;

// The target attribute lets this one function use the instruction in a build that does not enable
// SSE4.2 everywhere. It may run only after crc32c_hardware_available() has returned true.
__attribute__((target("sse4.2"))) uint32_t crc32c_step_hardware(uint32_t crc, uint64_t value) {
    return static_cast<uint32_t>(_mm_crc32_u64(crc, value));
}

bool cpu_has_sse42() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_SSE4_2) != 0;
}

void assemble_from_request(NativePipelineDefinition& out, const NativePipelineRequest& r) {
    assemble_native_definition(out, r.vertex, r.fragment, *r.draw, *r.producer, r.color_formats,
                               r.depth_format, r.color_count, r.r11g11b10_mask, r.sample_count);
}

// Returns `e` itself on a match, else null. Before the first lookup the last entry is null and is
// passed on as it is, so a replaced matcher has to accept null too.
const ReplayPipelineEntry* matching_entry(const NativePipelineRequest& r,
                                          const ReplayPipelineEntry* e) {
    const Memo& m = memo();
    return (m.matcher ? m.matcher(r, e) : memo_entry_matches(r, e)) ? e : nullptr;
}

// At the first request and every 100,000th.
void log_memo(Memo& m, const NativePipelineMemoCounters& c) {
    // Counts down to the next multiple of 100,000. After request 1 this is 99,999, which reaches
    // zero exactly at request 100,000.
    m.until_line = 100000 - c.requests % 100000;
    render_log("Native pipeline memo: requests %llu hits %llu misses %llu compared %llu "
               "associative %llu collisions %llu evictions %llu",
               static_cast<unsigned long long>(c.requests), static_cast<unsigned long long>(c.hits),
               static_cast<unsigned long long>(c.misses),
               static_cast<unsigned long long>(c.compared),
               static_cast<unsigned long long>(c.associative),
               static_cast<unsigned long long>(c.collisions),
               static_cast<unsigned long long>(c.evictions));
}

} // namespace

// Kept apart from the table, so clear_native_pipeline_memo leaves the counts standing.
NativePipelineMemoCounters& native_pipeline_memo_counters() {
    static NativePipelineMemoCounters counters{};
    return counters;
}

// switch VORELIN_VULKAN_PIPELINE_STATE_BUCKETS [off]: "1": the pipeline memo's buckets are refined
// by a CRC-32C chain over the fixed-function and vertex words.
bool pipeline_state_buckets_enabled() {
    // The answer must not change while the table holds entries: it selects the bucket function,
    // and entries stored under one function would not be found under the other.
    static const bool on = env::on_when_exactly_one("VORELIN_VULKAN_PIPELINE_STATE_BUCKETS");
    return on;
}

bool crc32c_hardware_available() {
    static const bool available = cpu_has_sse42();
    return available;
}

// Takes the value's bytes from the lowest up, one table lookup per byte, which gives the same
// result as the instruction. Buckets therefore do not depend on the CPU.
uint32_t crc32c_step_software(uint32_t crc, uint64_t value) {
    for (int k = 0; k < 8; ++k) {
        crc = (crc >> 8) ^ kCrcTable.entries[(crc ^ static_cast<uint32_t>(value)) & 0xFF];
        value >>= 8;
    }
    return crc;
}

uint32_t crc32c_step(uint32_t crc, uint64_t value) {
    return crc32c_hardware_available() ? crc32c_step_hardware(crc, value)
                                       : crc32c_step_software(crc, value);
}

// Compares every input of the definition in place, scalars and handles first and the larger blocks
// last. A field added to the definition must be added here as well, or a draw that differs only in
// it would get the wrong pipeline. The size for the colour formats is taken from the definition,
// because the request holds only a pointer.
bool memo_entry_matches(const NativePipelineRequest& r, const ReplayPipelineEntry* e) {
    if (!e) return false;
    const NativePipelineDefinition& d = e->definition;
    const ProducerFixedState& p = *r.producer;
    return d.vertex == r.vertex && d.fragment == r.fragment && e->layout == r.layout->layout &&
           e->descriptor_buffers == (r.layout->uses_descriptor_buffers() ? 1 : 0) &&
           uint64_t{d.vertex_input.topology} == r.draw->a2 && d.depth_format == r.depth_format &&
           d.color_count == r.color_count && d.r11g11b10_mask == r.r11g11b10_mask &&
           d.sample_count == r.sample_count &&
           same_bytes(d.color_formats, r.color_formats, sizeof d.color_formats) &&
           same_bytes(&d.vertex_input.attributes, &p.attributes, sizeof p.attributes) &&
           same_bytes(&d.vertex_input.bindings, &p.streams, sizeof p.streams) &&
           same_bytes(&d.fixed, &p.fixed, sizeof p.fixed);
}

// Mixes shaders, layout, topology and target description into six bits. Equal requests give equal
// buckets; different ones may share a bucket and are told apart by the match test.
uint32_t memo_bucket(const NativePipelineRequest& r) {
    const uint64_t vertex = reinterpret_cast<uint64_t>(r.vertex);
    const uint64_t fragment = reinterpret_cast<uint64_t>(r.fragment);
    const uint64_t layout = reinterpret_cast<uint64_t>(r.layout->layout);
    uint64_t h = ((fragment >> 4) * 0x9E3779B97F4A7C15ull) ^ ((vertex ^ layout) >> 4) ^
                 (r.draw->a2 << 7) ^ (uint64_t{r.depth_format} << 13) ^
                 (uint64_t{r.color_count} << 25) ^ (uint64_t{r.sample_count} << 33);
    // The folds bring high bits down into the six that are kept. Going from 1 to 4 samples flips
    // bits 33 and 35 of the hash, which arrive at bits 1 and 3, so the bucket number changes.
    h ^= h >> 32;
    h ^= h >> 16;
    h ^= h >> 8;
    if (!pipeline_state_buckets_enabled()) return static_cast<uint32_t>(h & (kBuckets - 1));
    // Draws sharing shaders, layout and targets often differ only in blend,
    // depth or vertex state: those words spread them over the buckets.
    const ProducerFixedState& p = *r.producer;
    const FixedFunctionState& f = p.fixed;
    const BlendAttachment& a0 = f.attachments[0];
    const DepthStencilBlock& ds = f.depth_stencil;
    // The chain starts from the plain bucket, so shaders, layout and targets still influence the
    // result.
    uint32_t crc = static_cast<uint32_t>(h & (kBuckets - 1));
    for (int t = 0; t < 8; t += 2)
        crc = crc32c_step(crc, pair(f.attachments[t].write_mask, f.attachments[t + 1].write_mask));
    // Only target 0 contributes its blend factors and operations. Draws that differ in another
    // target's blending may share a bucket, where the full comparison separates them.
    crc = crc32c_step(crc, pair(a0.blend_enable, a0.src_color_factor));
    crc = crc32c_step(crc, pair(a0.dst_color_factor, a0.color_op));
    crc = crc32c_step(crc, pair(a0.src_alpha_factor, a0.dst_alpha_factor));
    crc = crc32c_step(crc, pair(a0.alpha_op, f.alpha_to_coverage_enable));
    crc = crc32c_step(crc, pair(ds.depth_test, ds.depth_write));
    crc = crc32c_step(crc, pair(ds.depth_compare_op, ds.stencil_test));
    crc = crc32c_step(crc, pair(f.polygon_mode, f.cull_mode));
    crc = crc32c_step(crc, pair(f.front_face, f.depth_bias_enable));
    crc = crc32c_step(crc, pair(f.depth_clamp_enable, r.r11g11b10_mask));
    crc = crc32c_step(crc, pair(p.attributes.count, p.streams.count));
    // At most two attributes, and below two bindings, are hashed to keep the cost bounded; the
    // counts hashed above cover part of the rest.
    for (uint32_t i = 0; i < 2 && i < p.attributes.count; ++i) {
        const VertexAttributeDescription& d = p.attributes.attributes[i];
        crc = crc32c_step(crc, pair(d.format, d.binding));
        crc = crc32c_step(crc, pair(d.offset, p.attributes.int_class[i]));
    }
    for (uint32_t j = 0; j < 2 && j < p.streams.count; ++j)
        crc =
            crc32c_step(crc, pair(p.streams.bindings[j].stride, p.streams.bindings[j].input_rate));
    uint64_t formats;
    // Eight bytes are the first two colour formats.
    std::memcpy(&formats, r.color_formats, 8);
    crc = crc32c_step(crc, formats);
    return ((crc >> 16) ^ crc) & (kBuckets - 1);
}

NativePipelineResult native_pipeline_memo_lookup(const NativePipelineRequest& r) {
    Memo& m = memo();
    NativePipelineMemoCounters& c = native_pipeline_memo_counters();
    ++c.requests;
    const ReplayPipelineEntry* hit = matching_entry(r, m.last);
    if (!hit) {
        Bucket& bucket = m.buckets[memo_bucket(r)];
        for (uint32_t w = 0; w < kWays && !hit; ++w) {
            const ReplayPipelineEntry* e = bucket.ways[w];
            // The last entry has already failed the test above; testing it again would also count
            // it as a collision.
            if (!e || e == m.last) continue;
            if (matching_entry(r, e)) {
                hit = e;
                ++c.associative;
            } else {
                ++c.collisions;
            }
        }
        if (!hit) {
            ++c.misses;
            NativePipelineDefinition definition;
            assemble_from_request(definition, r);
            if (r.key) verify_native_pipeline_definition(definition, *r.key, *r.layout);
            const ReplayPipelineEntry* made = GetReplayPipeline(definition, *r.layout);
            // GetReplayPipeline can return an entry that this bucket already holds. Storing it
            // again would waste a way on a duplicate.
            bool present = false;
            for (uint32_t w = 0; w < kWays; ++w) present |= bucket.ways[w] == made;
            if (!present) {
                if (bucket.ways[bucket.next]) ++c.evictions;
                // Ways fill in the order 0, 1, 2, 3, and the fifth different entry replaces way 0.
                // The replaced entry is only forgotten here, not destroyed.
                bucket.ways[bucket.next] = made;
                bucket.next = (bucket.next + 1) % kWays;
            }
            m.last = made;
            if (--m.until_line == 0 || c.requests == 1) log_memo(m, c);
            return {made->pipeline, made};
        }
    }
    ++c.hits;
    ++native_pipeline_counters().hits;
    if (r.key) verify_native_pipeline_definition(hit->definition, *r.key, *r.layout);
    // Mode 2 rebuilds the definition on each hit and compares the two keys, which catches a field
    // that the match test overlooks.
    if (native_pipeline_memo_mode() == 2) {
        NativePipelineDefinition current;
        assemble_from_request(current, r);
        NativePipelineKey remembered, now;
        build_native_pipeline_key(remembered, hit->definition, *r.layout);
        build_native_pipeline_key(now, current, *r.layout);
        if (!(remembered == now))
            fatal_graphics_error("Native pipeline memo disagrees with current named fields");
        ++c.compared;
    }
    m.last = hit;
    // Each request passes exactly one of the two countdowns, here or on the miss path, so the
    // countdown stays in step with the request count.
    if (--m.until_line == 0 || c.requests == 1) [[unlikely]]
        log_memo(m, c);
    return {hit->pipeline, hit};
}

NativePipelineResult native_pipeline_memo_lookup(const ShaderRecord* vertex,
                                                 const ShaderRecord* fragment, const Cmd& draw,
                                                 const PipelineLayoutRecord& layout,
                                                 const uint32_t color_formats[8],
                                                 uint32_t depth_format, uint32_t color_count,
                                                 uint32_t r11g11b10_mask, uint32_t sample_count,
                                                 const PipelineStateKey* key) {
    // The initialisers follow the field order of NativePipelineRequest. Several neighbours are
    // plain uint32_t, so a swapped pair would still compile.
    const NativePipelineRequest r{
        vertex,      fragment,       &draw,        &layout, color_formats,          depth_format,
        color_count, r11g11b10_mask, sample_count, key,     &producer_fixed_state()};
    return native_pipeline_memo_lookup(r);
}

namespace testing {

void set_memo_matcher(bool (*matcher)(const NativePipelineRequest&, const ReplayPipelineEntry*)) {
    memo().matcher = matcher;
}

void clear_native_pipeline_memo() {
    Memo& m = memo();
    // The matcher survives the clearing, so a test can install it before or after.
    const auto matcher = m.matcher;
    m = Memo{};
    m.matcher = matcher;
    const uint64_t requests = native_pipeline_memo_counters().requests;
    // A zeroed countdown would wrap at the next decrement and hold back the statistics line for
    // some four billion requests.
    m.until_line = static_cast<uint32_t>(100000 - requests % 100000);
}

// Both indices wrap: bucket 64 reads bucket 0.
const ReplayPipelineEntry* memo_way(uint32_t bucket, uint32_t way) {
    return memo().buckets[bucket % kBuckets].ways[way % kWays];
}

} // namespace testing

} // namespace nx::nvn
