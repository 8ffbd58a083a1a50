// The recognised models' palettes between ticks: the 192-byte skin's
// smoothing and its source cache, the 960-byte shifts of a captured puzzle
// object, the draw path's storage-build entries, and the marks of a CPU skin
// dispatch over a shifted 960-byte or 1,280-byte palette. Sources are the
// test's own, their digests installed; the captured-object records are
// filled as the palette's storage bind would.
#include "nx/core/motion_tables.h"
#include "nx/nvn/cmd/puzzle_draw_record.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/skin/cpu_dispatch.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/known_uniforms.h"
#include "nx/skin/palette_192.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/skin_programs.h"
#include "nx/skin/trajectory_smoothing.h"
#include "nx/skin/uniform_substitution.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/skin/guest_window.h"
#include "tests/nx/skin/puzzle_capture.h"
#include "tests/nx/skin/range_host.h"
#include "tests/nx/skin/skin_fixture_program.h"
#include "tests/nx/skin/skin_tables.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::pace::make_pacing_word;
using nx::pace::PacingWord;

// The array is a template argument of the window hooks, so it has static storage. The offsets
// below index it directly on the host side and are added to kGpu on the GPU side, so both views
// name the same bytes.
alignas(4096) uint8_t g_guest[1 << 20];

constexpr uint64_t kGpu = 0x4000000000ull;
// The blocks must not overlap at the largest sizes bound here. The default source ends at 0x10000
// + 239120 = 0x4a610, short of the destination at 0x60000, which with its default 0x20000 bytes
// ends at 0x80000, inside the 1 MiB window.
constexpr uint64_t kArgs = 0x0, kPalette = 0x1000, kSource = 0x10000, kDestination = 0x60000;

// Sizes the storage hook reports for slots 0 to 2. A test changes them to make a binding longer or
// shorter than the bytes it placed in the window; the fixture puts the defaults back before a test
// starts.
struct Bound {
    uint64_t palette_size = 960;
    uint64_t source_size = 239120;
    uint64_t destination_size = 0x20000;
};
Bound g_bound;

// Globals because the stamp hooks are captureless lambdas and have nowhere else to read from.
uint64_t g_frame = 0;
PacingWord g_word = 0;

SkinDispatchHooks test_hooks() {
    // The shared hooks report uniform slot 0 at kGpu itself, while set_word writes at kArgs. With
    // any other offset the dispatch would read a vertex count the test didn't write.
    static_assert(kArgs == 0, "the window's arguments block is at its start");
    SkinDispatchHooks h = nx::test::skin::guest_window_hooks<g_guest, sizeof g_guest, kGpu>();
    // Captures nothing, since the member is a plain function pointer. It reads g_bound when
    // called, so a size changed after the hooks are installed still takes effect.
    h.compute_storage = [](uint32_t slot) {
        switch (slot) {
        case 0:
            return BufferRange{kGpu + kPalette, g_bound.palette_size};
        case 1:
            return BufferRange{kGpu + kSource, g_bound.source_size};
        case 2:
            return BufferRange{kGpu + kDestination, g_bound.destination_size};
        default:
            // Other slots report an empty range, as an unbound slot would.
            return BufferRange{};
        }
    };
    return h;
}

// The replayed submission's stamps, as the program's wiring hands them over.
void stamp(uint64_t frame, uint32_t tick, float fraction, bool fast) {
    // Only the globals change here; the code under test sees them through the hooks of
    // install_stamps. The fraction travels as its bit pattern, and a false `fast` makes the
    // submission a slow frame.
    g_frame = frame;
    g_word = make_pacing_word(tick, std::bit_cast<uint32_t>(fraction), fast);
}

void install_stamps() {
    // Starts from the installed table so that its other hooks stay as they were; only the two
    // stamps are replaced.
    CpuSkinningHooks h = cpu_skinning();
    h.replay_frame_number = [] { return g_frame; };
    h.replay_pacing_word = [] { return uint64_t{g_word}; };
    set_cpu_skinning_hooks(h);
}

void set_word(uint32_t n) {
    // Only the first word of the 16-byte block is written; the rest keeps the zeros from SetUp.
    std::memcpy(g_guest + kArgs, &n, 4);
}

