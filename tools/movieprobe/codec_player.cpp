/*
 * Plays a stream through the codec's guest calls and collects the cropped pictures. After setup,
 * each sample is copied into an input and queued, and the ready outputs are drained before the
 * next one; an empty input with the end flag follows, and outputs are polled until the end slot
 * appears. One scratch buffer, allocated once, receives each picture in turn. Helpers return false
 * only after writing the reason to the failure text, so callers just return what they have.
 */
#include "tools/movieprobe/codec_calls.h"

#include <cstdio>

namespace nx::movie::play {

namespace {

// The longest call name used here gives 48 characters with a full 32-bit status, so 64 bytes hold
// the line.
std::string failed(const char* call, uint32_t status) {
    char line[64];
    std::snprintf(line, sizeof line, "%s answered %#x", call, status);
    return line;
}

// Format values the picture's copy needs.
int32_t format_int(fixture::GuestMediaFormat* format, const char* key) {
    const fixture::GuestFormatEntry* e = fixture::format_find(format, key);
    // A missing entry and one of another kind both give -1.
    return e && e->kind == 1 ? e->value : -1;
}

// Takes every ready picture out; false on a failed call.
bool take_pictures(GuestCodec& codec, Played* played, std::vector<uint8_t>* memory, bool keep) {
    for (;;) {
        const GuestCodec::Output out = codec.take_output();
        // The only successful way out: the loop runs until the codec has nothing ready, even after
        // the end slot was seen.
        if (out.status == kCodecNoOutput) return true;
        if (out.status) {
            played->failure = failed("dequeue output", out.status);
            return false;
        }
        // The end slot carries no picture to copy, but it is still released below like the others.
        if (out.flags & kEndOfStreamFlag) {
            played->end = true;
        } else {
            fixture::GuestMediaFormat format{};
            // The scratch memory goes in with size 0 and its full capacity; the check below reads
            // the size as it stands after the call.
            fixture::GuestBuffer buffer{ptr(memory->data()), 0, 0, memory->size()};
            const uint32_t s =
                codec(get_output_buffer_and_format,
                      {static_cast<uint32_t>(out.index), ptr(&buffer), ptr(&format)});
            if (s) {
                played->failure = failed("get output buffer and format", s);
                return false;
            }
            PlayedPicture p{};
            p.time = out.time;
            p.width = static_cast<uint32_t>(format_int(&format, "width"));
            p.height = static_cast<uint32_t>(format_int(&format, "height"));
            p.crop_width = static_cast<uint32_t>(format_int(&format, "crop-width"));
            p.crop_height = static_cast<uint32_t>(format_int(&format, "crop-height"));
            if (const fixture::GuestFormatEntry* crop = fixture::format_find(&format, "crop")) {
                p.crop_left = static_cast<uint32_t>(crop->rect[0]);
                p.crop_top = static_cast<uint32_t>(crop->rect[1]);
            }
            const uint8_t* base = memory->data();
            const uint32_t uv = static_cast<uint32_t>(format_int(&format, "nv12-uv-offset"));
            // The product is taken in 64 bits. A 1920x1088 picture needs 3133440 bytes in the
            // buffer.
            if (buffer.size < uint64_t{p.width} * p.height * 3 / 2 ||
                p.crop_left + p.crop_width > p.width || p.crop_top + p.crop_height > p.height) {
                played->failure = "a picture outside its buffer";
                return false;
            }
            for (uint32_t y = 0; keep && y < p.crop_height; ++y) {
                const uint8_t* row = base + uint64_t{p.crop_top + y} * p.width + p.crop_left;
                p.crop.insert(p.crop.end(), row, row + p.crop_width);
            }
            // Chroma has half the rows, but each row is as many bytes as a luma row, because a
            // two-byte pair covers two pixels. Clearing the low bit of the left edge starts on a
            // whole pair: left 3 starts at byte 2.
            for (uint32_t y = 0; keep && y < p.crop_height / 2; ++y) {
                const uint8_t* row =
                    base + uv + uint64_t{p.crop_top / 2 + y} * p.width + (p.crop_left & ~1u);
                p.crop.insert(p.crop.end(), row, row + p.crop_width);
            }
            played->pictures.push_back(std::move(p));
        }
        const uint32_t s = codec(release_output, {static_cast<uint32_t>(out.index)});
        if (s) {
            played->failure = failed("release output", s);
            return false;
        }
    }
}

// Queues one sample; takes pictures out while no input is free.
bool queue_sample(GuestCodec& codec, const uint8_t* bytes, uint32_t length, int64_t time,
                  uint32_t flags, Played* played, std::vector<uint8_t>* memory, bool keep) {
    for (int tries = 0;; ++tries) {
        GuestCodec::Input in = codec.take_input();
        // Taking pictures out may free an input. After 64 such rounds the no-input status falls
        // through and is reported as a failure, so a stuck codec can't hold the loop forever.
        if (in.status == kCodecNoInput && tries < 64) {
            if (!take_pictures(codec, played, memory, keep)) return false;
            continue;
        }
        if (in.status) {
            played->failure = failed("dequeue input", in.status);
            return false;
        }
        if (length > in.buffer.capacity) {
            played->failure = "a sample larger than an input";
            return false;
        }
        if (length) std::memcpy(reinterpret_cast<void*>(in.buffer.base), bytes, length);
        const uint32_t s = codec(queue_input, {static_cast<uint32_t>(in.index), 0, length,
                                               static_cast<uint64_t>(time), flags});
        if (s) {
            played->failure = failed("queue input", s);
            return false;
        }
        return true;
    }
}

} // namespace

Played play_avcc(GuestCodec& codec, const AvccFile& stream, uint32_t width, uint32_t height,
                 bool keep) {
    Played played;
    // Leaves room for a coded size larger than the shown one: 1920x1080 gives 1936 * 1112 * 3 / 2
    // = 3229248 bytes, enough for 1920x1088.
    std::vector<uint8_t> memory(size_t{width + 16} * (height + 32) * 3 / 2);
    AvcFormat format(static_cast<int32_t>(width), static_cast<int32_t>(height));
    format.set_record(stream.record);
    if (const uint32_t s =
            codec.setup(static_cast<int32_t>(width), static_cast<int32_t>(height), &format)) {
        played.failure = failed("configure and start", s);
        return played;
    }
    for (size_t i = 0; i < stream.samples.size(); ++i) {
        const std::vector<uint8_t>& sample = stream.samples[i];
        // Times are microseconds: samples 0, 1 and 2 get 0, 33333 and 66666.
        if (!queue_sample(codec, sample.data(), static_cast<uint32_t>(sample.size()),
                          static_cast<int64_t>(i) * 33333, 0, &played, &memory, keep) ||
            !take_pictures(codec, &played, &memory, keep))
            return played;
    }
    if (!queue_sample(codec, nullptr, 0, 0, kEndOfStreamFlag, &played, &memory, keep))
        return played;
    // An empty answer isn't the end of the stream, so the codec is polled again, at most 64 times.
    for (int rounds = 0; !played.end && rounds < 64; ++rounds)
        if (!take_pictures(codec, &played, &memory, keep)) return played;
    if (!played.end) played.failure = "no end of stream";
    return played;
}

} // namespace nx::movie::play
