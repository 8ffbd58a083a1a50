#include "tweenmill/worker_pool.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <windows.h>

#include "tweenmill/byte_lock.h"
#include "tweenmill/fatal.h"

namespace tweenmill {
namespace {

struct QueuedTask {
    Task run;
    int32_t priority;
    uint64_t sequence;
};

// Ordered by priority (signed), then by push sequence.
bool before(const QueuedTask& a, const QueuedTask& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.sequence < b.sequence;
}

// Shared between a worker and its list entry: once the worker has dropped its
// share, the thread has finished its loop and the entry can be reaped.
struct Completion {};

struct WorkerThread {
    std::shared_ptr<Completion> completion;
    HANDLE handle;
};

struct Pool {
    ByteLock lock;
    std::vector<QueuedTask> heap; // a min-heap in an array
    uint64_t sequence = 0;
    uint64_t target = 0;
    uint64_t live = 0;
    std::atomic<uint32_t> work_word{0};
    std::atomic<uint32_t> exit_word{0};

    ByteLock threads_lock; // taken after `lock`, never before it
    std::vector<WorkerThread> threads;
};

// Never destroyed: workers may still be parked in it while the process exits.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

std::atomic<uint64_t> g_thread_setting{0};
thread_local bool t_pool_worker = false;
static_assert(std::is_trivially_destructible_v<decltype(t_pool_worker)>);

void sift_up(std::vector<QueuedTask>& heap, size_t i) {
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!before(heap[i], heap[parent])) break;
        std::swap(heap[i], heap[parent]);
        i = parent;
    }
}

QueuedTask pop_smallest(std::vector<QueuedTask>& heap) {
    QueuedTask top = std::move(heap.front());
    if (heap.size() > 1) heap.front() = std::move(heap.back());
    heap.pop_back();
    size_t i = 0;
    for (;;) {
        size_t left = 2 * i + 1, right = left + 1;
        if (left >= heap.size()) break;
        // The right child wins a tie.
        size_t child = right < heap.size() && !before(heap[left], heap[right]) ? right : left;
        if (!before(heap[child], heap[i])) break;
        std::swap(heap[i], heap[child]);
        i = child;
    }
    return top;
}

// Room for one more element, grown geometrically (reserve alone would grow
// by exactly one), so the push after it cannot fail.
template <class T> void reserve_one(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(v.capacity() < 8 ? 8 : 2 * v.capacity());
}

struct WorkerStart {
    std::shared_ptr<Completion> completion;
};

// A job that fails halfway (only running out of memory can do that) leaves
// frames that others wait for half made: the process cannot go on.
void run_task(Task& task) noexcept {
    try {
        task();
    } catch (...) {
        fatal_error("out of memory in a frame job");
    }
}

DWORD WINAPI worker_loop(void* param) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(param));
    t_pool_worker = true;
    Pool& p = pool();
    p.lock.lock();
    for (;;) {
        while (!p.heap.empty()) {
            QueuedTask task = pop_smallest(p.heap);
            p.lock.unlock();
            run_task(task.run);
            task.run = nullptr; // free the box before retaking the lock
            p.lock.lock();
        }
        if (p.live > p.target) {
            p.live -= 1;
            p.exit_word.fetch_add(1, std::memory_order_release);
            wake_all_on_word(p.exit_word);
            p.lock.unlock();
            break;
        }
        uint32_t seen = p.work_word.load(std::memory_order_acquire);
        p.lock.unlock();
        wait_on_word(p.work_word, seen);
        p.lock.lock();
    }
    start->completion.reset();
    return 0;
}

