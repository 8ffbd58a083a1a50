/*
 * Checks that a 64-byte matrix recorded at a guest address can be followed through the constant
 * upload of its transpose to the range a draw binds. The usual path is to record the matrix, arm a
 * capture with a copy of the record, upload the transposed bytes at a buffer offset, bind the
 * buffer at a base address, and match base plus offset. The registry keeps the records, the
 * pending uploads and the bound uploads, while the capture carries the armed record and the draw
 * binding from one call to the next. The other tests break one link of that path, fill a container
 * to its cap, or probe the edges of range overlap. Two global sets make reads and currency checks
 * fail on demand, and SetUp empties them.
 */
#include "nx/fast/instance_registry.h"

#include "tests/support/fixed_guest_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

using nx::fast::InstanceCapture;
using nx::fast::InstanceDescription;
using nx::fast::InstanceIdentityHeader;
using nx::fast::InstanceUploadRegistry;
using nx::fast::PuzzleDrawRecord;

// These addresses are cast straight to pointers, so the fixture's pages must be mapped at exactly
// this place. Each half is 0x40000 bytes, room for 4096 matrices, and the cap tests write or read
// 64 * kInstanceMapCap bytes from the start of a half.
constexpr uint64_t kGuest = 0x7104000000;
constexpr uint64_t kGuestSize = 0x80000;
constexpr uint64_t kMatrices = kGuest;          // matrices the game computes
constexpr uint64_t kUploads = kGuest + 0x40000; // constant blocks it uploads them into
constexpr uint64_t kBuffer = 0x7200001000;      // a buffer object (never read)

// Holds start addresses only: a read is refused when it begins exactly at an entry, not when it
// merely covers one.
std::set<uint64_t> refused_reads;
std::set<uint64_t> stale_objects;

// Copies directly from the guest address, so a source that is not refused has to lie inside the
// mapped pages.
bool test_read(uint64_t source, void* destination, uint64_t length) {
    if (refused_reads.count(source)) return false;
    std::memcpy(destination, reinterpret_cast<const void*>(source), length);
    return true;
}
// Keyed by the record's object, so a test can make one object stale while records of others stay
// current.
bool test_check(const InstanceDescription& record) {
    return !stale_objects.count(record.object);
}

