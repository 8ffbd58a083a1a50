// audout:u and its audio output: buffers handed to the host voice or, in
// silent mode, released at once; the released list read back by the guest.
#include "nx/hle/audio_out.h"

#include "nx/core/hook_census.h"
#include "nx/core/quiet_read.h"
#include "nx/hle/ipc.h"
#include "nx/hle/ipc_guest_buffer.h"
#include "nx/hle/service_names.h"

#include <windows.h>

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace nx::hle {

namespace {

constexpr uint32_t kHostSampleRate = 48000;
constexpr uint32_t kDefaultChannels = 2;
constexpr uint32_t kPcm16 = 2;
constexpr uint32_t kVolumeOne = 0x3F800000; // 1.0f
constexpr uint32_t kNegativeZero = 0x80000000;
constexpr uint32_t kLargestFinite = 0x7F7FFFFF;
constexpr uint64_t kRecordBytes = 32;
// The last address at which a 32-byte record still ends at or below 0x8000000000.
constexpr uint64_t kHighestRecord = 0x7FFFFFFFE0;
constexpr uint64_t kLargestSampleData = 0x1000000; // 16 MiB
constexpr DWORD kSilentCollectSleepMs = 5;

// The game's buffer record, as it lies in guest memory.
struct AudioOutBuffer {
    uint64_t next;
    uint64_t sample_data;
    uint64_t capacity;
    uint64_t data_size;
};
// The record is copied from guest memory byte for byte, so size and offsets have to match the
// guest's layout exactly.
static_assert(sizeof(AudioOutBuffer) == kRecordBytes);
static_assert(offsetof(AudioOutBuffer, sample_data) == 8);
static_assert(offsetof(AudioOutBuffer, capacity) == 16);
static_assert(offsetof(AudioOutBuffer, data_size) == 24);

// appended counts buffers the guest has handed over and not yet collected, including those already
// released. Under lock, released_count <= appended <= kMaxAudioBuffers holds, and the difference
// is what is still waiting to be played. The atomics are read without the lock, because
// serve_output and the voice's callback run on their own.
struct AudioOutState {
    std::atomic<const AudioVoiceHooks*> hooks{nullptr};

    std::mutex open_lock; // the host voice's one-time open
    bool open_attempted = false;
    std::atomic<uint32_t> voice_channels{0}; // 0 until an open succeeded

    std::atomic<uint32_t> host_active{0};
    std::atomic<uint32_t> stopped{1};
    std::atomic<uint64_t> start_position{0};
    std::atomic<uint32_t> volume_bits{kVolumeOne};

    // The audio lock: the counts, the released list and event 104.
    std::mutex lock;
    uint32_t appended = 0;
    uint32_t released_count = 0;
    uint64_t released[kMaxAudioBuffers] = {};

    std::atomic<bool> warned_record{false};
    std::atomic<bool> warned_data{false};
    std::atomic<bool> warned_rejected{false};
};

AudioOutState& audio_out() {
    static AudioOutState state;
    return state;
}
const bool hooks_counted = nx::census::hook("nx/hle", "set_audio_voice_hooks", audio_out().hooks);

// The acquire pairs with the release store in set_audio_voice_hooks, so a caller that sees the
// table also sees the fields filled in before it was set. Null means no host audio.
const AudioVoiceHooks* voice() {
    return audio_out().hooks.load(std::memory_order_acquire);
}

bool host_active() {
    return audio_out().host_active.load(std::memory_order_acquire) != 0;
}

// Called with the audio lock held.
void release_locked(AudioOutState& state, uint64_t tag) {
    // Every released tag was appended and not yet collected, so the list has
    // room; the test only keeps a broken invariant from writing past it.
    if (state.released_count < kMaxAudioBuffers) state.released[state.released_count++] = tag;
    // Set while the audio lock is held, so it cannot slip between the empty test and the
    // ResetEvent in get_released_audio_out_buffers.
    if (void* event = ipc_host_event(kAudioBufferEvent)) SetEvent(event);
}

// Reached from the append call when a buffer is not played and from audio_buffer_done when it is.
// It takes the audio lock, so neither path may hold that lock already.
void release_now(uint64_t tag) {
    AudioOutState& state = audio_out();
    std::lock_guard<std::mutex> guard(state.lock);
    release_locked(state, tag);
}

template <typename... Args>
void warn_once(std::atomic<bool>& flag, const char* format, Args... args) {
    // The exchange lets just one caller through, even when several threads hit the same problem
    // together. Each cause has its own flag, so one warning does not silence another.
    if (flag.exchange(true, std::memory_order_relaxed)) return;
    nx::print(stderr, format, args...);
    std::fflush(stderr);
}

// The record the append names: the first A descriptor, or the first X
// descriptor when that one is empty.
GuestBuffer record_descriptor(const IpcMessage& q) {
    GuestBuffer record{};
    if (q.a_count > 0) record = q.a[0];
    if (record.size == 0 && q.x_count > 0) record = q.x[0];
    return record;
}

// Hands the buffer to the voice; false when it has to be released at once.
bool submit_to_voice(const IpcMessage& q, uint64_t tag) {
    AudioOutState& state = audio_out();
    const GuestBuffer descriptor = record_descriptor(q);
    AudioOutBuffer record{};
    // The size and address tests come before the read, so a missing descriptor, which leaves both
    // at zero, ends here as well. A false return is no error to the guest: the buffer is released
    // unplayed.
    if (descriptor.size < kRecordBytes || descriptor.address == 0 ||
        descriptor.address > kHighestRecord ||
        !read_guest_quietly(descriptor.address, &record, sizeof record)) {
        warn_once(state.warned_record,
                  "Audio output buffer descriptor is unreadable: address=%#llx length=%llu\n",
                  static_cast<unsigned long long>(descriptor.address),
                  static_cast<unsigned long long>(descriptor.size));
        return false;
    }
    const uint64_t size = record.data_size;
    // The upper bounds on the size come before the address test, which subtracts the size from the
    // limit so that address plus size cannot overflow. A record with 4096 bytes of data and a
    // capacity of 2048 is refused.
    if (size == 0 || size > record.capacity || size > kLargestSampleData ||
        record.sample_data == 0 || record.sample_data > kGuestAddressLimit - size ||
        !guest_range_readable(record.sample_data, size)) {
        warn_once(state.warned_data,
                  "Audio output sample data is unreadable: address=%#llx length=%llu "
                  "capacity=%llu\n",
                  static_cast<unsigned long long>(record.sample_data),
                  static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(record.capacity));
        return false;
    }
    const AudioVoiceHooks* hooks = voice();
    const void* samples = reinterpret_cast<const void*>(static_cast<uintptr_t>(record.sample_data));
    // The tag goes along as an opaque pointer-sized value and comes back through
    // audio_buffer_done. A return of 0 means the voice did not take the buffer, and the caller
    // then releases it.
    if (hooks == nullptr ||
        hooks->submit(static_cast<const int16_t*>(samples), size,
                      reinterpret_cast<void*>(static_cast<uintptr_t>(tag))) == 0) {
        warn_once(state.warned_rejected, "XAudio2 rejected %zu bytes of %u-channel PCM16\n",
                  static_cast<size_t>(size), state.voice_channels.load(std::memory_order_relaxed));
        return false;
    }
    return true;
}

// Counts the buffer, then plays it or releases it at once; both ways the guest gets success and
// finds the tag in the released list later. Fewer than two argument words cannot hold the 64-bit
// tag.
IpcStatus append_audio_out_buffer(IpcCall& call) {
    const IpcMessage& q = call.request;
    if (q.args_words < 2) return IpcStatus::Unhandled;
    AudioOutState& state = audio_out();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // A full queue is reported before anything is counted. Released buffers still take up room
        // until the guest collects them.
        if (state.appended >= kMaxAudioBuffers) {
            call.reply.plain(kResultAudioBufferQueueFull);
            return IpcStatus::Replied;
        }
        // Counted before the submit, because the voice may finish the buffer before submit
        // returns. Counting afterwards could let released_count exceed appended and make the
        // outstanding count wrap.
        ++state.appended;
    }
    const uint64_t tag = q.arg_u64(0);
    // The audio lock has been let go by now: release_now takes it, and so does a done callback
    // that arrives during the submit.
    if (!host_active() || !submit_to_voice(q, tag)) release_now(tag);
    call.reply.plain(0);
    return IpcStatus::Replied;
}

// Moves as many released tags as fit into the guest's buffer, oldest first, and frees their places
// in the queue.
IpcStatus get_released_audio_out_buffers(IpcCall& call) {
    const IpcMessage& q = call.request;
    if (q.b_count != 1) return IpcStatus::Unhandled;
    const GuestBuffer out = q.output_buffer();
    uint32_t count = 0;
    // An unwritable buffer yields a count of 0 with success and leaves the list as it was, so no
    // tag is lost.
    if (out.size != 0 && !guest_range_writable(out.address, out.size)) {
        call.reply.plain(0, &count, sizeof count);
        return IpcStatus::Replied;
    }
    AudioOutState& state = audio_out();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // Partial tags are not written. With five tags released, a 24-byte buffer takes three and
        // two stay; a 64-byte buffer takes all five and its last 24 bytes are zeroed.
        const uint64_t fits = out.size / sizeof(uint64_t);
        count = fits < state.released_count ? static_cast<uint32_t>(fits) : state.released_count;
        if (out.size != 0) {
            auto* bytes = static_cast<unsigned char*>(
                reinterpret_cast<void*>(static_cast<uintptr_t>(out.address)));
            std::memcpy(bytes, state.released, size_t{count} * sizeof(uint64_t));
            std::memset(bytes + size_t{count} * sizeof(uint64_t), 0,
                        static_cast<size_t>(out.size - uint64_t{count} * sizeof(uint64_t)));
        }
        // The remaining tags slide to the front, which keeps them in order for the next call.
        // memmove is needed because the two ranges can overlap.
        std::memmove(state.released, state.released + count,
                     (state.released_count - count) * sizeof(uint64_t));
        // Both counts drop by the same amount, so the number of outstanding buffers does not
        // change when the guest collects.
        state.released_count -= count;
        state.appended -= count;
        // The event stays set while tags remain, so a guest that took only part of them is woken
        // again.
        if (state.released_count == 0)
            if (void* event = ipc_host_event(kAudioBufferEvent)) ResetEvent(event);
    }
    call.reply.plain(0, &count, sizeof count);
    // A game that polls for released buffers would otherwise spin.
    if (!host_active() && count > 0) Sleep(kSilentCollectSleepMs);
    return IpcStatus::Replied;
}

