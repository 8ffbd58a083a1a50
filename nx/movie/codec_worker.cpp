/*
 * Runs an H.264 decoder on a worker thread that takes one command at a time from a MovieCodec
 * record shared with its callers. codec_post_command stores a command and waits; codec_worker
 * carries it out with the record's lock held, sets the command back to idle and wakes the caller.
 * A decode command alternates between pulling pictures into free output slots and feeding pending
 * input packets, rewritten with start codes where they carry length prefixes. Outcomes go back as
 * slot states, the ready list, event bits and an error field. Decoder calls go through a
 * replaceable table of operations.
 */
#include "nx/core/hook_census.h"
#include "nx/movie/codec_decoder_seam.h"
#include "nx/movie/codec_worker_hooks.h"
#include "nx/movie/fmv_recorder.h"
#include "nx/movie/h264_decoder.h"
#include "nx/movie/movie_codec.h"
#include "nx/settings/settings.h"

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace nx::movie {

namespace {

// Both codes serve only as the number report prints; the record itself keeps kCodecFailed.
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x8007000e);

const CodecDecoderOps kHostDecoder{&h264_decoder_create, &h264_decoder_destroy, &h264_submit,
                                   &h264_receive,        &h264_drain,           &h264_flush,
                                   &h264_last_error};
std::atomic<const CodecDecoderOps*> decoder_ops{&kHostDecoder};

// Null until set_movie_busy_test runs, and receive_step then records no pictures.
std::atomic<MovieBusyTest> busy_test{nullptr};
const bool hooks_counted = nx::census::hook("nx/movie", "set_movie_busy_test", busy_test);

// The worker's view of its codec: the record and the decoder operations it
// was started with.
struct Worker {
    // The table is read once, when the thread starts, so a decoder is destroyed by the same
    // operations that created it even if codec_decoder_override runs in between.
    MovieCodec* codec;
    const CodecDecoderOps* ops;
};

// Empties the queues and returns the stream state to its start, but keeps the decoder, the slot
// buffers and c->error; the flush command clears the error itself.
void reset(MovieCodec* c) {
    // Needs the old generation, so it comes before the field is zeroed below.
    fmv_forget_codec(c->interpolation_generation);
    for (InputSlot& slot : c->inputs) slot.state = 0;
    for (OutputSlot& slot : c->outputs) slot.state = 0;
    c->events = 0;
    c->pending_count = 0;
    c->ready_count = 0;
    c->flags.output_format_known = 0;
    c->interpolation_generation = 0;
    c->decoded_frames = 0;
    c->flags.receive_first = 0;
    c->flags.end_queued = 0;
    c->flags.end_reached = 0;
    // The next packet submitted gets the parameter sets in front of it again.
    c->flags.prefix_parameter_sets = 1;
}

void drop_decoder(const Worker& w) {
    MovieCodec* c = w.codec;
    if (c->decoder) w.ops->destroy(c->decoder);
    c->decoder = nullptr;
    c->flags.decoder_ready = 0;
    c->flags.started = 0;
}

// Prints only while no error is stored, so a run of failures gives one line. decode_pass then
// refuses to work until the error is cleared.
void report(MovieCodec* c, const char* step, int32_t code) {
    if (c->error == 0) {
        nx::print(stdout, "Vorelin H.264 %s failed (%#x)\n", step, static_cast<unsigned>(code));
        std::fflush(stdout);
    }
    c->error = kCodecFailed;
    c->events |= kEventError;
}

// Enlarges the buffer and keeps its contents. When realloc fails, the old buffer and capacity stay
// valid and still belong to the record.
bool grow(uint8_t** buffer, uint64_t* capacity, uint64_t wanted) {
    if (wanted <= *capacity) return true;
    void* grown = std::realloc(*buffer, wanted);
    if (!grown) return false;
    *buffer = static_cast<uint8_t*>(grown);
    *capacity = wanted;
    return true;
}

// Needs at least one entry. The queue stays oldest first: {3, 1, 2} moves two entries and becomes
// {1, 2}.
void pop_pending(MovieCodec* c) {
    std::memmove(c->pending, c->pending + 1, (c->pending_count - 1) * sizeof c->pending[0]);
    --c->pending_count;
}

// One receive into the chosen output slot. False ends the pass.
enum class Received { again, more_input, end_pass };

Received receive_step(const Worker& w, uint32_t slot_index) {
    MovieCodec* c = w.codec;
    OutputSlot& slot = c->outputs[slot_index];
    FrameInfo frame{};
    // The result selects the branch: 0 is a picture, 1 means the decoder wants input, 2 is the end
    // of the stream, and anything else is a failure.
    const int got = w.ops->receive(c->decoder, &frame);
    if (got == 1) {
        c->flags.receive_first = 0;
        return c->pending_count ? Received::more_input : Received::end_pass;
    }
    if (got == 2) {
        c->flags.end_reached = 1;
        // The end marker takes an output slot like a picture does. It copies the last picture's
        // description, then clears the size and time because it carries no pixels.
        slot.frame = c->current_output;
        slot.frame.data = slot.buffer;
        slot.frame.byte_size = 0;
        slot.frame.time_valid = 0;
        slot.flags = kEndOfStreamFlag;
    } else if (got == 0) {
        if (!grow(&slot.buffer, &slot.capacity, frame.byte_size)) {
            report(c, "frame allocation", kOutOfMemory);
            return Received::end_pass;
        }
        // The slot gets its own copy of the pixels, and slot.frame.data is then pointed at that
        // copy instead of the decoder's memory.
        if (frame.byte_size) std::memcpy(slot.buffer, frame.data, frame.byte_size);
        slot.frame = frame;
        slot.frame.data = slot.buffer;
        slot.flags = 0;
        // Compares with the previous picture, so current_output may be replaced only afterwards.
        // The first picture after a reset raises the event whatever its size.
        if (!c->flags.output_format_known || frame.width != c->current_output.width ||
            frame.height != c->current_output.height) {
            c->flags.output_format_known = 1;
            c->events |= kEventFormat;
        }
        c->current_output = slot.frame;
        // Counts unrecorded pictures too, so a recorded number is the picture's position since the
        // last reset, starting at 0.
        const uint64_t number = c->decoded_frames++;
        const int32_t rate = settings::movie_interpolation_rate();
        const MovieBusyTest busy = busy_test.load(std::memory_order_acquire);
        if (rate != 0 && busy && busy() == 1) {
            // A generation is drawn only when the first picture is recorded; 0 means the codec has
            // none yet.
            if (!c->interpolation_generation) c->interpolation_generation = fmv_new_generation();
            fmv_record_decoded_frame(c->interpolation_generation, number, frame, rate);
        }
    } else {
        report(c, "receive", w.ops->last_error(c->decoder));
        return Received::end_pass;
    }
    slot.state = 2;
    c->ready[c->ready_count++] = slot_index;
    c->events |= kEventOutput;
    if (c->flags.trace) {
        const uint32_t n = ++c->output_counter;
        if (n <= 12 || slot.flags == kEndOfStreamFlag || n % 120 == 0)
            nx::print(stdout,
                      "Movie %#llx output %u slot=%u %ux%u bytes=%zu pts=%lld flags=%#x "
                      "ready=%u\n",
                      static_cast<unsigned long long>(c->guest_object), n, slot_index,
                      slot.frame.width, slot.frame.height,
                      static_cast<size_t>(slot.frame.byte_size),
                      static_cast<long long>(slot.frame.time), slot.flags, c->ready_count);
    }
    return Received::again;
}

// Moves the oldest pending packet into the decoder. False ends the pass.
enum class Fed { again, end_pass };

Fed feed_packet(const Worker& w) {
    MovieCodec* c = w.codec;
    const uint32_t index = c->pending[0];
    InputSlot& in = c->inputs[index];
    const uint8_t* data = c->input_memory + uint64_t{index} * c->input_size + in.offset;
    const uint32_t length = in.size;
    const bool start_code = codec_is_start_code_form(data, length);
    if (c->flags.trace) {
        const uint32_t n = ++c->packet_counter;
        if (n <= 12 || n % 120 == 0 || in.flags != 0)
            nx::print(stdout,
                      "Movie %#llx packet %u slot=%u bytes=%u pts=%lld flags=%#x annexb=%d\n",
                      static_cast<unsigned long long>(c->guest_object), n, index, length,
                      static_cast<long long>(in.time), in.flags, start_code ? 1 : 0);
    }
    if (length != 0) {
        // Keeps in.time * 10, passed to submit below, within int64_t.
        if (in.time > std::numeric_limits<int64_t>::max() / 10 ||
            in.time < std::numeric_limits<int64_t>::min() / 10) {
            report(c, "packet assembly", kInvalidArgument);
            return Fed::end_pass;
        }
        const uint64_t prefix = c->flags.prefix_parameter_sets ? c->parameter_set_length : 0;
        const uint8_t* bytes = nullptr;
        uint64_t count = 0;
        if (!codec_assemble_packet(c, data, length, prefix, &bytes, &count)) {
            report(c, "packet assembly", kInvalidArgument);
            return Fed::end_pass;
        }
        const int taken =
            w.ops->submit(c->decoder, bytes, static_cast<uint32_t>(count), in.time * 10);
        // The decoder must give up output before it takes more. The packet stays at the head of
        // the queue, with its prefix flag unchanged, and is assembled again on the next try.
        if (taken == 1) {
            c->flags.receive_first = 1;
            return Fed::again;
        }
        if (taken != 0) {
            report(c, "submit", w.ops->last_error(c->decoder));
            return Fed::end_pass;
        }
        // Cleared only once a packet is accepted, so a refused one is retried with its parameter
        // sets.
        c->flags.prefix_parameter_sets = 0;
        // If drain fails below, the slot stays queued but has no bytes left to submit twice.
        in.size = 0;
    }
    // Reached only after the packet's own bytes are accepted. An empty packet can carry the flag
    // alone.
    if (in.flags & kEndOfStreamFlag) {
        if (w.ops->drain(c->decoder) != 0) {
            report(c, "submit", w.ops->last_error(c->decoder));
            return Fed::end_pass;
        }
    }
    pop_pending(c);
    in.state = 0;
    c->events |= kEventInput;
    c->flags.receive_first = 1;
    return Fed::again;
}

// Runs until the stream ends, an error is stored, no output slot is free or no input is left. A
// free slot is found before anything is fed, and receive_first makes the decoder's output come out
// before the next packet goes in.
void decode_pass(const Worker& w) {
    MovieCodec* c = w.codec;
    while (c->flags.started) {
        if (c->flags.end_reached || c->error) return;
        uint32_t slot = 0;
        while (slot < kOutputSlots && c->outputs[slot].state != 0) ++slot;
        if (slot == kOutputSlots) return;
        if (c->flags.receive_first) {
            const Received r = receive_step(w, slot);
            if (r == Received::end_pass) return;
            if (r == Received::again) continue;
        }
        if (c->pending_count == 0) return;
        if (feed_packet(w) == Fed::end_pass) return;
    }
}

} // namespace

