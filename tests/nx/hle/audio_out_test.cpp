// The audio-out service through the request path, against a fake host voice
// set through the service's hooks: formats and silent mode, the 32-buffer
// limit, the released list and event 104, volume, and bad guest buffers.
#include "ipc_test_messages.h"

#include "nx/hle/audio_out.h"
#include "nx/hle/ipc.h"
#include "nx/hle/service_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace nx::hle::test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Stands in for the host voice: the three results are set by a test to make a call succeed or
// fail, and the rest records what the service asked for. It keeps sample pointers, not copies.
struct FakeVoice {
    int open_result = 1;
    int submit_result = 1;
    int flush_result = 1;
    int opens = 0;
    uint32_t opened_channels = 0;
    // The service's completion callback, kept from the open. A test calls it with a submitted tag
    // to act as the host finishing that buffer.
    void (*done)(void*) = nullptr;
    struct Submit {
        const int16_t* samples;
        uint64_t bytes;
        uint64_t tag;
    };
    std::vector<Submit> submits;
    std::vector<uint32_t> running;
    int flushes = 0;
    // The position the voice reports. A test moves it by hand, so no time has to pass.
    uint64_t played = 0;
    std::vector<float> volumes;
};

// Global because the hooks are plain functions without a context argument, so they have no other
// way to reach the test's voice.
FakeVoice fake;

// The entries are matched by position: open, submit, run, played position, flush and volume.
const AudioVoiceHooks kFakeHooks{
    [](void (*done)(void*), uint32_t channels) {
        ++fake.opens;
        fake.opened_channels = channels;
        fake.done = done;
        return fake.open_result;
    },
    [](const int16_t* samples, uint64_t bytes, void* tag) {
        // A refused submit is not recorded, so an empty list means the voice accepted nothing.
        if (fake.submit_result != 0)
            fake.submits.push_back({samples, bytes, reinterpret_cast<uint64_t>(tag)});
        return fake.submit_result;
    },
    [](uint32_t run) { fake.running.push_back(run); },
    [] { return fake.played; },
    [] {
        ++fake.flushes;
        return fake.flush_result;
    },
    [](float volume) { fake.volumes.push_back(volume); },
};

// Guest memory for records, samples and collect buffers.
struct GuestRecord {
    // Four 64-bit fields make 32 bytes, the descriptor size that append passes by default; the
    // short-descriptor case sends 31.
    uint64_t next = 0;
    uint64_t sample_data = 0;
    uint64_t capacity = 0;
    uint64_t data_size = 0;
};

