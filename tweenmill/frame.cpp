/*
 * Makes, shares and recycles frames and the plane memory under them. A new frame gets one buffer
 * per plane from alloc_plane, which tries a pool of parked buffers before the process heap.
 * Copying a frame copies references to its planes, and frame_write_ptr splits a shared plane off
 * just before it is written. When the last reference to a buffer goes, its memory returns to the
 * pool if there is room, else to the heap. The pool's list and total change under its lock; the
 * heap counter is atomic because it is updated outside that lock.
 */
#include "tweenmill/frame.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <windows.h>

#include "tweenmill/byte_lock.h"
#include "tweenmill/fatal.h"
#include "tweenmill/formats.h"
#include "tweenmill/frame_cache.h"
#include "tweenmill/live_counts.h"

namespace tweenmill {
namespace {

struct FreeBuffer {
    uint8_t* data;
    uint64_t size;
};

// Parked buffers, reused by exact size; the total stays within a quarter of
// the frame-cache limit. Never destroyed, so frames released at exit still
// find it.
struct PlanePool {
    ByteLock lock;
    std::vector<FreeBuffer> free;
    uint64_t total = 0;
    std::atomic<uint64_t> heap_bytes{0}; // taken from the heap and not yet freed
};

PlanePool& plane_pool() {
    static PlanePool* pool = new PlanePool;
    return *pool;
}

uint8_t* allocate_aligned(uint64_t size) {
    if (size > UINT64_MAX - 64)
        fatal_error("cannot allocate a plane buffer of %llu bytes", (unsigned long long)size);
    void* raw = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, SIZE_T(size + 64));
    if (!raw) fatal_error("cannot allocate a plane buffer of %llu bytes", (unsigned long long)size);
    plane_pool().heap_bytes.fetch_add(size, std::memory_order_relaxed);
    // Rounds down to 64 and adds 64, so the result is past raw even when raw is already aligned:
    // raw 0x1010 gives 0x1040, raw 0x1040 gives 0x1080. HeapAlloc aligns to 16 bytes on 64-bit
    // Windows, which leaves at least 16 bytes in front for the raw pointer kept there, and the 64
    // extra bytes requested cover the shift.
    auto aligned = (reinterpret_cast<uintptr_t>(raw) & ~uintptr_t{63}) + 64;
    reinterpret_cast<void**>(aligned)[-1] = raw;
    return reinterpret_cast<uint8_t*>(aligned);
}

// HeapFree needs the address HeapAlloc returned, read back from just before the data. The size
// must be the one allocated with, or the heap counter drifts.
void free_aligned(uint8_t* data, uint64_t size) {
    plane_pool().heap_bytes.fetch_sub(size, std::memory_order_relaxed);
    HeapFree(GetProcessHeap(), 0, reinterpret_cast<void**>(data)[-1]);
}

void release_plane(uint8_t* data, uint64_t size) {
    PlanePool& pool = plane_pool();
    {
        std::lock_guard guard(pool.lock);
        // With a 1 GiB cache limit up to 256 MiB stays parked; a buffer that would pass that goes
        // to the heap. The total is raised only after push_back succeeds, so a throw leaves the
        // pool's figures unchanged.
        if (pool.total + size <= cache_limit() / 4) {
            try {
                pool.free.push_back({data, size});
                pool.total += size;
                return;
            } catch (...) {
                // No room to park it: the memory goes back to the heap.
            }
        }
    }
    free_aligned(data, size);
}

} // namespace

void ref_acquire(const PlaneBuffer* buffer) noexcept {
    buffer->refs.fetch_add(1, std::memory_order_relaxed);
}

