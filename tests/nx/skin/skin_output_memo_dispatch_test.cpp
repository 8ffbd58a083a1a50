// The memo in the dispatch replay: what a skin or morph dispatch notes and
// records, and the morph's question before it runs, over a guest area the
// test's own pool maps and programs described by their bindings alone.
#include "nx/nvn/shader/shader_record.h"
#include "nx/skin/cpu_dispatch.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/skin_output_memo.h"
#include "nx/skin/write_back.h"
#include "tests/nx/skin/compute_written.h"
#include "tests/nx/skin/guest_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace nx::nvn::replay {
namespace {

alignas(4096) uint8_t g_guest[1 << 20];

// The GPU address that stands for g_guest[0]; the hooks report addresses from here, while the
// memo's records hold host addresses.
constexpr uint64_t kGpu = 0x4000000000ull;
// With the default bindings of 0x8000 bytes, slot 0 ends at 0x18000, slot 1 at 0x48000 and slot 2
// at 0x88000, so a write to one slot cannot disturb a record in another.
constexpr uint64_t kArgs = 0x0, kSlot0 = 0x10000, kSlot1 = 0x40000, kSlot2 = 0x80000;

// What the hooks report as bound. Tests change it between dispatches to shrink a binding or change
// the program; the program pointer is not owned.
struct Bound {
    uint64_t size[3] = {0x8000, 0x8000, 0x8000};
    const ShaderRecord* program = nullptr;
};
Bound g_bound;

SkinDispatchHooks test_hooks() {
    static_assert(kArgs == 0, "the window's arguments block is at its start");
    SkinDispatchHooks h = nx::test::skin::guest_window_hooks<g_guest, sizeof g_guest, kGpu>();
    // The size is looked up at each call, so a change to g_bound counts from the next dispatch. A
    // slot past the third gets an empty range.
    h.compute_storage = [](uint32_t slot) {
        const uint64_t at[3] = {kSlot0, kSlot1, kSlot2};
        return slot < 3 ? BufferRange{kGpu + at[slot], g_bound.size[slot]} : BufferRange{};
    };
    h.compute_program = [] { return g_bound.program; };
    return h;
}

// The game's key and binding layout: the uniform block at set 0 binding 4,
// storage slot s at set 1 binding s; the program writes the given slot.
ShaderRecord program(const char* key, uint32_t storage_slots, uint32_t written) {
    // The record carries no shader words: nothing here runs the program, and the replay has only
    // its key, bindings, written mask and group size to go by.
    ShaderRecord r;
    r.key = key;
    ShaderBinding u;
    u.set = 0, u.binding = 4, u.role = BindingKind::uniform_block, u.slot = 0;
    r.reflection.bindings.push_back(u);
    for (uint32_t s = 0; s < storage_slots; ++s) {
        ShaderBinding b;
        b.set = 1, b.binding = s, b.role = BindingKind::storage_buffer;
        b.slot = static_cast<int32_t>(s);
        r.reflection.bindings.push_back(b);
    }
    // One bit for the written slot: slot 2 gives 1 << 2 = 4.
    r.written_mask = uint64_t{1} << written;
    r.local_size[0] = 64;
    return r;
}

// The skin writes slot 2 in elements of 48 bytes. The first morph writes slot 1, which is also its
// input; the second takes its base from slot 0 and writes slot 2.
const ShaderRecord kTangentSkin = program("01c7cddd0aab2b5c", 3, 2);
const ShaderRecord kInPlaceMorph = program("9ae85fe23552c4e8", 2, 1);
const ShaderRecord kSeparateMorph = program("70053e80370597a3", 3, 2);

void set_count(uint32_t n) {
    std::memcpy(g_guest + kArgs, &n, 4);
}

// Drives the two halves of a dispatch directly, the question before it and the note after it, with
// no device. The outputs are whatever bytes the guest area or a test's shadow already holds.
class MemoDispatch : public ::testing::Test {
public:
    void SetUp() override {
        nx::test::clear_compute_written();
        reset_skin_output_memo();
        set_memo_switches_for_testing(1, true);
        g_bound = {};
        // The pattern repeats every 256 bytes, and 48 * k stays distinct modulo 256 for k below
        // 16, so the ten 48-byte elements used below start with different bytes and a key taken
        // from the wrong element shows.
        for (size_t i = 0; i < sizeof g_guest; ++i) g_guest[i] = static_cast<uint8_t>(i * 5 + 1);
        set_skin_dispatch_hooks(test_hooks());
    }
    void TearDown() override {
        nx::test::clear_compute_written();
        reset_skin_output_memo();
        set_skin_dispatch_hooks({});
    }
    static const std::vector<SkinOutputMemoRecord>& records() { return skin_output_memo().records; }
    static const void* host(uint64_t offset) { return g_guest + offset; }
    static uint64_t address(uint64_t offset) {
        return reinterpret_cast<uintptr_t>(g_guest + offset);
    }
    // A dispatch of the program as the replay makes it, its data replaced by
    // a fast path when asked.
    static void dispatch(const ShaderRecord& p, uint32_t x, bool substituted, bool written_args) {
        g_bound.program = &p;
        // This clears the marks of the dispatch before, so the substitution must be noted after it
        // and before the outputs are noted.
        begin_compute_dispatch();
        if (substituted) note_uniform_substitution_mark();
        note_dispatch_outputs(&p, x, written_args);
    }
};

TEST_F(MemoDispatch, ASubstitutedSkinRecordsItsOutputAndAPlainOneOnlyNotes) {
    set_count(10);
    dispatch(kTangentSkin, 1, false, false);
    EXPECT_TRUE(records().empty()) << "the game's own palette: nothing to remember";
    dispatch(kTangentSkin, 1, true, false);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].start, address(kSlot2));
    EXPECT_EQ(records()[0].count, 10u);
    EXPECT_EQ(records()[0].stride, 48u);
    // Ten keys of 12 bytes. The last one fills bytes 108 to 119 and must come from element 9, at 9
    // * 48 = 432 in the output.
    ASSERT_EQ(records()[0].keys.size(), 120u);
    EXPECT_EQ(std::vector<uint8_t>(records()[0].keys.begin() + 108, records()[0].keys.end()),
              std::vector<uint8_t>(g_guest + kSlot2 + 9 * 48, g_guest + kSlot2 + 9 * 48 + 12));
    EXPECT_TRUE(skin_output_memo_hit(host(kSlot2 + 9 * 48), 12));
    // The same skin again with the game's palette writes over it.
    dispatch(kTangentSkin, 1, false, false);
    // The unmarked skin adds no record, but its write is still noted. If it were not, the memo
    // would go on vouching for bytes that have been replaced.
    EXPECT_TRUE(records().empty());
}

