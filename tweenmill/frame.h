// Frames: up to three planes in counted, 64-byte aligned buffers shared
// copy-on-write, plus a property map. A frame does not know its format or
// size; whoever made it does.
#pragma once

#include <cstdint>

#include "tweenmill/plugin_records.h"
#include "tweenmill/prop_map.h"
#include "tweenmill/ref.h"
#include "tweenmill/tmx_callbacks.h"

namespace tweenmill {

// Counted plane memory {pointer, size}; `data` starts on a 64-byte boundary.
struct PlaneBuffer : Counted {
    uint8_t* data = nullptr;
    uint64_t size = 0;
};
void ref_acquire(const PlaneBuffer* buffer) noexcept;
void ref_release(const PlaneBuffer* buffer) noexcept;

// A buffer of at least 64 bytes, reused from the pool on an exact size match
// (old contents) or fresh from the heap (zeroed).
Ref<PlaneBuffer> alloc_plane(uint64_t size);

// Buffers parked in the pool and their byte total, and all plane memory held
// from the heap (in frames and in the pool).
struct PlanePoolState {
    uint64_t buffers;
    uint64_t bytes;
    uint64_t heap_bytes;
};
PlanePoolState plane_pool_state();

struct Plane {
    Ref<PlaneBuffer> buffer;
    uint64_t stride = 0;
};

inline constexpr int32_t kMaxPlanes = 3;

struct Frame : Counted {
    Frame();
    ~Frame();
    int32_t plane_count = 0;
    Plane planes[kMaxPlanes];
    PropMap props;
};
void ref_acquire(const Frame* frame) noexcept;
void ref_release(const Frame* frame) noexcept;

// A frame of the format's planes and geometry whose map copies `props`
// (or starts empty). Plane contents are unspecified.
Ref<Frame> new_frame(const Format* format, int32_t width, int32_t height,
                     const PropMap* props = nullptr);

// Write pointers and strides of a fresh frame's first three planes (null and
// 0 past its plane count), in the shape the caller's callbacks take.
struct OutputPlanes {
    uint8_t* data[kMaxPlanes] = {};
    int64_t stride[kMaxPlanes] = {};
};

// A frame of the description's format and size carrying "_DurationNum" = the
// rate denominator and "_DurationDen" = the numerator.
Ref<Frame> new_output_frame(const VideoInfo& info, OutputPlanes& planes);

// A new frame sharing the planes (new references, same strides) with a copy
// of the map: no pixels are copied.
Ref<Frame> copy_frame(const Frame& frame);

// Null (or 0) for a plane index outside 0 .. plane count - 1.
const uint8_t* frame_read_ptr(const Frame& frame, int32_t plane);
int64_t frame_stride(const Frame& frame, int32_t plane);
// As the plugin interface reports it: also 0 for a stride of 2^31 or more.
int32_t frame_stride32(const Frame& frame, int32_t plane);
// Copies a plane first when its buffer is shared with another frame.
uint8_t* frame_write_ptr(Frame& frame, int32_t plane);

// Sum of the sizes of the frame's plane buffers: what it costs the cache.
uint64_t frame_bytes(const Frame& frame);

// The caller-facing frame handle is the frame record itself.
inline TmxFrame* to_handle(const Frame* frame) {
    return reinterpret_cast<TmxFrame*>(const_cast<Frame*>(frame));
}
inline Frame* from_handle(TmxFrame* handle) {
    return reinterpret_cast<Frame*>(handle);
}

} // namespace tweenmill
