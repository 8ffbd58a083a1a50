/*
 * Skins recognised compute dispatches on the CPU and leaves the vertices in a shadow range.
 * try_cpu_skin matches the program, resolves its bindings to host bytes, checks sizes and
 * aliasing, and passes the palette through a chain of smoothing steps. It then takes the first
 * route that applies: an asynchronous job, a fused check-and-skin pass into a fresh shadow, or
 * validation followed by a scalar skin. Refusals return false through reject, which counts and
 * prints them while the trace is active. Switches and gate answers are decided on first use and
 * kept in file-scope state, so the hooks must be set before the first query.
 */
#include "nx/skin/skin_dispatch.h"

#include "nx/core/env_switch.h"
#include "nx/core/leading_integer.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/known_uniforms.h"
#include "nx/skin/palette_smoothing.h"
#include "nx/skin/reference_gpu.h"
#include "nx/skin/replay_ranges.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/skin_programs.h"
#include "nx/skin/skin_reference.h"
#include "nx/skin/skin_runners.h"
#include "nx/skin/trajectory_smoothing.h"

#include <cpuid.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace nx::nvn::replay {

namespace {

// With sizes at most 2^24, a palette binding gives at most 262144 matrices of 64 bytes, so the
// later narrowing to 32 bits loses nothing.
constexpr uint64_t kBindingCap = 0x1000000; // 16 MiB, before any arithmetic
// An exclusive limit: 2^26 - 1 groups give 4294967232 vertices, which still fits, while 2^26 would
// wrap to 0.
constexpr uint32_t kMostGroups = 1u << 26;  // keeps 64 x within 32 bits
constexpr uint32_t kMostMatrices = 4096;
constexpr uint32_t kLinesPerReason = 4;

// Indexed by the numeric value of SkinRejectReason, so the words must keep the order of the enum.
// A reason added at the end without its word would print through a null pointer.
const char* const kReasonWords[kSkinRejectReasons] = {
    "graphics-storage",   "dispatch-shape", "bindings",    "address",       "args-access",
    "range-size",         "matrix-count",   "guest-alias", "source-access", "palette-access",
    "destination-access", "palette-value",  "joint-index", "vertex-value",
};

// Running totals that nothing here resets, unlike the marks, which begin_skin_dispatch clears.
SkinDispatchCounters counters;
SkinDispatchMarks marks;

// -1 until decided.
int gate_answer = -1;
// Like gate_answer, 0 is no and 1 is yes. A decided answer stays even if a hook changes later;
// only the testing setter puts it back to -1.
int skin_answer = -1;
int morph_answer = -1;
bool switches_read = false;
SkinDispatchSwitches switches;

// Reads the environment once. The reference is to file-scope state and stays valid, but the
// testing setter changes what it shows.
const SkinDispatchSwitches& current_switches() {
    if (!switches_read) {
        switches = read_skin_dispatch_switches(&nx::env::value);
        switches_read = true;
    }
    return switches;
}

// Without a device or the loaded Vulkan function, the two identifiers keep their defaults.
SkinGateInputs real_gate_inputs() {
    SkinGateInputs in;
    const VkPhysicalDevice device = vk_physical_device();
    if (device != VK_NULL_HANDLE && vkGetPhysicalDeviceProperties) {
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(device, &properties);
        in.vendor = properties.vendorID;
        in.device = properties.deviceID;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    // FMA is bit 12 of ECX in CPUID leaf 1. AVX is asked of Windows instead, because AVX code
    // needs the operating system's support as well as the processor's.
    if (__get_cpuid(1, &a, &b, &c, &d)) in.fma = (c >> 12 & 1) != 0;
    in.avx = IsProcessorFeaturePresent(39) != 0; // PF_AVX_INSTRUCTIONS_AVAILABLE
    return in;
}

// True for "1", "10" and "1x"; false for unset, empty, " 1" and "true".
bool begins_with_one(const std::optional<std::string>& v) {
    return v && !v->empty() && (*v)[0] == '1';
}

// One binding as the CPU sees it: host bytes and a size no larger than what
// its pool holds past the address, capped.
struct HostBinding {
    uint64_t gpu = 0, gpu_size = 0;
    uint8_t* host = nullptr;
    uint64_t size = 0;
};

// A missing hook, a zero address or an address that does not resolve gives a null host with size
// 0, so callers need to test only the host pointer before the size.
HostBinding host_binding(const BufferRange& range) {
    HostBinding b{range.address, range.size, nullptr, 0};
    const SkinDispatchHooks& h = skin_dispatch_hooks();
    if (!h.gpu_address_to_host_range || range.address == 0) return b;
    const HostRange r = h.gpu_address_to_host_range(range.address);
    if (r.host == 0) return b;
    b.host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(r.host));
    // For example, a binding of 0x2000000 bytes with 0x1800000 left in its pool is seen as
    // 0x1000000 bytes, the cap.
    b.size = std::min({range.size, r.bytes_left, kBindingCap});
    return b;
}

BufferRange compute_uniform(uint32_t slot) {
    const SkinDispatchHooks& h = skin_dispatch_hooks();
    return h.compute_uniform ? h.compute_uniform(slot) : BufferRange{};
}
BufferRange compute_storage(uint32_t slot) {
    const SkinDispatchHooks& h = skin_dispatch_hooks();
    return h.compute_storage ? h.compute_storage(slot) : BufferRange{};
}

// Without the hook the count stays 0, so a trace that is to start at a later frame never becomes
// active.
uint64_t present_count_now() {
    const SkinDispatchHooks& h = skin_dispatch_hooks();
    return h.present_count ? h.present_count() : 0;
}

// What a rejection line shows of the dispatch being examined.
struct RejectContext {
    const ShaderRecord* program = nullptr;
    uint32_t x = 0, y = 0, z = 0;
    // Filled in as the examination goes on: a refusal before the counts are known prints them as
    // 0.
    uint32_t vertices = 0, matrices = 0;
    BufferRange arguments, source, palette, destination;
};

// Returns false in all cases, so that a check can refuse and leave in one statement. p and n name
// a host range whose shadow overlaps are listed, value is printed as the element, and joints, if
// given, points to four indices.
bool reject(const RejectContext& c, SkinRejectReason reason, const void* p = nullptr,
            uint64_t n = 0, uint32_t value = 0, const uint32_t* joints = nullptr);

// Half-open ranges: 0x40 bytes at 0x1000 do not overlap a range starting at 0x1040. The sums must
// not wrap, so callers ask wraps first.
bool ranges_overlap(uintptr_t a, uint64_t an, uintptr_t b, uint64_t bn) {
    return a < b + bn && b < a + an;
}

// Compares by subtraction, which cannot overflow. A range ending exactly at 2^64 counts as
// wrapping too, since its end would compute as 0.
bool wraps(uintptr_t p, uint64_t n) {
    return p > UINT64_MAX - n;
}

// The checks and kernels fail only with a value or joint reason.
SkinRejectReason kernel_reason(int32_t code) {
    if (code == kSkinPaletteValue) return SkinRejectReason::palette_value;
    if (code == kSkinJointIndex) return SkinRejectReason::joint_index;
    return SkinRejectReason::vertex_value;
}

// Also called once an asynchronous job is accepted, so the totals can include vertices that are
// not written yet.
void count_done(uint32_t n) {
    counters.done += 1;
    counters.vertices += n;
}

} // namespace