uint64_t address_of(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

class AudioOut : public ::testing::Test {
protected:
    // The events must exist before event_set polls one, and the fake is replaced before its hooks
    // are installed, so no record or forced result of an earlier test survives.
    void SetUp() override {
        reset_ipc_state_for_testing();
        ensure_host_events();
        reset_audio_out_for_testing();
        fake = FakeVoice{};
        set_audio_voice_hooks(&kFakeHooks);
        // 960 samples of 2 bytes are 1920 bytes, the size the submit and warning checks expect.
        samples_.assign(960, 0x1234);
        record_.sample_data = address_of(samples_.data());
        record_.capacity = samples_.size() * 2;
        record_.data_size = samples_.size() * 2;
    }
    // Takes the fake out of the service, since its hooks would otherwise outlive the test.
    void TearDown() override { set_audio_voice_hooks(nullptr); }

    // Opens the output; returns the printed line.
    std::string open(uint32_t rate, uint16_t channels, MessageWords* reply = nullptr) {
        // Captures stdout around this one request, as the line it prints is where the choice
        // between host and silent mode shows.
        CaptureStdout();
        Request request = Request::cmif(1).u32(rate).u32(channels);
        const MessageWords words = reply_of(kAudoutU, request);
        if (reply) *reply = words;
        return GetCapturedStdout();
    }
    // Returns word 6 of the reply, the result code, where 0 means accepted. Without a record the
    // fixture's valid one is used, so a test passes one only to make it bad.
    uint32_t append(uint64_t tag, const void* record = nullptr, uint64_t size = 32) {
        const MessageWords reply =
            reply_of(kAudioOutput,
                     Request::cmif(3).a(address_of(record ? record : &record_), size).u64(tag));
        return reply[6];
    }
    // Collects into `out` (size bytes) and returns the count.
    uint32_t collect(void* out, uint64_t size) {
        return reply_of(kAudioOutput, Request::cmif(5).b(address_of(out), size))[8];
    }
    // For commands with one output word. Commands that take no argument are sent a zero, so the
    // same helper serves both.
    uint32_t command_w8(uint32_t command, uint32_t arg = 0) {
        return reply_of(kAudioOutput, Request::cmif(command).u32(arg))[8];
    }
    // A timeout of zero polls without waiting, so an unset event fails a check at once and does
    // not hang the test.
    bool event_set() {
        return WaitForSingleObject(ipc_host_event(kAudioBufferEvent), 0) == WAIT_OBJECT_0;
    }

    std::vector<int16_t> samples_;
    GuestRecord record_;
};

// A rate and channel count of 0 select the defaults, and the reply names what was chosen: 48000 Hz
// in word 8 and 2 channels in word 9.
TEST_F(AudioOut, OpenAnswersTheFormatAndChoosesTheVoiceOnce) {
    MessageWords reply{};
    char name[8];
    // The fill shows how far the service writes: the name and its zero take six of the eight
    // bytes, so the last must still be an x.
    std::memset(name, 'x', sizeof name);
    CaptureStdout();
    reply = reply_of(kAudoutU, Request::cmif(3).b(address_of(name), sizeof name).u32(0).u32(0));
    EXPECT_EQ(GetCapturedStdout(),
              "Audio output initialized with host audio (48000 Hz, 2 channels, PCM16)\n");
    EXPECT_STREQ(name, "Audio");
    EXPECT_EQ(name[7], 'x') << "only the name and its zero";
    EXPECT_EQ(reply, expected_words({{1, 0x8000000C},
                                     {2, 0x20},
                                     {3, kAudioOutput},
                                     {4, kCmifOutputMagic},
                                     {8, 48000},
                                     {9, 2},
                                     {10, 2},
                                     {11, 1}}));
    EXPECT_EQ(fake.opens, 1);
    EXPECT_EQ(fake.opened_channels, 2u);
    EXPECT_EQ(fake.running, std::vector<uint32_t>{0}) << "stopped right after the open";

    EXPECT_EQ(open(48000, 6), "Audio output initialized in silent mode (48000 Hz, 6 channels, "
                              "PCM16)\n")
        << "the voice keeps the channel count of its first open";
    EXPECT_EQ(open(48000, 2),
              "Audio output initialized with host audio (48000 Hz, 2 channels, PCM16)\n");
    EXPECT_EQ(fake.opens, 1) << "the host voice opens once per process";
}

// The failure is remembered: the second open runs silent again without calling the voice, so a
// missing device costs one attempt.
TEST_F(AudioOut, FailedVoiceOpenRunsSilent) {
    fake.open_result = 0;
    EXPECT_EQ(open(48000, 6),
              "Audio output initialized in silent mode (48000 Hz, 6 channels, PCM16)\n");
    EXPECT_EQ(open(48000, 6),
              "Audio output initialized in silent mode (48000 Hz, 6 channels, PCM16)\n");
    EXPECT_EQ(fake.opens, 1) << "no second try";
}

// A rate of 44100 keeps the voice shut, so no callback will ever return a buffer. Each append
// therefore puts its tag straight on the released list and sets the event, and a collect takes
// them in order. Five tags go into room for eight, and the other three entries are zeroed.
TEST_F(AudioOut, SilentModeReleasesEveryBufferAtTheNextCollect) {
    EXPECT_EQ(open(44100, 2),
              "Audio output initialized in silent mode (44100 Hz, 2 channels, PCM16)\n");
    EXPECT_EQ(fake.opens, 0);
    for (uint64_t tag = 1; tag <= 5; ++tag) EXPECT_EQ(append(tag), 0u);
    EXPECT_TRUE(fake.submits.empty());
    EXPECT_TRUE(event_set());
    EXPECT_EQ(command_w8(9), 0u) << "nothing queued to a voice";
    uint64_t out[8];
    std::memset(out, 0xCC, sizeof out);
    EXPECT_EQ(collect(out, sizeof out), 5u);
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], i + 1);
    for (uint64_t i = 5; i < 8; ++i) EXPECT_EQ(out[i], 0u) << "the rest is zeroed";
    EXPECT_FALSE(event_set());
}

