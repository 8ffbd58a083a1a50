/*
 * Runs each created guest thread on its own host thread and serves the guest's thread, core-mask,
 * wait and cancel calls from one fixed table. A handle minus kFirstGuestThreadHandle is the record
 * index, and a slot is that index plus one, slot 0 being the main thread. Creation leaves the host
 * thread suspended until the start call; closing only flags the record, which is reused once the
 * host thread has ended. Waits copy host handles under the table lock and then block without it,
 * while cancellation reaches them through a per-slot flag and an APC.
 */
#include "nx/core/thread.h"

#include "nx/core/address_space.h"
#include "nx/core/call_trace.h"
#include "nx/core/dispatch.h"
#include "nx/core/guest_layout.h"
#include "nx/core/host_thread_state.h"
#include "nx/core/svc_numbers.h"
#include "nx/core/svc_result.h"
#include "nx/core/thread_sleep.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "nx/core/console.h"
#include <windows.h>

namespace nx {
namespace {

inline constexpr uint32_t kMainThreadPriority = 44;
inline constexpr uint64_t kMainThreadId = 1;
// 16 MiB, reserved rather than committed because CreateThread gets
// STACK_SIZE_PARAM_IS_A_RESERVATION.
inline constexpr SIZE_T kHostStackReserve = 0x1000000;
inline constexpr uint32_t kSlotCount = kGuestThreadCount + 1;

// The lock guards the records, the thread id counter and main_core. The atomics can be read
// without it, as host_event_for_handle does. `cancel` is indexed by slot, while `records` is
// indexed by slot minus one.
struct ThreadTable {
    SRWLOCK lock = SRWLOCK_INIT;
    GuestThreadSlot records[kGuestThreadCount]{};
    std::atomic<uint32_t> highest_slot{0};
    uint64_t last_thread_id = 199; // the first created thread gets id 200
    std::atomic<uint32_t> cancel[kSlotCount]{};
    // The main thread has no record, so its core settings are kept here.
    CoreRecord main_core{0, 0, 7};
    std::atomic<void*> main_thread{nullptr};
    std::atomic<void*> host_events[kHostEventCount]{};
};

ThreadTable& table() {
    static ThreadTable instance;
    return instance;
}

// Neither this lock nor ExclusiveLock is recursive, so helpers such as live_record rely on the
// caller's lock instead of taking it.
struct SharedLock {
    SharedLock() { AcquireSRWLockShared(&table().lock); }
    ~SharedLock() { ReleaseSRWLockShared(&table().lock); }
};
struct ExclusiveLock {
    ExclusiveLock() { AcquireSRWLockExclusive(&table().lock); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&table().lock); }
};

// A closed record is not live even if its host thread still runs, so its handle stops working at
// once.
bool is_live(const GuestThreadSlot& r) {
    return !r.closed && !r.creating && r.thread;
}

// The live record a guest handle names, or null.
GuestThreadSlot* live_record(uint32_t handle) {
    if (handle < kFirstGuestThreadHandle || handle >= kFirstGuestThreadHandle + kGuestThreadCount)
        return nullptr;
    // The pointer holds good only while the caller keeps the table lock; afterwards the record may
    // be closed or given to a new thread.
    GuestThreadSlot& r = table().records[handle - kFirstGuestThreadHandle];
    return is_live(r) ? &r : nullptr;
}

bool is_thread_handle(uint32_t handle) {
    return handle >= kFirstGuestThreadHandle &&
           handle < kFirstGuestThreadHandle + kGuestThreadCount;
}

// Any context without a record counts as the main thread, slot 0.
uint32_t calling_slot(const GuestContext& ctx) {
    const int index = guest_thread_index(ctx);
    return index < 0 ? 0 : 1 + static_cast<uint32_t>(index);
}

uint32_t w(const GuestContext& ctx, int reg) {
    return static_cast<uint32_t>(ctx.x[reg]);
}

void set_result(GuestContext& ctx, uint32_t result) {
    ctx.x[0] = result;
}

// The format must take exactly one unsigned value.
void print_progress(const char* format, uint32_t handle) {
    nx::print(stdout, format, handle);
    std::fflush(stdout);
}

} // namespace

GuestThreadSlot& guest_thread_slot(uint32_t index) {
    return table().records[index];
}

