/*
 * Checks a table that stamps model objects and a mirror that copies their mesh data, using a world
 * of models laid out in the test's own memory. The usual path adds a model, tracks it to get a
 * CaptureKey, captures by that key and then looks at the slot, its stamps and its pass records.
 * Table, mirror and attachment registry are global, so the fixture holds the mirror lock and
 * empties all three around each test. Many tests change one field or page of the model between two
 * captures and expect the second to keep, refill or drop the slot. Further tests cover the two
 * ways of reading memory, a long random walk, and child processes that exit while threads still
 * capture.
 */
#include "guest/model_world.h"
#include "nx/core/process_exit.h"
#include "nx/fast/model_attachment.h"
#include "nx/fast/model_mirror.h"
#include "nx/fast/model_table.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace nx::fast;
using world::get;
using world::Model;
using world::put;
using world::World;

class Mirror : public ::testing::Test {
protected:
    // The lock comes first because the resets write global state. The assertion is fatal, so a
    // world that failed to set up keeps the test body from running.
    void SetUp() override {
        lock_ = std::unique_lock<MirrorLock>(mirror_lock());
        reset_model_object_table();
        reset_mirror();
        character_model_mirror().registry.entries.clear();
        ASSERT_TRUE(world_.ok());
    }
    // Runs before the members are destroyed, so the lock is still held and the world's memory
    // still mapped while the global state is emptied.
    void TearDown() override {
        reset_model_object_table();
        reset_mirror();
        character_model_mirror().registry.entries.clear();
    }
    // Adds a model of the given catalogue row and fills the key that later captures are made with.
    // The check is an EXPECT because gtest's fatal assertions cannot be used in a function that
    // returns a value.
    Model tracked(int row, CaptureKey& key) {
        Model m = world_.add_model(row);
        EXPECT_TRUE(World::track(m, key)) << "row " << row;
        return m;
    }
    // Declared before the world, so it is destroyed after it: the world's memory goes while the
    // lock is still held.
    std::unique_lock<MirrorLock> lock_;
    World world_;
};

// --- The object table ---

