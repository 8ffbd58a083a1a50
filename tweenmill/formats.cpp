#include "tweenmill/formats.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "tweenmill/byte_lock.h"

namespace tweenmill {
namespace {

struct PresetRow {
    int32_t id;
    int32_t family;
    int32_t sample_type;
    int32_t bits;
    int32_t sub_w;
    int32_t sub_h;
};

constexpr PresetRow kPresets[] = {
    {1000010, kColorGray, kSampleInteger, 8, 0, 0}, {1000011, kColorGray, kSampleInteger, 16, 0, 0},
    {1000012, kColorGray, kSampleFloat, 16, 0, 0},  {1000013, kColorGray, kSampleFloat, 32, 0, 0},
    {3000010, kColorYuv, kSampleInteger, 8, 1, 1},  {3000011, kColorYuv, kSampleInteger, 8, 1, 0},
    {3000012, kColorYuv, kSampleInteger, 8, 0, 0},  {3000013, kColorYuv, kSampleInteger, 8, 2, 2},
    {3000014, kColorYuv, kSampleInteger, 8, 2, 0},  {3000015, kColorYuv, kSampleInteger, 8, 0, 1},
    {3000016, kColorYuv, kSampleInteger, 9, 1, 1},  {3000017, kColorYuv, kSampleInteger, 9, 1, 0},
    {3000018, kColorYuv, kSampleInteger, 9, 0, 0},  {3000019, kColorYuv, kSampleInteger, 10, 1, 1},
    {3000020, kColorYuv, kSampleInteger, 10, 1, 0}, {3000021, kColorYuv, kSampleInteger, 10, 0, 0},
    {3000022, kColorYuv, kSampleInteger, 16, 1, 1}, {3000023, kColorYuv, kSampleInteger, 16, 1, 0},
    {3000024, kColorYuv, kSampleInteger, 16, 0, 0}, {2000010, kColorRgb, kSampleInteger, 8, 0, 0},
};

// Records are appended and never freed, so handed-out pointers stay valid;
// the registry itself is never destroyed, so it outlives every user at exit.
struct FormatRegistry {
    ByteLock lock;
    std::vector<const Format*> records;
};

FormatRegistry& format_registry() {
    static FormatRegistry* registry = new FormatRegistry;
    return *registry;
}

bool same_format(const Format& a, const Format& b) {
    return a.id == b.id && a.color_family == b.color_family && a.sample_type == b.sample_type &&
           a.bits_per_sample == b.bits_per_sample && a.sub_sampling_w == b.sub_sampling_w &&
           a.sub_sampling_h == b.sub_sampling_h;
}

// Shifts by a subsampling value; values outside 0..31 cannot come from a
// preset and are held to the range so a bad record cannot cause undefined shifts.
int32_t shift_down(int32_t value, int32_t shift) {
    return value >> std::clamp(shift, 0, 31);
}

} // namespace

std::optional<Format> format_preset(int32_t id) {
    for (const PresetRow& row : kPresets) {
        if (row.id != id) continue;
        Format f{};
        f.id = row.id;
        f.color_family = row.family;
        f.sample_type = row.sample_type;
        f.bits_per_sample = row.bits;
        f.bytes_per_sample = (row.bits + 7) / 8;
        f.sub_sampling_w = row.sub_w;
        f.sub_sampling_h = row.sub_h;
        f.num_planes = row.family == kColorGray ? 1 : 3;
        return f;
    }
    return std::nullopt;
}

const Format* intern_format(const Format& format) {
    FormatRegistry& registry = format_registry();
    {
        std::lock_guard guard(registry.lock);
        for (const Format* record : registry.records)
            if (same_format(*record, format)) return record;
    }
    // Allocate outside the lock, then look again: another thread may have
    // added the same record meanwhile, and equal formats must share a pointer.
    Format* copy = new Format(format);
    std::lock_guard guard(registry.lock);
    for (const Format* record : registry.records) {
        if (same_format(*record, format)) {
            delete copy;
            return record;
        }
    }
    registry.records.push_back(copy);
    return copy;
}

const Format* preset_format(int32_t id) {
    std::optional<Format> preset = format_preset(id);
    return preset ? intern_format(*preset) : nullptr;
}

int32_t frame_plane_count(const Format* format) {
    if (!format || format->num_planes < 1) return 0;
    return std::min(format->num_planes, 3);
}

PlaneGeometry plane_geometry(const Format& format, int32_t width, int32_t height, int32_t plane) {
    PlaneGeometry g{};
    g.width = plane == 0 ? width : shift_down(width, format.sub_sampling_w);
    g.height = plane == 0 ? height : shift_down(height, format.sub_sampling_h);
    g.width = std::max(g.width, 0);
    g.height = std::max(g.height, 0);
    uint64_t bytes_per_sample = format.bytes_per_sample < 0 ? 1 : format.bytes_per_sample;
    g.row_bytes = uint64_t(g.width) * bytes_per_sample;
    g.stride = (g.row_bytes + 63) & ~uint64_t{63};
    // Saturate instead of wrapping: an impossible size then fails to allocate.
    uint64_t rows = uint64_t(g.height);
    g.size = rows != 0 && g.stride > UINT64_MAX / rows ? UINT64_MAX : rows * g.stride;
    g.size = std::max<uint64_t>(g.size, 64);
    return g;
}

} // namespace tweenmill
