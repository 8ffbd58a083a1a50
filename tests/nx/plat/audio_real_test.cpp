// The audio-out service on real XAudio2 (under Wine, a PulseAudio null sink):
// the voice opens once for the whole executable, and buffers come back once
// each, in order, at the speed the sink plays them.
#include "../hle/ipc_test_messages.h"

#include "nx/core/env_switch.h"
#include "nx/hle/audio_out.h"
#include "nx/hle/ipc.h"
#include "nx/hle/service_names.h"
#include "nx/plat/audio_link.h"
#include "nx/plat/audio_voice.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nx::plat::test {
namespace {

using hle::test::reply_of;
using hle::test::Request;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// 48000 frames a second make 480 frames last 10 ms, so the 200 buffers of the ordering test are
// two seconds of sound.
constexpr uint32_t kFramesPer10ms = 480;

// Four 64-bit fields, 32 bytes in all, which is the size append() sends with the address; a change
// to the fields has to change that number too.
struct GuestRecord {
    uint64_t next = 0;
    uint64_t sample_data = 0;
    uint64_t capacity = 0;
    uint64_t data_size = 0;
};

uint64_t address_of(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

// One stereo 1 kHz tone buffer and its record, shared by every append: the
// voice copies the samples at submit.
struct Tone {
    // Interleaved left and right samples. The record holds this vector's address, so the Tone must
    // outlive every append that uses it, and a copied Tone would still point at the first one's
    // samples.
    std::vector<int16_t> samples;
    GuestRecord record;
    explicit Tone(uint32_t frames) : samples(frames * 2) {
        // A 1 kHz period is 48 frames. Every length used here (48, 480, 4800) is a whole number of
        // periods, so the same buffer played back to back joins without a jump.
        for (uint32_t i = 0; i < frames; ++i)
            samples[2 * i] = samples[2 * i + 1] =
                static_cast<int16_t>(8192 * std::sin(2 * 3.14159265358979 * 1000.0 * i / 48000));
        record.sample_data = address_of(samples.data());
        // Sizes are in bytes: 480 frames are 960 samples and 1920 bytes.
        record.capacity = record.data_size = samples.size() * 2;
    }
};

// Both lines are caught once, when the environment opens the voice, and read later by
// OpensWithHostAudio; no test can print them again.
std::string open_line;
std::string init_line;

// Opens the one voice before the first test. All tests then share it with its queue and its played
// count, so each has to leave it stopped and with no tags left to collect.
class RealVoice : public ::testing::Environment {
public:
    void SetUp() override {
        hle::ensure_host_events();
        connect_audio_output();
        CaptureStderr();
        CaptureStdout();
        reply_of(hle::kAudoutU, Request::cmif(1).u32(48000).u32(2));
        init_line = GetCapturedStdout();
        open_line = GetCapturedStderr();
    }
};

// The registration has to happen before the tests start, so it is done while globals are
// initialized. GoogleTest owns the object and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new RealVoice);

// Gives word 6 of the reply, the result code: 0 when the buffer was taken,
// kResultAudioBufferQueueFull when the caller must collect and try again.
uint32_t append(uint64_t tag, const GuestRecord& record) {
    return reply_of(hle::kAudioOutput, Request::cmif(3).a(address_of(&record), 32).u64(tag))[6];
}

// Takes up to `slots` released tags and returns how many were written. The size goes out in bytes,
// 8 for each tag.
uint32_t collect(uint64_t* out, uint32_t slots) {
    return reply_of(hle::kAudioOutput, Request::cmif(5).b(address_of(out), slots * 8ull))[8];
}

// For commands without arguments: 1 starts, 2 stops, and 9 answers with the number of buffers
// still held. Only the answer of 9 is looked at.
uint32_t command_w8(uint32_t command) {
    return reply_of(hle::kAudioOutput, Request::cmif(command))[8];
}

// False means the time ran out. One signal can stand for several buffers, so callers collect with
// room for more than one.
bool wait_released(DWORD ms) {
    return WaitForSingleObject(hle::ipc_host_event(hle::kAudioBufferEvent), ms) == WAIT_OBJECT_0;
}

TEST(RealAudio, OpensWithHostAudio) {
    // The expected line depends on the environment of the run: the switch being present is enough
    // to mute, whatever its value.
    const bool muted = env::present("NX_MUTE");
    EXPECT_EQ(open_line, std::string("QA_REAL_AUDIO_CLOCK device=open channels=2 master_volume=") +
                             (muted ? "0" : "native") + " trace=0\n");
    EXPECT_EQ(init_line,
              "Audio output initialized with host audio (48000 Hz, 2 channels, PCM16)\n");
    ASSERT_TRUE(audio_voice_open());
}

TEST(RealAudio, TwoHundredBuffersComeBackOnceEachInOrder) {
    ASSERT_TRUE(audio_voice_open());
    const Tone tone(kFramesPer10ms);
    command_w8(1);
    uint64_t appended = 0, next_expected = 0;
    while (next_expected < 200) {
        // Tags are plain counters, so appended - next_expected is the number of buffers in flight.
        // Keeping it below the limit means that no append here may be refused.
        while (appended < 200 && appended - next_expected < hle::kMaxAudioBuffers)
            ASSERT_EQ(append(appended++, tone.record), 0u);
        ASSERT_TRUE(wait_released(5000)) << "no buffer back after " << next_expected;
        uint64_t out[32];
        const uint32_t n = collect(out, 32);
        // Comparing with a counter that steps once per tag catches a lost, repeated or swapped
        // buffer alike.
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], next_expected++);
    }
    EXPECT_EQ(command_w8(9), 0u);
    command_w8(2);
}