// m identity matrices, matrix k translated to (k, 2k, -k) + shift.
std::vector<float> palette_of(uint32_t m, float shift) {
    std::vector<float> p(16 * m, 0.0f);
    for (uint32_t k = 0; k < m; ++k) {
        float* f = p.data() + 16 * k;
        f[0] = f[5] = f[10] = f[15] = 1.0f;
        // Translations sit in floats 3, 7 and 11, the ends of the first three rows. Only x takes
        // the shift: with k = 2 and shift = 4 the translation is (6.1, 4.3, -9.7). Two palettes
        // with different shifts therefore differ in float 3 of each matrix and nowhere else.
        f[3] = float(k) + shift + 0.1f;
        f[7] = 2.0f * float(k) + 0.3f;
        f[11] = -float(k) - 7.7f;
    }
    return p;
}

std::vector<uint8_t> source_of(uint64_t bytes, uint32_t seed) {
    std::vector<uint8_t> s(bytes);
    // Repeatable bytes, so a digest taken in SetUp holds for the whole test. i * 131 alone repeats
    // every 256 bytes; the i >> 9 term breaks that. With seed 1, byte 0 is 7 and byte 512 is 8.
    for (uint64_t i = 0; i < bytes; ++i) s[i] = static_cast<uint8_t>(i * 131 + seed * 7 + (i >> 9));
    return s;
}

using nx::test::skin::captured_object_key;

// The first captured-object record, its palette at the bound palette address.
void capture(uint32_t kind, uint32_t variant, const void* palette, const float position[3],
             uint32_t tick) {
    nx::test::skin::capture_puzzle_object(kind, variant, palette, kGpu + kPalette, position, tick,
                                          3);
}

// Empties the process-wide state that palette smoothing builds up. Without it a test would inherit
// another's histories, and its first observation would no longer count as one.
void reset_caches() {
    for (nx::fast::MotionTable* t : {&nx::fast::motion_table_a(), &nx::fast::motion_table_b()}) {
        nx::fast::clear_motion_table(*t);
        // The kept source copies have to go too: a source equal to its kept copy is accepted
        // without its digest, so a leftover copy would let a later test pass whatever digest it
        // installed.
        for (std::vector<uint8_t>& v : t->verified_geometry) v.clear();
    }
    Palette192Smoother& s = palette_192_smoother();
    s.source.clear();
    s.slots.clear();
    s.history.clear();
    fast_path_captures().puzzle = {};
    fast_path_captures().puzzle_record = {};
    CapturedTrajectoryTable& t = captured_trajectory_table();
    t.entries.clear();
    // Tests count their frames from small numbers again, so the sweep's frame goes back along with
    // the entries.
    t.last_sweep_frame = 0;
    for (std::vector<uint8_t>& v : t.sources) v.clear();
}

// Base of the tests here: it installs the window's bindings and the stamps, and leaves the global
// tables as it found them or empty. Derived fixtures call its SetUp first and its TearDown last.
class KnownUniforms : public ::testing::Test {
public:
    void SetUp() override {
        // Saved before anything else, because derived SetUps and the tests overwrite these digests
        // with those of their own sources.
        saved = known_source_digests();
        std::memset(g_guest, 0, sizeof g_guest);
        g_bound = {};
        reset_caches();
        set_skin_dispatch_hooks(test_hooks());
        install_stamps();
        // The substitution entries tell the two skins apart by key, so these records carry a key
        // and no program.
        tangent.key = "01c7cddd0aab2b5c";
        plain.key = "eb49fe48c6f84ebf";
    }
    void TearDown() override {
        known_source_digests() = saved;
        reset_caches();
        set_skin_dispatch_hooks({});
        CpuSkinningHooks h = cpu_skinning();
        h.replay_frame_number = nullptr;
        h.replay_pacing_word = nullptr;
        // Written straight into the table. set_cpu_skinning_hooks keeps the installed stamps when
        // the new table has null ones, so going through it would leave this test's lambdas in
        // place.
        detail::cpu_skinning_hooks() = h;
    }

    KnownSourceDigests saved;
    ShaderRecord tangent, plain;
};

// Pins the two ways of writing the table against each other: the setter carries existing stamps
// over a table that lacks them, a direct write really removes them, and the readers then fall back
// to zero.
TEST_F(KnownUniforms, TheReplayStampsOutliveATableSetWithoutThem) {
    // CPU skinning and the program's wiring fill the table from static
    // initialisers in either order.
    stamp(7, 3, 0.5f, true);
    CpuSkinningHooks without = cpu_skinning();
    without.replay_frame_number = nullptr;
    without.replay_pacing_word = nullptr;
    // The stamps in `without` are null, yet frame 7 and its word must still be readable
    // afterwards.
    set_cpu_skinning_hooks(without);
    EXPECT_EQ(replayed_frame_number(), 7u);
    EXPECT_EQ(replayed_pacing_word(), g_word);
    detail::cpu_skinning_hooks() = without;
    EXPECT_EQ(replayed_frame_number(), 0u) << "none: frame 0";
    EXPECT_EQ(replayed_pacing_word(), 0u) << "none: a slow frame";
}