// Null restores the host decoder. Only the pointer is kept, so the table must outlive every worker
// that uses it, and workers already running keep theirs.
void codec_decoder_override(const CodecDecoderOps* ops) {
    decoder_ops.store(ops ? ops : &kHostDecoder, std::memory_order_release);
}

const CodecDecoderOps& codec_decoder_ops() {
    return *decoder_ops.load(std::memory_order_acquire);
}

void set_movie_busy_test(MovieBusyTest test) {
    busy_test.store(test, std::memory_order_release);
}

// True for two or more zeros, then a 1, then at least one further byte: 00 00 01 65 passes, while
// 00 00 01 alone does not.
bool codec_is_start_code_form(const uint8_t* packet, uint32_t length) {
    uint32_t zeros = 0;
    while (zeros < length && packet[zeros] == 0) ++zeros;
    return zeros >= 2 && zeros + 1 < length && packet[zeros] == 1;
}

// Gives back either the packet itself or c->assembly, which the next call may overwrite or move.
// On failure the out parameters are left unset.
bool codec_assemble_packet(MovieCodec* c, const uint8_t* packet, uint32_t length, uint64_t prefix,
                           const uint8_t** out, uint64_t* out_length) {
    const bool start_code = codec_is_start_code_form(packet, length);
    if (start_code && prefix == 0) {
        *out = packet;
        *out_length = length;
        return true;
    }
    if (start_code) {
        if (!grow(&c->assembly, &c->assembly_capacity, prefix + length)) return false;
        std::memcpy(c->assembly, c->parameter_sets, prefix);
        std::memcpy(c->assembly + prefix, packet, length);
        *out = c->assembly;
        *out_length = prefix + length;
        return true;
    }
    // A unit of one byte grows by four: three times the packet always holds
    // the start codes that replace the length prefixes.
    const uint64_t room = 3 * uint64_t{length} + prefix;
    if (!grow(&c->assembly, &c->assembly_capacity, room)) return false;
    std::memcpy(c->assembly, c->parameter_sets, prefix);
    uint64_t written = prefix;
    const uint32_t size = c->nal_length_size;
    uint64_t at = 0;
    // Each big-endian length is replaced by a four-byte start code. With size 2 and no prefix, 00
    // 02 65 88 becomes 00 00 00 01 65 88: six bytes out of a room of 12.
    while (at < length) {
        if (size == 0 || length - at < size) return false;
        uint64_t unit = 0;
        for (uint32_t k = 0; k < size; ++k) unit = unit << 8 | packet[at + k];
        at += size;
        // The order matters: once unit is known to fit in the packet, 4 + unit cannot overflow.
        if (unit == 0 || unit > length - at || 4 + unit > room - written) return false;
        static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
        std::memcpy(c->assembly + written, kStartCode, 4);
        std::memcpy(c->assembly + written + 4, packet + at, unit);
        written += 4 + unit;
        at += unit;
    }
    *out = c->assembly;
    *out_length = written;
    return true;
}

