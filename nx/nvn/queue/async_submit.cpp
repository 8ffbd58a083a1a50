/*
 * Runs submissions on the GPU queue without waiting for each one in turn. begin_async_frame takes
 * the next slot of a fixed circle and opens its first command buffer, begin_next_submit_part
 * queues what is recorded and goes on in another buffer, and async_submit queues the last part and
 * gives the submission a serial. retire_oldest finishes submissions in serial order: it waits for
 * their fences, writes results back to guest memory, frees upload ring space and only then
 * publishes the serial as completed. Slots and ring are changed under the Vulkan mutex, while sync
 * waits first consult a few atomics without taking it.
 */
#include "nx/nvn/queue/async_submit.h"

#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/diag/gpu_busy.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/queue/submission_stages.h"
#include "nx/nvn/resources/janitor.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/monotonic_clock.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/nvn/vulkan/submit_serials.h"
#include "nx/nvn/vulkan/switches.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

namespace nx::nvn {

namespace {

// Room for init_async_frames at its largest: two slots for each of at most 4 frames in flight.
constexpr uint32_t kMaxSlots = 8;
// The part limits in maybe_chunk_split (5) and split_after_dispatches (6) are chosen against this
// number and must move with it. The part masks of a slot use one bit per part.
constexpr uint32_t kMaxParts = 8;
constexpr uint64_t kFenceTimeoutNs = 2'000'000'000ull;

// Numbers are read as C integers; an unset switch reads 0.
int integer_switch(const char* name) {
    const std::optional<std::string> v = nx::env::value(name);
    return v ? std::atoi(v->c_str()) : 0;
}

// Clamps to the range the slot array can hold: 1 gives 2, 3 gives 3, and 9 gives 4.
uint32_t frames_from(int value) {
    return value < 3 ? 2u : value > 4 ? 4u : static_cast<uint32_t>(value);
}

// switch NX_CB_RESET [off]: Present: the frame slots record from the context's command pool instead
// of a pool of their own.
bool cb_reset_switch() {
    static const bool on = nx::env::present("NX_CB_RESET");
    return on;
}

// switch NX_SUBMIT_CHUNK_DRAWS [off]: N above 0: submissions are queued in parts every N draws (no
// timeline syncs, no asynchronous CPU compute, no geometry recycling then).
uint64_t chunk_draws() {
    static const uint64_t n = [] {
        const int v = integer_switch("NX_SUBMIT_CHUNK_DRAWS");
        return v > 0 ? static_cast<uint64_t>(v) : 0;
    }();
    return n;
}

// Zero without CPU skinning, which alone keeps compute-written ranges.
uint64_t graphics_shadow_accesses() {
    const auto count = replay::cpu_skinning().graphics_shadow_access_count;
    return count ? count() : 0;
}

// switch NX_PIPELINED_NO_SPLIT [off]: Present: pipelined submits are not split after their last
// dispatch.
bool pipelined_no_split() {
    static const bool on = nx::env::present("NX_PIPELINED_NO_SPLIT");
    return on;
}

// switch NX_COMPUTE_SEPARATE [off]: Present: pipelined submits are not split, watched geometry is
// off and compute-written ranges are kept apart from uploads.
bool compute_separate() {
    static const bool on = nx::env::present("NX_COMPUTE_SEPARATE");
    return on;
}

// switch NX_ASYNC_COMPUTE_WAIT [off]: Present: an asynchronous submit with write-backs waits for
// the GPU at once.
bool async_compute_wait() {
    static const bool on = nx::env::present("NX_ASYNC_COMPUTE_WAIT");
    return on;
}

// The limit holds for each slot on its own, so 8 slots can keep up to 512 MiB between them.
constexpr uint64_t kScratchLimit = 64ull << 20;

// A device-local buffer handed out from the front. It stays with its slot: begin_async_frame only
// sets used back to 0, which is allowed because the slot's previous submission has retired by
// then.
struct ScratchChunk {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t size = 0;
    uint64_t used = 0;
};

// Everything one submission needs until the GPU is done with it. Bit i of queued_mask means that
// part i reached the queue, and the same bit of waited_mask that its fence has been waited for. A
// non-zero serial marks the slot as in flight; ring_position is where the upload ring stood at
// submit, and becomes free space at retirement.
struct AsyncFrameSlot {
    VkCommandPool pool = VK_NULL_HANDLE;
    bool own_pool = false;
    bool pool_used = false;
    VkCommandBuffer buffers[kMaxParts] = {};
    VkFence fences[kMaxParts] = {};
    uint32_t part = 0;
    uint32_t queued_mask = 0;
    uint32_t waited_mask = 0;
    int64_t chunk_anchor = -1; // draws replayed at the part's first command
    int32_t split_part = -1;
    uint64_t split_graphics_accesses = 0; // graphics reads of compute output at the split
    bool recording = false;
    bool replay = false;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    FrameSlotDescriptorPool descriptors;
    // Zero while a janitor job is resetting this slot's pools. begin_async_frame waits for it to
    // be set before it touches them.
    volatile uint8_t janitor_done = 1;
    uint64_t serial = 0; // 0: free
    uint64_t ring_position = 0;
    replay::WriteBackRegions regions;
    uint64_t begin_ns = 0;
    std::vector<ScratchChunk> scratch;
};

// The plain members belong to code that holds the Vulkan mutex. The atomics include what
// wait_sync_serial reads and counts without taking that lock itself.
struct AsyncState {
    AsyncFrameSlot slots[kMaxSlots];
    uint32_t slot_count = 0;
    int current = -1;
    uint32_t next = 0;
    UploadRing ring;
    VkSemaphore timeline = VK_NULL_HANDLE;
    std::atomic<bool> timeline_active{false};
    bool timeline_disabled_logged = false;
    std::atomic<uint64_t> last_write_back_serial{0};
    std::atomic<StagingStatistics> staging_statistics{nullptr};
    // The highest serial no slot in flight holds write-back regions for:
    // a sync wait up to it has nothing on the CPU side left to wait for.
    std::atomic<uint64_t> write_back_free{0};
    // Statistics since the last line.
    std::atomic<uint64_t> blocked_waits{0};
    std::atomic<uint64_t> blocked_ns{0};
    std::atomic<uint64_t> timeline_fast{0};
    std::atomic<uint64_t> timeline_ns{0};
    std::atomic<uint64_t> fence_fallbacks{0};
    std::atomic<uint64_t> lock_wait_ns{0};
    std::atomic<uint64_t> chunks_early{0};
    // CPU-asynchronous compute.
    uint64_t host_ready = 0, fence_backed = 0, submits_with_regions = 0;
    uint64_t waits_before_replay = 0, waits_before_replay_ns = 0;
    // Pipelined mode.
    uint32_t expected_dispatches = 0;
    uint32_t replayed_dispatches = 0;
    uint64_t pipelined = 0, splits = 0, first_part_ns = 0, split_replay_ns = 0;
    uint64_t write_backs_first_part = 0, write_backs_whole = 0, oldest_waits = 0;
};

AsyncState& async_state() {
    static AsyncState* const instance = new AsyncState; // never destroyed
    return *instance;
}

void disable_timeline(const char* reason) {
    AsyncState& a = async_state();
    // The exchange lets one caller through, however many report a failure. The semaphore handle is
    // kept, and sync waits go by fences from then on.
    if (!a.timeline_active.exchange(false)) return;
    if (!a.timeline_disabled_logged) {
        a.timeline_disabled_logged = true;
        render_log("nvn/vk: timeline SyncWait disabled (%s); using submit fences", reason);
    }
}

// Recorded at the start of each part. A pipeline barrier also covers work submitted earlier to the
// same queue, so a part sees what previous parts and submissions wrote without a semaphore between
// them.
const VkMemoryBarrier kFullBarrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                      VK_ACCESS_MEMORY_WRITE_BIT,
                                      VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};

// The slot must be an element of the state's own array, as the index comes from pointer
// subtraction.
uint32_t slot_index(const AsyncFrameSlot& slot) {
    return static_cast<uint32_t>(&slot - async_state().slots);
}

bool begin_part_buffer(AsyncFrameSlot& slot) {
    VkCommandBuffer cb = slot.buffers[slot.part];
    // Buffers from the context's pool are reset one by one, because that pool is shared. A slot's
    // own pool is created without the flag that permits this and is reset as a whole instead.
    if (!slot.own_pool) vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(cb, &begin) < 0) {
        render_log("nvn/vk: vkBeginCommandBuffer failed");
        return false;
    }
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 1, &kFullBarrier, 0, nullptr, 0, nullptr);
    gpu_busy_begin_part(slot_index(slot), slot.part, cb);
    return true;
}