// ---- the 192-byte skin ----

class Palette192 : public KnownUniforms {
public:
    void SetUp() override {
        // The base must run first: it saves the digests that the last line of this SetUp replaces.
        KnownUniforms::SetUp();
        src = source_of(kPalette192SourceBytes, 1);
        known_source_digests().skin_192 = fnv1a64(src.data(), src.size());
    }
    // The defaults are the one shape the smoother accepts: 2989 vertices of 80 bytes make the
    // 239120-byte source. A refused or unsmoothed palette comes back as the very pointer passed
    // in, so the tests compare addresses rather than contents.
    const void* smooth(const std::vector<float>& p, uint32_t n = 2989) {
        return smooth_skin_palette_192(p.data(), 192, src.data(), src.size(), n, 80);
    }
    std::vector<uint8_t> src;
};

// The second palette lies 4 further along x. At fraction 0.25 the result is a quarter of the way
// from the old palette to the new: matrix 0 goes from 0.1 towards 4.1 and comes out at 1.1.
TEST_F(Palette192, ANewTickBlendsTheRowsAtTheFraction) {
    const std::vector<float> first = palette_of(3, 0.0f), second = palette_of(3, 4.0f);
    stamp(1, 5, 0.0f, true);
    EXPECT_EQ(smooth(first), first.data()) << "a new history starts from the palette";
    // The counter runs on across tests, so its growth is checked rather than its value.
    const uint64_t noted = uniform_substitutions_noted();
    stamp(2, 6, 0.25f, true);
    const auto* out = static_cast<const float*>(smooth(second));
    ASSERT_NE(out, second.data());
    EXPECT_EQ(uniform_substitutions_noted(), noted + 1);
    for (int k = 0; k < 3; ++k)
        EXPECT_FLOAT_EQ(out[16 * k + 3], first[16 * k + 3] + 1.0f) << "a quarter of the move";
    EXPECT_EQ(std::memcmp(out + 12, second.data() + 12, 16), 0) << "row 3 is the new tick's";
}

// A history is started first. Without one, an unchanged palette would prove nothing, since a first
// observation also returns its input.
TEST_F(Palette192, AnythingButTheRecognisedSkinComesBackUnchanged) {
    const std::vector<float> first = palette_of(3, 0.0f), second = palette_of(3, 4.0f);
    stamp(1, 5, 0.0f, true);
    smooth(first);
    stamp(2, 6, 0.25f, true);
    EXPECT_EQ(smooth(second, 2988), second.data()) << "2,988 vertices";
    // A copy is altered so that `src` still matches both its digest and the kept source for the
    // last check.
    std::vector<uint8_t> changed = src;
    changed[100000] ^= 1;
    EXPECT_EQ(smooth_skin_palette_192(second.data(), 192, changed.data(), changed.size(), 2989, 80),
              second.data())
        << "one source byte changed";
    EXPECT_EQ(smooth_skin_palette_192(second.data(), 192, src.data(), src.size(), 2989, 64),
              second.data())
        << "another stride";
    // Had a refusal cleared the histories, this call would start a new one and return its own
    // input.
    EXPECT_NE(smooth(second), second.data()) << "the histories outlived the refusals";
}

TEST_F(Palette192, AnUnchangedSourceIsRecognisedWithoutItsDigest) {
    const std::vector<float> p = palette_of(3, 0.0f);
    stamp(1, 5, 0.0f, true);
    smooth(p);
    ASSERT_EQ(palette_192_smoother().source.size(), src.size()) << "kept once recognised";
    // From here only the byte comparison with the kept copy can accept the source. Once a byte of
    // it changes, the comparison fails and the digest of 1 refuses it as well.
    known_source_digests().skin_192 = 1; // a digest would now refuse it
    EXPECT_TRUE(recognise_palette_192_source(src.data(), src.size()));
    src[7] ^= 1;
    EXPECT_FALSE(recognise_palette_192_source(src.data(), src.size())) << "changed: digested";
}

