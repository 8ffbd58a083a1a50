/*
 * Replays a game submission into a Vulkan command buffer, hands it to the GPU and writes the CPU
 * skinning results back. replay_submission drives this under the recursive Vulkan mutex: it opens
 * the resource scopes, begins a buffer, feeds the lists to the replayer, submits, then closes the
 * scopes. Synchronous submits reuse the context's single buffer and block on its fence;
 * asynchronous ones record into frame slots and hand their write-back regions over with the
 * submit. Either kind can be split midway, so the current buffer has to be fetched again after
 * replaying a list. Other modules join in through hooks held in one shared state, and each 60th
 * counted present logs averages and clears the sums.
 */
#include "nx/nvn/queue/submission.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/queue/submission_stages.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/monotonic_clock.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/nvn/vulkan/submit_serials.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <windows.h>

#include "nx/core/console.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <type_traits>

namespace nx::nvn {

namespace {

// Two seconds in nanoseconds. The hang message in submit_and_wait spells out the same time, so the
// two change together.
constexpr uint64_t kFenceTimeoutNs = 2'000'000'000ull;

// Depth of the calling thread's VulkanLock holds (the mutex is recursive).
thread_local uint32_t vulkan_lock_depth = 0;
// With no destructor to run at thread exit, the counter stays usable for a VulkanLock taken late
// in a thread's teardown.
static_assert(std::is_trivially_destructible_v<decltype(vulkan_lock_depth)>);

// The plain hook fields are set under the Vulkan mutex, which a replay holds from start to end, so
// they do not change under it from another thread. The two atomic hooks are set without the mutex.
struct SubmissionState {
    SnapshotMapRef snapshot; // of the submission being replayed, or the last
    SubmitTickCounters ticks{};
    FrameStatistics statistics{};
    VkCommandBuffer current = VK_NULL_HANDLE;
    SubmissionStageHooks hooks{};
    CmdListReplayer replayer = nullptr;
    uint64_t draws = 0; // replayed in the current submission (the stand-in walk)
    std::atomic<CmdRecordHook> record_hook{nullptr};
    void (*start_hook)() = nullptr;
    void (*restart_hook)() = nullptr;
    std::atomic<PresentDumpHook> present_dump{nullptr};
};

SubmissionState& state() {
    static SubmissionState* const instance = new SubmissionState; // replay may run at exit
    return *instance;
}

// The buffer recording now: the current frame slot's part when submits are
// asynchronous, else the context's.
VkCommandBuffer current_cb() {
    return asynchronous_submits() ? current_command_buffer(VK_NULL_HANDLE) : state().current;
}

// Used when no replayer is set. It records nothing itself: each command goes to the record hook,
// which may return a different buffer to go on with. The top list has depth 1 and a call is
// followed only below depth 8, so eight nested levels are walked and a list that calls itself
// still ends.
void stand_in_walk(const CmdList& list, VkCommandBuffer cb, int depth) {
    const CmdRecordHook hook = state().record_hook.load(std::memory_order_acquire);
    for (const Cmd& cmd : list.commands) {
        // Tested before the command, so a split falls between two commands. The walk opens no pass
        // of its own, hence false.
        cb = maybe_split_submit(cb, state().draws, false);
        if (hook) cb = hook(cmd, list, cb);
        if (cmd.op == static_cast<uint8_t>(CmdOp::CallCommands) && depth < 8) {
            // The called list as it is now; it may be gone.
            if (const CmdListRef called = peek_cmd_list(cmd.a0)) {
                stand_in_walk(*called, cb, depth + 1);
                // The nested walk returns nothing, and a split inside it may have replaced the
                // buffer held here.
                cb = current_cb();
            }
        }
        if (cmd.op == static_cast<uint8_t>(CmdOp::DispatchCompute))
            cb = split_submit_after_commands(cb);
        // Counted after the hook ran, so the split test above sees only draws already replayed.
        if (cmd.op == static_cast<uint8_t>(CmdOp::DrawArrays) ||
            cmd.op == static_cast<uint8_t>(CmdOp::DrawElements))
            ++state().draws;
    }
}

void stand_in_replay(const CmdList& list, VkCommandBuffer cb) {
    stand_in_walk(list, cb, 1);
}

// Calls a hook if it is set and drops its result. The arguments are evaluated before the null
// test, so their side effects happen even without a hook.
template <typename F, typename... Args> void call(F* f, Args... args) {
    if (f) f(args...);
}

// Resets and begins the context command buffer for one submit.
bool begin_context_command_buffer() {
    VulkanContext& c = vulkan_context();
    const VkResult reset = vkResetCommandBuffer(c.command_buffer, 0);
    // Vulkan's error codes are negative. vk_check is reached only with one of them, to report it.
    if (reset < 0) {
        vk_check(reset, "vkResetCommandBuffer");
        return false;
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // The buffer is recorded afresh for each submit and never submitted twice from one recording.
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (!vk_check(vkBeginCommandBuffer(c.command_buffer, &begin), "vkBeginCommandBuffer"))
        return false;
    state().current = c.command_buffer;
    state().statistics.command_buffer = reinterpret_cast<uint64_t>(c.command_buffer);
    return true;
}

// A take_write_backs hook replaces the built-in collector entirely; the two never both run.
void take_write_backs(replay::WriteBackRegions& out) {
    if (const auto take = state().hooks.take_write_backs)
        take(out);
    else
        replay::cpu_skinning().collect_write_back_regions(out);
}

// Once the GPU finished the submit (or, asynchronous, after the handover).
void finish_write_backs() {
    if (const auto finish = state().hooks.finish_write_backs) {
        finish();
        return;
    }
    // Without a hook, the regions are collected first and then written one by one.
    replay::WriteBackRegions regions;
    replay::cpu_skinning().collect_write_back_regions(regions);
    for (const replay::WriteBackRegion& r : regions)
        replay::cpu_skinning().write_back_traced_region(r);
}

// A submit that failed: nothing of it is written back, then or later.
void drop_write_backs() {
    replay::WriteBackRegions regions;
    take_write_backs(regions);
}

} // namespace

void take_submission_write_backs(replay::WriteBackRegions& out) {
    take_write_backs(out);
}

namespace {

// Everything a synchronous submission may reuse once the GPU is idle.
void start_sync_submission_resources() {
    // The largest possible serial counts all earlier work as completed, which holds here because a
    // synchronous submit has already been waited for.
    call(state().hooks.age_reusable_images, ~uint64_t{0});
    reset_context_descriptor_pool();
    reset_upload_bump();
}

} // namespace

// The count is per thread and goes up with every nested hold: two nested locks make it 2, and the
// thread is free of the mutex only when it is back at 0.
VulkanLock::VulkanLock() {
    vulkan_mutex().lock();
    ++vulkan_lock_depth;
}

VulkanLock::~VulkanLock() {
    --vulkan_lock_depth;
    vulkan_mutex().unlock();
}

bool thread_holds_vulkan_lock() {
    return vulkan_lock_depth != 0;
}

// replay_submission needs the Vulkan mutex, so a thread that waits for a ticket while holding it
// would block the very job it waits for. The process is ended with code 3 and a message rather
// than left to hang. Call this before the wait.
void check_no_vulkan_lock_before_ticket_wait(const char* what) {
    if (!thread_holds_vulkan_lock()) return;
    nx::print(stderr,
              "nvn: %s waits for a replay ticket while holding the Vulkan mutex: the replay "
              "can never run\n",
              what);
    // TerminateProcess does not flush the C streams, so the message has to be pushed out first.
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    // Keeps the thread from going on into the deadlocking wait should the termination call return.
    for (;;) Sleep(INFINITE);
}

void set_cmd_list_replayer(CmdListReplayer replayer) {
    VulkanLock lock;
    state().replayer = replayer;
}

// A start hook takes the place of the CPU skinning reset at the start of a submission, so it has
// to do whatever part of that reset is still needed. Null restores the reset.
void set_submission_start_hook(void (*hook)()) {
    VulkanLock lock;
    state().start_hook = hook;
}

// Runs after a synchronous split, once the new buffer has begun, and not at the start of a
// submission.
void set_submission_restart_hook(void (*hook)()) {
    VulkanLock lock;
    state().restart_hook = hook;
}

void close_pass_before_part_end(VkCommandBuffer cb) {
    call(state().hooks.close_pass, cb, 0);
}

void age_submitted_images(uint64_t completed) {
    call(state().hooks.age_reusable_images, completed);
}

// Takes no mutex: the release store pairs with the acquire load in the walk. A list being walked
// keeps the hook it loaded at its start, while a nested list loads it again.
void set_cmd_record_hook(CmdRecordHook hook) {
    state().record_hook.store(hook, std::memory_order_release);
}

// Replaces the whole table, so members left null here clear hooks that were set before.
void set_submission_stage_hooks(const SubmissionStageHooks& hooks) {
    VulkanLock lock;
    state().hooks = hooks;
}

// Merges instead of replacing: a null member leaves the present hook alone, and of two modules
// setting the same member the later one wins. A hook can therefore not be removed this way.
void add_submission_stage_hooks(const SubmissionStageHooks& hooks) {
    VulkanLock lock;
    SubmissionStageHooks& h = state().hooks;
    const auto take = [](auto& mine, auto theirs) {
        if (theirs) mine = theirs;
    };
    // Each member needs its own line here; one left out would be ignored without any error.
    take(h.age_reusable_images, hooks.age_reusable_images);
    take(h.begin_profile_marks, hooks.begin_profile_marks);
    take(h.begin_zero_draw_queries, hooks.begin_zero_draw_queries);
    take(h.close_pass, hooks.close_pass);
    take(h.profile_mark_end, hooks.profile_mark_end);
    take(h.collect_profile, hooks.collect_profile);
    take(h.collect_zero_draw_queries, hooks.collect_zero_draw_queries);
    take(h.take_dump_on_target_count, hooks.take_dump_on_target_count);
    take(h.dump_targets, hooks.dump_targets);
    take(h.print_pass_draw_statistics, hooks.print_pass_draw_statistics);
    take(h.print_profile_summary, hooks.print_profile_summary);
    take(h.print_zero_draw_summary, hooks.print_zero_draw_summary);
    take(h.print_pipeline_statistics, hooks.print_pipeline_statistics);
    take(h.whole_submit_wanted, hooks.whole_submit_wanted);
    take(h.gpu_queries_on, hooks.gpu_queries_on);
    take(h.take_write_backs, hooks.take_write_backs);
    take(h.finish_write_backs, hooks.finish_write_backs);
}

bool whole_submit_wanted() {
    const auto wanted = state().hooks.whole_submit_wanted;
    return wanted && wanted();
}

VkCommandBuffer current_submit_command_buffer() {
    return current_cb();
}

SubmitTickCounters* submit_tick_counters() {
    return &state().ticks;
}

// The map is owned by the state. The pointer is good only until the next replay_submission
// replaces the snapshot, and is null before the first.
const SnapshotMap* replay_snapshot_map() {
    return state().snapshot.get();
}

FrameStatistics& frame_statistics() {
    return state().statistics;
}

// These are running totals. A replay copies them at its start and subtracts, so they must not be
// cleared while one is running.
void add_submit_ticks(uint64_t submit_ns, uint64_t fence_wait_ns) {
    state().ticks.submit_ns += submit_ns;
    state().ticks.fence_wait_ns += fence_wait_ns;
}

void wait_submit_serial(uint64_t serial) {
    if (asynchronous_submits()) {
        wait_async_serial(serial);
        return;
    }
    // Synchronous submits have finished on the GPU before their serial is
    // visible, and the serial's submit holds the Vulkan mutex until then.
    if (serial == 0 || serial <= completed_serial()) return;
    // Taking and releasing the mutex is the whole wait. As it is recursive, a thread that already
    // holds it passes straight through.
    VulkanLock lock;
}

// Ends the context's buffer, submits it and blocks until its fence signals. False means the submit
// did not go through, and the caller must drop the pending write-backs. Either way the buffer has
// to be begun again before more is recorded.
bool submit_and_wait(VkSemaphore wait, VkSemaphore signal) {
    SubmissionState& s = state();
    VulkanContext& c = vulkan_context();
    replay::cpu_skinning().join_async_jobs_at_submit();
    // Started after the skinning jobs are joined, so time spent waiting for them is not counted as
    // submit time.
    const uint64_t t0 = monotonic_ns();
    if (!vk_check(vkEndCommandBuffer(c.command_buffer), "vkEndCommandBuffer")) {
        // A buffer that did not end is never submitted.
        s.ticks.submit_ns += monotonic_ns() - t0;
        return false;
    }
    VkSubmitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    info.commandBufferCount = 1;
    info.pCommandBuffers = &c.command_buffer;
    // With this stage mask no command of the buffer starts before the wait semaphore signals.
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    if (wait) {
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &wait;
        info.pWaitDstStageMask = &stage;
    }
    if (signal) {
        info.signalSemaphoreCount = 1;
        info.pSignalSemaphores = &signal;
    }
    // Vulkan wants an unsignalled fence at submit. If the submit then fails, nothing will signal
    // it, so the code returns before the wait and the next submit resets it again.
    if (!vk_check(vkResetFences(c.device, 1, &c.submit_fence), "vkResetFences")) {
        s.ticks.submit_ns += monotonic_ns() - t0;
        return false;
    }
    const VkResult submitted = queue_submit(c.queue, 1, &info, c.submit_fence);
    const uint64_t t1 = monotonic_ns();
    s.ticks.submit_ns += t1 - t0;
    if (!vk_check(submitted, "vkQueueSubmit")) return false;
    const VkResult waited = vkWaitForFences(c.device, 1, &c.submit_fence, VK_TRUE, kFenceTimeoutNs);
    if (waited == VK_TIMEOUT) stop_on_gpu_hang("a submit did not finish in 2 s");
    if (waited != VK_SUCCESS) {
        // The submit's state is unknown: nothing may be written back from it.
        render_log("nvn/vk: %s failed (%d)", "vkWaitForFences", static_cast<int>(waited));
        stop_on_gpu_hang("vkWaitForFences");
    }
    s.ticks.fence_wait_ns += monotonic_ns() - t1;
    // The serial is taken only after the fence, so a failed submit uses none up. It must be marked
    // completed before the next line, which releases retired objects by that value.
    set_completed_serial(take_next_serial());
    release_retired_after(completed_serial());
    return true;
}

// Creates the device if there is none yet. False means there is no buffer to record into. The
// replay flag matters only for asynchronous submits.
bool begin_present_command_buffer(bool replay) {
    VulkanLock lock;
    if (!create_vulkan_device()) return false;
    if (asynchronous_submits()) {
        const VkCommandBuffer cb = begin_async_frame(replay);
        state().statistics.command_buffer = reinterpret_cast<uint64_t>(cb);
        return cb != VK_NULL_HANDLE;
    }
    return begin_context_command_buffer();
}

// Returns the buffer to go on recording into, which callers must use in place of the one they
// passed. The upload limit is exclusive: exactly kSplitUploadBytes does not yet force a split.
// Synchronous submits split on upload bytes alone and ignore the draw count and the pass flag.
VkCommandBuffer maybe_split_submit(VkCommandBuffer cb, uint64_t draws, bool pass_open) {
    if (asynchronous_submits()) {
        // A part boundary: the bytes of the parts before it become free once
        // those parts are done, never while this part still reads them.
        if (async_part_upload_bytes() <= kSplitUploadBytes)
            return maybe_chunk_split(cb, draws, pass_open);
        return begin_next_submit_part();
    }
    if (upload_bytes_in_submit() <= kSplitUploadBytes) return cb;
    SubmissionState& s = state();
    // Vulkan does not allow a command buffer to end inside a render pass, so the pass is closed
    // before submit_and_wait ends the buffer.
    call(s.hooks.close_pass, cb, 0);
    if (submit_and_wait())
        finish_write_backs();
    else
        drop_write_backs();
    // Comes after the write-backs are settled and the submit has finished or failed, because it
    // recycles the descriptor pool and upload memory the recorded commands used.
    start_sync_submission_resources();
    if (!begin_context_command_buffer()) return VK_NULL_HANDLE;
    // The same buffer over a reset descriptor pool and upload buffer: what
    // the draw path kept of them (binds in place, sets, uploads) is gone.
    call(s.restart_hook);
    return s.current;
}

// Runs one submission from start to end. The marks and both scopes are opened and closed even when
// no device or buffer is available, so an early return added between them would leave them open.
void replay_submission(Submission submission) {
    SubmissionState& s = state();
    // Done before the mutex is taken, so the old map is not released under a hold made here. The
    // mutex does not cover this field, so two replays must not overlap.
    s.snapshot = std::move(submission.snapshot); // releases the previous map
    VulkanLock lock;
    s.draws = 0;
    const SubmissionStageHooks& hooks = s.hooks;
    // Read once the mutex is held, so time spent waiting for it is not part of the total.
    const uint64_t start = monotonic_ns();
    const SubmitTickCounters ticks_at_start = s.ticks;

    // The highest mark of the lists, skipping null ones: marks 5, null and 9 give 9. With no lists
    // it stays 0.
    uint64_t mark = 0;
    for (const CmdListRef& list : submission.lists)
        if (list) mark = std::max(mark, list->mark);
    begin_replay_marks(mark);
    SubmitResourceScope resource_scope;
    open_submit_resource_scope(resource_scope);
    TextureBindingScope binding_scope;
    open_texture_binding_scope(binding_scope);

    if (create_vulkan_device()) {
        // The background write-back reads snapshots and copies in upload
        // memory this submission is about to reuse.
        if (replay::cpu_skinning().async_write_back_owner() != 0)
            replay::cpu_skinning().finish_async_write_backs();
        const bool async = asynchronous_submits();
        VkCommandBuffer cb = VK_NULL_HANDLE;
        if (async) {
            // Outside pipelined mode the frame slots' retirement ages them.
            if (pipelined_submits()) age_submitted_images(completed_serial());
            cb = begin_async_frame(true);
            s.statistics.command_buffer = reinterpret_cast<uint64_t>(cb);
        } else {
            start_sync_submission_resources();
            if (begin_context_command_buffer()) cb = s.current;
        }
        if (cb) {
            if (s.start_hook)
                s.start_hook();
            else
                replay::cpu_skinning().reset_for_submit();
            call(hooks.begin_profile_marks, cb);
            call(hooks.begin_zero_draw_queries, cb);

            const uint64_t replay_start = monotonic_ns();
            // A second copy, taken after the setup, so that only splits made while the lists
            // replay are subtracted below.
            const SubmitTickCounters ticks_at_replay = s.ticks;
            const bool queries = hooks.gpu_queries_on && hooks.gpu_queries_on();
            // Synchronous submits get -1, which matches no index, so this extra split never
            // happens for them.
            const int split = async ? pipelined_split_point(submission.lists, !queries) : -1;
            const CmdListReplayer replayer = s.replayer ? s.replayer : &stand_in_replay;
            for (size_t i = 0; i < submission.lists.size(); ++i) {
                // A null list is skipped but still takes up an index, so the split point stays in
                // step with the list positions.
                if (submission.lists[i] && cb) replayer(*submission.lists[i], cb);
                cb = current_cb(); // a split inside the list may have changed it
                // No split after the last list, as the submit itself follows.
                if (static_cast<int>(i) == split && i + 1 < submission.lists.size())
                    cb = split_after_dispatches(cb);
            }
            call(hooks.close_pass, cb, 0);

            FrameStatistics& w = s.statistics;
            w.submissions += 1;
            // A split submits and perhaps waits in the middle of the replay, and that time already
            // counts as submit and fence time. With 10 ms elapsed, 2 ms of it submitting and 3 ms
            // waiting, replay gets 5 ms. The test below keeps the unsigned difference from
            // wrapping.
            const uint64_t split_ns = (s.ticks.submit_ns - ticks_at_replay.submit_ns) +
                                      (s.ticks.fence_wait_ns - ticks_at_replay.fence_wait_ns);
            const uint64_t replay_ns = monotonic_ns() - replay_start;
            w.replay_ns += replay_ns > split_ns ? replay_ns - split_ns : 0;
            w.upload_bytes += async ? async_upload_bytes() : upload_bytes_in_submit();
            call(hooks.profile_mark_end, cb);

            // Regions are written back only from a submit the GPU finished:
            // asynchronous ones when their slot retires.
            if (async) {
                replay::WriteBackRegions regions;
                take_write_backs(regions);
                async_submit(VK_NULL_HANDLE, VK_NULL_HANDLE, std::move(regions),
                             whole_submit_wanted());
                finish_write_backs(); // what was added since
            } else if (submit_and_wait()) {
                finish_write_backs();
            } else {
                drop_write_backs();
            }
            call(hooks.collect_profile);
            call(hooks.collect_zero_draw_queries);
            // take_dump_on_target_count is called even when no dump_targets hook is set.
            if (hooks.take_dump_on_target_count)
                call(hooks.dump_targets, hooks.take_dump_on_target_count());
            // Measured from the start of the submission, so the splits are included along with the
            // final submit.
            w.submit_ns += s.ticks.submit_ns - ticks_at_start.submit_ns;
            w.fence_wait_ns += s.ticks.fence_wait_ns - ticks_at_start.fence_wait_ns;
            w.total_ns += monotonic_ns() - start;
        }
    }

    // Closed in the reverse of the order in which they were opened.
    close_texture_binding_scope(binding_scope);
    close_submit_resource_scope(resource_scope);
    end_replay_marks();
}

// Averages over a fixed 60 frames and then clears the sums, so it has to be called once every 60
// presents for the figures to be right.
void print_frame_statistics() {
    FrameStatistics& w = state().statistics;
    const uint64_t now = monotonic_ns();
    // The first line has no earlier one to measure the rate from: it leaves
    // the rate out rather than print a made-up 0.
    char rate[32] = "";
    if (w.previous_line_ns != 0 && now > w.previous_line_ns)
        std::snprintf(rate, sizeof rate, "%.1f fps, ",
                      6e10 / static_cast<double>(now - w.previous_line_ns));
    w.previous_line_ns = now;
    // What the three measured parts leave of the total: 20 ms in all with 17 ms measured gives 3
    // ms. It is held at 0 if the parts add up to more.
    const uint64_t spent = w.replay_ns + w.submit_ns + w.fence_wait_ns;
    const uint64_t other = w.total_ns > spent ? w.total_ns - spent : 0;
    // Nanoseconds to milliseconds, then divided by the 60 frames: 120,000,000 ns become 2.00 ms.
    const auto per_frame_ms = [](uint64_t ns) { return static_cast<double>(ns) / 1e6 / 60.0; };
    render_log("nvn/vk: per frame over %llu: %s%.1f submits, replay %.2f ms, submit "
               "(encode) %.2f ms, fence wait %.2f ms, other %.2f ms, present %.2f ms, upload "
               "%.2f MB",
               60ull, rate, static_cast<double>(w.submissions) / 60.0, per_frame_ms(w.replay_ns),
               per_frame_ms(w.submit_ns), per_frame_ms(w.fence_wait_ns), per_frame_ms(other),
               per_frame_ms(w.present_ns), static_cast<double>(w.upload_bytes) / 1e6 / 60.0);
    print_async_statistics(60);
    call(state().hooks.print_pipeline_statistics, 60u);
    // The frame count and the time of this line are kept, since the period test and the next rate
    // need them.
    w.submissions = w.replay_ns = w.submit_ns = w.fence_wait_ns = w.total_ns = w.present_ns =
        w.upload_bytes = 0;
}

// The mutex guards the statistics shared with the replay. The count goes up first, so the first
// present is frame 1 and the dump hook gets the number just counted.
void count_presented_frame(uint64_t texture) {
    VulkanLock lock;
    SubmissionState& s = state();
    print_periodic_frame_lines(++s.statistics.frames);
    if (const PresentDumpHook dump = s.present_dump.load(std::memory_order_acquire))
        dump(texture, s.statistics.frames);
}

void set_present_dump_hook(PresentDumpHook hook) {
    state().present_dump.store(hook, std::memory_order_release);
}

void print_periodic_frame_lines(uint64_t n) {
    if (n % 60 != 0) return;
    SubmissionState& s = state();
    ScopedRenderLogBatch batch;
    // Pass statistics come with each line at first, then less often: at 60, 120, 180, 240 and 300,
    // then at 600 and 900. Frame 360 prints only the lines that come every 60 frames.
    if (n < 300 || n % 300 == 0) call(s.hooks.print_pass_draw_statistics);
    print_frame_statistics();
    call(s.hooks.print_profile_summary, 60u);
    if (n % 300 == 0) call(s.hooks.print_zero_draw_summary);
}

namespace {
// Runs during static initialisation for its side effect. It may run before other static objects
// exist, which works because state() creates the state on first use.
const bool hooks_counted = [] {
    const char* const folder = "nx/nvn/vulkan";
    namespace c = nx::census;
    SubmissionState& s = state();
    c::hook(folder, "set_cmd_list_replayer", s.replayer);
    c::hook(folder, "set_submission_start_hook", s.start_hook);
    c::hook(folder, "set_submission_restart_hook", s.restart_hook);
    c::hook(folder, "set_present_dump_hook", s.present_dump);
    // The names follow the order of the merges in add_submission_stage_hooks, and a new member
    // belongs in both places. The two with a question mark are the hooks that fall back to CPU
    // skinning's own write-back when null.
    return c::members(
        folder, "add_submission_stage_hooks", "SubmissionStageHooks", s.hooks,
        {"age_reusable_images", "begin_profile_marks", "begin_zero_draw_queries", "close_pass",
         "profile_mark_end", "collect_profile", "collect_zero_draw_queries",
         "take_dump_on_target_count", "dump_targets", "print_pass_draw_statistics",
         "print_profile_summary", "print_zero_draw_summary", "print_pipeline_statistics",
         "whole_submit_wanted", "gpu_queries_on", "?take_write_backs", "?finish_write_backs"});
}();
} // namespace

} // namespace nx::nvn