// Ends and queues the slot's current part. A buffer that did not end, or
// whose fence could not be reset, is never queued.
bool submit_part(AsyncFrameSlot& slot, VkSemaphore wait, VkSemaphore signal,
                 uint64_t timeline_value) {
    const VulkanContext& c = vulkan_context();
    replay::cpu_skinning().join_async_jobs_at_submit();
    // Taken after the CPU skinning join, so the time spent joining is not counted as submit time.
    const uint64_t t0 = monotonic_ns();
    VkCommandBuffer cb = slot.buffers[slot.part];
    gpu_busy_end_part(slot_index(slot), slot.part, cb);
    // A signalled fence alone does not make GPU writes visible to the CPU. This barrier does, and
    // the write-backs that read the results after the fence wait depend on it.
    const VkMemoryBarrier to_host = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                     VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &to_host, 0, nullptr, 0, nullptr);
    const VkResult ended = vkEndCommandBuffer(cb);
    if (ended < 0) {
        // The timeline would never reach a value whose submit is not queued, and a sync wait on it
        // would run into the timeout. The same holds for the two failures below.
        if (timeline_value) disable_timeline("vkEndCommandBuffer failed");
        vk_check(ended, "vkEndCommandBuffer");
        add_submit_ticks(monotonic_ns() - t0, 0);
        return false;
    }
    const VkResult reset = vkResetFences(c.device, 1, &slot.fences[slot.part]);
    if (reset < 0) {
        if (timeline_value) disable_timeline("vkResetFences failed");
        vk_check(reset, "vkResetFences");
        add_submit_ticks(monotonic_ns() - t0, 0);
        return false;
    }
    VkSubmitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    info.commandBufferCount = 1;
    info.pCommandBuffers = &cb;
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSemaphore signals[2];
    uint64_t values[2] = {0, 0};
    uint32_t signal_count = 0;
    if (wait) {
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &wait;
        info.pWaitDstStageMask = &stage;
    }
    if (signal) signals[signal_count++] = signal;
    VkTimelineSemaphoreSubmitInfo timeline{};
    if (timeline_value) {
        // Values pair up with semaphores by index. With a binary semaphore in front, signal_count
        // is 1 here and the arrays become {signal, timeline} and {0, serial}; the value for the
        // binary one is ignored.
        values[signal_count] = timeline_value;
        signals[signal_count++] = async_state().timeline;
        timeline.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
        timeline.signalSemaphoreValueCount = signal_count;
        timeline.pSignalSemaphoreValues = values;
        info.pNext = &timeline;
    }
    info.signalSemaphoreCount = signal_count;
    info.pSignalSemaphores = signal_count ? signals : nullptr;
    const VkResult submitted = queue_submit(c.queue, 1, &info, slot.fences[slot.part]);
    add_submit_ticks(monotonic_ns() - t0, 0);
    if (submitted < 0) {
        if (timeline_value) disable_timeline("vkQueueSubmit failed");
        vk_check(submitted, "vkQueueSubmit");
        return false;
    }
    return true;
}

// Waits for the fences of the slot's queued parts not yet waited for. A
// wait that does not succeed stops the process: nothing of a submit in an
// unknown state may be written back.
void wait_part_fences(AsyncFrameSlot& slot, uint32_t parts = ~0u) {
    // With parts 0 to 2 queued, part 0 already waited for and parts = 0b011, this gives 0b010. An
    // empty result returns at once, so repeated calls cost nothing.
    const uint32_t wanted = slot.queued_mask & parts & ~slot.waited_mask;
    VkFence fences[kMaxParts];
    uint32_t n = 0;
    for (uint32_t i = 0; i < kMaxParts; ++i)
        if (wanted & (1u << i)) fences[n++] = slot.fences[i];
    if (n == 0) return;
    const uint64_t t0 = monotonic_ns();
    const VkResult waited =
        vkWaitForFences(vulkan_context().device, n, fences, VK_TRUE, kFenceTimeoutNs);
    if (waited == VK_TIMEOUT) stop_on_gpu_hang("a submit did not finish in 2 s");
    if (waited != VK_SUCCESS) {
        render_log("nvn/vk: %s failed (%d)", "vkWaitForFences", static_cast<int>(waited));
        stop_on_gpu_hang("vkWaitForFences");
    }
    // Recorded only after success. Retirement can then skip fences that an earlier write-back
    // already waited for.
    slot.waited_mask |= wanted;
    add_submit_ticks(0, monotonic_ns() - t0);
}