// Derives the index from the owner pointer's place in the table. Null or a pointer outside the
// table gives -1, which callers treat as the main thread.
int guest_thread_index(const GuestContext& ctx) {
    const GuestThreadSlot* owner = ctx.owner_thread;
    if (!owner) return -1;
    const GuestThreadSlot* first = table().records;
    if (owner < first || owner >= first + kGuestThreadCount) return -1;
    return static_cast<int>(owner - first);
}

// A high-water mark: it does not fall when threads end or are closed.
uint32_t highest_guest_slot_in_use() {
    return table().highest_slot.load(std::memory_order_relaxed);
}

// Needs the exclusive lock, which svc_create_thread holds. A record is free if it has no host
// thread, or if it is closed and a zero-length wait shows the thread has ended. A closed thread
// that still runs keeps its slot, since it is using the context and TLS page there.
int find_free_thread_slot() {
    for (uint32_t i = 0; i < kGuestThreadCount; ++i) {
        GuestThreadSlot& r = table().records[i];
        if (r.creating) continue;
        if (!r.thread) return static_cast<int>(i);
        if (r.closed && WaitForSingleObject(r.thread, 0) == WAIT_OBJECT_0)
            return static_cast<int>(i);
    }
    return -1;
}

// Must not run while the record's thread can still execute, as it decommits the TLS page. It
// leaves `thread` null, which is what marks the record as free.
void release_thread_slot_resources(GuestThreadSlot& record) {
    if (record.thread) CloseHandle(record.thread);
    record.thread = nullptr;
    if (record.tls_page) {
        VirtualFree(reinterpret_cast<void*>(static_cast<uintptr_t>(record.tls_page)),
                    layout::kTlsPageSize, MEM_DECOMMIT);
    }
    record.tls_page = 0;
    record.closed = 0;
}

unsigned long __stdcall guest_thread_start(void* record) {
    auto* r = static_cast<GuestThreadSlot*>(record);
    // Set before any guest code runs, so the host thread's state carries the right slot from the
    // start.
    host_thread_state().slot = 1 + static_cast<uint32_t>(r - table().records);
    dispatch(&r->context);
    return 0;
}