TEST_F(Mirror, AFullTableRefusesAClaimAndReusesTheFreedRecordFirst) {
    // Instances are 16, 32, 48 and so on, so the fifth claim is 5 * 16 and sits at index 4.
    for (uint64_t i = 1; i <= kModelTableEntries; ++i) claim_model_record(i * 16);
    // A copy, not a reference: the refused claim must leave every byte of the records as it was,
    // stamps included.
    const auto before = model_object_table().records;
    claim_model_record(0x9999'0000);
    EXPECT_EQ(find_model_record(0x9999'0000), nullptr);
    EXPECT_EQ(std::memcmp(&before, &model_object_table().records, sizeof before), 0);
    free_model_record(5 * 16);
    claim_model_record(0x9999'0000);
    ASSERT_NE(find_model_record(0x9999'0000), nullptr);
    // The freed record, index 4, is the one place open, so the new instance must land there.
    EXPECT_EQ(find_model_record(0x9999'0000) - model_object_table().records.data(), 4);
}

TEST_F(Mirror, ClaimingAgainDrawsNewClaimAndChangeStamps) {
    claim_model_record(0x100);
    // Copied, because the second claim rewrites the same record in place; through a reference the
    // old stamps would be lost.
    const ModelRecord first = *find_model_record(0x100);
    claim_model_record(0x100);
    const ModelRecord& again = *find_model_record(0x100);
    // The second claim draws its claim stamp first and its change stamp after it, so the order is
    // old change, new claim, new change.
    EXPECT_GT(again.claim_stamp, first.change_stamp);
    EXPECT_GT(again.change_stamp, again.claim_stamp);
    // Claiming a known instance reuses its record, the first one, and does not take a second.
    EXPECT_EQ(&again, model_object_table().records.data());
}

TEST_F(Mirror, ReleasingAnOwnerClearsIdentitiesButKeepsRecords) {
    CaptureKey key{};
    const Model m = tracked(0, key);
    const auto before = model_object_table();
    // Records without an identity hold owner 0, so a release of owner 0 must match none of them
    // and leave the whole array byte for byte the same.
    release_owner_records(0);
    EXPECT_EQ(std::memcmp(&before.records, &model_object_table().records, sizeof before.records),
              0);
    EXPECT_EQ(collect_owned_instances(m.owner).count, 1u);
    release_owner_records(m.owner);
    const ModelRecord* record = find_model_record(m.instance);
    ASSERT_NE(record, nullptr);
    // An identity stamp of 0 marks a record without an identity. The record itself is still found
    // by its instance.
    EXPECT_EQ(record->identity_stamp, 0u);
    EXPECT_EQ(record->identity.owner, 0u);
    // The change stamp rises past the one in the key, so a key taken before the release no longer
    // agrees with the record.
    EXPECT_GT(record->change_stamp, key.change_stamp);
    EXPECT_EQ(find_model_binding(m.owner), nullptr);
}

TEST(ModelCatalogue, LooksUpByNumbersKindAndName) {
    struct Case {
        int32_t number, variant, form;
        uint8_t kind;
        const char* name;
        int row;
    };
    // The same numbers with another kind give another answer: 20, 2, 1 is row 42 as kind 2 and
    // nothing as kind 1. With a name given, the name must match to its end, so the one cut short
    // by a letter finds nothing.
    const Case cases[] = {
        {50, 0, 1, 1, nullptr, 7},
        {6, 0, 1, 2, nullptr, -1},
        {20, 2, 1, 2, nullptr, 42},
        {20, 2, 1, 1, nullptr, -1},
        {3, 0, 1, 1, "character/03/c03_00.GFS", 0},
        {3, 0, 1, 1, "character/03/c03_00.GF", -1},
        {22, 0, 2, 2, "character/22/c22_00_0002.GMD", 25},
    };
    for (const Case& c : cases) {
        const KnownModelFile* row =
            c.name ? find_known_model_file(c.number, c.variant, c.form, c.name, c.kind)
                   : find_known_model_file(c.number, c.variant, c.form, c.kind);
        // A null result is turned into -1, so a miss and a hit can be compared with one expected
        // number.
        EXPECT_EQ(row ? known_model_row(row) : -1, c.row) << c.number << "," << c.variant;
    }
    EXPECT_EQ(known_model_files[19].pass_records, 69u);
}

TEST_F(Mirror, AFirstKindFileIsConfirmedOnlyWhenItsNameEndsThere) {
    const uint64_t name = world_.alloc(64);
    // Copies the 23 characters without their terminating zero, so the first check also depends on
    // the byte behind them not carrying the name on.
    std::memcpy(reinterpret_cast<void*>(name), "character/03/c03_00.GFS", 23);
    EXPECT_TRUE(first_kind_file_confirmed(&read_guest, name, 3, 0, 1));
    // One more character right behind the full name makes it a different name, though its first 23
    // bytes still match.
    put<uint8_t>(name + 23, 'x');
    EXPECT_FALSE(first_kind_file_confirmed(&read_guest, name, 3, 0, 1));
    put<uint8_t>(name + 23, 0);
    // The name is whole again, but it is compared with the file listed for number 8, not with any
    // name in the catalogue.
    EXPECT_FALSE(first_kind_file_confirmed(&read_guest, name, 8, 0, 1));

    Model m = world_.add_model(25);
    // These 29 bytes are the 28 characters and their terminating zero, so what the buffer held
    // before cannot lengthen the name.
    std::memcpy(reinterpret_cast<void*>(name), "character/22/c22_00_0002.GMD", 29);
    EXPECT_EQ(second_kind_file_row(&read_guest, m.owner, name), &known_model_files[25]);
    // Fills the whole buffer with no zero in it, a name that does not end within its 64 bytes and
    // matches no row.
    std::memset(reinterpret_cast<void*>(name), 'a', 64);
    EXPECT_EQ(second_kind_file_row(&read_guest, m.owner, name), nullptr);
}

TEST_F(Mirror, AnInactiveOwnerOrAnUnlistedNodeGivesNoIdentity) {
    CaptureKey key{};
    Model m = tracked(7, key);
    ModelIdentity id{};
    ASSERT_TRUE(read_model_identity(&read_guest, m.owner, m.instance, m.node, m.list_end, id));
    put<uint64_t>(m.owner + kOwnerActive, 0);
    EXPECT_FALSE(read_model_identity(&read_guest, m.owner, m.instance, m.node, m.list_end, id));
    // The identity was filled by the successful read above, so this shows that a failed read
    // clears its output and does not leave the old values standing.
    EXPECT_EQ(id, ModelIdentity{});
    put<uint64_t>(m.owner + kOwnerActive, 1);
    // 255 elements ahead of the node still find it; 256 do not.
    for (int i = 0; i < 255; ++i) {
        // Each filler goes in at the front of the list: it takes over the link held at the list
        // end's offset 8, and that link then points to the filler. The model's node moves one
        // place further back each time.
        const uint64_t filler = world_.alloc(24);
        put(filler + 8, get<uint64_t>(m.list_end + 8));
        put(m.list_end + 8, filler);
    }
    EXPECT_TRUE(read_model_identity(&read_guest, m.owner, m.instance, m.node, m.list_end, id));
    const uint64_t filler = world_.alloc(24);
    put(filler + 8, get<uint64_t>(m.list_end + 8));
    put(m.list_end + 8, filler);
    // With 255 fillers the node is the 256th element visited and is still found. The 256th filler
    // pushes it one past the limit of the walk.
    EXPECT_FALSE(read_model_identity(&read_guest, m.owner, m.instance, m.node, m.list_end, id));
}

TEST_F(Mirror, StoringTheSameIdentityOnlyRefreshes) {
    CaptureKey key{};
    Model m = tracked(7, key);
    const ModelRecord first = *find_model_record(m.instance);
    // Restoring reads and stores the identity the record already has. Only the refresh stamp may
    // rise; a new identity or change stamp would make keys and slots of an unchanged model stale.
    ASSERT_TRUE(World::restore(m, key));
    const ModelRecord& same = *find_model_record(m.instance);
    EXPECT_EQ(same.identity_stamp, first.identity_stamp);
    EXPECT_EQ(same.change_stamp, first.change_stamp);
    EXPECT_GT(same.refresh_stamp, first.refresh_stamp);
    put<int32_t>(m.owner + kOwnerNumbers + 4, 6); // row 8, bound to nothing
    ModelIdentity other{};
    ASSERT_TRUE(read_model_identity(&read_guest, m.owner, m.instance, m.node, m.list_end, other));
    // The owner's second number was changed to 6, so the file is bound under the new numbers 50,
    // 6, 1 before the identity read with them is stored.
    bind_first_kind_file(m.owner, m.resource, 50, 6, 1, true);
    claim_model_record(m.instance);
    const uint64_t claimed_change = find_model_record(m.instance)->change_stamp;
    ASSERT_TRUE(store_model_identity(other));
    // Storing an identity on a freshly claimed record draws both stamps anew, so each must lie
    // above the change stamp the claim left.
    EXPECT_GT(find_model_record(m.instance)->identity_stamp, claimed_change);
    EXPECT_GT(find_model_record(m.instance)->change_stamp, claimed_change);
}

TEST_F(Mirror, AnExhaustedCounterStampsNothingAndEveryKeyCheckFails) {
    CaptureKey key{};
    Model m = tracked(7, key);
    model_object_table().generation = UINT64_MAX;
    // At its highest value the counter gives 0 and does not wrap round. The second call shows that
    // it stays exhausted; a wrap would hand out stamps already in use.
    EXPECT_EQ(take_generation(model_object_table().generation), 0u);
    EXPECT_EQ(take_generation(model_object_table().generation), 0u);
    claim_model_record(m.instance);
    // The claim still takes effect and the record is found, but it carries stamp 0, which is why
    // everything below that needs a stamp fails.
    EXPECT_EQ(find_model_record(m.instance)->claim_stamp, 0u);
    ModelIdentity identity{};
    ASSERT_TRUE(
        read_model_identity(&read_guest, m.owner, m.instance, m.node, m.list_end, identity));
    EXPECT_FALSE(store_model_identity(identity));
    EXPECT_FALSE(make_capture_key(identity, key));
    // The key was good when the model was tracked, so the failed call must have cleared it; a
    // caller cannot go on with the old one by mistake.
    EXPECT_EQ(key, CaptureKey{});
    PairStamps stamps{};
    EXPECT_FALSE(pair_stamps(m.instance, m.owner, stamps));
    // The counter is global, so it is brought back to a usable value before another test draws
    // from it.
    model_object_table().generation = 1;
}

// --- The mirror ---

TEST_F(Mirror, AFullMirrorRefusesAModelAndEvictsNothing) {
    // One more than the 32 slots of the mirror. All 33 models share a catalogue row but have
    // instances of their own, so each needs its own slot.
    std::vector<CaptureKey> keys(33);
    for (int i = 0; i < 33; ++i) {
        tracked(7, keys[i]);
        EXPECT_EQ(capture_model(keys[i]), i < 32) << i;
    }
    // The refused 33rd model must not have taken the place of an earlier one, so all the first 32
    // are looked up again.
    for (int i = 0; i < 32; ++i) EXPECT_NE(find_slot(keys[i].identity.instance), nullptr);
}

TEST_F(Mirror, AnUnchangedModelKeepsItsSlotAndAMovedBlockRefillsIt) {
    CaptureKey key{};
    Model m = tracked(0, key);
    ASSERT_TRUE(capture_model(key));
    MirrorSlot* slot = find_slot(m.instance);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->mesh_count, 19);
    // Each drawn mesh has three pass records: 19 * 3 = 57.
    EXPECT_EQ(slot->pass_count, 57);
    const uint64_t stamp = slot->slot_stamp;
    // Set by hand as a witness. A capture that keeps the slot leaves the mark alone, and one that
    // fills it afresh clears it.
    slot->passes[0].valid = 1;
    ASSERT_TRUE(capture_model(key));
    EXPECT_EQ(find_slot(m.instance)->slot_stamp, stamp);
    EXPECT_EQ(find_slot(m.instance)->passes[0].valid, 1);
    // Offset 440 of a mesh holds the address of its 192-byte transform block. Pointing it at a new
    // block changes the mesh entry, so the slot gets a new stamp and its pass records are emptied,
    // though the key is the same.
    put(m.meshes[3] + 440, world_.alloc(192));
    ASSERT_TRUE(capture_model(key));
    EXPECT_GT(find_slot(m.instance)->slot_stamp, stamp);
    EXPECT_EQ(find_slot(m.instance)->passes[0].valid, 0);
}

TEST_F(Mirror, AModelWithoutDrawnMeshesIsCurrentAtOnce) {
    CaptureKey key{};
    Model m = tracked(20, key);
    ASSERT_TRUE(capture_model(key));
    EXPECT_EQ(find_slot(m.instance)->mesh_count, 0);
    // With no drawn meshes there are no pass records to wait for, so the slot is current straight
    // after the capture.
    EXPECT_TRUE(slot_current(key));
    CaptureKey other{};
    tracked(0, other);
    ASSERT_TRUE(capture_model(other));
    EXPECT_FALSE(slot_current(other)); // its pass records are still empty
}

TEST_F(Mirror, MismatchedTablesFailAndPurge) {
    struct Case {
        const char* what;
        int row;
        // A plain function pointer is enough because the lambdas below capture nothing; all they
        // change is reached through the model.
        void (*spoil)(World&, const Model&);
        bool captures;
    };
    // Blocks are 192 bytes long. Putting the second at the first plus 191 shares one byte and
    // fails, while plus 192 begins just behind it and is accepted. Every other failing case breaks
    // one thing the tables must agree on: node count, parents, unique meshes, visibility or owning
    // resource.
    const Case cases[] = {
        {"character 3's palette is never checked", 0,
         [](World&, const Model& m) { put<uint32_t>(m.palette, 1); }, true},
        {"another character's palette is", 1,
         [](World&, const Model& m) { put<uint32_t>(m.palette, 1); }, false},
        {"blocks overlapping by one byte", 1,
         [](World&, const Model& m) { put(m.meshes[1] + 440, m.blocks[0] + 191); }, false},
        {"blocks that just touch", 1,
         [](World&, const Model& m) { put(m.meshes[1] + 440, m.blocks[0] + 192); }, true},
        {"one node more", 1,
         [](World&, const Model& m) { put<uint32_t>(m.node_header + 8, m.row->nodes + 1); }, false},
        {"a node in a loop", 1, [](World&, const Model& m) { put(m.nodes[5] + 8, m.nodes[9]); },
         false},
        {"a repeated mesh", 1,
         [](World&, const Model& m) { put(get<uint64_t>(m.mesh_header + 16) + 8, m.meshes[0]); },
         false},
        {"a block on an unmapped page", 1,
         [](World&, const Model& m) { put(m.meshes[0] + 440, uint64_t{0x7e00000000}); }, false},
        {"a drawn mesh hidden", 1,
         [](World&, const Model& m) { put<uint32_t>(m.meshes[2] + 32, 1); }, false},
        {"a mesh hung from no node", 1,
         [](World&, const Model& m) { put(m.meshes[2] + 8, m.root_parent); }, false},
        {"a mesh of another resource", 1,
         [](World&, const Model& m) { put(m.meshes[2] + 448, m.resource + 64); }, false},
        {"a node's parent outside the table", 1,
         [](World&, const Model& m) { put(m.nodes[7] + 8, m.root_parent); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureKey key{};
        Model m = tracked(c.row, key);
        // A good capture first, so that a slot exists and the failing cases can show it being
        // purged.
        ASSERT_TRUE(capture_model(key));
        // Spoiling moves the mesh block, so the capture must read afresh.
        c.spoil(world_, m);
        EXPECT_EQ(capture_model(key), c.captures);
        // A failed capture leaves no slot behind, not even the good one filled just before.
        EXPECT_EQ(find_slot(m.instance) != nullptr, c.captures);
    }
}

// A model found unchanged is still read whole: a block whose page goes away
// fails the capture though every field that names it is as before.
TEST_F(Mirror, AnUnchangedModelIsStillReadWhole) {
    CaptureKey key{};
    Model m = tracked(1, key);
    // Rounds up to a page boundary inside a two-page allocation, so a whole page of it can be
    // decommitted. An address of 0x10010 gives 0x11000, and that page ends at 0x12000, inside the
    // allocation's end at 0x12010.
    const uint64_t page = (world_.alloc(0x2000) + 0xfff) & ~uint64_t{0xfff};
    std::memcpy(reinterpret_cast<void*>(page), reinterpret_cast<void*>(m.blocks[2]), 192);
    // Only the mesh's field moves. The entry in m.blocks keeps the old address, which serves as
    // the source when the page has to be filled again.
    put(m.meshes[2] + 440, page);
    // The first capture takes in the moved block, the second finds nothing changed. Only then does
    // the page go, so the failure comes from reading the block and not from a difference in the
    // tables.
    ASSERT_TRUE(capture_model(key));
    ASSERT_TRUE(capture_model(key));
    ASSERT_TRUE(VirtualFree(reinterpret_cast<void*>(page), 0x1000, MEM_DECOMMIT));
    EXPECT_FALSE(capture_model(key));
    EXPECT_EQ(find_slot(m.instance), nullptr);
    ASSERT_NE(VirtualAlloc(reinterpret_cast<void*>(page), 0x1000, MEM_COMMIT, PAGE_READWRITE),
              nullptr);
    // A page committed again comes back zeroed, so the block's bytes have to be copied in once
    // more.
    std::memcpy(reinterpret_cast<void*>(page), reinterpret_cast<void*>(m.blocks[2]), 192);
    EXPECT_TRUE(capture_model(key));
}

// A read is refused when any of its bytes lies in a page that faults, even
// with its first bytes readable, and only then: a transform block, a mesh
// object or the node or mesh array that runs into a decommitted page fails an
// unchanged model's capture on both roads, one that ends where the page
// begins does not.
TEST_F(Mirror, AReadIsRefusedWhereAnyOfItsBytesFaults) {
    enum class Moved { block, mesh, node_array, mesh_array };
    struct Case {
        const char* what;
        Moved moved;
        // A block with 184 left has its last 8 bytes in the gap. The arrays differ in size by
        // model, so theirs counts back from the end: -8 puts one pointer in the gap, and 0 puts
        // none there.
        int64_t before_the_gap; // bytes of it left in the readable page; from 0, less its size
        bool captures;
    };
    const Case cases[] = {
        {"a block's last eight bytes past the page", Moved::block, 184, false},
        {"a block's last byte past the page", Moved::block, 191, false},
        {"a block ending where the page ends", Moved::block, 192, true},
        {"a mesh's flags past the page, its parent before it", Moved::mesh, 30, false},
        {"a mesh's block and resource past the page", Moved::mesh, 440, false},
        {"a mesh ending where the page ends", Moved::mesh, 456, true},
        {"the node array's last word past the page", Moved::node_array, -8, false},
        {"the node array ending where the page ends", Moved::node_array, 0, true},
        {"the mesh array's last word past the page", Moved::mesh_array, -8, false},
        {"the mesh array ending where the page ends", Moved::mesh_array, 0, true},
    };
    // Both ways of reading must refuse the same ranges, so each case runs once with each, on a
    // model of its own.
    const std::pair<const char*, GuestReadFunction> roads[] = {
        {"guarded copy", &read_guest_direct}, {"system read", &read_guest_through_system}};
    // Every round ends with its model captured, so 10 cases on 2 roads fill 20 of the mirror's 32
    // slots. More than 16 cases would run out of slots and fail for that reason alone.
    for (const Case& c : cases)
        for (const auto& [road_name, road] : roads) {
            SCOPED_TRACE(std::string(c.what) + ", " + road_name);
            CaptureKey key{};
            Model m = tracked(1, key);
            // For whichever object is moved, these are its length in bytes, where it lies now, and
            // the address of the pointer that must be changed to lead to the copy.
            uint64_t size = 0, original = 0, holder = 0;
            switch (c.moved) {
            case Moved::block:
                size = 192, original = m.blocks[2], holder = m.meshes[2] + 440;
                break;
            case Moved::mesh:
                // The 456 bytes reach just past the last fields read, the block address at 440 and
                // the resource at 448. With 30 bytes left, the parent at 8 is readable and the
                // flags at 32 are not.
                size = 456, original = m.meshes[2];
                // The mesh is named by the third 8-byte entry of the array whose address stands at
                // offset 16 of the header.
                holder = get<uint64_t>(m.mesh_header + 16) + 8 * 2;
                break;
            case Moved::node_array:
                // The array holds one 8-byte pointer for each node, with the count at offset 8 of
                // its header and the address at 16.
                size = 8 * get<uint32_t>(m.node_header + 8), holder = m.node_header + 16;
                original = get<uint64_t>(holder);
                break;
            case Moved::mesh_array:
                size = 8 * get<uint32_t>(m.mesh_header + 8), holder = m.mesh_header + 16;
                original = get<uint64_t>(holder);
                break;
            }
            // A case of 0 takes the second branch and leaves the whole size in front of the gap;
            // -8 leaves the size less 8.
            const uint64_t left = c.before_the_gap > 0 ? uint64_t(c.before_the_gap)
                                                       : size - uint64_t(-c.before_the_gap);
            // Three pages hold two whole aligned ones wherever the allocation starts: one that
            // stays readable, and the gap behind it.
            const uint64_t page = (world_.alloc(0x3000) + 0xfff) & ~uint64_t{0xfff};
            const uint64_t gap = page + 0x1000;
            // Placed so that exactly the wanted bytes come before the gap. With 184 left the block
            // starts at gap - 184, and its bytes 184 to 191 fall into the gap.
            const uint64_t moved = gap - left;
            // Copied while both pages are committed, so the captures before the decommit read the
            // object whole on either side of the boundary.
            std::memcpy(reinterpret_cast<void*>(moved), reinterpret_cast<void*>(original), size);
            put(holder, moved);
            ASSERT_TRUE(capture_model(key, road));
            ASSERT_TRUE(capture_model(key, road));
            ASSERT_TRUE(VirtualFree(reinterpret_cast<void*>(gap), 0x1000, MEM_DECOMMIT));
            EXPECT_EQ(capture_model(key, road), c.captures);
            EXPECT_EQ(find_slot(m.instance) != nullptr, c.captures);
            ASSERT_NE(
                VirtualAlloc(reinterpret_cast<void*>(gap), 0x1000, MEM_COMMIT, PAGE_READWRITE),
                nullptr);
            // The recommitted page is zeroed, so the part of the object in it must be restored
            // before the model can be captured again.
            std::memcpy(reinterpret_cast<void*>(moved), reinterpret_cast<void*>(original), size);
            EXPECT_TRUE(capture_model(key, road));
        }
}

TEST_F(Mirror, PurgingEmptiesTheDrawMapsOfTheInstance) {
    CaptureKey key{};
    Model m = tracked(1, key);
    ASSERT_TRUE(capture_model(key));
    CharacterModelMirror& mirror = character_model_mirror();
    // One link of the purged instance and one of another, each with its own key and address, so
    // the purge can be seen to take the first and spare the second.
    mirror.constants_links.put(1, 0, 0x5000).record.instance = m.instance;
    mirror.constants_links.put(2, 0, 0x6000).record.instance = 0x77;
    PendingDraw draw{};
    draw.record.instance = m.instance;
    draw.pending = 1;
    mirror.pending_draws[9] = draw;
    const PurgedInstances purged = purge_instance(m.instance);
    ASSERT_EQ(purged.count, 1u);
    EXPECT_EQ(purged.items[0], m.instance);
    EXPECT_EQ(find_slot(m.instance), nullptr);
    EXPECT_EQ(mirror.constants_links.find(1, 0), nullptr);
    // Links are found both by key and by address. Both ways must lose the entry, or a later lookup
    // by address would still reach a purged model.
    EXPECT_EQ(mirror.constants_links.at_address(0x5000), nullptr);
    EXPECT_NE(mirror.constants_links.find(2, 0), nullptr);
    EXPECT_NE(mirror.constants_links.at_address(0x6000), nullptr);
    // Counted first, because the subscript would create an absent entry. The purge keeps the entry
    // and only clears its pending flag.
    ASSERT_EQ(mirror.pending_draws.count(9), 1u);
    EXPECT_EQ(mirror.pending_draws[9].pending, 0);
}

TEST_F(Mirror, ACurrentRecordNeedsAConfirmedSlotAndItsMesh) {
    CaptureKey key{};
    Model m = tracked(7, key);
    ASSERT_TRUE(capture_model(key));
    MirrorSlot& slot = *find_slot(m.instance);
    // Fills the records by hand, three to a mesh: record 4 gets mesh 4 / 3 = 1, pass 4 % 3 = 1 and
    // pass stamp 104. Identity, change and slot stamps must be those of the key and slot, or no
    // record would be current.
    for (uint16_t i = 0; i < slot.pass_count; ++i) {
        PassRecord& r = slot.passes[i];
        r.instance = m.instance;
        r.owner = m.owner;
        r.resource = m.resource;
        r.mesh = slot.meshes[i / 3].mesh;
        r.parent = slot.meshes[i / 3].parent;
        r.identity_stamp = key.identity_stamp;
        r.change_stamp = key.change_stamp;
        r.pass = i % 3;
        r.pass_stamp = 100 + i;
        r.slot_stamp = slot.slot_stamp;
        r.valid = 1;
    }
    // A copy, so that it stays as it is when the slot is filled afresh at the end.
    const PassRecord record = slot.passes[4];
    EXPECT_FALSE(record_current(record)); // not confirmed yet
    ASSERT_TRUE(confirm_slot(key));
    EXPECT_TRUE(record_current(record));
    EXPECT_EQ(find_pass_record(record), &slot);
    PassRecord stale = record;
    // The slot's own record for this mesh and pass has stamp 104, so one with stamp 1 is not the
    // record the slot holds.
    stale.pass_stamp = 1;
    EXPECT_EQ(find_pass_record(stale), nullptr);
    // Each field the mesh entry is matched on, changed in a record of a mesh
    // just checked, and of another.
    for (const PassRecord& checked : {record, slot.passes[0]}) {
        // Record 4 belongs to mesh 1 and record 0 to mesh 0. Asserting the unchanged record in
        // every round makes its mesh the last one checked before the altered copy is judged, so an
        // answer remembered from it would show up here.
        for (uint64_t PassRecord::*field :
             {&PassRecord::mesh, &PassRecord::parent, &PassRecord::resource}) {
            ASSERT_TRUE(record_current(checked));
            stale = checked;
            stale.*field += 8;
            EXPECT_FALSE(record_current(stale));
            EXPECT_EQ(find_pass_record(stale), nullptr);
        }
    }
    // Judged beside a current record, a record that differs from it in any
    // field the check reads is judged on its own; one that differs only in
    // its stamps of the pass and its matrix takes the current one's answer.
    for (uint64_t PassRecord::*field :
         {&PassRecord::instance, &PassRecord::owner, &PassRecord::resource, &PassRecord::mesh,
          &PassRecord::parent, &PassRecord::identity_stamp, &PassRecord::change_stamp,
          &PassRecord::slot_stamp}) {
        // Starts from the good record each time, so that one field alone differs and must be
        // enough to refuse it.
        stale = record;
        stale.*field += 8;
        EXPECT_FALSE(record_current_as(stale, record));
    }
    stale = record;
    stale.valid = 0;
    EXPECT_FALSE(record_current_as(stale, record));
    stale = record;
    // These fields take no part in the comparison, so the answer is that of the current record.
    // This differs from find_pass_record, which does tell records apart by pass stamp.
    stale.pass_stamp += 8;
    stale.pass_stamp_again += 8;
    stale.matrix[5] ^= 1;
    EXPECT_TRUE(record_current_as(stale, record));
    SlotStatus status{};
    EXPECT_TRUE(slot_status(m.instance, status));
    // Three records for each of four meshes, all marked valid by the loop above.
    EXPECT_EQ(status.captured_pass_records, 12u);
    EXPECT_EQ(status.confirmed, 1u);
    // Gives the record a newer change stamp. The key restored from it is valid but no longer the
    // one the slot was filled under, so the slot is not current for it.
    restamp_model_record(m.instance);
    ASSERT_TRUE(World::restore(m, key));
    EXPECT_FALSE(slot_current(key));
    // The next capture sees the new stamps and starts the slot afresh.
    ASSERT_TRUE(capture_model(key));
    // The copied record still carries the stamps of the slot's earlier filling, so it must not
    // pass for one of the new filling.
    EXPECT_FALSE(record_current(record));
}

// Each kind of page on both roads: only committed, readable, unguarded
// pages give bytes, and nothing faults.
TEST(MirrorReads, OnlyReadablePagesAnswerOnBothRoads) {
    constexpr uint64_t kPage = 0x1000;
    auto* base =
        static_cast<uint8_t*>(VirtualAlloc(nullptr, 8 * kPage, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(base, nullptr);
    const auto page = [&](int i) { return reinterpret_cast<uint64_t>(base) + i * kPage; };
    DWORD old = 0;
    // Commits pages 0 to 5 of the eight; 6 and 7 stay reserved only.
    for (int i = 0; i < 6; ++i) VirtualAlloc(base + i * kPage, kPage, MEM_COMMIT, PAGE_READWRITE);
    // Filled before the protections change, because several of these pages cannot be written
    // afterwards.
    std::memset(base, 0x5a, 6 * kPage);
    VirtualProtect(base + 1 * kPage, kPage, PAGE_READONLY, &old);
    VirtualProtect(base + 2 * kPage, kPage, PAGE_NOACCESS, &old);
    // Windows lifts a guard at the first touch and faults only that once. The later reads of the
    // same address must fail too, so this also shows that an earlier road did not use the guard
    // up.
    VirtualProtect(base + 3 * kPage, kPage, PAGE_READWRITE | PAGE_GUARD, &old);
    VirtualFree(base + 4 * kPage, kPage, MEM_DECOMMIT);
    struct Case {
        const char* what;
        uint64_t address, size;
        bool readable;
    };
    // The two crossing cases show that the whole range counts: page(1) - 8 takes 8 bytes from each
    // of two readable pages, while page(2) - 4 has 4 readable bytes and then 4 that are not. The
    // wrapping case starts 4 bytes below the top of the address space, so adding 8 comes round to
    // 4.
    const Case cases[] = {
        {"read-write", page(0) + 8, 64, true},
        {"read-only", page(1), 16, true},
        {"across two readable pages", page(1) - 8, 16, true},
        {"no access", page(2), 8, false},
        {"guard page", page(3) + 16, 8, false},
        {"decommitted", page(4), 8, false},
        {"reserved, never committed", page(6), 8, false},
        {"into a no-access page", page(2) - 4, 8, false},
        {"null", 0, 8, false},
        {"wrapping", UINT64_MAX - 3, 8, false},
    };
    for (const Case& c : cases) {
        // Holds the largest size in the table, 64 bytes; a longer case would need a larger buffer.
        uint8_t out[64] = {};
        EXPECT_EQ(read_guest_direct(c.address, out, c.size), c.readable) << c.what;
        if (c.readable) {
            EXPECT_EQ(out[0], 0x5a) << c.what;
        }
        // Cleared so that the 0x5a found next must come from the second road and not be left over
        // from the first.
        std::memset(out, 0, sizeof out);
        EXPECT_EQ(read_guest_through_system(c.address, out, c.size), c.readable) << c.what;
        if (c.readable) {
            EXPECT_EQ(out[0], 0x5a) << c.what;
        }
        EXPECT_EQ(read_guest(c.address, out, c.size), c.readable) << c.what;
    }
    VirtualFree(base, 0, MEM_RELEASE);
    uint8_t out[8];
    // The whole reservation is gone, so even the page that was readable before must now be
    // refused.
    EXPECT_FALSE(read_guest_direct(page(0), out, 8)) << "released";
    EXPECT_FALSE(read_guest_through_system(page(0), out, 8)) << "released";
}

// --- The attached model ---

class Attached : public Mirror {
protected:
    // Does what tracked() does, but hangs the attached model on before the key is taken. Row 41
    // gets the first descriptor and any other row the second, so it is meant for rows 41 and 42
    // only.
    Model attached(int row, CaptureKey& key) {
        Model m = world_.add_model(row);
        world_.attach(m, attachment_descriptors[row == 41 ? 0 : 1]);
        EXPECT_TRUE(World::track(m, key));
        return m;
    }
};

TEST_F(Attached, TheCharacterPairCarriesItsAttachedModel) {
    for (int row : {41, 42}) {
        SCOPED_TRACE(row);
        CaptureKey key{};
        Model m = attached(row, key);
        ASSERT_NE(matching_attachment_descriptor(key, known_model_files[row]), nullptr);
        ASSERT_TRUE(capture_model(key));
        const MirrorSlot& slot = *find_slot(m.instance);
        // The attachment brings 6 more meshes and 11 more nodes than the row itself lists, and its
        // meshes have three passes each like the others.
        EXPECT_EQ(slot.mesh_count, known_model_files[row].drawn + 6);
        EXPECT_EQ(slot.pass_count, 3 * (known_model_files[row].drawn + 6));
        EXPECT_EQ(slot.attachment.present, 1);
        EXPECT_EQ(slot.attachment.resource, m.attached_resource);
        EXPECT_EQ(slot.attachment.member_count, known_model_files[row].nodes + 11);
        // The attached meshes follow the model's own, so the last mesh of the slot is the last
        // attached one.
        EXPECT_EQ(slot.meshes[slot.mesh_count - 1].transform_block, m.attached_blocks.back());
    }
    // Most slots are still unused at this point, and none of them may answer to instance 0.
    EXPECT_EQ(find_slot(0), nullptr);
    CaptureKey key{};
    Model m = attached(41, key);
    ASSERT_TRUE(capture_model(key));
    // Row 41 draws 22 meshes of its own: 22 + 6 = 28, and 28 * 3 = 84 pass records.
    EXPECT_EQ(find_slot(m.instance)->mesh_count, 28);
    EXPECT_EQ(find_slot(m.instance)->pass_count, 84);
}

TEST_F(Attached, TheDescriptorNeedsTheRowsVariantAndClass) {
    CaptureKey key{};
    attached(41, key);
    EXPECT_NE(matching_attachment_descriptor(key, known_model_files[41]), nullptr);
    CaptureKey wrong = key;
    wrong.identity.instance_class = kInstanceClassSecond;
    EXPECT_EQ(matching_attachment_descriptor(wrong, known_model_files[41]), nullptr);
    // Taken from the good key again, so the variant is the only field that differs and the class
    // changed above plays no part.
    wrong = key;
    wrong.identity.variant = 2;
    EXPECT_EQ(matching_attachment_descriptor(wrong, known_model_files[41]), nullptr);
    EXPECT_EQ(matching_attachment_descriptor(key, known_model_files[42]), nullptr);
    EXPECT_EQ(matching_attachment_descriptor(key, known_model_files[0]), nullptr);
}

TEST_F(Attached, ASuspendedRootFailsUntilItResumes) {
    CaptureKey key{};
    Model m = attached(41, key);
    ASSERT_TRUE(capture_model(key));
    // Suspending drops the slot at once and names the instance that lost it, without waiting for
    // the next capture.
    const PurgedInstances purged = attachment_event(kAttachmentSuspend, m.attachment_root);
    ASSERT_EQ(purged.count, 1u);
    EXPECT_EQ(purged.items[0], m.instance);
    EXPECT_FALSE(capture_model(key));
    EXPECT_EQ(find_slot(m.instance), nullptr);
    // Resuming purges nothing and fills nothing; the slot comes back only with the next capture,
    // and the same key still serves for it.
    EXPECT_EQ(attachment_event(kAttachmentResume, m.attachment_root).count, 0u);
    EXPECT_TRUE(capture_model(key));
}

TEST_F(Attached, MemberPurgesAndResourceEvents) {
    CaptureKey key{};
    Model m = attached(41, key);
    ASSERT_TRUE(capture_model(key));
    // With the second and third arguments equal, a member node given as the first purges nothing.
    // The same node given as the third, beside a different second, purges its model.
    EXPECT_EQ(purge_members(m.nodes[3], 5, 5).count, 0u);
    EXPECT_NE(find_slot(m.instance), nullptr);
    EXPECT_EQ(purge_members(0, 0x1234, m.nodes[3]).count, 1u);
    ASSERT_TRUE(capture_model(key));
    EXPECT_TRUE(slot_current(key) || find_slot(m.instance)->pass_count > 0);
    const PurgedInstances purged = attachment_event(kAttachmentResourceGone, m.resource);
    EXPECT_EQ(purged.count, 1u);
    // The entry stays in the registry with its active flag cleared, so at() still finds it while
    // captures of the model fail.
    const AttachmentEntry& entry = character_model_mirror().registry.entries.at(m.attachment_root);
    EXPECT_EQ(entry.active, 0);
    EXPECT_FALSE(capture_model(key));
}

TEST_F(Attached, ASecondAttachedResourceDeactivatesTheRoot) {
    CaptureKey key{};
    Model m = attached(41, key);
    ASSERT_TRUE(capture_model(key));
    // The root's offset 136 leads to a link object, whose offset 8 names the attached resource.
    // Changing that one pointer is all it takes to swap the attachment.
    const uint64_t link_object = get<uint64_t>(m.attachment_root + 136);
    const uint64_t other = world_.alloc(320);
    std::vector<uint64_t> nodes, meshes, blocks;
    uint64_t header = 0, mesh_header = 0;
    world_.fill_tables(other, get<uint64_t>(m.attachment_root + 144), 3, 6, 6, nodes, meshes,
                       blocks, header, mesh_header);
    // Hangs all the new meshes from the last of the three new nodes, so each has a parent within
    // its own tables.
    for (uint64_t mesh : meshes) put(mesh + 8, nodes[2]);
    put(link_object + 8, other);
    // The replacement has complete tables of its own, yet the capture must fail, and the root is
    // made inactive and not bound to the second resource.
    EXPECT_FALSE(capture_model(key));
    EXPECT_EQ(character_model_mirror().registry.entries.at(m.attachment_root).active, 0);
}

TEST_F(Attached, AFullRegistryRegistersNoNewRoot) {
    // Fills every entry with made-up roots 8, 16, 24 and so on, so the model's own root finds no
    // place when it is attached.
    for (uint64_t i = 1; i <= kAttachmentRegistryEntries; ++i)
        attachment_event(kAttachmentRegister, i * 8);
    CaptureKey key{};
    Model m = attached(41, key);
    EXPECT_EQ(character_model_mirror().registry.entries.count(m.attachment_root), 0u);
    EXPECT_FALSE(capture_model(key));
    // Removing the first made-up root frees one entry. The real root can then be registered, and
    // the same key captures without being tracked again.
    attachment_event(kAttachmentRemove, 8);
    attachment_event(kAttachmentRegister, m.attachment_root);
    EXPECT_TRUE(capture_model(key));
}

// --- Random steps over a world the test also changes ---

TEST_F(Mirror, RandomStepsKeepTheInvariants) {
    // A fixed seed gives the same sequence of choices on every run, so a step number printed by a
    // failure can be reached again.
    std::mt19937 random(105);
    std::vector<Model> models;
    // Seven rows, two copies each, added side by side: indexes 0 and 1 share a row, 2 and 3 the
    // next, and so on. The resource swap below finds a partner by relying on this order.
    for (int row : {0, 1, 7, 20, 25, 27, 36})
        for (int copy = 0; copy < 2; ++copy) models.push_back(world_.add_model(row));
    Model pair = world_.add_model(41);
    world_.attach(pair, attachment_descriptors[0]);
    // The model with the attachment is the 15th, at index 14, and has no partner. The vector must
    // not grow during the walk, since each step holds a reference into it.
    models.push_back(pair);
    uint64_t last_table = model_object_table().generation;
    uint64_t last_mirror = character_model_mirror().generation;
    int captured = 0, kept = 0;
    for (int step = 0; step < 3000; ++step) {
        Model& m = models[random() % models.size()];
        const KnownModelFile& row = *m.row;
        CaptureKey key{};
        // All 18 values have a case. Four of them capture, three restore and two track, so models
        // are often in a state where a capture can succeed between the steps that disturb them.
        switch (random() % 18) {
        case 0:
            claim_model_record(m.instance);
            break;
        case 1:
            free_model_record(m.instance);
            break;
        case 2:
            restamp_model_record(m.instance);
            break;
        case 3:
            release_owner_records(m.owner);
            break;
        case 4:
            if (row.model_kind == 1)
                bind_first_kind_file(m.owner, m.resource, row.number, row.variant, row.form, true);
            else
                bind_second_kind_file(m.owner, &row);
            break;
        case 5: {
            // One token is read and handed to both calls, so the attachment and the binding data
            // are set under the same token.
            const uint64_t token = second_kind_token(m.owner);
            set_attachment(m.owner, m.owner + 8, token);
            set_binding_data(m.owner, m.resource, token);
            break;
        }
        case 6:
        case 12:
        case 13:
            World::restore(m, key);
            break;
        case 14:
        case 15:
            World::track(m, key);
            break;
        case 16:
        case 17:
        case 7:
        case 8: {
            uint64_t refresh = 0;
            // Earlier steps may have freed or released the record. Without a current key there is
            // nothing to capture, and the step is passed over.
            if (!current_capture_key(m.instance, key, refresh)) break;
            const MirrorSlot* slot = find_slot(m.instance);
            const bool had = slot != nullptr;
            const uint64_t stamp = had ? slot->slot_stamp : 0;
            // Key and meshes are copied beforehand because the capture overwrites the slot in
            // place.
            const CaptureKey old_key = had ? slot->key : CaptureKey{};
            const MeshBlock old_meshes = had ? slot->meshes : MeshBlock{};
            const bool ok = capture_model(key);
            slot = find_slot(m.instance);
            // Holds in both directions: a success leaves a slot, and a failure leaves none, even
            // if there was one before.
            EXPECT_EQ(ok, slot != nullptr);
            captured += ok;
            if (ok && had) {
                const bool same =
                    old_key == key && !std::memcmp(&old_meshes, &slot->meshes, sizeof old_meshes);
                // The stamp stays exactly when key and mesh entries are unchanged. A kept stamp
                // over changed data would let old pass records pass as current, and a new stamp
                // over the same data would discard good ones.
                EXPECT_EQ(slot->slot_stamp == stamp, same) << "step " << step;
                kept += same;
            }
            break;
        }
        case 9: {
            // The world changes under the mirror: a block moves, a page goes.
            if (m.blocks.empty()) break;
            const size_t which = random() % m.blocks.size();
            // Three times in four the block moves to fresh memory; otherwise its mesh is pointed
            // at an unmapped page, a different one for each mesh. A later move of the same block
            // makes the model readable again.
            if (random() % 4) {
                m.blocks[which] = world_.alloc(192);
                put(m.meshes[which] + 440, m.blocks[which]);
            } else {
                put(m.meshes[which] + 440, uint64_t{0x7e00000000} + which * 0x1000);
            }
            break;
        }
        case 11: {
            // Two owners of the same file swap their resources.
            const size_t pair_index = static_cast<size_t>(&m - models.data()) ^ 1;
            if (pair_index >= models.size() || models[pair_index].row != m.row) break;
            Model& other = models[pair_index];
            // The test's own notes and the owners' fields are changed together; otherwise later
            // bind steps would name a resource the owner no longer has.
            std::swap(m.resource, other.resource);
            put(m.owner + kOwnerResource, m.resource);
            put(other.owner + kOwnerResource, other.resource);
            break;
        }
        case 10:
            // Only the last model has an attachment root. Code 4 is handed the attached resource
            // and the other four codes the root object.
            if (m.attachment_root) {
                const int code = static_cast<int>(random() % 5);
                attachment_event(code, code == 4 ? m.attached_resource : m.attachment_root);
            }
            break;
        }
        // Stamps only rise.
        ASSERT_GE(model_object_table().generation, last_table);
        ASSERT_GE(character_model_mirror().generation, last_mirror);
        last_table = model_object_table().generation;
        last_mirror = character_model_mirror().generation;
        // Collects the instances of all valid slots; a second insert of the same one fails, so no
        // instance may fill two slots.
        std::set<uint64_t> instances;
        for (const MirrorSlot& slot : character_model_mirror().slots) {
            if (slot.valid != 1) continue;
            ASSERT_TRUE(instances.insert(slot.key.identity.instance).second) << "step " << step;
            if (slot.attachment.present && registry_confirms(slot)) {
                const AttachmentEntry& e =
                    character_model_mirror().registry.entries.at(slot.attachment.root_object);
                ASSERT_TRUE(e.registered && e.active && !e.suspended);
            }
        }
        for (const auto& [root, entry] : character_model_mirror().registry.entries) {
            uint64_t a = 0, b = 0;
            // Stamps may be given only for a root that is registered, active and not suspended;
            // otherwise a slot could be confirmed against an attachment no longer in use.
            if (registry_stamps(root, a, b)) {
                ASSERT_TRUE(entry.registered && entry.active && !entry.suspended);
            }
        }
    }
    // The walk reached both outcomes of a capture.
    EXPECT_GT(captured, 20);
    // Guards against a walk that passes because it never got far enough: some captures must
    // succeed and some must find their slot unchanged.
    EXPECT_GT(kept, 5);
}

// --- Life at the process's end ---

TEST(MirrorLifetime, DISABLED_CapturingThreadsOutliveTheExit) {
    static World& world = *new World; // left mapped for the threads still reading
    // Static, so the keys outlast this function's frame while the detached threads go on reading
    // them.
    static CaptureKey keys[4];
    {
        // Held only while the models are set up, and released at the end of the block; the threads
        // need the same lock to make any progress.
        std::lock_guard<MirrorLock> lock(mirror_lock());
        for (CaptureKey& key : keys) World::track(world.add_model(0), key);
    }
    static std::atomic<int> started{0};
    for (int t = 0; t < 4; ++t)
        std::thread([t] {
            started.fetch_add(1);
            // The threads never stop and are never joined, so the process has to end while they
            // are still taking the lock and working on the mirror.
            for (;;) {
                std::lock_guard<MirrorLock> lock(mirror_lock());
                capture_model(keys[t]);
                // What the draw sites leave behind, for the purge to take.
                CharacterModelMirror& mirror = character_model_mirror();
                // Every thread uses its own key and address range: for t = 1 and offset 2 the key
                // is 2 with 128, at address 0x2080. Each round adds eight links and the purge
                // takes them out, which keeps the map changing right up to the exit.
                for (uint64_t offset = 0; offset < 8; ++offset) {
                    mirror.constants_links
                        .put(uint64_t(t) + 1, offset * 64, 0x1000 * (t + 1) + offset * 64)
                        .record.instance = keys[t].identity.instance;
                }
                purge_instance(keys[t].identity.instance);
            }
        }).detach();
    while (started.load() < 4) Sleep(1);
    // Started only means that a thread was entered; the pause gives all four time to get into
    // their loops.
    Sleep(5);
    // Ends the process from here, with a status that the parent checks. This is why the test is
    // disabled in a normal run and started by name in a child.
    nx::finish_process(7);
}

TEST(MirrorLifetime, ThreadsStillCapturingDoNotSpoilTheExitStatus) {
    nx::test::ChildOptions options;
    // The output has to be kept, because two of the checks below search it for text.
    options.output = nx::test::ChildOutput::capture;
    // Wine checks every heap operation and says so when one meets a freed
    // block: a map destroyed under the capturing threads shows there.
    options.environment.push_back({L"WINEDEBUG", L"-all,warn+heap"});
    // The exit races with the threads, so one good run proves little; each run is a new process
    // and another chance to meet a bad moment.
    for (int run = 0; run < 20; ++run) {
        const nx::test::ChildResult result = nx::test::run_this_test(
            L"MirrorLifetime.DISABLED_CapturingThreadsOutliveTheExit", options);
        // A fault in one of the threads could end the child with another status, so anything but 7
        // is a failure.
        ASSERT_EQ(result.exit_code, 7u) << "run " << run << ": " << result.output;
        // A fault racing the exit may leave the status alone; it still says so.
        ASSERT_EQ(result.output.find("Unhandled exception"), std::string::npos)
            << "run " << run << ": " << result.output;
        ASSERT_EQ(result.output.find("warn:heap"), std::string::npos)
            << "run " << run << ": " << result.output;
    }
}

} // namespace
