// Cross-thread waits on 64-bit counters: a short spin, then a sleep on the
// word's address. Under Wine an address wait is a futex, while events and
// condition variables that reach the wine server cost far more per wake, and
// the replay thread's handoffs are on every submit's path.
#pragma once

#include <atomic>
#include <cstdint>

namespace nx::nvn {

static_assert(sizeof(std::atomic<uint64_t>) == 8 && std::atomic<uint64_t>::is_always_lock_free);

// Returns once `word` differs from `seen` (or at a spurious wake: callers
// re-check what they wait for); the new value.
uint64_t wait_word_changed(const std::atomic<uint64_t>& word, uint64_t seen);

// Returns once `word` >= `target`, or at `deadline_ns` on the monotonic clock
// (0: no deadline); the last value seen.
uint64_t wait_word_reaches(const std::atomic<uint64_t>& word, uint64_t target,
                           uint64_t deadline_ns = 0);

// Sleeps while `word` holds `seen`, with no spin first: for a caller that
// has spun on its own terms. It may return early.
void sleep_while_word_is(const std::atomic<uint64_t>& word, uint64_t seen);

// Wakes every thread sleeping on `word`; cheap when none is.
void wake_word_waiters(std::atomic<uint64_t>& word);
void wake_one_word_waiter(std::atomic<uint64_t>& word);

} // namespace nx::nvn