void ref_release(const PlaneBuffer* buffer) noexcept {
    if (buffer->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The record is deleted after its memory is handed on, since data and size are read from it
    // here.
    release_plane(buffer->data, buffer->size);
    delete buffer;
    count_destroyed(LiveKind::PlaneBuffer);
}

Ref<PlaneBuffer> alloc_plane(uint64_t size) {
    size = std::max<uint64_t>(size, 64);
    // The record first: once the memory is taken nothing can fail before the
    // record holds it, so a failed allocation takes nothing from the pool or
    // the heap.
    auto* buffer = new PlaneBuffer;
    uint8_t* data = nullptr;
    {
        PlanePool& pool = plane_pool();
        std::lock_guard guard(pool.lock);
        for (size_t i = 0; i < pool.free.size(); ++i) {
            if (pool.free[i].size != size) continue;
            data = pool.free[i].data;
            // Order in the list does not matter, so the last entry fills the gap instead of
            // shifting the rest.
            pool.free[i] = pool.free.back();
            pool.free.pop_back();
            pool.total -= size;
            break;
        }
    }
    if (!data) data = allocate_aligned(size);
    buffer->data = data;
    buffer->size = size;
    count_created(LiveKind::PlaneBuffer);
    return Ref<PlaneBuffer>::adopt(buffer);
}

PlanePoolState plane_pool_state() {
    PlanePool& pool = plane_pool();
    std::lock_guard guard(pool.lock);
    // The heap counter can change while the lock is held, so it may be from a slightly different
    // moment than the other two figures. It also includes the parked bytes.
    return {pool.free.size(), pool.total, pool.heap_bytes.load(std::memory_order_relaxed)};
}

Frame::Frame() {
    count_created(LiveKind::Frame);
}
Frame::~Frame() {
    count_destroyed(LiveKind::Frame);
}

void ref_acquire(const Frame* frame) noexcept {
    frame->refs.fetch_add(1, std::memory_order_relaxed);
}

void ref_release(const Frame* frame) noexcept {
    if (frame->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete frame;
}

Ref<Frame> new_frame(const Format* format, int32_t width, int32_t height, const PropMap* props) {
    auto frame = Ref<Frame>::adopt(new Frame);
    frame->plane_count = frame_plane_count(format);
    for (int32_t p = 0; p < frame->plane_count; ++p) {
        PlaneGeometry g = plane_geometry(*format, width, height, p);
        frame->planes[p].buffer = alloc_plane(g.size);
        frame->planes[p].stride = g.stride;
    }
    if (props) frame->props = *props;
    return frame;
}

Ref<Frame> new_output_frame(const VideoInfo& info, OutputPlanes& planes) {
    Ref<Frame> frame = new_frame(info.format, info.width, info.height);
    // A frame lasts the inverse of the rate: at 24000/1001 frames per second the map gets 1001
    // over 24000.
    frame->props.append_int("_DurationNum", info.fps_den);
    frame->props.append_int("_DurationDen", info.fps_num);
    planes = OutputPlanes{};
    for (int32_t p = 0; p < frame->plane_count; ++p) {
        planes.data[p] = frame->planes[p].buffer->data;
        planes.stride[p] = int64_t(frame->planes[p].stride);
    }
    return frame;
}

Ref<Frame> copy_frame(const Frame& from) {
    auto frame = Ref<Frame>::adopt(new Frame);
    frame->plane_count = from.plane_count;
    // Each copied reference raises the buffer's count, which is what makes frame_write_ptr on
    // either frame copy the plane first.
    for (int32_t p = 0; p < from.plane_count; ++p) frame->planes[p] = from.planes[p];
    frame->props = from.props;
    return frame;
}

const uint8_t* frame_read_ptr(const Frame& frame, int32_t plane) {
    if (plane < 0 || plane >= frame.plane_count) return nullptr;
    return frame.planes[plane].buffer->data;
}

int64_t frame_stride(const Frame& frame, int32_t plane) {
    if (plane < 0 || plane >= frame.plane_count) return 0;
    return int64_t(frame.planes[plane].stride);
}

int32_t frame_stride32(const Frame& frame, int32_t plane) {
    if (plane < 0 || plane >= frame.plane_count) return 0;
    uint64_t stride = frame.planes[plane].stride;
    return stride >= (uint64_t{1} << 31) ? 0 : int32_t(stride);
}

uint8_t* frame_write_ptr(Frame& frame, int32_t plane) {
    if (plane < 0 || plane >= frame.plane_count) return nullptr;
    Plane& p = frame.planes[plane];
    // A count of 1 means this frame is the sole holder and may be written in place. Otherwise the
    // plane moves to a fresh buffer, so read pointers taken from this frame earlier no longer show
    // its current contents.
    if (p.buffer->ref_count() == 1) return p.buffer->data;
    Ref<PlaneBuffer> fresh = alloc_plane(p.buffer->size);
    std::memcpy(fresh->data, p.buffer->data, p.buffer->size);
    p.buffer = std::move(fresh);
    return p.buffer->data;
}

uint64_t frame_bytes(const Frame& frame) {
    uint64_t total = 0;
    for (int32_t p = 0; p < frame.plane_count; ++p) total += frame.planes[p].buffer->size;
    return total;
}

} // namespace tweenmill