// The table lock is taken and dropped by hand, so each way out has to release it; `fail` does so
// once a slot has been claimed.
bool svc_create_thread(GuestContext& ctx) {
    ThreadTable& t = table();
    AcquireSRWLockExclusive(&t.lock);
    const int found = find_free_thread_slot();
    if (found < 0) {
        ReleaseSRWLockExclusive(&t.lock);
        set_result(ctx, kResultOutOfResource);
        return true;
    }
    const uint32_t i = static_cast<uint32_t>(found);
    GuestThreadSlot& r = t.records[i];
    // The chosen slot may still hold the handle and TLS page of a finished thread.
    release_thread_slot_resources(r);
    r.creating = 1;

    std::memset(&r.context, 0, sizeof r.context);
    // Undoes a partial creation. It returns true because the call was served, with the error in
    // X0.
    auto fail = [&] {
        release_thread_slot_resources(r);
        std::memset(&r.context, 0, sizeof r.context);
        r.creating = 0;
        ReleaseSRWLockExclusive(&t.lock);
        set_result(ctx, kResultOutOfResource);
        return true;
    };
    if (!commit_thread_tls_page(i)) return fail();
    r.tls_page = layout::thread_tls_page(i);

    GuestContext& c = r.context;
    // X1 is the entry point, X2 the argument passed in X0, and X3 the initial stack pointer. Other
    // registers keep the zeroes written above unless set here.
    c.pc = ctx.x[1];
    c.x[0] = ctx.x[2];
    c.sp = ctx.x[3];
    c.tpidr_el0 = c.tpidrro_el0 = r.tls_page;
    c.owner_thread = &r;

    const int32_t ideal = static_cast<int32_t>(w(ctx, 5));
    r.priority = w(ctx, 4);
    r.core.ideal_core = ideal < 0 ? 0 : static_cast<uint32_t>(ideal);
    // The unsigned compare sends negative cores to the wide mask: core 2 gives mask 4, while -2
    // gives ideal core 0 and mask 7.
    r.core.affinity_mask = w(ctx, 5) < 3 ? uint64_t{1} << w(ctx, 5) : 7;

    // Starts suspended, so the record can be completed below before guest_thread_start reads it.
    HANDLE thread = CreateThread(nullptr, kHostStackReserve, guest_thread_start, &r,
                                 CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return fail();

    r.thread = thread;
    r.closed = 0;
    r.creating = 0;
    // A reused slot gives the same handle again but a new id.
    r.thread_id = ++t.last_thread_id;
    const uint32_t slot = 1 + i;
    // Drops a cancel left for the slot's former thread, which would otherwise end the new thread's
    // first wait.
    t.cancel[slot].exchange(0);
    clear_call_trace_slot(slot);
    if (t.highest_slot.load(std::memory_order_relaxed) < slot)
        t.highest_slot.store(slot, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&t.lock);

    const uint32_t handle = kFirstGuestThreadHandle + i;
    ctx.x[0] = kResultSuccess;
    ctx.x[1] = handle;
    print_progress("Created guest thread %u\n", handle);
    return true;
}

bool svc_start_thread(GuestContext& ctx) {
    const uint32_t handle = w(ctx, 0);
    // Here and in the calls below, false means the handle is not in the guest thread range and the
    // call was not served; a dead handle inside the range gets an error in X0.
    if (!is_thread_handle(handle)) return false;
    uint32_t result = kResultInvalidHandle;
    {
        SharedLock lock;
        // ResumeThread returns the previous suspend count, or (DWORD)-1 on failure. The shared
        // lock keeps the host handle open meanwhile.
        if (GuestThreadSlot* r = live_record(handle))
            result = ResumeThread(r->thread) == static_cast<DWORD>(-1) ? kResultInvalidHandle
                                                                       : kResultSuccess;
    }
    set_result(ctx, result);
    if (result == kResultSuccess) print_progress("Started guest thread %u\n", handle);
    return true;
}

bool svc_exit_thread(GuestContext& ctx) {
    // The main thread is not ended here; false leaves the call unserved.
    if (guest_thread_index(ctx) < 0) return false;
    // Does not return. The host handle becomes signalled, which wakes waiters on this thread, but
    // the slot is not reusable until the guest also closes its handle.
    ExitThread(0);
}

bool svc_close_thread_handle(GuestContext& ctx) {
    const uint32_t handle = w(ctx, 0);
    if (!is_thread_handle(handle)) return false;
    ExclusiveLock lock;
    GuestThreadSlot* r = live_record(handle);
    // Nothing is freed here: the thread may still be running, so its host handle and TLS page stay
    // until svc_create_thread reuses the slot.
    if (r) r->closed = 1;
    set_result(ctx, r ? kResultSuccess : kResultInvalidHandle);
    return true;
}

bool svc_sleep_thread(GuestContext& ctx) {
    sleep_guest_thread(static_cast<int64_t>(ctx.x[0]));
    return true;
}

bool svc_get_thread_priority(GuestContext& ctx) {
    const uint32_t handle = w(ctx, 1);
    if (handle == kMainThreadHandle) {
        ctx.x[0] = kResultSuccess;
        ctx.x[1] = kMainThreadPriority;
        return true;
    }
    if (!is_thread_handle(handle)) return false;
    SharedLock lock;
    if (GuestThreadSlot* r = live_record(handle)) {
        ctx.x[0] = kResultSuccess;
        ctx.x[1] = r->priority;
    } else {
        set_result(ctx, kResultInvalidHandle);
    }
    return true;
}

bool svc_set_thread_priority(GuestContext& ctx) {
    const uint32_t handle = w(ctx, 0);
    if (!is_thread_handle(handle)) return false;
    ExclusiveLock lock;
    GuestThreadSlot* r = live_record(handle);
    // The value is only stored for svc_get_thread_priority; the host thread's own priority is not
    // changed.
    if (r) r->priority = w(ctx, 1);
    set_result(ctx, r ? kResultSuccess : kResultInvalidHandle);
    return true;
}

bool svc_get_thread_id(GuestContext& ctx) {
    const uint32_t handle = w(ctx, 1);
    if (handle == kMainThreadHandle) {
        // X1 already holds 1, the main thread's id.
        ctx.x[0] = kResultSuccess;
        return true;
    }
    if (!is_thread_handle(handle)) return false;
    SharedLock lock;
    if (GuestThreadSlot* r = live_record(handle)) {
        ctx.x[0] = kResultSuccess;
        ctx.x[1] = r->thread_id;
    } else {
        set_result(ctx, kResultInvalidHandle);
    }
    return true;
}

// Works on the records it is handed, so the caller holds the lock. Entry j of `live` belongs to
// handle kFirstGuestThreadHandle + j and is null if that thread is not live, which ends as an
// invalid handle.
void handle_core_mask_svc(GuestContext& ctx, uint32_t call, CoreRecord* current,
                          CoreRecord* const* live, uint32_t count) {
    const uint32_t handle = call == svc::kGetThreadCoreMask ? w(ctx, 2) : w(ctx, 0);
    CoreRecord* record = nullptr;
    if (handle == kCurrentThreadPseudoHandle) {
        record = current;
    } else if (handle == kMainThreadHandle) {
        record = &table().main_core;
    } else if (handle >= kFirstGuestThreadHandle && handle - kFirstGuestThreadHandle < count) {
        record = live[handle - kFirstGuestThreadHandle];
    }
    if (!record) {
        set_result(ctx, kResultInvalidHandle);
        return;
    }
    if (call == svc::kGetThreadCoreMask) {
        ctx.x[0] = kResultSuccess;
        ctx.x[1] = record->ideal_core;
        ctx.x[2] = record->affinity_mask;
        return;
    }
    // A zero mask keeps the present affinity.
    const uint64_t mask = ctx.x[2] ? ctx.x[2] : record->affinity_mask;
    int64_t core = static_cast<int32_t>(w(ctx, 1));
    // -1 falls back to core 0, while -2 and -3 keep the present ideal core. Other negative values
    // fail the range test below.
    if (core == -1)
        core = 0;
    else if (core == -2 || core == -3)
        core = record->ideal_core;
    // The core must be one the mask allows: mask 6 accepts core 1, since 6 >> 1 is odd, but
    // refuses core 0. The range tests come first, so the shift count is 0 to 2. A refused pair
    // leaves the record unchanged.
    if (mask >= 1 && mask <= 7 && core >= 0 && core <= 2 && (mask >> core) & 1) {
        record->ideal_core = static_cast<uint32_t>(core);
        record->affinity_mask = mask;
        set_result(ctx, kResultSuccess);
    } else {
        set_result(ctx, kResultInvalidCombination);
    }
}

namespace {

void core_mask_call(GuestContext& ctx, uint32_t call) {
    ThreadTable& t = table();
    // Exclusive even for the get call, because the same path may write the record.
    ExclusiveLock lock;
    CoreRecord* live[kGuestThreadCount];
    // Slots start at 1 for record 0, so the highest slot equals the number of records to look at:
    // if record 4 was the highest used, the slot is 5 and j runs from 0 to 4.
    uint32_t count = t.highest_slot.load(std::memory_order_relaxed);
    if (count > kGuestThreadCount) count = kGuestThreadCount;
    for (uint32_t j = 0; j < count; ++j)
        live[j] = is_live(t.records[j]) ? &t.records[j].core : nullptr;
    const int self = guest_thread_index(ctx);
    // Taken without a liveness test, so a thread whose handle was closed can still use the pseudo
    // handle for itself.
    CoreRecord* current = self < 0 ? &t.main_core : &t.records[self].core;
    handle_core_mask_svc(ctx, call, current, live, count);
}

} // namespace

bool svc_get_thread_core_mask(GuestContext& ctx) {
    core_mask_call(ctx, svc::kGetThreadCoreMask);
    return true;
}

bool svc_set_thread_core_mask(GuestContext& ctx) {
    core_mask_call(ctx, svc::kSetThreadCoreMask);
    return true;
}

bool svc_get_current_processor_number(GuestContext& ctx) {
    SharedLock lock;
    const int self = guest_thread_index(ctx);
    // Reports the ideal core from the record, not the host processor the thread is running on.
    ctx.x[0] = self < 0 ? table().main_core.ideal_core : table().records[self].core.ideal_core;
    return true;
}

// Null means either a handle outside the event range or no event set. The acquire load pairs with
// the release store in set_host_event_for_handle.
void* host_event_for_handle(uint32_t handle) {
    if (handle < kFirstHostEventHandle || handle >= kFirstHostEventHandle + kHostEventCount)
        return nullptr;
    return table().host_events[handle - kFirstHostEventHandle].load(std::memory_order_acquire);
}

void set_host_event_for_handle(uint32_t handle, void* event) {
    if (handle < kFirstHostEventHandle || handle >= kFirstHostEventHandle + kHostEventCount) return;
    // Overwrites the previous handle without closing it.
    table().host_events[handle - kFirstHostEventHandle].store(event, std::memory_order_release);
}

// cancel_synchronization needs this handle to queue its APC; while it is null, a cancel of the
// main thread only sets the flag.
void set_main_guest_thread_handle(void* thread) {
    table().main_thread.store(thread);
}

// Empty on purpose: delivering any APC is enough to end an alertable wait with WAIT_IO_COMPLETION.
void __stdcall wake_apc(uintptr_t) {}

namespace {

// Outcome of the blocking part of a wait.
enum class WaitEnd { Signalled, TimedOut, Cancelled, Failed };

// Waits until an object is signalled, the time is up or the slot is cancelled. A negative timeout
// has no limit, and the caller deals with zero. `index` is written only for Signalled.
WaitEnd wait_alertably(uint32_t slot, HANDLE* objects, DWORD count, int64_t timeout_ns,
                       DWORD* index) {
    std::atomic<uint32_t>& cancel = table().cancel[slot];
    const bool has_deadline = timeout_ns > 0;
    const uint64_t deadline = has_deadline ? GetTickCount64() + ceil_ms(timeout_ns) : 0;
    // Consumes a cancel sent before the wait began. One arriving after this test also queues an
    // APC, which stays pending and interrupts the wait below.
    if (cancel.exchange(0)) return WaitEnd::Cancelled;
    constexpr uint64_t kCap = 0xFFFFFFFE;
    for (;;) {
        DWORD ms = INFINITE;
        bool capped = false;
        if (has_deadline) {
            const uint64_t now = GetTickCount64();
            if (now >= deadline) return WaitEnd::TimedOut;
            uint64_t remaining = deadline - now;
            // The longest finite wait is 0xFFFFFFFE ms, as the next value is INFINITE. A capped
            // wait that runs out goes round again rather than reporting a timeout.
            if (remaining > kCap) {
                remaining = kCap;
                capped = true;
            }
            ms = static_cast<DWORD>(remaining);
        }
        DWORD got;
        if (count == 0) {
            got = SleepEx(ms, TRUE);
            // SleepEx returns 0 when the time has passed, which is also WAIT_OBJECT_0, so it is
            // translated here.
            if (got == 0) got = WAIT_TIMEOUT;
        } else {
            got = WaitForMultipleObjectsEx(count, objects, FALSE, ms, TRUE);
        }
        if (got == WAIT_IO_COMPLETION) {
            // The flag decides, not the APC. One left over from a cancel already consumed finds
            // the flag clear, and the wait resumes with the time left.
            if (cancel.exchange(0)) return WaitEnd::Cancelled;
            continue;
        }
        if (got == WAIT_TIMEOUT) {
            if (capped) continue;
            return WaitEnd::TimedOut;
        }
        if (got < WAIT_OBJECT_0 + count) {
            *index = got - WAIT_OBJECT_0;
            return WaitEnd::Signalled;
        }
        return WaitEnd::Failed;
    }
}

} // namespace

void wait_synchronization(GuestContext& ctx) {
    const uint32_t count = w(ctx, 2);
    // 64 is also the most objects one WaitForMultipleObjects call accepts, and the size of the
    // arrays below.
    if (count > 64) {
        set_result(ctx, kResultTooManyHandles);
        return;
    }
    const auto* guest_handles = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(ctx.x[1]));
    HANDLE sources[64];
    HANDLE objects[64];
    uint32_t guest_index[64];
    DWORD n = 0;
    {
        SharedLock lock;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t handle = guest_handles[k];
            HANDLE source = static_cast<HANDLE>(host_event_for_handle(handle));
            if (!source) {
                if (GuestThreadSlot* r = live_record(handle)) source = r->thread;
            }
            bool duplicated = false;
            if (source) {
                bool seen = false;
                // The host wait refuses repeated handles, so a duplicate is skipped and
                // guest_index keeps the original positions. For handles 200, 200, 201 it holds 0
                // and 2, so a signal on the second object returns index 2.
                for (DWORD j = 0; j < n && !seen; ++j) seen = sources[j] == source;
                if (seen) continue;
                // Waiting on a private copy keeps the object valid after the table lock is
                // dropped, even if the slot is reused and its handle closed.
                duplicated = DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(),
                                             &objects[n], 0, FALSE, DUPLICATE_SAME_ACCESS);
            }
            if (!duplicated) {
                // One bad handle fails the whole call, so the copies made so far are closed first.
                for (DWORD j = 0; j < n; ++j) CloseHandle(objects[j]);
                set_result(ctx, kResultInvalidHandle);
                return;
            }
            sources[n] = source;
            guest_index[n] = k;
            ++n;
        }
    }

    const int64_t timeout = static_cast<int64_t>(ctx.x[3]);
    DWORD index = 0;
    WaitEnd end = WaitEnd::TimedOut;
    bool decided = false;
    if (n > 0) {
        // Polls first, so an object that is already signalled beats a pending cancel, whose flag
        // then stays set for a later wait.
        const DWORD got = WaitForMultipleObjects(n, objects, FALSE, 0);
        if (got < WAIT_OBJECT_0 + n) {
            index = got - WAIT_OBJECT_0;
            end = WaitEnd::Signalled;
            decided = true;
        } else if (got != WAIT_TIMEOUT) {
            end = WaitEnd::Failed;
            decided = true;
        }
    }
    // A zero timeout ends with the poll and does not consume a cancel. With no handles, this is a
    // sleep that a cancel can end.
    if (!decided && timeout != 0)
        end = wait_alertably(calling_slot(ctx), objects, n, timeout, &index);

    switch (end) {
    case WaitEnd::Signalled:
        ctx.x[0] = kResultSuccess;
        ctx.x[1] = guest_index[index];
        break;
    case WaitEnd::TimedOut:
        set_result(ctx, kResultTimedOut);
        break;
    case WaitEnd::Cancelled:
        set_result(ctx, kResultCancelled);
        break;
    case WaitEnd::Failed:
        set_result(ctx, kResultInvalidHandle);
        break;
    }
    for (DWORD j = 0; j < n; ++j) CloseHandle(objects[j]);
}

