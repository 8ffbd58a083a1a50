/*
 * Checks the text that names the player's progress in the window caption, against a fake game
 * memory built at the addresses the probes read. GuestFixture maps two fixed ranges, and its
 * builder methods write chains of pointers from global roots to zeroed objects. The tests read
 * these through process_reader, or through MovingReader, which alters a word between two reads.
 * One matching chain gives a name; a broken, moved or ambiguous one gives empty text. The last
 * tests cover the caption put around that name and its timing.
 */
#include "nx/plat/caption.h"
#include "nx/settings/settings.h"
#include "tests/nx/plat/plat_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace nx::plat {
namespace {

// The game's globals live at fixed addresses of its main module: the fixture
// commits those pages and builds the object chains the probes follow.
constexpr uint64_t kCodePage = 0x7000000000;
constexpr uint64_t kGlobals = 0x7000CC9000;

constexpr uint64_t kStageRoot = 0x7000CCADF0;
constexpr uint64_t kStageState = 0x7000CCA5D8;
constexpr uint64_t kHubRoot = 0x7000CCA2C8;
constexpr uint64_t kLandingRoot = 0x7000CCA408;
constexpr uint64_t kLandingClass = 0x7000CCA310;
constexpr uint64_t kDayRoot = 0x7000CC9F60;

// The type of value decides how many bytes are written: 4 for a uint32_t, 8 for a pointer. Pointer
// slots therefore need an explicit uint64_t(0), since a plain 0 would clear only the low half.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

class GuestFixture {
public:
    GuestFixture() {
        code_ = VirtualAlloc(reinterpret_cast<void*>(kCodePage), 0x3000, MEM_RESERVE | MEM_COMMIT,
                             PAGE_READWRITE);
        // Reservations begin on a 64 KB boundary, so asking for 0x7000CC9000 gives a block
        // starting at 0x7000CC0000. The destructor must release this returned pointer, because
        // MEM_RELEASE takes the base of the reservation.
        globals_ = VirtualAlloc(reinterpret_cast<void*>(kGlobals), 0x3000, MEM_RESERVE | MEM_COMMIT,
                                PAGE_READWRITE);
    }
    ~GuestFixture() {
        if (code_) VirtualFree(code_, 0, MEM_RELEASE);
        if (globals_) VirtualFree(globals_, 0, MEM_RELEASE);
    }
    bool ready() const { return code_ && globals_; }

    // A heap object of the game, zeroed.
    uint64_t object(size_t size = 0x800) {
        // Growing objects_ moves the inner vectors but keeps their buffers, so addresses already
        // written into a chain stay valid.
        objects_.emplace_back(size / 8 + 1, 0);
        return reinterpret_cast<uint64_t>(objects_.back().data());
    }

    // One chain ends at v, which carries two fixed words, the other at q2, which holds the
    // numbers. Calling it again builds fresh objects and repoints both roots, which also mends a
    // chain a test has broken.
    void stage(uint32_t stage, uint32_t floor) {
        const uint64_t v = kCodePage + 0x1000;
        const uint64_t o = object(), p = object();
        put(kStageRoot, p);
        put(p, o);
        put(o, v);
        put(v + 0x60, uint64_t(0x70001BF390));
        put(v + 0x140, uint64_t(0x7000151FB0));
        const uint64_t q0 = object(), q1 = object(), q2 = object();
        put(kStageState, q0);
        put(q0, q1);
        put(q1 + 0x668, q2);
        put(q2, kCodePage + 0x1100);
        put(q2 + 0x18, stage);
        put(q2 + 0x1C, floor);
        stage_state_ = q2;
    }

    void hub() {
        const uint64_t s = object(), o = object();
        put(kHubRoot, s);
        put(s, o);
        put(o + 0x80, uint64_t(0x70009F74B0));
        put(o + 0x270, uint64_t(0x70009F7090));
        put(o + 0x290, uint64_t(0x70009F70D8));
    }

    // No fixed number is used here: the word at o + 0x30 is the address stored at kLandingClass
    // plus 0x10.
    void landing() {
        const uint64_t s = object(), o = object(), c = kCodePage + 0x2000;
        put(kLandingRoot, s);
        put(s, o);
        put(kLandingClass, c);
        put(o + 0x30, c + 0x10);
    }

    void day(uint32_t day) {
        const uint64_t d0 = object(), d1 = object(0xA000);
        put(kDayRoot, d0);
        put(d0, d1);
        put(d1 + 0x9B60, day);
    }

