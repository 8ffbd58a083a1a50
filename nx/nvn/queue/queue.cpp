#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/replay_stamps.h"

#include "nx/nvn/queue/present_pacing.h"

#include "nx/core/env_switch.h"
#include "nx/core/os.h"
#include "nx/core/quiet_read.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/deferred_binds.h"
#include "nx/nvn/diag/submit_audit.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/entry/render_thread_boost.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/queue/replay_queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/queue/word_wait.h"
#include "nx/nvn/resources/pool_entries.h"
#include "nx/nvn/resources/watched_geometry.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/monotonic_clock.h"
#include "nx/nvn/vulkan/submit_serials.h"

#include <windows.h>

#include <memory>
#include <type_traits>
#include <vector>

namespace nx::nvn {

namespace {

constexpr uint64_t kCpuWaitLimitNs = 2'000'000'000ull;
constexpr uint32_t kMaxHandleLines = 5;

// switch NX_SYNC_LOOSE [off]: Present: sync waits with a count return at once instead of waiting
// for the replay.
bool sync_loose() {
    static const bool on = nx::env::present("NX_SYNC_LOOSE");
    return on;
}

// switch NX_NVN_LISTS [off]: Present: logs the lists submitted during presents 901 to 904 and the
// lists ended as the 20,001st to 20,199th.
bool list_logging() {
    static const bool on = nx::env::present("NX_NVN_LISTS");
    return on;
}

struct PacingStamp {
    uint64_t frame = 0;
    nx::pace::PacingWord word{};
    bool valid = false;
};

// The lock guards the queued count and the stamp; it is never held across a
// replay or a wait. CPU waits sleep on the replayed count's address.
struct QueueState {
    SRWLOCK lock = SRWLOCK_INIT;
    uint64_t queued = 0;
    std::atomic<uint64_t> replayed{0};
    PacingStamp stamp;
    std::atomic<uint64_t> handles{0};
    std::atomic<uint64_t> unknown{0};
    std::atomic<uint64_t> unreadable_arrays{0};
    std::atomic<uint64_t> blocked{0};
    CpuWaitRecord waits[kCpuWaitKinds] = {
        {"sync wait"}, {"queue finish"}, {"pool invalidate"}, {"pool finalize"}};
};

QueueState& queue_state() {
    static QueueState* const instance = new QueueState; // waits may run at exit
    return *instance;
}

uint64_t read_queued() {
    QueueState& q = queue_state();
    AcquireSRWLockShared(&q.lock);
    const uint64_t n = q.queued;
    ReleaseSRWLockShared(&q.lock);
    return n;
}

// The replay job of one guest submit; runs on the replay thread.
struct SubmitJob {
    Submission submission;
    uint64_t frame;
    nx::pace::PacingWord word;
    uint64_t queued_ns; // when audited: the moment it was queued

