// The QA capture on its own: arming by the marker on an injected clock, the
// rows and their limit, the counter line, and a file that cannot be made.
#include "nx/pace/translation_qa.h"

#include "nx/core/os.h"
#include "nx/pace/actor_smoother.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

using namespace nx::pace;
using nx::test::ScratchFolder;

// Each test builds its own QaCapture, ties it to a fresh scratch folder and to the time in g_now,
// and then checks what it reports or writes. Both armed and row look for the marker, but not again
// within 250 ms, so g_now has to move before a marker made later is seen. The CSV is read back
// while the capture is still alive, so rows must reach the file without waiting for its
// destruction.
uint64_t g_now = 0;
uint64_t fake_clock() {
    return g_now;
}

// The fixture's marker and csv spell the first two names again as wide literals, so a rename must
// reach those too.
const QaNames kNames{"c02-capture.marker", "c02-translation-qa.csv", "[c02-translation]"};

class Qa : public ::testing::Test {
protected:
    Qa() : folder_(L"pace-qa") {}
    // The global outlives a test, and the arming test leaves it at 5000.
    void SetUp() override { g_now = 1000; }
    void prepare(QaCapture& qa) {
        qa.set_folder_for_testing(nx::os::utf8_from_wide(folder_.path()));
        qa.set_clock_for_testing(&fake_clock);
    }
    void marker() const { nx::test::write_file(folder_.file(L"c02-capture.marker"), "x"); }
    std::string csv() const { return nx::test::read_file(folder_.file(L"c02-translation-qa.csv")); }
    void row(QaCapture& qa, const char* event = "palette") {
        // The three ids differ so that swapped columns would show: 0x111, 0x222 and 0x333 are
        // written as 273, 546 and 819.
        const ActorSnapshot s{{}, 0, 0x111, 0, 0x222, 0, 0x333, 0, 0, {}, 0};
        const float p[3] = {1.5f, -2, 0.1f}, d[3] = {-0.25f, 0, 3e-8f};
        qa.row(event, 0x00000005be800000ull, s, 9, 2, 0x5102, 0x4000, p, d, 1);
    }

    ScratchFolder folder_;
};

TEST_F(Qa, TheMarkerArmsAtTheNextCheckAndNothingDisarms) {
    QaCapture qa(true, kNames);
    prepare(qa);
    EXPECT_FALSE(qa.armed()) << "no marker";
    // While unarmed, a row creates no file, not even one with a header.
    row(qa);
    EXPECT_FALSE(nx::test::file_exists(folder_.file(L"c02-translation-qa.csv")));
    marker();
    // The first check was at 1000, so this is 249 ms on, and 1250 is exactly the interval.
    g_now = 1249;
    EXPECT_FALSE(qa.armed()) << "not polled again before 250 ms";
    g_now = 1250;
    EXPECT_TRUE(qa.armed());
    DeleteFileW(folder_.file(L"c02-capture.marker").c_str());
    g_now = 5000;
    EXPECT_TRUE(qa.armed()) << "removing the marker does not disarm";
}

TEST_F(Qa, AFolderOfTheMarkersNameIsNoMarker) {
    QaCapture qa(true, kNames);
    prepare(qa);
    // A folder would pass a bare existence check, so the capture has to tell files from folders.
    CreateDirectoryW(folder_.file(L"c02-capture.marker").c_str(), nullptr);
    EXPECT_FALSE(qa.armed());
}

TEST_F(Qa, SwitchedOffNeverArms) {
    QaCapture qa(false, kNames);
    prepare(qa);
    marker();
    EXPECT_FALSE(qa.armed());
    row(qa);
    EXPECT_EQ(qa.rows(), 0u);
}

