// The draw and dispatch replay's counters. The replaying thread is their only
// writer and the presenting thread's statistics printer reads them, so each
// is an atomic written with a relaxed load-and-store (no locked add on the
// hot path) and read relaxed; a printed line may mix consecutive submits.
#pragma once

#include <atomic>
#include <cstdint>

namespace nx::nvn {

struct DrawStatistics {
    std::atomic<uint64_t> total{0}, done{0}, no_program{0}, no_vertex_shader{0}, no_pipeline{0},
        no_indices{0};
    // Passes the draw path ended: for the draw's texture uploads or layout
    // changes, for new targets.
    std::atomic<uint64_t> ended_by_uploads{0}, ended_by_targets{0};
    // CPU-performed and GPU-recorded compute dispatches.
    std::atomic<uint64_t> dispatches{0};
    // Bind requests recorded and found already in place; the printer shows
    // them as differences since its last line.
    std::atomic<uint64_t> binds_recorded{0}, already_in_place{0};
};

// The process's one set.
DrawStatistics& draw_statistics();

// The single writer's increment.
inline void bump(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

} // namespace nx::nvn