FrameSlotDescriptorPool* current_slot_descriptors() {
    AsyncState& a = async_state();
    return a.current >= 0 ? &a.slots[a.current].descriptors : nullptr;
}

bool ring_retire_oldest(void*) {
    return retire_oldest();
}

// The current submission's queued parts are done once waited for: every
// byte before the current part is free again.
void ring_wait_queued_parts(void*) {
    AsyncState& a = async_state();
    if (a.current < 0) return;
    wait_part_fences(a.slots[a.current]);
    // The maximum keeps the freed position from moving backwards when retirement has already
    // passed it.
    a.ring.retired = std::max(a.ring.retired, a.ring.part_start);
}

bool hook_asynchronous() {
    return async_gpu_enabled();
}
bool hook_timeline_wanted() {
    return timeline_sync_wanted();
}
void hook_drain() {
    drain_async_submits();
}
uint64_t hook_upload_bytes() {
    // Both upload hooks answer 0 in synchronous mode, where the ring here is never set up.
    return async_gpu_enabled() ? ring_bytes_in_submit(async_state().ring) : 0;
}
uint64_t hook_upload_capacity() {
    return async_gpu_enabled() ? async_state().ring.size : 0;
}

// Installed before the program starts: whatever links submission links this.
const bool hooks_installed = [] {
    SubmitModeHooks hooks;
    hooks.asynchronous = &hook_asynchronous;
    hooks.timeline_sync_wanted = &hook_timeline_wanted;
    hooks.setup_frame_slots = &init_async_frames;
    hooks.create_timeline_sync = &create_timeline_sync;
    hooks.drain_submits = &hook_drain;
    hooks.upload_bytes = &hook_upload_bytes;
    hooks.upload_capacity = &hook_upload_capacity;
    set_submit_mode_hooks(hooks);
    set_current_slot_pool_source(&current_slot_descriptors);
    return true;
}();

} // namespace

// switch NX_ASYNC_GPU [off]: N above 0: asynchronous submits with N frames in flight (2 to 4; below
// 3 gives 2).
// switch NX_PIPELINED [off]: N above 0, while NX_ASYNC_GPU is not: pipelined submits, split after
// their last dispatch, N in flight (2 to 4).
bool pipelined_submits() {
    // NX_ASYNC_GPU wins when both are set: with NX_ASYNC_GPU=2 and NX_PIPELINED=3, submits are
    // asynchronous but not pipelined.
    static const bool on =
        integer_switch("NX_ASYNC_GPU") <= 0 && integer_switch("NX_PIPELINED") > 0;
    return on;
}

// True for pipelined submits as well, so code that means only the unpipelined kind has to test
// pipelined_submits too.
bool async_gpu_enabled() {
    (void)hooks_installed;
    static const bool on = integer_switch("NX_ASYNC_GPU") > 0 || pipelined_submits();
    return on;
}

// Meaningful only while async_gpu_enabled holds; with both switches unset it still answers 2.
uint32_t frames_in_flight() {
    static const uint32_t f = frames_from(pipelined_submits() ? integer_switch("NX_PIPELINED")
                                                              : integer_switch("NX_ASYNC_GPU"));
    return f;
}

// switch NX_GPU_TIMELINE_SYNC [off]: 1 (with NX_REPLAY_THREAD 1, asynchronous and unpipelined
// submits, no parts): game syncs wait on a timeline semaphore.
bool timeline_sync_wanted() {
    static const bool on = integer_switch("NX_GPU_TIMELINE_SYNC") == 1 &&
                           integer_switch("NX_REPLAY_THREAD") == 1 && async_gpu_enabled() &&
                           !pipelined_submits() && chunk_draws() == 0;
    return on;
}

// switch NX_CPU_ASYNC [off]: 1 (with asynchronous, unpipelined submits and no parts): write-backs
// of regions the CPU finished are made at submit, the rest behind the fence, with a "CPU compute
// async" statistics line.
bool cpu_async_compute_enabled() {
    static const bool on = integer_switch("NX_CPU_ASYNC") == 1 && async_gpu_enabled() &&
                           !pipelined_submits() && chunk_draws() == 0;
    return on;
}

// Unlike timeline_sync_wanted, which reflects the switches, this tells whether the semaphore was
// created and has not been given up since.
bool timeline_sync_wait_enabled() {
    return async_state().timeline_active.load(std::memory_order_acquire);
}

// switch VORELIN_PARALLEL118 [on]: 0...: a sync wait on a serial without a pending write-back waits
// for the timeline like any other.
bool parallel_sync_waits() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL118");
    return on;
}

// Under the Vulkan mutex, after a submit or a retirement changed the slots.
void refresh_timeline_limits() {
    AsyncState& a = async_state();
    // With 12 as the last serial and regions still held by serials 9 and 11, the result is 8:
    // everything up to 8 is free of write-backs. Without such slots it is the last serial itself.
    uint64_t free = last_submitted_serial();
    for (uint32_t i = 0; i < a.slot_count; ++i)
        if (a.slots[i].serial && !a.slots[i].regions.empty())
            free = std::min(free, a.slots[i].serial - 1);
    a.write_back_free.store(free, std::memory_order_release);
}

uint64_t write_back_free_serial() {
    const uint64_t free = async_state().write_back_free.load(std::memory_order_acquire);
    // A serial whose background write-back is still storing carries one.
    const uint64_t owner = replay::cpu_skinning().async_write_back_owner();
    // If slots allow 12 but serial 10 is still being written in the background, the answer is 9.
    // Once that write-back is done, 12 holds again.
    if (owner != 0 && owner <= free && !replay::cpu_skinning().async_write_back_done())
        return owner - 1;
    return free;
}

