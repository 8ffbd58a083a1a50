// The deferral ring's costs against baselines measured in the same run:
// - the executor running 32-byte records into a no-op thunk, per record
//   against a direct call of the no-op, and in bytes per second against a
//   memcpy of the same bytes;
// - the producer's reserve and commit of such a record, and the whole road
//   through a real recorder thread, against the same direct call;
// - a drain after 32 records with the recorder asleep (the drain runs them)
//   and awake (it waits for the recorder), against a drain with nothing
//   pending.
#include "bench/bench_clock.h"
#include "nx/vkdefer/ring.h"
#include "nx/vkdefer/system_seam.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

using nx::bench::now_ns;
using nx::vkdefer::DeferralRing;
using nx::vkdefer::RecordHeader;
using nx::vkdefer::RingSettings;

constexpr uint32_t kRecordBytes = 32;
constexpr uint64_t kRecords = 1'000'000; // 32 MB: as many as one lap holds
constexpr int kRepeats = 7;

[[gnu::noinline]] void noop_thunk(void*, uint32_t) {
    asm volatile("");
}

constexpr RecordHeader kNoopHeader{noop_thunk, kRecordBytes, 0};

// Best of the repeats: the figure least disturbed by the rest of the machine.
template <typename F> double best_ns(F&& run) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < kRepeats; ++i) best = std::min(best, run());
    return best;
}

struct Region {
    std::byte* bytes = static_cast<std::byte*>(
        VirtualAlloc(nullptr, nx::vkdefer::kRingBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ~Region() { VirtualFree(bytes, 0, MEM_RELEASE); }
};

inline void defer_noop(DeferralRing& ring, uint64_t value) {
    const nx::vkdefer::Reservation r = ring.reserve(kRecordBytes);
    std::memcpy(r.record, &kNoopHeader, sizeof kNoopHeader);
    std::memcpy(r.record + 16, &value, sizeof value);
    ring.commit(r.end);
}

// A recorder thread over a ring of the benchmark's own, stopped by one last
// published record after its stop flag.
class Recorder {
public:
    explicit Recorder(DeferralRing& ring) : ring_(ring) {
        thread_ = std::thread([this] {
            uint64_t seen = ring_.start_position();
            while (!stop_.load(std::memory_order_acquire)) seen = ring_.recorder_iteration(seen);
        });
    }
    ~Recorder() {
        stop_.store(true, std::memory_order_release);
        defer_noop(ring_, 0);
        ring_.publish_and_wake();
        thread_.join();
    }

private:
    DeferralRing& ring_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double direct_call_ns() {
    void (*volatile fn)(void*, uint32_t) = noop_thunk;
    uint64_t payload = 0;
    return best_ns([&] {
               const double t0 = now_ns();
               for (uint64_t i = 0; i < kRecords; ++i) fn(&payload, 0);
               return now_ns() - t0;
           }) /
           kRecords;
}

// The executor alone: a lap of published records run in one batch on this
// thread.
double execute_ns(Region& region) {
    return best_ns([&] {
               DeferralRing ring(region.bytes, RingSettings{}, nx::vkdefer::system_seam());
               for (uint64_t i = 0; i < kRecords; ++i) defer_noop(ring, i);
               ring.publish();
               const double t0 = now_ns();
               ring.recorder_iteration(0);
               return now_ns() - t0;
           }) /
           kRecords;
}

double memcpy_ns(Region& region) {
    std::vector<std::byte> target(kRecords * kRecordBytes);
    return best_ns([&] {
        const double t0 = now_ns();
        std::memcpy(target.data(), region.bytes, target.size());
        asm volatile("" : : "r"(target.data()) : "memory");
        return now_ns() - t0;
    });
}

// The producer alone: reserve, the header and payload stores, commit.
double produce_ns(Region& region) {
    return best_ns([&] {
               DeferralRing ring(region.bytes, RingSettings{}, nx::vkdefer::system_seam());
               const double t0 = now_ns();
               for (uint64_t i = 0; i < kRecords; ++i) defer_noop(ring, i);
               return now_ns() - t0;
           }) /
           kRecords;
}

// The whole road: records deferred on this thread and run by a recorder
// thread, up to a final drain.
double through_recorder_ns(Region& region) {
    return best_ns([&] {
               DeferralRing ring(region.bytes, RingSettings{}, nx::vkdefer::system_seam());
               Recorder recorder(ring);
               const double t0 = now_ns();
               for (uint64_t i = 0; i < 4 * kRecords; ++i) defer_noop(ring, i);
               ring.drain();
               return now_ns() - t0;
           }) /
           (4 * kRecords);
}

// 32 records and a drain, over and over, with a recorder thread of the given
// settings; `deferred` 0 times the drain with nothing pending.
double drain_ns(Region& region, const RingSettings& settings, int deferred) {
    constexpr int kRounds = 20000;
    DeferralRing ring(region.bytes, settings, nx::vkdefer::system_seam());
    Recorder recorder(ring);
    // Let an idle recorder reach its sleep.
    Sleep(10);
    return best_ns([&] {
               const double t0 = now_ns();
               for (int round = 0; round < kRounds; ++round) {
                   for (int i = 0; i < deferred; ++i) defer_noop(ring, i);
                   ring.drain();
               }
               return now_ns() - t0;
           }) /
           kRounds;
}

} // namespace

int main() {
    Region region;
    if (!region.bytes) {
        std::fprintf(stderr, "drain bench: no 32 MiB region\n");
        return 1;
    }
    const double direct = direct_call_ns();
    const double execute = execute_ns(region);
    const double copy = memcpy_ns(region);
    const double produce = produce_ns(region);
    const double road = through_recorder_ns(region);
    const double bytes = double(kRecords) * kRecordBytes;
    std::printf("32-byte records, %llu per run, best of %d runs:\n",
                static_cast<unsigned long long>(kRecords), kRepeats);
    std::printf("  executed into a no-op thunk: %.2fx a direct call of it (%.2f vs %.2f ns); "
                "%.1f M records/s\n",
                execute / direct, execute, direct, 1e3 / execute);
    std::printf(
        "  executed bytes: %.2fx the rate of memcpy of the same bytes (%.0f vs %.0f MB/s)\n",
        (bytes / (execute * kRecords)) / (bytes / copy), bytes / (execute * kRecords) * 1e3,
        bytes / copy * 1e3);
    std::printf("  reserved and committed: %.2fx a direct call (%.2f ns)\n", produce / direct,
                produce);
    std::printf("  deferred and run by a recorder thread: %.2fx a direct call (%.2f ns); "
                "%.1f M records/s\n",
                road / direct, road, 1e3 / road);

    RingSettings asleep; // the default: a drain runs the records while it sleeps
    RingSettings awake;
    awake.spin_count = std::numeric_limits<int32_t>::max();
    const double empty = drain_ns(region, asleep, 0);
    const double drain_asleep = drain_ns(region, asleep, 32);
    const double drain_awake = drain_ns(region, awake, 32);
    std::printf("32 records then a drain, against a drain with nothing pending (%.1f ns):\n",
                empty);
    std::printf("  recorder asleep, the drain runs them: %.1fx (%.0f ns, %.1fx 32 direct calls)\n",
                drain_asleep / empty, drain_asleep, drain_asleep / (32 * direct));
    std::printf(
        "  recorder awake, the drain waits for it: %.1fx (%.0f ns, %.1fx 32 direct calls)\n",
        drain_awake / empty, drain_awake, drain_awake / (32 * direct));
    return 0;
}
