// The puzzle-object registry against a puzzle stage in guest memory: what it
// keeps and refuses, the palette store and its tick window, the draw capture
// as the storage binds record it and the replay takes it, random hook steps
// against its invariants, many threads at once, and a process that ends
// while guest threads still run the hooks.
#include "tests/nx/fast/puzzle_scene.h"

#include "nx/core/process_exit.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/pace/clock.h"
#include "tests/support/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

namespace nx::test {
namespace {

using fast::puzzle_object_registry;
using fast::PuzzleDrawRecord;
using fast::PuzzlePaletteBlock;

// Writes exactly sizeof(T) bytes through memcpy, so the guest address needs no alignment. T sets
// the width, which is why callers spell it out: put<uint64_t>(x, 1) writes eight bytes, where a
// bare 1 would deduce int and leave the upper half of the word stale.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

// Holds copies, not pointers, so a test can still compare them after the capture is cleared. The
// two flags are separate because a rigid draw yields a record without a palette block, while an
// animated draw yields both.
struct Captured {
    bool record_set = false, block_set = false;
    PuzzleDrawRecord record{};
    PuzzlePaletteBlock block{};
};

// The skinning packet's capture as the binds would read it, then cleared.
// A palette capture's record is its block's; nothing an earlier packet left
// shows once cleared.
Captured capture(uint64_t packet, uint64_t palette) {
    Captured c;
    // The capture returns nothing here; its outcome is read back through the two accessors below,
    // where a null pointer means that part was not captured.
    fast::capture_puzzle_object_draw(packet, palette);
    const PuzzleDrawRecord* record = fast::read_puzzle_draw_record();
    const PuzzlePaletteBlock* block = fast::read_puzzle_draw_matrices();
    c.record_set = record != nullptr;
    c.block_set = block != nullptr;
    if (record) c.record = *record;
    if (block) {
        c.block = *block;
        EXPECT_EQ(record, &block->record) << "the record a palette capture hands out";
    }
    // Clearing comes after both copies, since the accessors' pointers answer null from here on.
    // The two checks that follow also keep one capture from passing for the next one's result.
    fast::clear_puzzle_draw_capture();
    EXPECT_EQ(fast::read_puzzle_draw_record(), nullptr);
    EXPECT_EQ(fast::read_puzzle_draw_matrices(), nullptr);
    return c;
}

// Gives each test its own scene in guest memory and an empty registry. The registry is one object
// shared by the whole process, so whatever a test leaves in it would show up in the counts of the
// next.
class PuzzleObjects : public ::testing::Test {
protected:
    // Starts from the state in which the hooks act: high rate on, tick 100, a fast frame. Tests
    // that need a refusal change one of these afterwards. The scene is asserted first because the
    // rest of a test writes through its addresses.
    void SetUp() override {
        ASSERT_TRUE(scene.ok());
        puzzle_object_registry().reset();
        set_high_rate(true);
        set_pacing(100, true);
    }
    // Consistency is checked before the reset, which would wipe the evidence. The reset runs while
    // the scene still exists, as fixture members are destroyed after TearDown.
    void TearDown() override {
        EXPECT_TRUE(puzzle_object_registry().check().consistent);
        puzzle_object_registry().reset();
    }
    size_t objects() { return puzzle_object_registry().check().objects; }
    size_t captures() { return puzzle_object_registry().check().captures; }
    // A class-9 object registered, with a stored palette in slot 0.
    PuzzleObject animated_with_palette() {
        const PuzzleObject o = scene.make(9, 0);
        fast::puzzle_object_register(o.object);
        scene.write_palette(o, 0);
        return o;
    }
    PuzzleScene scene;
};

// Walks one object through register, unregister, register and reregister. Unregistering leaves a
// mark that makes the plain register hook refuse the object; the reregister hook lifts the mark
// and adds the object again in one call.
TEST_F(PuzzleObjects, RemovedObjectsWaitForTheReregisterHook) {
    const PuzzleObject o = scene.make(9, 0);
    fast::puzzle_object_register(o.object);
    EXPECT_EQ(objects(), 1u);
    EXPECT_EQ(fast::puzzle_objects_active(), 1);
    fast::puzzle_object_unregister(o.object);
    EXPECT_EQ(objects(), 0u);
    EXPECT_EQ(fast::puzzle_objects_active(), 0);
    fast::puzzle_object_register(o.object);
    EXPECT_EQ(objects(), 0u) << "a removed object stays out";
    fast::puzzle_object_reregister(o.object);
    EXPECT_EQ(objects(), 1u);
    fast::puzzle_object_register(0);
    fast::puzzle_object_unregister(0);
    // This covers both halves of the test: the reregister hook must have taken the object's mark
    // away, and unregistering zero must not have left one.
    EXPECT_EQ(puzzle_object_registry().check().removed, 0u) << "zero objects are ignored";
}

// Runs each row through the classifier and through registration, so the two must agree on which
// objects are taken. Save, state and alternate matter to the kind-1 rows, whose accepted class
// equals the variant, 9 or 12.
TEST_F(PuzzleObjects, ClassesAndTheirRefusals) {
    struct Case {
        const char* what;
        uint32_t kind, variant;
        char name_end;
        uint16_t save;
        uint32_t state;
        bool alternate;
        uint32_t expected_class; // 0: refused
    };
    const Case cases[] = {
        {"kind 1/9 name then (", 1, 9, '(', 3, 1, false, 9},
        {"kind 1/9 name then space", 1, 9, ' ', 3, 5, false, 9},
        {"kind 1/9 name then _", 1, 9, '_', 3, 1, false, 0},
        {"kind 1/12 state 10", 1, 12, 0, 3, 10, false, 12},
        {"kind 1 state 0", 1, 9, 0, 3, 0, false, 0},
        {"kind 1 state 11", 1, 12, 0, 3, 11, false, 0},
        {"kind 1 save 2", 1, 9, 0, 2, 1, false, 0},
        {"kind 1 save 3 at the alternate offset", 1, 9, 0, 3, 1, true, 9},
        {"kind 1 save 2 at the alternate offset", 1, 9, 0, 2, 1, true, 0},
        {"kind 1 variant 3", 1, 3, 0, 3, 1, false, 0},
        {"kind 9", 9, 4, 0, 0, 0, false, 9},
        {"kind 12", 12, 0, 0, 0, 0, false, 12},
        {"kind 2", 2, 0, 0, 0, 0, false, 2},
        {"kind 3", 3, 7, 0, 0, 0, false, 3},
        {"kind 4", 4, 0, 0, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        // The count expected below is 1 or 0 for a single object, so the previous row's object has
        // to go first.
        puzzle_object_registry().reset();
        scene.set_kind_one_state(c.save, c.state, c.alternate);
        const PuzzleObject o = scene.make(c.kind, c.variant, c.name_end);
        const uint32_t got = fast::classify_puzzle_object(o.object, o.model);
        // The classifier's answer for a refused kind other than 1 is left unchecked; in this table
        // that is the kind 4 row. For it, only the refusal at registration is asserted.
        if (c.expected_class || c.kind == 1) {
            EXPECT_EQ(got, c.expected_class) << c.what;
        }
        fast::puzzle_object_register(o.object);
        EXPECT_EQ(objects(), c.expected_class ? 1u : 0u) << c.what;
    }
    // A type word of another class makes a kind-1 object plain.
    scene.set_kind_one_state(3, 1);
    const PuzzleObject other = scene.make(1, 9);
    // The type word is the first eight bytes of the object. State, save and name would otherwise
    // give class 9, so the 0 expected next comes from this word alone.
    put<uint64_t>(other.object, 0x7000ac0c48);
    EXPECT_EQ(fast::classify_puzzle_object(other.object, other.model), 0u);
}

// Changes one name byte at a time and restores it before the next, so each failure to match is due
// to a single byte. The match after the loop shows that the restores were complete.
TEST_F(PuzzleObjects, EveryByteOfTheModelNameCounts) {
    const PuzzleObject o = scene.make(9, 0);
    ASSERT_TRUE(fast::puzzle_model_name_matches(o.model, 9, 0));
    EXPECT_FALSE(fast::puzzle_model_name_matches(o.model, 12, 0)) << "another kind's name";
    // The 26 bytes run from model + 28 to model + 53.
    for (uint64_t i = 0; i < 26; ++i) {
        const uint64_t at = o.model + 28 + i;
        const char was = *reinterpret_cast<const char*>(at);
        // Flipping one bit guarantees a different byte whatever was there: a letter changes case,
        // and a zero becomes a space.
        put<char>(at, static_cast<char>(was ^ 0x20));
        EXPECT_FALSE(fast::puzzle_model_name_matches(o.model, 9, 0)) << "byte " << i << " changed";
        put<char>(at, was);
    }
    EXPECT_TRUE(fast::puzzle_model_name_matches(o.model, 9, 0));
}

// The header's first word is its matrix count. The two objects get each other's kind of count: 20
// for the animated one, whose palettes hold 15 matrices, and 15 for the rigid one, whose packets
// carry 20 (1280 bytes at 64 each).
TEST_F(PuzzleObjects, HeadersOfTheWrongCountAreRefused) {
    const PuzzleObject animated = scene.make(12, 0);
    put<uint32_t>(animated.header, 20);
    const PuzzleObject rigid = scene.make(2, 0);
    put<uint32_t>(rigid.header, 15);
    fast::puzzle_object_register(animated.object);
    fast::puzzle_object_register(rigid.object);
    EXPECT_EQ(objects(), 0u);
}

TEST_F(PuzzleObjects, PalettesAreStoredOnlyForFifteenMatricesOnFastFrames) {
    const PuzzleObject o = animated_with_palette();
    EXPECT_EQ(captures(), 1u);
    // Twenty matrices over the stored palette erase it and store nothing.
    scene.write_palette(o, 0, 20);
    EXPECT_EQ(captures(), 0u);
    // Slot 1 is used from here on, and the count is already 0, so a stored palette would show as
    // 1.
    set_pacing(101, false);
    scene.write_palette(o, 1);
    EXPECT_EQ(captures(), 0u) << "not a fast frame";
    // The frame is fast again, so the infinite float written next is the one thing left that can
    // refuse the palette.
    set_pacing(102, true);
    put<float>(o.transform + 32 + 20, std::numeric_limits<float>::infinity());
    scene.write_palette(o, 1);
    EXPECT_EQ(captures(), 0u) << "a matrix that is not finite";
}

// Both objects have a stored palette before any packet is tried, so a refused row can be put down
// to the packet's count or size and not to a missing palette.
TEST_F(PuzzleObjects, SkinningPacketsMatchTheirClass) {
    const PuzzleObject nine = animated_with_palette();
    const PuzzleObject twelve = scene.make(12, 0);
    fast::puzzle_object_register(twelve.object);
    scene.write_palette(twelve, 0);
    ASSERT_EQ(captures(), 2u);
    struct Case {
        const char* what;
        const PuzzleObject* o;
        uint32_t count;
        uint64_t size;
        bool captured;
    };
    // Count and class have to agree: 25 goes with class 9 and 64 with class 12, and swapping them
    // is refused. The size must be that of 15 matrices, 15 * 64 = 960; 1280 bytes are the 20
    // matrices of a rigid draw.
    const Case cases[] = {
        {"class 9, count 25", &nine, 25, 960, true},
        {"class 9, count 64", &nine, 64, 960, false},
        {"class 12, count 64", &twelve, 64, 960, true},
        {"class 12, count 25", &twelve, 25, 960, false},
        {"class 12, a count no packet has", &twelve, 65, 960, false},
        {"class 12, 1,280 bytes", &twelve, 393, 1280, false},
    };
    for (const Case& c : cases) {
        const uint64_t palette = scene.palette_address(*c.o, 0);
        const Captured got = capture(scene.packet(*c.o, 0, c.count, c.size), palette);
        EXPECT_EQ(got.record_set, c.captured) << c.what;
        EXPECT_EQ(got.block_set, c.captured) << c.what;
        // A refused capture leaves record and block zeroed in Captured, so there is nothing to
        // compare.
        if (!c.captured) continue;
        EXPECT_EQ(got.record.palette_address, palette) << c.what;
        EXPECT_EQ(got.block.palette_address, palette) << c.what;
        EXPECT_EQ(std::memcmp(&got.record, &got.block.record, sizeof got.record), 0) << c.what;
        // The block must hold the palette's contents, all 960 bytes of them, and not just its
        // address.
        EXPECT_EQ(std::memcmp(got.block.palette, reinterpret_cast<const void*>(palette), 960), 0)
            << c.what;
        EXPECT_EQ(got.record.object, c.o->object);
        EXPECT_EQ(got.record.kind, c.o == &nine ? 9u : 12u);
        EXPECT_EQ(got.record.extra[1], 0x236u);
    }
    // A packet of another handler is no skinning packet.
    const uint64_t foreign = scene.packet(nine, 0, 25, 960);
    // The packet's first word is its handler. The rest still matches the stored class-9 palette,
    // so the changed handler alone causes the refusal.
    put<uint64_t>(foreign, fast::kPuzzleSkinningHandler + 4);
    EXPECT_FALSE(capture(foreign, scene.palette_address(nine, 0)).record_set);
}

// Stores one palette at tick 200 and draws it at later ticks without storing again, so the age of
// the capture is what varies.
TEST_F(PuzzleObjects, CapturesServeTheirTickAndTheTwoAfter) {
    const PuzzleObject o = scene.make(9, 0);
    fast::puzzle_object_register(o.object);
    set_pacing(200, true);
    scene.write_palette(o, 0);
    ASSERT_EQ(captures(), 1u);
    const uint64_t packet = scene.packet(o, 0, 25, 960);
    const uint64_t palette = scene.palette_address(o, 0);
    // Served at 200, 201 and 202, refused at 203, three ticks after the store. The last row goes
    // back to 201, inside the window, but on a slow frame, which shows that the frame's kind
    // refuses by itself.
    for (const auto& [tick, fast_frame, served] :
         {std::tuple{200u, true, true}, std::tuple{201u, true, true}, std::tuple{202u, true, true},
          std::tuple{203u, true, false}, std::tuple{201u, false, false}}) {
        set_pacing(tick, fast_frame);
        EXPECT_EQ(capture(packet, palette).block_set, served) << tick << " " << fast_frame;
    }
    // A capture of a slow frame is never stored, so the window never holds
    // against it either.
    set_pacing(300, false);
    // The slow write and the fast draw share tick 300, so age cannot explain the refusal. The
    // palette kept from tick 200 cannot serve either, being far outside its window.
    scene.write_palette(o, 0);
    set_pacing(300, true);
    EXPECT_FALSE(capture(packet, palette).block_set);
}

// No palette is written in this test: a rigid draw is described from the registered object and its
// transform, so the record is set and the block is not.
TEST_F(PuzzleObjects, RigidObjectsAreRecordedWithTheirTransform) {
    const PuzzleObject o = scene.make(2, 0);
    fast::puzzle_object_register(o.object);
    EXPECT_EQ(fast::puzzle_objects_active(), 0) << "rigid objects are not counted";
    const uint64_t palette = scene.palette_address(o, 1);
    Captured got = capture(scene.packet(o, 1, 393, 1280), palette);
    ASSERT_TRUE(got.record_set);
    EXPECT_FALSE(got.block_set);
    EXPECT_EQ(got.record.kind, 2u);
    // A header has its count in front and eight-byte slots from offset 8, so slot 1 lies at 8 + 1
    // * 8 = 16.
    EXPECT_EQ(got.record.slot, o.header + 16);
    EXPECT_EQ(got.record.palette_address, palette);
    EXPECT_EQ(got.record.matrix[0], 1.0f);
    // The same object and slot with an animated packet's count and size are refused, so a rigid
    // object cannot pass for class 9.
    EXPECT_FALSE(capture(scene.packet(o, 1, 25, 960), palette).record_set);
}

// Fills the table one past its limit. The object that did not fit is merely turned away, with no
// mark left against it, so the plain register hook takes it once a place is free.
TEST_F(PuzzleObjects, TheTableHoldsTwoThousandAndFortyEightObjects) {
    std::vector<PuzzleObject> all;
    for (int k = 0; k < 2049; ++k) all.push_back(scene.make(9, 0));
    for (const PuzzleObject& o : all) fast::puzzle_object_register(o.object);
    EXPECT_EQ(objects(), 2048u);
    fast::puzzle_object_register(all.back().object);
    EXPECT_EQ(objects(), 2048u) << "the 2,049th waits";
    fast::puzzle_object_unregister(all.front().object);
    fast::puzzle_object_register(all.back().object);
    // The count is 2048 - 1 + 1: the place freed by the first object has gone to the last one.
    EXPECT_EQ(objects(), 2048u);
    // The animated objects are counted apart from the table's size. All of these are class 9, so
    // the two counts must be equal after the refusals and the removal too.
    EXPECT_EQ(puzzle_object_registry().check().active, 2048u);
}

// The object and its palette are stored while the rate is still high, so the later refusals are
// not for want of data. Unregistering must keep working at 30 Hz, or objects the game has
// destroyed would stay in the table.
TEST_F(PuzzleObjects, AtThirtyHertzOnlyUnregisterActs) {
    const PuzzleObject kept = animated_with_palette();
    ASSERT_EQ(captures(), 1u);
    set_high_rate(false);
    const PuzzleObject late = scene.make(9, 0);
    fast::puzzle_object_register(late.object);
    EXPECT_EQ(objects(), 1u);
    scene.write_palette(kept, 1);
    EXPECT_EQ(captures(), 1u) << "nothing stored";
    EXPECT_FALSE(
        capture(scene.packet(kept, 0, 25, 960), scene.palette_address(kept, 0)).record_set);
    PuzzleDrawRecord r;
    EXPECT_EQ(fast::describe_puzzle_rigid_draw(kept.object, 0, 0x1000, &r), 0);
    // Removing the object also removes its stored palette; both counts drop to 0 in this one call.
    fast::puzzle_object_unregister(kept.object);
    EXPECT_EQ(objects(), 0u);
    EXPECT_EQ(captures(), 0u);
}

// The register hook answers at 30 Hz from the present path's flag without a
// call; a test's presentation function, when set, still decides.
TEST_F(PuzzleObjects, APresentationFunctionStandsInForTheFlagAtRegistration) {
    const PuzzleObject first = scene.make(9, 0), second = scene.make(9, 0);
    // Flag and function are made to disagree in both halves, so the result shows which one
    // decided. The flag is set first and the function installed after it each time.
    set_high_rate(false);
    pace::set_presentation_flag_for_testing([] { return 1; });
    fast::puzzle_object_register(first.object);
    EXPECT_EQ(objects(), 1u) << "the function says above 30 Hz, the flag does not";
    // Empties the table so that the second half starts from 0 and a wrongly accepted object would
    // show as 1.
    puzzle_object_registry().reset();
    set_high_rate(true);
    pace::set_presentation_flag_for_testing([] { return 0; });
    fast::puzzle_object_register(second.object);
    EXPECT_EQ(objects(), 0u) << "the function says 30 Hz, the flag does not";
    set_high_rate(true);
}

// Setting the flag removes nothing by itself. The class-9 object leaves the table when its next
// draw is captured, so the count is checked after that capture and not right after the flag is
// set.
TEST_F(PuzzleObjects, TheGameFlagDropsAnimatedObjectsAtTheirDraw) {
    const PuzzleObject nine = animated_with_palette();
    const PuzzleObject rigid = scene.make(3, 0);
    fast::puzzle_object_register(rigid.object);
    ASSERT_EQ(objects(), 2u);
    scene.set_flag(true);
    EXPECT_FALSE(
        capture(scene.packet(nine, 0, 25, 960), scene.palette_address(nine, 0)).record_set);
    EXPECT_EQ(objects(), 1u) << "the class-9 object is gone";
    EXPECT_TRUE(
        capture(scene.packet(rigid, 0, 1457, 1280), scene.palette_address(rigid, 0)).record_set)
        << "rigid objects stay";
    // The count stays at 1, the rigid object, so the flag refuses new animated objects at
    // registration as well as at their draw.
    const PuzzleObject later = scene.make(12, 0);
    fast::puzzle_object_register(later.object);
    EXPECT_EQ(objects(), 1u) << "nor are animated ones made";
}

TEST_F(PuzzleObjects, ChangedObjectsAreNoLongerDescribed) {
    const PuzzleObject o = animated_with_palette();
    const uint64_t packet = scene.packet(o, 0, 25, 960);
    const uint64_t palette = scene.palette_address(o, 0);
    Captured got = capture(packet, palette);
    ASSERT_TRUE(got.block_set);
    EXPECT_TRUE(fast::puzzle_record_current(got.record));
    // Changes the object's check word under a record that was already captured. The record goes
    // stale at once, without any hook being told of the change.
    put<uint32_t>(o.object + 372, 0xbad);
    EXPECT_FALSE(fast::puzzle_record_current(got.record));
    EXPECT_FALSE(capture(packet, palette).record_set);
    // Registering again makes a new record, which the old capture does not
    // match even once the word is back.
    fast::puzzle_object_register(o.object);
    // Puts back the word the object had when it was first registered, so comparing the word alone
    // would wrongly accept the old record.
    put<uint32_t>(o.object + 372, 0x5eed);
    fast::puzzle_object_register(o.object);
    EXPECT_FALSE(fast::puzzle_record_current(got.record));
}

TEST_F(PuzzleObjects, ADecommittedObjectIsNotCurrentAndDoesNotFault) {
    // The object alone on a page of its own.
    uint8_t* page = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(page, nullptr);
    PuzzleObject o = scene.make(9, 0);
    std::memcpy(page, reinterpret_cast<const void*>(o.object), 512);
    // The copy still points at the scene's model, sub-object and header, which stay readable. Only
    // the object's own bytes will disappear.
    o.object = reinterpret_cast<uint64_t>(page);
    fast::puzzle_object_register(o.object);
    scene.write_palette(o, 0);
    const Captured got = capture(scene.packet(o, 0, 25, 960), scene.palette_address(o, 0));
    ASSERT_TRUE(got.block_set);
    ASSERT_TRUE(fast::puzzle_record_current(got.record));
    // Decommitting keeps the address range reserved, so no other allocation can land there and
    // make the address readable again. The checks below therefore read through a truly closed
    // page.
    ASSERT_TRUE(VirtualFree(page, 0x1000, MEM_DECOMMIT));
    EXPECT_FALSE(fast::puzzle_record_current(got.record));
    EXPECT_FALSE(capture(scene.packet(o, 0, 25, 960), scene.palette_address(o, 0)).record_set);
    fast::puzzle_object_register(o.object); // unreadable: dropped
    EXPECT_EQ(objects(), 0u);
    // Windows requires a size of 0 with MEM_RELEASE; the call gives back the whole reservation.
    VirtualFree(page, 0, MEM_RELEASE);
}

// A draw capture reads about twenty fields of the packet, the object, its
// model, sub-object and header and the engine's palette buffer word. Each
// case moves one of them across the boundary of two pages of its own, the
// given number of bytes before it; a capture made while either page is
// unreadable captures nothing and does not fault, whichever field the closed
// page holds, and captures again once it is open.
TEST_F(PuzzleObjects, EveryByteADrawCaptureReadsCanRefuseIt) {
    enum class Moved { packet, object, model, sub_object, header, base_word };
    // The moved structure starts before_boundary bytes ahead of the boundary. With 8 and page 0,
    // its bytes 0 to 7 become unreadable; with 40 and page 1, its bytes from 40 on.
    struct Case {
        const char* what;
        Moved moved;
        uint64_t before_boundary;
        int closed_page; // 0: the one before the boundary
    };
    // The header row with 24 leaves the count and slots 0 and 1 on the open page and closes slot
    // 2. Slot 0 is the one drawn, yet the capture must still refuse.
    const Case cases[] = {
        {"the packet's handler", Moved::packet, 8, 0},
        {"the packet's palette size", Moved::packet, 40, 1},
        {"the object's type word (not looked at for class 9)", Moved::object, 8, 0},
        {"the object's check word", Moved::object, 372, 1},
        {"the model name's first bytes", Moved::model, 30, 0},
        {"the model name's ending and its links", Moved::model, 54, 1},
        {"the model's transform link", Moved::model, 1160, 1},
        {"the sub-object's header link", Moved::sub_object, 316, 1},
        {"the header's count", Moved::header, 8, 0},
        {"the header's last slot (slot 0 drawn)", Moved::header, 24, 1},
        {"the palette buffer's base word", Moved::base_word, 4, 1},
    };
    uint8_t* pages = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    const uint64_t boundary = reinterpret_cast<uint64_t>(pages) + 0x1000;
    const uint64_t singleton = *reinterpret_cast<const uint64_t*>(fast::kEngineSingletonPointer);
    // Saved because one case repoints the engine's singleton at the test's own pages.
    const uint64_t base_word = *reinterpret_cast<const uint64_t*>(singleton + 25104);
    auto set_page = [&](int page, DWORD protection) {
        DWORD was;
        return VirtualProtect(pages + 0x1000 * page, 0x1000, protection, &was) != 0;
    };
    for (const Case& c : cases) {
        puzzle_object_registry().reset();
        // Wipes the previous case's copy, so stale bytes cannot stand in for something this case
        // failed to move.
        std::memset(pages, 0, 0x2000);
        PuzzleObject o = scene.make(9, 0);
        const uint64_t at = boundary - c.before_boundary;
        // Copies a structure so that it straddles the boundary. The original stays where it is, so
        // each case must also repoint the link that leads to it (object + 32 to the model, model +
        // 1128 to the sub-object, sub-object + 312 to the header), or the capture would go on
        // reading the open original.
        auto move = [&](uint64_t from, uint64_t bytes) {
            std::memcpy(reinterpret_cast<void*>(at), reinterpret_cast<const void*>(from), bytes);
        };
        uint64_t packet = 0;
        switch (c.moved) {
        case Moved::packet:
            move(scene.packet(o, 0, 25, 960), 48);
            packet = at;
            break;
        case Moved::object:
            move(o.object, 512);
            o.object = at;
            break;
        case Moved::model:
            move(o.model, 1200);
            o.model = at;
            put(o.object + 32, o.model);
            break;
        case Moved::sub_object:
            move(o.sub_object, 512);
            o.sub_object = at;
            put(o.model + 1128, o.sub_object);
            break;
        case Moved::header:
            move(o.header, 32);
            o.header = at;
            put(o.sub_object + 312, o.header);
            break;
        case Moved::base_word:
            move(base_word, 8);
            put(singleton + 25104, at);
            break;
        }
        // Built only after the move, so that the packet is made from the moved addresses. The
        // packet case already has its own, lying across the boundary.
        if (!packet) packet = scene.packet(o, 0, 25, 960);
        fast::puzzle_object_register(o.object);
        scene.write_palette(o, 0);
        const uint64_t palette = scene.palette_address(o, 0);
        // Proves that the moved layout works while both pages are open. Without this, a mistake in
        // the setup would look like the refusal expected next.
        ASSERT_TRUE(capture(packet, palette).block_set) << c.what << ": both pages open";
        ASSERT_TRUE(set_page(c.closed_page, PAGE_NOACCESS));
        EXPECT_FALSE(capture(packet, palette).record_set) << c.what << ": a page closed";
        ASSERT_TRUE(set_page(c.closed_page, PAGE_READWRITE));
        // Nothing is registered or stored again before this capture, so the refusal must have left
        // the object and its palette in the tables.
        EXPECT_TRUE(capture(packet, palette).block_set) << c.what << ": open again";
        // Restored after each case, because the word would otherwise point into pages that the
        // next case clears and the end of the test releases.
        put(singleton + 25104, base_word);
    }
    VirtualFree(pages, 0, MEM_RELEASE);
}

// The drawn object is never registered itself. It is reached through its sub-object, which it
// shares with a registered owner, and through that sub-object's group, and the record names the
// owner.
TEST_F(PuzzleObjects, RigidDrawsOfAGroupMemberAreDescribed) {
    const PuzzleObject owner = scene.make(9, 0);
    fast::puzzle_object_register(owner.object);
    // The drawn object: its matrices, its sub-object (the owner's), and the
    // sub-object's group that holds it.
    const uint64_t drawn = scene.allocate(512), matrices = scene.allocate(192);
    put<uint32_t>(drawn + 32, 0);
    put<uint64_t>(drawn + 8, 1);
    // Room for three matrices of 64 bytes, so matrix 1 is at +64 and matrix 2 at +128.
    put<uint64_t>(drawn + 440, matrices);
    put<uint64_t>(drawn + 448, owner.sub_object);
    const uint64_t group = scene.allocate(32), members = scene.allocate(16);
    put<uint64_t>(owner.sub_object + 56, group);
    put<uint32_t>(group + 8, 2);
    put<uint64_t>(group + 16, members);
    // A first member that is not the drawn object, so the match has to be found at the second
    // place.
    put<uint64_t>(members, 0x1234);
    put<uint64_t>(members + 8, drawn);
    PuzzleDrawRecord r;
    ASSERT_EQ(fast::describe_puzzle_rigid_draw(drawn, 1, matrices + 64, &r), 1);
    EXPECT_EQ(r.object, owner.object);
    // Index 1 selects the header's slot at 8 + 1 * 8 = 16, the same layout the skinning packets
    // use.
    EXPECT_EQ(r.slot, owner.header + 16);
    EXPECT_EQ(r.palette_address, 0u);
    EXPECT_TRUE(fast::puzzle_record_current(r));
    // Matrix 2's address is passed with index 1. Index and address must agree, and the refused
    // call leaves the record marked as not set.
    EXPECT_EQ(fast::describe_puzzle_rigid_draw(drawn, 1, matrices + 128, &r), 0)
        << "not its matrix";
    EXPECT_EQ(r.set, 0u);
    // The group now lists the drawn object at both places. The draw that was accepted above is
    // refused, as membership has to be unique.
    put<uint64_t>(members, drawn); // twice in the group
    EXPECT_EQ(fast::describe_puzzle_rigid_draw(drawn, 1, matrices + 64, &r), 0);
}

// The whole road: the game's palette writer stores the palette, the skinning
// packet's handler captures it and its dispatch binds the palette, the bind
// records the capture, and the replay takes it back.
TEST_F(PuzzleObjects, CapturesReachTheBindsAndTheReplay) {
    using nvn::FastPathCaptures;
    const PuzzleObject nine = animated_with_palette();
    const PuzzleObject two = scene.make(2, 0);
    fast::puzzle_object_register(two.object);
    const uint64_t cb = 0x1900000000;
    nvn::initialize_command_buffer(cb);
    nvn::begin_recording(cb);
    // The three packets become three commands in this order: an animated draw with a palette, a
    // rigid draw with a record, and the first packet again with its bind moved by 0x100.
    scene.run_skinning_packet(scene.packet(nine, 0, 25, 960), cb);
    scene.run_skinning_packet(scene.packet(two, 2, 393, 1280), cb);
    scene.run_skinning_packet(scene.packet(nine, 0, 25, 960), cb, 0x100);
    const nvn::CmdListRef list = nvn::peek_cmd_list(nvn::end_recording(cb, 0));
    ASSERT_EQ(list->commands.size(), 3u);
    const nvn::Cmd& palette_bind = list->commands[0];
    const nvn::Cmd& record_bind = list->commands[1];
    EXPECT_EQ(palette_bind.mask, nvn::kBindPuzzleMatrices);
    EXPECT_EQ(record_bind.mask, nvn::kBindPuzzleDraw);
    EXPECT_EQ(list->commands[2].mask, 0u) << "another address records plainly";
    const nvn::CmdPayload& p = list->payloads.at(palette_bind.payload_index);
    ASSERT_EQ(p.size(), nvn::kPuzzlePalettePayloadBytes);
    PuzzlePaletteBlock block;
    // The palette payload starts with the part a record-only bind also has, and the matrix block
    // follows it, hence the offset.
    std::memcpy(&block, p.data() + nvn::kPuzzleRecordPayloadBytes, sizeof block);
    EXPECT_EQ(block.record.object, nine.object);
    EXPECT_EQ(block.record.palette_address, scene.palette_address(nine, 0));
    EXPECT_EQ(std::memcmp(block.palette,
                          reinterpret_cast<const void*>(scene.palette_address(nine, 0)), 960),
              0);
    const nvn::CmdPayload& q = list->payloads.at(record_bind.payload_index);
    ASSERT_EQ(q.size(), nvn::kPuzzleRecordPayloadBytes);
    PuzzleDrawRecord record;
    std::memcpy(&record, q.data(), sizeof record);
    EXPECT_EQ(record.object, two.object);

    FastPathCaptures& captured = nvn::fast_path_captures();
    // Cleared first, so the valid marks seen below can only come from the replay.
    std::memset(&captured, 0, sizeof captured);
    nvn::TargetSet targets{};
    nvn::replay_command(VK_NULL_HANDLE, palette_bind, *list, targets);
    ASSERT_EQ(captured.puzzle.valid, 1u) << "the replay takes the palette capture";
    EXPECT_EQ(std::memcmp(captured.puzzle.payload, p.data(), p.size()), 0);
    nvn::replay_command(VK_NULL_HANDLE, record_bind, *list, targets);
    ASSERT_EQ(captured.puzzle_record.valid, 1u) << "and the draw record";
    EXPECT_EQ(captured.puzzle_record.size, 1280u);
    EXPECT_EQ(std::memcmp(captured.puzzle_record.record, &record, sizeof record), 0);
}

// Random hook steps over objects that share slots; the tables agree with
// each other after every step.
TEST_F(PuzzleObjects, RandomHookStepsKeepTheTablesConsistent) {
    std::vector<PuzzleObject> all;
    for (int k = 0; k < 64; ++k) {
        const uint32_t kinds[] = {9, 12, 2, 1};
        const uint32_t kind = kinds[k % 4];
        // From the ninth object on, each third index shares slots with the object eight before it;
        // object 9 shares with object 1. Eight is a multiple of the four kinds, so both have the
        // same kind.
        if (k >= 8 && k % 3 == 0)
            all.push_back(scene.make(kind, 12, 0, &all[k - 8]));
        else
            all.push_back(scene.make(kind, kind == 1 ? 12 : 0));
    }
    // A fixed seed replays the same steps on each run, so a reported step can be reached again.
    std::mt19937 random(89);
    size_t served = 0;
    for (int step = 0; step < 4000; ++step) {
        const PuzzleObject& o = all[random() % all.size()];
        const uint32_t slot = random() % 3;
        switch (random() % 9) {
        case 0:
        case 1:
            fast::puzzle_object_register(o.object);
            break;
        case 2:
            fast::puzzle_object_reregister(o.object);
            break;
        case 3:
            fast::puzzle_object_unregister(o.object);
            break;
        case 4:
            scene.write_palette(o, slot, random() % 4 ? 15 : 20);
            break;
        case 5: {
            // Size and count are picked without regard to the object's kind, so many packets do
            // not fit their object and the refusals are exercised along with the captures.
            const bool rigid = o.header && (random() % 2);
            served += capture(scene.packet(o, slot, rigid ? 393 : 25, rigid ? 1280 : 960),
                              scene.palette_address(o, slot))
                          .record_set;
            break;
        }
        case 6:
            // The tick moves from 100 to 179 over the 4000 steps and never goes back. It advances
            // once in 50 steps, so palettes are drawn both inside and outside their window; about
            // one change in eight sets a slow frame.
            set_pacing(100 + step / 50, random() % 8 != 0);
            break;
        case 7:
            put<uint32_t>(o.object + 372, random() % 5 ? 0x5eed : 0xbad);
            break;
        default:
            set_high_rate(random() % 6 != 0);
            scene.set_flag(random() % 10 == 0);
            break;
        }
        const fast::PuzzleRegistryCheck c = puzzle_object_registry().check();
        ASSERT_TRUE(c.consistent) << "step " << step;
        ASSERT_LE(c.objects, fast::kMaxPuzzleObjects);
        ASSERT_LE(c.captures, fast::kMaxPaletteCaptures);
    }
    // Guards against an empty pass: had each draw been refused, the tables would agree trivially.
    EXPECT_GT(served, 0u) << "the steps reached captures";
}

// Guest threads run the hooks on shared objects while others run the
// skinning packet; nothing faults and the tables agree at the end. Run
// under Wine's heap checking by its own ctest entry.
TEST_F(PuzzleObjects, ManyThreadsAtOnce) {
    std::vector<PuzzleObject> all;
    for (int k = 0; k < 256; ++k)
        all.push_back(k >= 16 && k % 5 == 0 ? scene.make(9, 0, 0, &all[k - 16])
                                            : scene.make(k % 3 == 0 ? 2 : 9, 0));
    // Built before the threads start and only read by them afterwards, so the scene makes no
    // packets while the threads run. Entry i belongs to all[i], which the draw threads rely on for
    // their lookup.
    std::vector<std::array<uint64_t, 3>> packets;
    for (const PuzzleObject& o : all)
        packets.push_back({scene.packet(o, 0, 25, 960), scene.packet(o, 1, 25, 960),
                           scene.packet(o, 2, 25, 960)});
    std::atomic<uint64_t> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own generator, as std::mt19937 must not be shared without a
            // lock.
            std::mt19937 random(t);
            for (int step = 0; step < 1500; ++step) {
                const PuzzleObject& o = all[random() % all.size()];
                switch (random() % 4) {
                case 0:
                    fast::puzzle_object_register(o.object);
                    break;
                case 1:
                    fast::puzzle_object_reregister(o.object);
                    break;
                case 2:
                    // Roughly one step in sixteen removes an object, against four that reregister
                    // one, so most objects stay registered and the threads keep meeting on live
                    // entries.
                    if (random() % 4 == 0) fast::puzzle_object_unregister(o.object);
                    break;
                default:
                    scene.write_palette(o, random() % 3);
                    break;
                }
            }
        });
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            // A separate handle for each thread, 0x1000 apart, so no two threads record into the
            // same command buffer.
            const uint64_t cb = 0x1a00000000 + 0x1000 * uint64_t(t);
            nvn::initialize_command_buffer(cb);
            nvn::begin_recording(cb);
            for (int step = 0; step < 1500; ++step) {
                const PuzzleObject& o = all[random() % all.size()];
                scene.run_skinning_packet(packets[&o - all.data()][random() % 3], cb);
                // Read right after the packet has run on this thread, so anything but null means
                // the packet left its capture behind for the next draw.
                served += fast::read_puzzle_draw_record() != nullptr;
            }
            nvn::end_recording(cb, 0);
        });
    // All threads are joined before the check, because the vectors and the counter they use are
    // locals of this test, and the tables are compared at rest.
    for (std::thread& t : threads) t.join();
    const fast::PuzzleRegistryCheck c = puzzle_object_registry().check();
    EXPECT_TRUE(c.consistent);
    EXPECT_EQ(served.load(), 0u) << "every capture is cleared after its packet";
}

