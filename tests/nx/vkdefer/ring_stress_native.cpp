// The deferral ring built natively (tools/sanitize-vkdefer-ring) under the
// thread sanitizer: a producer defers records of random sizes with sequence
// numbers and drains at random points while a recorder thread runs the ring;
// random sleeps on both sides put publications and drains at every step of
// the recorder's sleeping handshake. Each record must run once, in order,
// and intact; the sanitizer must stay silent.
//
// usage: vkdefer_ring_stress RECORDS_PER_ROUND
#include "nx/vkdefer/ring.h"
#include "nx/vkdefer/ring_settings.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>

#include <immintrin.h>
#include <x86intrin.h>

namespace {

using nx::vkdefer::DeferralRing;
using nx::vkdefer::RecordHeader;
using nx::vkdefer::RingSeam;

// Each thread draws its own sleeps.
thread_local std::minstd_rand sleep_random{std::random_device{}()};
static_assert(std::is_trivially_destructible_v<decltype(sleep_random)>);

void maybe_sleep(unsigned one_in, unsigned max_us) {
    if (sleep_random() % one_in == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(sleep_random() % (max_us + 1)));
}

// The futex sees the low half of the 64-bit word; a wait that returns early
// or sleeps less is allowed, a late one only costs time.
void futex_wake(void*, const std::atomic<uint64_t>* word) {
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX,
            nullptr, nullptr, 0);
}

void futex_wait(void*, const std::atomic<uint64_t>* word, uint64_t seen, uint32_t timeout_ms) {
    // Now and then a wait that ignores wakes and sleeps its whole time.
    if (sleep_random() % 16 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    timespec timeout{0, static_cast<long>(timeout_ms) * 1000000};
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(word), FUTEX_WAIT_PRIVATE,
            static_cast<uint32_t>(seen), &timeout, nullptr, 0);
}

void cpu_pause(void*) {
    _mm_pause();
}

uint64_t time_stamp(void*) {
    return __rdtsc();
}

struct Tally {
    uint64_t next_seq = 0;
    uint64_t out_of_order = 0;
    uint64_t damaged = 0;
    uint64_t on_recorder = 0;
    uint64_t on_producer = 0;
};
Tally tally;
std::thread::id producer_id;

uint64_t word_for(uint64_t seq, uint32_t i) {
    return (seq * 0x9E3779B97F4A7C15ull) ^ (uint64_t{i} << 40) ^ i;
}

void checking_thunk(void* payload, uint32_t) {
    const auto* bytes = static_cast<const std::byte*>(payload);
    uint64_t seq;
    uint32_t words;
    std::memcpy(&seq, bytes, 8);
    std::memcpy(&words, bytes + 8, 4);
    if (seq != tally.next_seq) ++tally.out_of_order;
    tally.next_seq = seq + 1;
    for (uint32_t i = 0; i < words; ++i) {
        uint64_t w;
        std::memcpy(&w, bytes + 16 + 8 * i, 8);
        if (w != word_for(seq, i)) {
            ++tally.damaged;
            break;
        }
    }
    if (std::this_thread::get_id() == producer_id)
        ++tally.on_producer;
    else
        ++tally.on_recorder;
    maybe_sleep(4096, 300);
}

void stop_thunk(void*, uint32_t) {}

void defer(DeferralRing& ring, uint32_t size, uint64_t seq) {
    const nx::vkdefer::Reservation r = ring.reserve(size);
    const RecordHeader header{checking_thunk, size, 0};
    std::memcpy(r.record, &header, sizeof header);
    // Large records carry only their first words: enough to show an early
    // overwrite without making the round slow.
    const uint32_t words = std::min<uint32_t>((size - 32) / 8, 64);
    std::memcpy(r.record + 16, &seq, 8);
    std::memcpy(r.record + 24, &words, 4);
    for (uint32_t i = 0; i < words; ++i) {
        const uint64_t w = word_for(seq, i);
        std::memcpy(r.record + 32 + 8 * i, &w, 8);
    }
    ring.commit(r.end);
}

