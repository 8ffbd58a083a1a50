// Submission replay: one queue submit of the game becomes one call of
// replay_submission on the replay thread, which replays the submitted lists
// into a Vulkan command buffer, submits it and runs what must follow a submit
// (write-backs, statistics). Synchronous submits wait for the GPU with a
// 2-second limit, past which the process stops as hung.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/deferred_binds.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace nx::nvn {

// What a submission took of guest memory when the game submitted it: the
// words of its lists' deferred binds, which the replay binds in place of the
// arrays as they are by then.
struct SnapshotMap {
    DeferredBindSnapshot deferred_binds;
};
using SnapshotMapRef = std::shared_ptr<const SnapshotMap>;

struct Submission {
    std::vector<CmdListRef> lists; // in submission order
    SnapshotMapRef snapshot;       // may be empty
};

// Replays, submits and finishes one submission. Takes the Vulkan mutex.
void replay_submission(Submission submission);

// Ends the context command buffer and submits it with the submit fence (the
// semaphores when given), then waits up to 2 s. True when the GPU finished
// it; false after a logged failure that left nothing submitted. A wait that
// times out or fails stops the process as hung: nothing of a submit in an
// unknown state is written back. The caller holds the Vulkan mutex.
bool submit_and_wait(VkSemaphore wait = VK_NULL_HANDLE, VkSemaphore signal = VK_NULL_HANDLE);

// The present's command buffer: resets and begins the context command
// buffer for one submit. False (logged) when it cannot begin.
bool begin_present_command_buffer(bool replay);

// Per headless present: counts the frame and prints the periodic lines.
void count_presented_frame(uint64_t texture);
// The periodic lines of presented frame n (every 60th frame prints some),
// in one render-log batch. The caller holds the Vulkan mutex.
void print_periodic_frame_lines(uint64_t n);
// The frame capture and texture dumps of a headless present of the texture,
// with its number (from 1), under the Vulkan mutex; set by the dump stage.
using PresentDumpHook = void (*)(uint64_t texture, uint64_t present);
void set_present_dump_hook(PresentDumpHook hook);
// The frame statistics line; resets the per-line words.
void print_frame_statistics();

struct SubmitTickCounters {
    uint64_t submit_ns;     // ending command buffers and queueing them
    uint64_t fence_wait_ns; // waiting for their fences
};
// Never reset: readers take differences. Written under the Vulkan mutex.
SubmitTickCounters* submit_tick_counters();

// The snapshot map of the submission being replayed (kept until the next
// one); null when it had none.
const SnapshotMap* replay_snapshot_map();

// Words in this order, written under the Vulkan mutex.
struct FrameStatistics {
    uint64_t command_buffer; // VkCommandBuffer of the current submit
    uint64_t submissions;    // since the last line
    uint64_t replay_ns;
    uint64_t submit_ns;
    uint64_t fence_wait_ns;
    uint64_t total_ns; // inside replay_submission with the Vulkan mutex held
    uint64_t present_ns;
    uint64_t upload_bytes;
    uint64_t frames; // counted headless presents, never reset
    uint64_t previous_line_ns;
};
FrameStatistics& frame_statistics();

// Returns once the GPU has finished the submit serial (at once for a
// completed one; the serials are nx/nvn/vulkan/submit_serials.h's).
void wait_submit_serial(uint64_t serial);

// A submission whose upload bytes pass this is split at a command boundary,
// so that no command reads bytes a later one of the same submit overwrote.
inline constexpr uint64_t kSplitUploadBytes = 192ull << 20;
// Called before every replayed command, with the draws the submission has
// replayed so far: past the split size, closes the pass and goes on in a new
// part (asynchronous) or submits, waits and begins again with the upload
// bytes starting at 0 (synchronous); asynchronous submits are also queued in
// parts of NX_SUBMIT_CHUNK_DRAWS draws. Returns the buffer to record into.
VkCommandBuffer maybe_split_submit(VkCommandBuffer cb, uint64_t draws = 0, bool pass_open = false);

