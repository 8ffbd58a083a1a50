/*
 * Decodes guest registers for the lock, condition-key and address-arbiter calls and turns each
 * wait into a node on one linked list. A node lives on the blocked thread's stack, so signal()
 * must run under the list lock: the waiter has to take that lock to unlink itself before the node
 * goes away. Testing or changing a guest word and linking the node happen in one hold of the lock,
 * which wait_guest_event drops only after the node is linked. Releasing a mutex writes the next
 * owner's tag into the word before waking it, so the woken thread already owns it.
 */
#include "nx/core/sync.h"

#include "nx/core/os.h"
#include "nx/core/svc_numbers.h"
#include "nx/core/svc_result.h"
#include "nx/core/thread_sleep.h"
#include "nx/core/thread_switches.h"

#include <immintrin.h>

#include <windows.h>

namespace nx {
namespace {

struct WaiterList {
    SRWLOCK lock = SRWLOCK_INIT;
    GuestWaiter* head = nullptr;
};

WaiterList& waiters() {
    static WaiterList instance;
    return instance;
}

// Guest words are shared with the guest's own atomic sequences, so every
// change goes through a locked instruction.
uint32_t* word32(uint64_t address) {
    // Guest addresses are used as host addresses unchanged.
    return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(address));
}
uint64_t* word64(uint64_t address) {
    return reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(address));
}