TEST_F(Palette192, ASlowFrameClearsTheHistoriesSoTheNextFastFrameStartsAnew) {
    const std::vector<float> a = palette_of(3, 0.0f), b = palette_of(3, 4.0f),
                             c = palette_of(3, 6.0f);
    // Both passes replay the same ticks and differ only in the slow frame between b and c, so a
    // different outcome for c can come from nothing else.
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "with a slow frame" : "without");
        reset_caches();
        stamp(1, 5, 0.0f, true);
        smooth(a);
        stamp(2, 6, 0.5f, true);
        ASSERT_NE(smooth(b), b.data());
        if (slow) {
            // Same tick as the frame before, but not fast: the palette comes back as it is and
            // both the slots and the histories are dropped.
            stamp(3, 6, 0.0f, false);
            EXPECT_EQ(smooth(b), b.data());
            EXPECT_TRUE(palette_192_smoother().slots.slots.empty());
            EXPECT_TRUE(palette_192_smoother().history.map.histories.empty());
        }
        stamp(4, 7, 0.5f, true);
        // The input pointer comes back exactly when the slow frame ran, because c is then a first
        // observation; otherwise c is blended with b's history.
        EXPECT_EQ(smooth(c) == c.data(), slow);
    }
}

TEST_F(Palette192, TheStorageBuildSmoothsTheBoundBlockOfTheTangentSkin) {
    // Unlike smooth(), this entry takes only the palette from the caller. The vertex count comes
    // from the arguments block and the source from storage slot 1, so both must be in the window.
    std::memcpy(g_guest + kSource, src.data(), src.size());
    const std::vector<float> first = palette_of(3, 0.0f), second = palette_of(3, 4.0f);
    set_word(2989);
    stamp(1, 5, 0.0f, true);
    EXPECT_EQ(substitute_known_uniforms_192_block(first.data(), 192, &tangent), first.data());
    stamp(2, 6, 0.5f, true);
    EXPECT_EQ(substitute_known_uniforms_192_block(second.data(), 192, &plain), second.data())
        << "the other skin's key";
    set_word(2988);
    EXPECT_EQ(substitute_known_uniforms_192_block(second.data(), 192, &tangent), second.data());
    set_word(2989);
    // One byte less than 2989 * 80, with count and key right, so the binding's size alone causes
    // the refusal.
    g_bound.source_size = 239119;
    EXPECT_EQ(substitute_known_uniforms_192_block(second.data(), 192, &tangent), second.data())
        << "a source binding short of the source";
    g_bound.source_size = 239120;
    const auto* out = static_cast<const float*>(
        substitute_known_uniforms_192_block(second.data(), 192, &tangent));
    ASSERT_NE(out, second.data());
    // Half of the 4-unit move: 0.1 becomes 2.1. The refusals in between left the history from tick
    // 5 in place.
    EXPECT_FLOAT_EQ(out[3], first[3] + 2.0f);
}

// ---- the 960-byte captured objects ----

class Palette960 : public KnownUniforms {
public:
    void SetUp() override {
        KnownUniforms::SetUp();
        // 25 vertices of 64 bytes, registered as the second paced source. The model below it is 64
        // vertices of 64 bytes, which is index 3 of the captured models.
        paced_src = source_of(1600, 9);
        known_source_digests().paced_sources[1] = fnv1a64(paced_src.data(), paced_src.size());
        model_src = source_of(64 * 64, 12);
        known_source_digests().captured_models[3] = fnv1a64(model_src.data(), model_src.size());
    }
    // The bound palette at `position`'s frame, captured as it is.
    void place(const std::vector<float>& p, uint32_t kind, const float position[3],
               uint32_t captured_tick) {
        // The bound bytes and the capture come from the same floats, because a captured palette is
        // used only if it equals the bound one byte for byte.
        std::memcpy(g_guest + kPalette, p.data(), 960);
        capture(kind, 0, p.data(), position, captured_tick);
    }
    const void* paced(const std::vector<float>& p) {
        return shift_captured_palette_960_paced(p.data(), paced_src.data(), 1600, 25, 64);
    }
    std::vector<uint8_t> paced_src, model_src;
};

// Every translation moved by smoothed − position, in double.
void expect_shifted(const float* out, const std::vector<float>& in, const float smoothed[3],
                    const float position[3]) {
    // Floats 3, 7 and 11 map to axes 0, 1 and 2 through i / 4. If the object stands at x = 1008
    // and is smoothed to 1002, float 3 of all 15 matrices drops by 6. The sum is rounded to float
    // once, at the end, and bits are compared, so a shift computed in single precision may fail
    // here.
    for (uint32_t k = 0; k < 15; ++k)
        for (int i = 0; i < 16; ++i) {
            const uint32_t f = 16 * k + i;
            const bool translation = i == 3 || i == 7 || i == 11;
            const int axis = i / 4;
            const float want =
                translation ? static_cast<float>(double(in[f]) +
                                                 (double(smoothed[axis]) - double(position[axis])))
                            : in[f];
            ASSERT_EQ(std::bit_cast<uint32_t>(out[f]), std::bit_cast<uint32_t>(want))
                << "matrix " << k << " float " << i;
        }
}