bool init_async_frames(VkCommandPool context_pool, uint32_t family, VkBuffer upload_buffer,
                       uint8_t* mapped, uint64_t size) {
    AsyncState& a = async_state();
    const VkDevice device = vulkan_context().device;
    const uint32_t f = frames_in_flight();
    // Replays and presents both take slots, but async_submit counts only replays against the
    // frames in flight.
    a.slot_count = 2 * f;
    bool own_pools = !cb_reset_switch();
    for (uint32_t i = 0; i < a.slot_count; ++i) {
        AsyncFrameSlot& slot = a.slots[i];
        slot.pool = context_pool;
        if (own_pools) {
            VkCommandPoolCreateInfo pool{};
            pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
            pool.queueFamilyIndex = family;
            // After one failure this slot and the later ones share the context's pool, while
            // earlier slots keep their own. That is why own_pool is stored per slot.
            if (vkCreateCommandPool(device, &pool, nullptr, &slot.pool) < 0) {
                own_pools = false;
                slot.pool = context_pool;
            }
        }
        slot.own_pool = own_pools;
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = slot.pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = kMaxParts;
        if (!vk_check(vkAllocateCommandBuffers(device, &alloc, slot.buffers),
                      "vkAllocateCommandBuffers"))
            return false;
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // Created unsignalled. A fence is waited for only once its part is in queued_mask, so a
        // part that was never queued cannot block a wait.
        for (VkFence& f : slot.fences)
            if (!vk_check(vkCreateFence(device, &fence, nullptr, &f), "vkCreateFence"))
                return false;
        VkSemaphoreCreateInfo semaphore{};
        semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        if (!vk_check(vkCreateSemaphore(device, &semaphore, nullptr, &slot.semaphore),
                      "vkCreateSemaphore"))
            return false;
    }
    a.ring = {};
    a.ring.buffer = upload_buffer;
    a.ring.mapped = mapped;
    a.ring.size = size;
    // Gives the ring two ways to free space: retiring an older submission, or waiting for the
    // parts of the current one that are already queued.
    set_upload_ring(&a.ring, {&ring_retire_oldest, &ring_wait_queued_parts, nullptr});
    (void)chunk_draws();
    if (chunk_draws())
        render_log("nvn/vk: submits queued in parts every %llu draws (NX_SUBMIT_CHUNK_DRAWS)",
                   static_cast<unsigned long long>(chunk_draws()));
    if (pipelined_submits())
        render_log("nvn/vk: pipelined fences (NX_PIPELINED): %u submits in flight, %u slots", f,
                   a.slot_count);
    else
        render_log("nvn/vk: asynchronous submits (NX_ASYNC_GPU): %u frames in flight, %u slots", f,
                   a.slot_count);
    return true;
}

bool create_timeline_sync() {
    AsyncState& a = async_state();
    // The wait function is tested because it can be null in the function table; syncs then stay on
    // fences.
    if (!timeline_sync_wanted() || !vkWaitSemaphores) return false;
    VkSemaphoreTypeCreateInfo type{};
    // The zeroed structure starts the counter at 0. Each signal must be higher than the one
    // before, which rising serials provide.
    type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    info.pNext = &type;
    const VkResult r = vkCreateSemaphore(vulkan_context().device, &info, nullptr, &a.timeline);
    if (r < 0) {
        render_log("nvn/vk: timeline SyncWait creation failed (%d); using submit fences",
                   static_cast<int>(r));
        a.timeline = VK_NULL_HANDLE;
        return false;
    }
    a.timeline_active = true;
    render_log("nvn/vk: timeline SyncWait enabled");
    return true;
}

VkCommandBuffer begin_async_frame(bool replay) {
    AsyncState& a = async_state();
    if (a.slot_count == 0) return VK_NULL_HANDLE;
    // A replay copies guest memory, so results that earlier submissions still owe to it have to
    // land first. Pipelined submits have made their write-backs before async_submit returned and
    // skip this wait.
    if (replay && !pipelined_submits() && completed_serial() < a.last_write_back_serial.load()) {
        const uint64_t t0 = monotonic_ns();
        while (completed_serial() < a.last_write_back_serial.load() && retire_oldest()) {
        }
        if (cpu_async_compute_enabled()) {
            a.waits_before_replay += 1;
            a.waits_before_replay_ns += monotonic_ns() - t0;
        }
    }
    AsyncFrameSlot& slot = a.slots[a.next];
    // Retirement goes by serial, so other slots may be retired before this one becomes free.
    while (slot.serial != 0 && retire_oldest()) {
    }
    // The janitor may still be resetting this slot's pools; the flag must be set before they are
    // reset or recorded from here.
    wait_janitor_flag(slot.janitor_done);
    // A slot begun without reaching the GPU never retired: reset it here.
    if (slot.own_pool && slot.pool_used) vkResetCommandPool(vulkan_context().device, slot.pool, 0);
    if (slot.descriptors.used) reset_slot_descriptor_pool(slot.descriptors);
    const int index = static_cast<int>(a.next);
    for (ScratchChunk& chunk : slot.scratch) chunk.used = 0;
    slot.pool_used = true;
    a.next = (a.next + 1) % a.slot_count;
    restart_idle_ring(a.ring);
    // Upload bytes are counted from these marks, for the whole submission and for its current
    // part.
    a.ring.submit_start = a.ring.part_start = a.ring.write;
    // Uploads of earlier submissions must not be found again, since their ring bytes are given
    // back when those submissions retire.
    invalidate_upload_reuse();
    slot.replay = replay;
    slot.part = 0;
    slot.queued_mask = slot.waited_mask = 0;
    slot.chunk_anchor = -1;
    slot.split_part = -1;
    slot.recording = true;
    slot.begin_ns = monotonic_ns();
    if (!begin_part_buffer(slot)) {
        slot.recording = false;
        // With no current slot, later calls such as async_submit do nothing. The slot has no
        // serial, so retirement passes it by, and its pool is reset when its turn comes again.
        a.current = -1;
        return VK_NULL_HANDLE;
    }
    a.current = index;
    return slot.buffers[0];
}

// Callers have to fetch this again after a possible split, since each part records into a buffer
// of its own.
VkCommandBuffer current_command_buffer(VkCommandBuffer fallback) {
    AsyncState& a = async_state();
    return a.current >= 0 ? a.slots[a.current].buffers[a.slots[a.current].part] : fallback;
}

