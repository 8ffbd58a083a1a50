// Recording, recognition, selection and taking on their own threads at once
// while generations come and go, over a backend thread that runs the jobs
// through the stand-in bridge: nothing deadlocks, and every picture taken is
// the one the backend made for that choice. Bounded by counts, not by time.
#include "nx/movie/fmv_interpolation.h"
#include "nx/movie/fmv_recorder.h"
#include "nx/movie/frame_match.h"
#include "nx/movie/interpolation_backend.h"
#include "nx/movie/movie_frames.h"
#include "tests/nx/movie/fake_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace nx::movie;

constexpr uint32_t kW = 64, kH = 64;
constexpr uint64_t kFrames = 6;
constexpr int32_t kRate = 90; // three phases a pair

TEST(InterpolationStress, FourThreadsAndTheBackendAgree) {
    movie_test::stand_in_for_a_ready_backend();
    movie_test::FakeBridge::reset();
    InterpolationWorker& worker = interpolation_worker();

    // Picture n is the same in every generation, so a choice names its
    // picture by its pair and phase alone.
    std::vector<std::vector<uint8_t>> pictures, textures;
    for (uint64_t n = 0; n < kFrames; ++n) {
        pictures.push_back(movie_test::busy_picture(kW, kH, 40 + uint32_t(n)));
        textures.push_back(movie_test::to_bgra(pictures.back(), kW, kH));
    }
    const uint32_t count = phase_count_for_rate(kRate);
    std::map<std::pair<uint64_t, uint32_t>, std::vector<uint8_t>> expected;
    for (uint64_t right = 1; right < kFrames; ++right)
        for (uint32_t phase = 1; phase < count; ++phase)
            expected[{right, phase}] = movie_test::to_bgra(
                movie_test::blended(pictures[right - 1], pictures[right], phase, count), kW, kH);

    std::atomic<bool> stop_backend{false};
    std::thread backend([&] {
        while (!stop_backend.load()) {
            const auto job = wait_for_interpolation_job(worker);
            run_interpolation_job(worker, movie_test::FakeBridge::calls(), *job);
        }
    });

    std::atomic<int> codecs_running{2};
    auto codec = [&] {
        for (int run = 0; run < 40; ++run) {
            const uint64_t generation = fmv_new_generation();
            for (uint64_t n = 0; n < kFrames; ++n) {
                std::vector<uint8_t> copy = pictures[n];
                const FrameInfo frame{copy.data(), copy.size(), kW, kH, 0, 0, kW, kH, 0, 0};
                fmv_record_decoded_frame(generation, n, frame, kRate);
                std::this_thread::yield();
            }
            fmv_forget_codec(generation);
        }
        fmv_release_thread_frame();
        codecs_running.fetch_sub(1);
    };
    std::thread first(codec), second(codec);
    std::thread matcher([&] {
        while (codecs_running.load() > 0)
            for (uint64_t n = 0; n < kFrames; ++n)
                fmv_match_original_frame(textures[n].data(), kW, kH, 4 * kW, n, kRate);
    });
    std::atomic<int> taken{0}, wrong{0};
    std::thread presenter([&] {
        std::vector<uint8_t> out(size_t{kW} * kH * 4);
        for (uint64_t present = 1; codecs_running.load() > 0; ++present)
            for (uint64_t n = 0; n < kFrames; ++n) {
                FmvPresentChoice choice{};
                if (!fmv_select_present_frame(textures[n].data(), kW, kH, 4 * kW, present,
                                              choice) ||
                    !fmv_interpolated_available(choice))
                    continue;
                if (!fmv_take_interpolated(choice, out.data(), out.size(), present)) continue;
                const auto it = expected.find({choice.right_frame_number, choice.phase});
                if (choice.phase_count != count || it == expected.end() || it->second != out)
                    wrong.fetch_add(1);
                taken.fetch_add(1);
            }
    });
    first.join();
    second.join();
    matcher.join();
    presenter.join();

    stop_backend.store(true);
    const uint64_t last = fmv_new_generation();
    ASSERT_EQ(
        interpolation_submit_pair(last, 1, kW, kH, pictures[0].data(), pictures[1].data(), 2, 0),
        1); // wakes the backend thread for its last job
    backend.join();
    interpolation_forget_generation(last);
    EXPECT_EQ(wrong.load(), 0) << "of " << taken.load() << " pictures taken";
    std::printf("%d pictures taken\n", taken.load());
}

} // namespace