TEST_F(Palette960, AKindNineObjectIsShiftedWhileItsCaptureIsAtMostTwoTicksOld) {
    const std::vector<float> p = palette_of(15, 1000.0f);
    const float at0[3] = {1000.0f, 5.0f, -3.0f}, at1[3] = {1008.0f, 5.0f, -3.0f};
    // The second frame is at tick 21, so its capture is from tick 19 or 18. The first frame's
    // capture is two ticks old in both passes and is accepted.
    for (const uint32_t behind : {2u, 3u}) {
        SCOPED_TRACE(std::to_string(behind) + " ticks old");
        reset_caches();
        stamp(1, 20, 0.0f, true);
        place(p, 9, at0, 20 - 2);
        EXPECT_EQ(paced(p), p.data()) << "the first observation is where the object is";
        stamp(2, 21, 0.25f, true);
        place(p, 9, at1, 21 - behind);
        const auto* out = static_cast<const float*>(paced(p));
        if (behind == 3) {
            EXPECT_EQ(out, p.data());
            continue;
        }
        ASSERT_NE(out, p.data());
        const nx::fast::MotionTableEntry& e =
            nx::fast::motion_table_a().entries.at(captured_object_key());
        // Guards the check after it: with the smoothed position equal to the new one the expected
        // shift would be zero and show nothing.
        ASSERT_NE(e.position_b[0], at1[0]) << "smoothed short of the new position";
        expect_shifted(out, p, e.position_b, at1);
    }
}

TEST_F(Palette960, AnUnmovedObjectKeepsItsPaletteAndLeavesTheMarkClear) {
    const std::vector<float> p = palette_of(15, 0.0f);
    const float at[3] = {3.0f, 4.0f, 5.0f};
    set_word(25);
    std::memcpy(g_guest + kSource, paced_src.data(), 1600);
    // Three ticks in a row at one position. The smoothed position equals the real one, so there is
    // no shift to apply: the caller's pointer comes back and the dispatch isn't marked as
    // substituted.
    for (uint64_t frame = 1; frame <= 3; ++frame) {
        stamp(frame, 30 + uint32_t(frame), 0.5f, true);
        place(p, 9, at, 30 + uint32_t(frame));
        begin_compute_dispatch();
        EXPECT_EQ(substitute_known_uniforms_1280_960_block(p.data(), 960, &plain), p.data());
        EXPECT_FALSE(skin_dispatch_marks().substitution);
    }
}

TEST_F(Palette960, ACapturedCopyOneByteOffIsNotTheBoundPalette) {
    const std::vector<float> p = palette_of(15, 0.0f);
    const float at[3] = {0.0f, 0.0f, 0.0f};
    stamp(1, 10, 0.0f, true);
    place(p, 12, at, 10);
    EXPECT_TRUE(captured_palette_matches(kGpu + kPalette, p.data(), 960));
    std::vector<float> off = p;
    // Byte 517 is in float 129, which is float 1 of matrix 8 and holds 0.0. The flipped bit makes
    // it a tiny non-zero value that a comparison with a tolerance would let through.
    reinterpret_cast<uint8_t*>(off.data())[517] ^= 0x10;
    EXPECT_FALSE(captured_palette_matches(kGpu + kPalette, off.data(), 960));
    EXPECT_FALSE(captured_palette_matches(kGpu + kPalette + 64, p.data(), 960)) << "elsewhere";
    EXPECT_EQ(shift_captured_palette_960(off.data(), model_src.data(), 4096, 64, 64), off.data());
    // The same object moving, its palette one byte off the capture.
    const float moved[3] = {8.0f, 0.0f, 0.0f};
    // Gives the object its first observation, at the old position. The refusal after the move then
    // comes from the altered byte and not from a missing history, as the last line confirms by
    // shifting the exact palette in the same frame.
    shift_captured_palette_960(p.data(), model_src.data(), 4096, 64, 64);
    stamp(2, 11, 0.5f, true);
    place(p, 12, moved, 11);
    EXPECT_EQ(shift_captured_palette_960(off.data(), model_src.data(), 4096, 64, 64), off.data());
    EXPECT_NE(shift_captured_palette_960(p.data(), model_src.data(), 4096, 64, 64), p.data());
}

