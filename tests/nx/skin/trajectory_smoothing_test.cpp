// The 1,280-byte palettes of the rigid captured objects between ticks: the
// trajectory's entries, restarts, upkeep and 1.5-tick interpolation, the
// second captured-object record that selects the object, and the storage
// build's entry. Sources are the test's own, their digests installed; the
// record is filled as the palette's storage bind would.
#include "nx/core/motion_tables.h"
#include "nx/nvn/cmd/puzzle_draw_record.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/skin/cpu_dispatch.h"
#include "nx/skin/known_uniforms.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/trajectory_smoothing.h"
#include "nx/skin/uniform_substitution.h"
#include "tests/nx/skin/guest_window.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::fast::MotionKey;
using nx::pace::make_pacing_word;
using nx::pace::PacingWord;

// This array plays guest memory: the hooks map the GPU address kGpu to its first byte. The vertex
// count goes in its first word, the palette binding points at 0x1000 and the source lies at
// 0x10000, ending at 158,784 of the 262,144 bytes.
alignas(4096) uint8_t g_guest[1 << 18];

constexpr uint64_t kGpu = 0x4000000000ull;
constexpr uint64_t kPalette = 0x1000, kSource = 0x10000;
constexpr uint64_t kSourceBytes = 93248; // model 0: 1,457 vertices of 64 bytes

// These are globals because the hooks that read them are lambdas without captures. A test sets
// them through stamp() before a call that goes through the hooks; calls that pass frame and word
// as arguments ignore them.
uint64_t g_frame = 0;
PacingWord g_word = 0;
uint64_t g_slot0_size = 1280;

SkinDispatchHooks test_hooks() {
    SkinDispatchHooks h = nx::test::skin::guest_window_hooks<g_guest, sizeof g_guest, kGpu>();
    // Slot 0 is the palette binding a captured record has to match, and slot 1 the vertex source.
    // Any other slot answers with an empty range.
    h.compute_storage = [](uint32_t slot) {
        if (slot == 0) return BufferRange{kGpu + kPalette, g_slot0_size};
        if (slot == 1) return BufferRange{kGpu + kSource, kSourceBytes};
        return BufferRange{};
    };
    return h;
}

// The fraction travels as the bits of a float, so 0.25 is passed as 0x3e800000 and not as a
// rounded integer.
PacingWord word_of(uint32_t tick, float fraction, bool fast = true) {
    return make_pacing_word(tick, std::bit_cast<uint32_t>(fraction), fast);
}

void stamp(uint64_t frame, uint32_t tick, float fraction, bool fast = true) {
    g_frame = frame;
    g_word = word_of(tick, fraction, fast);
}

std::vector<uint8_t> source_of(uint64_t bytes) {
    std::vector<uint8_t> s(bytes);
    for (uint64_t i = 0; i < bytes; ++i) s[i] = static_cast<uint8_t>(i * 29 + (i >> 11));
    return s;
}

// 20 identity matrices, matrix k's translation (k, 2k, -k) + at.
std::vector<float> palette_at(const float at[3]) {
    // A translation sits in the last lane of rows 0 to 2, floats 3, 7 and 11 of a matrix. With
    // `at` = (50, 1, -2), matrix 3 gets (53, 7, -5), so each matrix has its own translation and
    // one moved to the wrong matrix shows.
    std::vector<float> p(16 * kTrajectoryMatrices, 0.0f);
    for (uint32_t k = 0; k < kTrajectoryMatrices; ++k) {
        float* f = p.data() + 16 * k;
        f[0] = f[5] = f[10] = f[15] = 1.0f;
        f[3] = float(k) + at[0];
        f[7] = 2.0f * float(k) + at[1];
        f[11] = -float(k) + at[2];
    }
    return p;
}