    void operator()() {
        stamp_replay_thread(frame, word);
        const uint64_t start = queued_ns ? nx::os::monotonic_ns() : 0;
        if (queued_ns) audit_add(AuditWord::QueueLatencyNs, start - queued_ns);
        replay_submission(std::move(submission));
        if (queued_ns) audit_replayed_submission(nx::os::monotonic_ns() - start);
        QueueState& q = queue_state();
        q.replayed.fetch_add(1, std::memory_order_acq_rel);
        wake_word_waiters(q.replayed);
    }
};

struct FenceJob {
    uint64_t sync;
    void operator()() {
        if (Sync* s = find_sync(sync)) s->gpu_serial.exchange(last_submitted_serial());
    }
};

void wait_ticket(ReplayTicket ticket, const char* what) {
    if (ticket == 0) return;
    check_no_vulkan_lock_before_ticket_wait(what);
    wait_replay_ticket(ticket);
}

} // namespace

CpuWaitRecord& cpu_wait_record(CpuWaitKind kind) {
    return queue_state().waits[static_cast<uint32_t>(kind)];
}

Sync* find_sync(uint64_t guest_address) {
    return find_object<Sync, ObjectKind::sync>(guest_address);
}

uint64_t submits_queued() {
    return read_queued();
}

uint64_t submits_replayed() {
    return queue_state().replayed.load(std::memory_order_acquire);
}

uint64_t handles_submitted() {
    return queue_state().handles.load(std::memory_order_relaxed);
}

uint64_t unknown_handles() {
    return queue_state().unknown.load(std::memory_order_relaxed);
}

uint64_t blocked_cpu_waits() {
    return queue_state().blocked.load(std::memory_order_relaxed);
}

void wait_until_replayed(uint64_t target, CpuWaitKind kind) {
    if (sync_loose() || target == 0) return;
    QueueState& q = queue_state();
    CpuWaitRecord& record = cpu_wait_record(kind);
    record.calls.fetch_add(1, std::memory_order_relaxed);
    if (q.replayed.load(std::memory_order_acquire) >= target) return;
    const uint64_t blocked = q.blocked.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t start = monotonic_ns();
    const uint64_t replayed =
        wait_word_reaches(q.replayed, target, nx::os::monotonic_ns() + kCpuWaitLimitNs);
    if (blocked == 1 || blocked % 1000 == 0)
        render_log("nvn: %llu CPU waits blocked on a submit still being replayed",
                   static_cast<unsigned long long>(blocked));
    if (replayed < target)
        render_log("nvn: a CPU wait gave up after 2 s on submit %llu (%llu done)",
                   static_cast<unsigned long long>(target),
                   static_cast<unsigned long long>(replayed));
    record.blocked.fetch_add(1, std::memory_order_relaxed);
    record.blocked_ns.fetch_add(monotonic_ns() - start, std::memory_order_relaxed);
}

namespace {
// Pools wait for the GPU before the CPU reads what it wrote or the storage
// goes: every queued submit replayed, the replay idle and the newest submit
// that carries write-backs complete, its regions written. The GPU reads
// guest memory only through staged copies, so later submits need no wait.
void wait_for_pool_gpu_writes(PoolWaitKind kind) {
    wait_submits_replayed(kind == PoolWaitKind::finalize ? CpuWaitKind::PoolFinalize
                                                         : CpuWaitKind::PoolInvalidate);
    wait_replay_idle();
    wait_submit_serial(last_write_back_serial());
}
// A full residency arena recycles once the GPU finished the submit after
// the request; only the asynchronous, non-pipelined mode asks.
bool residency_drains() {
    return async_gpu_enabled() && !pipelined_submits();
}
const bool pool_wait_installed = [] {
    set_pool_gpu_wait_hook(&wait_for_pool_gpu_writes);
    set_residency_drain_hooks({&completed_serial, &last_submitted_serial, &residency_drains});
    return true;
}();
} // namespace

void wait_submits_replayed(CpuWaitKind kind) {
    (void)pool_wait_installed;
    wait_until_replayed(read_queued(), kind);
}

bool wait_gpu_idle() {
    wait_until_replayed(read_queued(), CpuWaitKind::QueueFinish);
    check_no_vulkan_lock_before_ticket_wait("a GPU idle wait");
    wait_replay_idle();
    return wait_device_idle();
}

void SyncInitialize(CPU& cpu) {
    initialize_object<Sync>(cpu.x[0]);
    cpu.x[0] = 1;
}

void SyncFinalize(CPU& cpu) {
    destroy_object(cpu.x[0]);
}

void SyncWait(CPU& cpu) {
    if (Sync* s = find_sync(cpu.x[0])) {
        wait_until_replayed(s->fenced_submits.load(std::memory_order_acquire),
                            CpuWaitKind::SyncWait);
        wait_ticket(s->fence_ticket.load(std::memory_order_acquire), "nvnSyncWait");
        if (const uint64_t serial = s->gpu_serial.load(std::memory_order_acquire))
            wait_sync_serial(serial);
    }
    cpu.x[0] = 0; // the guest's timeout is not consulted
}

void QueueInitialize(CPU& cpu) {
    start_render_log_writer();
    cpu.x[0] = 1;
}

void QueueFinalize(CPU&) {}

void QueueSubmitCommands(CPU& cpu) {
    QueueState& q = queue_state();
    const uint64_t queue = cpu.x[0];
    const uint32_t count = static_cast<uint32_t>(cpu.x[1]);
    const uint64_t array = cpu.x[2];
    const bool audited = submit_audit_on();
    const uint64_t started = audited ? nx::os::monotonic_ns() : 0;
    boost_render_thread();

    // The range is checked before anything is sized from the guest's count.
    std::vector<uint64_t> handles;
    const uint64_t bytes = uint64_t{count} * sizeof(uint64_t);
    if (count && guest_range_readable(array, bytes)) handles.resize(count);
    if (count && (handles.empty() || !read_guest_quietly(array, handles.data(), bytes))) {
        // Nothing of an unreadable array is submitted; the submit still counts.
        if (q.unreadable_arrays.fetch_add(1, std::memory_order_relaxed) < kMaxHandleLines)
            render_log("nvn: submitted handle array %llx (%u handles) is not guest memory",
                       static_cast<unsigned long long>(array), count);
        handles.clear();
    }

    SubmitJob job{};
    job.submission.lists.reserve(handles.size());
    bool wait_for_replay = false;
    const uint64_t presents = present_count().load(std::memory_order_relaxed);
    const bool log_lists = list_logging() && presents >= 901 && presents <= 904;
    for (const uint64_t handle : handles) {
        const uint64_t total = q.handles.fetch_add(1, std::memory_order_relaxed) + 1;
        CmdListRef list = find_cmd_list(handle);
        if (log_lists)
            render_log("nvn list: submit %llx handle %llu (%zu cmds)",
                       static_cast<unsigned long long>(queue),
                       static_cast<unsigned long long>(handle),
                       list ? list->commands.size() : size_t{0});
        if (list) {
            wait_for_replay |= list->has_calls_or_buffer_copies != 0;
            job.submission.lists.push_back(std::move(list));
        } else if (q.unknown.fetch_add(1, std::memory_order_relaxed) < kMaxHandleLines) {
            render_log("nvn: submitted handle %llx is unknown",
                       static_cast<unsigned long long>(handle));
        }
        if (total % 1024 == 0)
            render_log_line("nvn: %llu handles submitted, %llu unknown",
                            static_cast<unsigned long long>(total),
                            static_cast<unsigned long long>(q.unknown.load()));
    }

    // The deferred binds' arrays as they are now: the game may rewrite them
    // as soon as this call returns, long before the replay reaches them.
    if (deferred_binds_enabled() && !job.submission.lists.empty()) {
        DeferredBindSnapshot binds = collect_deferred_binds(job.submission.lists);
        if (!binds.empty())
            job.submission.snapshot =
                std::make_shared<const SnapshotMap>(SnapshotMap{std::move(binds)});
    }

    AcquireSRWLockExclusive(&q.lock);
    ++q.queued;
    const uint64_t frame = present_count().load(std::memory_order_acquire) + 1;
    if (!q.stamp.valid || q.stamp.frame != frame) {
        const auto word = queue_subsystem_hooks().pacing_word_for_renderer;
        q.stamp = {frame, word ? word() : nx::pace::PacingWord{}, true};
    }
    job.frame = q.stamp.frame;
    job.word = q.stamp.word;
    ReleaseSRWLockExclusive(&q.lock);

    if (audited) {
        job.queued_ns = nx::os::monotonic_ns();
        audit_add(AuditWord::Submits, 1);
        audit_add(AuditWord::PreQueueNs, job.queued_ns - started);
    }
    const ReplayTicket ticket = enqueue_replay_job(std::move(job));
    if (wait_for_replay) {
        const uint64_t wait_start = audited ? nx::os::monotonic_ns() : 0;
        wait_ticket(ticket, "nvnQueueSubmitCommands");
        if (audited) {
            audit_add(AuditWord::SyncSubmits, 1);
            audit_add(AuditWord::SyncWaitNs, nx::os::monotonic_ns() - wait_start);
        }
    }
}

void QueueFlush(CPU&) {}

void QueueFinish(CPU&) {
    wait_until_replayed(read_queued(), CpuWaitKind::QueueFinish);
    check_no_vulkan_lock_before_ticket_wait("nvnQueueFinish");
    wait_replay_idle();
    wait_submit_serial(last_submitted_serial());
}

void QueueFenceSync(CPU& cpu) {
    const uint64_t address = cpu.x[1];
    Sync* s = find_sync(address);
    if (!s) return;
    s->fenced_submits.exchange(read_queued());
    s->fence_ticket.exchange(enqueue_replay_job(FenceJob{address}));
}

void QueueWaitSync(CPU& cpu) {
    cpu.x[0] = 1; // one queue, replayed in order: GPU-side waits are implicit
}

} // namespace nx::nvn