TEST_F(Palette960, AKindTwelveObjectFollowsItsSmoothedPositionThroughTheStorageBuild) {
    const std::vector<float> p = palette_of(15, 0.0f);
    const float at0[3] = {0.0f, 0.0f, 0.0f}, at1[3] = {8.0f, -4.0f, 2.0f};
    std::memcpy(g_guest + kSource, model_src.data(), model_src.size());
    // The window holds just the 4096 bytes of the 64-vertex model, so the binding is cut to match
    // the shape that is recognised.
    g_bound.source_size = model_src.size();
    set_word(64);
    stamp(1, 10, 0.0f, true);
    std::memcpy(g_guest + kPalette, p.data(), 960);
    capture(1, 12, p.data(), at0, 10); // a kind-1 object of class 12
    EXPECT_EQ(substitute_known_uniforms_1280_960_block(p.data(), 960, &plain), p.data());
    stamp(2, 11, 0.5f, true);
    capture(1, 12, p.data(), at1, 11);
    // The object has already moved here, so only the program's key stands in the way; the same
    // call with the plain skin's key is shifted below.
    EXPECT_EQ(substitute_known_uniforms_1280_960_block(p.data(), 960, &tangent), p.data())
        << "64 vertices are not the tangent skin's";
    begin_compute_dispatch();
    const auto* out =
        static_cast<const float*>(substitute_known_uniforms_1280_960_block(p.data(), 960, &plain));
    ASSERT_NE(out, p.data());
    EXPECT_TRUE(skin_dispatch_marks().substitution) << "the storage build marks it at once";
    const nx::fast::MotionTableEntry& e =
        nx::fast::motion_table_b().entries.at(captured_object_key());
    expect_shifted(out, p, e.position_a, at1);

    // A slow frame forgets the motion; the block stays the game's.
    stamp(3, 11, 0.0f, false);
    EXPECT_EQ(substitute_known_uniforms_1280_960_block(p.data(), 960, &plain), p.data());
    EXPECT_TRUE(nx::fast::motion_table_b().entries.empty());
}

TEST_F(Palette960, SourcesAreRecognisedByShapeAndDigest) {
    // A shape is the vertex count, the stride and a byte size equal to their product, such as 298
    // * 80 = 23840. Index 4 means no model: 64 vertices at stride 80 are not in the set, and 6321
    // bytes are one more than 79 * 80.
    struct Case {
        uint32_t n, stride;
        uint64_t bytes;
        uint32_t model;
    } shapes[] = {{298, 80, 23840, 0}, {273, 80, 21840, 1}, {79, 80, 6320, 2},
                  {64, 64, 4096, 3},   {64, 80, 5120, 4},   {79, 80, 6321, 4}};
    for (const Case& c : shapes)
        EXPECT_EQ(captured_model_index(c.n, c.stride, c.bytes), c.model) << c.n << "/" << c.stride;

    EXPECT_TRUE(recognise_1600_byte_source(paced_src.data(), 1600, 25, 64));
    EXPECT_EQ(nx::fast::motion_table_a().verified_geometry[1].size(), 1600u) << "its own slot";
    EXPECT_TRUE(nx::fast::motion_table_a().verified_geometry[0].empty());
    EXPECT_FALSE(recognise_1600_byte_source(paced_src.data(), 1600, 24, 64));
    std::vector<uint8_t> other = paced_src;
    other[0] ^= 1;
    EXPECT_FALSE(recognise_1600_byte_source(other.data(), 1600, 25, 64));
    // The copy kept by the first recognition still equals the source, so the digest that no longer
    // matches isn't consulted.
    known_source_digests().paced_sources[1] = 0;
    EXPECT_TRUE(recognise_1600_byte_source(paced_src.data(), 1600, 25, 64))
        << "an unchanged source is compared, not digested";
}

// ---- the 960-byte mark in a CPU skin ----

constexpr SkinGateInputs kReferenceMachine{0x10de, 0x2b85, true, true};