constexpr uint64_t kObject = 0x7100003000ull, kModel = 0x7100004000ull;
// The five words are, in order, the object, check word, model, sub-object and sequence that
// record_object() writes. The two must agree, because tests look up with kKey the entries that
// were made from a record.
const MotionKey kKey{{kObject, 0x66, kModel, kModel + 64, 17}};

// Objects lie 16 apart and the other four words stay the same, so the keys differ in the first
// word alone. Number 0 is kKey itself.
MotionKey key_number(uint64_t i) {
    return {{kObject + 16 * i, 0x66, kModel, kModel + 64, 17}};
}

// The second captured-object record: the rigid object of `kind` at `at`,
// captured for the palette binding {address, size}.
void record_object(uint32_t kind, const float at[3], uint64_t address = kGpu + kPalette,
                   uint64_t size = 1280, uint64_t object = kObject) {
    PuzzleDrawRecord r{};
    r.set = 1;
    r.object = object;
    r.check_word = kKey.k[1];
    r.model = kKey.k[2];
    r.sub_object = kKey.k[3];
    r.sequence = kKey.k[4];
    r.palette_address = address;
    r.kind = kind;
    // The record's matrix keeps its position in floats 12 to 14, unlike the palette's matrices,
    // which have theirs in lanes 3, 7 and 11.
    std::memcpy(&r.matrix[12], at, 12);
    PuzzleRecordCapture& c = fast_path_captures().puzzle_record;
    std::memcpy(c.record, &r, sizeof r);
    // The address and size stored beside the record are those of the binding it was captured for.
    // They are compared with storage slot 0, so a record left over from another palette must not
    // move this one.
    c.address = address;
    c.size = size;
    c.valid = 1;
}

class Trajectory : public ::testing::Test {
public:
    void SetUp() override {
        saved = known_source_digests();
        src = source_of(kSourceBytes);
        // With this digest installed, the test's own pattern passes for the source of model 0. It
        // does so together with that model's shape, 1,457 vertices of 64 bytes, which the calls
        // below pass along. TearDown puts the saved digests back.
        known_source_digests().trajectory_models[0] = fnv1a64(src.data(), src.size());
        std::memcpy(g_guest + kSource, src.data(), src.size());
        g_slot0_size = 1280;
        reset();
        set_skin_dispatch_hooks(test_hooks());
        CpuSkinningHooks h = cpu_skinning();
        h.replay_frame_number = [] { return g_frame; };
        h.replay_pacing_word = [] { return uint64_t{g_word}; };
        set_cpu_skinning_hooks(h);
    }
    void TearDown() override {
        known_source_digests() = saved;
        reset();
        set_skin_dispatch_hooks({});
        CpuSkinningHooks h = cpu_skinning();
        h.replay_frame_number = nullptr;
        h.replay_pacing_word = nullptr;
        detail::cpu_skinning_hooks() = h;
    }
    // This clears the fixture's own table and the process-wide one that the record path uses. The
    // copies of recognised sources go too, so the next call has to recognise its source afresh.
    // Tests also call it between cases, where a leftover entry would turn a first observation into
    // a second.
    void reset() {
        table.entries.clear();
        table.last_sweep_frame = 0;
        CapturedTrajectoryTable& t = captured_trajectory_table();
        t.entries.clear();
        t.last_sweep_frame = 0;
        for (std::vector<uint8_t>& s : t.sources) s.clear();
        fast_path_captures().puzzle_record = {};
    }
    // One observation of the object at `at` with its palette at `at`.
    const float* observe(uint64_t frame, uint32_t tick, float fraction, const float at[3],
                         const MotionKey& key = kKey) {
        // The palette is kept in the fixture because unchanged() compares pointers: a call that
        // leaves the palette alone returns the very pointer it was given. The next observe()
        // replaces these values, so compare a result with `last` before observing again.
        last = palette_at(at);
        return static_cast<const float*>(
            smooth_trajectory_palette(table, key, at, last.data(), 1280, src.data(), src.size(),
                                      1457, 64, frame, word_of(tick, fraction)));
    }
    bool unchanged(const float* out) const { return out == last.data(); }

