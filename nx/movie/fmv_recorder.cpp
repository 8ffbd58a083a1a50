/*
 * Turns decoded NV12 pictures into fingerprints and picture pairs. Each accepted picture leaves
 * its samples in a shared ring under the lock; if it directly follows the picture this thread
 * recorded before, the two also go to the interpolation worker. The earlier picture is a
 * thread-local copy, so it needs no lock, but only the recording thread can forget or free it.
 */
#include "nx/movie/fmv_recorder.h"

#include "nx/movie/fmv_interpolation.h"
#include "nx/movie/interpolation_backend.h"
#include "nx/movie/movie_clock.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace nx::movie {

namespace {

// The last picture this thread recorded, to pair with its next one. Each
// codec has a worker thread of its own, so two codecs never mix pictures.
struct PreviousFrame {
    uint64_t generation;
    uint64_t frame_number;
    uint32_t width, height;
    uint64_t capacity;
    uint8_t* bytes;
};

// A plain pointer: the emulated thread storage would be gone before a
// destructor ran, so the worker frees the block itself as it ends.
thread_local PreviousFrame* t_previous = nullptr;
static_assert(std::is_trivially_destructible_v<decltype(t_previous)>);

void clear_previous(PreviousFrame& p) {
    delete[] p.bytes;
    p = {};
}

void keep_as_previous(uint64_t generation, uint64_t frame_number, const FrameInfo& frame) {
    if (!t_previous) t_previous = new (std::nothrow) PreviousFrame{};
    PreviousFrame* p = t_previous;
    if (!p) return;
    // The block only grows: a smaller picture reuses it, and capacity keeps the allocated size,
    // not the picture's.
    if (p->capacity < frame.byte_size) {
        delete[] p->bytes;
        p->bytes = new (std::nothrow) uint8_t[frame.byte_size];
        p->capacity = p->bytes ? frame.byte_size : 0;
        if (!p->bytes) {
            // Zeroing the whole record leaves null bytes, so the next picture finds nothing to
            // pair with.
            clear_previous(*p);
            return;
        }
    }
    std::memcpy(p->bytes, frame.data, frame.byte_size);
    p->generation = generation;
    p->frame_number = frame_number;
    p->width = frame.width;
    p->height = frame.height;
}

} // namespace

uint64_t fmv_new_generation() {
    // fetch_add gives the value before the addition; adding 1 makes it the counter's new value,
    // different for each caller.
    return fmv_interpolation().generation_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void fmv_record_decoded_frame(uint64_t generation, uint64_t frame_number, const FrameInfo& frame,
                              int32_t rate) {
    if (!frame.data || !interpolation_rate_valid(rate)) return;
    start_interpolation_backend();
    if (!interpolation_backend_ready()) return;
    const uint32_t width = frame.width, height = frame.height;
    // NV12 halves the chroma both ways, so odd sizes are refused. 1280 x 720 must come with
    // exactly 1382400 bytes.
    if (width < 2 || width > 1920 || height < 2 || height > 1088 || (width | height) & 1 ||
        frame.byte_size != uint64_t{width} * height * 3 / 2)
        return;

    FmvFrameRecord record{generation, frame_number, width, height, {}};
    nv12_samples(frame.data, width, height, record.samples);
    FmvInterpolation& f = fmv_interpolation();
    {
        FmvLocked hold(f);
        f.records[f.record_counter % kFrameRecords] = record;
        ++f.record_counter;
    }

    const PreviousFrame* p = t_previous;
    // Only neighbours pair up: after picture 7 comes 8, while 9 or a new size only replaces the
    // kept copy.
    if (p && p->bytes && p->generation == generation && p->frame_number + 1 == frame_number &&
        p->width == width && p->height == height) {
        const uint64_t deadline = movie_clock_now() + qpc_frequency() / 6;
        interpolation_submit_pair(generation, frame_number, width, height, p->bytes, frame.data,
                                  phase_count_for_rate(static_cast<uint32_t>(rate)), deadline);
    }
    // This must follow the submission, because it overwrites the bytes that p still points to.
    keep_as_previous(generation, frame_number, frame);
}

void fmv_forget_codec(uint64_t generation) {
    if (generation == 0) return;
    FmvInterpolation& f = fmv_interpolation();
    {
        FmvLocked hold(f);
        for (FmvFrameRecord& r : f.records)
            if (r.generation == generation) r = {};
        for (FmvTextureSlot& s : f.slots)
            if (s.generation == generation) s = {};
        if (f.presented_generation == generation) {
            f.presented_generation = 0;
            f.override_deadline.store(0, std::memory_order_relaxed);
        }
    }
    if (t_previous && t_previous->generation == generation) clear_previous(*t_previous);
    interpolation_forget_generation(generation);
}

void fmv_release_thread_frame() {
    if (!t_previous) return;
    delete[] t_previous->bytes;
    delete t_previous;
    t_previous = nullptr;
}

} // namespace nx::movie
