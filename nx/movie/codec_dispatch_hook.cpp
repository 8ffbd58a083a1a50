/*
 * Serves the game's movie codec objects on the host in place of the guest code.
 * codec_dispatch_hook recognises a call by its target address, finds the MovieCodec that belongs
 * to the object in x0 and runs the matching entry, which moves input and output slots between
 * states and posts commands to the codec's worker thread. The status goes back in x0, and events
 * raised on the way are signalled through a guest routine at the end. One list lock is held from
 * lookup to the end of the entry, so entries run one at a time across all codecs.
 */
#include "nx/movie/codec_dispatch_hook.h"

#include "nx/core/dispatch.h"
#include "nx/core/env_switch.h"
#include "nx/movie/movie_codec.h"

#include <windows.h>

#include "nx/core/console.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nx::movie {

namespace {

// Bit k: the target kCodecRelease + 16 k is one the shim serves (the two
// release forms and the 17 entries).
constexpr uint64_t kServedMask = 0x55555555421;

// Guards the codecs list and also the entry work done on a codec found in it. It is not recursive,
// so nothing called while it is held may enter codec_dispatch_hook for a served target.
SRWLOCK list_lock = SRWLOCK_INIT;
MovieCodec* codecs = nullptr; // newest first

// Read anew at every construction, so a trace can start with the next movie.
bool trace_requested() {
    return nx::env::present("VORELIN_TRACE_MOVIE");
}

// Guest addresses are valid host pointers here, so the object's words are read and written in
// place.
uint64_t& word(uint64_t object, int k) {
    return reinterpret_cast<uint64_t*>(object)[k];
}

// The game's accessors run on a full copy of the caller's context: its stack
// and every register the arguments leave alone.
uint64_t accessor(const GuestContext* caller, uint64_t address, uint64_t x0, uint64_t x1 = 0,
                  uint64_t x2 = 0, uint64_t x3 = 0, uint64_t x4 = 0, uint64_t x5 = 0) {
    alignas(16) GuestContext ctx;
    // The guest routine may change any register, but only x0 of the copy is read back, so the
    // caller's context stays as it was.
    std::memcpy(&ctx, caller, sizeof ctx);
    ctx.x[0] = x0;
    ctx.x[1] = x1;
    ctx.x[2] = x2;
    ctx.x[3] = x3;
    ctx.x[4] = x4;
    ctx.x[5] = x5;
    call_original_guest_function(&ctx, address);
    return ctx.x[0];
}

uint64_t host(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

void set_int(const GuestContext* ctx, uint64_t format, const char* key, uint32_t value) {
    accessor(ctx, kFormatSetInt, format, host(key), value);
}

// Only collects bits. codec_dispatch_hook signals them after the entry returns.
void raise(MovieCodec* c, uint32_t bits) {
    c->events |= bits;
}

// State 1 means that dequeue_output gave the slot to the game. The index is cut to 32 bits, and
// users of the slot must apply the same cast.
bool slot_held(const MovieCodec* c, uint64_t x1) {
    const uint32_t index = static_cast<uint32_t>(x1);
    return index < kOutputSlots && c->outputs[index].state == 1;
}

// A format refused before the stop command leaves the codec as it was. A failure after it leaves
// the codec stopped and its parameter sets cleared.
uint32_t configure(MovieCodec* c, const GuestContext* ctx) {
    const uint64_t format = ctx->x[1];
    if (!format) return kCodecNullArgument;
    const char* mime = nullptr;
    int32_t width = 0, height = 0, max_input = 0;
    uint64_t avcc = 0;
    accessor(ctx, kFormatGetText, format, host("mime"), host(&mime));
    accessor(ctx, kFormatGetInt, format, host("width"), host(&width));
    accessor(ctx, kFormatGetInt, format, host("height"), host(&height));
    accessor(ctx, kFormatGetInt, format, host("max-input-size"), host(&max_input));
    accessor(ctx, kFormatGetBuffer, format, host("avcc"), host(&avcc));
    uint64_t record = 0, record_size = 0;
    if (avcc) {
        record = accessor(ctx, kBufferData, avcc);
        record_size = accessor(ctx, kBufferSize, avcc);
    }
    // Casting max_input to unsigned also refuses negative values, as -1 becomes 0xFFFFFFFF. Sizes
    // must be even because the picture size below counts chroma at half resolution.
    if (!mime || std::strcmp(mime, "video/avc") != 0 || width < 2 || width > 4096 || height < 2 ||
        height > 2304 || (width & 1) || (height & 1) || static_cast<uint32_t>(max_input) > 0x800000)
        return kCodecRejected;
    if (!c->worker) return kCodecFailed;
    // The stop comes before the parameter sets and the input memory change, since the realloc
    // below may move the block.
    codec_post_command(c, kCommandStop);
    c->parameter_set_length = 0;
    c->nal_length_size = 4;
    if (record && record_size &&
        !codec_parse_configuration(c, reinterpret_cast<const uint8_t*>(record), record_size))
        return kCodecRejected;
    // Each slot gets at least 0x80000 bytes: a max-input-size of 100000 still gives 524288.
    const uint32_t input_size =
        static_cast<uint32_t>(max_input) < 0x80000 ? 0x80000u : static_cast<uint32_t>(max_input);
    // All slots share one block. If realloc fails the old block stays valid and owned by
    // input_memory, hence the separate pointer.
    void* memory = std::realloc(c->input_memory, uint64_t{kInputSlots} * input_size);
    if (!memory) return kCodecFailed;
    c->input_memory = static_cast<uint8_t*>(memory);
    c->input_size = input_size;
    c->width = static_cast<uint32_t>(width);
    c->height = static_cast<uint32_t>(height);
    // Lets entries 8 and 10 answer before any picture exists. The byte size is a full luma plane
    // plus half as much chroma: 1280x720 gives 1382400. The 64-bit first factor keeps the product
    // from overflowing.
    c->current_output = FrameInfo{nullptr,  uint64_t{c->width} * c->height * 3 / 2,
                                  c->width, c->height,
                                  0,        0,
                                  c->width, c->height,
                                  0,        0};
    c->error = 0;
    codec_post_command(c, kCommandInitialise);
    if (c->flags.trace)
        nx::print(stdout,
                  "Movie %#llx configure %dx%d input=%d AVCC=%zu SPS/PPS=%zu NAL-width=%u "
                  "result=%d\n",
                  static_cast<unsigned long long>(c->guest_object), width, height,
                  static_cast<int>(input_size), static_cast<size_t>(record_size),
                  static_cast<size_t>(c->parameter_set_length), c->nal_length_size,
                  c->flags.decoder_ready);
    // decoder_ready is read after the initialise command was posted, so it tells whether that
    // command succeeded.
    return c->flags.decoder_ready ? kCodecOk : kCodecFailed;
}

// Takes a slot the game holds (state 1) to state 2 and appends it to the pending list. The same
// index is refused until dequeue_input has handed it out again.
uint32_t queue_input(MovieCodec* c, const GuestContext* ctx) {
    const uint64_t index = ctx->x[1];
    const uint32_t offset = static_cast<uint32_t>(ctx->x[2]);
    const uint32_t size = static_cast<uint32_t>(ctx->x[3]);
    // The index is checked before it is used, and offset before the subtraction, which would
    // otherwise wrap.
    if (!c->flags.started || index > 3 || c->error || c->inputs[index].state != 1 ||
        offset > c->input_size || size > c->input_size - offset)
        return kCodecFailed;
    InputSlot& slot = c->inputs[index];
    // Input after the end-of-stream buffer is dropped: the slot becomes free again, the game is
    // told that input is available, and the call succeeds.
    if (c->flags.end_queued) {
        slot.state = 0;
        raise(c, kEventInput);
        return kCodecOk;
    }
    slot = InputSlot{2, offset, size, static_cast<uint32_t>(ctx->x[5]),
                     static_cast<int64_t>(ctx->x[4])};
    c->pending[c->pending_count++] = static_cast<uint32_t>(index);
    c->flags.end_queued = (slot.flags & kEndOfStreamFlag) != 0;
    codec_post_command(c, kCommandDecode);
    return c->error ? kCodecFailed : kCodecOk;
}

uint32_t dequeue_output(MovieCodec* c, const GuestContext* ctx) {
    auto* index = reinterpret_cast<int32_t*>(ctx->x[1]);
    auto* time = reinterpret_cast<int64_t*>(ctx->x[2]);
    auto* flags = reinterpret_cast<uint32_t*>(ctx->x[3]);
    auto* still = reinterpret_cast<uint32_t*>(ctx->x[4]);
    if (!index || !time || !flags || !still) return kCodecNullArgument;
    *index = -1;
    *time = 0;
    *flags = 0;
    *still = 0;
    if (c->ready_count == 0) return kCodecNoOutput;
    const uint32_t slot_index = c->ready[0];
    // ready is a queue with its oldest picture first. The count is at least 1 here, so the length
    // cannot wrap, and it is 0 when this was the last one.
    std::memmove(c->ready, c->ready + 1, (c->ready_count - 1) * sizeof c->ready[0]);
    --c->ready_count;
    OutputSlot& slot = c->outputs[slot_index];
    slot.state = 1;
    *index = static_cast<int32_t>(slot_index);
    // Frame times are ten times finer than the game's, so 400000 becomes 40000. Without a valid
    // time the 0 set above stays.
    if (slot.frame.time_valid) *time = slot.frame.time / 10;
    *flags = slot.flags;
    *still = c->ready_count;
    return kCodecOk;
}

// Hands out the lowest free slot and counts the other free ones. With slots 0 and 2 free the game
// gets index 0 and a further count of 1.
uint32_t dequeue_input(MovieCodec* c, const GuestContext* ctx) {
    auto* index = reinterpret_cast<int32_t*>(ctx->x[1]);
    auto* further = reinterpret_cast<uint32_t*>(ctx->x[2]);
    if (!index || !further) return kCodecNullArgument;
    *index = -1;
    *further = 0;
    if (!c->flags.started || c->error || c->flags.end_reached) return kCodecNoInput;
    bool taken = false;
    for (uint32_t k = 0; k < kInputSlots; ++k) {
        if (c->inputs[k].state != 0) continue;
        if (!taken) {
            c->inputs[k].state = 1;
            *index = static_cast<int32_t>(k);
            taken = true;
        } else {
            ++*further;
        }
    }
    return taken ? kCodecOk : kCodecNoInput;
}

// Runs with the list lock held, and the returned status becomes the game's x0. Numbers follow the
// order of the guest entries, with 16 falling to the default case.
uint32_t serve_entry(MovieCodec* c, const GuestContext* ctx, uint32_t entry) {
    switch (entry) {
    case 0:
        return configure(c, ctx);
    case 1:
        // Sink k belongs to event bit k. A null argument clears them all, and events without a
        // sink are then dropped.
        if (ctx->x[1])
            std::memcpy(c->event_sinks, reinterpret_cast<const void*>(ctx->x[1]),
                        sizeof c->event_sinks);
        else
            std::memset(c->event_sinks, 0, sizeof c->event_sinks);
        return kCodecOk;
    case 2:
        if (!c->flags.decoder_ready) return kCodecNotConfigured;
        if (c->error) return kCodecFailed;
        c->flags.started = 1;
        // Prompts the game to ask for its first input buffers.
        raise(c, kEventInput);
        return kCodecOk;
    case 3:
    case 4:
        if (c->worker) codec_post_command(c, kCommandStop);
        // Only entry 4 forgets the error. After entry 3 it remains, and start and queue_input go
        // on refusing.
        if (entry == 4) c->error = 0;
        return kCodecOk;
    case 5:
        if (c->flags.decoder_ready) codec_post_command(c, kCommandFlush);
        return c->error ? kCodecFailed : kCodecOk;
    case 6:
        return queue_input(c, ctx);
    case 7:
        if (!slot_held(c, ctx->x[1])) return kCodecFailed;
        c->outputs[static_cast<uint32_t>(ctx->x[1])].state = 0;
        // A freed output slot may be what pending input was waiting for, so the worker is asked to
        // decode again.
        if (c->flags.started) codec_post_command(c, kCommandDecode);
        return kCodecOk;
    case 8:
        if (!ctx->x[1]) return kCodecNullArgument;
        if (!c->flags.decoder_ready) return kCodecNotConfigured;
        codec_output_format(ctx, ctx->x[1], c->current_output);
        return kCodecOk;
    case 9:
        return dequeue_output(c, ctx);
    case 10: {
        auto* bytes = reinterpret_cast<uint32_t*>(ctx->x[1]);
        auto* second = reinterpret_cast<uint32_t*>(ctx->x[2]);
        if (!bytes || !second) return kCodecNullArgument;
        *bytes = c->flags.decoder_ready ? static_cast<uint32_t>(c->current_output.byte_size) : 0;
        *second = 1;
        return kCodecOk;
    }
    case 11:
        if (!slot_held(c, ctx->x[1])) return kCodecFailed;
        return codec_copy_output(ctx, c->outputs[static_cast<uint32_t>(ctx->x[1])], ctx->x[2]);
    case 12:
        return dequeue_input(c, ctx);
    case 13: {
        const uint64_t buffer = ctx->x[2];
        if (!buffer) return kCodecNullArgument;
        // The index is compared at its full 64 bits before it selects a slot, and only a slot from
        // dequeue_input qualifies.
        if (ctx->x[1] > 3 || c->inputs[ctx->x[1]].state != 1) return kCodecFailed;
        // The guest buffer is wrapped around the slot's own memory, so the game writes input in
        // place. Slot 2 with 0x80000-byte slots starts at offset 0x100000. A later configure may
        // move this memory.
        accessor(ctx, kBufferWrap, buffer, host(c->input_memory + ctx->x[1] * c->input_size),
                 c->input_size);
        accessor(ctx, kBufferSetRange, buffer, 0, c->input_size);
        return kCodecOk;
    }
    case 14:
        return c->error;
    case 15:
        if (!slot_held(c, ctx->x[1])) return kCodecFailed;
        if (!ctx->x[3]) return kCodecNullArgument;
        // The format is written before the copy, so it is filled in even when the copy fails.
        codec_output_format(ctx, ctx->x[3], c->outputs[static_cast<uint32_t>(ctx->x[1])].frame);
        return codec_copy_output(ctx, c->outputs[static_cast<uint32_t>(ctx->x[1])], ctx->x[2]);
    default:
        if (!slot_held(c, ctx->x[1])) return kCodecFailed;
        if (!ctx->x[2]) return kCodecNullArgument;
        // Describes the held slot's own picture, whereas entry 8 describes current_output. The two
        // can differ.
        codec_output_format(ctx, ctx->x[2], c->outputs[static_cast<uint32_t>(ctx->x[1])].frame);
        return kCodecOk;
    }
}

int construct(GuestContext* ctx) {
    const uint64_t object = ctx->x[0];
    const bool trace = trace_requested();
    if (trace)
        nx::print(
            stdout, "Movie %#llx constructor lr=%#llx type=%u format=%u mode=%u priority=%u\n",
            static_cast<unsigned long long>(object), static_cast<unsigned long long>(ctx->x[30]),
            static_cast<unsigned>(ctx->x[1]), static_cast<unsigned>(ctx->x[2]),
            static_cast<unsigned>(ctx->x[3]), static_cast<unsigned>(ctx->x[4]));
    // Only this combination of arguments is taken over. For others the 0 reports the call as not
    // served.
    if (!object || ctx->x[1] != 1 || ctx->x[2] != 4 || ctx->x[3] != 1) return 0;
    // The two words mark the object before anything can fail. If the allocation below fails, later
    // calls are still recognised and get kCodecFailed.
    word(object, 0) = kCodecVtable;
    word(object, 1) = kHostServed;
    // The zeroed memory is the starting state: all slots free, no flags set, and null buffers that
    // realloc and free accept.
    auto* c = static_cast<MovieCodec*>(std::calloc(1, sizeof(MovieCodec)));
    if (!c) return 1;
    c->guest_object = object;
    c->flags.trace = trace;
    InitializeSRWLock(&c->lock);
    InitializeConditionVariable(&c->posted);
    InitializeConditionVariable(&c->done);
    // Started after the lock and condition variables are set up. If the thread cannot be created,
    // worker is null and configure fails.
    c->worker = CreateThread(nullptr, 0, &codec_worker, c, 0, nullptr);
    AcquireSRWLockExclusive(&list_lock);
    c->next = codecs;
    codecs = c;
    ReleaseSRWLockExclusive(&list_lock);
    return 1;
}

// With the list lock held; releases it.
void release(GuestContext* ctx, MovieCodec* c) {
    // c is null for a marked object whose allocation failed. Only the mark is then left to clear.
    if (c) {
        // Walks the links rather than the nodes, so the head needs no special case. The loop
        // relies on c being in the list.
        MovieCodec** link = &codecs;
        while (*link != c) link = &(*link)->next;
        *link = c->next;
    }
    // Removes the host mark, so that a later object at this address is not taken for a served one.
    word(ctx->x[0], 1) = 0;
    // Once unlinked, the codec can no longer be found, so the wait for its worker need not hold up
    // other codecs.
    ReleaseSRWLockExclusive(&list_lock);
    if (c) {
        if (c->worker) {
            codec_post_command(c, kCommandExit);
            // The worker uses the codec until it ends, so nothing may be freed before this wait
            // returns.
            WaitForSingleObject(c->worker, INFINITE);
            CloseHandle(c->worker);
        }
        if (c->flags.trace)
            nx::print(stdout, "Movie %#llx release outputs=%u\n",
                      static_cast<unsigned long long>(c->guest_object), c->output_counter);
        for (OutputSlot& slot : c->outputs) std::free(slot.buffer);
        std::free(c->assembly);
        std::free(c->input_memory);
        std::free(c);
    }
    // The game's own release code then runs on the caller's real context, not on a copy.
    call_original_guest_function(ctx, ctx->pc);
}

} // namespace

void codec_output_format(const GuestContext* ctx, uint64_t format, const FrameInfo& f) {
    accessor(ctx, kFormatSetText, format, host("mime"), host("video/raw"));
    // The right and bottom edges are inclusive: left 0 with a crop width of 1920 gives 1919.
    accessor(ctx, kFormatSetRect, format, host("crop"), f.crop_left, f.crop_top,
             uint64_t{f.crop_left} + f.crop_width - 1, uint64_t{f.crop_top} + f.crop_height - 1);
    set_int(ctx, format, "width", f.width);
    set_int(ctx, format, "height", f.height);
    set_int(ctx, format, "stride", f.width);
    set_int(ctx, format, "slice-height", f.height);
    set_int(ctx, format, "color-format", 21);
    set_int(ctx, format, "crop-width", f.crop_width);
    set_int(ctx, format, "crop-height", f.crop_height);
    set_int(ctx, format, "nv12-y-stride", f.width);
    set_int(ctx, format, "nv12-uv-stride", f.width);
    set_int(ctx, format, "nv12-y-offset", 0);
    // The chroma plane follows the luma plane without a gap, at 921600 for 1280x720.
    set_int(ctx, format, "nv12-uv-offset", f.width * f.height);
}

// The range is emptied first and set to the picture's size only after the copy, so a failed copy
// leaves an empty buffer rather than old data. A picture of zero bytes counts as success.
uint32_t codec_copy_output(const GuestContext* ctx, const OutputSlot& slot, uint64_t buffer) {
    if (!buffer) return kCodecNullArgument;
    accessor(ctx, kBufferSetRange, buffer, 0, 0);
    const uint64_t bytes = slot.frame.byte_size;
    if (bytes == 0) return kCodecOk;
    const uint64_t base = accessor(ctx, kBufferBase, buffer);
    const uint64_t capacity = accessor(ctx, kBufferCapacity, buffer);
    if (!base || capacity < bytes) return kCodecFailed;
    std::memcpy(reinterpret_cast<void*>(base), slot.frame.data, bytes);
    accessor(ctx, kBufferSetRange, buffer, 0, bytes);
    return kCodecOk;
}

bool codec_parse_configuration(MovieCodec* c, const uint8_t* record, uint64_t size) {
    if (size < 7 || record[0] != 1 || size == 7) return false;
    // The low two bits hold the width of the NAL length field minus one, so 0xFF gives 4 bytes.
    c->nal_length_size = (record[4] & 3u) + 1;
    uint64_t at = 6;
    uint64_t length = 0;
    // Appends `count` sets of 16-bit big-endian length and bytes; false on a
    // fault or fewer sets than announced.
    auto read_sets = [&](uint32_t count) {
        uint32_t read = 0;
        while (read < count && size - at >= 2) {
            const uint64_t l = uint64_t{record[at]} << 8 | record[at + 1];
            at += 2;
            // Refuses an empty set, one that runs past the record and one that would overflow
            // parameter_sets. As at never passes size, the subtractions cannot wrap.
            if (l == 0 || l > size - at || length + 4 + l > kParameterSetCapacity) return false;
            static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
            // Each 16-bit length is replaced by a start code, so a 25-byte set takes 29 bytes.
            std::memcpy(c->parameter_sets + length, kStartCode, 4);
            std::memcpy(c->parameter_sets + length + 4, record + at, l);
            length += 4 + l;
            at += l;
            ++read;
        }
        return read == count;
    };
    // Only the low five bits are the count: 0xE1 announces one set.
    const uint32_t sequence_sets = record[5] & 31u;
    if (sequence_sets == 0 || !read_sets(sequence_sets)) return false;
    // The sequence sets may end exactly at the end of the record, leaving no byte for the picture
    // count.
    if (at >= size) return false;
    const uint32_t picture_sets = record[at++];
    if (picture_sets == 0 || size - at < 2 || !read_sets(picture_sets)) return false;
    // Stored only when everything was read. After a failure the length is still the 0 from
    // configure, whatever was already copied.
    c->parameter_set_length = length;
    return true;
}

// Returns 1 when the call was served and 0 when it was not. The constructor is tested first
// because its object is not in the list yet.
int codec_dispatch_hook(GuestContext* ctx) {
    const uint64_t pc = ctx->pc;
    if (pc == kCodecConstruct) return construct(ctx);
    const uint64_t object = ctx->x[0];
    if (!object) return 0;
    // Served targets are 16-byte steps from the first release form: rotating
    // the distance right by 4 keeps a misaligned one far out of range.
    const uint64_t distance = pc - kCodecRelease;
    const uint64_t step = distance >> 4 | distance << 60;
    // A distance of 0xA0 gives step 10, which is served, while 0xA8 puts an 8 in the top four bits
    // and fails the range test. A target below kCodecRelease wraps to a huge distance and fails
    // too.
    if (step > 42 || !(kServedMask >> step & 1)) return 0;

    AcquireSRWLockExclusive(&list_lock);
    MovieCodec* c = codecs;
    while (c && c->guest_object != object) c = c->next;
    // An object is served if it is in the list or still carries both marks. The marks alone mean
    // that its codec could not be allocated.
    if (!c && !(word(object, 0) == kCodecVtable && word(object, 1) == kHostServed)) {
        ReleaseSRWLockExclusive(&list_lock);
        return 0;
    }
    if (pc == kCodecRelease || pc == kCodecReleaseDeleting) {
        release(ctx, c);
        return 1;
    }
    if (!c) {
        ctx->x[0] = kCodecFailed;
        ReleaseSRWLockExclusive(&list_lock);
        return 1;
    }
    if (c->flags.trace) ++c->call_counter;
    // Entries lie 32 bytes apart, so a target 64 bytes past the first is entry 2.
    const uint32_t entry = static_cast<uint32_t>((pc - kCodecEntryFirst) / 32);
    const uint32_t status = serve_entry(c, ctx, entry);
    if (c->flags.trace) {
        const uint32_t n = c->call_counter;
        // Keeps the trace short: the first 140 calls, then every 240th, and each call with an
        // unusual status.
        if (n <= 140 || n % 240 == 0 ||
            (status != kCodecOk && status != kCodecNoOutput && status != kCodecNoInput))
            nx::print(stdout,
                      "Movie %#llx call %u fn=%#llx lr=%#llx status=%#x events=%#x pending=%u "
                      "ready=%u\n",
                      static_cast<unsigned long long>(object), n,
                      static_cast<unsigned long long>(pc),
                      static_cast<unsigned long long>(ctx->x[30]), status, c->events,
                      c->pending_count, c->ready_count);
    }
    uint64_t signal[4];
    uint32_t signals = 0;
    // The sinks are copied while the lock is held, as the codec may be released once it is free.
    for (uint32_t bit = 0; bit < 4; ++bit)
        if ((c->events >> bit & 1) && c->event_sinks[bit]) signal[signals++] = c->event_sinks[bit];
    c->events = 0;
    ctx->x[0] = status;
    // The game's event routine may call straight back into a codec.
    alignas(16) GuestContext copy;
    if (signals) std::memcpy(&copy, ctx, sizeof copy);
    // The lock must be free before the signals, or a call back into a codec on this thread would
    // deadlock.
    ReleaseSRWLockExclusive(&list_lock);
    for (uint32_t k = 0; k < signals; ++k) accessor(&copy, kSignalEvent, signal[k]);
    return 1;
}

} // namespace nx::movie