TEST_F(AudioOut, HostBuffersComeBackThroughTheVoiceAndEvent104) {
    open(48000, 2);
    EXPECT_EQ(append(0x111), 0u);
    EXPECT_EQ(append(0x222), 0u);
    EXPECT_EQ(append(0x333), 0u);
    ASSERT_EQ(fake.submits.size(), 3u);
    EXPECT_EQ(fake.submits[0].samples, samples_.data()) << "the voice does the copying";
    EXPECT_EQ(fake.submits[0].bytes, 1920u);
    EXPECT_EQ(fake.submits[0].tag, 0x111u);
    EXPECT_FALSE(event_set());
    EXPECT_EQ(command_w8(9), 3u);

    // Plays the host finishing the three buffers. Until then they count as queued and the event is
    // unset.
    for (const auto& s : fake.submits) fake.done(reinterpret_cast<void*>(s.tag));
    EXPECT_TRUE(event_set());
    uint64_t one = 0;
    // Eight bytes have room for one tag, so the oldest comes out and the other two must wait for
    // the next collect.
    EXPECT_EQ(collect(&one, 8), 1u);
    EXPECT_EQ(one, 0x111u);
    EXPECT_TRUE(event_set()) << "two remain";
    uint64_t two[2] = {};
    EXPECT_EQ(collect(two, 16), 2u);
    EXPECT_EQ(two[0], 0x222u);
    EXPECT_EQ(two[1], 0x333u);
    EXPECT_FALSE(event_set()) << "reset once the list is empty";
    EXPECT_EQ(command_w8(9), 0u);
}

// A buffer holds its place among the 32 from the append until it is collected. Finishing tag 1 in
// the voice alone does not make room for tag 33; collecting it does.
TEST_F(AudioOut, The33rdOutstandingAppendIsRefused) {
    open(48000, 2);
    for (uint64_t tag = 1; tag <= kMaxAudioBuffers; ++tag) ASSERT_EQ(append(tag), 0u);
    EXPECT_EQ(append(33), kResultAudioBufferQueueFull);
    EXPECT_EQ(fake.submits.size(), 32u);
    fake.done(reinterpret_cast<void*>(uint64_t{1}));
    EXPECT_EQ(append(33), kResultAudioBufferQueueFull) << "released but not collected";
    uint64_t out = 0;
    EXPECT_EQ(collect(&out, 8), 1u);
    EXPECT_EQ(append(33), 0u);
}

