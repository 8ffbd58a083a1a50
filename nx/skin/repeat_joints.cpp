/*
 * Runs a chunk of CPU skinning through the standard kernel, the repeat-joint kernel, or both with
 * their results compared, as a mode read once per process decides. The two public entry points
 * differ only in the layout they pass on: a pair of kernels and the strides of their vertices. The
 * comparing mode gives both kernels the same copied inputs and separate outputs, adds to shared
 * counters and ends the process on a difference.
 */
#include "nx/skin/repeat_joints.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/skin/skin_switches.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nx::nvn::replay {

namespace {

std::optional<std::string> process_switch(const char* name) {
    return nx::env::value(name);
}

// Allocated once and not freed, so the counters stay usable by code that runs while the process
// exits.
RepeatJointStatistics& statistics() {
    static RepeatJointStatistics* s = new RepeatJointStatistics();
    return *s;
}

SkinKernelChoice& choice() {
    static SkinKernelChoice c;
    return c;
}

// The strides serve only the comparing mode, which needs them to size its copies.
struct Layout {
    SkinKernelFn standard;
    SkinKernelFn repeat;
    size_t in_stride;
    size_t out_stride;
};

// Built afresh for each call, so a kernel replaced between two calls takes effect at the next; a
// null member selects the built-in kernel.
Layout with_tangents_layout() {
    const SkinKernelChoice& c = choice();
    return Layout{c.with_tangents ? c.with_tangents : &skin_kernel_with_tangents,
                  c.with_tangents_repeat ? c.with_tangents_repeat
                                         : &skin_kernel_with_tangents_repeat,
                  sizeof(SkinInputVertex80), sizeof(SkinOutputVertex48)};
}

Layout plain_layout() {
    const SkinKernelChoice& c = choice();
    return Layout{c.plain ? c.plain : &skin_kernel_plain,
                  c.plain_repeat ? c.plain_repeat : &skin_kernel_plain_repeat,
                  sizeof(SkinInputVertex64), sizeof(SkinOutputVertex32)};
}

void* allocate(size_t bytes) {
    // Never zero bytes, so that an empty copy is not taken for a failure.
    if (bytes == 0) bytes = 1;
    // verify releases these blocks with std::free, so a replacement allocator must return memory
    // std::free accepts, or null to force the fallback.
    return choice().allocate ? choice().allocate(bytes) : std::malloc(bytes);
}

void* copy_of(const void* from, size_t bytes) {
    void* to = allocate(bytes);
    if (to && bytes) std::memcpy(to, from, bytes);
    return to;
}

// Runs the repeat-joint kernel on the caller's buffers and the standard one
// on copies, from the same inputs, and ends the process on any difference.
bool verify(const Layout& layout, const void* src, const SkinPalette& palette, void* dst,
            const void* prior, uint32_t n, bool accept, int32_t* code, uint32_t* index,
            uint32_t joints[4], uint64_t* canonical_count) {
    const size_t in_bytes = size_t{n} * layout.in_stride;
    const size_t out_bytes = size_t{n} * layout.out_stride;
    const size_t palette_bytes = size_t{palette.count} * sizeof(SkinMatrix);
    // All copies are taken before a kernel writes to dst. Bytes that neither kernel writes
    // therefore still match at the end, and a dst that overlaps an input cannot change what the
    // second run reads.
    void* src_copy = copy_of(src, in_bytes);
    void* palette_copy = copy_of(palette.matrices, palette_bytes);
    void* prior_copy = copy_of(prior, out_bytes);
    void* dst_copy = copy_of(dst, out_bytes);
    // A failed copy gives up the comparison, not the chunk: the standard kernel runs on the
    // caller's own buffers. Freeing the null ones among the four does nothing.
    if (!src_copy || !palette_copy || !prior_copy || !dst_copy) {
        std::free(src_copy), std::free(palette_copy), std::free(prior_copy), std::free(dst_copy);
        statistics().allocation_fallbacks.fetch_add(1, std::memory_order_relaxed);
        return layout.standard(src, palette, dst, prior, n, accept, code, index, joints,
                               canonical_count);
    }
    // Seeded with the caller's values, so that whatever a kernel adds to or leaves untouched
    // compares equal. With a count of 7 on entry and 3 added by each run, both end at 10; a zero
    // start would give 10 against 3.
    int32_t second_code = *code;
    uint32_t second_index = *index;
    uint64_t second_count = *canonical_count;
    uint32_t second_joints[4] = {};
    const SkinPalette palette_view{static_cast<const SkinMatrix*>(palette_copy), palette.count};
    // This run alone writes the caller's dst, code, index, joints and count, so mode 2 hands back
    // the repeat-joint kernel's results.
    const bool r = layout.repeat(src_copy, palette_view, dst, prior_copy, n, accept, code, index,
                                 joints, canonical_count);
    const bool s = layout.standard(src_copy, palette_view, dst_copy, prior_copy, n, accept,
                                   &second_code, &second_index, second_joints, &second_count);
    bool mismatch = r != s || *code != second_code || *index != second_index ||
                    *canonical_count != second_count;
    // Joints are compared only when both runs failed with the joint index code. Otherwise the
    // caller's array may hold old values while second_joints still holds zeros, and a difference
    // would mean nothing.
    if (!mismatch && !s && second_code == kSkinJointIndex)
        mismatch = std::memcmp(joints, second_joints, sizeof second_joints) != 0;
    // Compared as bytes, which is stricter than float equality: 0.0 and -0.0 differ, while NaNs
    // with equal bits match. A failed run is compared too, so its partial output must also agree.
    if (!mismatch && n != 0) mismatch = std::memcmp(dst, dst_copy, out_bytes) != 0;
    statistics().compared_chunks.fetch_add(1, std::memory_order_relaxed);
    statistics().compared_vertices.fetch_add(n, std::memory_order_relaxed);
    if (mismatch) {
        statistics().mismatches.fetch_add(1, std::memory_order_relaxed);
        fatal_graphics_error("CPU skin repeat-joint arithmetic/state differs from original");
    }
    std::free(src_copy), std::free(palette_copy), std::free(prior_copy), std::free(dst_copy);
    return r;
}

bool skin_range(const Layout& layout, const void* src, const SkinPalette& palette, void* dst,
                const void* prior, uint32_t n, bool accept, int32_t* code, uint32_t* index,
                uint32_t joints[4], uint64_t* canonical_count) {
    switch (skin_repeat_joints_mode()) {
    case 1:
        return layout.repeat(src, palette, dst, prior, n, accept, code, index, joints,
                             canonical_count);
    case 2:
        return verify(layout, src, palette, dst, prior, n, accept, code, index, joints,
                      canonical_count);
    // Every mode but 1 and 2 runs the standard kernel.
    default:
        return layout.standard(src, palette, dst, prior, n, accept, code, index, joints,
                               canonical_count);
    }
}

} // namespace