// The switch is tested first, so the GPU is asked about only when the switch is on.
bool nan_switch_enabled(bool tangents) {
    const SkinDispatchSwitches& s = current_switches();
    return (tangents ? s.nan_tangents : s.nan_positions) && is_reference_gpu();
}

const char* skin_reject_word(SkinRejectReason reason) {
    const uint32_t k = static_cast<uint32_t>(reason);
    return k < kSkinRejectReasons ? kReasonWords[k] : "unknown";
}

SkinDispatchCounters& skin_dispatch_counters() {
    return counters;
}

SkinDispatchMarks& skin_dispatch_marks() {
    return marks;
}

// Parses through the given reader and leaves the cached switches alone; current_switches is what
// stores the result.
SkinDispatchSwitches read_skin_dispatch_switches(SwitchReader read) {
    SkinDispatchSwitches s;
    // switch NX_CPU_SKIN [off]: A value beginning with "1" skins the game's
    // recognised skinning dispatches on the CPU, on the reference GPU with an
    // FMA and AVX processor only, and not while NX_COMPUTE_SEPARATE is set or
    // asynchronous GPU submits run without NX_CPU_ASYNC; start-up sets "1".
    s.skin = begins_with_one(read("NX_CPU_SKIN"));
    // switch NX_CPU_MORPH [off]: A value beginning with "1" computes the
    // game's recognised morph dispatches on the CPU, under the same
    // conditions as NX_CPU_SKIN; start-up sets "1".
    s.morph = begins_with_one(read("NX_CPU_MORPH"));
    // switch NX_CPU_SKIN_FUSE_VALIDATION [off]: Exactly "1" checks and skins
    // a CPU skin in one pass over its source, split over the parallel80
    // helpers; otherwise the checks run first and one thread skins. Start-up
    // sets "1".
    const std::optional<std::string> fuse = read("NX_CPU_SKIN_FUSE_VALIDATION");
    s.fuse_validation = fuse && *fuse == "1";
    // switch NX_CPU_SKIN_NAN_TANGENTS [off]: A value beginning with "1", on
    // the reference GPU, lets the tangent skin accept the game's one NaN in
    // a source tangent as that GPU computes it; start-up sets "1".
    s.nan_tangents = begins_with_one(read("NX_CPU_SKIN_NAN_TANGENTS"));
    // switch NX_CPU_SKIN_NAN_POSITIONS [off]: The same for positions of the
    // skin without tangents; start-up sets "1".
    s.nan_positions = begins_with_one(read("NX_CPU_SKIN_NAN_POSITIONS"));
    // switch NX_TRACE_CPU_SKIN_REJECT [off]: Set, counts the CPU skin's
    // refusals by reason from the presented frame its leading integer names
    // (empty: from the start), and prints the first four of each reason.
    const std::optional<std::string> trace = read("NX_TRACE_CPU_SKIN_REJECT");
    // Presence alone turns the trace on, even with an empty value.
    s.trace_rejections = trace.has_value();
    if (trace) {
        const int64_t from = nx::env::parse_leading_integer(trace->c_str());
        // "120" starts the trace at frame 120; zero or a negative number starts it at once.
        s.trace_from_present = from > 0 ? static_cast<uint64_t>(from) : 0;
    }
    return s;
}