    KnownSourceDigests saved;
    std::vector<uint8_t> src;
    CapturedTrajectoryTable table;
    std::vector<float> last;
};

// Every translation moved by smoothed − position, in double; the rest kept.
void expect_shifted(const float* out, const std::vector<float>& in, const float smoothed[3],
                    const float position[3]) {
    for (uint32_t f = 0; f < 16 * kTrajectoryMatrices; ++f) {
        const int i = f % 16;
        const bool translation = i == 3 || i == 7 || i == 11;
        // Dividing the lane by 4 gives the row, which for a translation is also the axis: 3, 7 and
        // 11 give 0, 1 and 2. Row 3 would give 3, past the end of the position, but it holds no
        // translation and so is not looked up.
        const int axis = i / 4;
        const float want =
            translation ? static_cast<float>(double(in[f]) +
                                             (double(smoothed[axis]) - double(position[axis])))
                        : in[f];
        ASSERT_EQ(std::bit_cast<uint32_t>(out[f]), std::bit_cast<uint32_t>(want)) << "float " << f;
    }
}

TEST(TrajectorySamples, HoldWhatAQueueHoldsThroughLongRunsOfAddsAndDrops) {
    // Mostly one added and one dropped, as a steady object does, with runs
    // that grow and empty it and now and then a clear.
    TrajectorySamples samples;
    std::deque<TrajectorySample> want;
    std::mt19937 random(7);
    for (int step = 0; step < 5000; ++step) {
        const uint32_t r = random() % 16;
        // Of 16 draws, 7 add and 8 drop, and the last clears on every fifth step only. Drops
        // slightly outnumber adds, so the queue keeps coming back to empty, where an add is
        // forced. The sample's time is the step number, so a lost or reordered one shows.
        if (r < 7 || want.empty()) {
            const TrajectorySample s{double(step), {float(step), -float(step), 0.5f}};
            samples.push_back(s);
            want.push_back(s);
        } else if (r < 15) {
            samples.pop_front();
            want.pop_front();
        } else if (step % 5 == 0) {
            samples.clear();
            want.clear();
        }
        ASSERT_EQ(samples.size(), want.size()) << "step " << step;
        ASSERT_EQ(samples.empty(), want.empty());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(samples[i].time, want[i].time);
        // front() and back() are asked for only when there is a sample, as the deque they are
        // checked against has neither when empty.
        if (want.empty()) continue;
        ASSERT_EQ(samples.front().time, want.front().time);
        ASSERT_EQ(samples.back().time, want.back().time);
        ASSERT_EQ(samples.back().position[1], want.back().position[1]);
    }
}

TEST_F(Trajectory, TheFirstFastFrameMakesTheEntryAndTheSameFrameTwiceShiftsAlike) {
    const float at0[3] = {50.0f, 1.0f, -2.0f}, at1[3] = {58.0f, 1.0f, -2.0f};
    EXPECT_TRUE(unchanged(observe(1, 10, 0.0f, at0)));
    ASSERT_EQ(table.entries.count(kKey), 1u) << "made on its first fast frame";
    EXPECT_FALSE(table.entries.at(kKey).has_samples);

    const float* first = observe(2, 11, 0.0f, at1);
    ASSERT_FALSE(unchanged(first)) << "a new tick's move is smoothed at once";
    const CapturedTrajectory& e = table.entries.at(kKey);
    // The sample at tick 11 looks back to tick 9.5, before the first one at tick 10, so the first
    // position is used. The move is 50 − 58 = -8 on x, and matrix k goes from k + 58 back to k +
    // 50.
    EXPECT_EQ(e.smoothed_position[0], at0[0]) << "1.5 ticks back is still the first position";
    expect_shifted(first, last, e.smoothed_position, at1);
    // The result is copied before the second call, which may write its own result to the same
    // place.
    const std::vector<float> once(first, first + 16 * kTrajectoryMatrices);

    // A second dispatch of the same frame: no new sample, the same shift.
    const float* second = observe(2, 11, 0.0f, at1);
    ASSERT_FALSE(unchanged(second));
    EXPECT_EQ(std::memcmp(second, once.data(), 1280), 0);
    // One sample belongs to tick 10 and one to tick 11. A third would mean that the repeated
    // dispatch was recorded as new motion.
    EXPECT_EQ(table.entries.at(kKey).samples.size(), 2u);
}