// Runs the whole CPU skin dispatch over the window with a generated 64-vertex table, so the mark
// can be checked together with the skinned bytes.
class Dispatch960 : public KnownUniforms {
public:
    void SetUp() override {
        KnownUniforms::SetUp();
        host.install();
        reset_compute_ranges();
        range_flags().graphics_storage_written = false;
        program = nx::test::skin_fixture_program("00000000000000b2");
        // The fixture program is recognised through this row, which pairs its key with the digest
        // of its own words.
        row = {"00000000000000b2",
               spirv_word_digest(program->words.data(), program->words.size()),
               false,
               "NX_CPU_SKIN_NAN_POSITIONS",
               {}};
        set_recognised_skin_programs_for_testing({&row, 1});
        table = nx::test::make_skin_table(false, 64, 15, 5, false);
        // A palette with a non-finite float is never shifted: the unread
        // last rows are given the affine row.
        for (PaletteMatrix& matrix : table.palette) {
            const float last[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            std::memcpy(matrix.unused, last, sizeof last);
        }
        // The palette is left out on purpose: place() writes it with its capture, so that the two
        // agree.
        std::memcpy(g_guest + kSource, table.src.data(), table.src.size());
        std::memcpy(g_guest + kDestination, table.prior.data(), table.prior.size());
        // Taken from the table just generated; the palette is shifted only for a source whose
        // digest is known.
        known_source_digests().captured_models[3] = fnv1a64(table.src.data(), table.src.size());
        g_bound.source_size = table.src.size();
        g_bound.destination_size = table.prior.size();
        set_word(64);
    }
    // Undone in the reverse order of SetUp, with the base last, since it takes away the hooks the
    // dispatch depends on.
    void TearDown() override {
        set_recognised_skin_programs_for_testing({});
        reset_compute_ranges();
        host.uninstall();
        KnownUniforms::TearDown();
    }
    std::vector<float> palette() const {
        // 15 matrices of 16 floats: 240 floats, 960 bytes.
        std::vector<float> p(240);
        std::memcpy(p.data(), table.palette.data(), 960);
        return p;
    }
    void place(const std::vector<float>& p, const float at[3], uint32_t tick) {
        std::memcpy(g_guest + kPalette, p.data(), 960);
        capture(12, 0, p.data(), at, tick);
    }
    bool dispatch() {
        begin_compute_dispatch();
        // One group covers the 64 vertices.
        return try_cpu_skin_dispatch(program, 1, 1, 1);
    }
    // The skinned bytes while they are still in the host copy, before any write-back to the
    // destination. Null if no shadow starts there, which is how a test sees that the CPU didn't
    // skin.
    const uint8_t* shadow() {
        const ShadowRecord r = find_shadow_at(g_guest + kDestination);
        return r ? r->second.copy.host : nullptr;
    }

    nx::test::HostRanges host;
    ShaderRecord* program = nullptr;
    RecognisedSkinProgram row;
    nx::test::SkinTable table;
};

TEST_F(Dispatch960, AShiftedPaletteIsSkinnedAndMarkedOnlyOnceTheSkinSucceeds) {
    const std::vector<float> p = palette();
    const float at0[3] = {0.0f, 0.0f, 0.0f}, at1[3] = {2.0f, 1.0f, -1.0f};
    for (const bool fuse : {true, false}) {
        SCOPED_TRACE(fuse ? "fused" : "separate");
        // The framework has already run SetUp, so tearing down first keeps the calls paired. The
        // second pass needs the fresh start: the first one ends with a spoilt joint in the table
        // and motion in the tables.
        TearDown();
        SetUp();
        SkinDispatchSwitches s;
        s.skin = true;
        s.fuse_validation = fuse;
        set_skin_dispatch_switches_for_testing(s, kReferenceMachine);
        stamp(1, 10, 0.0f, true);
        place(p, at0, 10);
        ASSERT_TRUE(dispatch());
        EXPECT_FALSE(skin_dispatch_marks().substitution) << "not moved: the game's palette";

        stamp(2, 11, 0.5f, true);
        place(p, at1, 11);
        // Forgets the ranges of the first dispatch, so that the second doesn't meet them.
        reset_compute_ranges();
        ASSERT_TRUE(dispatch());
        EXPECT_TRUE(skin_dispatch_marks().substitution);
        const nx::fast::MotionTableEntry& e =
            nx::fast::motion_table_b().entries.at(captured_object_key());
        // The expected output is the reference arithmetic over the palette the motion table kept,
        // so the test doesn't repeat the smoothing itself.
        nx::test::SkinTable shifted = table;
        std::memcpy(shifted.palette.data(), e.palette_output, 960);
        ASSERT_NE(std::memcmp(shifted.palette.data(), p.data(), 960), 0);
        const std::vector<uint8_t> want = nx::test::reference_output(shifted, 0);
        ASSERT_NE(shadow(), nullptr);
        EXPECT_EQ(std::memcmp(shadow(), want.data(), table.prior.size()), 0)
            << "skinned with the shifted palette";

        // The same shift on a skin that is then refused leaves no mark.
        stamp(3, 12, 0.5f, true);
        place(p, at0, 12);
        reset_compute_ranges();
        // Joints 0 to 14 are valid with 15 matrices, so 15 is the first index outside and the skin
        // must refuse the dispatch.
        table.joints(5)[0] = 15; // past the palette
        std::memcpy(g_guest + kSource, table.src.data(), table.src.size());
        // The altered source needs its new digest. Otherwise the model would not be recognised,
        // the palette would not be shifted, and a clear mark would say nothing about the refused
        // skin.
        known_source_digests().captured_models[3] = fnv1a64(table.src.data(), table.src.size());
        EXPECT_FALSE(dispatch());
        // A smoothed position short of the new one shows that the shift was worked out before the
        // refusal, so the clear mark below is the skin's doing.
        EXPECT_NE(nx::fast::motion_table_b().entries.at(captured_object_key()).position_a[0],
                  at0[0])
            << "the palette was shifted";
        EXPECT_FALSE(skin_dispatch_marks().substitution);
    }
}

TEST_F(Dispatch960, ARigidObjectsShiftedPaletteIsSkinnedAndMarksTheDispatchAtOnce) {
    // The 1,280-byte model of 1,457 plain vertices, its object in the
    // second captured-object record.
    table = nx::test::make_skin_table(false, 1457, 20, 5, false);
    // As in SetUp, the last rows must be finite, or the palette would not be shifted.
    for (PaletteMatrix& matrix : table.palette) {
        const float last[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(matrix.unused, last, sizeof last);
    }
    std::memcpy(g_guest + kSource, table.src.data(), table.src.size());
    std::memcpy(g_guest + kDestination, table.prior.data(), table.prior.size());
    std::memcpy(g_guest + kPalette, table.palette.data(), 1280);
    known_source_digests().trajectory_models[0] = fnv1a64(table.src.data(), table.src.size());
    // SetUp sized the bindings for the 64-vertex table; all three must follow the new one, whose
    // palette is 20 matrices of 64 bytes.
    g_bound.palette_size = 1280;
    g_bound.source_size = table.src.size();
    g_bound.destination_size = table.prior.size();
    set_word(1457);
    // Fills the second capture as if the object were drawn at `at`. Identity fields stay the same
    // between calls, so the second call continues the first one's trajectory; only the position
    // changes.
    const auto record = [](const float at[3]) {
        PuzzleDrawRecord r{};
        r.set = 1;
        r.object = 0x7100003000ull;
        r.model = 0x7100004000ull;
        r.sub_object = 0x7100004040ull;
        r.sequence = 17;
        r.palette_address = kGpu + kPalette;
        r.kind = 3;
        // Twelve bytes are three floats: the position goes into elements 12 to 14 of the matrix.
        std::memcpy(&r.matrix[12], at, 12);
        PuzzleRecordCapture& c = fast_path_captures().puzzle_record;
        std::memcpy(c.record, &r, sizeof r);
        c.address = kGpu + kPalette;
        c.size = 1280;
        c.valid = 1;
    };
    SkinDispatchSwitches s;
    s.skin = true;
    s.fuse_validation = true;
    set_skin_dispatch_switches_for_testing(s, kReferenceMachine);
    const float at0[3] = {0.0f, 0.0f, 0.0f}, at1[3] = {3.0f, -1.0f, 0.5f};
    stamp(1, 10, 0.0f, true);
    record(at0);
    const auto dispatch_all = [this] {
        begin_compute_dispatch();
        // Rounded up to whole groups of 64: 1520 / 64 gives 23 groups, room for 1472 vertices,
        // where 22 would stop at 1408.
        return try_cpu_skin_dispatch(program, (1457 + 63) / 64, 1, 1);
    };
    ASSERT_TRUE(dispatch_all());
    EXPECT_FALSE(skin_dispatch_marks().substitution) << "a new trajectory: the game's palette";

    stamp(2, 11, 0.0f, true);
    record(at1);
    reset_compute_ranges();
    ASSERT_TRUE(dispatch_all());
    EXPECT_TRUE(skin_dispatch_marks().substitution);
    ASSERT_EQ(captured_trajectory_table().entries.size(), 1u);
    nx::test::SkinTable shifted = table;
    // The table was just asserted to hold a single entry, so the first one is this object's, and
    // its output is the palette the skin should have used.
    std::memcpy(shifted.palette.data(), captured_trajectory_table().entries.begin()->second.output,
                1280);
    ASSERT_NE(std::memcmp(shifted.palette.data(), table.palette.data(), 1280), 0);
    const std::vector<uint8_t> want = nx::test::reference_output(shifted, 0);
    ASSERT_NE(shadow(), nullptr) << "skinned inline, not as an asynchronous job";
    EXPECT_EQ(std::memcmp(shadow(), want.data(), table.prior.size()), 0)
        << "skinned with the shifted palette";
}

} // namespace
} // namespace nx::nvn::replay