// Element (r, c) has the value base + r * 4 + c, which makes all sixteen differ and a transpose
// detectable. With base 100 the second float in memory is 101 as written plainly and 104 when
// transposed.
void write_matrix(uint64_t address, float base, bool transposed = false) {
    float m[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[transposed ? c * 4 + r : r * 4 + c] = base + static_cast<float>(r * 4 + c);
    std::memcpy(reinterpret_cast<void*>(address), m, sizeof m);
}

// Fills in each field that the registry requires to be nonzero, so a refusal test can spoil one at
// a time. matrix_array stays kMatrices even when a test records the matrix elsewhere, which the
// registry accepts.
InstanceIdentityHeader header_for(uint64_t object) {
    InstanceIdentityHeader h{};
    h.id = object ^ 0x5a;
    h.guest_object = object;
    h.sub_object = object + 448;
    h.owner_word = 0x7000aa0000;
    h.matrix_array = kMatrices;
    h.instance_group = 0x7000bb0000;
    h.member_array = 0x7000cc0000;
    h.pacing_word = 0x0000000780000000;
    h.member_count = 2;
    return h;
}

// The defaults are an acceptable record once kind and variant are. The object in here differs from
// the one tests pass to record_puzzle_instance, so a stored object shows which of the two was
// taken.
PuzzleDrawRecord puzzle_record(uint32_t kind, uint32_t variant, uint64_t model = 0x7000dd0000) {
    PuzzleDrawRecord p{};
    p.set = 1;
    p.object = 0x7000de0000;
    p.sequence = 7;
    p.model = model;
    p.kind = kind;
    p.variant = variant;
    return p;
}

// Members are public because the spoil lambdas in one test call record through an
// InstanceRegistryTest reference, which protected access from the derived test class would not
// allow.
class InstanceRegistryTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(pages.ok());
        std::memset(reinterpret_cast<void*>(kGuest), 0, kGuestSize);
        refused_reads.clear();
        stale_objects.clear();
    }

    // A background instance whose matrix sits at slot's 64 bytes.
    uint64_t record(int slot, uint64_t object = 0x7000f00000) {
        // Slot 1, for example, gives address kMatrices + 64, a matrix with base 200 and object
        // 0x7000f00001, so slots differ in address, bytes and object.
        const uint64_t address = kMatrices + 64 * static_cast<uint64_t>(slot);
        write_matrix(address, 100.0f * static_cast<float>(slot + 1));
        // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(reg.record_background_instance(header_for(object + slot), address, test_read));
        return address;
    }
    // What the handlers do when the game loads a recorded matrix for a draw.
    void arm(InstanceCapture& c, uint64_t matrix_address) {
        // The capture takes a copy, so later changes in the registry do not reach it and can leave
        // it out of date. at() throws if no record starts at this address.
        c.armed_record = reg.records().at(matrix_address);
        c.arming_generation = reg.generation();
        c.armed = 1;
    }
    // Arms, writes the transposed matrix at the upload address and uploads it.
    void upload(InstanceCapture& c, int slot, uint64_t upload_address, uint64_t offset,
                uint64_t buffer = kBuffer) {
        const uint64_t matrix = kMatrices + 64 * static_cast<uint64_t>(slot);
        arm(c, matrix);
        // The bytes have to be in place before the next call, which reads them from upload_address
        // to compare them with the armed matrix.
        write_matrix(upload_address, 100.0f * static_cast<float>(slot + 1), true);
        reg.record_constant_upload(c, upload_address, buffer, offset, test_read, test_check);
    }
    bool match(const InstanceCapture& c, uint64_t address, InstanceDescription* out = nullptr) {
        InstanceDescription d;
        const bool matched = reg.match_bound_range(c, address, 64, d, test_read, test_check);
        // The description is handed out whether or not the range matched.
        if (out) *out = d;
        return matched;
    }

    nx::test::FixedGuestPages pages{kGuest, kGuestSize};
    InstanceUploadRegistry reg;
    InstanceCapture cap{};
};

TEST_F(InstanceRegistryTest, TransposedUploadIsBoundAndMatchedWithItsDescription) {
    const uint64_t matrix = record(0);
    // The upload lands at offset 0x200 and the bind below puts the buffer at 0x10000, so the draw
    // sees the matrix at 0x10200.
    upload(cap, 0, kUploads, 0x200);
    EXPECT_TRUE(cap.last_upload_matched);
    // An upload uses up the arming, so a second upload without a new arm cannot match. The cap
    // tests rely on this for their unarmed uploads.
    EXPECT_FALSE(cap.armed);
    reg.bind_uploads(cap, kBuffer, 0x10000, test_read, test_check);

    InstanceDescription d;
    ASSERT_TRUE(match(cap, 0x10200, &d));
    EXPECT_EQ(d.identity.guest_object, 0x7000f00000u);
    EXPECT_EQ(d.object, 0x7000f00000u);
    EXPECT_EQ(d.sequence, reg.records().at(matrix).body.sequence);
    EXPECT_EQ(d.bound_address, 0x10200u);
    EXPECT_EQ(d.bound_size, 64u);
    // The description carries the bytes as uploaded, that is the transposed matrix, not the
    // recorded one.
    EXPECT_EQ(std::memcmp(d.matrix, reinterpret_cast<const void*>(kUploads), 64), 0);
    EXPECT_EQ(reg.pending().count(kBuffer), 0u) << "a drawn buffer's uploads are not pending";
    EXPECT_EQ(reg.spare_entries(), 1u);

    // The bound range must agree exactly: half its size at the right address fails, and so does
    // the full size one byte further on.
    EXPECT_FALSE(reg.match_bound_range(cap, 0x10200, 32, d, test_read, test_check));
    EXPECT_FALSE(match(cap, 0x10201));
}