namespace {

// A part never takes more than the split size (but for the command that
// passes it), so below this the parts to come cannot wrap the ring onto the
// submission's own queued bytes.
bool queued_parts_may_be_reused(const UploadRing& ring) {
    return ring_bytes_in_submit(ring) + kSplitUploadBytes > ring.size;
}

// Before the ring may hand out the queued parts' bytes, where the copies of
// the compute-written ranges live: the map goes back to guest memory as at
// the submission's end, so that nothing reads a copy after it is reused.
void write_back_before_ring_reuse(AsyncFrameSlot& slot) {
    replay::WriteBackRegions regions;
    take_submission_write_backs(regions);
    if (regions.empty()) return;
    const replay::CpuSkinningHooks& skin = replay::cpu_skinning();
    // Writes the regions that need no fence and leaves the others in the list for the step below.
    skin.write_back_regions(regions);
    // The parts before the current one: for part 3 this is 0b111. If one of them was never queued,
    // its results do not exist, and the remaining regions are dropped instead of written.
    const uint32_t ended = (1u << slot.part) - 1;
    if (!regions.empty() && (slot.queued_mask & ended) == ended) {
        wait_part_fences(slot, ended);
        for (const replay::WriteBackRegion& r : regions) skin.write_back_traced_region(r);
    }
    // Guest bytes changed under what the upload-reuse caches hold.
    invalidate_upload_reuse();
}

} // namespace

VkCommandBuffer begin_next_submit_part() {
    AsyncState& a = async_state();
    if (a.current < 0) return VK_NULL_HANDLE;
    AsyncFrameSlot& slot = a.slots[a.current];
    // The last part has no successor, so recording simply continues in it.
    if (slot.part + 1 >= kMaxParts) return slot.buffers[slot.part];
    // The timeline value is signalled only by single-part submits, so the first split moves sync
    // waits to fences for good.
    if (a.timeline) disable_timeline("multipart submit");
    // A buffer cannot end inside a pass; the next part's first draw begins
    // one again, loading what this part drew.
    close_pass_before_part_end(slot.buffers[slot.part]);
    // Parts queued here carry no semaphores; async_submit attaches the wait and the signal to the
    // final part. A part whose buffer never began is not recording and is passed over.
    if (slot.recording && submit_part(slot, VK_NULL_HANDLE, VK_NULL_HANDLE, 0))
        slot.queued_mask |= 1u << slot.part;
    slot.part += 1;
    slot.chunk_anchor = -1;
    // Everything before this mark belongs to queued parts, and ring_wait_queued_parts may free it
    // once their fences are done.
    a.ring.part_start = a.ring.write;
    if (!begin_part_buffer(slot)) {
        slot.recording = false;
        render_log("nvn/vk: a part of a submit could not begin: it is lost");
    } else {
        slot.recording = true;
    }
    // Checked after the part number has moved on, because write_back_before_ring_reuse treats all
    // parts below the current one as ended.
    if (slot.replay && queued_parts_may_be_reused(a.ring)) write_back_before_ring_reuse(slot);
    return slot.buffers[slot.part];
}

VkCommandBuffer maybe_chunk_split(VkCommandBuffer cb, uint64_t draws, bool pass_open) {
    AsyncState& a = async_state();
    const uint64_t n = chunk_draws();
    if (n == 0 || a.current < 0 || whole_submit_wanted()) return cb;
    AsyncFrameSlot& slot = a.slots[a.current];
    // Chunking stops once part 6 is reached, which leaves part 7 for the split after the last
    // dispatch. A buffer other than the current part's is left alone.
    if (cb != slot.buffers[slot.part] || slot.part > 5) return cb;
    // The first call in a part only notes the draw count; the distance is measured from there.
    if (slot.chunk_anchor < 0) {
        slot.chunk_anchor = static_cast<int64_t>(draws);
        return cb;
    }
    const uint64_t since = draws - static_cast<uint64_t>(slot.chunk_anchor);
    // With n = 100 and the part's first call at draw 40, the split comes at draw 140 outside a
    // pass. Inside one it waits until draw 240, since splitting there means closing the pass and
    // loading its contents again.
    if (since < n || (pass_open && since < 2 * n)) return cb;
    a.chunks_early += 1;
    return begin_next_submit_part();
}

// Gives the semaphore of the slot that the next begin_async_frame will take, so it has to be
// called before that. Retiring the slot first makes sure that no queued submit still uses the
// semaphore.
VkSemaphore async_acquire_semaphore() {
    AsyncState& a = async_state();
    if (a.slot_count == 0) return VK_NULL_HANDLE;
    AsyncFrameSlot& slot = a.slots[a.next];
    while (slot.serial != 0 && retire_oldest()) {
    }
    return slot.semaphore;
}

// The regions a submission kept for its fence (or its first part's), each
// seen by the NaN trace first.
static void write_back_slot_regions(AsyncFrameSlot& slot) {
    for (const replay::WriteBackRegion& r : slot.regions)
        replay::cpu_skinning().write_back_traced_region(r);
    // Emptying the list lets refresh_timeline_limits stop holding this serial back, and keeps
    // retirement from writing the regions a second time.
    slot.regions.clear();
}

