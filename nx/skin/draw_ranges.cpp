#include "nx/skin/draw_ranges.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/skin_dispatch_hooks.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace nx::nvn::replay {

namespace {

using Entry = ShadowRangeMap::Entries::value_type;

constexpr uint64_t kStreamLimit = 64ull << 20;
constexpr uint64_t kMirrorArenaLimit = 64ull << 20;
constexpr uint64_t kResidentStreamBytes = 16384;
constexpr uint64_t kMirrorPlacement = 256;
constexpr uint32_t kRegionsPerCopy = 16;
constexpr uint64_t kNativeLinePeriod = 100000;
constexpr uint32_t kStaleLines = 16;

uint64_t round_up16(uint64_t n) {
    return (n + 15) & ~uint64_t{15};
}

uintptr_t address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

RangeBinding from_allocation(const UploadAllocation& a, uint64_t need) {
    return {a.buffer, a.offset, need, a.host};
}

// The entry's copy at p, as a covering binding gives it.
RangeBinding copy_binding(const Entry& entry, const void* p, uint64_t need) {
    const uint64_t d = address(p) - entry.first;
    const UploadAllocation& c = entry.second.copy;
    return {c.buffer, c.offset + d, need, c.host ? c.host + d : nullptr};
}

const char* const game_vertex_keys[] = {"52421ce0a854d776"};
std::span<const char* const> vertex_keys{game_vertex_keys};

// Bindings for the recognised programs wait for the entry's job: their draws
// come right after the skin and would otherwise read a copy still being
// written. Every other program's draw is read by the GPU only after the
// submit joins the jobs.
bool keeps_job(const char* vertex_key) {
    if (!vertex_key) return true;
    for (const char* k : vertex_keys)
        if (std::strcmp(k, vertex_key) == 0) return false;
    return true;
}

int mode_override = -1;
// The request count at which the next "Native vertex ranges:" line is due.
uint64_t next_native_line = 1;

enum class StreamClass : uint8_t { unwritten, contained, compatibility };

struct Lookup {
    StreamClass kind = StreamClass::unwritten;
    Entry* entry = nullptr;
};

// The one entry of the run that holds [p, p + n) with room for need bytes at
// a 16-byte aligned offset: find_covering_range's answer for an alignment of
// 16, which the device's (never below 16) cannot tighten, so the properties
// query is left out.
Entry* covering_entry(const void* p, uint64_t n, uint64_t need, const ShadowRangeMap::Run& run) {
    if (run.empty() || std::next(run.first) != run.last) return nullptr;
    Entry& entry = *run.first;
    const uintptr_t at = address(p);
    if (at < entry.first) return nullptr;
    const uint64_t d = at - entry.first;
    const ShadowRange& e = entry.second;
    if (e.size < n + d || e.capacity < need + d || (d + e.copy.offset) % 16 != 0) return nullptr;
    return &entry;
}

Lookup classify_native(const void* p, uint64_t n, uint64_t need) {
    if (compute_separate_enabled()) return {StreamClass::compatibility};
    if (!p || n == 0 || shadow_ranges().empty()) return {};
    const ShadowRangeMap::Run run = find_overlapping_ranges(p, n);
    if (run.empty()) return {};
    if (Entry* e = covering_entry(p, n, need, run)) return {StreamClass::contained, e};
    return {StreamClass::compatibility};
}

// The full lookup's own answer, walking the map in start order without the
// page filter, so that the shortcut is checked against a search that shares
// none of its steps.
Lookup classify_full(const void* p, uint64_t n, uint64_t need) {
    if (compute_separate_enabled()) return {StreamClass::compatibility};
    ShadowRangeMap& map = shadow_ranges();
    if (!p || n == 0 || map.empty()) return {};
    const uintptr_t lo = address(p), hi = lo + n;
    Entry* first = nullptr;
    size_t overlaps = 0;
    for (Entry& e : map) {
        if (e.first >= hi) break;
        if (e.first + e.second.size <= lo) continue;
        if (!first) first = &e;
        ++overlaps;
    }
    if (overlaps == 0) return {};
    if (overlaps > 1 || first->first > lo) return {StreamClass::compatibility};
    const uint64_t d = lo - first->first;
    const ShadowRange& r = first->second;
    if (r.size < n + d || r.capacity < need + d || (d + r.copy.offset) % 16 != 0)
        return {StreamClass::compatibility};
    return {StreamClass::contained, first};
}

enum class Redirect : uint8_t { none, mirror, host_control };

// Whether a binding of [p, p + n) (need bytes) that is exactly the entry's
// copy may read the entry's mirror instead.
Redirect mirror_redirect(const Entry* entry, const void* p, uint64_t n, uint64_t need,
                         const RangeBinding& binding) {
    const int mode = skin_device_mirror_mode();
    if (mode == 0 || !entry) return Redirect::none;
    const ShadowRange& e = entry->second;
    if (!e.mirror_requested || e.gpu_writer || !e.mirror.buffer) return Redirect::none;
    const uint64_t d = address(p) - entry->first;
    if (d > e.size || n > e.size - d || d > e.mirror.bytes || need > e.mirror.bytes - d)
        return Redirect::none;
    const RangeBinding copy = copy_binding(*entry, p, need);
    if (binding.buffer != copy.buffer || binding.offset != copy.offset || binding.host != copy.host)
        return Redirect::none;
    return mode == 1 ? Redirect::mirror : Redirect::host_control;
}

// The binding as the redirect leaves it, counted.
void apply_mirror_redirect(const Entry* entry, const void* p, uint64_t n, uint64_t need,
                           RangeBinding& binding) {
    switch (mirror_redirect(entry, p, n, need, binding)) {
    case Redirect::none:
        return;
    case Redirect::mirror: {
        const DeviceMirror& m = entry->second.mirror;
        binding.buffer = m.buffer;
        binding.offset = m.offset + (address(p) - entry->first);
        ++device_mirror_counters().bindings;
        return;
    }
    case Redirect::host_control:
        ++device_mirror_counters().host_controls;
        return;
    }
}

// The entry holding the byte at p, or null.
Entry* entry_holding(const void* p) {
    const ShadowRangeMap::Run run = find_overlapping_ranges(p, 1);
    return run.empty() ? nullptr : &*run.first;
}

UploadAllocation upload_stream(const void* p, uint64_t n, uint64_t need, bool residency) {
    return residency ? upload_geometry_range(address(p), n, need, false)
                     : upload_guest_range(address(p), n, need, 16);
}

void full_path(RangeBinding& out, VkCommandBuffer cb, const void* p, uint64_t n, uint64_t need,
               const char* vertex_key, bool residency) {
    if (residency && !range_has_compute_writes(p, n)) {
        out = from_allocation(upload_stream(p, n, need, true), need);
        return;
    }
    UploadAllocation a;
    if (!bind_range_for_gpu(cb, p, n, need, 16, a, keeps_job(vertex_key))) {
        out = from_allocation(upload_guest_range(address(p), n, need, 16), need);
        return;
    }
    out = from_allocation(a, need);
    if (skin_device_mirror_mode() != 0) apply_mirror_redirect(entry_holding(p), p, n, need, out);
}

// What the mirror batch selected, reused from batch to batch (replay thread
// only; never destroyed, as the replay may outlive static destruction).
struct MirrorPlacement {
    ShadowRange* range;
    uint64_t at, bytes;
};
struct MirrorScratch {
    std::vector<MirrorPlacement> placed;
    std::vector<VkBufferCopy> regions;
};
MirrorScratch& mirror_scratch() {
    static auto* s = new MirrorScratch;
    return *s;
}

} // namespace