TEST_F(MemoDispatch, AnInvalidExtentNotesTheWholeBindingAndRecordsNothing) {
    struct Case {
        const char* what;
        uint32_t count;
        bool written_args;
    } cases[] = {
        {"more elements than the binding holds", 1000, false},
        {"arguments that compute wrote", 10, true},
    };
    // 1000 elements of 48 bytes need 48000 bytes against a binding of 4800. The 16 groups allow
    // 1024 invocations, so it is the binding that refuses the count. In the other case 10 elements
    // would fit, but the count itself cannot be relied on.
    for (const Case& c : cases) {
        reset_skin_output_memo();
        g_bound.size[2] = 4800;
        // One old record lies inside the 4800 bytes and one past them, so what survives shows how
        // far the write was noted.
        add_memo_output(host(kSlot2 + 4000), 2, 16, g_guest + kSlot2 + 4000);
        add_memo_output(host(kSlot2 + 5000), 2, 16, g_guest + kSlot2 + 5000);
        set_count(c.count);
        dispatch(kTangentSkin, 16, true, c.written_args);
        ASSERT_EQ(records().size(), 1u) << c.what;
        EXPECT_EQ(records()[0].start, address(kSlot2 + 5000)) << c.what << ": past the binding";
    }
    // A valid extent notes only its own bytes.
    reset_skin_output_memo();
    add_memo_output(host(kSlot2 + 4000), 2, 16, g_guest + kSlot2 + 4000);
    // 10 * 48 = 480 bytes are noted, which leaves the record at 4000 alone; the new output is
    // appended after it.
    set_count(10);
    dispatch(kTangentSkin, 16, true, false);
    ASSERT_EQ(records().size(), 2u);
    EXPECT_EQ(records()[0].start, address(kSlot2 + 4000));
    EXPECT_EQ(records()[1].count, 10u);
}

TEST_F(MemoDispatch, AMorphOverAMemoisedOutputIsMarkedAndRecordsItsOwn) {
    add_memo_output(host(kSlot1), 10, 32, g_guest + kSlot1);
    set_count(10);
    g_bound.program = &kInPlaceMorph;
    begin_compute_dispatch();
    EXPECT_TRUE(skin_dispatch_marks().memo_hit);
    note_dispatch_outputs(&kInPlaceMorph, 1, false);
    ASSERT_EQ(records().size(), 1u);
    // The sequence goes up once when the record is added, once when the question finds it and once
    // when the morph records its output, which makes 3. A count of 1 would not tell the two
    // records apart.
    EXPECT_EQ(records()[0].version, 3u) << "a new record from the morph, not the skin's";

    // The morph's record stays in place, so each miss comes from the question. 11 elements need
    // 352 bytes, which the binding holds but the record does not; 10 need 320, which the record
    // holds but a binding of 300 does not.
    struct Case {
        const char* what;
        uint32_t count;
        uint64_t binding;
    } misses[] = {
        {"no elements", 0, 0x8000},
        {"more elements than the output", 11, 0x8000},
        {"more bytes than the binding", 10, 300},
    };
    for (const Case& c : misses) {
        set_count(c.count);
        g_bound.size[1] = c.binding;
        begin_compute_dispatch();
        EXPECT_FALSE(skin_dispatch_marks().memo_hit) << c.what;
    }
}

