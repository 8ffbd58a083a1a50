// Counters of the shared records alive in the process, so tests and
// diagnostics can prove that a graph leaves nothing behind.
#pragma once

#include <atomic>
#include <cstdint>

namespace tweenmill {

struct LiveCounts {
    int64_t frames;
    int64_t plane_buffers; // in frames, not counting buffers parked in the pool
    int64_t nodes;
    int64_t slots;
    int64_t jobs;
};

LiveCounts live_counts();

enum class LiveKind { Frame, PlaneBuffer, Node, Slot, Job };
void count_created(LiveKind kind) noexcept;
void count_destroyed(LiveKind kind) noexcept;

} // namespace tweenmill
