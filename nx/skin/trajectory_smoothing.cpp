#include "nx/skin/trajectory_smoothing.h"

#include "nx/skin/known_uniforms.h"
#include "nx/skin/slot_palette_history.h"
#include "nx/skin/trajectory_shift.h"
#include "nx/skin/uniform_substitution.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace nx::nvn::replay {

namespace {

using nx::fast::MotionKey;
using nx::pace::PacingWord;

// Jumps beyond 200 units are teleports, not motion to smooth through.
constexpr double kMaxStepSquared = 40000.0;
// A sample is expected once per tick; the margins absorb the rounding of
// the fractions that added up to the gap.
constexpr double kShortestGap = 0.49999, kLongestGap = 1.50001;
constexpr double kLatencyTicks = 1.5;
constexpr uint64_t kSweepEvery = 64, kUnseenFrames = 80;
static_assert(kShiftedMatrices == kTrajectoryMatrices);

bool key_complete(const MotionKey& key) {
    return key.k[0] && key.k[2] && key.k[3];
}

bool finite3(const float p[3]) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

void copy3(float to[3], const float from[3]) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

void restart(CapturedTrajectory& e, uint64_t frame, uint32_t tick, float fraction,
             const float position[3]) {
    e.last_frame = frame;
    e.tick = tick;
    e.fraction = fraction;
    e.time = 0.0;
    e.last_sample_time = 0.0;
    e.has_samples = false;
    copy3(e.last_position, position);
    copy3(e.smoothed_position, position);
    e.samples.clear();
    TrajectorySample s{0.0, {}};
    copy3(s.position, position);
    e.samples.push_back(s);
}

// The trajectory's position at T, the latest time minus the latency.
void interpolate(CapturedTrajectory& e) {
    TrajectorySamples& q = e.samples;
    if (q.empty()) return;
    const double t = e.time - kLatencyTicks;
    while (q.size() >= 3 && t >= q[1].time) q.pop_front();
    if (t <= q.front().time) {
        copy3(e.smoothed_position, q.front().position);
        return;
    }
    if (t >= q.back().time) {
        copy3(e.smoothed_position, q.back().position);
        return;
    }
    for (size_t i = 0; i + 1 < q.size(); ++i) {
        const TrajectorySample& a = q[i];
        const TrajectorySample& b = q[i + 1];
        if (t > b.time) continue;
        const double f = (t - a.time) / (b.time - a.time);
        for (int c = 0; c < 3; ++c)
            e.smoothed_position[c] =
                static_cast<float>((1.0 - f) * double(a.position[c]) + f * double(b.position[c]));
        return;
    }
}

// Whether the upkeep would change the table at this frame.
bool upkeep_due(const CapturedTrajectoryTable& table, uint64_t frame) {
    return table.entries.size() > kTrajectoryMaxEntries ||
           table.last_sweep_frame + kSweepEvery < frame;
}

void upkeep(CapturedTrajectoryTable& table, uint64_t frame) {
    if (table.entries.size() > kTrajectoryMaxEntries) table.entries.clear();
    if (table.last_sweep_frame + kSweepEvery < frame) {
        table.last_sweep_frame = frame;
        std::erase_if(table.entries, [frame](const auto& item) {
            const uint64_t last = item.second.last_frame;
            return last < frame && frame - last > kUnseenFrames;
        });
    }
}

// The key's entry, or null. Most calls are for the key of the call before:
// its bucket's first entry, checked against the map as it is now, finds it
// without hashing.
CapturedTrajectory* find_entry(CapturedTrajectoryTable& table, const MotionKey& key) {
    auto& map = table.entries;
    if (table.last_bucket_count == map.bucket_count()) {
        const auto first = map.begin(table.last_bucket);
        if (first != map.end(table.last_bucket) && first->first == key) return &first->second;
    }
    const auto it = map.find(key);
    if (it == map.end()) return nullptr;
    table.last_bucket_count = map.bucket_count();
    table.last_bucket = map.bucket(key);
    return &it->second;
}

CapturedTrajectory& make_entry(CapturedTrajectoryTable& table, const MotionKey& key) {
    CapturedTrajectory& e = table.entries.try_emplace(key).first->second;
    table.last_bucket_count = table.entries.bucket_count();
    table.last_bucket = table.entries.bucket(key);
    return e;
}

} // namespace

CapturedTrajectoryTable::CapturedTrajectoryTable() : entries(8) {
    entries.max_load_factor(1.0f);
}

CapturedTrajectoryTable& captured_trajectory_table() {
    static CapturedTrajectoryTable table;
    return table;
}

uint32_t trajectory_model_index(uint32_t n, uint32_t stride, uint64_t bytes) {
    for (uint32_t m = 0; m < 2; ++m)
        if (kTrajectoryModelShapes[m].vertices == n && kTrajectoryModelShapes[m].stride == stride &&
            bytes == uint64_t{n} * stride)
            return m;
    return 2;
}