void async_submit(VkSemaphore wait, VkSemaphore signal, replay::WriteBackRegions regions,
                  bool wait_now) {
    AsyncState& a = async_state();
    if (a.current < 0) return; // the regions go with the argument
    AsyncFrameSlot& slot = a.slots[a.current];
    a.current = -1;
    const bool single = slot.part == 0;
    bool cpu_async_write_backs = false;
    // The serial has to be guessed before the submit, because the GPU is told which value to
    // signal. It is compared with the serial really taken further down, and a mismatch ends
    // timeline use.
    const uint64_t timeline_value =
        single && timeline_sync_wait_enabled() ? last_submitted_serial() + 1 : 0;
    if (slot.recording && submit_part(slot, wait, signal, timeline_value)) {
        slot.queued_mask |= 1u << slot.part;
        if (slot.part == 0 && cpu_async_compute_enabled()) {
            // With wait_now the submission is retired before this returns, so its regions simply
            // go through the fence path.
            cpu_async_write_backs = !wait_now;
            a.fence_backed += regions.size();
            if (!regions.empty()) a.submits_with_regions += 1;
        }
    }
    slot.recording = false;
    if (pipelined_submits() && slot.replay) {
        a.pipelined += 1;
        if (slot.split_part >= 0) a.split_replay_ns += monotonic_ns() - slot.begin_ns;
    }
    if (slot.queued_mask == 0) return; // no part reached the GPU: no serial
    // Taken only after something was queued, so every serial stands for work whose fences will
    // signal.
    const uint64_t serial = take_next_serial();
    if (timeline_value && timeline_value != serial) disable_timeline("serial out of step");
    slot.serial = serial;
    slot.ring_position = a.ring.write;
    if (cpu_async_write_backs) {
        // Regions the CPU has finished need no fence: written now, or in the
        // background while the GPU runs, this serial owning them until done.
        const replay::CpuSkinningHooks& skin = replay::cpu_skinning();
        a.host_ready += skin.async_write_backs_enabled()
                            ? skin.start_async_write_backs(regions, serial)
                            : skin.write_back_regions(regions);
    }
    const bool split_lost = slot.split_part >= 0 && !(slot.queued_mask & (1u << slot.split_part));
    if (split_lost) regions.clear(); // their compute results never reached the GPU
    const bool has_regions = !regions.empty();
    slot.regions = std::move(regions);
    // Has to follow both the start of the background write-back and the move of the regions.
    // Published earlier, the limit could cover this serial while its bytes were still on their
    // way, and a sync wait would return too soon.
    refresh_timeline_limits();
    if (pipelined_submits()) {
        // In pipelined mode the sync waits return at once, so any write-back has to be finished
        // before this function returns.
        if (wait_now) {
            while (completed_serial() < serial && retire_oldest()) {
            }
        } else if (has_regions) {
            if (slot.split_part >= 0 &&
                graphics_shadow_accesses() == slot.split_graphics_accesses) {
                // The dispatches ended the first part and nothing after them
                // read their output on the GPU: its fences suffice.
                wait_part_fences(slot, (2u << slot.split_part) - 1);
                write_back_slot_regions(slot);
                refresh_timeline_limits();
                a.write_backs_first_part += 1;
            } else {
                while (completed_serial() < serial && retire_oldest()) {
                }
                a.write_backs_whole += 1;
            }
        }
        if (slot.replay) {
            // The count includes the submission just queued. With two frames in flight, a third
            // replay therefore retires the oldest submission before returning.
            uint32_t replay_in_flight = 0;
            for (uint32_t i = 0; i < a.slot_count; ++i)
                if (a.slots[i].serial && a.slots[i].replay) ++replay_in_flight;
            bool retired = false;
            while (replay_in_flight > frames_in_flight() && retire_oldest()) {
                --replay_in_flight;
                retired = true;
            }
            if (retired) a.oldest_waits += 1;
        }
        return;
    }
    // The next replay's begin_async_frame waits until this serial has completed before guest
    // memory is copied.
    if (has_regions) a.last_write_back_serial.store(serial);
    if (wait_now || (async_compute_wait() && has_regions))
        while (completed_serial() < serial && retire_oldest()) {
        }
}

uint32_t count_list_dispatches(const CmdList& list) {
    struct Walk {
        static uint32_t count(const CmdList& l, int depth) {
            // The list's own count is cached in it: only the replay scans.
            CmdList& cached = const_cast<CmdList&>(l);
            // A changed number of commands triggers a rescan; otherwise the cached count and
            // handles are used. Called lists are not folded into the cache, so their own changes
            // still show in the total.
            if (cached.scanned_count != l.commands.size()) {
                uint32_t own = 0;
                cached.called_handles.clear();
                for (const Cmd& c : l.commands) {
                    if (c.op == static_cast<uint8_t>(CmdOp::DispatchCompute)) ++own;
                    if (c.op == static_cast<uint8_t>(CmdOp::CallCommands))
                        cached.called_handles.push_back(c.a0);
                }
                cached.dispatch_count = own;
                cached.scanned_count = l.commands.size();
            }
            uint32_t total = l.dispatch_count;
            // The depth starts at 1, so at most 8 levels are counted, and lists that call each
            // other cannot recurse without end. A list called twice counts twice, as it is
            // replayed twice.
            if (depth < 8)
                for (const uint64_t handle : l.called_handles)
                    if (const CmdListRef called = peek_cmd_list(handle))
                        total += count(*called, depth + 1);
            return total;
        }
    };
    return Walk::count(list, 1);
}

int pipelined_split_point(const std::vector<CmdListRef>& lists, bool allowed) {
    AsyncState& a = async_state();
    // Cleared before any return, so a submission that may not split cannot inherit counts; with 0
    // expected, split_submit_after_commands does nothing.
    a.expected_dispatches = a.replayed_dispatches = 0;
    if (!allowed || !pipelined_submits() || pipelined_no_split() || a.current < 0 ||
        compute_separate())
        return -1;
    int last = -1;
    for (size_t i = 0; i < lists.size(); ++i) {
        if (!lists[i]) continue;
        const uint32_t n = count_list_dispatches(*lists[i]);
        a.expected_dispatches += n;
        if (n) last = static_cast<int>(i);
    }
    // Index of the last list that contains a dispatch, directly or through calls, or -1. Dispatch
    // counts of 2, 0, 1, 0 give index 2 and 3 expected dispatches.
    return last;
}

VkCommandBuffer split_submit_after_commands(VkCommandBuffer cb) {
    AsyncState& a = async_state();
    if (a.expected_dispatches == 0) return cb;
    // Each call counts one dispatch, so it has to be made exactly once per replayed dispatch. With
    // 3 expected, the third call splits.
    if (++a.replayed_dispatches == a.expected_dispatches) return split_after_dispatches(cb);
    return cb;
}

VkCommandBuffer split_after_dispatches(VkCommandBuffer cb) {
    AsyncState& a = async_state();
    if (!pipelined_submits() || a.current < 0) return cb;
    AsyncFrameSlot& slot = a.slots[a.current];
    // One split per submission, and only while a further part is left: in part 7
    // begin_next_submit_part would hand back the same buffer.
    if (slot.split_part >= 0 || cb != slot.buffers[slot.part] || slot.part > 6) return cb;
    // Both values are noted before the next part begins, since that call advances the part number.
    // async_submit later compares the access count to learn whether the GPU read compute output
    // after the split.
    slot.split_part = static_cast<int32_t>(slot.part);
    slot.split_graphics_accesses = graphics_shadow_accesses();
    a.splits += 1;
    a.first_part_ns += monotonic_ns() - slot.begin_ns;
    const VkCommandBuffer next = begin_next_submit_part();
    if (!(slot.queued_mask & (1u << slot.split_part)))
        render_log("nvn/vk: the part with a split submit's dispatches was not queued: its "
                   "compute results are lost");
    return next;
}

