// Reads through shadows, claims of destinations and the shadows the CPU
// paths make, over the host-memory upload ring.
#include "nx/skin/destination_shadows.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/write_back.h"
#include "tests/nx/skin/range_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace nx::nvn::replay {
namespace {

// Exercises how skin destinations in guest memory get shadow copies in the upload ring, and who
// may then read, reuse or write back those copies. A shadow comes about in two ways: a range is
// claimed and then opened, or a detached shadow is made, filled as a kernel would and then
// installed under its guest address. Both end in one shared table keyed by that address, which the
// lookups, claims and write-back consult. The fixture therefore empties the table around each
// test.
alignas(4096) uint8_t g_guest[1 << 18];

class DestinationShadows : public ::testing::Test {
protected:
    void SetUp() override {
        host.install();
        reset_compute_ranges();
        // Five is odd, so the pattern runs through all 256 byte values before repeating. Guest
        // bytes can thus be told from zero fill: 100 bytes past a page start the guest holds 501
        // mod 256 = 245.
        for (size_t i = 0; i < sizeof g_guest; ++i) g_guest[i] = static_cast<uint8_t>(i * 5 + 1);
    }
    void TearDown() override {
        // The shadows point into the ring's host memory, so they are dropped while the ring is
        // still installed.
        reset_compute_ranges();
        host.uninstall();
    }
    // The claim must come first: it sets the record that tells the opening whether to reuse a
    // shadow, and a null record asks for a new one.
    uint8_t* open(uint8_t* at, uint64_t n) {
        ShadowRecord record = nullptr;
        EXPECT_TRUE(claim_destination_range(at, n, record));
        return open_destination_shadow(at, n, record);
    }
    nx::test::HostRanges host;
};

bool lazy_tail_set() {
    const char* v = std::getenv("NX_CPU_LAZY_TAIL");
    return v && std::strcmp(v, "1") == 0;
}

TEST_F(DestinationShadows, ANewShadowHoldsTheGuestBytesAndZerosToItsCapacity) {
    const uint64_t capacity = shadow_capacity(100);
    // Both figures include the 100 bytes and 16 more; without the switch another 65536 follow,
    // giving 65652.
    EXPECT_EQ(capacity, lazy_tail_set() ? 116u : 65652u);
    uint8_t* a = g_guest + 0x1000;
    uint8_t* shadow = open(a, 100);
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(std::memcmp(shadow, a, 100), 0);
    for (uint64_t k = 100; k < capacity; ++k) ASSERT_EQ(shadow[k], 0) << k;
    const ShadowRecord r = find_shadow_at(a);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->second.capacity, capacity);
    EXPECT_EQ(r->second.copy.offset % 256, 0u);
    ASSERT_TRUE(r->second.snapshot);
    EXPECT_EQ(std::memcmp(r->second.snapshot->data(), a, 100), 0);
    EXPECT_STREQ(shadow_state_name(r->second), "CPU only");
    EXPECT_EQ(find_shadow_at(a + 1), nullptr);
    EXPECT_TRUE(range_has_compute_writes(a + 99, 1));
}

TEST_F(DestinationShadows, ReadsGoThroughOneCoveringShadowOrNowhere) {
    uint8_t* a = g_guest + 0x2000;
    EXPECT_EQ(cpu_readable_bytes(a, 16), a); // no shadow: the guest's own
    uint8_t* left = open(a, 64);
    open(a + 64, 64);
    left[10] = 0x99;
    EXPECT_EQ(cpu_readable_bytes(a + 8, 16), left + 8);
    EXPECT_EQ(settled_range_bytes(a + 8, 16), left + 8);
    EXPECT_EQ(cpu_readable_bytes(a + 56, 16), nullptr); // straddles the two
    EXPECT_EQ(settled_range_bytes(a + 56, 16), nullptr);
    EXPECT_EQ(settled_range_bytes(nullptr, 16), nullptr);
    EXPECT_EQ(settled_range_bytes(a, 0), nullptr);

    // Read by the GPU: not for the CPU; written by it: not settled either.
    find_shadow_at(a)->second.gpu_reader = true;
    EXPECT_EQ(cpu_readable_bytes(a + 8, 16), nullptr);
    EXPECT_EQ(settled_range_bytes(a + 8, 16), left + 8);
    // The write covers bytes 0 to 15 and the read bytes 8 to 23, so a partial overlap is enough to
    // refuse the whole read.
    note_graphics_storage_write(a, 16);
    EXPECT_EQ(settled_range_bytes(a + 8, 16), nullptr);
    EXPECT_EQ(cpu_readable_bytes(a + 8, 16), nullptr);
}

