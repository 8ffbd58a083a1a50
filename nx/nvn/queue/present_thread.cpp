/*
 * Presents swapchain images on one detached thread, fed through a single-slot mailbox.
 * post_present fills the slot and marks it busy; the thread copies the job out, presents it with
 * the lock released, then stores the result, clears busy and wakes the waiters.
 * take_present_result waits for that moment and hands the result out once. One lock guards the
 * slot and its flags, and one condition variable serves both directions. Once stopping is set, new
 * posts and takes are turned away.
 */
#include "nx/nvn/queue/present_thread.h"

#include "nx/core/os.h"
#include "nx/core/process_exit.h"
#include "nx/nvn/diag/perf_capture.h"
#include "nx/nvn/entry/render_thread_boost.h"
#include "nx/nvn/queue/present_switches.h"
#include "nx/nvn/queue/subsystem_hooks.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/queue_lock.h"

#include <windows.h>

#include <atomic>
#include <thread>

namespace nx::nvn {
namespace {

struct MailboxJob {
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    uint32_t image_index = 0;
    VkSemaphore wait = VK_NULL_HANDLE;
    uint64_t frame = 0;
};

// Plain Win32 objects: nothing to destroy at exit while the thread still
// runs. The lock is never held across a Vulkan call.
struct PresentMailbox {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    bool job_pending = false;
    // Stays true from the post until the result is stored, so it outlasts job_pending, which ends
    // when the thread copies the job.
    bool present_busy = false;
    bool result_ready = false;
    MailboxJob job;
    VkResult result = VK_SUCCESS;
    bool started = false;
    bool stopping = false;
    std::atomic<bool> ended{false};
    std::atomic<uint32_t> thread_id{0};
    std::atomic<uint64_t> posted{0};
    std::atomic<uint64_t> done{0};
};

PresentMailbox& mailbox() {
    static PresentMailbox* const instance = new PresentMailbox;
    return *instance;
}

// The caller holds the lock exclusively; sleeping releases it and takes it again, so other fields
// may have changed on return.
void wait_while_busy(PresentMailbox& m) {
    while (m.present_busy) SleepConditionVariableSRW(&m.changed, &m.lock, INFINITE, 0);
}

void present_thread_main() {
    nx::os::set_thread_name("nvn present");
    if (present_thread_hint()) boost_render_thread();
    PresentMailbox& m = mailbox();
    m.thread_id.store(GetCurrentThreadId());
    for (;;) {
        AcquireSRWLockExclusive(&m.lock);
        while (!m.job_pending && !m.stopping)
            SleepConditionVariableSRW(&m.changed, &m.lock, INFINITE, 0);
        // Stopping wins over a pending job, which is then never presented and leaves present_busy
        // set.
        if (m.stopping) {
            ReleaseSRWLockExclusive(&m.lock);
            m.ended.store(true, std::memory_order_release);
            return;
        }
        m.job_pending = false;
        // A local copy, because info points into it after the lock is released.
        const MailboxJob job = m.job;
        ReleaseSRWLockExclusive(&m.lock);

        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.waitSemaphoreCount = job.wait ? 1 : 0;
        info.pWaitSemaphores = &job.wait;
        info.swapchainCount = 1;
        info.pSwapchains = &job.swapchain;
        info.pImageIndices = &job.image_index;
        const VkResult result = queue_present(vk_queue(), &info);
        perf_capture_record(job.frame, result);

        AcquireSRWLockExclusive(&m.lock);
        // Result and flags change under one lock hold, so a woken waiter never sees busy cleared
        // without its result.
        m.result = result;
        m.present_busy = false;
        m.result_ready = true;
        m.done.fetch_add(1, std::memory_order_relaxed);
        ReleaseSRWLockExclusive(&m.lock);
        WakeAllConditionVariable(&m.changed);
    }
}

} // namespace

bool present_thread_enabled() {
    const auto setup_done = queue_subsystem_hooks().deferral_setup_done;
    return present_thread_requested() && setup_done && setup_done();
}

void post_present(VkSwapchainKHR swapchain, uint32_t image_index, VkSemaphore wait,
                  uint64_t frame) {
    PresentMailbox& m = mailbox();
    AcquireSRWLockExclusive(&m.lock);
    if (m.stopping) {
        ReleaseSRWLockExclusive(&m.lock);
        if (!nx::on_exiting_thread()) nx::park_until_exit();
        return;
    }
    // Tested under the lock, so two first callers cannot start two threads; the new thread blocks
    // on the lock until the job is stored.
    if (!m.started) {
        m.started = true;
        std::thread(present_thread_main).detach();
    }
    wait_while_busy(m);
    m.result_ready = false; // a result nobody took is dropped
    m.job = {swapchain, image_index, wait, frame};
    m.job_pending = true;
    m.present_busy = true;
    m.posted.fetch_add(1, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&m.lock);
    WakeAllConditionVariable(&m.changed);
}

PresentResult take_present_result() {
    PresentMailbox& m = mailbox();
    AcquireSRWLockExclusive(&m.lock);
    if (m.stopping) {
        // A dropped present stays busy for ever.
        ReleaseSRWLockExclusive(&m.lock);
        if (!nx::on_exiting_thread()) nx::park_until_exit();
        return {};
    }
    wait_while_busy(m);
    // After one post, the first take gives {true, result} and a second gives {false, VK_SUCCESS},
    // so check ready before result.
    PresentResult r;
    if (m.result_ready) {
        m.result_ready = false;
        r = {true, m.result};
    }
    ReleaseSRWLockExclusive(&m.lock);
    return r;
}

bool stop_present_thread_for_exit() {
    PresentMailbox& m = mailbox();
    AcquireSRWLockExclusive(&m.lock);
    m.stopping = true;
    const bool started = m.started;
    ReleaseSRWLockExclusive(&m.lock);
    WakeAllConditionVariable(&m.changed);
    if (!started) return true;
    return nx::wait_before_exit([&m] {
        // The second test covers an exit begun on the present thread itself, which could not set
        // ended while waiting here.
        return m.ended.load(std::memory_order_acquire) ||
               m.thread_id.load() == nx::exiting_thread_id();
    });
}

// Read without the lock; a dropped job leaves this one ahead of the done count.
uint64_t thread_presents_posted() {
    return mailbox().posted.load(std::memory_order_relaxed);
}
uint64_t thread_presents_done() {
    return mailbox().done.load(std::memory_order_relaxed);
}

} // namespace nx::nvn