// Both counts are read under one lock; read separately, a release in between could give a wrong
// difference.
uint32_t outstanding_buffers() {
    AudioOutState& state = audio_out();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.appended - state.released_count;
}

void reply_u32(IpcCall& call, uint32_t value) {
    call.reply.plain(0, &value, sizeof value);
}

// Compares bit patterns, in which non-negative finite floats run from 0 to 0x7F7FFFFF. Infinity
// and NaN lie above that and negative values have the top bit set, so 1.0 (0x3F800000) passes and
// -1.0 (0xBF800000) does not. Negative zero is let in as the one exception.
bool volume_accepted(uint32_t bits) {
    return bits <= kLargestFinite || bits == kNegativeZero;
}

// Runs the commands of an opened output. When host is false the state still changes and replies
// are still sent, but the hooks are left alone, so a guest sees a working device in silent mode.
IpcStatus serve_output(IpcCall& call) {
    const IpcMessage& q = call.request;
    AudioOutState& state = audio_out();
    const AudioVoiceHooks* hooks = voice();
    const bool host = host_active() && hooks != nullptr;
    switch (q.command) {
    case 0:
        reply_u32(call, state.stopped.load(std::memory_order_acquire));
        return IpcStatus::Replied;
    case 1: // start
        // The exchange makes a repeated start harmless: the voice is touched just on the change
        // from stopped to started. The position is saved before the voice runs, so playback is
        // counted from zero.
        if (state.stopped.exchange(0, std::memory_order_acq_rel) != 0 && host) {
            state.start_position.store(hooks->samples_played(), std::memory_order_release);
            hooks->set_running(1);
        }
        call.reply.plain(0);
        return IpcStatus::Replied;
    case 2: // stop
        // Acts on the change to stopped alone. No audio lock is held around the flush, so buffers
        // handed back during it can be released.
        if (state.stopped.exchange(1, std::memory_order_acq_rel) == 0 && host) {
            hooks->set_running(0);
            hooks->flush();
        }
        call.reply.plain(0);
        return IpcStatus::Replied;
    case 3:
    case 7:
        return append_audio_out_buffer(call);
    case 4:
        call.reply.copy_handle(kAudioBufferEvent);
        return IpcStatus::Replied;
    case 5:
    case 8:
        return get_released_audio_out_buffers(call);
    case 9:
        reply_u32(call, outstanding_buffers());
        return IpcStatus::Replied;
    case 10: {
        uint64_t played = 0;
        // Samples since the last start: 48000 at the start and 72000 now give 24000. A counter at
        // or below the start gives 0 instead of wrapping, and a stopped or silent output also
        // reports 0.
        if (host && state.stopped.load(std::memory_order_acquire) == 0) {
            const uint64_t now = hooks->samples_played();
            const uint64_t start = state.start_position.load(std::memory_order_acquire);
            played = now > start ? now - start : 0;
        }
        call.reply.plain(0, &played, sizeof played);
        return IpcStatus::Replied;
    }
    case 11: {
        uint32_t flushed = 0;
        // Flushes when the output is running and something is still outstanding; otherwise the
        // reply is 0 and the voice is not interrupted. The voice is paused around the flush and
        // then resumed, so the output stays started.
        if (host && state.stopped.load(std::memory_order_acquire) == 0 &&
            outstanding_buffers() > 0) {
            hooks->set_running(0);
            flushed = hooks->flush() != 0 ? 1 : 0;
            hooks->set_running(1);
        }
        reply_u32(call, flushed);
        return IpcStatus::Replied;
    }
    case 12: {
        const uint32_t bits = q.arg_u32(0);
        // A refused volume keeps the old one and still gets a success reply. In silent mode an
        // accepted volume is stored for command 13 to read back.
        if (volume_accepted(bits)) {
            state.volume_bits.store(bits, std::memory_order_release);
            if (host) {
                float volume = 0;
                std::memcpy(&volume, &bits, sizeof volume);
                hooks->set_volume(volume);
            }
        }
        reply_u32(call, 0);
        return IpcStatus::Replied;
    }
    case 13:
        reply_u32(call, state.volume_bits.load(std::memory_order_acquire));
        return IpcStatus::Replied;
    default:
        return IpcStatus::Unhandled;
    }
}