struct Round {
    const char* name;
    nx::vkdefer::RingSwitchText text;
    uint64_t start;
};

bool run_round(const Round& round, std::byte* region, uint64_t records) {
    tally.next_seq = 0;
    tally.out_of_order = tally.damaged = tally.on_recorder = tally.on_producer = 0;
    const RingSeam seam{nullptr, futex_wake, futex_wait, cpu_pause, time_stamp};
    DeferralRing ring(region, nx::vkdefer::ring_settings_from(round.text), seam, round.start);
    std::atomic<bool> stop{false};
    std::thread recorder([&] {
        uint64_t seen = ring.start_position();
        while (!stop.load()) {
            seen = ring.recorder_iteration(seen);
            maybe_sleep(64, 2500);
        }
    });

    std::mt19937_64 random(records ^ round.start);
    uint64_t seq = 0;
    uint64_t drains = 0;
    bool drained_in_order = true;
    while (seq < records) {
        // Now and then a long run, which gets the producer a whole ring ahead.
        const uint64_t longest = random() % 8 == 0 ? 20000 : 2000;
        const uint64_t run = std::min<uint64_t>(1 + random() % longest, records - seq);
        for (uint64_t i = 0; i < run; ++i) {
            // Mostly the sizes deferring kinds have; now and then a large one,
            // which wraps the ring and fills it.
            const uint32_t size = random() % 64 == 0
                                      ? static_cast<uint32_t>(16 * (1 + random() % 131072))
                                      : static_cast<uint32_t>(16 * (2 + random() % 108));
            defer(ring, size, seq++);
            maybe_sleep(8192, 3000);
        }
        maybe_sleep(8, 2500);
        ring.drain();
        ++drains;
        if (tally.next_seq != seq || ring.pending()) drained_in_order = false;
    }
    const bool ok = drained_in_order && tally.next_seq == records && tally.out_of_order == 0 &&
                    tally.damaged == 0;
    // The recorder may stop before it runs this one.
    stop.store(true);
    const nx::vkdefer::Reservation r = ring.reserve(16);
    const RecordHeader last{stop_thunk, 16, 0};
    std::memcpy(r.record, &last, sizeof last);
    ring.commit(r.end);
    ring.publish_and_wake();
    recorder.join();

    std::printf("%s %s: %llu records (%llu on the recorder, %llu on the producer), %llu drains, "
                "%llu bytes, ring waits %s\n",
                ok ? "ok" : "FAILED", round.name, static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(tally.on_recorder),
                static_cast<unsigned long long>(tally.on_producer),
                static_cast<unsigned long long>(drains),
                static_cast<unsigned long long>(ring.write_pos - round.start),
                ring.ring_wait_ticks ? "yes" : "no");
    if (!ok)
        std::printf("  drained in order %d, next %llu, out of order %llu, damaged %llu\n",
                    drained_in_order, static_cast<unsigned long long>(tally.next_seq),
                    static_cast<unsigned long long>(tally.out_of_order),
                    static_cast<unsigned long long>(tally.damaged));
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RECORDS_PER_ROUND\n", argv[0]);
        return 2;
    }
    const uint64_t records = std::strtoull(argv[1], nullptr, 10);
    producer_id = std::this_thread::get_id();
    std::unique_ptr<std::byte[]> region(new std::byte[nx::vkdefer::kRingBytes]);
    const std::optional<std::string> unset;
    const Round rounds[] = {
        {"defaults", {unset, unset, unset}, 0},
        {"every publication wakes (163=0)", {std::string("0"), unset, unset}, 0x1FFF000},
        {"drains wait (164=0)", {unset, unset, std::string("0")}, 0x7FFFFF0},
        {"no spin, small threshold (163=1, 163S=0)",
         {std::string("1"), std::string("0"), unset},
         0x30},
        {"never woken by publications (163=-1)", {std::string("-1"), unset, unset}, 0x1000},
    };
    bool ok = true;
    for (const Round& round : rounds) ok = run_round(round, region.get(), records) && ok;
    return ok ? 0 : 1;
}