// Command 0 reads the state, 1 for stopped and 0 for started. The voice is told to run only when
// that state changes, so a second start records nothing more.
TEST_F(AudioOut, StartStopPlayedAndFlushDriveTheVoice) {
    open(48000, 2);
    fake.running.clear();
    EXPECT_EQ(command_w8(0), 1u) << "stopped at first";
    // The position at the start becomes the base: the voice goes from 1000 to 1480, and the
    // service reports the 480 between them.
    fake.played = 1000;
    EXPECT_EQ(command_w8(1), 0u);
    EXPECT_EQ(command_w8(1), 0u) << "a second start changes nothing";
    EXPECT_EQ(fake.running, std::vector<uint32_t>{1});
    EXPECT_EQ(command_w8(0), 0u);
    fake.played = 1480;
    MessageWords played = reply_of(kAudioOutput, Request::cmif(10));
    EXPECT_EQ(played, expected_words({{1, 12}, {4, kCmifOutputMagic}, {8, 480}}));

    EXPECT_EQ(command_w8(11), 0u) << "nothing outstanding: no flush";
    EXPECT_EQ(fake.flushes, 0);
    append(7);
    fake.running.clear();
    // With a buffer outstanding the flush pauses a started voice, flushes it and starts it again,
    // which the fake records as 0 and then 1.
    EXPECT_EQ(command_w8(11), 1u);
    EXPECT_EQ(fake.running, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(fake.flushes, 1);

    fake.running.clear();
    command_w8(2);
    EXPECT_EQ(fake.running, std::vector<uint32_t>{0});
    EXPECT_EQ(fake.flushes, 2) << "a stop flushes";
    played = reply_of(kAudioOutput, Request::cmif(10));
    EXPECT_EQ(played[8], 0u) << "nothing played while stopped";
    EXPECT_EQ(reply_of(kAudioOutput, Request::cmif(4)),
              expected_words({{1, 0x80000009}, {2, 2}, {3, 104}, {4, kCmifOutputMagic}}));
}

// A refused volume looks like success in the reply, which is 0 either way. The difference shows in
// the value read back, which stays at the last accepted one, and in the voice, which is not
// called.
TEST_F(AudioOut, VolumeTakesZeroAndPositiveFiniteValuesOnly) {
    open(48000, 2);
    // Volumes travel and are compared as bit patterns, which tells -0.0 from 0.0. A float
    // comparison would treat the two as equal, and a NaN as unequal to itself.
    auto bits = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        return b;
    };
    struct Case {
        float volume;
        bool accepted;
    };
    const Case cases[] = {{1.5f, true},
                          {-0.0f, true},
                          {0.0f, true},
                          {std::numeric_limits<float>::denorm_min(), true},
                          {std::numeric_limits<float>::max(), true},
                          {-1.0f, false},
                          {std::numeric_limits<float>::infinity(), false},
                          {std::numeric_limits<float>::quiet_NaN(), false},
                          {-std::numeric_limits<float>::denorm_min(), false}};
    // Carried from case to case: after the largest float is accepted, the refused values that
    // follow must all leave it in place.
    uint32_t stored = bits(1.0f);
    EXPECT_EQ(command_w8(13), stored);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        fake.volumes.clear();
        EXPECT_EQ(command_w8(12, bits(c.volume)), 0u);
        if (c.accepted) stored = bits(c.volume);
        EXPECT_EQ(command_w8(13), stored);
        EXPECT_EQ(fake.volumes.size(), c.accepted ? 1u : 0u);
    }
}

// Each case breaks one rule. The append still answers 0 and its tag comes back at the next
// collect, so a guest waiting for its buffer does not hang on a bad record.
TEST_F(AudioOut, BadRecordsAndSampleDataWarnOnceAndReleaseTheBuffer) {
    open(48000, 2);
    GuardedPages pages;
    struct Case {
        const char* name;
        GuestRecord record;
        const void* at; // null: in ordinary memory
        uint64_t descriptor_size;
        const char* line; // the warning's start
    };
    GuestRecord big = record_;
    // 0x1000001 is 16777217 bytes, one more than 16 MiB. The capacity is raised to 32 MiB so that
    // the size limit is the reason for the refusal, not the capacity.
    big.data_size = 0x1000001;
    big.capacity = 0x2000000;
    GuestRecord over_capacity = record_;
    // 1918 against a data size of 1920: less by one sample.
    over_capacity.capacity = over_capacity.data_size - 2;
    GuestRecord empty = record_;
    empty.data_size = 0;
    GuestRecord outside = record_;
    outside.sample_data = 0x7FFFFFFF00;
    GuestRecord unreadable = record_;
    unreadable.sample_data = address_of(pages.boundary() - 16); // runs into the no-access page
    const char* kRecordLine = "Audio output buffer descriptor is unreadable";
    const char* kDataLine = "Audio output sample data is unreadable";
    const Case cases[] = {
        {"short descriptor", record_, nullptr, 31, kRecordLine},
        {"record in no-access memory", record_, pages.boundary(), 32, kRecordLine},
        {"16 MiB + 1", big, nullptr, 32, kDataLine},
        {"size above capacity", over_capacity, nullptr, 32, kDataLine},
        {"empty", empty, nullptr, 32, kDataLine},
        {"beyond the guest space", outside, nullptr, 32, kDataLine},
        {"unreadable samples", unreadable, nullptr, 32, kDataLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_audio_out_for_testing(); // the warnings are once per process
        open(48000, 2);
        // A local copy gives the record an address in readable memory. The case that sets its own
        // address uses the no-access page instead.
        GuestRecord copy = c.record;
        const void* record = c.at ? c.at : &copy;
        CaptureStderr();
        EXPECT_EQ(append(0x9001, record, c.descriptor_size), 0u);
        const std::string printed = GetCapturedStderr();
        // A search from the end limited to position 0 finds the text only at the very start, so
        // this checks the beginning of the line and leaves the values after it to the last check.
        EXPECT_EQ(printed.rfind(c.line, 0), 0u) << printed;
        CaptureStderr();
        EXPECT_EQ(append(0x9002, record, c.descriptor_size), 0u);
        EXPECT_EQ(GetCapturedStderr(), "") << "once only";
        EXPECT_TRUE(fake.submits.empty());
        uint64_t out[2] = {};
        EXPECT_EQ(collect(out, sizeof out), 2u) << "released at once";
        EXPECT_EQ(out[0], 0x9001u);
        EXPECT_EQ(out[1], 0x9002u);
    }
    // The data line carries the values: checked on a fresh warning.
    reset_audio_out_for_testing();
    open(48000, 2);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "Audio output sample data is unreadable: address=%#llx length=16777217 "
                  "capacity=33554432\n",
                  static_cast<unsigned long long>(big.sample_data));
    CaptureStderr();
    append(1, &big);
    EXPECT_EQ(GetCapturedStderr(), expected);
}