template <typename T> T load(T* p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
template <typename T> bool cas(T* p, T& expected, T desired) {
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
template <typename T> T exchange(T* p, T value) {
    return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}

uint32_t w(const GuestContext& ctx, int reg) {
    return static_cast<uint32_t>(ctx.x[reg]);
}

// Lock and condition waiters go in newest first, which is why release() takes the last match as
// the oldest.
void push_head(GuestWaiter& waiter) {
    WaiterList& list = waiters();
    waiter.next = list.head;
    list.head = &waiter;
}

// Arbiter waiters go to the end, so svc_signal_to_address, which walks from the head, wakes them
// in arrival order.
void append_tail(GuestWaiter& waiter) {
    GuestWaiter** link = &waiters().head;
    while (*link) link = &(*link)->next;
    waiter.next = nullptr;
    *link = &waiter;
}

// Walks the links rather than the nodes, so removing the head needs no special case.
void unlink(GuestWaiter& waiter) {
    for (GuestWaiter** link = &waiters().head; *link; link = &(*link)->next) {
        if (*link == &waiter) {
            *link = waiter.next;
            return;
        }
    }
}

bool is_signalled(GuestWaiter& waiter) {
    return load(&waiter.signalled) != 0;
}

// The signalled flag goes first and only a parked waiter is woken; the
// waiter parks on the flag itself (an address wait compares and sleeps in one
// step), so no wake is lost. An address wait wakes in user mode, where an event
// would cost the waker and the sleeper a round trip through Wine's server each.
void signal(GuestWaiter& waiter) {
    exchange(&waiter.signalled, 1u);
    if (load(&waiter.parked)) WakeByAddressSingle(&waiter.signalled);
}

// Sleeps on the signalled flag for up to `ms` (INFINITE: no limit). Address
// waits may return early or without a wake, so the flag and the time left
// are checked again after each.
uint32_t park(GuestWaiter& waiter, DWORD ms) {
    uint32_t unsignalled = 0;
    const uint64_t deadline = ms == INFINITE ? 0 : os::monotonic_ns() + uint64_t{ms} * 1000000;
    while (!is_signalled(waiter)) {
        DWORD left = INFINITE;
        if (ms != INFINITE) {
            const uint64_t now = os::monotonic_ns();
            if (now >= deadline) return kResultTimedOut;
            left = static_cast<DWORD>(ceil_ms(static_cast<int64_t>(deadline - now)));
        }
        // Returns at once if the flag no longer equals 0, so a signal set after the loop test is
        // not slept through. A timeout goes back to the deadline test; another error ends the
        // wait.
        if (!WaitOnAddress(&waiter.signalled, &unsignalled, sizeof unsignalled, left) &&
            GetLastError() != ERROR_TIMEOUT)
            return kResultInvalidHandle;
    }
    return kResultSuccess;
}

void acquire(uint64_t mutex, uint32_t tag) {
    uint32_t* m = word32(mutex);
    for (;;) {
        uint32_t seen = 0;
        // A free word is taken at once; on failure cas leaves the current value in `seen` for the
        // tests below.
        if (cas(m, seen, tag)) return;
        if ((seen & kMutexTagMask) == tag) return;
        // If the word changed since it was read, the bit is not set and the loop starts over, so a
        // thread never queues behind an owner that has already let go.
        if (cas(m, seen, seen | kMutexWaitersBit)) break;
    }
    GuestWaiter waiter;
    waiter.address = mutex;
    waiter.tag = tag;
    waiter.kind = WaiterKind::Lock;
    push_head(waiter);
    // The releaser hands the word over, so there is nothing to retry.
    wait_guest_event(waiter, -1);
}

// Signalled lock waiters were already given the word and are merely still linked, so they are not
// counted. With tags 200 then 201 queued, the list reads 201, 200: the last match is 200, and the
// word becomes 200 | 0x40000000 because 201 still waits.
void release(uint64_t mutex) {
    uint32_t* m = word32(mutex);
    uint32_t count = 0;
    GuestWaiter* oldest = nullptr;
    for (GuestWaiter* it = waiters().head; it; it = it->next) {
        if (it->kind == WaiterKind::Lock && it->address == mutex && !is_signalled(*it)) {
            ++count;
            oldest = it;
        }
    }
    if (!oldest) {
        exchange(m, 0u);
        return;
    }
    exchange(m, oldest->tag | (count > 1 ? kMutexWaitersBit : 0));
    signal(*oldest);
}

// wait_guest_event drops and retakes this lock inside a caller's scope, so the destructor still
// finds it held.
struct ListLock {
    ListLock() { AcquireSRWLockExclusive(&waiters().lock); }
    ~ListLock() { ReleaseSRWLockExclusive(&waiters().lock); }
};

} // namespace

// Takes the list lock itself, so the caller must not hold it: SRW locks are not recursive.
// Signalled waiters count until they unlink.
uint32_t guest_waiters_on(uint64_t address) {
    ListLock lock;
    uint32_t count = 0;
    for (GuestWaiter* it = waiters().head; it; it = it->next) count += it->address == address;
    return count;
}

uint32_t wait_guest_event(GuestWaiter& waiter, int64_t timeout_ns) {
    DWORD ms = INFINITE;
    if (timeout_ns >= 0) {
        const uint64_t ceil = ceil_ms(timeout_ns);
        // 0xFFFFFFFF means INFINITE, so a longer finite timeout is cut to one less. A negative
        // timeout keeps INFINITE.
        ms = static_cast<DWORD>(ceil > 0xFFFFFFFE ? 0xFFFFFFFE : ceil);
    }
    ReleaseSRWLockExclusive(&waiters().lock);

    int64_t spent_ms = 0;
    const uint32_t budget_us = guest_wait_spin_budget_us();
    // Spins for the budget or the timeout, whichever is shorter: a 50 us budget with a 20 us
    // timeout spins 20 us. A zero timeout or budget skips this.
    if (timeout_ns != 0 && budget_us != 0 && !is_signalled(waiter)) {
        int64_t spin_ns = int64_t{budget_us} * 1000;
        if (timeout_ns > 0 && timeout_ns < spin_ns) spin_ns = timeout_ns;
        const uint64_t start = os::monotonic_ns();
        while (!is_signalled(waiter) && os::monotonic_ns() - start < uint64_t(spin_ns)) _mm_pause();
        spent_ms = static_cast<int64_t>((os::monotonic_ns() - start) / 1000000);
    }

    uint32_t result = kResultSuccess;
    if (!is_signalled(waiter)) {
        // Set before the flag is read again, the mirror of signal(). With both sides sequentially
        // consistent, either the waker sees `parked` or this thread sees `signalled`.
        exchange(&waiter.parked, 1u);
        if (!is_signalled(waiter)) {
            DWORD remaining = ms;
            if (ms != INFINITE) remaining = spent_ms >= ms ? 0 : ms - static_cast<DWORD>(spent_ms);
            result = park(waiter, remaining);
        }
    }

    AcquireSRWLockExclusive(&waiters().lock);
    unlink(waiter);
    // A signal may land between a timeout in park() and retaking the lock. It wins over the
    // timeout, because release() has then already handed the mutex to this waiter.
    return is_signalled(waiter) ? kResultSuccess : result;
}

bool svc_arbitrate_lock(GuestContext& ctx) {
    ListLock lock;
    acquire(ctx.x[1], w(ctx, 2));
    ctx.x[0] = kResultSuccess;
    return true;
}

bool svc_arbitrate_unlock(GuestContext& ctx) {
    ListLock lock;
    release(ctx.x[0]);
    ctx.x[0] = kResultSuccess;
    return true;
}

bool svc_wait_process_wide_key_atomic(GuestContext& ctx, uint32_t current_handle) {
    const uint64_t mutex = ctx.x[0];
    const uint64_t key = ctx.x[1];
    const uint32_t tag = w(ctx, 2);
    const int64_t timeout = static_cast<int64_t>(ctx.x[3]);
    ListLock lock;
    if (tag != current_handle) {
        ctx.x[0] = kResultInvalidHandle;
        return true;
    }
    GuestWaiter waiter;
    waiter.address = key;
    waiter.tag = tag;
    waiter.kind = WaiterKind::ConditionKey;
    // The waiter is linked before the mutex is released, and the list lock is held until the wait
    // begins, so a signal sent by the next mutex owner finds it.
    push_head(waiter);
    exchange(word32(key), 1u);
    release(mutex);
    const uint32_t result = wait_guest_event(waiter, timeout);
    // The mutex is taken back after a timeout as well as after a signal, and this may block again
    // without limit.
    acquire(mutex, tag);
    ctx.x[0] = result;
    return true;
}

bool svc_signal_process_wide_key(GuestContext& ctx) {
    const uint64_t key = ctx.x[0];
    const int32_t count = static_cast<int32_t>(w(ctx, 1));
    ListLock lock;
    int32_t woken = 0;
    bool remaining = false;
    for (GuestWaiter* it = waiters().head; it; it = it->next) {
        if (it->kind != WaiterKind::ConditionKey || it->address != key || is_signalled(*it))
            continue;
        // A count of zero or less wakes all. With count 1 and three waiters, one is signalled and
        // the key word stays 1 for the other two.
        if (count <= 0 || woken < count) {
            signal(*it);
            ++woken;
        } else {
            remaining = true;
        }
    }
    exchange(word32(key), remaining ? 1u : 0u);
    ctx.x[0] = kResultSuccess;
    return true;
}

bool svc_wait_for_address(GuestContext& ctx) {
    const uint64_t address = ctx.x[0];
    const uint32_t type = w(ctx, 1);
    const int64_t timeout = static_cast<int64_t>(ctx.x[3]);
    ListLock lock;
    if (type > 3) {
        ctx.x[0] = kResultInvalidCombination;
        return true;
    }
    if (address % (type == 3 ? 8 : 4) != 0) {
        ctx.x[0] = kResultInvalidAddress;
        return true;
    }
    // Zero passes the alignment test above, so it needs its own.
    if (address == 0) {
        ctx.x[0] = kResultInvalidMemory;
        return true;
    }
    const int32_t value = static_cast<int32_t>(w(ctx, 2));
    bool wait = false;
    switch (type) {
    case 0:
        wait = static_cast<int32_t>(load(word32(address))) < value;
        break;
    case 1: {
        uint32_t seen = load(word32(address));
        // Signed compare, and cas refreshes `seen` on failure so the test is repeated. With value
        // 1, a word of 0 becomes -1 and the thread waits. The decrement stands even if the wait
        // then times out.
        while (static_cast<int32_t>(seen) < value) {
            if (cas(word32(address), seen, seen - 1)) {
                wait = true;
                break;
            }
        }
        break;
    }
    case 2:
        wait = static_cast<int32_t>(load(word32(address))) == value;
        break;
    case 3:
        wait = load(word64(address)) == ctx.x[2];
        break;
    }
    if (!wait) {
        ctx.x[0] = kResultInvalidState;
        return true;
    }
    if (timeout == 0) {
        ctx.x[0] = kResultTimedOut;
        return true;
    }
    GuestWaiter waiter;
    waiter.address = address;
    waiter.kind = WaiterKind::AddressArbiter;
    append_tail(waiter);
    ctx.x[0] = wait_guest_event(waiter, timeout);
    return true;
}

bool svc_signal_to_address(GuestContext& ctx) {
    const uint64_t address = ctx.x[0];
    const uint32_t type = w(ctx, 1);
    const uint32_t value = w(ctx, 2);
    const int32_t count = static_cast<int32_t>(w(ctx, 3));
    ListLock lock;
    if (type > 2) {
        ctx.x[0] = kResultInvalidCombination;
        return true;
    }
    if (address % 4 != 0) {
        ctx.x[0] = kResultInvalidAddress;
        return true;
    }
    // Type 0 does not touch the word, so a null address just finds no waiters:
    // svc_wait_for_address never queues one there.
    if (address == 0 && type != 0) {
        ctx.x[0] = kResultInvalidMemory;
        return true;
    }
    if (type == 1 || type == 2) {
        uint32_t next = value + 1;
        // Type 2 picks the new word from the number of waiters. With value 5 and count 2, no
        // waiters gives 6, two waiters give 4, and three leave 5 because one stays behind.
        if (type == 2) {
            int32_t waiting = 0;
            for (GuestWaiter* it = waiters().head; it; it = it->next) {
                if (it->kind == WaiterKind::AddressArbiter && it->address == address &&
                    !is_signalled(*it))
                    ++waiting;
            }
            if (waiting == 0)
                next = value + 1;
            else if (waiting <= count || count <= 0)
                next = value - 1;
            else
                next = value;
        }
        bool matched;
        // An unchanged word needs only the comparison, not a write.
        if (next == value) {
            matched = load(word32(address)) == value;
        } else {
            uint32_t expected = value;
            matched = cas(word32(address), expected, next);
        }
        // A mismatch returns before the wake loop, so no waiter is signalled.
        if (!matched) {
            ctx.x[0] = kResultInvalidState;
            return true;
        }
    }
    int32_t woken = 0;
    for (GuestWaiter* it = waiters().head; it; it = it->next) {
        if (count > 0 && woken >= count) break;
        if (it->kind != WaiterKind::AddressArbiter || it->address != address || is_signalled(*it))
            continue;
        signal(*it);
        ++woken;
    }
    ctx.x[0] = kResultSuccess;
    return true;
}

int handle_sync_svc(GuestContext& ctx, uint32_t number, uint32_t current_handle) {
    switch (number) {
    case svc::kArbitrateLock:
        return svc_arbitrate_lock(ctx);
    case svc::kArbitrateUnlock:
        return svc_arbitrate_unlock(ctx);
    case svc::kWaitProcessWideKeyAtomic:
        return svc_wait_process_wide_key_atomic(ctx, current_handle);
    case svc::kSignalProcessWideKey:
        return svc_signal_process_wide_key(ctx);
    case svc::kWaitForAddress:
        return svc_wait_for_address(ctx);
    case svc::kSignalToAddress:
        return svc_signal_to_address(ctx);
    default:
        return 0;
    }
}

} // namespace nx