DeviceMirrorCounters& device_mirror_counters() {
    static DeviceMirrorCounters c;
    return c;
}

NativeVertexRangeCounters& native_vertex_range_counters() {
    static NativeVertexRangeCounters c;
    return c;
}

DrawIndexCounters& draw_index_counters() {
    static DrawIndexCounters c;
    return c;
}

std::span<const char* const> recognised_vertex_keys() {
    return vertex_keys;
}

void set_recognised_vertex_keys_for_testing(std::span<const char* const> keys) {
    vertex_keys = keys.empty() ? std::span<const char* const>{game_vertex_keys} : keys;
}

namespace {

[[gnu::noinline]] int native_vertex_range_switch() {
    // switch VORELIN_NATIVE_VERTEX_RANGE [0]: How a draw's vertex stream finds the compute-written
    // copy it reads: exactly "1" with one map search, exactly "2" with that search and the full
    // lookup both, any difference ending the program; anything else with the full lookup alone.
    static const int mode = [] {
        const std::optional<std::string> v = nx::env::value("VORELIN_NATIVE_VERTEX_RANGE");
        if (v && *v == "1") return 1;
        if (v && *v == "2") return 2;
        return 0;
    }();
    return mode;
}

} // namespace

int native_vertex_range_mode() {
    return mode_override >= 0 ? mode_override : native_vertex_range_switch();
}