// The lock is held throughout a command and given up only while waiting for the next one. Any
// value other than initialise, decode or flush drops the decoder, but only kCommandExit ends the
// thread.
DWORD WINAPI codec_worker(void* record) {
    const Worker w{static_cast<MovieCodec*>(record), &codec_decoder_ops()};
    MovieCodec* c = w.codec;
    AcquireSRWLockExclusive(&c->lock);
    for (;;) {
        while (c->command == kCommandIdle)
            SleepConditionVariableSRW(&c->posted, &c->lock, INFINITE, 0);
        const uint32_t command = c->command;
        if (command == kCommandInitialise) {
            drop_decoder(w);
            reset(c);
            int32_t result = 0;
            c->decoder = w.ops->create(static_cast<int32_t>(c->width),
                                       static_cast<int32_t>(c->height), 0, 0, &result);
            c->flags.decoder_ready = c->decoder != nullptr;
            if (!c->decoder) report(c, "initialization", result);
        } else if (command == kCommandDecode) {
            if (c->flags.started) decode_pass(w);
        } else if (command == kCommandFlush) {
            reset(c);
            c->error = 0;
            if (c->decoder && w.ops->flush(c->decoder) != 0)
                report(c, "flush", w.ops->last_error(c->decoder));
            else if (c->flags.started)
                c->events |= kEventInput;
        } else {
            drop_decoder(w);
            reset(c);
        }
        // Idle is what codec_post_command waits for, so it is set before the wake. The exit test
        // below therefore uses the local copy.
        c->command = kCommandIdle;
        WakeAllConditionVariable(&c->done);
        if (command == kCommandExit) break;
    }
    ReleaseSRWLockExclusive(&c->lock);
    fmv_release_thread_frame();
    return 0;
}

// Returns only when the worker has finished the command. The field holds a single command, not a
// queue. Posting from the worker thread would deadlock, and nothing may be posted after
// kCommandExit, since no thread is left to answer.
void codec_post_command(MovieCodec* c, uint32_t command) {
    AcquireSRWLockExclusive(&c->lock);
    c->command = command;
    WakeAllConditionVariable(&c->posted);
    while (c->command != kCommandIdle) SleepConditionVariableSRW(&c->done, &c->lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&c->lock);
}

} // namespace nx::movie
