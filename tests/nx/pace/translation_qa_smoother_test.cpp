// The QA capture as the smoothing writes it, with both QA switches on for this
// run: the rows of a publication and of a frame's palettes, each parsing back
// to what was decided, and a capture file that cannot be made changing
// nothing of the smoothing.
#include "nx/pace/actor_smoother.h"

#include "actor_fixture.h"
#include "nx/core/os.h"
#include "nx/pace/clock.h"
#include "render_fixture.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace nx::pace;
using fixture::ActorWorld;
using nx::test::ScratchFolder;

// Runs the real c02 and c04 smoothers from publication to draw. Their captures are pointed at two
// scratch folders and a clock that stands still, then one advance is published for each character
// and both are drawn. The CSV left by c02 is split by rows_of and held against that smoother's own
// state, while c04 is judged by the companion's matrices and counters. Folders, clock and markers
// are set before the first publication, since a clock held at 5000 never reaches a second marker
// check.
uint64_t fake_clock() {
    return 5000;
}

// An empty text gives no rows. An empty last field would be lost, since getline yields nothing
// after a final comma, so the count of 17 needs the last column filled.
std::vector<std::vector<std::string>> rows_of(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream f(line);
        std::string field;
        while (std::getline(f, field, ',')) fields.push_back(field);
        rows.push_back(fields);
    }
    return rows;
}

TEST(TranslationQa, RowsParseBackToTheirDecisions) {
    ScratchFolder c02_folder(L"pace-qa-c02"), c04_folder(L"pace-qa-c04");
    QaCapture& qa02 = c02_smoother().qa();
    QaCapture& qa04 = c04_smoother().qa();
    qa02.set_folder_for_testing(nx::os::utf8_from_wide(c02_folder.path()));
    qa04.set_folder_for_testing(nx::os::utf8_from_wide(c04_folder.path()));
    qa02.set_clock_for_testing(&fake_clock);
    qa04.set_clock_for_testing(&fake_clock);
    nx::test::write_file(c02_folder.file(L"c02-capture.marker"), "");
    nx::test::write_file(c04_folder.file(L"c04-capture.marker"), "");
    // The companion's file cannot be made: a folder holds its name.
    CreateDirectoryW(c04_folder.file(L"c04-translation-qa.csv").c_str(), nullptr);

    fixture::set_high_frame_rate(true);
    ActorWorld world;
    ActorWorld::set_pause(false);
    const fixture::Character p1 = world.build_player();
    const fixture::Character comp = world.build_companion();
    const fixture::RenderSet rp = fixture::build_render(world, p1);
    const fixture::RenderSet rc = fixture::build_render(world, comp);
    fixture::feed_to_next_tick();
    fixture::feed_to_next_tick();
    ASSERT_EQ(ActorWorld::write_position(p1, 4, 8, -12, false), kPublicationAdvanced);
    ASSERT_EQ(ActorWorld::write_position(comp, 4, 8, -12, true), kPublicationAdvanced);
    // No tick is fed between the publications and the draws, so rows of both kinds must carry this
    // one word.
    const PacingWord word = pacing_word();
    fixture::draw(p1, rp);
    fixture::draw(comp, rc);
    EXPECT_TRUE(c02_smoother().qa().armed());
    // Arming hangs on the marker alone: c04 is armed although its CSV cannot be opened.
    EXPECT_TRUE(c04_smoother().qa().armed());

    const ActorSmootherState s = c02_smoother().state();
    const auto rows = rows_of(nx::test::read_file(c02_folder.file(L"c02-translation-qa.csv")));
    ASSERT_EQ(rows.size(), 8u) << "two for the publication, a palette and a rigid per slot";
    const auto u = [](const std::string& t) { return std::stoull(t); };
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 17u) << i;
        EXPECT_EQ(u(rows[i][0]), i + 1);
        EXPECT_EQ(u(rows[i][2]), word);
        EXPECT_EQ(u(rows[i][3]), s.lifetime.id);
        EXPECT_EQ(u(rows[i][4]), p1.actor);
        EXPECT_EQ(u(rows[i][5]), p1.model);
        EXPECT_EQ(u(rows[i][6]), p1.parent);
    }
    EXPECT_EQ(rows[0][1], "publication_old");
    EXPECT_EQ(rows[0][10] + "," + rows[0][11] + "," + rows[0][12], "0,0,0");
    EXPECT_EQ(rows[1][1], "publication_new");
    EXPECT_EQ(rows[1][10] + "," + rows[1][11] + "," + rows[1][12], "4,8,-12");
    // The delta is the new position less the old, 4,8,-12 less 0,0,0, so here it equals the
    // position columns.
    EXPECT_EQ(rows[1][13] + "," + rows[1][14] + "," + rows[1][15], "4,8,-12");
    EXPECT_EQ(rows[1][16], "3") << "advanced";
    // A publication belongs to no slot and carries the largest 32-bit unsigned value in that
    // column.
    EXPECT_EQ(u(rows[1][7]), 4294967295u);
    for (int slot = 0; slot < 3; ++slot) {
        // Each slot adds a pair after the two publication rows, so slot 2 is found at rows 6 and
        // 7.
        const auto& palette = rows[2 + 2 * slot];
        const auto& rigid = rows[3 + 2 * slot];
        const SlotCorrection& c = s.corrections[slot];
        EXPECT_EQ(palette[1], "palette");
        EXPECT_EQ(rigid[1], "rigid");
        EXPECT_EQ(u(palette[7]), static_cast<uint64_t>(slot));
        EXPECT_EQ(u(palette[8]), c.table_entry);
        EXPECT_EQ(u(palette[9]), rp.palettes[slot]);
        // Rigid matrices lie in one run of 64 bytes each, so slot 2 starts 128 bytes in.
        EXPECT_EQ(u(rigid[9]), rp.rigid + 64 * static_cast<uint64_t>(slot));
        for (int i = 0; i < 3; ++i) {
            // Exact equality can be asked because nine significant digits bring a float back
            // unchanged.
            EXPECT_EQ(std::stof(palette[10 + i]), c.represented_position[i]) << slot;
            EXPECT_EQ(std::stof(rigid[10 + i]), c.represented_position[i]) << slot;
            EXPECT_EQ(std::stof(rigid[13 + i]), c.delta[i]) << slot;
            EXPECT_EQ(std::stof(palette[13 + i]), c.delta[i]) << slot;
        }
        EXPECT_EQ(palette[16], "1") << "has a delta";
    }

    // No companion rows, and its palettes were corrected all the same.
    EXPECT_EQ(qa04.rows(), 0u);
    const float* m0 = reinterpret_cast<const float*>(rc.palettes[2]);
    float want[16];
    const float previous[3] = {0, 0, 0};
    // The wanted matrix is built at 0,0,0, where the companion stood before the publication, and
    // not at 4,8,-12: the first draw after an advance is expected to show the old position still.
    fixture::palette_matrix(0, previous, want);
    EXPECT_EQ(m0[3], want[3]);
    EXPECT_EQ(m0[7], want[7]);
    EXPECT_EQ(m0[11], want[11]);
    EXPECT_EQ(c04_smoother().state().counters.palette_owned, 3u);
}

} // namespace
