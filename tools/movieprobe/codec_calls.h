// Driving a host-served codec the way the game does: every call a branch to
// the codec's guest address through the dispatcher, on a guest context of
// the calling thread, with the game's format, buffer and event stand-ins.
#pragma once

#include "guest/guest_codec.h"
#include "guest/guest_functions.h"
#include "nx/core/dispatch.h"
#include "nx/movie/movie_codec.h"

#include "tools/movieprobe/avcc_file.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace nx::movie::play {

inline constexpr uint64_t kReturn = 0x7000abc000;

inline uint64_t entry(uint32_t k) {
    return movie::kCodecEntryFirst + 32ull * k;
}
enum Entry : uint32_t {
    configure,
    set_event_sinks,
    start,
    stop,
    stop_clear_error,
    flush,
    queue_input,
    release_output,
    get_output_format,
    dequeue_output,
    output_requirements,
    get_output_buffer,
    dequeue_input,
    get_input_buffer,
    get_error,
    get_output_buffer_and_format,
    get_output_format_of_buffer,
};

inline uint64_t ptr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

inline uint64_t call(uint64_t target, std::initializer_list<uint64_t> arguments) {
    alignas(16) GuestContext ctx{};
    uint32_t i = 0;
    for (uint64_t argument : arguments) ctx.x[i++] = argument;
    fixture::call_indirect(&ctx, target, kReturn);
    return ctx.x[0];
}

struct AvcFormat {
    fixture::GuestMediaFormat format{};
    fixture::GuestBuffer record{};
    AvcFormat(int32_t width, int32_t height, int32_t max_input = 0) {
        fixture::format_set_text(&format, "mime", "video/avc");
        fixture::format_set_int(&format, "width", width);
        fixture::format_set_int(&format, "height", height);
        fixture::format_set_int(&format, "max-input-size", max_input);
    }
    void set_record(const std::vector<uint8_t>& bytes) {
        record = {ptr(bytes.data()), 0, bytes.size(), bytes.size()};
        fixture::format_set_buffer(&format, "avcc", &record);
    }
};

// One guest codec object with its four events.
struct GuestCodec {
    alignas(16) uint64_t object[8]{};
    fixture::GuestEvent events[4]{};
    uint64_t sinks[4]{ptr(&events[0]), ptr(&events[1]), ptr(&events[2]), ptr(&events[3])};

    uint64_t construct(uint64_t type = 1, uint64_t format = 4, uint64_t mode = 1) {
        return call(movie::kCodecConstruct, {ptr(object), type, format, mode, 7});
    }
    uint64_t release(bool deleting = false) {
        return call(deleting ? movie::kCodecReleaseDeleting : movie::kCodecRelease, {ptr(object)});
    }
    uint32_t operator()(Entry e, std::initializer_list<uint64_t> arguments = {}) {
        alignas(16) GuestContext ctx{};
        ctx.x[0] = ptr(object);
        uint32_t i = 1;
        for (uint64_t argument : arguments) ctx.x[i++] = argument;
        fixture::call_indirect(&ctx, entry(e), kReturn);
        return static_cast<uint32_t>(ctx.x[0]);
    }
    bool host_served() const { return object[1] == movie::kHostServed; }

    uint32_t setup(int32_t width, int32_t height, AvcFormat* format = nullptr) {
        AvcFormat plain(width, height);
        if (!format) format = &plain;
        if (uint32_t s = (*this)(configure, {ptr(&format->format)})) return s;
        (*this)(set_event_sinks, {ptr(sinks)});
        return (*this)(start);
    }
    struct Input {
        uint32_t status;
        int32_t index;
        uint32_t further;
        fixture::GuestBuffer buffer;
    };
    Input take_input() {
        Input in{};
        in.status = (*this)(dequeue_input, {ptr(&in.index), ptr(&in.further)});
        if (in.status == 0)
            (*this)(get_input_buffer, {static_cast<uint32_t>(in.index), ptr(&in.buffer)});
        return in;
    }
    // Copies the packet into a free input and queues it; the queue status.
    uint32_t feed(const uint8_t* bytes, uint32_t length, int64_t time_us, uint32_t flags = 0) {
        Input in = take_input();
        if (in.status) return in.status;
        if (length) std::memcpy(reinterpret_cast<void*>(in.buffer.base), bytes, length);
        return (*this)(queue_input, {static_cast<uint32_t>(in.index), 0, length,
                                     static_cast<uint64_t>(time_us), flags});
    }
    struct Output {
        uint32_t status;
        int32_t index;
        int64_t time;
        uint32_t flags;
        uint32_t still;
    };
    Output take_output() {
        Output out{};
        out.status = (*this)(dequeue_output,
                             {ptr(&out.index), ptr(&out.time), ptr(&out.flags), ptr(&out.still)});
        return out;
    }
};

struct PlayedPicture {
    int64_t time;              // microseconds, as the game reads it
    std::vector<uint8_t> crop; // the shown rectangle, packed NV12
    uint32_t width, height, crop_left, crop_top, crop_width, crop_height;
};

struct Played {
    std::vector<PlayedPicture> pictures;
    bool end = false;    // the end-of-stream slot came out
    std::string failure; // empty, or the call that failed and its status
};

// Plays the AVCC stream through the codec's entries as the game does:
// configure with its record, start, feed each sample at 30 pictures a
// second while taking every picture out, then the end of the stream.
// Without `keep`, pictures are copied out of the codec but not kept.
Played play_avcc(GuestCodec& codec, const AvccFile& stream, uint32_t width, uint32_t height,
                 bool keep = true);

} // namespace nx::movie::play