int32_t skin_repeat_joints_mode() {
    // Read on the first call and kept, so changing the switch later has no effect.
    static const int32_t mode = read_repeat_joints_mode(&process_switch);
    return mode;
}

bool skin_vertices_with_tangents(const void* src, const SkinPalette& palette, void* dst,
                                 const void* prior, uint32_t n, bool accept, int32_t* code,
                                 uint32_t* index, uint32_t joints[4], uint64_t* canonical_count) {
    return skin_range(with_tangents_layout(), src, palette, dst, prior, n, accept, code, index,
                      joints, canonical_count);
}

bool skin_vertices_plain(const void* src, const SkinPalette& palette, void* dst, const void* prior,
                         uint32_t n, bool accept, int32_t* code, uint32_t* index,
                         uint32_t joints[4], uint64_t* canonical_count) {
    return skin_range(plain_layout(), src, palette, dst, prior, n, accept, code, index, joints,
                      canonical_count);
}

const RepeatJointStatistics& repeat_joint_statistics() {
    return statistics();
}

std::string repeat_joints_statistics_line() {
    // Mode 0 yields an empty string. Mode 1 still yields a line, but with zero counts, since only
    // verify raises them.
    const int32_t mode = skin_repeat_joints_mode();
    if (mode == 0) return {};
    const RepeatJointStatistics& s = statistics();
    char line[320];
    std::snprintf(line, sizeof line,
                  "CPU skin repeat joints: mode %d compared-chunks %llu compared-vertices %llu "
                  "mismatches %llu allocation-fallbacks %llu; tail-pair transform reuse, original "
                  "weight FMA order",
                  static_cast<int>(mode), static_cast<unsigned long long>(s.compared_chunks.load()),
                  static_cast<unsigned long long>(s.compared_vertices.load()),
                  static_cast<unsigned long long>(s.mismatches.load()),
                  static_cast<unsigned long long>(s.allocation_fallbacks.load()));
    return line;
}

// No lock guards the choice, so call this only while no other thread is skinning.
void replace_skin_kernels_for_testing(const SkinKernelChoice& replacement) {
    choice() = replacement;
}

} // namespace nx::nvn::replay
