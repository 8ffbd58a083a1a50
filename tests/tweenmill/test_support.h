// Small helpers shared by the tweenmill tests: bounded waits and a source
// whose callback records what it was asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tweenmill/core_record.h"
#include "tweenmill/formats.h"
#include "tweenmill/node.h"
#include "tweenmill/worker_pool.h"

namespace tweenmill::testing {

// Polls until `done` holds; generous, because other work shares the machine.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Holds one pool worker inside a task until opened. The state is shared with
// the task, so the gate may go away while the task is still leaving.
class PoolGate {
public:
    // A task that runs before anything else queued and parks a worker.
    void close() {
        std::shared_ptr<State> state = state_;
        push_task(
            [state] {
                state->entered = true;
                wait_until([&] { return state->open.load(); });
            },
            INT32_MIN);
        wait_until([&] { return state->entered.load(); });
    }
    void open() { state_->open = true; }
    ~PoolGate() { open(); }

private:
    struct State {
        std::atomic<bool> entered{false};
        std::atomic<bool> open{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A source of 8-bit 4:2:0 frames whose every byte is the frame number's low
// byte; it records each callback call in order and can be told to fail.
// Like every callback owner in these tests, it drains the pool before it goes,
// so no queued job can reach it afterwards.
struct RecordingSource {
    ~RecordingSource() { resize_pool(0); }
    std::mutex lock;
    std::vector<int32_t> calls;
    std::atomic<int32_t> fail_frame{-1};
    std::atomic<int32_t> freed{0};

    static int32_t fill(void* user, int32_t n, uint8_t** planes, int64_t* strides) {
        auto* self = static_cast<RecordingSource*>(user);
        {
            std::lock_guard guard(self->lock);
            self->calls.push_back(n);
        }
        if (n == self->fail_frame.load()) return 1;
        for (int p = 0; p < 3; ++p)
            if (planes[p]) std::memset(planes[p], n & 0xFF, size_t(strides[p]));
        return 0;
    }
    static void release(void* user) { static_cast<RecordingSource*>(user)->freed += 1; }

    std::vector<int32_t> take_calls() {
        std::lock_guard guard(lock);
        return std::exchange(calls, {});
    }
    int32_t calls_for(int32_t n) {
        std::lock_guard guard(lock);
        int32_t count = 0;
        for (int32_t c : calls) count += c == n;
        return count;
    }
};

inline VideoInfo small_info(int32_t frames, int32_t width = 64, int32_t height = 16) {
    return VideoInfo{preset_format(3000010), 30, 1, width, height, frames, 0};
}

inline Ref<Node> make_recording_source(RecordingSource& source, int32_t frames) {
    return make_source_node(make_core_record(nullptr), small_info(frames), &RecordingSource::fill,
                            &RecordingSource::release, &source);
}

} // namespace tweenmill::testing