TEST_F(MemoDispatch, AMorphFromASeparateBaseAsksAboutItsBaseInSixteenByteElements) {
    // The stride is part of the question: a morph with a separate base asks for 16-byte elements
    // at slot 0, so the record is added with that stride.
    add_memo_output(host(kSlot0), 4, 16, g_guest + kSlot0);
    set_count(4);
    g_bound.program = &kSeparateMorph;
    begin_compute_dispatch();
    EXPECT_TRUE(skin_dispatch_marks().memo_hit);
    g_bound.program = &kInPlaceMorph; // asks about slot 1 instead
    begin_compute_dispatch();
    EXPECT_FALSE(skin_dispatch_marks().memo_hit);
    g_bound.program = &kTangentSkin;
    begin_compute_dispatch();
    EXPECT_FALSE(skin_dispatch_marks().memo_hit) << "skins ask nothing";
}

TEST_F(MemoDispatch, AnArgumentWordTheGpuMayWriteAsksNothing) {
    add_memo_output(host(kSlot1), 10, 32, g_guest + kSlot1);
    set_count(10);
    // Puts the count word under a shadow. While only the CPU has written it, its value is known
    // and the question can be asked.
    ASSERT_NO_FATAL_FAILURE(nx::test::insert_compute_written(host(kArgs), 16));
    g_bound.program = &kInPlaceMorph;
    begin_compute_dispatch();
    EXPECT_TRUE(skin_dispatch_marks().memo_hit) << "a CPU-written shadow is read";
    find_shadow_at(host(kArgs))->second.gpu_reader = true;
    find_shadow_at(host(kArgs))->second.gpu_writer = true;
    // A search would have moved the event count even when it found nothing, so an unchanged count
    // proves that the question was never put.
    const uint64_t events = skin_output_memo().events;
    begin_compute_dispatch();
    EXPECT_FALSE(skin_dispatch_marks().memo_hit);
    EXPECT_EQ(skin_output_memo().events, events) << "no query, no compaction";
}

TEST_F(MemoDispatch, AReplayedGuestWriteForgetsTheElementsItCovers) {
    add_memo_output(host(kSlot2), 4, 48, g_guest + kSlot2);
    // The four bytes fall in the first 12 of element 1, so the record splits into element 0 and
    // elements 2 and 3, and element 2, at 96, still answers.
    note_buffer_update(host(kSlot2 + 48), 4);
    ASSERT_EQ(records().size(), 2u);
    EXPECT_FALSE(skin_output_memo_hit(host(kSlot2 + 48), 12));
    EXPECT_TRUE(skin_output_memo_hit(host(kSlot2 + 96), 12));
}

// Every road a region takes to guest memory confirms the outputs it carries:
// at submit, in the background at its finish, and after the fence.
TEST_F(MemoDispatch, EveryWriteBackPathConfirmsTheOutputsItCarries) {
    // Each entry takes the same collected regions to guest memory by its own route; the checks
    // after it are shared.
    struct Case {
        const char* what;
        void (*write)(WriteBackRegions& regions);
    } cases[] = {
        {"at submit", [](WriteBackRegions& r) { write_back_regions(r); }},
        {"in the background",
         [](WriteBackRegions& r) {
             // The finish must come before the checks, since until then the copy may not have been
             // made.
             start_async_write_backs(r, 7);
             finish_async_write_backs();
         }},
        {"after the fence",
         [](WriteBackRegions& r) {
             for (const WriteBackRegion& region : r) write_back_traced_region(region);
         }},
    };
    for (const Case& c : cases) {
        reset_skin_output_memo();
        // What the CPU computed, waiting in its shadow; the guest still holds
        // the old bytes.
        std::vector<uint8_t> shadow(g_guest + kSlot2, g_guest + kSlot2 + 480);
        // Every byte now differs from the guest's, so a route that confirmed without copying would
        // fail the comparison. The shadow is rebuilt from the guest for each case, so this holds
        // again after an earlier case has written there.
        for (uint8_t& b : shadow) b ^= 0x3c;
        // Recorded at the guest address with keys from the shadow, as a CPU dispatch leaves it
        // before its write-back.
        add_memo_output(host(kSlot2), 10, 48, shadow.data());
        WriteBackRegion region;
        // The region only points at the vector, which therefore has to live until the route has
        // finished.
        region.source = shadow.data();
        region.guest = address(kSlot2);
        region.size = shadow.size();
        region.host_ready = 1;
        queue_write_back_region(region);
        WriteBackRegions regions;
        // Location is checked before the write, because a record whose location does not match the
        // region's source would stay pending.
        collect_write_back_regions(regions);
        ASSERT_EQ(records().size(), 1u) << c.what;
        EXPECT_EQ(records()[0].shadow_location, reinterpret_cast<uintptr_t>(shadow.data()))
            << c.what;
        c.write(regions);
        EXPECT_EQ(std::memcmp(g_guest + kSlot2, shadow.data(), shadow.size()), 0) << c.what;
        ASSERT_EQ(records().size(), 1u) << c.what;
        EXPECT_EQ(records()[0].pending, 0) << c.what;
        reset_for_submit();
        EXPECT_TRUE(skin_output_memo_hit(host(kSlot2 + 48), 12)) << c.what;
    }
}

} // namespace
} // namespace nx::nvn::replay
