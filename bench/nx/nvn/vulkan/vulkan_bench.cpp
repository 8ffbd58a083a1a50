// Upload-buffer allocations and replay-queue jobs against plain baselines
// measured in the same run: the bump allocator and the ring (16 B to 64 KiB
// requests) against an inline bump allocator, and an empty job through the
// replay queue against a bare mutex and condition-variable deque.
#include "bench/bench_clock.h"
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>

#include "nx/nvn/queue/replay_queue.h"
#include "nx/nvn/vulkan/upload_buffer.h"

namespace {

// Raw counter units, whose rate depends on the machine: only a difference of two readings means
// anything, and it must go through ticks_to_ns before it is printed or divided.
int64_t now_ticks() {
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    return v.QuadPart;
}

using nx::bench::ticks_to_ns;

// Request sizes from 16 B to 64 KiB, with the alignments uploads use.
struct Request {
    // alignment has to be a power of two, because InlineBump::alloc rounds with a mask.
    uint64_t size, alignment;
};

// The seed is fixed and the unsigned arithmetic wraps, so each run and each allocator gets the
// same 4,096 requests in the same order.
std::vector<Request> requests() {
    std::vector<Request> out;
    uint32_t seed = 12345;
    for (int i = 0; i < 4096; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The top four bits give 0 to 15, and the remainder by 13 gives a shift of 0 to 12: 16 <<
        // 0 is 16 B, 16 << 12 is 65,536 B. Values 13 to 15 fold back onto shifts 0 to 2, so 16, 32
        // and 64 B come from twice as many seed values as the larger sizes.
        const uint64_t size = uint64_t{16} << (seed >> 28) % 13; // 16 B .. 64 KiB
        const uint64_t alignment = (seed >> 8) & 1 ? 256 : 16;
        out.push_back({size, alignment});
    }
    return out;
}

// Submissions end every 1,024 requests, well before the buffer fills.
constexpr int kPerSubmit = 1024;

// An address with no memory set up behind it here. The bench only turns the returned pointers into
// integers and adds them up, so it must not write through them.
uint8_t* const kMapping = reinterpret_cast<uint8_t*>(uintptr_t{0x100000000});

struct InlineBump {
    uint64_t offset = 0;
    uint64_t capacity = nx::nvn::kUploadBufferUnit;
    __attribute__((always_inline)) uint8_t* alloc(uint64_t size, uint64_t alignment) {
        // Rounds up to the next multiple of the alignment: offset 100 with alignment 16 gives 115
        // & ~15 = 112, and with alignment 256 gives 355 & ~255 = 256.
        uint64_t at = (offset + alignment - 1) & ~(alignment - 1);
        // A request that does not fit starts again at 0. There is no second check after that, so
        // size must not exceed capacity.
        if (at + size > capacity) at = 0;
        offset = at + size;
        return kMapping + at;
    }
};

// Passes alloc the index within the round as well as the request, so that the callback can start a
// new submission at fixed places. The time therefore includes the loop and that check, equally for
// each allocator compared.
template <typename Alloc>
double per_allocation_ns(int rounds, const std::vector<Request>& r, Alloc alloc) {
    uintptr_t sink = 0;
    const int64_t start = now_ticks();
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < r.size(); ++i) sink += alloc(i, r[i]);
    const int64_t ticks = now_ticks() - start;
    // Makes the sum of addresses observable, so the compiler cannot drop the allocations whose
    // results nobody else reads.
    if (sink == 1) std::printf(" ");
    return ticks_to_ns(ticks) / (double(rounds) * double(r.size()));
}

// Stands in for waiting on finished work: it frees everything written so far at once. False means
// there was nothing left to retire, true that retired moved.
bool retire_everything(void* ring) {
    auto* r = static_cast<nx::nvn::UploadRing*>(ring);
    if (r->retired == r->write) return false;
    r->retired = r->write;
    return true;
}

void report(const char* what, double ours, double baseline, const char* ours_name,
            const char* baseline_name) {
    std::printf("%s: %.2fx (%s %.1f ns, %s %.1f ns)\n", what, ours / baseline, ours_name, ours,
                baseline_name, baseline);
}

