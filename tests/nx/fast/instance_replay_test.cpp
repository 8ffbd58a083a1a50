// The description the registry makes is the one the replay accepts: matched
// through the uniform bind's instance hook, recorded with the bind and taken
// back by the replay's capture, for a background instance and for puzzle
// objects.
#include "nx/fast/instance_registry.h"
#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"
#include "nx/nvn/draw/replay_state.h"
#include "tests/nx/nvn/cmd/recording_fixture.h"
#include "tests/support/fixed_guest_pages.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace nx::fast;
using nx::nvn::test::record_one;
using nx::nvn::test::registers;

// The matrix is on the first 0x1000 bytes and its upload on the second, so writing one never
// overlaps the other.
constexpr uint64_t kGuest = 0x7107000000;
constexpr uint64_t kMatrix = kGuest;
constexpr uint64_t kUpload = kGuest + 0x1000;
constexpr uint64_t kBuffer = 0x7200000000;

bool read(uint64_t source, void* destination, uint64_t length) {
    std::memcpy(destination, reinterpret_cast<const void*>(source), length);
    return true;
}
bool current(const InstanceDescription&) {
    return true;
}

// The bind hook is a plain function without a context argument, so it reaches the running test's
// registry and capture through these. SetUp points them at the new fixture each time.
InstanceUploadRegistry* registry;
InstanceCapture* capture;

// Copies the description out even on a refusal, so the caller's buffer must have room for a whole
// InstanceDescription.
int match(uint64_t, uint64_t address, uint64_t size, uint8_t* description) {
    InstanceDescription d;
    const bool matched = registry->match_bound_range(*capture, address, size, d, read, current);
    std::memcpy(description, &d, sizeof d);
    return matched;
}
// An arbitrary nonzero pass number, which the replayed capture has to report back.
uint64_t pass() {
    return 3;
}

class InstanceReplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pages.ok());
        registry = &reg;
        capture = &cap;
        nx::nvn::set_bind_snapshot_hooks({nullptr, nullptr, &match, nullptr, nullptr});
        nx::nvn::ReplayHooks hooks{};
        hooks.replay_pass = &pass;
        nx::nvn::set_replay_hooks(hooks);
        // The captures outlive a single test, so they are zeroed to keep an earlier test's valid
        // flag from passing for this one's.
        std::memset(&nx::nvn::fast_path_captures(), 0, sizeof(nx::nvn::FastPathCaptures));
        float m[16];
        for (int i = 0; i < 16; ++i) m[i] = float(i) + 0.5f;
        std::memcpy(reinterpret_cast<void*>(kMatrix), m, 64);
        // Writes the transpose by hand: the float at r * 4 + c comes from m[c * 4 + r], so the
        // second float of the upload is m[4], or 4.5.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                std::memcpy(reinterpret_cast<uint8_t*>(kUpload) + 4 * (r * 4 + c), &m[c * 4 + r],
                            4);
    }
    // The hooks point at this fixture through the globals, so they must be removed before it is
    // destroyed.
    void TearDown() override {
        nx::nvn::set_bind_snapshot_hooks({});
        nx::nvn::set_replay_hooks({});
    }

    // The game's upload and draw of the stored record, then its bind of the
    // range, recorded and replayed.
    void upload_bind_and_replay(uint64_t bound_address) {
        cap.armed_record = reg.records().at(kMatrix);
        cap.arming_generation = reg.generation();
        cap.armed = 1;
        reg.record_constant_upload(cap, kUpload, kBuffer, 0x200, read, current);
        ASSERT_TRUE(cap.last_upload_matched);
        // Subtracting the upload offset gives the base that puts the matrix at bound_address:
        // 0x10200 needs a base of 0x10000.
        reg.bind_uploads(cap, kBuffer, bound_address - 0x200, read, current);
        // Matched directly here, to be compared byte for byte with what comes through the recorded
        // bind and the replay.
        InstanceDescription expected;
        ASSERT_TRUE(reg.match_bound_range(cap, bound_address, 64, expected, read, current));

        const nx::nvn::CmdListRef list = record_one(&nx::nvn::CommandBufferBindUniformBuffer,
                                                    registers({0, 0, 0, bound_address, 64}));
        ASSERT_EQ(list->commands.size(), 1u);
        // Only the instance hook is installed, so the command may carry the instance description
        // and nothing else.
        ASSERT_EQ(list->commands[0].mask, nx::nvn::kBindInstanceDescription);
        nx::nvn::TargetSet targets{};
        nx::nvn::replay_command(VK_NULL_HANDLE, list->commands[0], *list, targets);
        // This is the replay's own InstanceCapture from nx::nvn, a different type from the
        // nx::fast one that the registry fills.
        const nx::nvn::InstanceCapture& replayed = nx::nvn::fast_path_captures().instance;
        ASSERT_TRUE(replayed.valid) << "the replay refused the description";
        EXPECT_EQ(replayed.pass, 3u);
        EXPECT_EQ(std::memcmp(replayed.description, &expected, sizeof expected), 0);
    }

    nx::test::FixedGuestPages pages{kGuest, 0x2000};
    InstanceUploadRegistry reg;
    InstanceCapture cap{};
};

TEST_F(InstanceReplay, BackgroundInstance) {
    // pacing_word stays 0, which does not stop the registry from taking the header.
    InstanceIdentityHeader h{};
    h.id = 11;
    h.guest_object = 0x7000f00000;
    h.sub_object = 0x7000f10000;
    h.owner_word = 0x7000f20000;
    h.matrix_array = kMatrix;
    h.instance_group = 0x7000f30000;
    h.member_array = 0x7000f40000;
    h.member_count = 3;
    ASSERT_TRUE(reg.record_background_instance(h, kMatrix, read));
    upload_bind_and_replay(0x10200);
}

TEST_F(InstanceReplay, PuzzleObjects) {
    // Both passes use the same matrix address, so the second record takes the place of the first.
    for (auto [kind, variant] : {std::pair{9u, 0u}, std::pair{1u, 12u}}) {
        SCOPED_TRACE(kind);
        PuzzleDrawRecord p{};
        p.set = 1;
        p.object = 0x7000e00000;
        p.sequence = 4;
        p.model = 0x7000dd0000;
        p.kind = kind;
        p.variant = variant;
        ASSERT_TRUE(reg.record_puzzle_instance(&p, 0x7000e00000, kMatrix, read));
        // The bound address depends on the kind, 0x29200 for kind 9 and 0x21200 for kind 1. It is
        // part of the description, so one left over from the first pass would fail the comparison.
        upload_bind_and_replay(0x20200 + 0x1000 * kind);
    }
}

} // namespace
