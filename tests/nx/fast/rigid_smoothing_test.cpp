// Rigid instance smoothing behind the inactive-C3 shortcut: what the shortcut
// skips and counts, how instances keep or lose their identity between ticks,
// chain meshes' symmetric turns, and the drop when fast frames stop. The
// shader keys and the chain row are the test's own.
#include "nx/fast/rigid_smoothing.h"

#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/queue/replay_stamps.h"
#include "nx/nvn/shader/shader_record.h"
#include "tests/nx/skin/compute_written.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace nx::fast;
using nx::pace::make_pacing_word;
using nx::pace::PacingWord;

constexpr std::string_view kTestKey = "7e57a0000000c3c3";

// The pacing word takes the fraction as the float's raw bits, so they are copied, not converted:
// 0.5f gives 0x3F000000, where a cast would give 0.
uint32_t fraction_bits(float t) {
    uint32_t bits;
    std::memcpy(&bits, &t, 4);
    return bits;
}

// Rows of a 4x4 matrix turning about z, with the translation in entries 3, 7 and 11. The last row
// is written as exactly 0, 0, 0, 1, which the skip depends on. For turned(30, 1, 2, 3), entry 0 is
// about 0.866, entry 1 is -0.5 and entry 3 is 1.
ModelTransform turned(float degrees, float x, float y, float z) {
    const float r = degrees * std::numbers::pi_v<float> / 180.0f;
    const float c = std::cos(r), s = std::sin(r);
    return {{c, -s, 0, x, s, c, 0, y, 0, 0, 1, z, 0, 0, 0, 1}};
}

struct RigidSmoothingTest : ::testing::Test {
    nx::nvn::ShaderRecord shader;
    // 324 bytes, which is nine vertices at the chain mesh's stride of 36. Draws that name no
    // stride pass 32, and so get another geometry key for the same bytes.
    std::vector<uint8_t> vertices = std::vector<uint8_t>(36 * 9, 0x5a);

    void SetUp() override {
        const std::string_view keys[] = {kTestKey};
        add_rigid_shader_keys(keys);
        shader.key = std::string(kTestKey);
        shader.stage = nx::nvn::ShaderStage::vertex;
        // A serial of 0 means outside a replay. Some tests set it to 0 midway, so every test
        // starts by setting it again.
        nx::nvn::object_thread_state().replay_serial = 1;
        nx::nvn::object_thread_state().replay_mark = 1;
    }

    // The stamps as a submission's replay gives them to its thread.
    void at(uint64_t frame, uint32_t tick, float fraction, bool fast) {
        nx::nvn::stamp_replay_thread(frame, make_pacing_word(tick, fraction_bits(fraction), fast));
    }
    // Gives back either the address of m itself, when the transform is drawn as given, or another
    // buffer holding the substitute. Tests compare the pointer for the first case and the contents
    // for the second.
    const ModelTransform* draw(const ModelTransform& m, uint32_t stride = 32) {
        return static_cast<const ModelTransform*>(
            inactive_c3_shortcut(&m, sizeof m, vertices.data(), vertices.size(), stride, &shader));
    }
};

TEST_F(RigidSmoothingTest, WithoutFastFramesAnAffineTransformSkipsAllWork) {
    at(10, 3, 0.0f, false);
    // The counters run on through the whole process, so the test checks differences from this
    // reading.
    const InactiveC3Counters before = inactive_c3_counters();
    const ModelTransform m = turned(30, 1, 2, 3);
    EXPECT_EQ(draw(m), &m);
    InactiveC3Counters now = inactive_c3_counters();
    EXPECT_EQ(now.requests - before.requests, 1u);
    EXPECT_EQ(now.skipped - before.skipped, 1u);
    EXPECT_EQ(now.full - before.full, 0u);
    EXPECT_TRUE(rigid_smoothing().tracker.observations.empty());
    EXPECT_TRUE(rigid_smoothing().history.histories.empty());

    ModelTransform almost = m;
    almost.m[15] = 0.999f;
    EXPECT_EQ(draw(almost), &almost) << "not near-affine: drawn as given";
    now = inactive_c3_counters();
    EXPECT_EQ(now.full - before.full, 1u) << "entry 15 of 0.999 takes the full path";

    // The last row is compared bit for bit: -0 passes, a NaN or the least
    // denormal does not.
    struct Row {
        int entry;
        float value;
        bool skipped;
    };
    // Entry 15 of -1 shows that a differing sign is let through on the zeros only, not on the one.
    const Row rows[] = {{12, -0.0f, true},
                        {14, -0.0f, true},
                        {13, std::numeric_limits<float>::denorm_min(), false},
                        {15, std::numeric_limits<float>::quiet_NaN(), false},
                        {15, -1.0f, false}};
    for (const Row& r : rows) {
        ModelTransform edge = m;
        edge.m[r.entry] = r.value;
        // Read anew for each row, so a row's skip shows as exactly 1 or 0 whatever the rows before
        // it did.
        const InactiveC3Counters was = inactive_c3_counters();
        draw(edge);
        EXPECT_EQ(inactive_c3_counters().skipped - was.skipped, r.skipped ? 1u : 0u)
            << "entry " << r.entry << " = " << r.value;
    }

    nx::nvn::object_thread_state().replay_serial = 0;
    draw(m);
    EXPECT_EQ(inactive_c3_counters().unknown - before.unknown, 1u) << "outside a replay";
}