bool retire_oldest() {
    AsyncState& a = async_state();
    AsyncFrameSlot* oldest = nullptr;
    for (uint32_t i = 0; i < a.slot_count; ++i)
        if (a.slots[i].serial && (!oldest || a.slots[i].serial < oldest->serial))
            oldest = &a.slots[i];
    // False means nothing is in flight, which is what ends the callers' retirement loops.
    if (!oldest) return false;
    AsyncFrameSlot& slot = *oldest;
    wait_part_fences(slot);
    gpu_busy_collect(slot_index(slot), slot.queued_mask);
    // Follows the fence wait, because the regions are read from memory the GPU was writing.
    write_back_slot_regions(slot);
    // The guest may not see this serial complete before the bytes its
    // background write-back stores have landed.
    const uint64_t owner = replay::cpu_skinning().async_write_back_owner();
    if (owner != 0 && owner <= slot.serial)
        while (!replay::cpu_skinning().async_write_back_done()) _mm_pause();
    if (janitor_enabled()) {
        // Cleared before the job is posted; otherwise begin_async_frame could see the old value
        // and use the pools while they are being reset. The captured pointer stays valid because
        // the state is never destroyed.
        slot.janitor_done = 0;
        AsyncFrameSlot* s = &slot;
        post_janitor_job([s] {
            const VkDevice device = vulkan_context().device;
            if (s->own_pool && s->pool_used) vkResetCommandPool(device, s->pool, 0);
            if (s->descriptors.used) reset_slot_descriptor_pool(s->descriptors);
            s->pool_used = false;
            s->descriptors.used = false;
            set_janitor_flag(s->janitor_done);
        });
    } else {
        // Only a pool of the slot's own is reset as a whole; the context's pool also holds the
        // buffers of other slots.
        if (slot.own_pool && slot.pool_used)
            vkResetCommandPool(vulkan_context().device, slot.pool, 0);
        slot.pool_used = false;
        reset_slot_descriptor_pool(slot.descriptors);
    }
    a.ring.retired = std::max(a.ring.retired, slot.ring_position);
    // Published after the write-backs, because the wait functions compare against it before taking
    // the lock and return at once when it is high enough.
    set_completed_serial(slot.serial);
    slot.serial = 0;
    refresh_timeline_limits();
    release_retired_after(completed_serial());
    // Pipelined replays and presents age at their start instead.
    if (!pipelined_submits()) age_submitted_images(completed_serial());
    return true;
}

void drain_async_submits() {
    AsyncState& a = async_state();
    while (retire_oldest()) {
    }
    // Retirement may have left pool resets to the janitor; after this loop no such job is running
    // either.
    for (uint32_t i = 0; i < a.slot_count; ++i) wait_janitor_flag(a.slots[i].janitor_done);
}

uint64_t async_part_upload_bytes() {
    return async_gpu_enabled() ? ring_bytes_in_part(async_state().ring) : 0;
}

// Returns true only if it had to block. Serial 0 stands for no submission and never waits.
bool wait_async_serial(uint64_t serial) {
    if (serial == 0 || pipelined_submits() || serial <= completed_serial()) return false;
    AsyncState& a = async_state();
    const uint64_t t0 = monotonic_ns();
    VulkanLock lock;
    if (timeline_sync_wanted()) a.lock_wait_ns += monotonic_ns() - t0;
    // The serial may have been completed by another thread while this one waited for the lock, so
    // the loop tests it again first.
    while (completed_serial() < serial && retire_oldest()) {
    }
    a.blocked_waits += 1;
    a.blocked_ns += monotonic_ns() - t0;
    return true;
}

bool wait_sync_serial(uint64_t serial) {
    if (serial == 0 || pipelined_submits() || serial <= completed_serial()) return false;
    AsyncState& a = async_state();
    if (timeline_sync_wait_enabled()) {
        // Write-backs happen at retirement, so a serial that carries none
        // needs no CPU-side step: the timeline alone answers.
        const bool write_back_pending = write_back_free_serial() < serial;
        if (!write_back_pending && parallel_sync_waits()) {
            // Replays copy guest memory before they submit, so without a
            // write-back to wait for the GPU holds nothing the game can see.
            a.timeline_fast += 1;
            return true;
        }
        // Reached only when VORELIN_PARALLEL118 turns the early return off.
        if (!write_back_pending) {
            const uint64_t t0 = monotonic_ns();
            VkSemaphoreWaitInfo info{};
            info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
            info.semaphoreCount = 1;
            info.pSemaphores = &a.timeline;
            info.pValues = &serial;
            const VkResult r = vkWaitSemaphores(vulkan_context().device, &info, kFenceTimeoutNs);
            if (r == VK_SUCCESS) {
                a.timeline_fast += 1;
                a.timeline_ns += monotonic_ns() - t0;
                return true;
            }
            if (r == VK_ERROR_DEVICE_LOST) stop_on_gpu_hang("vkWaitSemaphores");
            if (r == VK_TIMEOUT) stop_on_gpu_hang("a timeline submit did not finish in 2 s");
            // Errors other than a lost device or a timeout only give up the timeline; this wait
            // then goes on with fences.
            disable_timeline("vkWaitSemaphores failed");
        }
    }
    if (timeline_sync_wanted()) a.fence_fallbacks += 1;
    return wait_async_serial(serial);
}