namespace {

// Whether an empty map lets a draw upload its streams at once: the shortcut
// is on and compute does not run separately. -1 until a draw asks, and again
// after the test seam changes the mode.
int empty_map_shortcut = -1;

[[gnu::noinline]] int decide_empty_map_shortcut() {
    empty_map_shortcut = native_vertex_range_mode() == 1 && !compute_separate_enabled() ? 1 : 0;
    return empty_map_shortcut;
}

} // namespace

void set_native_vertex_range_mode_for_testing(int mode) {
    if (mode == mode_override) return;
    mode_override = mode;
    empty_map_shortcut = -1;
}

void bind_contained_vertex_range(RangeBinding& out, Entry& entry, const void* p, uint64_t n,
                                 uint64_t need, bool keep_job) {
    ShadowRange& e = entry.second;
    if (!keep_job) join_shadow_job(e, AsyncSkinJoinReason::read);
    ++range_statistics().written_copy_bindings;
    range_flags().written_copy_bound = true;
    e.gpu_reader = true;
    out = copy_binding(entry, p, need);
    apply_mirror_redirect(&entry, p, n, need, out);
}

namespace {

// Counts the request, with its line when one is due.
NativeVertexRangeCounters& count_native_request() {
    NativeVertexRangeCounters& c = native_vertex_range_counters();
    if (++c.requests == 1 || c.requests >= next_native_line) {
        next_native_line = (c.requests / kNativeLinePeriod + 1) * kNativeLinePeriod;
        render_log("Native vertex ranges: requests %llu unwritten %llu contained %llu "
                   "compatibility %llu compared %llu",
                   static_cast<unsigned long long>(c.requests),
                   static_cast<unsigned long long>(c.unwritten),
                   static_cast<unsigned long long>(c.contained),
                   static_cast<unsigned long long>(c.compatibility),
                   static_cast<unsigned long long>(c.compared));
    }
    return c;
}

void resolve_stream_in_mode(int mode, RangeBinding& out, VkCommandBuffer cb, const void* p,
                            uint64_t n, uint64_t need, const char* vertex_key, bool residency) {
    if (mode == 0) {
        full_path(out, cb, p, n, need, vertex_key, residency);
        return;
    }
    NativeVertexRangeCounters& c = count_native_request();
    const Lookup native = classify_native(p, n, need);
    if (mode == 2) {
        const Lookup full = classify_full(p, n, need);
        if (full.kind != native.kind ||
            (native.kind == StreamClass::contained && full.entry != native.entry))
            fatal_graphics_error("Native vertex range selection differs from original lookup");
        ++c.compared;
    }
    switch (native.kind) {
    case StreamClass::unwritten:
        ++c.unwritten;
        out = from_allocation(upload_stream(p, n, need, residency), need);
        return;
    case StreamClass::contained: {
        ++c.contained;
        if (mode == 2) {
            // What the full path would bind, worked out before the binding
            // counts anything.
            RangeBinding expected = copy_binding(*native.entry, p, need);
            const Redirect r = mirror_redirect(native.entry, p, n, need, expected);
            bind_contained_vertex_range(out, *native.entry, p, n, need, keeps_job(vertex_key));
            if (r == Redirect::mirror) {
                expected.buffer = native.entry->second.mirror.buffer;
                expected.offset =
                    native.entry->second.mirror.offset + (address(p) - native.entry->first);
            }
            if (out.buffer != expected.buffer || out.offset != expected.offset ||
                out.host != expected.host)
                fatal_graphics_error("Native vertex Upload differs from original host/mirror "
                                     "binding");
            return;
        }
        bind_contained_vertex_range(out, *native.entry, p, n, need, keeps_job(vertex_key));
        return;
    }
    case StreamClass::compatibility:
        ++c.compatibility;
        full_path(out, cb, p, n, need, vertex_key, residency);
        return;
    }
}

} // namespace