// Replies with the rate and channel count after defaults, even when the host cannot play them; in
// that case the output runs silently. Each open returns the same kAudioOutput handle.
IpcStatus open_audio_out(IpcCall& call) {
    const IpcMessage& q = call.request;
    // The name takes six bytes with its terminator, hence the test for more than 5. If the buffer
    // cannot be written, the name is skipped and the open goes on.
    if (q.b_count == 1 && q.b[0].size > 5) {
        static constexpr char kName[] = "Audio";
        if (guest_range_writable(q.b[0].address, sizeof kName))
            std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(q.b[0].address)), kName,
                        sizeof kName);
    }
    uint32_t rate = q.arg_u32(0);
    uint32_t channels = 0;
    // The channel count is a 16-bit value at byte 4, read just when the arguments reach that far.
    // Left at 0, it becomes two channels below.
    if (q.arg_bytes() >= 6) {
        uint16_t requested = 0;
        q.copy_args(4, &requested, sizeof requested);
        channels = requested;
    }
    if (rate == 0) rate = kHostSampleRate;
    if (channels == 0) channels = kDefaultChannels;
    IpcReply& r = call.reply;
    r.clear();
    r.set(1, 0x8000000C);
    r.set(2, kMoveOneHandle);
    r.set(3, kAudioOutput);
    r.set(4, kCmifOutputMagic);
    r.set(8, rate);
    r.set(9, channels);
    r.set(10, kPcm16);
    r.set(11, 1); // stopped
    nx::audio_out_initialize(rate, channels);
    return IpcStatus::Replied;
}

} // namespace

