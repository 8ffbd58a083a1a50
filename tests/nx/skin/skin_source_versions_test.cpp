// Skin source versions: reuse while the bytes are equal, the key's parts,
// the kernels' verdict on each vertex, and the 64 MiB budget with its
// least-recently-used eviction of idle versions.
#include "nx/skin/skin_source_versions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace nx::nvn::replay {
namespace {

constexpr uint64_t kAddress = 0x7000200000ull;
// Sign bit, all exponent bits and the top mantissa bit set: the one NaN pattern the canonical
// cases below write into x, y and z.
constexpr uint32_t kNan = 0xffc00000u;

// Each vertex gets its own x, so no two are equal. All the weight is on the first lane, but the
// joint fills all four, so a bad index is bad in every lane.
std::vector<SkinInputVertex64> plain_source(uint32_t n, uint32_t joint = 0) {
    std::vector<SkinInputVertex64> v(n);
    for (uint32_t i = 0; i < n; ++i) {
        v[i] = {{1.0f + i, 2, 3, 1}, {0, 1, 0, 0}, {1, 0, 0, 0}, {joint, joint, joint, joint}};
    }
    return v;
}

// Joints 0 and 1 are both in use, so a caller needs a palette of at least 2.
std::vector<SkinInputVertex80> tangent_source(uint32_t n) {
    std::vector<SkinInputVertex80> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = {{1.0f + i, 2, 3, 1}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0.5f, 0.5f, 0, 0}, {0, 1, 0, 1}};
    return v;
}

// Copies the pattern whole, so a NaN reaches the lane with exactly the bits given.
void set_bits(float& f, uint32_t bits) {
    std::memcpy(&f, &bits, 4);
}

// The vertex type decides both the byte size and the tangent flag (80 bytes means tangents). The
// palette count is passed twice so that the two agree; the tests of a mismatch call the function
// directly.
template <class V>
std::shared_ptr<const SkinSourceVersion> get(const std::vector<V>& v, uint32_t palette,
                                             bool accept = false, uint64_t address = kAddress) {
    return get_skin_source_version(address, v.data(), v.size() * sizeof(V),
                                   static_cast<uint32_t>(v.size()), palette, sizeof(V) == 80,
                                   accept, SkinPalette{nullptr, palette});
}

// The versions, counters and live byte total outlive a test, and the tests compare them with
// absolute numbers, so each starts and ends with a reset.
class SkinSourceVersions : public ::testing::Test {
public:
    void SetUp() override { reset_skin_source_versions(); }
    void TearDown() override { reset_skin_source_versions(); }
};

TEST_F(SkinSourceVersions, AnEqualSourceSharesItsVersionAndAChangedByteMisses) {
    std::vector<SkinInputVertex64> source = plain_source(8);
    const std::shared_ptr<const SkinSourceVersion> held = get(source, 4);
    ASSERT_TRUE(held);
    EXPECT_EQ(get(source, 4), held);
    EXPECT_EQ(skin_source_counters().hits, 1u);

    const std::vector<uint8_t> before = held->bytes;
    // 2.0f to 7.0f is 0x40000000 to 0x40e00000: a single byte differs, deep in the 512 of the
    // source.
    source[5].position[1] = 7;
    const std::shared_ptr<const SkinSourceVersion> fresh = get(source, 4);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, held);
    EXPECT_EQ(held->bytes, before) << "the job holding the old version reads the old bytes";
    EXPECT_EQ(std::memcmp(fresh->bytes.data(), source.data(), fresh->bytes.size()), 0);
    EXPECT_EQ(skin_source_version_count(), 1u) << "the new version replaced the entry";
    const SkinSourceCounters& c = skin_source_counters();
    EXPECT_EQ(c.misses, 2u);
    // The first call has no entry to compare with. The hit and the second miss count 512 bytes
    // each, the miss in full although its difference lies before the end. Copies are made on the
    // two misses only.
    EXPECT_EQ(c.compared, 2 * 8 * 64u);
    EXPECT_EQ(c.copied, 2 * 8 * 64u);
    // The replaced version has left the table but is still charged, because the test holds it: the
    // charge follows the version's life, not its entry's.
    EXPECT_EQ(source_live_bytes().load(), held->charged_bytes + fresh->charged_bytes);
}