void resolve_vertex_stream(RangeBinding& out, VkCommandBuffer cb, const void* p, uint64_t n,
                           uint64_t need, const char* vertex_key, bool residency) {
    resolve_stream_in_mode(native_vertex_range_mode(), out, cb, p, n, need, vertex_key, residency);
}

void run_device_mirror_batch(VkCommandBuffer cb) {
    RangeFlags& flags = range_flags();
    if (!flags.mirror_batch_pending || skin_device_mirror_mode() == 0) return;
    const PassHooks& passes = pass_hooks();
    if (passes.pass_is_open && passes.pass_is_open()) return;
    flags.mirror_batch_pending = false;

    MirrorScratch& s = mirror_scratch();
    s.placed.clear();
    uint64_t arena = 0;
    for (Entry& entry : shadow_ranges()) {
        ShadowRange& e = entry.second;
        if (!e.mirror_requested || e.gpu_writer || e.mirror.buffer || e.size == 0 ||
            !e.copy.buffer || !e.copy.host)
            continue;
        const uint64_t d = round_up16(e.size);
        if (d > kMirrorArenaLimit || d > e.capacity) continue;
        const uint64_t at = (arena + kMirrorPlacement - 1) & ~(kMirrorPlacement - 1);
        if (at + d > kMirrorArenaLimit) continue;
        s.placed.push_back({&e, at, d});
        arena = at + d;
    }
    if (s.placed.empty()) return;

    const SkinDispatchHooks& hooks = skin_dispatch_hooks();
    const DeviceScratch space =
        hooks.device_scratch_alloc ? hooks.device_scratch_alloc(arena) : DeviceScratch{};
    DeviceMirrorCounters& c = device_mirror_counters();
    if (!space.buffer) {
        ++c.allocation_failures; // the entries keep their request and bind their copies
        return;
    }
    for (const MirrorPlacement& m : s.placed) {
        ShadowRange& e = *m.range;
        e.mirror = {space.buffer, space.offset + m.at, e.copy.host, m.bytes};
        e.gpu_reader = true;
        ++c.regions;
        c.bytes += m.bytes;
    }
    // One group per copy buffer, in ascending handle order; start order
    // within a group.
    std::sort(s.placed.begin(), s.placed.end(),
              [](const MirrorPlacement& a, const MirrorPlacement& b) {
                  const uintptr_t x = reinterpret_cast<uintptr_t>(a.range->copy.buffer);
                  const uintptr_t y = reinterpret_cast<uintptr_t>(b.range->copy.buffer);
                  return x != y ? x < y : a.at < b.at;
              });
    for (size_t k = 0; k < s.placed.size();) {
        const VkBuffer source = s.placed[k].range->copy.buffer;
        s.regions.clear();
        for (; k < s.placed.size() && s.placed[k].range->copy.buffer == source; ++k) {
            const MirrorPlacement& m = s.placed[k];
            s.regions.push_back({m.range->copy.offset, space.offset + m.at, m.bytes});
        }
        for (size_t r = 0; r < s.regions.size(); r += kRegionsPerCopy) {
            const uint32_t count =
                static_cast<uint32_t>(std::min<size_t>(kRegionsPerCopy, s.regions.size() - r));
            vkCmdCopyBuffer(cb, source, space.buffer, count, s.regions.data() + r);
        }
    }
    VkBufferMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = space.buffer;
    barrier.offset = space.offset;
    barrier.size = arena;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0,
                         0, nullptr, 1, &barrier, 0, nullptr);
    ++c.batches;
    flags.written_copy_bound = true;
}