TEST_F(InstanceRegistryTest, UploadOfTheMatrixItselfIsUnmatched) {
    const uint64_t matrix = record(0);
    arm(cap, matrix);
    write_matrix(kUploads, 100.0f); // not transposed
    reg.record_constant_upload(cap, kUploads, kBuffer, 0x200, test_read, test_check);
    EXPECT_FALSE(cap.last_upload_matched);
    // An unmatched upload is still queued for its buffer; it is the bind that leaves it out of the
    // bound uploads.
    ASSERT_EQ(reg.pending().at(kBuffer).size(), 1u);
    EXPECT_FALSE(reg.pending().at(kBuffer)[0].matched);
    EXPECT_EQ(cap.last_upload.object, 0x7000f00000u) << "a current record is still described";
    reg.bind_uploads(cap, kBuffer, 0x10000, test_read, test_check);
    EXPECT_TRUE(reg.bound().empty());
}

// Each case starts from a state that would match and spoils one condition between the arm and the
// upload.
TEST_F(InstanceRegistryTest, UnmatchedWhenTheArmedRecordIsNotCurrent) {
    struct Case {
        const char* name;
        void (*spoil)(InstanceRegistryTest&, InstanceCapture&);
    };
    // In the "record replaced" case the same object, address and bytes are recorded again, yet the
    // armed copy no longer counts. Equal identity and contents are therefore not enough to be
    // current.
    const Case cases[] = {
        {"not armed", [](InstanceRegistryTest&, InstanceCapture& c) { c.armed = 0; }},
        {"earlier generation",
         [](InstanceRegistryTest&, InstanceCapture& c) { c.arming_generation -= 1; }},
        {"record replaced",
         [](InstanceRegistryTest& t, InstanceCapture&) { t.record(0, 0x7000f00000); }},
        {"check refuses",
         [](InstanceRegistryTest&, InstanceCapture&) { stale_objects.insert(0x7000f00000); }},
        {"upload read refused",
         [](InstanceRegistryTest&, InstanceCapture&) { refused_reads.insert(kUploads); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The last two cases leave entries in the global sets, so each pass clears them again, and
        // the fresh registry below keeps matched indexes from carrying over.
        SetUp();
        reg = InstanceUploadRegistry{};
        InstanceCapture c{};
        const uint64_t matrix = record(0);
        arm(c, matrix);
        write_matrix(kUploads, 100.0f, true);
        k.spoil(*this, c);
        reg.record_constant_upload(c, kUploads, kBuffer, 0x200, test_read, test_check);
        EXPECT_FALSE(c.last_upload_matched);
        EXPECT_TRUE(reg.matched_indexes().empty());
    }
}

TEST_F(InstanceRegistryTest, SecondUploadToTheSameBytesClearsTheFirstMatch) {
    record(0);
    upload(cap, 0, kUploads, 0x200);
    // Both uploads read the same guest bytes at kUploads but go to different buffer offsets. The
    // source address can vouch for one upload at a time, so the later one takes the match.
    upload(cap, 0, kUploads, 0x400);
    // Entries are in order of upload. This reference is good only until bind_uploads, which
    // removes the buffer's pending entry.
    const auto& pending = reg.pending().at(kBuffer);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_FALSE(pending[0].matched);
    EXPECT_TRUE(pending[1].matched);
    reg.bind_uploads(cap, kBuffer, 0x10000, test_read, test_check);
    EXPECT_FALSE(match(cap, 0x10200));
    EXPECT_TRUE(match(cap, 0x10400));
    EXPECT_EQ(reg.bound().size(), 1u);
}

TEST_F(InstanceRegistryTest, UploadOverBoundBytesForgetsTheBoundUpload) {
    record(0);
    record(1);
    upload(cap, 0, kUploads, 0x200);
    reg.bind_uploads(cap, kBuffer, 0x10000, test_read, test_check);
    ASSERT_TRUE(match(cap, 0x10200));
    // Same buffer offset, other upload address: the bound range is rewritten.
    upload(cap, 1, kUploads + 0x1000, 0x200 + 63);
    // The second upload starts at 0x23f, the last byte of the bound range 0x200 to 0x23f, so a
    // single shared byte is enough. Both lookup indexes have to lose the entry together with the
    // bound list.
    EXPECT_TRUE(reg.bound().empty());
    EXPECT_TRUE(reg.bound_by_offset().empty());
    EXPECT_TRUE(reg.bound_by_address().empty());
}

TEST_F(InstanceRegistryTest, DrawAtOffsetZeroBindsNothingAndEmptiesTheBoundUploads) {
    record(0);
    record(1);
    // Bound through another buffer, so that there is something to lose when kBuffer is drawn at
    // offset zero.
    upload(cap, 0, kUploads, 0x200, kBuffer + 0x100);
    reg.bind_uploads(cap, kBuffer + 0x100, 0x10000, test_read, test_check);
    ASSERT_EQ(reg.bound().size(), 1u);
    upload(cap, 1, kUploads + 0x1000, 0x200);
    const uint64_t generation = reg.generation();
    reg.bind_uploads(cap, kBuffer, 0, test_read, test_check);
    EXPECT_TRUE(reg.bound().empty());
    EXPECT_FALSE(cap.draw_valid);
    // Only the bound uploads and the draw binding are dropped; without a new generation, captures
    // armed earlier stay usable.
    EXPECT_EQ(reg.generation(), generation);
}

TEST_F(InstanceRegistryTest, MatchRefusesOtherDrawsGenerationsAndRewrittenBytes) {
    record(0);
    record(1);
    upload(cap, 0, kUploads, 0x200);
    reg.bind_uploads(cap, kBuffer, 0x10000, test_read, test_check);
    ASSERT_TRUE(match(cap, 0x10200));

    // bind_uploads notes the draw's buffer and offset in the capture, and a match needs both to be
    // those of the bound upload. Each copy below changes one of them.
    InstanceCapture other = cap;
    other.draw_offset = 0x20000;
    EXPECT_FALSE(match(other, 0x10200)) << "another draw offset";
    other = cap;
    other.draw_buffer = kBuffer + 0x40;
    EXPECT_FALSE(match(other, 0x10200)) << "another draw buffer";

    stale_objects.insert(0x7000f00000);
    EXPECT_FALSE(match(cap, 0x10200)) << "record no longer current";
    stale_objects.clear();

    refused_reads.insert(kUploads);
    EXPECT_FALSE(match(cap, 0x10200)) << "upload bytes unreadable";
    refused_reads.clear();

    // Every match reads the upload address again and compares. Base 7 in place of 100 refuses the
    // range, and restoring the bytes makes it match once more, because a refusal erases nothing.
    write_matrix(kUploads, 7.0f, true);
    EXPECT_FALSE(match(cap, 0x10200)) << "upload address rewritten";
    EXPECT_EQ(reg.bound().size(), 1u) << "nothing erased it yet";
    write_matrix(kUploads, 100.0f, true);
    EXPECT_TRUE(match(cap, 0x10200));

    // A reset of the upload side outdates the capture's draw binding even
    // when the same range is bound again in the new generation.
    InstanceCapture stale = cap;
    // The steps after this rebuild the same range at 0x10200, so the generation is what separates
    // the stale capture from the current one.
    reg.clear_all();
    record(0);
    upload(cap, 0, kUploads, 0x200);
    reg.bind_uploads(cap, kBuffer, 0x10000, test_read, test_check);
    EXPECT_TRUE(match(cap, 0x10200));
    EXPECT_FALSE(match(stale, 0x10200)) << "earlier generation";
}

// Kind 9 is taken with variant 0, kind 1 with variant 9 or 12; the remaining cases each break one
// requirement.
TEST_F(InstanceRegistryTest, PuzzleKindsAndRefusals) {
    struct Case {
        const char* name;
        PuzzleDrawRecord record;
        uint64_t object;
        bool stored;
    };
    PuzzleDrawRecord unset = puzzle_record(9, 0);
    unset.set = 0;
    PuzzleDrawRecord unsequenced = puzzle_record(9, 0);
    unsequenced.sequence = 0;
    const Case cases[] = {
        {"kind 9", puzzle_record(9, 0), 0x7000e00000, true},
        {"kind 1 variant 9", puzzle_record(1, 9), 0x7000e00000, true},
        {"kind 1 variant 12", puzzle_record(1, 12), 0x7000e00000, true},
        {"kind 12", puzzle_record(12, 0), 0x7000e00000, false},
        {"kind 1 variant 3", puzzle_record(1, 3), 0x7000e00000, false},
        {"not set", unset, 0x7000e00000, false},
        {"sequence 0", unsequenced, 0x7000e00000, false},
        {"object 0", puzzle_record(9, 0), 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reg = InstanceUploadRegistry{};
        const uint64_t matrix = record(1); // a neighbour the puzzle range overlaps
        // The neighbour covers offsets 64 to 127 and the puzzle matrix 96 to 159, so they share 32
        // bytes. The neighbour's record describes bytes that are now overwritten, and it has to go
        // even if the puzzle is refused.
        write_matrix(matrix + 32, 5.0f);
        EXPECT_EQ(reg.record_puzzle_instance(&k.record, k.object, matrix + 32, test_read),
                  k.stored);
        EXPECT_EQ(reg.records().count(matrix), 0u) << "overlapping record erased either way";
        ASSERT_EQ(reg.records().count(matrix + 32), k.stored ? 1u : 0u);
        if (k.stored) {
            const auto& stored = reg.records().at(matrix + 32).body;
            // An id of 0 marks a record as not being a background instance, since those are
            // refused when their id is 0.
            EXPECT_EQ(stored.identity.id, 0u);
            EXPECT_EQ(stored.puzzle.model, k.record.model);
            EXPECT_EQ(stored.object, k.object);
        }
    }
    EXPECT_FALSE(reg.record_puzzle_instance(nullptr, 0x7000e00000, kMatrices, test_read));
    refused_reads.insert(kMatrices);
    const PuzzleDrawRecord good = puzzle_record(9, 0);
    EXPECT_FALSE(reg.record_puzzle_instance(&good, 0x7000e00000, kMatrices, test_read));
}

TEST_F(InstanceRegistryTest, BackgroundHeaderRefusals) {
    using Field = uint64_t InstanceIdentityHeader::*;
    for (Field f :
         {&InstanceIdentityHeader::id, &InstanceIdentityHeader::sub_object,
          &InstanceIdentityHeader::owner_word, &InstanceIdentityHeader::matrix_array,
          &InstanceIdentityHeader::instance_group, &InstanceIdentityHeader::member_array}) {
        // A fresh header on each pass keeps exactly one field zero at a time.
        InstanceIdentityHeader h = header_for(0x7000f00000);
        h.*f = 0;
        EXPECT_FALSE(reg.record_background_instance(h, kMatrices, test_read));
    }
    // The member count is limited at both ends: 0 and 65 are refused, while the 2 from header_for
    // passes.
    for (uint32_t count : {0u, 65u}) {
        InstanceIdentityHeader h = header_for(0x7000f00000);
        h.member_count = count;
        EXPECT_FALSE(reg.record_background_instance(h, kMatrices, test_read)) << count;
    }
    InstanceIdentityHeader h = header_for(0x7000f00000);
    h.guest_object = 0; // not tested
    EXPECT_TRUE(reg.record_background_instance(h, kMatrices, test_read));
    // The eight refusals above used up no sequence number, so the first stored record gets 1.
    EXPECT_EQ(reg.record_sequence(), 1u);
}

TEST(InstanceRangeOverlap, Bounds) {
    using nx::fast::instance_range_overlaps;
    struct Case {
        uint64_t k, a, n;
        bool overlaps;
    };
    // k is the start of a 64-byte matrix and [a, a + n) the written range; they overlap when k +
    // 63 reaches a and k lies below the end. Near zero, a - 63 must not wrap. Near the top, a + 64
    // wraps to 61, yet a key just above a still overlaps and the low key 5 does not.
    const Case cases[] = {
        {1000 - 63, 1000, 64, true},
        {1000 - 64, 1000, 64, false},
        {1000 + 63, 1000, 64, true},
        {1000 + 64, 1000, 64, false},
        {1000, 1000, 0, false},
        {0, 10, 64, true},
        {0, 62, 64, true},
        {0, 63, 64, true},
        {0, 64, 64, false},
        {~uint64_t{0} - 1, ~uint64_t{0} - 2, 64, true},
        {5, ~uint64_t{0} - 2, 64, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(instance_range_overlaps(c.k, c.a, c.n), c.overlaps)
            << "k " << c.k << " a " << c.a << " n " << c.n;
    // The floor is the lowest key whose 64 bytes can reach the address: 100 - 63 is 37, and 10 is
    // clamped to 0 instead of wrapping.
    EXPECT_EQ(nx::fast::instance_overlap_floor(10), 0u);
    EXPECT_EQ(nx::fast::instance_overlap_floor(100), 37u);
}

TEST_F(InstanceRegistryTest, EraseRecordsOverlappingKeepsTheRangeEdges) {
    const uint64_t a = kMatrices + 0x1000;
    struct Case {
        uint64_t key;
        uint64_t length;
        bool erased;
    };
    // A key 63 bytes below a still touches its first byte and one 64 below does not. A key at a +
    // 10 lies just past a 10-byte range, and a length of 0 erases nothing even at the same
    // address.
    const Case cases[] = {
        {a - 63, 64, true},  {a - 64, 64, false}, {a + 63, 64, true},
        {a + 64, 64, false}, {a + 10, 10, false}, {a, 0, false},
    };
    for (const Case& c : cases) {
        reg = InstanceUploadRegistry{};
        write_matrix(c.key, 1.0f);
        ASSERT_TRUE(reg.record_background_instance(header_for(0x7000f00000), c.key, test_read));
        reg.erase_records_overlapping(a, c.length);
        EXPECT_EQ(reg.records().empty(), c.erased) << std::hex << c.key - a << " " << c.length;
    }
}

TEST_F(InstanceRegistryTest, UnplaceableUploadEmptiesTheRegistry) {
    struct Case {
        uint64_t address, buffer, offset;
    };
    // An upload cannot be placed with a zero address, a zero buffer, or an offset whose 64 bytes
    // run past the top of the number range: ~0 - 63 plus 64 wraps to 0.
    const Case cases[] = {
        {0, kBuffer, 0x200},
        {kUploads, 0, 0x200},
        {kUploads, kBuffer, ~uint64_t{0} - 63},
        {kUploads, kBuffer, ~uint64_t{0}},
    };
    for (const Case& k : cases) {
        reg = InstanceUploadRegistry{};
        record(0);
        record(1);
        upload(cap, 0, kUploads + 0x100, 0x200);
        reg.bind_uploads(cap, kBuffer, 0x10000, test_read, test_check);
        // Goes to a second buffer after the bind, so that records, pending and bound uploads are
        // all populated when the reset comes.
        upload(cap, 1, kUploads + 0x200, 0x400, kBuffer + 0x40);
        ASSERT_FALSE(reg.bound().empty());
        ASSERT_FALSE(reg.pending().empty());
        // Armed again so that the checks below can see the reset reach into the capture as well as
        // the registry.
        arm(cap, kMatrices);
        const uint64_t generation = reg.generation();
        reg.record_constant_upload(cap, k.address, k.buffer, k.offset, test_read, test_check);
        EXPECT_TRUE(reg.records().empty());
        EXPECT_TRUE(reg.pending().empty());
        EXPECT_TRUE(reg.bound().empty());
        EXPECT_TRUE(reg.pending_by_address().empty());
        EXPECT_TRUE(reg.bound_by_offset().empty());
        EXPECT_EQ(reg.generation(), generation + 1);
        EXPECT_FALSE(cap.armed);
        EXPECT_EQ(cap.arming_generation, 0u);
        EXPECT_EQ(cap.armed_record.matrix_address, 0u);
        EXPECT_FALSE(cap.draw_valid);
        EXPECT_EQ(cap.draw_buffer, 0u);
    }
    // ~0 - 64 plus 64 is exactly the largest value, without wrapping, so this upload is queued
    // although the unarmed capture cannot match it.
    reg.record_constant_upload(cap, kUploads, kBuffer, ~uint64_t{0} - 64, test_read, test_check);
    EXPECT_EQ(reg.pending().size(), 1u) << "the highest placeable offset";
}

TEST_F(InstanceRegistryTest, RecordCapEmptiesTheRecordsAlone) {
    record(0);
    upload(cap, 0, kUploads, 0x200);
    const uint64_t generation = reg.generation();
    // Starts at 1 because record(0) already holds the first slot, which brings the total to
    // exactly the cap. The later matrices are all zeros, which the registry accepts.
    for (uint64_t i = 1; i < nx::fast::kInstanceMapCap; ++i)
        ASSERT_TRUE(reg.record_background_instance(header_for(0x7000f00000), kMatrices + 64 * i,
                                                   test_read));
    ASSERT_EQ(reg.records().size(), nx::fast::kInstanceMapCap);
    // Lies apart from the recorded matrices, so it is the cap and not an overlap that removes
    // them. The new record is stored after the emptying, leaving one.
    write_matrix(kUploads + 0x8000, 1.0f);
    ASSERT_TRUE(
        reg.record_background_instance(header_for(0x7000f00000), kUploads + 0x8000, test_read));
    EXPECT_EQ(reg.records().size(), 1u);
    EXPECT_EQ(reg.pending().size(), 1u);
    EXPECT_EQ(reg.generation(), generation);
}

TEST_F(InstanceRegistryTest, PendingCapsResetTheUploadSide) {
    record(0);
    upload(cap, 0, kUploads, 0x200, kBuffer);
    reg.bind_uploads(cap, kBuffer, 0x10000, test_read, test_check);
    ASSERT_EQ(reg.bound().size(), 1u);
    const uint64_t generation = reg.generation();
    // Unarmed uploads to distinct buffers, away from the bound range.
    for (uint64_t i = 1; i <= nx::fast::kInstanceMapCap; ++i)
        reg.record_constant_upload(cap, kUploads + 0x1000, kBuffer + 64 * i, 0x4000, test_read,
                                   test_check);
    ASSERT_EQ(reg.pending().size(), nx::fast::kInstanceMapCap);
    ASSERT_EQ(reg.bound().size(), 1u);
    // One buffer more than the cap resets pending and bound uploads together and starts a new
    // generation; the upload itself is then queued alone.
    reg.record_constant_upload(cap, kUploads + 0x1000, 0x7300000000, 0x4000, test_read, test_check);
    EXPECT_EQ(reg.pending().size(), 1u);
    EXPECT_TRUE(reg.bound().empty());
    EXPECT_EQ(reg.generation(), generation + 1);

    // One buffer's array at its cap.
    for (uint64_t i = 1; i < nx::fast::kInstanceMapCap; ++i)
        reg.record_constant_upload(cap, kUploads + 0x1000, 0x7300000000, 0x4000 + 64 * i, test_read,
                                   test_check);
    // The same cap applies to the uploads of one buffer. The entry left by the reset plus cap - 1
    // more fill the array, and the next one causes the second reset.
    ASSERT_EQ(reg.pending().at(0x7300000000).size(), nx::fast::kInstanceMapCap);
    reg.record_constant_upload(cap, kUploads + 0x1000, 0x7300000000, 0x100000, test_read,
                               test_check);
    EXPECT_EQ(reg.pending().at(0x7300000000).size(), 1u);
    EXPECT_EQ(reg.generation(), generation + 2);
}

TEST_F(InstanceRegistryTest, BoundCapResetsTheBoundSideAlone) {
    record(0);
    const uint64_t n = nx::fast::kInstanceMapCap;
    // Each upload has its own source address and its own offset, since sharing either would clear
    // an earlier match and the count would fall short of the cap.
    for (uint64_t i = 0; i < n; ++i) upload(cap, 0, kUploads + 64 * i, 64 * i);
    // The base is 64 because a draw at 0 binds nothing.
    reg.bind_uploads(cap, kBuffer, 64, test_read, test_check);
    ASSERT_EQ(reg.bound().size(), n);
    EXPECT_EQ(reg.bound_by_address().size(), n);
    const uint64_t generation = reg.generation();
    upload(cap, 0, kMatrices + 0x20000, 0x10000000, kBuffer + 0x40); // overlaps no upload
    reg.bind_uploads(cap, kBuffer + 0x40, 64, test_read, test_check);
    // One entry beyond the cap empties the bound uploads before the new one is added. Pending
    // uploads are not reset, so the generation stays.
    EXPECT_EQ(reg.bound().size(), 1u);
    EXPECT_EQ(reg.generation(), generation);
    EXPECT_TRUE(match(cap, 0x10000040));
}

// Binding a buffer can leave its emptied entry as a spare. At most 32 are kept, so the 33rd bind
// adds none.
TEST_F(InstanceRegistryTest, SpareEntriesAreCappedAndSmall) {
    for (uint64_t i = 0; i < 33; ++i)
        reg.record_constant_upload(cap, kUploads, kBuffer + 64 * i, 0x200, test_read, test_check);
    for (uint64_t i = 0; i < 33; ++i)
        reg.bind_uploads(cap, kBuffer + 64 * i, 0x10000, test_read, test_check);
    EXPECT_EQ(reg.spare_entries(), 32u);
    EXPECT_TRUE(reg.pending().empty());

    InstanceUploadRegistry fresh;
    // An entry that held 257 uploads is too large to keep, while 256 is still accepted. The same
    // registry serves both halves because the first leaves the spare count at 0.
    for (uint64_t i = 0; i < 257; ++i)
        fresh.record_constant_upload(cap, kUploads, kBuffer, 64 * i, test_read, test_check);
    fresh.bind_uploads(cap, kBuffer, 0x10000, test_read, test_check);
    EXPECT_EQ(fresh.spare_entries(), 0u);
    for (uint64_t i = 0; i < 256; ++i)
        fresh.record_constant_upload(cap, kUploads, kBuffer, 64 * i, test_read, test_check);
    fresh.bind_uploads(cap, kBuffer, 0x10000, test_read, test_check);
    EXPECT_EQ(fresh.spare_entries(), 1u);
}

TEST_F(InstanceRegistryTest, ForgetObjectDropsOnlyThatPuzzleModel) {
    record(0);
    const PuzzleDrawRecord puzzle = puzzle_record(9, 0, 0x7000dd0000);
    write_matrix(kMatrices + 0x400, 3.0f);
    ASSERT_TRUE(reg.record_puzzle_instance(&puzzle, 0x7000e00000, kMatrices + 0x400, test_read));
    upload(cap, 0, kUploads, 0x200);
    arm(cap, kMatrices + 0x400);
    write_matrix(kUploads + 0x100, 3.0f, true);
    reg.record_constant_upload(cap, kUploads + 0x100, kBuffer, 0x300, test_read, test_check);
    ASSERT_TRUE(cap.last_upload_matched);
    reg.bind_uploads(cap, kBuffer, 0x10000, test_read, test_check);
    ASSERT_EQ(reg.bound().size(), 2u);

    // Background records must survive this too, so 0 cannot be treated as a model to compare with.
    reg.forget_object(0); // names no puzzle model
    EXPECT_EQ(reg.records().size(), 2u);
    // The argument is compared with the puzzle's model, not its object. The bound upload at
    // 0x10300 goes along with the record, while the background one at 0x10200 still matches.
    reg.forget_object(0x7000dd0000);
    EXPECT_EQ(reg.records().size(), 1u);
    EXPECT_EQ(reg.records().count(kMatrices), 1u);
    EXPECT_FALSE(match(cap, 0x10300));
    EXPECT_TRUE(match(cap, 0x10200));
    EXPECT_EQ(reg.bound_by_address().size(), 1u);
}

} // namespace