TEST_F(Trajectory, TheShiftMovesOnlyTheTranslationsAndKeepsEveryOtherLane) {
    // Every float of the palette its own value, and a move that float cannot
    // hold exactly, so that a lane moved to the wrong place or an add in
    // float shows.
    const float at0[3] = {0.1f, 1.0f, -2.0f}, at1[3] = {150.0f, 1.3f, -2.7f};
    observe(1, 10, 0.0f, at0);
    std::vector<float> p(16 * kTrajectoryMatrices);
    for (uint32_t f = 0; f < p.size(); ++f)
        p[f] = (f % 2 ? -1.0f : 1.0f) * (float(f) * 1.25f + (f % 7 == 3 ? 123456.7f : 0.3f));
    // observe() would build its own palette, so the call is made directly and `last` is set by
    // hand, which keeps unchanged() pointing at the palette that was passed in. The move of about
    // 149.9 units is short enough not to restart the entry.
    last = p;
    const float* out = static_cast<const float*>(
        smooth_trajectory_palette(table, kKey, at1, last.data(), 1280, src.data(), src.size(), 1457,
                                  64, 2, word_of(11, 0.0f)));
    ASSERT_FALSE(unchanged(out));
    expect_shifted(out, p, table.entries.at(kKey).smoothed_position, at1);
}

