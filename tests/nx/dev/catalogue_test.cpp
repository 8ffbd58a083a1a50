/*
 * Pins the destination catalogue's 594 built-in rows, read by index through copy_destination and
 * by id through destination_kind_of and find_destination. The first tests walk a copy of the whole
 * catalogue for counts, unique ids and order; later ones look up chosen ids and compare their
 * fields. The last test swaps rows and references that the whole process shares, and puts the
 * built-in ones back before it ends. A change to the rows has to be matched in the counts,
 * positions and texts here.
 */
#include "nx/dev/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace nx::dev;

// Reports a failed copy with EXPECT_TRUE, because gtest's ASSERT macros return without a value and
// can't be used in a function that returns a vector. The result keeps its full length, so a
// position in it is a catalogue index.
std::vector<DestinationRecord> all_records() {
    std::vector<DestinationRecord> records(destination_count());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_TRUE(copy_destination(i, &records[i]));
    return records;
}

TEST(Catalogue, HoldsItsKindsAndFlagsInTheirNumbers) {
    // Both maps below must add up to this total: the kinds 34+10+9+3+9+8+11+272+238 and the flags
    // 30+4+31+527+1+1 each make 594. A new row therefore changes the total and one number in each
    // map.
    ASSERT_EQ(destination_count(), 594u);
    std::map<int32_t, int> kinds;
    std::map<uint32_t, int> flags;
    std::set<int32_t> ids;
    for (const DestinationRecord& r : all_records()) {
        ++kinds[r.kind];
        ++flags[r.flags];
        EXPECT_TRUE(ids.insert(r.destination_id).second) << "twice: " << r.destination_id;
        EXPECT_EQ(r.version, 1);
        EXPECT_EQ(r.reserved[0], -1);
        EXPECT_EQ(r.reserved[1], -1);
        EXPECT_GT(std::strlen(r.title), 0u) << r.destination_id;
        EXPECT_GT(std::strlen(r.description), 0u) << r.destination_id;
    }
    EXPECT_EQ(kinds,
              (std::map<int32_t, int>{
                  {1, 34}, {2, 10}, {3, 9}, {4, 3}, {5, 9}, {6, 8}, {7, 11}, {8, 272}, {9, 238}}));
    // 23 the story floors and 5000, 21 the fixture floors, 7 kinds 2 to 5,
    // 1 the modes, the arcade and the movies and events, 17 the first night
    // stage, 0 the unavailable event.
    EXPECT_EQ(flags,
              (std::map<uint32_t, int>{{23, 30}, {21, 4}, {7, 31}, {1, 527}, {17, 1}, {0, 1}}));
}

TEST(Catalogue, KeepsTheOrderThePickersShow) {
    const std::vector<DestinationRecord> records = all_records();
    ASSERT_EQ(records.size(), 594u);
    std::vector<int32_t> first;
    for (size_t i = 0; i < 30; ++i) first.push_back(records[i].destination_id);
    EXPECT_EQ(first.front(), 10101);
    // 5000 comes after 29 ascending ids that start at 10101, so the sorted check has to stop one
    // short of the end.
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end() - 1));
    EXPECT_EQ(first.back(), 5000);
    EXPECT_EQ(records[30].destination_id, 5001);
    EXPECT_EQ(records.back().destination_id, 40001);

    // Kelderix floors, then movies, then events, each in id order, up to the
    // last row.
    size_t at = 0;
    while (records[at].kind != 8) ++at;
    // Takes rows while the predicate holds and moves the shared at past them, so the three calls
    // must be made in catalogue order. A row out of place ends its run early and shows up in the
    // sizes below.
    const auto run_of = [&](auto in_run) {
        std::vector<int32_t> ids;
        while (at < records.size() && in_run(records[at]))
            ids.push_back(records[at++].destination_id);
        return ids;
    };
    const auto kelderix = run_of([](const DestinationRecord& r) { return r.kind == 8; });
    const auto movies = run_of([](const DestinationRecord& r) {
        return r.kind == 9 && r.destination_id >= 30000 && r.destination_id < 31000;
    });
    const auto events = run_of(
        [](const DestinationRecord& r) { return r.kind == 9 && r.destination_id >= 100000000; });
    EXPECT_EQ(kelderix.size(), 272u);
    EXPECT_EQ(movies.size(), 147u);
    EXPECT_EQ(events.size(), 90u);
    for (const auto* run : {&kelderix, &movies, &events})
        EXPECT_TRUE(std::is_sorted(run->begin(), run->end()));
    // The 84 rows of kinds 1 to 7 come first, then 272, 147 and 90, which leaves at on 593, the
    // last index of 594.
    EXPECT_EQ(at, records.size() - 1) << "only 40001 follows the events";
}

