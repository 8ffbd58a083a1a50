// The deferral ring: one producer (the deferring thread) writes call records
// into a 32 MiB region; one executor at a time (the recorder, or a draining
// producer) runs them in order and moves the read position past them.
//
// Plain C++ with no system header, so the same code runs in the program, in
// tests with a region and a wait/wake seam of their own, and natively under
// the thread sanitizer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nx::vkdefer {

inline constexpr uint64_t kRingBytes = 0x2000000; // 32 MiB
inline constexpr uint64_t kRingMask = kRingBytes - 1;
inline constexpr uint32_t kRecordAlignment = 16;
// Records committed before the producer hands them to the executor, and
// records an executor runs before it gives their space back.
inline constexpr uint32_t kPublishBatch = 32;
inline constexpr uint32_t kReadPosBatch = 32;
// The recorder's timed wait: the longest a record published below the wake
// threshold waits for a sleeping recorder.
inline constexpr uint32_t kRecorderSleepMs = 2;

// Runs one record: the payload's address and the record's ring offset.
using ReplayThunk = void (*)(void* payload, uint32_t offset);

// The first 16 bytes of every record. A null thunk marks a filler, which
// closes the end of the region and is skipped without a call.
struct RecordHeader {
    ReplayThunk thunk;
    uint32_t size; // the whole record, header included; a multiple of 16
    uint32_t zero;
};
static_assert(sizeof(RecordHeader) == 16);
static_assert(offsetof(RecordHeader, size) == 8);
static_assert(offsetof(RecordHeader, zero) == 12);

// What the switches decide, fixed when a ring is made so that the producer
// and the recorder can never see two different values.
struct RingSettings {
    // Bytes of publications before one wakes a sleeping recorder; 0 wakes it
    // at every publication.
    uint64_t wake_threshold = 16384;
    // Readings of the published position before the idle recorder sleeps;
    // 0 or less sleeps at once.
    int32_t spin_count = 256;
    // A drain may run the records itself while the recorder sleeps.
    bool caller_executes = true;
};

// The idle recorder's spin: an idle recorder that every publication wakes
// spins longer, since the wake-ups it would otherwise sleep through are then
// the common case.
inline constexpr int32_t kSpinWhenEveryPublicationWakes = 50000;
inline int32_t recorder_spin_count_for(const RingSettings& settings) {
    return settings.wake_threshold == 0 ? kSpinWhenEveryPublicationWakes : settings.spin_count;
}

// The system calls and the clock, so that tests count wakes and waits and
// run the ring without the real ones.
struct RingSeam {
    void* context = nullptr;
    // Wakes every thread waiting on `word`.
    void (*wake)(void* context, const std::atomic<uint64_t>* word) = nullptr;
    // Waits until `word` no longer holds `seen`, a wake, or `timeout_ms`;
    // may return early.
    void (*wait)(void* context, const std::atomic<uint64_t>* word, uint64_t seen,
                 uint32_t timeout_ms) = nullptr;
    // One turn of a busy wait.
    void (*pause)(void* context) = nullptr;
    // The time-stamp counter.
    uint64_t (*ticks)(void* context) = nullptr;
};

// Where a reserved record goes.
struct Reservation {
    std::byte* record; // base + offset
    uint32_t offset;   // ring offset of the record
    uint64_t end;      // position just past it, to commit
};

