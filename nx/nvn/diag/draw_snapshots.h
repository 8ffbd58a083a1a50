// Draw snapshots: the first colour target of chosen draws copied right after
// the draw and written once the submission has finished, as
// "<data root>/frames/00000_<id>.ppm" (or ".raw" with NX_SNAP_RAW).
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nx::nvn {

class GpuImage;

// The draw number (from 1, over the process) is listed in NX_SNAP_DRAWS.
bool snap_draw_requested(uint64_t draw);
// Records the copy of the target; the caller ended the open pass first.
void snapshot_draw_target(VkCommandBuffer cb, GpuImage& image, uint64_t id);
bool snapshots_pending();
// After the submission's wait: writes and frees every queued snapshot.
void write_draw_snapshots();

// NX_SNAP_DRAWS and NX_SNAP_CROP as read (tests).
std::vector<uint64_t> parse_snap_draw_list(const std::string& text);
struct SnapCrop {
    bool set = false;
    float x = 0, y = 0, width = 1, height = 1;
};
// Used only when all four numbers parse and each lies in 0..1.
SnapCrop parse_snap_crop(const char* text);
struct SnapRect {
    uint32_t x, y, width, height;
};
SnapRect snap_rectangle(const SnapCrop& crop, uint32_t width, uint32_t height);

} // namespace nx::nvn
