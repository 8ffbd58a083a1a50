#include "tweenmill/scheduler.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "tweenmill/core_record.h"
#include "tweenmill/fatal.h"
#include "tweenmill/frame_cache.h"
#include "tweenmill/live_counts.h"
#include "tweenmill/worker_pool.h"

namespace tweenmill {
namespace {

constexpr int32_t kMapInputLimit = 8;

void push_resumption(const Ref<Job>& job) {
    push_task([job] { resume_job(job); }, job->priority);
}

// Stores the result of a slot not yet done, wakes its readers and hands its
// waiting jobs on; the first result wins.
void finish_slot(FrameSlot& slot, SlotResult result) {
    std::vector<Ref<Job>> waiters;
    {
        std::lock_guard guard(slot.lock);
        if (slot.done) return;
        slot.result = std::move(result);
        slot.done = true;
        waiters.swap(slot.waiters);
    }
    slot.wake.fetch_add(1, std::memory_order_release);
    wake_all_on_word(slot.wake);
    for (Ref<Job>& waiter : waiters)
        if (waiter->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) push_resumption(waiter);
}

// Finishing a slot must not allocate when allocation is what failed.
const ErrorText g_out_of_memory = std::make_shared<const std::string>(kOutOfMemory);

// A request whose job could not be made or started: its entry goes and its
// slot is finished with the failure, so no reader waits for it forever.
void abandon_request(const CacheKey& key, const Ref<FrameSlot>& slot) noexcept {
    Ref<FrameSlot> dropped;
    {
        FrameCache& cache = frame_cache();
        std::lock_guard guard(cache.lock);
        auto it = cache.entries.find(key);
        if (it != cache.entries.end() && it->second.slot == slot) {
            cache.total -= it->second.bytes;
            dropped = std::move(it->second.slot);
            cache.entries.erase(it);
        }
    }
    try {
        finish_slot(*slot, {nullptr, g_out_of_memory});
    } catch (...) {
        fatal_error("out of memory while failing a frame request");
    }
}

// A filter's getFrame with this job as its frame context.
const Frame* call_filter(Job& job, int32_t reason) {
    Node& node = *job.node;
    return node.get_frame(job.n, reason, &node.instance_data, &job.frame_data, &job,
                          plugin_core(node.core.get()), plugin_api());
}

// A frame a plugin returned: the host takes over its reference.
Ref<Frame> adopt_plugin_frame(const Frame* frame) {
    return Ref<Frame>::adopt(const_cast<Frame*>(frame));
}

// One source job's work under the source lock: a frame produced ahead is
// handed out; otherwise the callback runs for the frames from `next` (or from
// n after a jump) up to n, parking those before n.
SlotResult produce_locked(Node& node, int32_t n,
                          std::vector<std::pair<int32_t, Ref<Frame>>>& dropped) {
    SlotResult result;
    auto found = std::find_if(node.ahead.begin(), node.ahead.end(),
                              [n](const auto& e) { return e.first == n; });
    if (found != node.ahead.end()) {
        result.frame = std::move(found->second);
        *found = std::move(node.ahead.back());
        node.ahead.pop_back();
        return result;
    }
    const int64_t d = int64_t(prefetch_depth(node)) + 16;
    const int32_t start = (n < node.next || int64_t(n) - node.next > d) ? n : node.next;
    bool produced = true;
    for (int32_t b = start; b <= n; ++b) {
        SlotResult one = produce_source_frame(node, b);
        if (one.error) {
            result = std::move(one);
            produced = false;
            break;
        }
        if (b == n) {
            result = std::move(one);
            break;
        }
        for (size_t i = 0; i < node.ahead.size();) {
            if (int64_t(node.ahead[i].first) <= int64_t(b) - d) {
                dropped.push_back(std::move(node.ahead[i]));
                node.ahead[i] = std::move(node.ahead.back());
                node.ahead.pop_back();
            } else {
                ++i;
            }
        }
        // A retry after a failed run produces the same numbers again:
        // keep one frame per number, so retries cannot grow the list.
        auto same = std::find_if(node.ahead.begin(), node.ahead.end(),
                                 [b](const auto& e) { return e.first == b; });
        if (same != node.ahead.end())
            dropped.push_back({b, std::exchange(same->second, std::move(one.frame))});
        else
            node.ahead.emplace_back(b, std::move(one.frame));
    }
    if (produced) node.next = std::max(node.next, n + 1);
    return result;
}

Ref<Job> take_waiting(Node& node) {
    std::lock_guard guard(node.waiting_lock);
    if (node.waiting.empty()) return Ref<Job>();
    Ref<Job> job = std::move(node.waiting.front());
    node.waiting.erase(node.waiting.begin());
    return job;
}

bool any_waiting(Node& node) {
    std::lock_guard guard(node.waiting_lock);
    return !node.waiting.empty();
}

// A source job whose source is busy does not sleep on the source lock: it
// joins the source's waiting list and its worker goes back to the pool, and
// the worker holding the lock runs the list, one job at a time, once its own
// production is done. Two requests for one source (a pair asked for at once)
// then run back to back on one worker, with no sleep and wake between them,
// and the frames stay in that worker's cache. Whoever leaves the lock looks
// at the list again after unlocking, and whoever joins the list tries the
// lock after joining, so no job is left behind.
void start_source_job(const Ref<Job>& job) {
    if (job_unwanted(*job)) return;
    Node& node = *job->node;
    {
        std::lock_guard guard(node.waiting_lock);
        node.waiting.push_back(job);
    }
    while (node.source_lock.try_lock()) {
        std::unique_lock held(node.source_lock, std::adopt_lock);
        Ref<Job> next = take_waiting(node);
        if (!next) {
            held.unlock();
            if (!any_waiting(node)) return;
            continue;
        }
        std::vector<std::pair<int32_t, Ref<Frame>>> dropped;
        SlotResult result = produce_locked(node, next->n, dropped);
        held.unlock();
        dropped.clear();
        complete_job(*next, std::move(result));
    }
}

void start_map_job(const Ref<Job>& job) {
    Node& node = *job->node;
    int32_t frames[kMapInputLimit] = {};
    int32_t count = node.request(node.user, job->n, frames);
    int32_t used = count <= 0 ? 0 : std::min(count, kMapInputLimit);
    for (int32_t i = 0; i < used; ++i)
        job->requests.push_back({node.input, clamp_frame(*node.input, frames[i])});
    register_dependencies(job);
}

void start_filter_job(const Ref<Job>& job) {
    if (const Frame* frame = call_filter(*job, kActivationInitial)) {
        job->dependencies.clear();
        complete_job(*job, {adopt_plugin_frame(frame), nullptr});
        return;
    }
    if (job->error) {
        complete_job(*job, {nullptr, job->error});
        return;
    }
    register_dependencies(job);
}

void resume_map_job(const Ref<Job>& job) {
    Node& node = *job->node;
    std::vector<Ref<Frame>> inputs;
    inputs.reserve(job->dependencies.size());
    for (const Dependency& dep : job->dependencies) {
        std::lock_guard guard(dep.slot->lock);
        if (!dep.slot->done) {
            job->error = make_error(kInputFrameMissing);
            break;
        }
        if (dep.slot->result.error) {
            job->error = dep.slot->result.error;
            break;
        }
        inputs.push_back(dep.slot->result.frame);
    }
    if (job->error) {
        job->dependencies.clear();
        complete_job(*job, {nullptr, job->error});
        return;
    }
    std::vector<TmxFrame*> handles;
    handles.reserve(inputs.size());
    for (const Ref<Frame>& f : inputs) handles.push_back(to_handle(f.get()));
    OutputPlanes planes;
    Ref<Frame> out = new_output_frame(node.info, planes);
    int32_t status = node.render(node.user, job->n, handles.data(), int32_t(handles.size()),
                                 planes.data, planes.stride);
    inputs.clear();
    job->dependencies.clear();
    if (status != 0)
        complete_job(*job, {nullptr, make_error(kRenderCallbackFailed)});
    else
        complete_job(*job, {std::move(out), nullptr});
}

void resume_filter_job(const Ref<Job>& job) {
    if (const Frame* frame = call_filter(*job, kActivationAllFramesReady)) {
        job->dependencies.clear();
        complete_job(*job, {adopt_plugin_frame(frame), nullptr});
        return;
    }
    if (!job->error && !job->requests.empty()) {
        register_dependencies(job);
        return;
    }
    job->dependencies.clear();
    fail_job(*job);
}

} // namespace

FrameSlot::FrameSlot() {
    count_created(LiveKind::Slot);
}
FrameSlot::~FrameSlot() {
    count_destroyed(LiveKind::Slot);
}

void ref_acquire(const FrameSlot* slot) noexcept {
    slot->refs.fetch_add(1, std::memory_order_relaxed);
}
void ref_release(const FrameSlot* slot) noexcept {
    if (slot->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete slot;
}

Job::Job() {
    count_created(LiveKind::Job);
}
Job::~Job() {
    count_destroyed(LiveKind::Job);
}

void ref_acquire(const Job* job) noexcept {
    job->refs.fetch_add(1, std::memory_order_relaxed);
}
void ref_release(const Job* job) noexcept {
    if (job->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete job;
}

ErrorText make_error(const char* text) {
    return std::make_shared<const std::string>(text);
}

Ref<FrameSlot> request_frame(const Ref<Node>& node, int32_t n, int32_t priority) {
    n = clamp_frame(*node, n);
    const CacheKey key{node.get(), n};
    Ref<FrameSlot> slot;
    {
        FrameCache& cache = frame_cache();
        std::lock_guard guard(cache.lock);
        cache.uses += 1;
        if (auto it = cache.entries.find(key); it != cache.entries.end()) {
            it->second.last_use = cache.uses;
            return it->second.slot;
        }
        // The slot exists before its entry: an entry never lacks one.
        slot = Ref<FrameSlot>::adopt(new FrameSlot);
        cache.entries.emplace(key, CacheEntry{slot, 0, cache.uses});
    }
    try {
        auto job = Ref<Job>::adopt(new Job);
        job->node = node;
        job->slot = slot;
        job->n = n;
        job->priority = priority;
        if (node->kind == NodeKind::Source)
            push_task([job] { start_job(job); }, priority);
        else
            start_job(job);
    } catch (...) {
        abandon_request(key, slot);
        throw;
    }
    return slot;
}

SlotResult wait_for_slot(FrameSlot& slot) {
    std::lock_guard guard(slot.lock);
    while (!slot.done) {
        uint32_t seen = slot.wake.load(std::memory_order_acquire);
        slot.lock.unlock();
        watch_then_wait_on_word(slot.wake, seen);
        slot.lock.lock();
    }
    return slot.result;
}

void start_job(const Ref<Job>& job) {
    switch (job->node->kind) {
    case NodeKind::Source:
        start_source_job(job);
        break;
    case NodeKind::Map:
        start_map_job(job);
        break;
    case NodeKind::Filter:
        start_filter_job(job);
        break;
    }
}

void register_dependencies(const Ref<Job>& job) {
    job->pending.store(1, std::memory_order_release);
    std::vector<FrameRequest> requests = std::move(job->requests);
    job->requests.clear();
    for (FrameRequest& r : requests) {
        Ref<FrameSlot> slot = request_frame(r.node, r.n, job->priority);
        {
            std::lock_guard guard(slot->lock);
            if (!slot->done) {
                job->pending.fetch_add(1, std::memory_order_acq_rel);
                slot->waiters.push_back(job);
            }
        }
        job->dependencies.push_back({std::move(r.node), r.n, std::move(slot)});
    }
    if (job->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) push_resumption(job);
}

void resume_job(const Ref<Job>& job) {
    if (job_unwanted(*job)) {
        // Let the filter free its per-frame data; the slot is left unfinished,
        // since nobody holds it any more.
        if (job->node->kind == NodeKind::Filter) call_filter(*job, kActivationError);
        job->dependencies.clear();
        return;
    }
    if (job->node->kind == NodeKind::Filter)
        resume_filter_job(job);
    else
        resume_map_job(job);
}

void complete_job(Job& job, SlotResult result) {
    std::vector<Ref<FrameSlot>> dropped;
    {
        FrameCache& cache = frame_cache();
        std::lock_guard guard(cache.lock);
        auto it = cache.entries.find({job.node.get(), job.n});
        if (it != cache.entries.end() && it->second.slot == job.slot) {
            if (!result.frame) {
                // Failed frames are never cached: the next request starts afresh.
                dropped.push_back(std::move(it->second.slot));
                cache.entries.erase(it);
            } else {
                it->second.bytes = frame_bytes(*result.frame);
                cache.total += it->second.bytes;
                evict_locked(cache, dropped);
            }
        }
    }
    dropped.clear();

    if (!result.frame && !result.error) result.error = make_error(kFilterReturnedNoFrame);
    finish_slot(*job.slot, std::move(result));
}

void fail_job(Job& job) {
    complete_job(job, {nullptr, job.error ? job.error : make_error(kFilterReturnedNoFrame)});
}

bool job_unwanted(Job& job) {
    Ref<FrameSlot> dropped;
    FrameCache& cache = frame_cache();
    std::lock_guard guard(cache.lock);
    auto it = cache.entries.find({job.node.get(), job.n});
    if (it != cache.entries.end() && it->second.slot == job.slot) {
        if (job.slot->ref_count() > 2) return false;
        // Only this job and the cache hold the slot. The entry's reference
        // outlives the lock (`dropped`), though the job's own keeps it alive.
        dropped = std::move(it->second.slot);
        cache.total -= it->second.bytes;
        cache.entries.erase(it);
        return true;
    }
    return job.slot->ref_count() <= 1;
}

int32_t prefetch_depth(const Node& node) {
    const VideoInfo& vi = node.info;
    int64_t frame_size = 0;
    if (const Format* f = vi.format) {
        // Sized the way the plugin-facing description sizes it: 32-bit products.
        auto wrap = [](int64_t v) { return int32_t(uint32_t(uint64_t(v))); };
        int32_t p = wrap(int64_t(wrap(int64_t(vi.width) * vi.height)) * f->bytes_per_sample);
        int32_t shift = std::clamp(f->sub_sampling_w + f->sub_sampling_h, 0, 31);
        int32_t chroma = wrap(int64_t(p >> shift) * (f->num_planes - 1));
        int32_t total = wrap(int64_t(p) + chroma);
        frame_size = total < 0 ? 0 : total;
    }
    if (frame_size == 0) frame_size = 1;
    uint64_t threads = std::min<uint64_t>(effective_thread_count(), 1u << 20);
    uint64_t depth = std::min<uint64_t>(8 * threads, cache_limit() / 4 / uint64_t(frame_size));
    return int32_t(std::clamp<uint64_t>(depth, 8, 64));
}

SlotResult produce_source_frame(Node& node, int32_t n) {
    OutputPlanes planes;
    Ref<Frame> frame = new_output_frame(node.info, planes);
    if (node.source(node.user, n, planes.data, planes.stride) != 0)
        return {nullptr, make_error(kSourceCallbackFailed)};
    return {std::move(frame), nullptr};
}

const Frame* get_frame_filter(int32_t n, Node* node, Job* job) {
    n = clamp_frame(*node, n);
    for (const Dependency& dep : job->dependencies) {
        if (dep.node.get() != node || dep.n != n) continue;
        std::lock_guard guard(dep.slot->lock);
        if (!dep.slot->done) break;
        if (dep.slot->result.frame) return Ref<Frame>(dep.slot->result.frame).detach();
        job->error = dep.slot->result.error;
        return nullptr;
    }
    job->error = make_error(kFilterReadUnrequested);
    return nullptr;
}

void request_frame_filter(int32_t n, Node* node, Job* job) {
    n = clamp_frame(*node, n);
    for (const FrameRequest& r : job->requests)
        if (r.node.get() == node && r.n == n) return;
    job->requests.push_back({Ref<Node>::share(node), n});
}

void set_filter_error(const char* text, Job* job) {
    job->error = make_error(text ? text : "");
}

} // namespace tweenmill