TEST(RealAudio, FlushOfTheStoppedVoiceCompletesEveryBuffer) {
    ASSERT_TRUE(audio_voice_open());
    const Tone tone(kFramesPer10ms);
    // Starting and then stopping leaves a voice that plays nothing, so the three buffers below can
    // only come back through the flush.
    command_w8(1);
    command_w8(2); // stopped, with nothing queued
    for (uint64_t tag : {0xA1, 0xA2, 0xA3}) ASSERT_EQ(append(tag, tone.record), 0u);
    EXPECT_EQ(audio_pending_buffers(), 3);
    EXPECT_EQ(audio_flush(), 1);
    std::vector<uint64_t> back;
    // A flush that returned 1 has only been asked for; the buffers may come back later on another
    // thread. The loop allows 50 waits of 100 ms, about five seconds, and a wait that times out is
    // just another round.
    for (int round = 0; round < 50 && back.size() < 3; ++round) {
        wait_released(100);
        uint64_t out[8];
        const uint32_t n = collect(out, 8);
        back.insert(back.end(), out, out + n);
    }
    EXPECT_EQ(back, (std::vector<uint64_t>{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(audio_pending_buffers(), 0);
}

TEST(RealAudio, SamplesPlayedGrowWhileStartedAndStayWhileStopped) {
    ASSERT_TRUE(audio_voice_open());
    const Tone tone(kFramesPer10ms * 10);
    command_w8(1);
    for (uint64_t tag = 0; tag < 4; ++tag) ASSERT_EQ(append(0xB0 + tag, tone.record), 0u);
    // The count includes what earlier tests played on the shared voice, so growth is measured from
    // here and not from zero.
    const uint64_t first = audio_samples_played();
    uint64_t later = first;
    // The endpoint can stall a second or two before its first callback, longer
    // under load.
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (later <= first && GetTickCount64() < deadline) {
        Sleep(20);
        later = audio_samples_played();
    }
    EXPECT_GT(later, first);
    const uint64_t reported = reply_of(hle::kAudioOutput, Request::cmif(10))[8];
    EXPECT_GT(reported, 0u);
    command_w8(2);
    const uint64_t stopped = audio_samples_played();
    // A voice still running would add about 9600 frames in these 200 ms.
    Sleep(200);
    EXPECT_EQ(audio_samples_played(), stopped);
    // Drain what the stop flushed.
    for (int round = 0; round < 50 && command_w8(9) != 0; ++round) {
        wait_released(100);
        uint64_t out[8];
        collect(out, 8);
    }
    // Takes tags released after the loop's last collect. Any left behind would turn up in the next
    // test's map and spoil its count.
    uint64_t out[8];
    collect(out, 8);
    EXPECT_EQ(command_w8(9), 0u);
}

TEST(RealAudio, FourThreadsAppendAndCollectEveryTagOnce) {
    ASSERT_TRUE(audio_voice_open());
    const Tone tone(48); // 1 ms
    command_w8(1);
    constexpr uint64_t kThreads = 4, kPerThread = 100;
    std::mutex lock;
    std::map<uint64_t, int> seen;
    std::atomic<uint64_t> released_total{0};
    // Any thread may collect tags that another appended, so the map is shared and locked.
    auto take = [&](const uint64_t* out, uint32_t n) {
        std::lock_guard<std::mutex> guard(lock);
        for (uint32_t i = 0; i < n; ++i) ++seen[out[i]];
        released_total += n;
    };
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t n = 0; n < kPerThread;) {
                // The thread number is in the upper half and the buffer number in the lower:
                // thread 3, buffer 99 is 0x300000063.
                const uint32_t result = append((t << 32) | n, tone.record);
                if (result == 0) {
                    ++n;
                    continue;
                }
                // A full queue is the one refusal allowed. n stays as it is, so the same tag is
                // tried again after collecting. A failed ASSERT ends only this thread; the totals
                // below then fail as well.
                ASSERT_EQ(result, hle::kResultAudioBufferQueueFull);
                // Another thread may take the signal first, so the result is ignored and the 50 ms
                // limit keeps this one collecting.
                wait_released(50);
                uint64_t out[32];
                take(out, collect(out, 32));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The last buffers are still queued when the threads end; up to 200 rounds of 50 ms bring them
    // back.
    for (int round = 0; round < 200 && released_total < kThreads * kPerThread; ++round) {
        wait_released(50);
        uint64_t out[32];
        take(out, collect(out, 32));
    }
    command_w8(2);
    // 400 different tags, each within 4 threads and 100 numbers, can only be the full set; the
    // count of 1 then rules out repeats.
    ASSERT_EQ(seen.size(), kThreads * kPerThread);
    for (const auto& [tag, count] : seen) {
        EXPECT_EQ(count, 1) << std::hex << tag;
        EXPECT_LT(tag >> 32, kThreads);
        EXPECT_LT(tag & 0xFFFFFFFF, kPerThread);
    }
    EXPECT_EQ(command_w8(9), 0u);
}

} // namespace
} // namespace nx::plat::test
