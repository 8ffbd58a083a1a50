// The benchmarks' one clock: QueryPerformanceCounter read as nanoseconds or
// seconds, so each benchmark times its side and its baseline the same way.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace nx::bench {

inline double ns_per_tick() {
    static const double scale = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1e9 / static_cast<double>(f.QuadPart);
    }();
    return scale;
}

inline double ticks_to_ns(int64_t ticks) {
    return static_cast<double>(ticks) * ns_per_tick();
}

inline double now_ns() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return ticks_to_ns(c.QuadPart);
}

inline double now_seconds() {
    return now_ns() * 1e-9;
}

// The best of `rounds` timed runs of `run`, in nanoseconds for each of its
// `per_round` items: a loaded machine stretches some runs, never shortens one.
template <class F> double best_ns(int per_round, F&& run, int rounds = 15) {
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const double start = now_ns();
        run();
        best = std::min(best, (now_ns() - start) / per_round);
    }
    return best;
}

// A subject timed against its baseline, each per call, the best round of each.
struct BaselinePair {
    double baseline_ns, subject_ns;
    double ratio() const { return subject_ns / baseline_ns; }
    double speedup() const { return baseline_ns / subject_ns; }
};

// Rounds alternate baseline and subject so that both see the same load; the
// best round of each counts. Each is called with the repetition's index when
// it takes one.
template <typename F> void call_rep(F& f, int i) {
    if constexpr (std::is_invocable_v<F&, int>)
        f(i);
    else
        f();
}

template <typename B, typename S>
BaselinePair best_of_alternating(int rounds, int reps, B baseline, S subject) {
    BaselinePair best{1e300, 1e300};
    for (int r = 0; r < rounds; ++r) {
        double start = now_ns();
        for (int i = 0; i < reps; ++i) call_rep(baseline, i);
        best.baseline_ns = std::min(best.baseline_ns, (now_ns() - start) / reps);
        start = now_ns();
        for (int i = 0; i < reps; ++i) call_rep(subject, i);
        best.subject_ns = std::min(best.subject_ns, (now_ns() - start) / reps);
    }
    return best;
}

} // namespace nx::bench