TEST_F(DestinationShadows, OnlyAShadowStartingAtTheDestinationIsReused) {
    uint8_t* a = g_guest + 0x3000;
    uint8_t* first = open(a, 64);
    open(a + 64, 64);
    struct Case {
        const char* what;
        int64_t from;
        uint64_t n;
        bool claimed, reused;
    };
    // The larger claim would run 16 bytes into the second shadow. The last case touches neither
    // shadow, so it is granted with a null record.
    for (const Case c :
         {Case{"same start, smaller", 0, 48, true, true},
          Case{"same start, equal", 0, 64, true, true},
          Case{"same start, larger", 0, 80, false, false}, Case{"inside", 16, 16, false, false},
          Case{"over two", 32, 64, false, false}, Case{"elsewhere", 0x1000, 64, true, false}}) {
        ShadowRecord record = nullptr;
        EXPECT_EQ(claim_destination_range(a + c.from, c.n, record), c.claimed) << c.what;
        EXPECT_EQ(record != nullptr, c.reused) << c.what;
    }
    ShadowRecord record = nullptr;
    ASSERT_TRUE(claim_destination_range(a, 64, record));
    EXPECT_EQ(open_destination_shadow(a, 64, record), first);
    record->second.gpu_reader = true;
    // The claim granted just above is now refused, since the GPU may still be reading the old
    // bytes.
    EXPECT_FALSE(claim_destination_range(a, 64, record));
}

TEST_F(DestinationShadows, AnInstalledShadowTakesItsTailFromThePreviousBytes) {
    uint8_t* a = g_guest + 0x8000;
    ShadowRange value = make_destination_shadow(a, 96);
    ASSERT_NE(value.copy.host, nullptr);
    EXPECT_EQ(value.capacity, shadow_capacity(96));
    std::memset(value.copy.host, 0x77, 40); // what a kernel wrote
    uint8_t* copy = value.copy.host;
    install_destination_shadow(a, 40, std::move(value));
    ASSERT_NE(find_shadow_at(a), nullptr);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(copy[k], 0x77) << k;
    EXPECT_EQ(std::memcmp(copy + 40, a + 40, 56), 0);
    for (uint64_t k = 96; k < shadow_capacity(96); ++k) ASSERT_EQ(copy[k], 0) << k;
    // Only 40 bytes were written, yet byte 95 counts as written too: the mark spans the full 96
    // the shadow was made for.
    EXPECT_TRUE(range_has_compute_writes(a + 95, 1));
}

// Without a snapshot the region is copied, not compared: only what a kernel
// wrote goes back, and a guest write past it since survives.
TEST_F(DestinationShadows, WithoutASnapshotOnlyTheWrittenPrefixGoesBack) {
    uint8_t* a = g_guest + 0xA000;
    ShadowRange value = make_destination_shadow(a, 256);
    ASSERT_NE(value.copy.host, nullptr);
    ASSERT_FALSE(value.snapshot) << "VORELIN_PARALLEL107 is 1 in this run";
    std::memset(value.copy.host, 0x77, 64);
    install_destination_shadow(a, 64, std::move(value));
    // The shadow was made from the older value, 1001 mod 256 = 233, so copying back all 256 bytes
    // would lose this write.
    a[200] = 0x99; // the guest, after the shadow was made
    WriteBackRegions regions;
    collect_write_back_regions(regions);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].size, 64u);
    write_back_regions(regions);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(a[k], 0x77) << k;
    EXPECT_EQ(a[200], 0x99);
}

TEST_F(DestinationShadows, UploadRoomNeedsTheAsynchronousRing) {
    // The ring is set up below so that exactly need - 1 bytes remain for this submission, one too
    // few.
    const uint64_t need = 2 * shadow_capacity(1000) + 767;
    EXPECT_TRUE(upload_room_for_shadow(1000));
    // What the submit took leaves too little.
    host.ring.submit_start = host.ring.write - (host.ring.size - need) - 1;
    EXPECT_FALSE(upload_room_for_shadow(1000));
    nvn::set_upload_ring(nullptr, {});
    EXPECT_FALSE(upload_room_for_shadow(1));
}

} // namespace
} // namespace nx::nvn::replay