TEST_F(Trajectory, DiscontinuitiesRestartTheEntry) {
    struct Case {
        const char* what;
        uint32_t tick;
        float fraction;
        float step; // the move on x since the last sample
        bool restarts;
    } cases[] = {
        {"201 units in one tick", 12, 0.0f, 201.0f, true},
        {"199 units in one tick", 12, 0.0f, 199.0f, false},
        {"a tick jump of 3", 14, 0.0f, 8.0f, true},
        {"a tick jump of 1", 12, 0.0f, 8.0f, false},
        {"a sample a quarter tick after the last", 11, 0.25f, 8.0f, true},
        {"a sample half a tick after the last", 11, 0.5f, 8.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        table.entries.clear();
        const float at0[3] = {0.0f, 3.0f, 4.0f}, at1[3] = {8.0f, 3.0f, 4.0f};
        observe(1, 10, 0.0f, at0);
        ASSERT_FALSE(unchanged(observe(2, 11, 0.0f, at1)));
        const float at2[3] = {at1[0] + c.step, 3.0f, 4.0f};
        const float* out = observe(3, c.tick, c.fraction, at2);
        const CapturedTrajectory& e = table.entries.at(kKey);
        EXPECT_EQ(unchanged(out), c.restarts);
        // A restarted entry looks like a new one: a single sample, time 0 and no motion recorded
        // yet. The palette is therefore returned as it came, and smoothing resumes with the next
        // move.
        EXPECT_EQ(!e.has_samples && e.time == 0.0 && e.samples.size() == 1, c.restarts);
        if (c.restarts) {
            EXPECT_EQ(e.smoothed_position[0], at2[0]) << "restarted where the object is";
            EXPECT_EQ(e.tick, c.tick);
        }
    }
}

TEST_F(Trajectory, SteadyMotionComesOutATickAndAHalfBehindAndMovesOnEveryFrame) {
    // Four presented frames a tick; the object moves v units each tick, its
    // palette with it.
    constexpr float v = 4.0f, x0 = 1000.0f;
    float previous = -1e9f;
    for (uint64_t frame = 1; frame <= 48; ++frame) {
        const uint32_t t = uint32_t(frame - 1) / 4;
        const float fraction = 0.25f * float((frame - 1) % 4);
        const float at[3] = {x0 + v * float(t), -5.0f, 6.0f};
        const float* out = observe(frame, 200 + t, fraction, at);
        const double time = double(t) + fraction;
        // Frames 1 to 7 are skipped; frame 7 has time 1 + 0.5 = 1.5, and looking back from it just
        // reaches the starting position.
        if (time <= 1.5) {
            continue; // the trajectory begins a tick before the first move
        }
        SCOPED_TRACE("frame " + std::to_string(frame));
        ASSERT_FALSE(unchanged(out));
        // The object stands still for the four frames of a tick while the look-back point moves
        // on. At frames 9 to 12 it is at 1008 and the smoothed x is 1002, 1003, 1004 and 1005, so
        // the shift shrinks from -6 to -3. These values are exact in float, so equality can be
        // asked for.
        const float want = static_cast<float>(double(x0) + v * (time - 1.5));
        EXPECT_EQ(table.entries.at(kKey).smoothed_position[0], want);
        EXPECT_EQ(table.entries.at(kKey).smoothed_position[1], -5.0f);
        expect_shifted(out, last, table.entries.at(kKey).smoothed_position, at);
        // Matrix 0 has no offset of its own, so its x translation is the smoothed x itself. It
        // must grow on every frame, including those where the object's own position did not
        // change.
        EXPECT_GT(out[3], previous) << "moved on from the last frame";
        previous = out[3];
    }
}

TEST_F(Trajectory, ObjectsSmoothedInTurnEachGetWhatTheyWouldAlone) {
    // Two objects on the same frames, each moving its own way: the palette of
    // each is the one a table holding only that object returns.
    const MotionKey keys[2] = {key_number(1), key_number(2)};
    const float speed[2] = {4.0f, -7.0f};
    CapturedTrajectoryTable alone[2];
    int shifted = 0;
    for (uint64_t frame = 1; frame <= 24; ++frame) {
        const uint32_t t = uint32_t(frame - 1) / 4;
        const PacingWord word = word_of(300 + t, 0.25f * float((frame - 1) % 4));
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("frame " + std::to_string(frame) + ", object " + std::to_string(i));
            const float at[3] = {100.0f * float(i) + speed[i] * float(t), float(i), 2.0f};
            const std::vector<float> p = palette_at(at);
            // Both calls get the same palette, frame and word; the tables alone differ. If
            // smoothing one object disturbed the other's samples, the shared table's result would
            // part from that of the table holding a single object.
            const void* apart =
                smooth_trajectory_palette(alone[i], keys[i], at, p.data(), 1280, src.data(),
                                          src.size(), 1457, 64, frame, word);
            const void* together = smooth_trajectory_palette(
                table, keys[i], at, p.data(), 1280, src.data(), src.size(), 1457, 64, frame, word);
            ASSERT_EQ(together == p.data(), apart == p.data());
            if (together == p.data()) continue;
            ++shifted;
            EXPECT_EQ(std::memcmp(together, apart, 1280), 0);
        }
    }
    // Of the 48 calls more than 30 must have shifted; otherwise the comparison above could pass
    // with both tables leaving every palette alone.
    EXPECT_GT(shifted, 30);
    EXPECT_EQ(table.entries.size(), 2u);
}

