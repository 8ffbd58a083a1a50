// The cost of handing one 10 ms stereo buffer (1,920 bytes) to the host voice:
// the record, the copy and SubmitSourceBuffer on a stopped XAudio2 voice,
// beside a plain copy of the same bytes. Needs an audio endpoint.
#include "nx/plat/audio_voice.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBytes = 1920;
constexpr int kBatch = 32; // below XAudio2's queue limit of 64
constexpr int kBatches = 300;

std::atomic<int> completions{0};
void count_completion(void*) {
    completions.fetch_add(1, std::memory_order_relaxed);
}

double submit_ns(const int16_t* samples) {
    double total_ns = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (nx::plat::audio_submit(samples, kBytes, nullptr) == 0) return -1;
        total_ns +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        // Outside the measurement: give the buffers back before the next batch.
        nx::plat::audio_flush();
        while (nx::plat::audio_pending_buffers() != 0) Sleep(1);
    }
    return total_ns / (kBatches * kBatch);
}

double memcpy_ns(const int16_t* samples) {
    std::vector<uint8_t> copy(kBytes);
    constexpr long kCopies = 2'000'000;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < kCopies; ++i) {
        std::memcpy(copy.data(), samples, kBytes);
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           kCopies;
}

} // namespace

int main() {
    if (nx::plat::audio_open(&count_completion, 2) == 0) {
        std::fprintf(stderr, "the audio voice did not open\n");
        return 1;
    }
    nx::plat::audio_set_running(0);
    std::vector<int16_t> samples(kBytes / 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 37);
    submit_ns(samples.data()); // warm both paths
    memcpy_ns(samples.data());
    double submit = 1e30, copy = 1e30;
    for (int run = 0; run < 3; ++run) {
        const double s = submit_ns(samples.data());
        if (s < 0) {
            std::fprintf(stderr, "a submit was refused\n");
            return 1;
        }
        submit = std::min(submit, s);
        copy = std::min(copy, memcpy_ns(samples.data()));
    }
    std::printf("audio submit: %.1fx memcpy (submit %.0f ns, memcpy %.1f ns per %zu-byte buffer)\n",
                submit / copy, submit, copy, kBytes);
    return 0;
}
