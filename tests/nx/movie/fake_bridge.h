// A stand-in for tweenbridge's begin and frame calls inside the test process:
// the in-between pictures are the test plugins' documented blend, and a test
// can act from inside a frame call, where the backend thread would be busy.
#pragma once

#include "nx/movie/interpolation_backend.h"
#include "nx/movie/nv12_bgra.h"
#include "tests/tweenmill/plugins/svp_test_plugin.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace movie_test {

struct FakeBridge {
    static inline const uint8_t* left = nullptr;
    static inline const uint8_t* right = nullptr;
    static inline size_t size = 0;
    static inline uint32_t factor = 0;
    static inline int32_t begin_result = 1;
    static inline int frame_calls = 0;
    static inline std::function<void(uint32_t)> on_frame;

    static int32_t begin(::TweenbridgeHandle*, const uint8_t* a, const uint8_t* b, uint32_t width,
                         uint32_t height, uint32_t f) {
        left = a;
        right = b;
        size = size_t{width} * height * 3 / 2;
        factor = f;
        return begin_result;
    }
    static int32_t frame(::TweenbridgeHandle*, uint32_t index, uint8_t* out) {
        ++frame_calls;
        if (on_frame) on_frame(index);
        for (size_t i = 0; i < size; ++i)
            out[i] = static_cast<uint8_t>(svp_test::blend_sample(left[i], right[i], index, factor));
        return 1;
    }
    static void reset() {
        begin_result = 1;
        frame_calls = 0;
        on_frame = nullptr;
    }
    static nx::movie::TweenbridgeCalls calls() {
        return {nullptr, &FakeBridge::begin, &FakeBridge::frame};
    }
};

// Marks the backend started and ready without loading anything: the test
// runs the backend thread's steps itself.
inline void stand_in_for_a_ready_backend() {
    nx::movie::InterpolationWorker& w = nx::movie::interpolation_worker();
    w.started.store(1);
    w.ready.store(1);
}

// Runs the pending job through the stand-in; false when none waits.
inline bool run_pending_job() {
    nx::movie::InterpolationWorker& w = nx::movie::interpolation_worker();
    AcquireSRWLockExclusive(&w.lock);
    const bool waiting = w.pending_job != nullptr;
    ReleaseSRWLockExclusive(&w.lock);
    if (!waiting) return false;
    const auto job = nx::movie::wait_for_interpolation_job(w);
    nx::movie::run_interpolation_job(w, FakeBridge::calls(), *job);
    return true;
}

// The in-between picture `index` of `factor` as the blend makes it.
inline std::vector<uint8_t> blended(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                    uint32_t index, uint32_t factor) {
    std::vector<uint8_t> out(a.size());
    for (size_t i = 0; i < a.size(); ++i)
        out[i] = static_cast<uint8_t>(svp_test::blend_sample(a[i], b[i], index, factor));
    return out;
}

// Busy NV12 bytes: neighbours and seeds differ.
inline std::vector<uint8_t> busy_picture(uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint8_t> bytes(size_t{width} * height * 3 / 2);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return bytes;
}

inline std::vector<uint8_t> to_bgra(const std::vector<uint8_t>& nv12, uint32_t width,
                                    uint32_t height) {
    std::vector<uint8_t> out(size_t{width} * height * 4);
    nx::movie::nv12_to_bgra(nv12.data(), out.data(), width, height);
    return out;
}

} // namespace movie_test