TEST(Catalogue, CopiesOnlyRecordsThatExistIntoARealTarget) {
    DestinationRecord r;
    // The pattern makes a write visible: an untouched 32-bit field reads 0x5A5A5A5A.
    std::memset(&r, 0x5A, sizeof r);
    EXPECT_FALSE(copy_destination(594, &r));
    // 594 is the first index past the end. SIZE_MAX would slip through a bounds test that adds one
    // to the index, since the sum wraps to 0.
    EXPECT_FALSE(copy_destination(SIZE_MAX, &r));
    EXPECT_EQ(r.destination_id, 0x5A5A5A5A) << "nothing written";
    EXPECT_FALSE(copy_destination(0, nullptr));
    ASSERT_TRUE(copy_destination(593, &r));
    EXPECT_EQ(r.destination_id, 40001);
    EXPECT_EQ(r.kind, 9);
    EXPECT_EQ(r.flags, 17u);
    EXPECT_EQ(r.checkpoint_slot, 0);
    EXPECT_STREQ(r.title, "First night stage - Halvek enters the tower");
}

TEST(Catalogue, AnswersKindsAndRowsById) {
    // Kind 0 is the answer for an id without a row, as 0 and 99999 show. A large id alone doesn't
    // mean an event: 13763886 is of kind 2, while 100450010 is of kind 9.
    for (auto [id, kind] : {std::pair{0u, 0},
                            {99999u, 0},
                            {40001u, 9},
                            {22316u, 8},
                            {5000u, 1},
                            {13763886u, 2},
                            {100450010u, 9}})
        EXPECT_EQ(destination_kind_of(id), kind) << id;

    CatalogueRow row{};
    EXPECT_FALSE(find_destination(99999, &row));
    // An unavailable row is still found by its id, so a caller has to look at the flags and not
    // just at the result of the lookup.
    ASSERT_TRUE(find_destination(100045030, &row));
    EXPECT_EQ(row.flags, 0u) << "shown, never startable";
    ASSERT_TRUE(find_destination(30000, &row));
    EXPECT_EQ(row.checkpoint_entry, nullptr);
    EXPECT_EQ(row.checkpoint_digest, nullptr);
    EXPECT_STREQ(row.description, "Play this 1:11 movie, then return to the main menu.");
}

// The rows the part gives whole, as they are written.
TEST(Catalogue, TellingRowsAreAsGiven) {
    // The slot counts from 0 while the descriptions count from 1: 5000 has slot 19 and speaks of
    // earned slot 20, and 6001 has slot 9 and speaks of slot 10. A -1 marks a field that doesn't
    // apply, as in all four of the movie row. Flags 23 and 21 differ in the bit of value 2 alone.
    struct Row {
        int32_t id, kind;
        uint32_t flags;
        int32_t slot, day, stage, floor;
        const char* title;
        const char* description;
    } rows[] = {
        {10101, 1, 23, 0, 1, 1, 1, "Stage 1 / Floor 1 - direct puzzle",
         "Start directly on this floor. Uses the checkpoint's route, inventory and story choices; "
         "Standing and Difficulty can be overridden."},
        {5000, 1, 23, 19, 5, 5, 1, "Puzzle 5 - Marrow Court, playable entry",
         "Native story day 5, time 9; one-shot Puzzle 5/1 entry. Based on isolated earned slot "
         "20."},
        {11001, 1, 21, 3, 10, 10, 1, "Ywen Night 10 / Floor 1 - fixture start",
         "Start directly on this Ywen floor, retaining the supplied checkpoint's route and story "
         "choices."},
        {5001, 3, 7, 19, 5, 5, 1, "After Marrow Court 5/1 - earned landing",
         "Resume this checkpoint with its saved story route, standing, difficulty and inventory. "
         "DEV changes use temporary saves."},
        {5100, 2, 7, 19, 5, -1, -1, "Day 5 - Brindlemoor, before the night stage",
         "Resume this checkpoint with its saved story route, standing, difficulty and inventory. "
         "DEV changes use temporary saves."},
        {6001, 5, 7, 9, 6, 6, 1, "Earned checkpoint - Bell Hall, first checkpoint",
         "Earned slot 10; native record 0x10300. Retains saved standing, route, difficulty, "
         "inventory and event flags."},
        {20101, 6, 1, 0, 1, 2, 1, "Zikkar / Pair / Dais",
         "Native optional-mode stage using an isolated checkpoint archive."},
        {21001, 7, 1, 0, 1, 1, 1, "Vasternum / Stage 1",
         "Native optional-mode stage using an isolated checkpoint archive."},
        {30000, 9, 1, -1, -1, -1, -1, "Movie 000 - Opening credits",
         "Play this 1:11 movie, then return to the main menu."},
        {40001, 9, 17, 0, 1, 1, 1, "First night stage - Halvek enters the tower",
         "Play the native first-floor introduction, then return to the main menu."},
    };
    for (const Row& want : rows) {
        CatalogueRow got{};
        ASSERT_TRUE(find_destination(static_cast<uint32_t>(want.id), &got)) << want.id;
        EXPECT_EQ(got.kind, want.kind) << want.id;
        EXPECT_EQ(got.flags, want.flags) << want.id;
        EXPECT_EQ(got.checkpoint_slot, want.slot) << want.id;
        EXPECT_EQ(got.day, want.day) << want.id;
        EXPECT_EQ(got.stage, want.stage) << want.id;
        EXPECT_EQ(got.floor, want.floor) << want.id;
        EXPECT_STREQ(got.title, want.title) << want.id;
        EXPECT_STREQ(got.description, want.description) << want.id;
    }
}