TEST_F(Trajectory, TheTableIsFlushedAboveItsLimitAndSweptOfUnseenEntries) {
    const float at[3] = {1.0f, 2.0f, 3.0f};
    // The loop runs to the limit inclusive and makes 1,025 entries. The limit is tested before a
    // key is added: the last one still finds 1,024 and goes in. The next call, with a key not in
    // the table, finds 1,025, drops them all and adds its own.
    for (uint64_t i = 0; i <= kTrajectoryMaxEntries; ++i) observe(1, 10, 0.0f, at, key_number(i));
    ASSERT_EQ(table.entries.size(), kTrajectoryMaxEntries + 1);
    observe(1, 10, 0.0f, at, key_number(5000));
    EXPECT_EQ(table.entries.size(), 1u) << "more than 1,024 keys: all dropped";

    // Key 1 is last seen at frame 2. At frame 82 it has gone unseen for 80 frames and stays; at
    // frame 83 it is 81 and goes. In both cases the last sweep was more than 64 frames before, so
    // the sweep itself runs.
    for (const uint64_t unseen : {80u, 81u}) {
        SCOPED_TRACE(std::to_string(unseen) + " frames unseen");
        table.entries.clear();
        table.last_sweep_frame = 0;
        observe(2, 10, 0.0f, at, key_number(1));
        observe(2 + unseen, 20, 0.0f, at, key_number(2));
        EXPECT_EQ(table.last_sweep_frame, 2 + unseen) << "the sweep ran";
        EXPECT_EQ(table.entries.count(key_number(1)), unseen == 80 ? 1u : 0u);
        EXPECT_EQ(table.entries.count(key_number(2)), 1u);
    }
    // No sweep within 64 frames of the last.
    observe(2 + 81 + 64, 30, 0.0f, at, key_number(3));
    observe(2 + 81 + 64, 30, 0.0f, at, key_number(3));
    EXPECT_EQ(table.last_sweep_frame, 2u + 81u);
}