// Follows one instance over ticks 1 to 5: kept after a short move, replaced after a long one, and
// forgotten once a slow frame comes between.
TEST_F(RigidSmoothingTest, InstancesKeepTheirIdentityWithinReachAndLoseItBeyond) {
    at(1, 1, 0.0f, true);
    const ModelTransform first = turned(0, 0, 0, 0);
    EXPECT_EQ(draw(first)->m[3], 0.0f);
    at(2, 2, 0.5f, true);
    // Half way from x 0 to x 50 is the 25 expected below.
    const ModelTransform moved = turned(30, 50, 0, 0); // < 75 units, < 45 degrees
    const ModelTransform* a = draw(moved);
    // Copied by value, so that the comparison still means something if the second draw writes to
    // the storage the first one returned.
    const ModelTransform copy = *a;
    const ModelTransform* b = draw(moved);
    EXPECT_EQ(std::memcmp(&copy, b, sizeof copy), 0) << "drawn twice, one output";
    EXPECT_NEAR(b->m[3], 25.0f, 1e-3f) << "the same instance, interpolated";
    // Read after the instance has its identity, so any rise from here on comes from a new
    // instance.
    const uint64_t next = rigid_smoothing().tracker.next_identity;

    at(3, 3, 0.5f, true);
    // From x 50 to x 130 is 80 units, past the reach of 75. The angle stays at 30 degrees, so
    // distance alone breaks the match.
    const ModelTransform jumped = turned(30, 130, 0, 0); // 80 units on
    const ModelTransform* c = draw(jumped);
    EXPECT_EQ(rigid_smoothing().tracker.next_identity, next + 1) << "a new identity";
    EXPECT_EQ(std::memcmp(c, &jumped, sizeof jumped), 0) << "unsmoothed on its first frame";

    // The first slow frame drops every history and list; identities go on.
    at(4, 4, 0.0f, false);
    nx::nvn::object_thread_state().replay_serial = 0; // the full path, not the skip
    EXPECT_EQ(draw(jumped), &jumped);
    EXPECT_FALSE(rigid_smoothing().active);
    EXPECT_TRUE(rigid_smoothing().tracker.observations.empty());
    EXPECT_TRUE(rigid_smoothing().history.histories.empty());
    // The transform equals the last one drawn, yet it gets a new identity, because the slow frame
    // emptied the list it would have been matched against. The number goes on from next + 1 to
    // next + 2 and does not start over.
    at(5, 5, 0.5f, true);
    draw(jumped);
    EXPECT_EQ(rigid_smoothing().tracker.next_identity, next + 2);
}