bool skin_gate_open(const SkinGateInputs& in) {
    return in.vendor == 0x10de && in.device == 0x2b85 && in.fma && in.avx;
}

// One answer serves both the skin and the morph switch, so the device is queried at most once
// unless the testing setter replaces the answer.
bool cpu_compute_paths_supported() {
    if (gate_answer < 0) gate_answer = skin_gate_open(real_gate_inputs()) ? 1 : 0;
    return gate_answer == 1;
}

bool cpu_skin_enabled() {
    if (skin_answer < 0) {
        const SkinDispatchHooks& h = skin_dispatch_hooks();
        const bool async_gpu = h.async_gpu_enabled && h.async_gpu_enabled();
        const bool cpu_async = h.cpu_async_compute_enabled && h.cpu_async_compute_enabled();
        // Asynchronous GPU submits rule the skin out only when CPU async is off; with both on, or
        // both off, this condition passes. The processor and device check stands last and is
        // skipped when an earlier condition fails.
        skin_answer = current_switches().skin && !(async_gpu && !cpu_async) &&
                              !compute_separate_enabled() && cpu_compute_paths_supported()
                          ? 1
                          : 0;
    }
    return skin_answer == 1;
}

// Decided and remembered apart from the skin's answer, so either can be on while the other is off.
bool cpu_morph_enabled() {
    if (morph_answer < 0) {
        const SkinDispatchHooks& h = skin_dispatch_hooks();
        const bool async_gpu = h.async_gpu_enabled && h.async_gpu_enabled();
        const bool cpu_async = h.cpu_async_compute_enabled && h.cpu_async_compute_enabled();
        morph_answer = current_switches().morph && !(async_gpu && !cpu_async) &&
                               !compute_separate_enabled() && cpu_compute_paths_supported()
                           ? 1
                           : 0;
    }
    return morph_answer == 1;
}

// Gives the same capped view of a slot that the skin uses, with a null pointer and size 0 when the
// slot does not resolve.
DispatchHostBinding dispatch_uniform_host(uint32_t slot) {
    const HostBinding b = host_binding(compute_uniform(slot));
    return {b.host, b.size};
}

DispatchHostBinding dispatch_storage_host(uint32_t slot) {
    const HostBinding b = host_binding(compute_storage(slot));
    return {b.host, b.size};
}