// A counter with one writing thread that others may read at any time.
inline void count_up(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The ring and the layer's counters. Positions count bytes since the ring was
// made and never wrap; a position's ring offset is position & kRingMask.
// Invariants: read_pos <= published_pos <= write_pos, and write_pos -
// read_pos <= kRingBytes.
struct alignas(64) DeferralRing {
    DeferralRing(std::byte* region, const RingSettings& settings, const RingSeam& seam,
                 uint64_t start_position = 0);
    DeferralRing(const DeferralRing&) = delete;
    DeferralRing& operator=(const DeferralRing&) = delete;

    // --- producer (the deferring thread) ---

    // Room for a record of `size` bytes (a multiple of 16, at most
    // kRingBytes). May close the end of the region with a filler, and waits
    // while the executor has not freed the space.
    Reservation reserve(uint32_t size) {
        uint64_t p = write_pos;
        uint32_t o = static_cast<uint32_t>(p & kRingMask);
        if (o + uint64_t{size} > kRingBytes) [[unlikely]] {
            p = wrap(p, o);
            o = 0;
        }
        const uint64_t e = p + size;
        if (e - read_pos_cache > kRingBytes) [[unlikely]]
            wait_for_space(e);
        return {base + o, o, e};
    }

    // The record reserved up to `end` is written: it becomes pending, and
    // every 32nd one since the last publication publishes.
    void commit(uint64_t end) {
        write_pos = end;
        count_up(deferred_count);
        if (++pending_records == kPublishBatch) publish();
    }

    // Hands every committed record to the executor, waking a sleeping
    // recorder once enough bytes have gathered since it was last woken.
    void publish();
    // Publishes what is unpublished and wakes the recorder unconditionally.
    void publish_and_wake() {
        if (pending_records != 0) {
            pending_records = 0;
            published_pos.exchange(write_pos, std::memory_order_seq_cst);
            wake_recorder();
            wake_mark = write_pos;
        } else {
            wake_recorder();
        }
    }
    // Of two threads that race to wake it, only one makes the system call.
    void wake_recorder() {
        if (recorder_sleeping.load(std::memory_order_seq_cst) != 0 &&
            recorder_sleeping.exchange(0, std::memory_order_seq_cst) == 1) {
            wake_count.fetch_add(1, std::memory_order_relaxed);
            seam.wake(seam.context, &published_pos);
        }
    }
    // Records written but not yet executed, published or not.
    bool pending() const { return read_pos.load(std::memory_order_acquire) != write_pos; }
    // Returns once every record committed before the call has run: on this
    // thread while the recorder sleeps (when the settings allow), else by
    // waiting for the recorder.
    void drain();

    // --- executor ---

    // One turn of the recorder: waits for records published past `seen`,
    // runs them under the executor lock and answers the position it ran to.
    uint64_t recorder_iteration(uint64_t seen);
    // The recorder's whole life.
    [[noreturn]] void run_recorder();

    // Where a recorder begins: nothing before the start position exists.
    uint64_t start_position() const { return start_; }
    int32_t recorder_spin_count() const { return spin_count_; }
    uint64_t wake_threshold_bytes() const { return wake_threshold; }

    // --- state ---

    std::byte* const base;
    const RingSeam seam;
    const uint64_t wake_threshold;

    // The producer's own words.
    uint64_t write_pos;
    uint64_t wake_mark;
    uint64_t read_pos_cache;
    uint32_t pending_records = 0;
    uint64_t ring_wait_ticks = 0;
    uint64_t drain_wait_ticks = 0;
    uint64_t submit_count = 0;
    std::atomic<uint64_t> deferred_count{0};
    std::atomic<uint64_t> drain_count{0};
    std::atomic<uint64_t> fallback_count{0};
    // Wakes that made the system call; each costs far more than a record, so
    // the wake threshold is judged by how many there are per byte deferred.
    std::atomic<uint64_t> wake_count{0};

    // Written by the executor, read by the producer.
    alignas(64) std::atomic<uint64_t> read_pos;
    std::atomic<uint64_t> recorder_ticks{0};
    // The word the idle recorder polls and waits on.
    alignas(64) std::atomic<uint64_t> published_pos;
    // 1 while the recorder is in, or about to enter, its timed wait.
    alignas(64) std::atomic<uint32_t> recorder_sleeping{0};
    // 0 free, 1 the recorder executes, 2 a draining producer executes.
    alignas(64) std::atomic<uint32_t> executor_lock{0};

private:
    [[gnu::noinline]] uint64_t wrap(uint64_t p, uint32_t offset);
    [[gnu::noinline]] void wait_for_space(uint64_t end);
    void wait_for_work(uint64_t seen);
    // Runs the record at position `r` and answers the next record's position.
    uint64_t execute_record(uint64_t r) {
        const uint32_t o = static_cast<uint32_t>(r & kRingMask);
        RecordHeader header;
        std::memcpy(&header, base + o, sizeof header);
        if (header.thunk) header.thunk(base + o + sizeof header, o);
        return r + header.size;
    }
    void pause() { seam.pause(seam.context); }

    const uint64_t start_;
    const int32_t spin_count_;
    // Caller-executes drains need both the switch and a non-zero threshold.
    const bool drain_executes_;
};

} // namespace nx::vkdefer