// With a symmetry order of 9, one step is 360 / 9 = 40 degrees, exactly the turn drawn from tick
// 100 to 101. The mesh looks the same after it, so the smoothing must show no turn between the
// ticks.
TEST_F(RigidSmoothingTest, AChainMeshTurningOneSymmetryStepATickDoesNotSpin) {
    const uint64_t key = geometry_key(vertices.data(), vertices.size(), 36);
    uint64_t digest = 0xcbf29ce484222325ull;
    // Folds in all 324 bytes, whereas the geometry key covers only the first 64; the row carries
    // both, along with the size.
    for (uint8_t b : vertices) digest = (digest ^ b) * 0x100000001b3ull;
    const ChainMeshRow row[] = {{key, vertices.size(), digest}};
    add_chain_mesh_rows(row);
    EXPECT_EQ(chain_symmetry_order(key, vertices.data(), vertices.size(), 36), 9u);
    // The same bytes read at stride 32 have another key, match no row and fall back to order 1,
    // meaning no symmetry.
    EXPECT_EQ(chain_symmetry_order(key, vertices.data(), vertices.size(), 32), 1u);

    at(100, 100, 0.0f, true);
    draw(turned(0, 500, 0, 0), 36);
    for (float t : {0.25f, 0.5f, 0.75f}) {
        // t * 4 is 1, 2 and 3, so the draws fall on frames 102, 103 and 104, all within tick 101.
        at(101 + static_cast<uint64_t>(t * 4), 101, t, true);
        const ModelTransform b = turned(40, 500, 0, 0);
        const ModelTransform* out = draw(b, 36);
        // The nine rotation entries must already be those of the new tick at every fraction. A
        // plain blend at 0.5 would stand at 20 degrees, with entry 0 near 0.940 where 0.766 is
        // expected.
        for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10})
            EXPECT_NEAR(out->m[i], b.m[i], 1e-6f) << "fraction " << t << " entry " << i;
    }
}

// Vertices a dispatch computed this submission belong to a skinned or
// morphed mesh, never to a rigid instance: on fast frames the transform is
// drawn as given and no instance is made for it.
TEST_F(RigidSmoothingTest, ComputeWrittenVerticesAreDrawnAsGiven) {
    nx::test::clear_compute_written();
    nx::test::insert_compute_written(vertices.data(), vertices.size());
    // Read before the first draw, so the equality at the end covers both draws.
    const uint64_t next = rigid_smoothing().tracker.next_identity;
    at(21, 21, 0.0f, true);
    const ModelTransform first = turned(0, 0, 0, 0);
    EXPECT_EQ(draw(first), &first);
    at(22, 22, 0.5f, true);
    // The same move as in the identity test, 50 units and 30 degrees at fraction 0.5, which is
    // interpolated there. Only the mark on the vertices makes the outcome differ.
    const ModelTransform moved = turned(30, 50, 0, 0);
    EXPECT_EQ(draw(moved), &moved) << "drawn as uploaded between ticks";
    EXPECT_EQ(rigid_smoothing().tracker.next_identity, next) << "no instance made";
    // Takes the mark off again, so that it does not outlast the vertices it was set for.
    nx::test::clear_compute_written();
}

TEST(GeometryKey, HashesTheFirstBytesAndTheStride) {
    std::vector<uint8_t> bytes(200, 7);
    const uint64_t k = geometry_key(bytes.data(), bytes.size(), 20);
    EXPECT_EQ(geometry_key(bytes.data(), bytes.size(), 20), k) << "memoised";
    EXPECT_NE(geometry_key(bytes.data(), bytes.size(), 24), k);
    // Byte 100 lies past the hashed 64, so buffers that differ only there share a key. Code that
    // must tell them apart needs more than the key.
    bytes[100] = 9;
    EXPECT_EQ(geometry_key(bytes.data(), bytes.size(), 20), k) << "past the first 64 bytes";
    // The buffer keeps its address, size and stride, so a memoised key has to be checked against
    // the contents, not just looked up by pointer.
    bytes[10] = 9;
    EXPECT_NE(geometry_key(bytes.data(), bytes.size(), 20), k) << "a changed byte is seen";
}

// Returned by the replacement full path below whatever its arguments, so its contents differ from
// the transform the shortcut hands back.
const ModelTransform g_other{};
const void* another_buffer(const void*, uint64_t, const void*, uint64_t, uint32_t,
                           const nx::nvn::ShaderRecord*) {
    return &g_other;
}

// Expects a process already in mode 2, since nothing here sets it. A skip then counts as both
// skipped and compared, and still returns the caller's own transform.
TEST_F(RigidSmoothingTest, ModeTwoComparesEverySkipAndStopsOnADifference) {
    at(10, 3, 0.0f, false);
    const ModelTransform m = turned(10, 1, 2, 3);
    const InactiveC3Counters before = inactive_c3_counters();
    EXPECT_EQ(draw(m), &m);
    EXPECT_EQ(inactive_c3_counters().compared - before.compared, 1u);
    EXPECT_EQ(inactive_c3_counters().skipped - before.skipped, 1u);
    // The statement runs in a child process, so neither the replaced full path nor the exit with
    // code 4 reaches the tests that follow.
    EXPECT_EXIT(
        {
            set_rigid_full_path_for_testing(&another_buffer);
            draw(m);
        },
        ::testing::ExitedWithCode(4), "Inactive C3 shortcut differs from original model transform");
}