namespace {

// The step itself, inlined into both of its entries: the call that ends in
// a shift makes the write-watch system call from within it, and every frame
// between the caller and that call costs a mispredicted return afterwards.
[[gnu::always_inline]] inline const void*
smooth_trajectory(CapturedTrajectoryTable& table, const MotionKey& key, const float position[3],
                  const void* palette, uint64_t size, const void* src, uint64_t bytes, uint32_t n,
                  uint32_t stride, uint64_t frame, PacingWord word) {
    const bool complete = key_complete(key);
    const uint32_t model = trajectory_model_index(n, stride, bytes);
    if (size != kTrajectoryPaletteBytes || model == 2 || !src || !palette || !complete ||
        !finite3(position)) {
        if (complete) table.entries.erase(key);
        return palette;
    }
    if (!source_recognised(table.sources[model], table.source_watches[model], src, bytes,
                           known_source_digests().trajectory_models[model])) {
        table.entries.erase(key);
        return palette;
    }
    // A palette with an infinity or a NaN keeps the game's own and forgets
    // the key before anything else changes. A call that ends in a shift reads
    // the whole palette there and checks it on the way; until then the only
    // thing changed is the key's own entry, which the refusal erases. So the
    // palette is checked first only where the upkeep would act, and on the
    // other ways out that keep the entry.
    bool checked = false;
    const auto refused = [&] {
        if (checked) return false;
        checked = true;
        if (palette_rows_finite(palette, kTrajectoryMatrices)) return false;
        table.entries.erase(key);
        return true;
    };
    if (upkeep_due(table, frame) && refused()) return palette;
    upkeep(table, frame);
    CapturedTrajectory* found = find_entry(table, key);
    const bool inserted = !found;
    CapturedTrajectory& e = inserted ? make_entry(table, key) : *found;
    if (inserted || e.last_frame != frame) {
        const uint32_t tick = nx::pace::pacing_tick(word);
        const float fraction = nx::pace::pacing_fraction(word);
        if (!nx::fast::pacing_usable(word)) {
            table.entries.erase(key);
            return palette;
        }
        if (inserted || frame < e.last_frame || frame > e.last_frame + 2) {
            if (!refused()) restart(e, frame, tick, fraction, position);
            return palette;
        }
        const uint32_t d = tick - e.tick;
        const double o = double(fraction) + double(d) - double(e.fraction);
        if (d > 2 || o < 0.0 || o > 1.0) {
            if (!refused()) restart(e, frame, tick, fraction, position);
            return palette;
        }
        e.last_frame = frame;
        e.tick = tick;
        e.fraction = fraction;
        e.time += o;
        const bool moved = !(position[0] == e.last_position[0]) ||
                           !(position[1] == e.last_position[1]) ||
                           !(position[2] == e.last_position[2]);
        if (o > 0.0 && moved) {
            const double dx = double(position[0]) - double(e.last_position[0]);
            const double dy = double(position[1]) - double(e.last_position[1]);
            const double dz = double(position[2]) - double(e.last_position[2]);
            const double gap = e.time - e.last_sample_time;
            if (dx * dx + dy * dy + dz * dz > kMaxStepSquared ||
                (e.has_samples && gap < kShortestGap)) {
                if (!refused()) restart(e, frame, tick, fraction, position);
                return palette;
            }
            if (!e.has_samples || gap > kLongestGap) {
                // The position held since the last sample reached it a tick
                // before this one.
                e.samples.clear();
                TrajectorySample held{e.time - 1.0, {}};
                copy3(held.position, e.last_position);
                e.samples.push_back(held);
                e.has_samples = true;
            }
            TrajectorySample now{e.time, {}};
            copy3(now.position, position);
            e.samples.push_back(now);
            e.last_sample_time = e.time;
            copy3(e.last_position, position);
        }
        interpolate(e);
    }
    if (!e.has_samples) {
        refused();
        return palette;
    }
    // The shift reads the whole palette and tells on the way whether it is
    // finite, which spares a pass of its own.
    if (!shift_palette_translations(e.output, palette, e.smoothed_position, position) && !checked) {
        table.entries.erase(key);
        return palette;
    }
    return e.output;
}

} // namespace

const void* smooth_trajectory_palette(CapturedTrajectoryTable& table, const MotionKey& key,
                                      const float position[3], const void* palette, uint64_t size,
                                      const void* src, uint64_t bytes, uint32_t n, uint32_t stride,
                                      uint64_t frame, PacingWord word) {
    return smooth_trajectory(table, key, position, palette, size, src, bytes, n, stride, frame,
                             word);
}

const void* smooth_captured_palette_1280(const void* palette, uint64_t size, const void* src,
                                         uint64_t bytes, uint32_t n, uint32_t stride) {
    CapturedTrajectoryTable& table = captured_trajectory_table();
    const PacingWord word = replayed_pacing_word();
    if (!nx::pace::pacing_short_frame(word)) {
        table.entries.clear();
        return palette;
    }
    const CapturedRigidObject o = second_captured_object();
    const BufferRange slot0 = bound_storage_slot(0);
    if (!o.active || !o.reference || (o.kind != 2 && o.kind != 3) || o.address != slot0.address ||
        o.size != slot0.size)
        return palette;
    const void* out = smooth_trajectory(table, o.key, o.position, palette, size, src, bytes, n,
                                        stride, replayed_frame_number(), word);
    if (out != palette) note_uniform_substitution();
    return out;
}

} // namespace nx::nvn::replay
