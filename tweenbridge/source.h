// The two-frame source clip behind each pair: frame 0 is picture A, frame 1
// picture B. A begin has tweenmill make both frames straight from the caller's
// pictures while it still holds them (one pass over each picture, no private
// NV12 copy), then keeps those frames: a frame asked for again, after
// tweenmill's cache let it go, is copied from the kept one. Records built with
// their own NV12 copies (pictures A and B) work as well.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "tweenmill/tmx_callbacks.h"

namespace tweenbridge {

// A frame of the pair as tweenmill first made it: its planes and strides, and
// the handle that keeps them alive.
struct KeptFrame {
    const TmxFrame* frame = nullptr;
    const uint8_t* planes[3] = {};
    int64_t strides[3] = {};
};

struct TweenbridgeSource {
    TweenbridgeSource(uint32_t w, uint32_t h, std::vector<uint8_t> a, std::vector<uint8_t> b)
        : width(w), height(h), picture_a(std::move(a)), picture_b(std::move(b)) {}
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> picture_a;
    std::vector<uint8_t> picture_b;
    // The caller's pictures, only during the begin that made the record; the
    // begin takes `lock` exclusive to end the loan, so no frame is still being
    // made from them when it returns.
    std::shared_mutex lock;
    const uint8_t* borrowed[2] = {};
    KeptFrame kept[2] = {};
    void (*free_frame)(const TmxFrame*) = nullptr; // releases the kept frames
};

// tweenmill's source callback. Runs on a worker thread and only reads the
// record. 1 for any frame but 0 and 1, and for a picture the record does not
// hold.
int32_t fill_source_frame(void* source, int32_t n, uint8_t** planes, int64_t* strides);

// tweenmill's free callback, once the source node is gone.
void free_source(void* source);

} // namespace tweenbridge