ScratchAllocation async_upload_alloc(uint64_t size) {
    AsyncState& a = async_state();
    // An empty result means that no scratch space was given. Only a replay that is being recorded
    // gets any.
    if (a.current < 0 || size == 0 || size > kScratchLimit) return {};
    AsyncFrameSlot& slot = a.slots[a.current];
    if (!slot.replay || !slot.recording) return {};
    uint64_t total = 0;
    for (ScratchChunk& chunk : slot.scratch) {
        total += chunk.size;
        // Rounds up to a multiple of 256: after 300 used bytes the next allocation starts at 512.
        const uint64_t offset = (chunk.used + 255) & ~uint64_t{255};
        if (offset + size <= chunk.size) {
            chunk.used = offset + size;
            return {chunk.buffer, offset};
        }
    }
    // Chunks are powers of two from 1 MiB up, so a request for 3 MiB creates one of 4 MiB. The
    // total counts whole chunks, not the bytes used in them.
    uint64_t chunk_size = 1ull << 20;
    while (chunk_size < size) chunk_size <<= 1;
    if (total + chunk_size > kScratchLimit) return {};
    const VkDevice device = vulkan_context().device;
    ScratchChunk chunk;
    chunk.size = chunk_size;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = chunk_size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (vkCreateBuffer(device, &info, nullptr, &chunk.buffer) < 0) return {};
    VkMemoryRequirements r;
    vkGetBufferMemoryRequirements(device, chunk.buffer, &r);
    const VkPhysicalDeviceMemoryProperties& m = vk_memory_properties();
    uint32_t type = UINT32_MAX;
    for (uint32_t i = 0; i < m.memoryTypeCount && type == UINT32_MAX; ++i)
        if ((r.memoryTypeBits & (1u << i)) &&
            (m.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT))
            type = i;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = r.size;
    alloc.memoryTypeIndex = type;
    if (type == UINT32_MAX || vkAllocateMemory(device, &alloc, nullptr, &chunk.memory) < 0 ||
        vkBindBufferMemory(device, chunk.buffer, chunk.memory, 0) < 0) {
        vkDestroyBuffer(device, chunk.buffer, nullptr);
        // The memory handle is still null when no type matched or the allocation failed, so it is
        // freed only after a failed bind.
        if (chunk.memory) vkFreeMemory(device, chunk.memory, nullptr);
        return {};
    }
    chunk.used = size;
    slot.scratch.push_back(chunk);
    return {chunk.buffer, 0};
}

void print_async_statistics(uint32_t frames) {
    AsyncState& a = async_state();
    print_gpu_busy(frames);
    // Avoids a division by zero when no frame was counted; the figures are then plain totals.
    const double n = frames ? frames : 1;
    if (cpu_async_compute_enabled() &&
        (a.host_ready || a.fence_backed || a.submits_with_regions || a.waits_before_replay)) {
        render_log("nvn/vk: CPU compute async: %llu host-ready regions, %llu fence-backed regions "
                   "in %llu submits, %llu write-back waits before replay, %.2f ms fence time per "
                   "frame",
                   static_cast<unsigned long long>(a.host_ready),
                   static_cast<unsigned long long>(a.fence_backed),
                   static_cast<unsigned long long>(a.submits_with_regions),
                   static_cast<unsigned long long>(a.waits_before_replay),
                   static_cast<double>(a.waits_before_replay_ns) / 1e6 / n);
        a.host_ready = a.fence_backed = a.submits_with_regions = 0;
        a.waits_before_replay = a.waits_before_replay_ns = 0;
    }
    // Exchanging each counter for 0 while printing makes every line cover just the time since the
    // last one, without losing waits that other threads add meanwhile.
    if (const uint64_t blocked = a.blocked_waits.exchange(0))
        render_log("nvn/vk: the game's waits (syncs, finish, pool invalidate/finalize): %llu "
                   "blocked, %.2f ms per frame",
                   static_cast<unsigned long long>(blocked),
                   static_cast<double>(a.blocked_ns.exchange(0)) / 1e6 / n);
    if (timeline_sync_wanted() && (a.timeline_fast || a.fence_fallbacks))
        render_log("nvn/vk: timeline SyncWait: %llu fast, %.2f ms GPU wait per frame; %llu fence "
                   "fallback, %.2f ms GPU-lock wait per frame",
                   static_cast<unsigned long long>(a.timeline_fast.exchange(0)),
                   static_cast<double>(a.timeline_ns.exchange(0)) / 1e6 / n,
                   static_cast<unsigned long long>(a.fence_fallbacks.exchange(0)),
                   static_cast<double>(a.lock_wait_ns.exchange(0)) / 1e6 / n);
    uint64_t staging_buffers = 0, staging_bytes = 0;
    if (const StagingStatistics take = a.staging_statistics.load(std::memory_order_acquire))
        take(staging_buffers, staging_bytes);
    if (staging_buffers)
        render_log("nvn/vk: staging: %llu buffers, %.1f MB over %llu frames",
                   static_cast<unsigned long long>(staging_buffers),
                   static_cast<double>(staging_bytes) / 1e6,
                   static_cast<unsigned long long>(frames));
    if (pipelined_submits() && a.pipelined) {
        // Both times start at the beginning of the slot, so 3 ms up to the split out of a 4 ms
        // replay shows as 75%. Only split submissions enter either sum.
        const double share = a.split_replay_ns ? static_cast<double>(a.first_part_ns) * 100.0 /
                                                     static_cast<double>(a.split_replay_ns)
                                               : 0.0;
        render_log("nvn/vk: pipelined: %llu submits, %llu split (first part: %.0f%% of the "
                   "replay), write-backs after the first part %llu, after the whole submit %llu, "
                   "%llu waited for the oldest in flight, %llu chunks queued early",
                   static_cast<unsigned long long>(a.pipelined),
                   static_cast<unsigned long long>(a.splits), share,
                   static_cast<unsigned long long>(a.write_backs_first_part),
                   static_cast<unsigned long long>(a.write_backs_whole),
                   static_cast<unsigned long long>(a.oldest_waits),
                   static_cast<unsigned long long>(a.chunks_early.load()));
        a.pipelined = a.splits = a.first_part_ns = a.split_replay_ns = 0;
        a.write_backs_first_part = a.write_backs_whole = a.oldest_waits = 0;
        a.chunks_early = 0;
    }
}

void set_staging_statistics_source(StagingStatistics take) {
    async_state().staging_statistics.store(take, std::memory_order_release);
}

namespace {
const bool hooks_counted = nx::census::hook("nx/nvn/vulkan", "set_staging_statistics_source",
                                            async_state().staging_statistics);
} // namespace

// Stays 0 with pipelined submits, because async_submit returns before storing it in that mode.
uint64_t last_write_back_serial() {
    return async_state().last_write_back_serial.load(std::memory_order_acquire);
}

} // namespace nx::nvn
