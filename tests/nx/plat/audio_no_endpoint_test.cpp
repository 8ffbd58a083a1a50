// The audio-out service on real XAudio2 with no audio device at all (the
// sound server named by the environment does not exist): the voice is not
// made, the output runs in silent mode, and the process lives on. Wine's
// engine ends the process when asked for a mastering voice in this state.
#include "../hle/ipc_test_messages.h"

#include "nx/hle/audio_out.h"
#include "nx/hle/ipc.h"
#include "nx/hle/service_names.h"
#include "nx/plat/audio_link.h"
#include "nx/plat/audio_voice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nx::plat::test {
namespace {

using hle::test::reply_of;
using hle::test::Request;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

TEST(NoAudioEndpoint, OutputOpensInSilentMode) {
    hle::ensure_host_events();
    connect_audio_output();
    CaptureStderr();
    CaptureStdout();
    reply_of(hle::kAudoutU, Request::cmif(1).u32(48000).u32(2));
    const std::string init_line = GetCapturedStdout();
    const std::string open_line = GetCapturedStderr();
    // Wine answers "element not found" for the missing default endpoint.
    EXPECT_THAT(open_line,
                HasSubstr("QA_REAL_AUDIO_CLOCK device=failed stage=endpoint hr=0x80070490\n"));
    EXPECT_EQ(init_line, "Audio output initialized in silent mode (48000 Hz, 2 channels, PCM16)\n");
    EXPECT_FALSE(audio_voice_open());
}

} // namespace
} // namespace nx::plat::test