uint32_t cancel_synchronization(uint32_t handle, uint32_t calling_slot) {
    ThreadTable& t = table();
    SharedLock lock;
    uint32_t slot;
    HANDLE thread;
    if (handle == kMainThreadHandle) {
        slot = 0;
        thread = static_cast<HANDLE>(t.main_thread.load());
    } else if (handle == kCurrentThreadPseudoHandle) {
        slot = calling_slot;
        thread = GetCurrentThread();
    } else if (GuestThreadSlot* r = live_record(handle)) {
        // The same numbering as calling_slot: the first guest handle maps to slot 1.
        slot = handle - (kFirstGuestThreadHandle - 1);
        thread = r->thread;
    } else {
        return kResultInvalidHandle;
    }
    // The flag is set before the APC is queued, so the woken thread finds it. Only the change from
    // 0 to 1 queues one; repeated cancels before the flag is consumed merge into one. The shared
    // lock keeps a record's host handle open during the call.
    if (t.cancel[slot].exchange(1) == 0 && thread) QueueUserAPC(wake_apc, thread, 0);
    return kResultSuccess;
}

bool svc_wait_synchronization(GuestContext& ctx) {
    wait_synchronization(ctx);
    return true;
}

bool svc_cancel_synchronization(GuestContext& ctx) {
    set_result(ctx, cancel_synchronization(w(ctx, 0), calling_slot(ctx)));
    return true;
}