void allocations() {
    const std::vector<Request> r = requests();
    constexpr int kRounds = 2000;

    nx::nvn::UploadBufferState upload;
    upload.mapped = kMapping;
    upload.capacity_units = 1;
    InlineBump plain;
    // Warm both.
    per_allocation_ns(50, r, [&](size_t i, const Request& q) {
        // i restarts at 0 each round, and 4,096 requests hold four submissions, so the offset goes
        // back to 0 at requests 0, 1,024, 2,048 and 3,072.
        if (i % kPerSubmit == 0) upload.bump_offset = 0;
        return uintptr_t(nx::nvn::bump_upload_alloc(upload, q.size, q.alignment).host);
    });
    const double baseline = per_allocation_ns(kRounds, r, [&](size_t i, const Request& q) {
        if (i % kPerSubmit == 0) plain.offset = 0;
        return uintptr_t(plain.alloc(q.size, q.alignment));
    });
    const double bump = per_allocation_ns(kRounds, r, [&](size_t i, const Request& q) {
        if (i % kPerSubmit == 0) upload.bump_offset = 0;
        return uintptr_t(nx::nvn::bump_upload_alloc(upload, q.size, q.alignment).host);
    });
    report("bump allocation/inline bump", bump, baseline, "bump", "inline");

    nx::nvn::UploadRing ring;
    ring.mapped = kMapping;
    ring.size = nx::nvn::kUploadBufferUnit;
    // Keeps a raw pointer to ring, which retire_everything casts back, so ring has to outlive the
    // retirer and stay at this address.
    const nx::nvn::UploadRingRetirer retirer{retire_everything, nullptr, &ring};
    const double ring_ns = per_allocation_ns(kRounds, r, [&](size_t i, const Request& q) {
        // Unlike the bump runs, write is not put back to 0 here: the position carries on from one
        // submission to the next, and only the bookkeeping catches up with it.
        if (i % kPerSubmit == 0) {
            // A submission retires as the next one starts.
            ring.retired = ring.write;
            ring.submit_start = ring.write;
        }
        return uintptr_t(nx::nvn::ring_upload_alloc(ring, retirer, q.size, q.alignment).host);
    });
    report("ring allocation/inline bump", ring_ns, baseline, "ring", "inline");
}

// The simplest job queue that does the same: a deque of std::function under
// one mutex, one consumer thread, a finished count.
class BareQueue {
public:
    BareQueue()
        : thread_([this] {
              for (;;) {
                  std::function<void()> job;
                  {
                      std::unique_lock lock(mutex_);
                      // The predicate is tested under the lock before sleeping, so a job queued
                      // before the thread got here is not missed and a spurious wake-up goes back
                      // to sleep.
                      work_.wait(lock, [this] { return !jobs_.empty() || stop_; });
                      // Reached with an empty deque only when stop_ is set, so jobs still queued
                      // at shutdown are run before the thread leaves.
                      if (jobs_.empty()) return;
                      job = std::move(jobs_.front());
                      jobs_.pop_front();
                  }
                  // Runs without the lock, so producers can keep queueing meanwhile.
                  job();
                  {
                      std::lock_guard lock(mutex_);
                      // One consumer takes jobs from the front in order, so a count of n means
                      // that tickets 1 to n have all run.
                      ++finished_;
                  }
                  done_.notify_all();
              }
          }) {}
    ~BareQueue() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex: otherwise the consumer could test the predicate, miss the
            // change and the notification, and sleep forever while join waits for it.
            stop_ = true;
        }
        work_.notify_one();
        thread_.join();
    }
    uint64_t enqueue(std::function<void()> job) {
        uint64_t ticket;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            // Numbered under the same lock as the push, so ticket order is queue order. The first
            // job gets ticket 1, and waiting on 0 returns at once.
            ticket = ++issued_;
        }
        work_.notify_one();
        return ticket;
    }
    void wait(uint64_t ticket) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return finished_ >= ticket; });
    }

private:
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<std::function<void()>> jobs_;
    uint64_t issued_ = 0, finished_ = 0;
    bool stop_ = false;
    // Declared last because members are built in declaration order: the thread starts running in
    // the constructor and uses the mutex, the deque and the flags straight away.
    std::thread thread_;
};

// Waits only for the last ticket of each batch, which covers the earlier ones. The result spreads
// queueing, hand-over and that one wait over the batch's jobs.
template <typename Queue> double per_job_ns(Queue& queue, int batches, int per_batch) {
    const int64_t start = now_ticks();
    for (int b = 0; b < batches; ++b) {
        uint64_t last = 0;
        for (int i = 0; i < per_batch; ++i) last = queue.enqueue([] {});
        queue.wait(last);
    }
    return ticks_to_ns(now_ticks() - start) / (double(batches) * per_batch);
}

void jobs() {
    constexpr int kBatches = 200, kPerBatch = 256;
    nx::nvn::ReplayQueue replay(true);
    BareQueue bare;
    // Short runs with their results thrown away, 10 batches of 256 jobs each, so both worker
    // threads are up before the timing.
    per_job_ns(replay, 10, kPerBatch);
    per_job_ns(bare, 10, kPerBatch);
    // Alternating runs, the best of each: a shared machine's noise only ever
    // adds time.
    double ours = 1e300, baseline = 1e300;
    for (int i = 0; i < 7; ++i) {
        ours = std::min(ours, per_job_ns(replay, kBatches, kPerBatch));
        baseline = std::min(baseline, per_job_ns(bare, kBatches, kPerBatch));
    }
    report("empty replay job/bare deque job", ours, baseline, "replay queue", "bare");
}

} // namespace

int main() {
    allocations();
    jobs();
    return 0;
}