// The pointer is stored, not the table, so the table must stay alive while it is set. It has to be
// in place before the first open the host can play, because audio_out_initialize tries the voice
// once.
void set_audio_voice_hooks(const AudioVoiceHooks* hooks) {
    audio_out().hooks.store(hooks, std::memory_order_release);
}

IpcStatus serve_audio_out(IpcCall& call) {
    if (call.request.domain) return IpcStatus::Unhandled;
    if (call.service == kAudioOutput) return serve_output(call);
    if (call.service == kAudoutU && (call.request.command == 1 || call.request.command == 3))
        return open_audio_out(call);
    return IpcStatus::Unhandled;
}

} // namespace nx::hle

namespace nx {

// Picks host or silent mode for an open and leaves the output stopped. Other rates or channel
// counts go to silent mode without using up the single attempt to open the voice.
void audio_out_initialize(uint32_t sample_rate, uint32_t channels) {
    hle::AudioOutState& state = hle::audio_out();
    const bool host_capable =
        sample_rate == hle::kHostSampleRate && (channels == 2 || channels == 6);
    if (host_capable) {
        std::lock_guard<std::mutex> guard(state.open_lock);
        if (!state.open_attempted) {
            // Marked before the outcome is known, so a failed open is not tried again. open_lock
            // keeps two opens from both reaching the hook.
            state.open_attempted = true;
            const hle::AudioVoiceHooks* hooks = hle::voice();
            if (hooks != nullptr && hooks->open(&audio_buffer_done, channels) != 0) {
                state.voice_channels.store(channels, std::memory_order_release);
                hooks->set_running(0);
            }
        }
    }
    // The voice keeps the channel count of its first successful open. After a 2-channel open, a
    // 6-channel one is silent and a later 2-channel one is active again. A voice that did not open
    // leaves 0 here, which matches neither 2 nor 6.
    const bool active =
        host_capable && channels == state.voice_channels.load(std::memory_order_acquire);
    state.host_active.store(active ? 1 : 0, std::memory_order_release);
    state.stopped.store(1, std::memory_order_release);
    nx::print(stdout, "Audio output initialized %s (%u Hz, %u channels, PCM16)\n",
              active ? "with host audio" : "in silent mode", sample_rate, channels);
    std::fflush(stdout);
}

// The voice's completion callback. The pointer is the tag given to submit and is turned back into
// a number, not dereferenced.
void audio_buffer_done(void* tag) {
    hle::release_now(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag)));
}

// The hooks stay set, while clearing open_attempted makes the next suitable open call them again.
// Old tags may stay in the released array, since released_count decides what is valid.
void reset_audio_out_for_testing() {
    hle::AudioOutState& state = hle::audio_out();
    {
        std::lock_guard<std::mutex> guard(state.open_lock);
        state.open_attempted = false;
        state.voice_channels.store(0, std::memory_order_release);
    }
    state.host_active.store(0);
    state.stopped.store(1);
    state.start_position.store(0);
    state.volume_bits.store(hle::kVolumeOne);
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.appended = 0;
        state.released_count = 0;
        if (void* event = hle::ipc_host_event(hle::kAudioBufferEvent)) ResetEvent(event);
    }
    state.warned_record.store(false);
    state.warned_data.store(false);
    state.warned_rejected.store(false);
}

} // namespace nx