// Called with the pool lock held.
void spawn_workers(Pool& p) {
    std::lock_guard guard(p.threads_lock);
    for (size_t i = 0; i < p.threads.size();) {
        // Dropping its share is not the end of the thread: it still runs its
        // return and every module's thread-detach code (the plugins' too).
        // Only an ended thread leaves the list, so the last core's end still
        // joins every worker before the plugins hear that work has stopped.
        if (p.threads[i].completion.use_count() == 1 &&
            WaitForSingleObject(p.threads[i].handle, 0) == WAIT_OBJECT_0) {
            CloseHandle(p.threads[i].handle);
            p.threads[i] = std::move(p.threads.back());
            p.threads.pop_back();
        } else {
            ++i;
        }
    }
    while (p.live < p.target) {
        // Everything that can fail to allocate comes before the count: a
        // worker is counted only once it exists and is listed.
        reserve_one(p.threads);
        auto completion = std::make_shared<Completion>();
        auto start = std::make_unique<WorkerStart>(WorkerStart{completion});
        HANDLE h = CreateThread(nullptr, 2 * 1024 * 1024, worker_loop, start.get(),
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!h) fatal_error("cannot start a worker thread (error %lu)", GetLastError());
        start.release(); // the worker owns it now
        p.live += 1;
        p.threads.push_back({std::move(completion), h});
    }
}

void join_all(std::vector<WorkerThread>& threads) {
    for (WorkerThread& t : threads) {
        if (WaitForSingleObject(t.handle, INFINITE) != WAIT_OBJECT_0) {
            char text[256] = "";
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           GetLastError(), 0, text, sizeof text, nullptr);
            fatal_error("cannot join a worker thread: %s", text);
        }
        CloseHandle(t.handle);
    }
    threads.clear();
}

void resize_locked(Pool& p, uint64_t workers) {
    p.target = workers;
    spawn_workers(p);
    p.work_word.fetch_add(1, std::memory_order_release);
    wake_all_on_word(p.work_word);
}

} // namespace

void push_task(Task task, int32_t priority) {
    Pool& p = pool();
    {
        std::lock_guard guard(p.lock);
        // What may fail to allocate happens first: a task is either queued
        // with workers to run it, or the call fails and nothing is queued.
        reserve_one(p.heap);
        if (p.live == 0 && p.target == 0) p.target = effective_thread_count();
        spawn_workers(p);
        p.sequence += 1;
        p.heap.push_back({std::move(task), priority, p.sequence});
        sift_up(p.heap, p.heap.size() - 1);
    }
    p.work_word.fetch_add(1, std::memory_order_release);
    wake_one_on_word(p.work_word);
}

void resize_pool(uint64_t workers) {
    Pool& p = pool();
    std::vector<WorkerThread> finished;
    {
        std::lock_guard guard(p.lock);
        resize_locked(p, workers);
        if (workers != 0 || t_pool_worker) return;
        while (p.live > 0 && p.target == 0) {
            uint32_t seen = p.exit_word.load(std::memory_order_acquire);
            p.lock.unlock();
            wait_on_word(p.exit_word, seen);
            p.lock.lock();
        }
        if (p.target != 0) return;
        // Take the list while the pool lock is still held: a push right after
        // the unlock may start new workers, and those must not be joined here.
        std::lock_guard list_guard(p.threads_lock);
        finished.swap(p.threads);
    }
    join_all(finished);
}

void set_thread_setting(int32_t count) {
    g_thread_setting.store(uint64_t(count < 0 ? 0 : count), std::memory_order_release);
    Pool& p = pool();
    std::lock_guard guard(p.lock);
    if (p.target != 0) resize_locked(p, effective_thread_count());
}

uint64_t thread_setting() {
    return g_thread_setting.load(std::memory_order_acquire);
}

uint64_t processor_count() {
    // Asked once: every prefetch decision reads it.
    static const uint64_t count = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return info.dwNumberOfProcessors ? uint64_t(info.dwNumberOfProcessors) : uint64_t{1};
    }();
    return count;
}

uint64_t effective_thread_count() {
    uint64_t setting = thread_setting();
    return setting ? setting : processor_count();
}

bool on_pool_worker() {
    return t_pool_worker;
}

PoolState pool_state() {
    Pool& p = pool();
    std::lock_guard guard(p.lock);
    return {p.target, p.live, p.heap.size()};
}

} // namespace tweenmill