namespace {

// The stream's byte count, its readable size and whether watched-geometry
// residency uploads it.
struct StreamSpan {
    const void* p;
    uint64_t n, need;
    bool residency;
};

StreamSpan stream_span(const DrawVertexSources& in, uint32_t s) {
    const void* p = in.stream_host[s];
    const uint64_t z = in.stream_size[s];
    const uint64_t n = p ? std::min(z, kStreamLimit) : 0;
    const uint64_t need = p && z != 0 ? round_up16(n) : 16;
    const bool residency =
        in.residency && p && n >= kResidentStreamBytes && !(in.residency_excluded >> s & 1);
    return {p, n, need, residency};
}

// With nothing computed every stream is unwritten: the shortcut's answer
// without asking the map stream by stream.
[[gnu::noinline]] void upload_unwritten_streams_one_by_one(const DrawVertexSources& in,
                                                           uint32_t used, DrawVertexBindings& out) {
    for (uint32_t left = used; left; left &= left - 1) {
        const uint32_t s = static_cast<uint32_t>(__builtin_ctz(left));
        const StreamSpan span = stream_span(in, s);
        ++count_native_request().unwritten;
        out.streams[s] =
            from_allocation(upload_stream(span.p, span.n, span.need, span.residency), span.need);
    }
}

// What one upload call gives a draw's streams, written before it is read:
// as a plain array it would be zeroed first on every draw, which measured
// about ten nanoseconds, most of what the draw then added to its uploads.
union UploadResults {
    UploadResults() {}
    UploadAllocation at[kDrawStreams];
};

// The requests are counted at once unless a "Native vertex ranges:" line
// may fall due among them (a draw has at most kDrawStreams). Without
// residency every stream is a plain upload: the loop then holds no test a
// stream could fail, which measured about a nanosecond a stream against the
// general one, and the uploads are one call for the draw (a call a stream,
// with its switch and state reads, was most of what the draw added to the
// uploads). True, the draw's answer, so that a draw can end in it.
[[gnu::noinline]] bool upload_unwritten_streams(const DrawVertexSources& in, uint32_t used,
                                                DrawVertexBindings& out) {
    NativeVertexRangeCounters& c = native_vertex_range_counters();
    // The first request's line is due too.
    if (in.residency || c.requests == 0 || c.requests + kDrawStreams >= next_native_line) {
        upload_unwritten_streams_one_by_one(in, used, out);
        return true;
    }
    if (!used) return true; // nothing to ask for
    GuestRange ranges[kDrawStreams];
    uint32_t k = 0;
    for (uint32_t left = used; left; left &= left - 1, ++k) {
        const uint32_t s = static_cast<uint32_t>(__builtin_ctz(left));
        const void* p = in.stream_host[s];
        const uint64_t z = in.stream_size[s];
        const uint64_t n = p ? std::min(z, kStreamLimit) : 0;
        const uint64_t need = p && z != 0 ? round_up16(n) : 16;
        ranges[k] = {address(p), n, need};
        out.streams[s].range = need;
    }
    UploadResults got;
    upload_guest_ranges(ranges, k, 16, got.at);
    // Three fields here, the range set above: building each binding whole
    // from its allocation here measured about 25 ns slower a draw.
    uint32_t j = 0;
    for (uint32_t left = used; left; left &= left - 1, ++j) {
        RangeBinding& b = out.streams[__builtin_ctz(left)];
        b.buffer = got.at[j].buffer;
        b.offset = got.at[j].offset;
        b.host = got.at[j].host;
    }
    c.requests += k;
    c.unwritten += k;
    return true;
}

[[gnu::noinline]] void resolve_streams(int mode, VkCommandBuffer cb, const DrawVertexSources& in,
                                       uint32_t used, DrawVertexBindings& out) {
    for (uint32_t left = used; left; left &= left - 1) {
        const uint32_t s = static_cast<uint32_t>(__builtin_ctz(left));
        const StreamSpan span = stream_span(in, s);
        resolve_stream_in_mode(mode, out.streams[s], cb, span.p, span.n, span.need, in.vertex_key,
                               span.residency);
    }
}

[[gnu::noinline]] bool widen_8bit_indices(const DrawVertexSources& in, DrawVertexBindings& out) {
    const uint8_t* q = in.index_host;
    if (!q) return false;
    const uint64_t c = in.index_count;
    // The bytes a dispatch wrote are in its copy, not yet in guest memory:
    // widen from the one copy that holds them all, once its job is done.
    // Split over copies, or in a copy the GPU may still write, no host bytes
    // are the draw's: the guest's stand in.
    const uint8_t* from = q;
    if (c && !shadow_ranges().empty()) {
        const ShadowRangeMap::Run run = find_overlapping_ranges(q, c);
        if (!run.empty()) {
            Entry* entry = find_covering_range(q, c, c, 1, run);
            if (entry && !entry->second.gpu_writer && entry->second.copy.host) {
                join_shadow_job(entry->second, AsyncSkinJoinReason::read);
                from = entry->second.copy.host + (address(q) - entry->first);
                ++draw_index_counters().widened_from_copies;
            } else if (++draw_index_counters().stale <= kStaleLines) {
                render_log("nvn: 8-bit indices written by a dispatch: stale");
            }
        }
    }
    const UploadAllocation a = upload_alloc(std::max<uint64_t>(2 * c, 16), 16);
    if (a.host)
        for (uint64_t k = 0; k < c; ++k) {
            const uint16_t v = from[k];
            std::memcpy(a.host + 2 * k, &v, 2);
        }
    out.index = {a.buffer, a.offset, 2 * c, a.host};
    out.index_type = VK_INDEX_TYPE_UINT16;
    return true;
}

} // namespace

