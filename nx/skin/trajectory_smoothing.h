// The 1,280-byte palettes of the two rigid puzzle models the native render
// paths capture (the second captured-object record). The object's position
// changes once per 30 Hz tick; above 30 Hz each capture keeps a short
// trajectory of its positions in tick time, and every matrix of the palette
// is moved by the trajectory's position 1.5 ticks back minus the current one:
// continuous motion for 1.5 ticks of latency. Any discontinuity restarts the
// trajectory, and whatever does not match keeps the game's own palette.
// Replay thread only, unlocked.
#pragma once

#include "nx/core/motion_tables.h"
#include "nx/core/pacing_word.h"
#include "nx/skin/source_watch.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace nx::nvn::replay {

inline constexpr uint64_t kTrajectoryPaletteBytes = 1280;
inline constexpr uint32_t kTrajectoryMatrices = 20;
inline constexpr size_t kTrajectoryMaxEntries = 1024;

// The two models by source shape, in model order; their digests are
// known_source_digests().trajectory_models.
struct TrajectoryModelShape {
    uint32_t vertices, stride;
};
inline constexpr TrajectoryModelShape kTrajectoryModelShapes[2] = {{1457, 64}, {393, 80}};

struct TrajectorySample {
    double time;
    float position[3];
};

// A trajectory's samples, oldest first. A steady object adds one at the back
// each tick and drops one at the front: kept in a vector read from `first_`
// on, that costs no allocation (a deque frees a block and takes a new one
// every 21 samples).
class TrajectorySamples {
public:
    size_t size() const { return items_.size() - first_; }
    bool empty() const { return items_.size() == first_; }
    const TrajectorySample& operator[](size_t i) const { return items_[first_ + i]; }
    const TrajectorySample& front() const { return items_[first_]; }
    const TrajectorySample& back() const { return items_.back(); }
    void clear() {
        items_.clear();
        first_ = 0;
    }
    void pop_front() {
        if (++first_ == items_.size()) clear();
    }
    void push_back(const TrajectorySample& s) {
        if (first_ >= kDroppedKept) {
            items_.erase(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(first_));
            first_ = 0;
        }
        items_.push_back(s);
    }

private:
    static constexpr size_t kDroppedKept = 16; // dropped samples before the rest move up
    std::vector<TrajectorySample> items_;
    size_t first_ = 0;
};

struct CapturedTrajectory {
    uint64_t last_frame = 0; // the frame of the last update
    uint32_t tick = 0;       // the pacing word's tick and fraction then
    float fraction = 0.0f;
    double time = 0.0; // ticks since the trajectory (re)started
    double last_sample_time = 0.0;
    bool has_samples = false;
    float last_position[3] = {};
    float smoothed_position[3] = {};
    TrajectorySamples samples;
    alignas(16) float output[16 * kTrajectoryMatrices] = {}; // the last returned palette
};

struct CapturedTrajectoryTable {
    CapturedTrajectoryTable();
    std::unordered_map<nx::fast::MotionKey, CapturedTrajectory, nx::fast::MotionKeyHash> entries;
    uint64_t last_sweep_frame = 0;
    // The bucket the last update's key was in, while the bucket count is
    // still `last_bucket_count`: its first entry answers a call for the same
    // key without the bucket's index, a 64-bit division of the hash.
    size_t last_bucket = 0, last_bucket_count = 0;
    // Per model, the last source recognised by its digest, and whether the
    // guest has written it since (a compare of up to 93 KB on every call
    // would cost far more than the palette).
    std::vector<uint8_t> sources[2];
    SourceWatch source_watches[2];
};

// The process's table, made on first use.
CapturedTrajectoryTable& captured_trajectory_table();

// 0 or 1: the trajectory model of that source shape; 2: none.
uint32_t trajectory_model_index(uint32_t n, uint32_t stride, uint64_t bytes);

// The palette chain's step (the 1,280-byte uniform path calls it too): the
// palette, or the captured object's entry output, which stays valid until
// that entry's next update. A replaced palette sets the substitution mark.
const void* smooth_captured_palette_1280(const void* palette, uint64_t size, const void* src,
                                         uint64_t bytes, uint32_t n, uint32_t stride);

// The key's trajectory fed with `position` at `frame` and `word`: the palette
// itself, or the entry's output moved by smoothed − position.
const void* smooth_trajectory_palette(CapturedTrajectoryTable& table,
                                      const nx::fast::MotionKey& key, const float position[3],
                                      const void* palette, uint64_t size, const void* src,
                                      uint64_t bytes, uint32_t n, uint32_t stride, uint64_t frame,
                                      nx::pace::PacingWord word);

} // namespace nx::nvn::replay