TEST_F(SkinSourceVersions, TheAcceptFlagAndTheAddressArePartsOfTheKey) {
    const std::vector<SkinInputVertex64> source = plain_source(4);
    const auto off = get(source, 1, false);
    const auto on = get(source, 1, true);
    ASSERT_TRUE(off && on);
    EXPECT_NE(off, on);
    EXPECT_NE(get(source, 1, false, kAddress + 0x1000), off);
    EXPECT_EQ(skin_source_version_count(), 3u);
    EXPECT_EQ(skin_source_counters().hits, 0u);
}

// The kernels' rules, vertex by vertex.
TEST_F(SkinSourceVersions, EachVertexGetsTheKernelsVerdict) {
    // A row edits the middle one of three good vertices. For a refused row the canonical count is
    // not looked at.
    struct Case {
        const char* what;
        bool tangents, accept;
        void (*change)(float* lanes); // position at 0; tangent at 8; joints at the end
        bool valid;
        uint64_t canonical;
    };
    // The bound is on the magnitude and includes 2^30. 0x4e800000 has exponent 157 - 127 = 30; the
    // next float, 0x4e800001, is 2^30 + 128, and 0xce800001 is its negative.
    const Case cases[] = {
        {"plain vertices", false, false, [](float*) {}, true, 0},
        {"a canonical position, accepted", false, true,
         [](float* p) { set_bits(p[0], kNan), set_bits(p[1], kNan), set_bits(p[2], kNan); }, true,
         1},
        {"a canonical position, not accepted", false, false,
         [](float* p) { set_bits(p[0], kNan), set_bits(p[1], kNan), set_bits(p[2], kNan); }, false,
         0},
        {"a canonical position with w 2", false, true,
         [](float* p) {
             // The accepted row keeps the w of 1 from the plain source; the same NaNs beside
             // another w are refused.
             set_bits(p[0], kNan), set_bits(p[1], kNan), set_bits(p[2], kNan), p[3] = 2;
         },
         false, 0},
        {"a canonical tangent, accepted", true, true,
         [](float* p) { set_bits(p[8], kNan), set_bits(p[9], kNan), set_bits(p[10], kNan); }, true,
         1},
        {"a canonical tangent and a bad normal", true, true,
         [](float* p) {
             set_bits(p[8], kNan), set_bits(p[9], kNan), set_bits(p[10], kNan);
             // Lane 5 is the normal's y, set to infinity: an accepted tangent does not excuse the
             // other lanes of its vertex.
             set_bits(p[5], 0x7f800000u);
         },
         false, 0},
        {"2^30 exactly", false, false, [](float* p) { set_bits(p[0], 0x4e800000u); }, true, 0},
        {"past 2^30", false, false, [](float* p) { set_bits(p[0], 0xce800001u); }, false, 0},
        {"a weight past 2^30", true, false, [](float* p) { set_bits(p[13], 0x4e800001u); }, false,
         0},
        {"a bad tangent w is never read", true, false,
         [](float* p) { set_bits(p[11], 0x7f800000u); }, true, 0},
    };
    for (const Case& c : cases) {
        // The previous row's pointer is gone by now, so this drops the last owner and the live
        // total can be expected to be 0 after a refusal.
        reset_skin_source_versions();
        std::shared_ptr<const SkinSourceVersion> v;
        if (c.tangents) {
            std::vector<SkinInputVertex80> s = tangent_source(3);
            c.change(reinterpret_cast<float*>(&s[1]));
            v = get(s, 2, c.accept);
        } else {
            std::vector<SkinInputVertex64> s = plain_source(3);
            c.change(reinterpret_cast<float*>(&s[1]));
            v = get(s, 2, c.accept);
        }
        EXPECT_EQ(v != nullptr, c.valid) << c.what;
        if (!v) {
            EXPECT_EQ(source_live_bytes().load(), 0u) << c.what << ": the failed copy is gone";
            continue;
        }
        EXPECT_EQ(v->canonical_count, c.canonical) << c.what;
        // One flag per vertex, present even when none is canonical; the neighbours of the edited
        // vertex stay 0.
        EXPECT_EQ(v->canonical_flags, (std::vector<uint8_t>{0, uint8_t(c.canonical), 0})) << c.what;
    }
}

