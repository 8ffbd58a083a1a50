#include "tweenbridge/source.h"

#include "tweenbridge/nv12.h"

namespace tweenbridge {

int32_t fill_source_frame(void* source, int32_t n, uint8_t** planes, int64_t* strides) {
    const auto* record = static_cast<const TweenbridgeSource*>(source);
    const uint32_t frame = static_cast<uint32_t>(n);
    if (record == nullptr || frame > 1) return 1;
    if (record->height == 0) return 0;
    const std::vector<uint8_t>& picture = frame == 0 ? record->picture_a : record->picture_b;
    planes_from_nv12(picture.data(), record->width, record->height, planes, strides);
    return 0;
}

void free_source(void* source) {
    delete static_cast<TweenbridgeSource*>(source);
}

} // namespace tweenbridge