// Moves every pending write-back of the submission being replayed into the
// list, as at its end: the compute-written ranges (the map then empty) and
// what the later stages queued.
void take_submission_write_backs(replay::WriteBackRegions& out);

// Replays one command list into the command buffer: the draw path's list
// replay driver, which nx_nvn_list_replay_units sets; until then each record
// goes to the record hook (tests record real work through it) and nothing
// else is replayed.
using CmdListReplayer = void (*)(const CmdList& list, VkCommandBuffer cb);
void set_cmd_list_replayer(CmdListReplayer replayer);
// Returns the command buffer to go on with (a split may have changed it).
using CmdRecordHook = VkCommandBuffer (*)(const Cmd& cmd, const CmdList& list, VkCommandBuffer cb);
void set_cmd_record_hook(CmdRecordHook hook);
// The command buffer recording now (a split changes it).
VkCommandBuffer current_submit_command_buffer();
// The draw path's submit start: runs once the submission's command buffer
// began, before its first list, and resets every per-submit state (the
// CPU-skinning one included). Null: only the CPU-skinning reset.
void set_submission_start_hook(void (*hook)());
// The draw path's part of a synchronous split, which submits what was
// recorded, resets the descriptor pool and the upload buffer and begins the
// same command buffer again: the start's resets of what lived in them (binds
// in place, descriptor sets, uploads), without those of the submission as a
// whole. Null: nothing.
void set_submission_restart_hook(void (*hook)());

// What the later stages of the renderer add to a submission, in the order
// replay_submission calls them. Unset members do nothing.
struct SubmissionStageHooks {
    void (*age_reusable_images)(uint64_t completed_serial); // all ones: everything
    void (*begin_profile_marks)(VkCommandBuffer cb);
    void (*begin_zero_draw_queries)(VkCommandBuffer cb);
    void (*close_pass)(VkCommandBuffer cb, int reason);
    void (*profile_mark_end)(VkCommandBuffer cb);
    void (*collect_profile)();
    void (*collect_zero_draw_queries)();
    uint64_t (*take_dump_on_target_count)();
    void (*dump_targets)(uint64_t count);
    // Periodic lines of the headless frame count.
    void (*print_pass_draw_statistics)();
    void (*print_profile_summary)(uint32_t frames);
    void (*print_zero_draw_summary)();
    void (*print_pipeline_statistics)(uint32_t frames);
    // Diagnostics that read GPU results after the submission (profile,
    // occlusion queries, snapshots): while true, submissions are not split
    // into chunks and each waits for the GPU before its post-submit steps.
    bool (*whole_submit_wanted)();
    // The GPU profile or the zero-draw queries are on: their marks and
    // queries live in one command buffer, so no pipelined split either.
    bool (*gpu_queries_on)();
    // Moves every pending write-back into the list (null: the compute-written
    // regions alone); the asynchronous submit carries them to completion.
    void (*take_write_backs)(replay::WriteBackRegions& out);
    // After a submit: writes back what is pending (null: the compute-written
    // regions). Called only once the GPU finished a synchronous submit.
    void (*finish_write_backs)();
};
void set_submission_stage_hooks(const SubmissionStageHooks& hooks);
// Sets only the members that are not null: the units that add stages each
// install their own stages.
void add_submission_stage_hooks(const SubmissionStageHooks& hooks);
bool whole_submit_wanted();

// The calling thread holds the Vulkan mutex through a VulkanLock: a thread
// that then waits for a replay ticket would wait for itself.
class VulkanLock {
public:
    VulkanLock();
    ~VulkanLock();
    VulkanLock(const VulkanLock&) = delete;
    VulkanLock& operator=(const VulkanLock&) = delete;
};
bool thread_holds_vulkan_lock();
// Ends the process (exit status 3) when the calling thread holds the Vulkan
// lock: called before every wait for a replay ticket.
void check_no_vulkan_lock_before_ticket_wait(const char* what);

} // namespace nx::nvn
