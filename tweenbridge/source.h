// The two-frame source clip behind each pair: frame 0 is picture A, frame 1
// picture B, both held as private NV12 copies so the caller's buffers are free
// again as soon as begin returns.
#pragma once

#include <cstdint>
#include <vector>

namespace tweenbridge {

struct TweenbridgeSource {
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> picture_a;
    std::vector<uint8_t> picture_b;
};

// tweenmill's source callback. Runs on a worker thread and only reads the
// record, which never changes after the begin that made it. 1 for any frame
// but 0 and 1.
int32_t fill_source_frame(void* source, int32_t n, uint8_t** planes, int64_t* strides);

// tweenmill's free callback, once the source node is gone.
void free_source(void* source);

} // namespace tweenbridge
