// The clock's predicates as hundreds of gates read them every frame, against
// the cheapest call a gate could make instead: an out-of-line function that
// returns a global. Ratio first; each figure is the best of several rounds.
#include "bench/bench_clock.h"
#include "nx/pace/clock.h"

#include <algorithm>
#include <cstdio>

namespace {

volatile uint64_t g_baseline_word = 1;

[[gnu::noinline]] uint64_t baseline_read() {
    return g_baseline_word;
}

constexpr int kReads = 20'000'000;
constexpr int kRounds = 7;

template <typename Read> double best_ns_per_read(Read read) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        uint64_t sum = 0;
        const double start = nx::bench::now_ns();
        for (int i = 0; i < kReads; ++i) {
            sum += read();
            asm volatile("" : "+r"(sum)); // one read per iteration, kept in order
        }
        best = std::min(best, (nx::bench::now_ns() - start) / kReads);
        if (sum == 42) std::puts("");
    }
    return best;
}

} // namespace

int main() {
    nx::pace::accumulate_frame_time(0x3c088889);
    const double baseline = best_ns_per_read([] { return baseline_read(); });
    struct Predicate {
        const char* name;
        double ns;
    } predicates[] = {
        {"tick_due", best_ns_per_read([] { return uint64_t{nx::pace::tick_due()}; })},
        {"pacing_word", best_ns_per_read([] { return nx::pace::pacing_word(); })},
        {"last_frame_record", best_ns_per_read([] { return nx::pace::last_frame_record(); })},
    };
    for (const Predicate& p : predicates)
        std::printf("%s: %.2fx the out-of-line read (%.3f ns against %.3f ns a read)\n", p.name,
                    p.ns / baseline, p.ns, baseline);
    return 0;
}