// The counts are absolute, not differences, so this needs a process in which no request has been
// counted yet.
TEST_F(RigidSmoothingTest, CountLineAtTheFirstRequestAndEveryHundredThousandth) {
    at(10, 3, 0.0f, false);
    const ModelTransform m = turned(10, 1, 2, 3);
    ::testing::internal::CaptureStderr();
    draw(m);
    std::string text = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 matches only at the start, so whatever follows these fields on the
    // line is left unchecked.
    EXPECT_EQ(text.rfind("Inactive C3: requests 1 skipped 1 compared 0 full 0 unknown 0 active 0 "
                         "clockOn 0 diagnostic 0",
                         0),
              0u)
        << text;
    ::testing::internal::CaptureStderr();
    // Makes requests 2 to 99,999, which must all stay silent; the single draw after the loop is
    // the 100,000th.
    for (int i = 2; i < 100000; ++i) draw(m);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    draw(m);
    text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("Inactive C3: requests 100000 skipped 100000 compared 0 full 0 unknown 0 "
                         "active 0 clockOn 0 diagnostic 0",
                         0),
              0u)
        << text;
}

// The trace runs name their file relative to the test's folder
// (VORELIN_TRACE_RIGID_MOTION).
constexpr const char* kTraceFile = "rigid-motion-trace.bin";

// A file that cannot be opened reads as an empty string, not as an error.
std::string file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The caller must know that offset + 8 lies within the bytes, as nothing is checked here. Copying
// avoids any demand on alignment.
uint64_t u64_at(const std::string& bytes, size_t offset) {
    uint64_t v;
    std::memcpy(&v, bytes.data() + offset, 8);
    return v;
}

TEST_F(RigidSmoothingTest, AShadersRememberedAnswerFollowsItsKeyChangedInPlace) {
    // The same record asked again after each change of its key: same length
    // with its last or its first character other, another length, and back.
    const struct {
        // The test key returns between the others, so each false has to overturn a remembered true
        // at the same address. The short key is the test key without its last two characters, so
        // comparing only a common prefix would pass it.
        std::string_view key;
        bool known;
    } cases[] = {{kTestKey, true}, {"7e57a0000000c3c4", false},
                 {kTestKey, true}, {"8e57a0000000c3c3", false},
                 {kTestKey, true}, {"7e57a0000000c3", false},
                 {kTestKey, true}};
    for (const auto& c : cases) {
        shader.key.assign(c.key);
        EXPECT_EQ(rigid_shader_flags(&shader).known, c.known) << c.key;
    }
    // A copy carries the answer with the key it was taken for.
    nx::nvn::ShaderRecord copy = shader;
    copy.key.assign("7e57a0000000c3c5");
    EXPECT_FALSE(rigid_shader_flags(&copy).known);
    EXPECT_TRUE(rigid_shader_flags(&shader).known);
}