TEST_F(Trajectory, ANonFinitePaletteOnlyForgetsItsKeyWhateverTheCallWouldHaveDone) {
    const float inf = std::numeric_limits<float>::infinity();
    const float at0[3] = {0.0f, 0.0f, 0.0f}, at1[3] = {8.0f, 0.0f, 0.0f};
    const float at2[3] = {16.0f, 0.0f, 0.0f};
    struct Case {
        const char* what;
        uint64_t frame;
        uint32_t tick;
        uint32_t at; // the float made non-finite
        float value;
    } cases[] = {
        {"a shift, a rotation lane", 3, 12, 16 * 4 + 1, NAN},
        {"a shift, row 2 of the last matrix", 3, 12, 16 * 19 + 8 + 2, -inf},
        {"a shift, a translation", 3, 12, 16 * 0 + 3, inf},
        {"the same frame again", 2, 11, 16 * 7 + 6, NAN},
        {"a frame jump", 9, 12, 16 * 11 + 0, inf},
        {"a tick jump of 3", 3, 14, 16 * 3 + 9, NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        table.entries.clear();
        table.last_sweep_frame = 0;
        observe(1, 10, 0.0f, at0);
        ASSERT_FALSE(unchanged(observe(2, 11, 0.0f, at1)));
        std::vector<float> p = palette_at(at2);
        p[c.at] = c.value;
        EXPECT_EQ(smooth_trajectory_palette(table, kKey, at2, p.data(), 1280, src.data(),
                                            src.size(), 1457, 64, c.frame, word_of(c.tick, 0.0f)),
                  p.data());
        EXPECT_EQ(table.entries.count(kKey), 0u);
        // A key seen for the first time is not made either.
        EXPECT_EQ(smooth_trajectory_palette(table, key_number(9), at2, p.data(), 1280, src.data(),
                                            src.size(), 1457, 64, c.frame, word_of(c.tick, 0.0f)),
                  p.data());
        EXPECT_TRUE(table.entries.empty());
    }
    // Refused before the upkeep: a sweep due at that frame waits for the next
    // usable palette.
    table.entries.clear();
    table.last_sweep_frame = 0;
    // Key 1 is seen at frame 2, so at frame 83 it is old enough to be swept. That it survives the
    // call with the NaN shows that the refusal came first; the usable palette on the same frame
    // then removes it.
    observe(2, 10, 0.0f, at0, key_number(1));
    std::vector<float> p = palette_at(at0);
    p[5] = NAN;
    EXPECT_EQ(smooth_trajectory_palette(table, key_number(2), at0, p.data(), 1280, src.data(),
                                        src.size(), 1457, 64, 2 + 81, word_of(20, 0.0f)),
              p.data());
    EXPECT_EQ(table.last_sweep_frame, 0u);
    EXPECT_EQ(table.entries.count(key_number(1)), 1u);
    observe(2 + 81, 20, 0.0f, at0, key_number(2));
    EXPECT_EQ(table.last_sweep_frame, 2u + 81u);
    EXPECT_EQ(table.entries.count(key_number(1)), 0u);
}

TEST_F(Trajectory, UnusableInputsKeepThePaletteAndForgetTheKey) {
    const float at0[3] = {0.0f, 0.0f, 0.0f}, at1[3] = {8.0f, 0.0f, 0.0f};
    struct Case {
        const char* what;
        uint32_t n, stride;
        bool other_source, nan_matrix, slow;
    } cases[] = {
        {"another vertex count", 1456, 64, false, false, false},
        {"another stride", 1457, 80, false, false, false},
        {"an unrecognised source", 1457, 64, true, false, false},
        {"a non-finite matrix", 1457, 64, false, true, false},
        {"a slow pacing word", 1457, 64, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        table.entries.clear();
        // Each case begins with an entry made from good input, so a count of 0 at the end means
        // that the entry was removed, not that it had not been made.
        observe(1, 10, 0.0f, at0);
        std::vector<float> p = palette_at(at1);
        if (c.nan_matrix) p[16 * 19 + 7] = NAN;
        std::vector<uint8_t> other = src;
        other[4000] ^= 1;
        const std::vector<uint8_t>& s = c.other_source ? other : src;
        const void* out = smooth_trajectory_palette(table, kKey, at1, p.data(), 1280, s.data(),
                                                    uint64_t{c.n} * c.stride, c.n, c.stride, 2,
                                                    word_of(11, 0.0f, !c.slow));
        EXPECT_EQ(out, p.data());
        EXPECT_EQ(table.entries.count(kKey), 0u);
    }
}

// ---- through the second captured-object record ----

TEST_F(Trajectory, OnlyTheRecordOfTheBoundPaletteMovesItAndAShiftSetsTheMark) {
    struct Case {
        const char* what;
        uint32_t kind;
        uint64_t address, size, object;
        bool shifts;
    } cases[] = {
        {"kind 2 of storage slot 0", 2, kGpu + kPalette, 1280, kObject, true},
        {"kind 3 of storage slot 0", 3, kGpu + kPalette, 1280, kObject, true},
        {"kind 1", 1, kGpu + kPalette, 1280, kObject, false},
        {"another address", 2, kGpu + kPalette + 1280, 1280, kObject, false},
        {"another size", 2, kGpu + kPalette, 960, kObject, false},
        {"no object", 2, kGpu + kPalette, 1280, 0, false},
    };
    const float at0[3] = {0.0f, 1.0f, 2.0f}, at1[3] = {6.0f, 1.0f, 2.0f};
    const std::vector<float> p0 = palette_at(at0), p1 = palette_at(at1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        stamp(1, 10, 0.0f);
        record_object(c.kind, at0, c.address, c.size, c.object);
        // Beginning a dispatch clears the substitution mark, so whatever is read afterwards was
        // set by the call in between.
        begin_compute_dispatch();
        EXPECT_EQ(smooth_captured_palette_1280(p0.data(), 1280, src.data(), src.size(), 1457, 64),
                  p0.data());
        // Even a matching record changes nothing on its first frame. That call makes the entry,
        // and there is no earlier position to smooth from until the object moves at tick 11.
        EXPECT_FALSE(skin_dispatch_marks().substitution);
        stamp(2, 11, 0.0f);
        record_object(c.kind, at1, c.address, c.size, c.object);
        begin_compute_dispatch();
        const uint64_t noted = uniform_substitutions_noted();
        const void* out =
            smooth_captured_palette_1280(p1.data(), 1280, src.data(), src.size(), 1457, 64);
        EXPECT_EQ(out != p1.data(), c.shifts);
        EXPECT_EQ(skin_dispatch_marks().substitution, c.shifts);
        // The counter runs on across cases, so it is compared with its value just before the call:
        // one more for a shift, none otherwise.
        EXPECT_EQ(uniform_substitutions_noted(), noted + (c.shifts ? 1 : 0));
        EXPECT_EQ(captured_trajectory_table().entries.size(), c.shifts ? 1u : 0u);
    }
}

TEST_F(Trajectory, ASlowFrameEmptiesTheTable) {
    const float at[3] = {0.0f, 1.0f, 2.0f};
    const std::vector<float> p = palette_at(at);
    stamp(1, 10, 0.0f);
    record_object(2, at);
    smooth_captured_palette_1280(p.data(), 1280, src.data(), src.size(), 1457, 64);
    ASSERT_EQ(captured_trajectory_table().entries.size(), 1u);
    stamp(2, 10, 0.5f, false);
    // With the record gone there is no key to look up, so the entry can disappear only because the
    // slow word empties the whole table.
    fast_path_captures().puzzle_record = {}; // the record does not matter then
    EXPECT_EQ(smooth_captured_palette_1280(p.data(), 1280, src.data(), src.size(), 1457, 64),
              p.data());
    EXPECT_TRUE(captured_trajectory_table().entries.empty());
}

TEST_F(Trajectory, TheStorageBuildSmoothsTheBoundBlockOfTheRecognisedSkin) {
    ShaderRecord plain, tangent;
    plain.key = "eb49fe48c6f84ebf";
    tangent.key = "01c7cddd0aab2b5c";
    const float at0[3] = {0.0f, 1.0f, 2.0f}, at1[3] = {6.0f, 1.0f, 2.0f};
    const std::vector<float> p0 = palette_at(at0), p1 = palette_at(at1);
    const uint32_t n = 1457;
    // The vertex count is read from the first word of the guest window. Changing that word to
    // 1,456 further down is enough to have the same shader and palette refused.
    std::memcpy(g_guest, &n, 4);
    stamp(1, 10, 0.0f);
    record_object(3, at0);
    EXPECT_EQ(substitute_known_uniforms_1280_960_block(p0.data(), 1280, &plain), p0.data());
    stamp(2, 11, 0.0f);
    record_object(3, at1);
    // The two refused calls must leave the entry from frame 1 in place. Had either dropped it, the
    // last call would be a first observation and would return the palette unmoved, failing the
    // check that it was replaced.
    EXPECT_EQ(substitute_known_uniforms_1280_960_block(p1.data(), 1280, &tangent), p1.data())
        << "1,457 vertices are not the tangent skin's";
    const uint32_t other = 1456;
    std::memcpy(g_guest, &other, 4);
    EXPECT_EQ(substitute_known_uniforms_1280_960_block(p1.data(), 1280, &plain), p1.data());
    std::memcpy(g_guest, &n, 4);
    begin_compute_dispatch();
    const auto* out = static_cast<const float*>(
        substitute_known_uniforms_1280_960_block(p1.data(), 1280, &plain));
    ASSERT_NE(out, p1.data());
    EXPECT_TRUE(skin_dispatch_marks().substitution);
    // The smoothed position is read from the process-wide table, which this entry point shares
    // with smooth_captured_palette_1280. With ticks 10 and 11 it is still the first position, so x
    // moves by 0 − 6 = -6.
    expect_shifted(out, p1, captured_trajectory_table().entries.at(kKey).smoothed_position, at1);
}

} // namespace
} // namespace nx::nvn::replay
