// The transform snapshot against mirror records a test's own lookup gives: a
// consistent record is taken and tagged, every broken rule gives none. Also
// the fast paths' captures, which answer none while they hold nothing.
#include "nx/fast/fast_paths.h"
#include "nx/nvn/cmd/transform_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

namespace {

using nx::nvn::Cmd;

// Feeds capture_transform_snapshot a 160-byte record through a replaceable lookup and checks its
// answer, the tag in the command's mask and the payload it fills. Tests build a consistent record
// in the shared installed buffer, may break one rule in it or in the bind command, and then
// capture. The FastPaths tests use the real lookups instead, while these hold nothing, and check
// how replay passes are numbered. The fixture must put the real lookup back, because it is set for
// the whole process.
constexpr uint64_t kRange = 0x10002000;
constexpr uint64_t kBuffer = 0x7100004000;

uint8_t installed[160];
// The starting 1 equals neither kRange nor 64, so the checks on these cannot pass by their initial
// values.
uint64_t asked_address = 1, asked_size = 1;

// Answers 1 whatever the record holds, so a refusal in the tests has to come from the capture's
// own checks.
int installed_answer(uint64_t command_buffer, uint64_t address, uint64_t size, uint8_t* record) {
    EXPECT_EQ(command_buffer, kBuffer);
    asked_address = address;
    asked_size = size;
    std::memcpy(record, installed, sizeof installed);
    return 1;
}

// The index counts 8-byte words, while set_half takes a byte offset: offsets 88 and 92 are the two
// halves of word 11.
void set_word(uint32_t index, uint64_t value) {
    std::memcpy(installed + 8 * index, &value, 8);
}
void set_half(uint32_t offset, uint32_t value) {
    std::memcpy(installed + offset, &value, 4);
}

void install_consistent(uint64_t address) {
    // The filler makes the bytes that no rule below sets non-zero, so comparing whole records
    // tells a full copy from a partly cleared one.
    std::memset(installed, 0x33, sizeof installed);
    // Word 1 must be word 0 plus 16: 0x5000 + 0x10 = 0x5010.
    set_word(0, 0x5000);
    set_word(1, 0x5010);
    // Words 2 to 8 stand for pointers, and a zero in one of them makes the record inconsistent.
    for (uint32_t i = 2; i <= 8; ++i) set_word(i, 0x6000 + i);
    // Words 9 and 10 repeat the address and size of the bound range, tying the record to one bind.
    set_word(9, address);
    set_word(10, 64);
    set_half(88, 2);
    set_half(92, 1);
}

Cmd bind(uint64_t address, uint64_t size) {
    // Value initialisation leaves the mask, stage and slot at 0, which a bind needs to be eligible
    // for a snapshot.
    Cmd r{};
    r.op = static_cast<uint8_t>(nx::nvn::CmdOp::BindUniformBuffers);
    r.a0 = address;
    r.a1 = size;
    return r;
}

class TransformSnapshot : public ::testing::Test {
protected:
    void SetUp() override { nx::nvn::set_transform_mirror_lookup(&installed_answer); }
    // Without this, later tests in the process would still get the installed record, and the
    // empty-capture test would fail.
    void TearDown() override {
        nx::nvn::set_transform_mirror_lookup(&nx::fast::mirror_lookup_transform);
    }
};

TEST_F(TransformSnapshot, ConsistentRecordIsTakenAndTagged) {
    install_consistent(kRange);
    Cmd r = bind(kRange, 64);
    uint8_t payload[160];
    std::memset(payload, 0xAA, sizeof payload);
    EXPECT_EQ(nx::nvn::capture_transform_snapshot(kBuffer, r, payload), 1);
    EXPECT_EQ(r.mask, 0x43303352u);
    // The tag reads as text in memory because the least significant byte comes first: 0x52 is R,
    // 0x33 is 3, 0x30 is 0 and 0x43 is C.
    EXPECT_EQ(std::memcmp(&r.mask, "R30C", 4), 0);
    EXPECT_EQ(std::memcmp(payload, installed, sizeof payload), 0);
    EXPECT_EQ(asked_address, kRange);
    EXPECT_EQ(asked_size, 64u);
}

TEST_F(TransformSnapshot, EachBrokenRuleGivesNone) {
    // A case changes the command, the shared record or the range address. Where range is given,
    // record and bind both use it, so they still agree and only the address is at fault:
    // 0xFFFFFFFFFFFFFFE0 + 64 wraps to 0x20.
    const struct {
        const char* rule;
        std::function<void(Cmd&)> breaks;
        uint64_t range = kRange;
    } cases[] = {
        {"size 63", [](Cmd& r) { r.a1 = 63; }},
        {"word 1 is not s + 16", [](Cmd&) { set_word(1, 0x5011); }},
        {"s at the top",
         [](Cmd&) {
             // Word 1 matches the wrapped sum, so the test for s + 16 alone would not reject this
             // record.
             set_word(0, 0xFFFFFFFFFFFFFFF0);
             set_word(1, 0); // s + 16 wraps to 0
         }},
        {"word 10 is not 64", [](Cmd&) { set_word(10, 65); }},
        {"mode 3", [](Cmd&) { set_half(88, 3); }},
        {"last word not 1", [](Cmd&) { set_half(92, 0); }},
        {"a pointer word is 0", [](Cmd&) { set_word(5, 0); }},
        {"word 9 is not the range", [](Cmd&) { set_word(9, kRange + 64); }},
        {"the range wraps", [](Cmd&) {}, 0xFFFFFFFFFFFFFFE0},
        {"no range address", [](Cmd&) {}, 0},
        {"a masked bind", [](Cmd& r) { r.mask = 1; }},
        {"stage 1", [](Cmd& r) { r.i[0] = 1; }},
        {"slot 2", [](Cmd& r) { r.i[1] = 2; }},
        {"another op",
         [](Cmd& r) { r.op = static_cast<uint8_t>(nx::nvn::CmdOp::BindStorageBuffers); }},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case, since the previous one may have changed the shared record; the
        // break has to come after this and after the bind.
        install_consistent(c.range);
        Cmd r = bind(c.range, 64);
        c.breaks(r);
        // Read after the break because the masked bind sets it to 1. A refused capture must leave
        // that value and write no tag.
        const uint32_t mask = r.mask;
        uint8_t payload[160];
        // The non-zero filler proves that a refusal clears the payload and does not merely leave
        // it alone.
        std::memset(payload, 0xAA, sizeof payload);
        EXPECT_EQ(nx::nvn::capture_transform_snapshot(kBuffer, r, payload), 0) << c.rule;
        EXPECT_EQ(r.mask, mask) << c.rule;
        const uint8_t zero[160] = {};
        EXPECT_EQ(std::memcmp(payload, zero, sizeof payload), 0) << c.rule;
    }
}

TEST(FastPaths, CapturesAnswerNoneWhileEmpty) {
    uint8_t record[160];
    std::memset(record, 0xAA, sizeof record);
    EXPECT_EQ(nx::fast::mirror_lookup_transform(kBuffer, kRange, 64, record), 0);
    const uint8_t zero[160] = {};
    EXPECT_EQ(std::memcmp(record, zero, sizeof record), 0); // cleared all the same
    Cmd r = bind(kRange, 64);
    // This goes through the lookup currently set, so it relies on the real one being in place.
    EXPECT_EQ(nx::nvn::capture_transform_snapshot(kBuffer, r, record), 0);
    uint8_t big[1152];
    std::memset(big, 0xAA, sizeof big);
    EXPECT_EQ(nx::fast::instance_match_uniform_range(kBuffer, kRange, 64, big), 0);
    const uint8_t nothing[nx::fast::kInstanceDescriptionSize] = {};
    EXPECT_EQ(std::memcmp(big, nothing, sizeof nothing), 0) << "nothing published: all zero";
}

// Outside a replay the pass is 0; passes count from 1, a nested one gets the
// next number and the outer one is current again after it, and the next
// top-level pass is a new number, never one a capture was taken in.
TEST(FastPaths, ReplayPassesCountPerThreadFromOne) {
    EXPECT_EQ(nx::fast::current_replay_pass(), 0u);
    // Returns the pass that was current before, which the caller later hands to
    // restore_replay_pass; at the outermost level that is 0.
    const uint64_t outer_before = nx::fast::begin_replay_pass();
    EXPECT_EQ(outer_before, 0u);
    const uint64_t outer = nx::fast::current_replay_pass();
    // Holds only if no pass has begun earlier on this thread, as numbers are not reused.
    EXPECT_EQ(outer, 1u);
    EXPECT_EQ(nx::fast::begin_replay_pass(), outer);
    EXPECT_EQ(nx::fast::current_replay_pass(), 2u);
    // The new thread starts at 0 and gets pass 1 while this thread is in pass 2, so neither the
    // current pass nor the numbering is shared.
    std::thread([] {
        EXPECT_EQ(nx::fast::current_replay_pass(), 0u);
        nx::fast::begin_replay_pass();
        EXPECT_EQ(nx::fast::current_replay_pass(), 1u);
    }).join();
    nx::fast::restore_replay_pass(outer);
    EXPECT_EQ(nx::fast::current_replay_pass(), 1u);
    nx::fast::restore_replay_pass(outer_before);
    EXPECT_EQ(nx::fast::current_replay_pass(), 0u);
    nx::fast::begin_replay_pass();
    // Restoring changes the current pass but does not lower the counter: 1 and 2 are used up, so
    // the next is 3.
    EXPECT_EQ(nx::fast::current_replay_pass(), 3u);
    // Leaves the thread outside any pass for the tests that follow.
    nx::fast::restore_replay_pass(0);
}

} // namespace