// Arcade ids carry their variant and floor; the last four of each variant
// are the alternate layouts of floors 52, 56, 60 and 64.
TEST(Catalogue, KelderixRowsFollowTheirIds) {
    // Ordinary ids run in blocks of 64 per variant: 22256 - 22001 = 255 = 3 * 64 + 63, so stage 4
    // and floor 64. Alternate ids run in blocks of four from 22301: 22316 - 22301 = 15 = 3 * 4 +
    // 3, so stage 4 and the fourth alternate. Their floor field goes on from 65 to 68, while the
    // title names the floor whose layout varies.
    struct Case {
        uint32_t id;
        int32_t stage, floor;
        const char* title;
    } cases[] = {
        {22001, 1, 1, "Kelderix / Classic / Floor 1"},
        {22064, 1, 64, "Kelderix / Classic / Floor 64"},
        {22065, 2, 1, "Kelderix / Classic Extra / Floor 1"},
        {22256, 4, 64, "Kelderix / Remix Extra / Floor 64"},
        {22301, 1, 65, "Kelderix / Classic / Floor 52 (alternate layout)"},
        {22316, 4, 68, "Kelderix / Remix Extra / Floor 64 (alternate layout)"},
    };
    for (const Case& c : cases) {
        CatalogueRow row{};
        ASSERT_TRUE(find_destination(c.id, &row)) << c.id;
        EXPECT_EQ(row.kind, 8) << c.id;
        EXPECT_EQ(row.day, 1) << c.id;
        EXPECT_EQ(row.stage, c.stage) << c.id;
        EXPECT_EQ(row.floor, c.floor) << c.id;
        EXPECT_STREQ(row.title, c.title) << c.id;
    }
}

TEST(Catalogue, TestsCanReplaceItOrGiveOneRowReferences) {
    override_references_for_test(40001, "authoring.dat", "checkpoints/X.dat", "ABC");
    CatalogueRow row{};
    ASSERT_TRUE(find_destination(40001, &row));
    EXPECT_STREQ(row.checkpoint_entry, "checkpoints/X.dat");
    EXPECT_STREQ(row.checkpoint_digest, "ABC");
    ASSERT_TRUE(find_destination(22001, &row));
    EXPECT_EQ(row.checkpoint_entry, nullptr) << "only the one row";
    override_references_for_test(0, nullptr, nullptr, nullptr);
    ASSERT_TRUE(find_destination(40001, &row));
    EXPECT_EQ(row.checkpoint_entry, nullptr);

    const CatalogueRow mine[] = {
        {7, 2, kStartable, -1, 3, -1, -1, "Seven", "A room.", nullptr, nullptr, nullptr}};
    replace_catalogue_for_test(mine, 1);
    EXPECT_EQ(destination_count(), 1u);
    EXPECT_EQ(destination_kind_of(7), 2);
    EXPECT_EQ(destination_kind_of(40001), 0);
    // Null and 0 bring the built-in rows back instead of leaving an empty catalogue. Tests that
    // run later in this process count on that.
    replace_catalogue_for_test(nullptr, 0);
    EXPECT_EQ(destination_count(), 594u);
}

} // namespace