// The voice is open but refuses the samples. Both buffers go to the released list at once, since
// no callback will come for them, and just the first refusal prints a line.
TEST_F(AudioOut, RefusedSubmitWarnsOnceAndReleases) {
    open(48000, 2);
    fake.submit_result = 0;
    CaptureStderr();
    append(5);
    append(6);
    EXPECT_EQ(GetCapturedStderr(), "XAudio2 rejected 1920 bytes of 2-channel PCM16\n");
    uint64_t out[2] = {};
    EXPECT_EQ(collect(out, sizeof out), 2u);
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(out[1], 6u);
}

TEST_F(AudioOut, CollectIntoUnwritableBuffersWritesNothing) {
    // The silent rate releases the appended buffer at once, so there is a tag to collect without
    // the fake voice.
    open(44100, 2);
    append(1);
    GuardedPages read_only(PAGE_READONLY);
    uint64_t* inside = reinterpret_cast<uint64_t*>(read_only.boundary());
    EXPECT_EQ(collect(inside, 8), 0u);
    EXPECT_EQ(*inside, 0u);
    // An address beyond the guest space. Here too the count is 0 and the tag is kept.
    const MessageWords reply = reply_of(kAudioOutput, Request::cmif(5).b(0x8000000000ull, 8));
    EXPECT_EQ(reply[8], 0u);
    // The 16 bytes start 8 before the read-only page, so room for the one waiting tag would be
    // writable, yet the whole buffer is refused.
    EXPECT_EQ(reply_of(kAudioOutput, Request::cmif(5).b(address_of(inside) - 8, 16))[8], 0u)
        << "writable only in part";
    uint64_t out = 0;
    EXPECT_EQ(collect(&out, 8), 1u) << "the buffer is still in the list";
    EXPECT_EQ(out, 1u);
}

// A request the service does not know, or one without the arguments its command needs, ends
// fatally; it gets no error result that the guest could carry on from.
TEST_F(AudioOut, UnservedCommandsAndShortRequests) {
    open(48000, 2);
    for (uint32_t command : {6u, 14u}) {
        const Sent sent = send(kAudioOutput, Request::cmif(command));
        EXPECT_EQ(sent.outcome.kind, IpcOutcome::Fatal) << command;
    }
    EXPECT_EQ(send(kAudioOutput, Request::cmif(3).u32(1)).outcome.kind, IpcOutcome::Fatal)
        << "an append needs two argument words";
    EXPECT_EQ(send(kAudioOutput, Request::cmif(5)).outcome.kind, IpcOutcome::Fatal)
        << "a collect needs one B descriptor";
    EXPECT_EQ(send(kAudoutU, Request::cmif(0)).outcome.kind, IpcOutcome::Fatal);
}

} // namespace
} // namespace nx::hle::test