namespace {

// Every step, in order: the mirror batch, the streams, the 8-bit indices.
[[gnu::noinline]] bool prepare_every_step(VkCommandBuffer cb, bool widen_8bit,
                                          const DrawVertexSources& in, uint32_t used,
                                          DrawVertexBindings& out) {
    if (range_flags().mirror_batch_pending) run_device_mirror_batch(cb);
    // Entries outside the used mask stay zero: only the last draw's may not be.
    for (uint32_t stale = out.used_streams & ~used; stale; stale &= stale - 1)
        out.streams[__builtin_ctz(stale)] = {};
    out.used_streams = used;
    const int shortcut = empty_map_shortcut < 0 ? decide_empty_map_shortcut() : empty_map_shortcut;
    if (shortcut && shadow_ranges().empty())
        upload_unwritten_streams(in, used, out);
    else
        resolve_streams(native_vertex_range_mode(), cb, in, used, out);
    return !widen_8bit || widen_8bit_indices(in, out);
}

} // namespace

bool prepare_draw_vertex_ranges(VkCommandBuffer cb, const ShaderRecord*, bool widen_8bit,
                                const DrawVertexSources& in, DrawVertexBindings& out) {
    const uint32_t used = in.used_streams & ((1u << kDrawStreams) - 1);
    // Most draws of most submissions, in one test: no mirror batch waits, no
    // stream the last draw bound is left over, no 8-bit indices, the
    // shortcut is on and nothing is computed.
    const bool plain = !range_flags().mirror_batch_pending & !(out.used_streams & ~used) &
                       !widen_8bit & (empty_map_shortcut > 0);
    if (!plain || !shadow_ranges().empty())
        return prepare_every_step(cb, widen_8bit, in, used, out);
    out.used_streams = used;
    return upload_unwritten_streams(in, used, out);
}

} // namespace nx::nvn::replay
