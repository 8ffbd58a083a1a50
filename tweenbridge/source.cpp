/*
 * Makes the two source frames on request and frees the record behind them. fill_source_frame tries
 * the borrowed picture, then the kept frame, then the record's own NV12 copy. It holds the lock
 * shared throughout, so whoever takes it exclusive waits until no frame is being filled.
 */
#include "tweenbridge/source.h"

#include <cstring>

#include "tweenbridge/nv12.h"

namespace tweenbridge {
namespace {

// Goes row by row because the two strides may differ; bytes between the rows stay untouched.
void copy_rows(const uint8_t* from, int64_t from_stride, uint8_t* to, int64_t to_stride,
               uint32_t bytes, uint32_t rows) {
    for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(to + r * to_stride, from + r * from_stride, bytes);
}

} // namespace

int32_t fill_source_frame(void* source, int32_t n, uint8_t** planes, int64_t* strides) {
    auto* record = static_cast<TweenbridgeSource*>(source);
    // A negative n wraps to a large value, so one comparison rejects it: -1 becomes 4294967295.
    const uint32_t frame = static_cast<uint32_t>(n);
    if (record == nullptr || frame > 1) return 1;
    if (record->height == 0) return 0;
    const uint32_t width = record->width, height = record->height;
    std::shared_lock guard(record->lock);
    if (const uint8_t* picture = record->borrowed[frame]) {
        planes_from_nv12(picture, width, height, planes, strides);
        return 0;
    }
    if (const KeptFrame& kept = record->kept[frame]; kept.frame != nullptr) {
        copy_rows(kept.planes[0], kept.strides[0], planes[0], strides[0], width, height);
        for (int p = 1; p < 3; ++p)
            copy_rows(kept.planes[p], kept.strides[p], planes[p], strides[p], width / 2,
                      height / 2);
        return 0;
    }
    const std::vector<uint8_t>& picture = frame == 0 ? record->picture_a : record->picture_b;
    // Without a private copy the vector is empty, which fails here instead of being read past its
    // end.
    if (picture.size() < nv12_size(width, height)) return 1;
    planes_from_nv12(picture.data(), width, height, planes, strides);
    return 0;
}

void free_source(void* source) {
    auto* record = static_cast<TweenbridgeSource*>(source);
    if (record != nullptr && record->free_frame != nullptr)
        for (const KeptFrame& kept : record->kept) record->free_frame(kept.frame);
    delete record;
}

} // namespace tweenbridge
