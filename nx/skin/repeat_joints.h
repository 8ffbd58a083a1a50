// The entries every skin of a vertex range goes through: they pick the
// standard or the repeat-joint kernel by VORELIN_SKIN_REPEAT_JOINTS, or run
// both and end the process when they differ.
#pragma once

#include "nx/skin/skin_kernels.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nx::nvn::replay {

// The kernels' arguments and result (skin_kernels.h). Any thread.
bool skin_vertices_with_tangents(const void* src, const SkinPalette& palette, void* dst,
                                 const void* prior, uint32_t n, bool accept_canonical_nan,
                                 int32_t* code, uint32_t* index, uint32_t joints[4],
                                 uint64_t* canonical_count);
bool skin_vertices_plain(const void* src, const SkinPalette& palette, void* dst, const void* prior,
                         uint32_t n, bool accept_canonical_nan, int32_t* code, uint32_t* index,
                         uint32_t joints[4], uint64_t* canonical_count);

// 0, 1 or 2, read once per process.
int32_t skin_repeat_joints_mode();

// Counted since the process began, never reset.
struct RepeatJointStatistics {
    std::atomic<uint64_t> compared_chunks{0};
    std::atomic<uint64_t> compared_vertices{0};
    std::atomic<uint64_t> mismatches{0};
    std::atomic<uint64_t> allocation_fallbacks{0};
};
const RepeatJointStatistics& repeat_joint_statistics();

// The "CPU skin repeat joints:" line, or "" in mode 0.
std::string repeat_joints_statistics_line();

// Tests only: the kernels the entries call in place of the real ones (a
// null member keeps the real kernel), and an allocator for the verification
// copies that can fail (null keeps the heap).
struct SkinKernelChoice {
    SkinKernelFn with_tangents = nullptr;
    SkinKernelFn with_tangents_repeat = nullptr;
    SkinKernelFn plain = nullptr;
    SkinKernelFn plain_repeat = nullptr;
    void* (*allocate)(size_t bytes) = nullptr;
};
void replace_skin_kernels_for_testing(const SkinKernelChoice& choice);

} // namespace nx::nvn::replay
