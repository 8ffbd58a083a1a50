// The frame scheduler: a request for frame n of a node becomes at most one job
// per cache miss; jobs wait for the frames they depend on, run their stages on
// the requesting thread or the worker pool, and finish into a frame slot that
// readers block on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tweenmill/byte_lock.h"
#include "tweenmill/frame.h"
#include "tweenmill/frame_cache.h"
#include "tweenmill/node.h"
#include "tweenmill/ref.h"

namespace tweenmill {

using ErrorText = std::shared_ptr<const std::string>;

// What a finished slot holds: a frame, or an error text.
struct SlotResult {
    Ref<Frame> frame;
    ErrorText error;
};

struct Job;
void ref_acquire(const Job* job) noexcept;
void ref_release(const Job* job) noexcept;

struct FrameSlot : Counted {
    FrameSlot();
    ~FrameSlot();
    ByteLock lock;
    bool done = false;
    SlotResult result;
    std::vector<Ref<Job>> waiters;
    std::atomic<uint32_t> wake{0}; // +1 when done; readers sleep on it
};

struct FrameRequest {
    Ref<Node> node;
    int32_t n;
};

struct Dependency {
    Ref<Node> node;
    int32_t n;
    Ref<FrameSlot> slot;
};

// One per cache miss. Stages run one at a time, so only `pending` is shared.
struct Job : Counted {
    Job();
    ~Job();
    Ref<Node> node;
    Ref<FrameSlot> slot;
    int32_t n = 0;
    int32_t priority = 0;
    std::atomic<int64_t> pending{0}; // unfinished dependencies, +1 while registering
    std::vector<FrameRequest> requests;
    std::vector<Dependency> dependencies;
    ErrorText error;
    void* frame_data = nullptr; // a plugin filter's per-frame scratch value
};

// Texts a frame can fail with.
inline constexpr const char* kSourceCallbackFailed = "the source callback failed";
inline constexpr const char* kRenderCallbackFailed = "the render callback failed";
inline constexpr const char* kInputFrameMissing = "an input frame is missing";
inline constexpr const char* kFilterReturnedNoFrame = "the filter returned no frame";
inline constexpr const char* kFilterReadUnrequested =
    "a filter read a frame that it did not request";
inline constexpr const char* kOutOfMemory = "out of memory";

ErrorText make_error(const char* text);

// The slot of frame n (clamped) of the node; on a miss a job is made: maps and
// filters start on this thread, sources are queued on the pool at `priority`.
Ref<FrameSlot> request_frame(const Ref<Node>& node, int32_t n, int32_t priority);

// Blocks until the slot is done and returns its result.
SlotResult wait_for_slot(FrameSlot& slot);

void start_job(const Ref<Job>& job);
void register_dependencies(const Ref<Job>& job);
void resume_job(const Ref<Job>& job);
void complete_job(Job& job, SlotResult result);
// Completes with the job's error, or "the filter returned no frame".
void fail_job(Job& job);
// True when nothing but the job itself and the cache holds the job's slot
// (and then the cache entry is gone).
bool job_unwanted(Job& job);

// How many frames a clip over the node may run ahead: 8 .. 64.
int32_t prefetch_depth(const Node& node);

// One source-callback call into a new output frame of the node.
SlotResult produce_source_frame(Node& node, int32_t n);

// The plugin-facing frame requests, acting on the job running the filter.
// get_frame_filter returns a new reference, or null with the job's error set.
const Frame* get_frame_filter(int32_t n, Node* node, Job* job);
void request_frame_filter(int32_t n, Node* node, Job* job);
void set_filter_error(const char* text, Job* job);

} // namespace tweenmill