TEST_F(Qa, TheHeaderAndARow) {
    QaCapture qa(true, kNames);
    prepare(qa);
    marker();
    // No call to armed comes first: the row itself finds the marker, and the header goes out ahead
    // of it.
    row(qa);
    row(qa, "rigid");
    const std::string text = csv();
    const std::string header = "sequence,event,clock,lifetime,actor,model,parent,slot,"
                               "table_entry_value,destination,position_x,position_y,position_z,"
                               "delta_x,delta_y,delta_z,flags\n";
    ASSERT_EQ(header.size(), 147u);
    ASSERT_EQ(text.substr(0, 147), header);
    // Floats are written with nine significant digits, so 0.1f becomes 0.100000001 and 3e-8f
    // becomes 2.99999989e-08.
    EXPECT_EQ(text.substr(147), "1,palette,24670896128,9,273,546,819,2,20738,16384,1.5,-2,"
                                "0.100000001,-0.25,0,2.99999989e-08,1\n"
                                "2,rigid,24670896128,9,273,546,819,2,20738,16384,1.5,-2,"
                                "0.100000001,-0.25,0,2.99999989e-08,1\n");
}

TEST_F(Qa, RowOneHundredThousandIsTheLast) {
    QaCapture qa(true, kNames);
    prepare(qa);
    marker();
    for (uint64_t i = 0; i < QaCapture::kMaxRows + 5; ++i) row(qa);
    EXPECT_EQ(qa.rows(), QaCapture::kMaxRows);
    const std::string text = csv();
    // Starting at size - 2 steps over the final newline, so rfind lands on the one that ends row
    // 99,999.
    const size_t last = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(text.substr(last + 1, 15), "100000,palette,");
}

TEST_F(Qa, AFileThatCannotBeMadeWritesNoRows) {
    QaCapture qa(true, kNames);
    prepare(qa);
    marker();
    CreateDirectoryW(folder_.file(L"c02-translation-qa.csv").c_str(), nullptr);
    row(qa);
    row(qa);
    EXPECT_EQ(qa.rows(), 0u);
}

TEST_F(Qa, TheCounterLineAtTheFirstStepAndEvery4096th) {
    QaCapture qa(true, kNames);
    prepare(qa);
    marker();
    const std::wstring out_path = folder_.file(L"counters.txt");
    // Binary mode keeps Windows from turning each newline into two characters, which the exact
    // comparison below needs.
    std::FILE* out = _wfopen(out_path.c_str(), L"wb");
    ASSERT_NE(out, nullptr);
    qa.set_stream_for_testing(out);
    ActorCounters c{};
    c.published = 3;
    c.overlap_erased = 22;
    for (uint64_t step = 1; step <= 8193; ++step) {
        // The steps are palettes, rigid matrices and queries together.
        c.palette = step / 2;
        // The three counters add up to step: step 1 is one rigid alone, step 4 is palette 2, rigid
        // 1 and recorded 1.
        c.rigid = step - step / 2 - (step > 3 ? 1 : 0);
        c.recorded = step > 3 ? 1 : 0;
        qa.print_counters(c);
    }
    // Closing flushes what stdio still buffers, so it has to come before the file is read.
    std::fclose(out);
    const std::string text = nx::test::read_file(out_path);
    const std::string first = "[c02-translation] published=3 coalesced=0 resets=0 owner_reject=0 "
                              "represented_reject=0 suppressed=0 palette=0 palette_owned=0 rigid=1 "
                              "rigid_owned=0 basis_unchanged=0 cache_hit=0 cache_miss=0 "
                              "delta_mismatch=0 loaded=0 loaded_owned=0 uploaded=0 "
                              "uploaded_owned=0 resolved=0 recorded=0 recorded_owned=0 "
                              "overlap_erased=22\n";
    ASSERT_GE(text.size(), first.size());
    EXPECT_EQ(text.substr(0, first.size()), first);
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n';
    EXPECT_EQ(lines, 3u) << "steps 1, 4096 and 8192";
    EXPECT_NE(text.find(" palette=2048 "), std::string::npos);
}

} // namespace