    uint64_t stage_state() const { return stage_state_; }

private:
    void* code_ = nullptr;
    void* globals_ = nullptr;
    std::vector<std::vector<uint64_t>> objects_;
    uint64_t stage_state_ = 0;
};

class CaptionProbes : public ::testing::Test {
protected:
    // A fatal failure here keeps gtest from running the test body, which would otherwise write to
    // unmapped pages.
    void SetUp() override { ASSERT_TRUE(fixture_.ready()) << "fixed guest pages unavailable"; }
    GuestFixture fixture_;
};

TEST_F(CaptionProbes, ExactlyOneMatchingProbeNamesTheProgress) {
    EXPECT_EQ(progress_text(process_reader()), "");
    fixture_.stage(3, 7);
    EXPECT_EQ(progress_text(process_reader()), "Stage 3 / Floor 7");
    fixture_.hub();
    EXPECT_EQ(progress_text(process_reader()), "") << "stage and hub both match";
    put(kStageRoot, uint64_t(0));
    EXPECT_EQ(progress_text(process_reader()), "Brindlemoor");
    fixture_.day(4);
    EXPECT_EQ(progress_text(process_reader()), "Brindlemoor - Day 4");
    fixture_.day(15);
    EXPECT_EQ(progress_text(process_reader()), "Brindlemoor") << "day out of range";
    put(kHubRoot, uint64_t(0));
    fixture_.landing();
    fixture_.day(14);
    EXPECT_EQ(progress_text(process_reader()), "Landing - Day 14");
}

TEST_F(CaptionProbes, StageAndFloorOutOfRangeMatchNothing) {
    // Each row puts one number just outside its range: stage 0 or 11, floor 0 or 17. The pair 10
    // and 16 below shows that the upper limits themselves are accepted.
    for (auto [stage, floor] : {std::pair{0u, 7u}, {11u, 7u}, {3u, 0u}, {3u, 17u}}) {
        fixture_.stage(stage, floor);
        EXPECT_EQ(progress_text(process_reader()), "") << stage << " / " << floor;
    }
    fixture_.stage(10, 16);
    EXPECT_EQ(progress_text(process_reader()), "Stage 10 / Floor 16");
}

TEST_F(CaptionProbes, UnmappedOrMisalignedPointersGiveNoProgressAndNoFault) {
    fixture_.stage(3, 7);
    put(kStageRoot, uint64_t(0x6000000000)); // valid-looking, nothing mapped there
    EXPECT_EQ(progress_text(process_reader()), "");
    fixture_.stage(3, 7);
    put(kStageRoot, uint64_t(0x7fffffffeff8)); // the chain ends past the user range
    EXPECT_EQ(progress_text(process_reader()), "");
    fixture_.stage(3, 7);
    uint64_t p = 0;
    std::memcpy(&p, reinterpret_cast<void*>(kStageRoot), 8);
    // Still inside a live object, but no longer on a multiple of 8.
    put(kStageRoot, p + 4);
    EXPECT_EQ(progress_text(process_reader()), "");
}

// Changes one word the first time the probe reads it back, as a guest thread
// would between the chain and the re-check.
class MovingReader final : public GuestReader {
public:
    MovingReader(uint64_t address, uint64_t new_value) : address_(address), new_value_(new_value) {}
    bool read(uint64_t address, void* out, size_t size) override {
        if (!process_reader().read(address, out, size)) return false;
        // The change comes after the value has been copied out, so the first read returns the old
        // word and a second one the new. Reads of other addresses are not counted.
        if (address == address_ && ++reads_ == 1) put(address_, new_value_);
        return true;
    }

private:
    uint64_t address_;
    uint64_t new_value_;
    int reads_ = 0;
};

TEST_F(CaptionProbes, APointerThatMovesBeforeTheRecheckGivesNoProgress) {
    fixture_.stage(3, 7);
    MovingReader moving(kStageState, fixture_.object());
    EXPECT_EQ(progress_text(moving), "");
    // Floor changed after the re-check: the final read-back catches it.
    fixture_.stage(3, 7);
    // Every stage() call makes a new state object, so its address is taken after the call. The
    // write is 8 bytes wide and also covers the zero word after the floor.
    MovingReader floor(fixture_.stage_state() + 0x1C, 0);
    EXPECT_EQ(progress_text(floor), "");
}

TEST_F(CaptionProbes, TheTwentyFifthPointerReadFailsTheProbe) {
    ProbeReader reader(process_reader());
    for (int i = 0; i < ProbeReader::kMaxRecorded; ++i) reader.read64(kStageRoot);
    EXPECT_TRUE(reader.ok());
    EXPECT_TRUE(reader.recheck());
    // No chain was built, so the root holds 0 and a good read would return 0 as well; ok() is what
    // shows the failure.
    EXPECT_EQ(reader.read64(kStageRoot), 0u);
    EXPECT_FALSE(reader.ok());
    EXPECT_FALSE(reader.recheck());
}

TEST(Caption, Format) {
    EXPECT_EQ(caption_text("Stage 3 / Floor 7", 59.94, 60),
              L"Vorelin Solvane  -  Stage 3 / Floor 7  -  59.9 FPS  -  Cap 60");
    EXPECT_EQ(caption_text("", 0.0, 0), L"Vorelin Solvane  -  0.0 FPS  -  Cap Unlimited");
    // Uncut, this would be 443 characters.
    EXPECT_EQ(caption_text(std::string(400, 'x'), 1.0, 30).size(), 255u);
}

TEST_F(CaptionProbes, TheCaptionShowsFromTheSecondTickOn) {
    testing::use_test_clock();
    testing::apply_in_memory(nx::settings::Settings{});
    fixture_.stage(3, 7);
    EXPECT_EQ(caption_tick(), L"");
    testing::advance_ms(1000);
    EXPECT_EQ(caption_tick(), L"Vorelin Solvane  -  Stage 3 / Floor 7  -  0.0 FPS  -  Cap 60");
    EXPECT_EQ(caption_tick(), L"") << "the clock has not moved";
}

} // namespace
} // namespace nx::plat
