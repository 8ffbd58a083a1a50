#include "nx/vkdefer/ring.h"

namespace nx::vkdefer {

DeferralRing::DeferralRing(std::byte* region, const RingSettings& settings, const RingSeam& s,
                           uint64_t start_position)
    : base(region), seam(s), wake_threshold(settings.wake_threshold), write_pos(start_position),
      wake_mark(start_position), read_pos_cache(start_position), read_pos(start_position),
      published_pos(start_position), start_(start_position),
      spin_count_(recorder_spin_count_for(settings)),
      drain_executes_(settings.caller_executes && settings.wake_threshold != 0) {}

void DeferralRing::publish() {
    if (pending_records == 0) return;
    pending_records = 0;
    // Full barrier after the record bytes, and the first half of the sleeping
    // handshake: the recorder either sees this position or is seen asleep.
    published_pos.exchange(write_pos, std::memory_order_seq_cst);
    if (wake_threshold == 0) {
        wake_recorder();
        wake_mark = write_pos;
        return;
    }
    if (recorder_sleeping.load(std::memory_order_seq_cst) == 0) {
        wake_mark = write_pos;
        return;
    }
    // A sleeping recorder wakes by itself within its timed wait; a system
    // call for every small publication would cost more than that wait.
    if (write_pos - wake_mark < wake_threshold) return;
    wake_recorder();
    wake_mark = write_pos;
}

uint64_t DeferralRing::wrap(uint64_t p, uint32_t offset) {
    publish_and_wake();
    const uint64_t gap = kRingBytes - offset;
    const uint64_t next_lap = p + gap;
    // The filler overwrites the tail of the previous lap: it may go there
    // only once the executor is past it.
    uint64_t read = read_pos.load(std::memory_order_acquire);
    while (next_lap - read > kRingBytes) {
        pause();
        read = read_pos.load(std::memory_order_acquire);
    }
    read_pos_cache = read;
    const RecordHeader filler{nullptr, static_cast<uint32_t>(gap), 0};
    std::memcpy(base + offset, &filler, sizeof filler);
    return next_lap;
}

void DeferralRing::wait_for_space(uint64_t end) {
    read_pos_cache = read_pos.load(std::memory_order_acquire);
    if (end - read_pos_cache <= kRingBytes) return;
    publish_and_wake();
    const uint64_t t0 = seam.ticks(seam.context);
    while (end - read_pos_cache > kRingBytes) {
        pause();
        read_pos_cache = read_pos.load(std::memory_order_acquire);
    }
    ring_wait_ticks += seam.ticks(seam.context) - t0;
}

void DeferralRing::drain() {
    count_up(drain_count);
    const uint64_t target = write_pos;
    if (drain_executes_) {
        // Published without a wake: if the recorder sleeps, this thread runs
        // the records itself rather than wait for the recorder to wake.
        if (pending_records != 0) {
            pending_records = 0;
            published_pos.exchange(write_pos, std::memory_order_seq_cst);
        }
        if (read_pos.load(std::memory_order_acquire) == target) return;
        uint32_t free_lock = 0;
        if (recorder_sleeping.load(std::memory_order_seq_cst) != 0 &&
            executor_lock.compare_exchange_strong(free_lock, 2, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
            uint64_t r = read_pos.load(std::memory_order_acquire);
            while (r != target) r = execute_record(r);
            read_pos.store(target, std::memory_order_release);
            executor_lock.store(0, std::memory_order_release);
            wake_mark = write_pos;
            return;
        }
    }
    publish_and_wake();
    const uint64_t t0 = seam.ticks(seam.context);
    while (read_pos.load(std::memory_order_acquire) != target) pause();
    drain_wait_ticks += seam.ticks(seam.context) - t0;
}

void DeferralRing::wait_for_work(uint64_t seen) {
    for (int32_t i = 0; i < spin_count_; ++i) {
        if (published_pos.load(std::memory_order_acquire) != seen) return;
        pause();
    }
    for (;;) {
        // Second half of the handshake: the flag is up before the position
        // is read again, so a publication after this read sees the flag.
        recorder_sleeping.exchange(1, std::memory_order_seq_cst);
        if (published_pos.load(std::memory_order_seq_cst) == seen)
            seam.wait(seam.context, &published_pos, seen, kRecorderSleepMs);
        recorder_sleeping.store(0, std::memory_order_seq_cst);
        if (published_pos.load(std::memory_order_acquire) != seen) return;
    }
}

uint64_t DeferralRing::recorder_iteration(uint64_t seen) {
    if (published_pos.load(std::memory_order_acquire) == seen) wait_for_work(seen);
    uint32_t free_lock = 0;
    while (!executor_lock.compare_exchange_weak(free_lock, 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
        free_lock = 0;
        pause();
    }
    // A draining producer may have run records since `seen`: start where the
    // last executor stopped.
    uint64_t r = read_pos.load(std::memory_order_acquire);
    const uint64_t end = published_pos.load(std::memory_order_acquire);
    const uint64_t t0 = seam.ticks(seam.context);
    uint32_t run = 0;
    while (r != end) {
        r = execute_record(r);
        // Space goes back during a long batch, so the producer need not wait
        // for all of it.
        if (++run == kReadPosBatch) {
            run = 0;
            read_pos.store(r, std::memory_order_release);
        }
    }
    read_pos.store(r, std::memory_order_release);
    executor_lock.store(0, std::memory_order_release);
    count_up(recorder_ticks, seam.ticks(seam.context) - t0);
    return end;
}

void DeferralRing::run_recorder() {
    uint64_t seen = start_;
    for (;;) seen = recorder_iteration(seen);
}

} // namespace nx::vkdefer