TEST_F(RigidSmoothingTest, TraceRecordsEachKindMeshAndIdentityOnceAFrame) {
    // The sizes below count from an empty file, so one left by an earlier run has to go first.
    std::remove(kTraceFile);
    const std::string_view keys[] = {kTestKey};
    // The shader's remembered answers, asked before its key is traced, follow
    // the new key.
    ASSERT_TRUE(rigid_shader_flags(&shader).known);
    ASSERT_FALSE(rigid_shader_flags(&shader).traced);
    add_rigid_trace_keys(keys);
    EXPECT_TRUE(rigid_shader_flags(&shader).traced);
    const uint64_t mesh = geometry_key(vertices.data(), vertices.size(), 32);
    at(1, 1, 0.0f, true);
    const ModelTransform m = turned(0, 1, 2, 3);
    draw(m);
    draw(m); // the same instance again in its frame: no second record
    // next_identity is the number to be given next, so one less is the identity the draws above
    // received.
    const uint64_t id = rigid_smoothing().tracker.next_identity - 1;
    at(2, 2, 0.5f, true);
    const ModelTransform moved = turned(0, 11, 2, 3);
    // Copied at once, before later draws can reuse the returned buffer. At fraction 0.5 between x
    // 1 and x 11, the substitute differs from the uploaded transform.
    const ModelTransform out = *draw(moved);
    ASSERT_NE(std::memcmp(&out, &moved, sizeof out), 0) << "smoothed between the ticks";

    std::string trace = file_bytes(kTraceFile);
    // Three draws make two records. The size is asserted because the reads below would otherwise
    // run past the end of a shorter file.
    ASSERT_EQ(trace.size(), 2 * kRigidTraceRecordBytes);
    const ModelTransform* drawn[2] = {&m, &moved};
    // The instance has no earlier tick on its first frame, so there the substitute equals the
    // drawn transform.
    const ModelTransform* substituted[2] = {&m, &out};
    for (size_t r = 0; r < 2; ++r) {
        const size_t at = r * kRigidTraceRecordBytes;
        EXPECT_EQ(trace.compare(at, 8, "RMOTION1"), 0);
        EXPECT_EQ(u64_at(trace, at + 8), kRigidTraceRigid);
        EXPECT_EQ(u64_at(trace, at + 16), r + 1) << "the replay frame";
        EXPECT_EQ(u64_at(trace, at + 24),
                  make_pacing_word(uint32_t(r + 1), fraction_bits(r ? 0.5f : 0.0f), true));
        EXPECT_EQ(u64_at(trace, at + 32), mesh);
        EXPECT_EQ(u64_at(trace, at + 40), id);
        EXPECT_EQ(u64_at(trace, at + 48), 0u) << "a mesh only for background instances";
        EXPECT_EQ(std::memcmp(trace.data() + at + 56, drawn[r], 64), 0);
        EXPECT_EQ(std::memcmp(trace.data() + at + 120, substituted[r], 64), 0);
    }

    // An untraced shader writes nothing; the cap ends the file.
    nx::nvn::ShaderRecord other = shader;
    other.key = "7e57a0000000c3c4";
    const std::string_view other_key[] = {other.key};
    // Makes the second key rigid but leaves it untraced, so the missing record is down to tracing
    // alone and not to an unknown shader.
    add_rigid_shader_keys(other_key);
    at(3, 3, 0.5f, true);
    inactive_c3_shortcut(&moved, sizeof moved, vertices.data(), vertices.size(), 32, &other);
    EXPECT_EQ(file_bytes(kTraceFile).size(), 2 * kRigidTraceRecordBytes);
    // The cap counts records already in the file: with two there, frames 4 to 7 add one more and
    // the other three write nothing.
    set_rigid_trace_cap_for_testing(3);
    for (uint64_t frame = 4; frame < 8; ++frame) {
        at(frame, uint32_t(frame), 0.5f, true);
        draw(moved);
    }
    EXPECT_EQ(file_bytes(kTraceFile).size(), 3 * kRigidTraceRecordBytes);
}

// The path is not set here but must already be in force for the process, so this test cannot share
// a run with the one above.
TEST_F(RigidSmoothingTest, TraceUnopenableNamesItsPathOnceAndWritesNothing) {
    const std::string_view keys[] = {kTestKey};
    add_rigid_trace_keys(keys);
    at(1, 1, 0.0f, true);
    const ModelTransform m = turned(0, 1, 2, 3);
    ::testing::internal::CaptureStderr();
    draw(m);
    // A second frame gives the trace another chance to open the file and complain; the search from
    // found + 1 shows that it does not.
    at(2, 2, 0.5f, true);
    draw(m);
    const std::string text = ::testing::internal::GetCapturedStderr();
    const std::string line = "Rigid motion trace: cannot open \"no-such-folder/trace.bin\"; "
                             "tracing off\n";
    const size_t found = text.find(line);
    EXPECT_NE(found, std::string::npos) << text;
    EXPECT_EQ(text.find(line, found + 1), std::string::npos) << "said once: " << text;
    EXPECT_TRUE(file_bytes("no-such-folder/trace.bin").empty());
}

// Expects a process in mode 0 with no request counted so far. The transform is affine, so in the
// counting modes this call would raise requests to 1.
TEST(InactiveC3ModeZero, AnyOtherValueThanExactlyOneOrTwoRunsTheFullPath) {
    const nx::nvn::ShaderRecord none;
    const ModelTransform m = turned(0, 0, 0, 0);
    // Passes no vertices, a size and stride of 0 and a record with no key set, so the full path
    // has to cope with a draw that has no geometry.
    inactive_c3_shortcut(&m, sizeof m, nullptr, 0, 0, &none);
    EXPECT_EQ(inactive_c3_counters().requests, 0u) << "mode 0 counts nothing";
}

} // namespace
