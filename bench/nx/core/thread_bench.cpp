// Guest mutex costs against a plain SRW lock, measured in the same run:
// uncontended lock/unlock (the guest's compare-and-swap fast path and the
// kernel calls) and the latency of handing a held lock to a waiter that is
// still spinning or already parked.
#include "bench/bench_clock.h"
#include "nx/core/sync.h"

#include "nx/core/svc_numbers.h"
#include "nx/core/thread_switches.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <immintrin.h>
#include <windows.h>

namespace {

using nx::GuestContext;

int64_t now_ticks() {
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    return v.QuadPart;
}

using nx::bench::ticks_to_ns;

// Guest mutex through the kernel calls (what the SDK does on contention).
struct GuestMutex {
    alignas(64) uint32_t word = 0;

    void lock(uint32_t tag) {
        GuestContext ctx{};
        ctx.x[1] = reinterpret_cast<uint64_t>(&word);
        ctx.x[2] = tag;
        nx::handle_sync_svc(ctx, nx::svc::kArbitrateLock, tag);
    }
    void unlock() {
        GuestContext ctx{};
        ctx.x[0] = reinterpret_cast<uint64_t>(&word);
        nx::handle_sync_svc(ctx, nx::svc::kArbitrateUnlock, 1);
    }
    // The guest's own fast path, falling back to the kernel calls.
    void fast_lock(uint32_t tag) {
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(&word, &expected, tag, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        lock(tag);
    }
    void fast_unlock(uint32_t tag) {
        uint32_t expected = tag;
        if (__atomic_compare_exchange_n(&word, &expected, 0u, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED))
            return;
        unlock();
    }
};

struct SrwMutex {
    SRWLOCK lock_ = SRWLOCK_INIT;
    void lock(uint32_t) { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
};

template <typename Lock, typename Unlock> double uncontended_ns(int n, Lock lock, Unlock unlock) {
    const int64_t start = now_ticks();
    for (int i = 0; i < n; ++i) {
        lock();
        unlock();
    }
    return ticks_to_ns(now_ticks() - start) / n;
}

// A holds the lock, B asks for it; A waits `hold_us` after B has asked, then
// releases; each sample is the time from A's release to B's return.
template <typename M>
void handover_samples(M& m, int rounds, int hold_us, std::vector<double>& samples) {
    std::atomic<int> phase{0}; // 0 idle, 1 A holds, 2 B asking, 3 B has it
    std::atomic<int64_t> released_at{0};
    std::thread b([&] {
        for (int r = 0; r < rounds; ++r) {
            while (phase.load() != 1) _mm_pause();
            phase.store(2);
            m.lock(202);
            const int64_t got = now_ticks();
            samples.push_back(ticks_to_ns(got - released_at.load()));
            m.unlock();
            phase.store(3);
        }
    });
    for (int r = 0; r < rounds; ++r) {
        m.lock(201);
        phase.store(1);
        while (phase.load() != 2) _mm_pause();
        const int64_t until = now_ticks() + static_cast<int64_t>(hold_us * 1000 / ticks_to_ns(1));
        while (now_ticks() < until) _mm_pause();
        released_at.store(now_ticks());
        m.unlock();
        while (phase.load() != 3) _mm_pause();
        phase.store(0);
    }
    b.join();
}

double median(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main() {
    constexpr int kUncontended = 1'000'000;
    GuestMutex guest;
    SrwMutex srw;
    const double srw_ns = uncontended_ns(
        kUncontended, [&] { srw.lock(1); }, [&] { srw.unlock(); });
    const double kernel_ns = uncontended_ns(
        kUncontended, [&] { guest.lock(1); }, [&] { guest.unlock(); });
    const double fast_ns = uncontended_ns(
        kUncontended, [&] { guest.fast_lock(1); }, [&] { guest.fast_unlock(1); });
    std::printf("uncontended lock/unlock: kernel calls/SRW %.2fx, fast path/SRW %.2fx "
                "(kernel calls %.1f ns, guest fast path %.1f ns, SRW lock %.1f ns)\n",
                kernel_ns / srw_ns, fast_ns / srw_ns, kernel_ns, fast_ns, srw_ns);

    std::printf("spin budget %u us\n", nx::guest_wait_spin_budget_us());
    struct Hold {
        const char* name;
        int rounds;
        int hold_us;
    } const holds[] = {{"waiter spinning", 2000, 20}, {"waiter parked", 300, 3000}};
    // The two locks take turns in blocks, so a change in the machine's load
    // falls on both sides alike.
    constexpr int kBlocks = 6;
    for (const Hold& h : holds) {
        GuestMutex g;
        SrwMutex s;
        std::vector<double> srw_samples, guest_samples;
        for (int block = 0; block < kBlocks; ++block) {
            handover_samples(s, h.rounds / kBlocks, h.hold_us, srw_samples);
            handover_samples(g, h.rounds / kBlocks, h.hold_us, guest_samples);
        }
        const double srw_handover = median(srw_samples);
        const double guest_handover = median(guest_samples);
        std::printf("lock handover, %s (held %d us): guest/SRW %.2fx (guest %.0f ns, SRW %.0f ns, "
                    "median of %zu)\n",
                    h.name, h.hold_us, guest_handover / srw_handover, guest_handover, srw_handover,
                    guest_samples.size());
    }
    return 0;
}