// Marks the switches as read so that the environment cannot replace them, and sets the gate
// without querying the device. The two enabled answers are worked out again from the hooks at
// their next query.
void set_skin_dispatch_switches_for_testing(const SkinDispatchSwitches& s,
                                            const SkinGateInputs& gate) {
    switches = s;
    switches_read = true;
    gate_answer = skin_gate_open(gate) ? 1 : 0;
    skin_answer = -1;
    morph_answer = -1;
}

bool cpu_skin_reject_trace_active() {
    const SkinDispatchSwitches& s = current_switches();
    return s.trace_rejections && present_count_now() >= s.trace_from_present;
}

namespace {

bool reject(const RejectContext& c, SkinRejectReason reason, const void* p, uint64_t n,
            uint32_t value, const uint32_t* joints) {
    // With the trace inactive, a refusal costs this test and moves no counter.
    if (!cpu_skin_reject_trace_active()) return false;
    const uint32_t k = static_cast<uint32_t>(reason);
    counters.rejections[k] += 1;
    // Counting goes on past the limit; only the printing stops, so the totals stay exact.
    if (counters.rejection_lines[k] >= kLinesPerReason) return false;
    counters.rejection_lines[k] += 1;
    using ull = unsigned long long;
    // The address pairs printed here are the GPU bindings with their uncapped sizes, not the host
    // range of the overlap lines below.
    render_log("nvn: CPU skin rejected %s shader %s frame %llu groups %ux%ux%u count %u matrices "
               "%u args=%llx+%llx src=%llx+%llx palette=%llx+%llx dst=%llx+%llx element %u",
               kReasonWords[k], c.program ? c.program->key.c_str() : "", ull(present_count_now()),
               c.x, c.y, c.z, c.vertices, c.matrices, ull(c.arguments.address),
               ull(c.arguments.size), ull(c.source.address), ull(c.source.size),
               ull(c.palette.address), ull(c.palette.size), ull(c.destination.address),
               ull(c.destination.size), value);
    if (joints)
        render_log("nvn: CPU skin rejected joint indices %#x %#x %#x %#x", joints[0], joints[1],
                   joints[2], joints[3]);
    // The first line gives the full number of overlaps, though at most four of them are then
    // printed.
    if (p && n) {
        const ShadowRangeMap::Run run = find_overlapping_ranges(p, n);
        render_log("nvn: CPU skin rejected host range %p+%llx has %zu shadow overlaps", p, ull(n),
                   run.count());
        int shown = 0;
        for (auto it = run.first; it != run.last && shown < 4; ++it, ++shown)
            render_log("nvn: CPU skin overlap %p+%llx cap %llx upload %#llx state %s",
                       reinterpret_cast<const void*>(it->first), ull(it->second.size),
                       ull(it->second.capacity), ull(it->second.copy.offset),
                       shadow_state_name(it->second));
    }
    return false;
}

} // namespace

// Must run before each dispatch: the marks are only ever set after this, so one left over would be
// credited to the next dispatch.
void begin_skin_dispatch() {
    marks = {};
}

void note_uniform_substitution_mark() {
    marks.substitution = true;
}

uint64_t graphics_shadow_access_count() {
    return graphics_access_count();
}

