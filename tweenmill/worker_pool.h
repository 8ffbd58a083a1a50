// The process-wide pool of worker threads that runs frame jobs: a priority
// queue served by threads that sleep on a wake word when idle. It starts with
// the first task and is resized (or stopped, at 0) by the thread setting.
#pragma once

#include <cstdint>
#include <functional>

namespace tweenmill {

using Task = std::function<void()>;

// Queues a task; lower priorities run first, equal priorities in push order.
// Starts the pool at the thread setting when it is stopped.
void push_task(Task task, int32_t priority);

// Sets the number of workers wanted. 0 stops the pool: from a thread outside
// the pool this returns only once every worker has drained the queue, exited
// and been joined; from a worker it returns at once.
void resize_pool(uint64_t workers);

// The thread setting: max(count, 0), where 0 means one worker per processor.
// A running pool is resized to it at once; a stopped one uses it at its next
// start.
void set_thread_setting(int32_t count);
uint64_t thread_setting();

// dwNumberOfProcessors, at least 1.
uint64_t processor_count();
// The thread setting, or the processor count when it is 0.
uint64_t effective_thread_count();

// True on the pool's own worker threads.
bool on_pool_worker();

struct PoolState {
    uint64_t target; // workers wanted; 0 when stopped
    uint64_t live;   // workers started and not yet exited
    uint64_t queued; // tasks waiting
};
PoolState pool_state();

} // namespace tweenmill