// Returns false for a number not listed here and also when a handler declines, as
// svc_close_thread_handle does for handles that are not guest threads.
bool handle_thread_svc(GuestContext& ctx, uint32_t number) {
    switch (number) {
    case svc::kCreateThread:
        return svc_create_thread(ctx);
    case svc::kStartThread:
        return svc_start_thread(ctx);
    case svc::kExitThread:
        return svc_exit_thread(ctx);
    case svc::kSleepThread:
        return svc_sleep_thread(ctx);
    case svc::kGetThreadPriority:
        return svc_get_thread_priority(ctx);
    case svc::kSetThreadPriority:
        return svc_set_thread_priority(ctx);
    case svc::kGetThreadCoreMask:
        return svc_get_thread_core_mask(ctx);
    case svc::kSetThreadCoreMask:
        return svc_set_thread_core_mask(ctx);
    case svc::kGetCurrentProcessorNumber:
        return svc_get_current_processor_number(ctx);
    case svc::kCloseHandle:
        return svc_close_thread_handle(ctx);
    case svc::kWaitSynchronization:
        return svc_wait_synchronization(ctx);
    case svc::kCancelSynchronization:
        return svc_cancel_synchronization(ctx);
    case svc::kGetThreadId:
        return svc_get_thread_id(ctx);
    default:
        return false;
    }
}

} // namespace nx
