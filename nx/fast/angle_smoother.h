// The facing angle of up to 32 mirrored characters, kept across the game's
// 30 Hz ticks so that frames shown between two ticks get an angle part way
// from the previous tick's to the current one's. Keyed by the model's whole
// identity, so a model that changed in any way starts afresh.
//
// Runs with the mirror lock held (model_mirror.h) and takes no lock itself.
#pragma once

#include "nx/fast/model_table.h"

#include <cstddef>
#include <cstdint>

namespace nx::fast {

inline constexpr size_t kSmootherEntries = 32;
// pi/180 as a float: the one factor at which a held frame repeats its angle.
inline constexpr uint32_t kDegreeToRadianBits = 0x3c8efa35;

struct SmootherKey {
    uint64_t instance;
    uint64_t owner;
    uint64_t resource;
    uint64_t root_parent;
    uint64_t identity_stamp;
    bool operator==(const SmootherKey&) const = default;
};

struct SmootherEntry {
    SmootherKey key;
    uint64_t last_word;
    uint32_t last_tick;
    double previous;
    double current;
    uint8_t interpolating;
    uint32_t result;
    uint8_t used;
};

struct AngleSmoother {
    SmootherEntry entries[kSmootherEntries]{};
    size_t count = 0;
    SmootherEntry* find(const SmootherKey& key);
};

// The one smoother, beside the mirror for the life of the process.
AngleSmoother& angle_smoother();

SmootherKey smoother_key(const CaptureKey& key);
void drop_smoother_entries(uint64_t instance);
void reset_angle_smoother();

// The float bits of the angle to store: the target (degrees) interpolated
// between ticks, in radians through the factor; the current angle whenever
// the step cannot smooth.
uint32_t smooth_model_angle(const SmootherKey& key, uint64_t word, uint32_t target,
                            uint32_t current, uint32_t factor, uint32_t frame_time);

} // namespace nx::fast
