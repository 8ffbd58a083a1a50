/*
 * Counts GPU submissions with two atomics, the last handed out and the last completed, and keeps a
 * queue of objects tagged with the serial they must outlive. Retirement raises the completed
 * serial, and a release call with that serial then drops the objects it covers.
 */
#include "nx/nvn/vulkan/submit_serials.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace nx::nvn {

namespace {

struct Serials {
    std::atomic<uint64_t> last{0};
    std::atomic<uint64_t> completed{0};
};

Serials& serials() {
    static Serials* const instance = new Serials; // replay may run at exit
    return *instance;
}

struct RetiredAfterSubmit {
    std::mutex mutex;
    std::deque<std::pair<uint64_t, std::shared_ptr<const void>>> entries;
};

RetiredAfterSubmit& retired_after() {
    static RetiredAfterSubmit* const instance = new RetiredAfterSubmit;
    return *instance;
}

} // namespace

uint64_t last_submitted_serial() {
    return serials().last.load(std::memory_order_acquire);
}

uint64_t completed_serial() {
    return serials().completed.load(std::memory_order_acquire);
}

uint64_t take_next_serial() {
    // fetch_add returns the old value, so the first serial is 1 and a completed serial of 0 means
    // that nothing has finished.
    return serials().last.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void set_completed_serial(uint64_t serial) {
    uint64_t seen = serials().completed.load(std::memory_order_acquire);
    // An atomic maximum: a late call with 5 after 7 changes nothing. A failed exchange reloads
    // `seen`, and the loop tests again.
    while (seen < serial &&
           !serials().completed.compare_exchange_weak(seen, serial, std::memory_order_acq_rel)) {
    }
}

void retire_after_submit(std::shared_ptr<const void> object) {
    RetiredAfterSubmit& r = retired_after();
    std::lock_guard<std::mutex> lock(r.mutex);
    // With 7 submitted last, the object is tagged 8 and kept until 8 completes. Reading the serial
    // under the mutex keeps the tags in ascending order.
    r.entries.emplace_back(last_submitted_serial() + 1, std::move(object));
}

void release_retired_after(uint64_t completed) {
    std::deque<std::pair<uint64_t, std::shared_ptr<const void>>> done;
    {
        RetiredAfterSubmit& r = retired_after();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Ascending tags let the scan stop at the first entry still needed.
        while (!r.entries.empty() && r.entries.front().first <= completed) {
            done.push_back(std::move(r.entries.front()));
            r.entries.pop_front();
        }
    }
    // Released outside the lock: a destructor may retire more.
}

size_t retired_after_submit_count() {
    RetiredAfterSubmit& r = retired_after();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.entries.size();
}

} // namespace nx::nvn
