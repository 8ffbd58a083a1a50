// The QA rows of facing smoothing and of the upload tracking, as player 1's
// smoothing writes them with its capture armed: a turn's publication, the
// turned palettes and rigid matrices, and the owned and unowned uploads.
#include "nx/pace/actor_smoother.h"
#include "nx/pace/pace.h"

#include "actor_fixture.h"
#include "nx/core/os.h"
#include "nx/pace/clock.h"
#include "render_fixture.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace nx::pace;
using fixture::ActorWorld;
using nx::test::ScratchFolder;

// The same time on every call, so the captured times do not depend on how fast the test runs.
uint64_t fake_clock() {
    return 5000;
}

// Skips the header line and splits the others at commas. An empty field after a final comma is not
// returned, so the check for 17 fields also requires the last one to be filled.
std::vector<std::vector<std::string>> rows_of(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream f(line);
        std::string field;
        while (std::getline(f, field, ',')) fields.push_back(field);
        rows.push_back(fields);
    }
    return rows;
}

// Throws on a field that does not start with a number, so text in a numeric column fails the test
// instead of reading as 0.
uint64_t u(const std::string& t) {
    return std::stoull(t);
}

TEST(FacingQa, TurnsAndUploadsLeaveTheirRows) {
    ScratchFolder folder(L"pace-facing-qa");
    QaCapture& qa = c02_smoother().qa();
    qa.set_folder_for_testing(nx::os::utf8_from_wide(folder.path()));
    qa.set_clock_for_testing(&fake_clock);
    // The marker is in place before the first publication, so that the rows begin with that one.
    nx::test::write_file(folder.file(L"c02-capture.marker"), "");

    fixture::set_high_frame_rate(true);
    ActorWorld world;
    ActorWorld::set_pause(false);
    const fixture::Character p1 = world.build_player();
    const fixture::RenderSet r = fixture::build_render(world, p1);
    float q[4];
    // The old heading is 0.3 and the turn below goes to 0.9. Showing the old heading on the frame
    // of the turn therefore takes a correction of 0.3 - 0.9 = -0.6.
    ActorWorld::quaternion(0.3, q);
    ActorWorld::set_rotation(p1.model, q);
    fixture::feed_to_next_tick();
    fixture::feed_to_next_tick();
    ASSERT_EQ(ActorWorld::write_position(p1, 4, 8, -12, false), kPublicationAdvanced);
    ActorWorld::write_yaw(p1, 0.9, false);
    fixture::draw(p1, r, 0.9);
    // Copied before the uploads: the rows are compared later with the corrections and the lifetime
    // id as the draw left them.
    const ActorSmootherState s = c02_smoother().state();

    // The uploads: an unowned one first, then the transpose of slot 0's
    // corrected rigid matrix, then unowned ones up to the 4,096th.
    const uint64_t constants = world.allocate(64), other = world.allocate(64);
    const uint64_t key = 0x7100004000;
    motion_hooks_constants(other, key, 0);
    motion_hooks_model(r.rigid);
    float m[16], t[16];
    std::memcpy(m, reinterpret_cast<const void*>(r.rigid), sizeof m);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) t[4 * i + k] = m[4 * k + i];
    std::memcpy(reinterpret_cast<void*>(constants), t, sizeof t);
    motion_hooks_constants(constants, key, 0x40);
    while (c02_smoother().state().counters.uploaded < 4096) motion_hooks_constants(other, key, 0);
    // One owned upload among 4,096. The list below has just three upload rows, so unowned uploads
    // do not each write one.
    ASSERT_EQ(c02_smoother().state().counters.uploaded_owned, 1u);

    const auto rows = rows_of(nx::test::read_file(folder.file(L"c02-translation-qa.csv")));
    std::vector<std::string> events;
    for (const auto& row : rows) {
        // The checks below read up to field 16, so a shorter row has to stop the test here.
        ASSERT_EQ(row.size(), 17u);
        events.push_back(row[1]);
    }
    // Three publication rows (0 to 2), four rows for each of the three slots (3 to 14), then three
    // upload rows (15 to 17). The row indices below depend on this order.
    const std::vector<std::string> want = {"publication_old",
                                           "publication_new",
                                           "facing_publication",
                                           "facing_palette",
                                           "palette",
                                           "facing_rigid",
                                           "rigid",
                                           "facing_palette",
                                           "palette",
                                           "facing_rigid",
                                           "rigid",
                                           "facing_palette",
                                           "palette",
                                           "facing_rigid",
                                           "rigid",
                                           "c3_upload_unowned",
                                           "c3_upload_owned",
                                           "c3_upload_unowned"};
    ASSERT_EQ(events, want);

    const auto& turn = rows[2];
    // In the palette rows fields 7, 8 and 9 hold the slot, the table entry and the palette's
    // address. A turn belongs to no slot, so its row has all 32 bits set in the first and 0 in the
    // other two.
    EXPECT_EQ(u(turn[7]), 4294967295u);
    EXPECT_EQ(u(turn[8]) + u(turn[9]), 0u);
    // Fields 13 and 14 carry the old and the new heading here; in the palette and rigid rows field
    // 13 is the yaw correction.
    EXPECT_NEAR(std::stod(turn[13]), 0.3, 1e-6);
    EXPECT_NEAR(std::stod(turn[14]), 0.9, 1e-6);
    EXPECT_EQ(turn[15], "0");
    EXPECT_EQ(turn[16], "1");
    for (int slot = 0; slot < 3; ++slot) {
        // Picks the facing rows and passes over the plain ones between them: for slot 1 these are
        // rows 7 and 9.
        const auto& palette = rows[3 + 4 * slot];
        const auto& rigid = rows[5 + 4 * slot];
        const SlotCorrection& c = s.corrections[slot];
        ASSERT_TRUE(c.has_yaw) << slot;
        EXPECT_EQ(u(palette[7]), static_cast<uint64_t>(slot));
        EXPECT_EQ(u(palette[8]), c.table_entry);
        EXPECT_EQ(u(palette[9]), r.palettes[slot]);
        // The rigid matrices lie one after another, 64 bytes each, which is sixteen floats.
        EXPECT_EQ(u(rigid[9]), r.rigid + 64 * static_cast<uint64_t>(slot));
        for (const auto* row : {&palette, &rigid}) {
            // An exact comparison, so the row must print enough digits to read back as the same
            // float.
            EXPECT_EQ(std::stof((*row)[13]), static_cast<float>(c.yaw_delta));
            EXPECT_EQ((*row)[14] + "," + (*row)[15], "0,0");
            EXPECT_EQ(std::stof((*row)[10]), c.pivot[0]);
            EXPECT_EQ((*row)[16], "1");
        }
        EXPECT_NEAR(c.yaw_delta, -0.6, 1e-6) << "the frame of the turn shows the old heading";
    }
    const auto& first = rows[15];
    const auto& owned = rows[16];
    const auto& last = rows[17];
    // An owned upload names the lifetime and the model it belongs to; the unowned rows carry 0 as
    // their lifetime.
    EXPECT_EQ(u(owned[3]), s.lifetime.id);
    EXPECT_EQ(u(owned[5]), p1.model);
    EXPECT_EQ(u(owned[8]), key);
    EXPECT_EQ(u(owned[9]), constants);
    EXPECT_EQ(u(first[3]), 0u);
    EXPECT_EQ(u(first[9]), other);
    EXPECT_EQ(u(last[3]), 0u);
    EXPECT_LT(u(first[16]), u(owned[16]));
    EXPECT_LT(u(owned[16]), u(last[16])) << "flags carry the upload's sequence";

    // The graphics layer's questions are steps of the counter line too: six
    // palette and rigid steps so far, so the 4,090th query is the 4,096th.
    std::FILE* line = std::tmpfile();
    ASSERT_NE(line, nullptr);
    qa.set_stream_for_testing(line);
    for (int i = 0; i < 4089; ++i) motion_hooks_query(r.rigid, 64);
    EXPECT_EQ(std::ftell(line), 0) << "a line before its step";
    motion_hooks_query(r.rigid, 64);
    // The capture gets another stream before the temporary file is closed, so it never holds a
    // closed one.
    qa.set_stream_for_testing(stderr);
    std::rewind(line);
    char text[1024] = {};
    ASSERT_NE(std::fgets(text, sizeof text, line), nullptr);
    std::fclose(line);
    const std::string printed = text;
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // check. published=1 stands for the single position write above.
    EXPECT_EQ(printed.rfind("[c02-translation] published=1 ", 0), 0u) << printed;
    EXPECT_NE(printed.find(" palette=3 palette_owned=3 rigid=3 "), std::string::npos) << printed;
    // The 4,090 queries are the loop's 4,089 and the one that completed the step; none of them
    // counts as owned.
    EXPECT_NE(printed.find(" recorded=4090 recorded_owned=0 "), std::string::npos) << printed;
}

} // namespace
