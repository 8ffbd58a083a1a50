// Video format presets, the process-wide format registry and the plane
// geometry every frame of a format gets.
#pragma once

#include <cstdint>
#include <optional>

#include "tweenmill/plugin_records.h"

namespace tweenmill {

// Fills the record of one of the 20 known presets; nothing for any other id.
std::optional<Format> format_preset(int32_t id);

// The one registry pointer for records equal to `format` (id, family, sample
// type, bits and both subsamplings compared). Pointers live for the process.
const Format* intern_format(const Format& format);

// format_preset then intern_format: what plugins get from getFormatPreset.
const Format* preset_format(int32_t id);

// Planes a frame of the format has: 0 when the format has fewer than one, and
// never more than the three a frame can hold.
int32_t frame_plane_count(const Format* format);

struct PlaneGeometry {
    int32_t width;  // samples
    int32_t height; // rows
    uint64_t row_bytes;
    uint64_t stride; // row bytes rounded up to 64
    uint64_t size;   // height x stride, at least 64
};

// Geometry of plane `plane` of a W x H frame of the format.
PlaneGeometry plane_geometry(const Format& format, int32_t width, int32_t height, int32_t plane);

} // namespace tweenmill
