#include "nx/nvn/diag/draw_snapshots.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/diag/frame_dumps.h"
#include "nx/nvn/diag/trace_text.h"
#include "nx/nvn/resources/gpu_image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace nx::nvn {
namespace {

// switch NX_SNAP_DRAWS [off]: Draw numbers (from 1, over the process) whose first colour target is
// written to frames/00000_<id>.ppm after the submission.
const std::vector<uint64_t>& snap_draws() {
    static const std::vector<uint64_t> list = [] {
        const auto v = nx::env::value("NX_SNAP_DRAWS");
        return v ? parse_snap_draw_list(*v) : std::vector<uint64_t>{};
    }();
    return list;
}

// switch NX_SNAP_CROP [whole target]: "X Y W H", fractions 0 to 1: the part of the target the draw
// snapshots keep.
const SnapCrop& crop() {
    static const SnapCrop c = [] {
        const auto v = nx::env::value("NX_SNAP_CROP");
        return v ? parse_snap_crop(v->c_str()) : SnapCrop{};
    }();
    return c;
}

// The snapshots of the current submission; the replaying thread's alone.
std::vector<StagingReadback>& queued() {
    static auto* const list = new std::vector<StagingReadback>;
    return *list;
}

} // namespace

std::vector<uint64_t> parse_snap_draw_list(const std::string& text) {
    return parse_number_list(text, 10);
}

SnapCrop parse_snap_crop(const char* text) {
    SnapCrop c;
    float v[4];
    if (text == nullptr || std::sscanf(text, "%f,%f,%f,%f", &v[0], &v[1], &v[2], &v[3]) != 4)
        return c;
    // A fraction outside the target would read outside the image.
    for (float f : v)
        if (!(f >= 0.0f && f <= 1.0f)) return c;
    c = {true, v[0], v[1], v[2], v[3]};
    return c;
}

SnapRect snap_rectangle(const SnapCrop& c, uint32_t width, uint32_t height) {
    if (!c.set || width == 0 || height == 0) return {0, 0, width, height};
    const uint32_t x0 = std::min(static_cast<uint32_t>(static_cast<float>(width) * c.x), width - 1);
    const uint32_t y0 =
        std::min(static_cast<uint32_t>(static_cast<float>(height) * c.y), height - 1);
    const uint32_t w =
        std::min(static_cast<uint32_t>(static_cast<float>(width) * c.width), width - x0);
    const uint32_t h =
        std::min(static_cast<uint32_t>(static_cast<float>(height) * c.height), height - y0);
    return {x0, y0, std::max(w, 1u), std::max(h, 1u)};
}

bool snap_draw_requested(uint64_t draw) {
    const std::vector<uint64_t>& list = snap_draws();
    return !list.empty() && std::find(list.begin(), list.end(), draw) != list.end();
}

// switch NX_SNAP_RAW [off]: Present: draw snapshots of 4-byte formats are written raw (.raw)
// instead of as PPM.
void snapshot_draw_target(VkCommandBuffer cb, GpuImage& image, uint64_t id) {
    if (image.image == VK_NULL_HANDLE || !(image.aspect_mask & VK_IMAGE_ASPECT_COLOR_BIT)) return;
    const bool raw = nx::env::present("NX_SNAP_RAW") && readback_raw_format(image.format);
    if (!raw && !readback_convertible(image.format)) return;
    const SnapRect r = snap_rectangle(crop(), image.width, image.height);
    StagingReadback staging;
    if (!create_staging_readback(staging, r.width, r.height)) {
        destroy_staging_readback(staging);
        return;
    }
    staging.id = id;
    const VkImageLayout remembered = static_cast<VkImageLayout>(image.layout);
    transition_image(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    record_readback(cb, image.image, {static_cast<int32_t>(r.x), static_cast<int32_t>(r.y)},
                    staging, raw);
    if (remembered != VK_IMAGE_LAYOUT_UNDEFINED) transition_image(cb, image, remembered);
    staging.raw_format = raw ? static_cast<uint32_t>(image.format) : 0;
    queued().push_back(staging);
}

bool snapshots_pending() {
    return !queued().empty();
}

void write_draw_snapshots() {
    std::vector<StagingReadback>& list = queued();
    for (StagingReadback& record : list) {
        if (record.raw_format != 0)
            write_readback_raw(record, 0, record.id);
        else
            write_readback_ppm(record, record.width, record.height, 0, record.id);
        destroy_staging_readback(record);
    }
    list.clear();
}

} // namespace nx::nvn