// True means the dispatch is dealt with: its vertices are in the destination's shadow, or an
// accepted job will write them there. On false the caller still has the dispatch to run.
bool try_cpu_skin(const ShaderRecord* program, uint32_t x, uint32_t y, uint32_t z) {
    if (!cpu_skin_enabled()) return false;
    const RecognisedSkinProgram* recognised = nullptr;
    // Walked by mutable reference because the match takes the entry's memo. The first match wins,
    // and a program without one leaves before it is counted as considered.
    for (RecognisedSkinProgram& p : recognised_skin_programs()) {
        if (match_recognised_program(program, p.key, p.digest, p.memo)) {
            recognised = &p;
            break;
        }
    }
    if (!recognised) return false;
    counters.considered += 1;

    RejectContext c;
    c.program = program;
    c.x = x, c.y = y, c.z = z;
    c.arguments = compute_uniform(0);
    // The slots here must agree with the 1, 0, 2 given to program_storage_layout_matches below.
    // All bindings are recorded before the first check so that any rejection line can show them.
    c.source = compute_storage(1);
    c.palette = compute_storage(0);
    c.destination = compute_storage(2);

    if (range_flags().graphics_storage_written)
        return reject(c, SkinRejectReason::graphics_storage);
    // Zero groups pass this test and are refused later, when the vertex count comes out as 0.
    if (y != 1 || z != 1 || x >= kMostGroups) return reject(c, SkinRejectReason::dispatch_shape);
    if (!program_storage_layout_matches(program, 1, 0, 2))
        return reject(c, SkinRejectReason::bindings);

    const HostBinding arguments = host_binding(c.arguments);
    const HostBinding source = host_binding(c.source);
    const HostBinding palette = host_binding(c.palette);
    const HostBinding destination = host_binding(c.destination);
    if (!arguments.host || arguments.size < 4 || !source.host || !palette.host || !destination.host)
        return reject(c, SkinRejectReason::address);

    // The returned pointer may differ from the one passed in, so the bytes must be read through
    // it. Only the source and palette have their alignment checked, hence the memcpy for the word.
    const uint8_t* args = cpu_readable_bytes(arguments.host, 4);
    if (!args) return reject(c, SkinRejectReason::args_access, arguments.host, 4);
    uint32_t word = 0;
    std::memcpy(&word, args, sizeof word);

    const bool tangents = recognised->tangents;
    // The argument word asks for a vertex count, and the dispatch covers 64 vertices per group.
    // With a word of 150, three groups give min(192, 150) = 150 and two give 128.
    const uint32_t n = std::min(64u * x, word);
    // Only whole matrices count: a palette of 1000 bytes holds 15, and the 40 bytes left over are
    // ignored.
    const uint32_t m = static_cast<uint32_t>(palette.size / 64);
    // S is the bytes read and W the bytes written. 150 vertices with tangents read 12000 bytes and
    // write 7200; the 64-bit products cannot wrap.
    const uint64_t S = uint64_t{n} * (tangents ? 80 : 64);
    const uint64_t W = uint64_t{n} * (tangents ? 48 : 32);
    c.vertices = n;
    c.matrices = m;
    if (n == 0 || S > source.size || W > destination.size)
        return reject(c, SkinRejectReason::range_size);
    if (m < 1 || m > kMostMatrices) return reject(c, SkinRejectReason::matrix_count);

    // The shadow spans the whole destination binding, not just the W bytes the vertices fill, so
    // the alias tests and the claim use D.
    const uint64_t D = destination.size;
    const uint64_t P = uint64_t{m} * 64;
    const uintptr_t src_at = reinterpret_cast<uintptr_t>(source.host);
    const uintptr_t pal_at = reinterpret_cast<uintptr_t>(palette.host);
    const uintptr_t dst_at = reinterpret_cast<uintptr_t>(destination.host);
    // The wrap tests come first because ranges_overlap relies on sums that do not wrap. OR-ing the
    // addresses checks all three for 4-byte alignment at once. Source and palette may overlap each
    // other, as both are only read.
    if (wraps(src_at, S) || wraps(dst_at, D) || wraps(pal_at, P) ||
        (src_at | pal_at | dst_at) & 3 || ranges_overlap(src_at, S, dst_at, D) ||
        ranges_overlap(pal_at, P, dst_at, D))
        return reject(c, SkinRejectReason::guest_alias);

    const uint8_t* src = cpu_readable_bytes(source.host, S);
    if (!src) return reject(c, SkinRejectReason::source_access, source.host, S);
    const uint8_t* pal = cpu_readable_bytes(palette.host, P);
    if (!pal) return reject(c, SkinRejectReason::palette_access, palette.host, P);

    // The palette chain: each recognised model's step hands back the palette
    // or its smoothed copy.
    const void* chained = smooth_skin_palette_4160(pal, P, n, c.palette.address);
    const SkinDispatchHooks& h = skin_dispatch_hooks();
    if (h.smooth_skin_palette)
        chained = h.smooth_skin_palette(chained, P, c.source.address, c.palette.address);
    // Each step takes the previous one's result, so their order matters, and what follows must use
    // chained instead of pal.
    const uint32_t stride = tangents ? 80 : 64;
    chained = smooth_skin_palette_1792(chained, P, src, S, n, stride);
    chained = smooth_skin_palette_192(chained, P, src, S, n, stride);
    chained = smooth_captured_palette_1280(chained, P, src, S, n, stride);
    // A shifted 960-byte palette marks the dispatch only once its skin is
    // done, so a refused skin leaves the game's output unmarked.
    bool replaced_960 = false;
    if (P == 960) {
        // Taken after the earlier steps, so that only a replacement by the two 960-byte steps, 15
        // matrices, sets the flag.
        const void* before = chained;
        chained = shift_captured_palette_960(chained, src, S, n, stride);
        chained = shift_captured_palette_960_paced(chained, src, S, n, stride);
        replaced_960 = chained != before;
    }
    const auto* matrices = static_cast<const PaletteMatrix*>(chained);

    ShadowRecord record = nullptr;
    if (!claim_destination_range(destination.host, D, record))
        return reject(c, SkinRejectReason::destination_access, destination.host, D);

    const SkinDispatchSwitches& s = current_switches();
    // A shifted 960-byte palette stays off this route, since its mark has to wait for a finished
    // skin and a submitted job may still be running. If the submit declines, control goes on to
    // the routes below.
    if (s.fuse_validation && !replaced_960 && upload_room_for_shadow(D) &&
        submit_async_skin_job(destination.host, D, src, S, src_at,
                              static_cast<const uint8_t*>(chained), P, n, m, tangents, record)) {
        count_done(n);
        return true;
    }

    // This route builds a new entry, so it needs a destination without one: the map keeps the
    // first entry at a start and drops a second.
    if (s.fuse_validation && !record && upload_room_for_shadow(D)) {
        uint32_t failing = 0;
        // Converted before any shadow is made, so a bad palette takes no upload memory; the
        // failing index is reported as the element.
        if (!convert_skin_palette(matrices, m, host_skin_palette(), &failing))
            return reject(c, SkinRejectReason::palette_value, nullptr, 0, failing);
        ShadowRange value = make_destination_shadow(destination.host, D);
        if (value.copy.host) {
            // The destination's earlier bytes, from the snapshot when the entry has one and
            // otherwise from guest memory itself.
            const void* prior = value.snapshot ? static_cast<const void*>(value.snapshot->data())
                                               : destination.host;
            int32_t code = 0;
            uint32_t index = 0, joints[4] = {};
            uint64_t canonical = 0;
            const bool accept_nan = nan_switch_enabled(tangents);
            const bool ok =
                tangents ? run_skin_chunks_with_tangents(src, value.copy.host, prior, n, accept_nan,
                                                         &code, &index, joints, &canonical)
                         : run_skin_chunks_plain(src, value.copy.host, prior, n, accept_nan, &code,
                                                 &index, joints, &canonical);
            // Part of the copy may be written by now, but value is still local and not in the map,
            // so no later binding can find the unfinished vertices.
            if (!ok) {
                const SkinRejectReason why = kernel_reason(code);
                return reject(c, why, nullptr, 0, index,
                              why == SkinRejectReason::joint_index ? joints : nullptr);
            }
            if (replaced_960) marks.substitution = true;
            install_destination_shadow(destination.host, W, std::move(value));
            (tangents ? counters.canonical_nan_tangents : counters.canonical_nan_positions) +=
                canonical;
            count_done(n);
            return true;
        }
        // No upload memory for a fresh shadow: the separate path asks once more.
    }

    // Kept between calls to reuse its storage: the validation fills it and the scalar skin reads
    // it. The function therefore must not run on two threads at once.
    static std::vector<SkinJoints> joints;
    int32_t reason = 0;
    uint32_t index = 0;
    if (!validate_skin_inputs(src, matrices, n, m, tangents, joints, &reason, &index)) {
        // The index names a vertex only for a joint failure, and the size test guards the lookup.
        const uint32_t* failing =
            reason == kSkinJointIndex && index < joints.size() ? joints[index].data() : nullptr;
        const SkinRejectReason why = kernel_reason(reason);
        return reject(c, why, nullptr, 0, index, failing);
    }
    // Opened only after validation has passed, because the scalar skin reports no failure and
    // writes straight into these bytes.
    uint8_t* bytes = open_destination_shadow(destination.host, D, record);
    if (!bytes) return reject(c, SkinRejectReason::destination_access, destination.host, D);
    skin_vertices_scalar(src, matrices, bytes, n, m, tangents, joints);
    if (replaced_960) marks.substitution = true;
    // Looked up again by its start, which also finds an entry made since the claim. Only W bytes
    // are noted: 100 vertices without tangents in a 4096-byte binding note 3200, and without a
    // snapshot the last 896 stay the guest's.
    if (const ShadowRecord made = find_shadow_at(destination.host))
        mark_shadow_cpu_written(made->second, W);
    count_done(n);
    return true;
}

} // namespace nx::nvn::replay