// A child: four guest threads keep calling the hooks while the main thread
// ends the process; the registry outlives them.
TEST_F(PuzzleObjects, DISABLED_ExitWhileHooksRun) {
    static PuzzleScene* kept = new PuzzleScene; // the threads outlive this frame
    ASSERT_TRUE(kept->ok());
    // Never destroyed either: the exit runs static destructors while the
    // threads still read these.
    static std::vector<PuzzleObject>& all = *new std::vector<PuzzleObject>;
    static std::vector<uint64_t>& packets = *new std::vector<uint64_t>;
    for (int k = 0; k < 32; ++k) {
        all.push_back(kept->make(9, 0));
        packets.push_back(kept->packet(all.back(), 0, 25, 960));
    }
    static std::atomic<uint64_t> steps{0};
    // The thread objects are allocated and never deleted, because destroying a std::thread that is
    // still joinable calls std::terminate.
    for (int t = 0; t < 4; ++t)
        new std::thread([t] {
            std::mt19937 random(t);
            for (;;) {
                const size_t k = random() % all.size();
                const PuzzleObject& o = all[k];
                fast::puzzle_object_register(o.object);
                kept->write_palette(o, random() % 3);
                fast::capture_puzzle_object_draw(packets[k], o.palette[0]);
                fast::clear_puzzle_draw_capture();
                if (random() % 8 == 0) fast::puzzle_object_unregister(o.object);
                steps.fetch_add(1, std::memory_order_relaxed);
            }
        });
    while (steps.load(std::memory_order_relaxed) < 2000) Sleep(1);
    // Reached after 2000 steps in total, when the hooks are known to be running. The status 7
    // differs from the 0 and 1 that a GoogleTest run returns, so the parent can tell this exit
    // from an ordinary end.
    finish_process(7);
}

TEST(PuzzleObjectsExit, TheProcessEndsWithItsStatusWhileHooksRun) {
    // Where the threads stand when the process ends differs from run to run, so a single pass says
    // little. The first bad run stops the loop and prints the child's output.
    for (int run = 0; run < 20; ++run) {
        const ChildResult r = run_this_test(L"PuzzleObjects.DISABLED_ExitWhileHooksRun");
        ASSERT_EQ(r.exit_code, 7u) << "run " << run << ": " << r.output;
    }
}

} // namespace
} // namespace nx::test