TEST_F(SkinSourceVersions, JointsUpToThePaletteCountLessOneAreValid) {
    const auto last = get(plain_source(2, 5), 6);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->joints[1], (std::array<uint32_t, 4>{5, 5, 5, 5}));
    EXPECT_FALSE(get(plain_source(2, 6), 6));
    // Read as signed this is -1, which a signed "less than 6" would let through.
    EXPECT_FALSE(get(plain_source(2, 0xffffffffu), 6)) << "negative as signed";
    // Two vertices of 64 bytes and joints of 0 are all valid, so only the palette of 5 against a
    // count of 6 can cause the refusal.
    EXPECT_FALSE(get_skin_source_version(kAddress, plain_source(2).data(), 128, 2, 6, false, false,
                                         SkinPalette{nullptr, 5}))
        << "a converted palette of another size";
    EXPECT_FALSE(get_skin_source_version(kAddress, plain_source(2).data(), 127, 2, 6, false, false,
                                         SkinPalette{nullptr, 6}))
        << "a size the layout does not give";
}

TEST_F(SkinSourceVersions, ARequestPastTheBudgetEvictsNothing) {
    ASSERT_TRUE(get(plain_source(16), 1));
    EXPECT_FALSE(reserve_skin_source_bytes(kSkinSourceBudget + 1));
    EXPECT_EQ(skin_source_version_count(), 1u);
    EXPECT_EQ(skin_source_counters().evictions, 0u);
    // Live bytes and request add up to the budget exactly, which still fits without an eviction.
    EXPECT_TRUE(reserve_skin_source_bytes(kSkinSourceBudget - source_live_bytes().load()));
    EXPECT_EQ(skin_source_counters().evictions, 0u);
}

TEST_F(SkinSourceVersions, VersionsHeldByJobsStayAndIdleOnesGoOnTheWay) {
    // About 60 MiB held by "jobs", and three idle versions.
    std::vector<std::shared_ptr<const SkinSourceVersion>> held;
    // The source bytes alone come to 4 * 190000 * 64, about 46 MiB. The 58 MiB checked below is
    // reached because a version is charged for more than its bytes.
    for (uint64_t k = 0; k < 4; ++k) {
        held.push_back(get(plain_source(190000), 1, false, kAddress + (k << 32)));
        ASSERT_TRUE(held.back());
    }
    for (uint64_t k = 0; k < 3; ++k)
        ASSERT_TRUE(get(plain_source(1000), 1, false, 0x1000 * (k + 1)));
    const uint64_t live = source_live_bytes().load();
    ASSERT_GT(live, 58ull << 20);
    const uint64_t idle_bytes = live - 4 * held[0]->charged_bytes;
    const uint64_t remaining = kSkinSourceBudget - live;
    // A request whose estimate passes what evicting the idle ones could free.
    const uint32_t n = static_cast<uint32_t>((remaining + idle_bytes) / 64);
    EXPECT_FALSE(get(plain_source(n), 1, false, 0x9000000));
    EXPECT_EQ(skin_source_version_count(), 4u);
    EXPECT_EQ(skin_source_counters().evictions, 3u);
    EXPECT_EQ(source_live_bytes().load(), 4 * held[0]->charged_bytes);
    held.clear();
    // Reserving only makes room: the four versions, idle now, are evicted, and the live total is 0
    // afterwards, not the budget.
    EXPECT_TRUE(reserve_skin_source_bytes(kSkinSourceBudget));
    EXPECT_EQ(source_live_bytes().load(), 0u);
}

TEST_F(SkinSourceVersions, EvictionTakesTheLeastRecentlyUsedFirst) {
    const std::vector<SkinInputVertex64> source = plain_source(1000);
    for (uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(get(source, 1, false, 0x1000 * k));
    ASSERT_TRUE(get(source, 1, false, 0x1000)); // the first is now the latest used
    const uint64_t one = source_live_bytes().load() / 3;
    // Asks for one version's charge more than is free, so exactly one eviction is enough.
    ASSERT_TRUE(reserve_skin_source_bytes(kSkinSourceBudget - source_live_bytes().load() + one));
    EXPECT_EQ(skin_source_counters().evictions, 1u);
    const uint64_t hits = skin_source_counters().hits;
    EXPECT_TRUE(get(source, 1, false, 0x1000));
    EXPECT_TRUE(get(source, 1, false, 0x3000));
    EXPECT_EQ(skin_source_counters().hits, hits + 2);
    // A miss also returns a version, so only the unchanged hit count shows the eviction. This
    // address comes last because its miss adds an entry.
    EXPECT_TRUE(get(source, 1, false, 0x2000));
    EXPECT_EQ(skin_source_counters().hits, hits + 2) << "the second went first";
}

} // namespace
} // namespace nx::nvn::replay
