// The chunked runners on pools of their own, the switches they read, and the
// repeat-joint entries in the mode the environment gives this process.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cstring>
#include <string>
#include <vector>

#include "nx/skin/repeat_joints.h"
#include "nx/skin/skin_runners.h"
#include "nx/skin/skin_switches.h"
#include "tests/nx/skin/skin_tables.h"
#include "tests/support/child_process.h"

namespace {

using namespace nx::nvn::replay;
using nx::test::float_of;
using nx::test::SkinTable;

// Runs the chunked skinning runners and the direct entries over generated vertex tables and
// compares the output bytes, failure details and counters with what a reference table predicts.
// Buffers are prefilled before each run, so untouched bytes and writes past the end show up.
// Pools, their log and the repeat-joint statistics live as long as the process, so tests look at
// differences in counters or clear the log first. Each repeat-joint group demands its own mode, so
// groups 0, 1 and 2 cannot all pass in one process.
constexpr size_t kGuard = 64;

// Pools made by pool_with append here whichever test created them, so a test that counts lines has
// to clear the list first.
std::vector<std::string>& logged() {
    static std::vector<std::string> lines;
    return lines;
}

// Carries the requested count to pool_switch, which is handed over as a plain function pointer and
// so has no state of its own.
int g_helpers = 0;
// Answers one switch and reports the others as unset, so what the pool reads through it does not
// depend on the environment. With g_helpers at 3 the answer is "3".
std::optional<std::string> pool_switch(const char* name) {
    if (std::strcmp(name, "VORELIN_PARALLEL80_HELPERS") == 0) return std::to_string(g_helpers);
    return std::nullopt;
}

// Pools are never destroyed: one per helper count, made on first use.
Parallel80Pool& pool_with(int helpers) {
    // The count itself is the index, from 0 to kMaxHelpers inclusive, hence the extra slot. There
    // is no range check, so callers must stay within it.
    static Parallel80Pool* pools[Parallel80Pool::kMaxHelpers + 1] = {};
    if (!pools[helpers]) {
        Parallel80Platform platform = win32_parallel80_platform();
        // A fixed thread count gives the pool the same figure on every machine that runs the
        // tests.
        platform.hardware_threads = 16;
        // Must be set before the constructor below, so that a read of the switch during
        // construction finds this pool's count and not that of the pool made before it.
        g_helpers = helpers;
        platform.read_switch = &pool_switch;
        platform.log_line = [](const char* line) { logged().push_back(line); };
        pools[helpers] = new Parallel80Pool(platform);
    }
    return *pools[helpers];
}

// The defaults are what a test sees when a runner leaves a field alone; out holds the vertex
// output followed by kGuard extra bytes.
struct RunResult {
    bool ok = false;
    int32_t code = -1;
    uint32_t index = 0;
    uint32_t joints[4] = {};
    uint64_t canonical = 0;
    std::vector<uint8_t> out;
};

// Converts the palette anew on each call and passes the table's current contents, so a test can
// edit single vertices between runs.
RunResult run_on(Parallel80Pool& pool, SkinTable& t, bool accept = false) {
    const std::vector<SkinMatrix> palette = nx::test::converted_palette(t);
    RunResult r;
    r.out.assign(t.prior.size(), 0x5c);
    // The resize fills only the newly added 64 bytes with 0xa5; the part before them keeps 0x5c.
    // Comparing the whole vector with a reference therefore also checks that nothing was written
    // past the last vertex.
    r.out.resize(t.prior.size() + kGuard, 0xa5);
    r.ok = run_skin_chunks_on(pool, t.tangents, SkinPalette{palette.data(), t.m()}, t.src.data(),
                              r.out.data(), t.prior.data(), t.n, accept, &r.code, &r.index,
                              r.joints, &r.canonical);
    return r;
}

std::optional<std::string> table_switch(const char* name);
// Null stands for an unset switch. Each row sets this before calling the reader.
const char* g_value = nullptr;
std::optional<std::string> table_switch(const char*) {
    if (!g_value) return std::nullopt;
    return std::string(g_value);
}

// Values out of range fall back to 256 and are not clamped: "15" does not become 16, nor "4097"
// 4096. Text after a leading number is ignored, so "64 vertices" reads as 64.
TEST(SkinSwitches, ChunkSizeIsKeptFrom16To4096) {
    const struct {
        const char* value;
        uint32_t size;
    } rows[] = {{nullptr, 256}, {"", 256},  {"15", 256},  {"16", 16},   {"4096", 4096},
                {"4097", 256},  {"0", 256}, {"-32", 256}, {"abc", 256}, {"64 vertices", 64}};
    for (const auto& row : rows) {
        g_value = row.value;
        EXPECT_EQ(read_skin_chunk_size(&table_switch), row.size)
            << (row.value ? row.value : "unset");
    }
}

// The whole string has to match here, unlike the chunk size: "12" and "1 " start with a valid
// digit and still give mode 0.
TEST(SkinSwitches, RepeatJointsModeIsExactlyOneOrTwo) {
    const struct {
        const char* value;
        int32_t mode;
    } rows[] = {{nullptr, 0}, {"0", 0},  {"3", 0}, {"12", 0},
                {"1 ", 0},    {"21", 0}, {"1", 1}, {"2", 2}};
    for (const auto& row : rows) {
        g_value = row.value;
        EXPECT_EQ(read_repeat_joints_mode(&table_switch), row.mode)
            << (row.value ? row.value : "unset");
    }
}

TEST(SkinRunners, EveryPoolAndLayoutMatchesTheReference) {
    for (bool tangents : {true, false}) {
        SkinTable t = nx::test::make_skin_table(tangents, 5000, 23, 17);
        const std::vector<uint8_t> expected = nx::test::reference_output(t, kGuard);
        // With 3 helpers and a chunk size of 256 the 5,000 vertices make 19 full chunks and one of
        // 136; with 0 helpers they go through in one call. Both must give the same bytes.
        for (int helpers : {0, 3}) {
            const RunResult r = run_on(pool_with(helpers), t);
            ASSERT_TRUE(r.ok) << r.code << " at " << r.index;
            EXPECT_EQ(r.out, expected) << "helpers " << helpers << " tangents " << tangents;
        }
    }
}

// The counter runs on for the life of the pool and other tests use the same pool, so only the
// difference across a run means anything.
uint64_t chunks_of(Parallel80Pool& pool) {
    return pool.stats().chunks.load();
}

TEST(SkinRunners, WorkGoesToThePoolFromTwoChunksOn) {
    // The size comes from the process's own switch, so the table sizes below are multiples of it
    // and the test holds for whatever size is configured.
    const uint32_t chunk = skin_chunk_size();
    Parallel80Pool& pool = pool_with(3);
    for (bool tangents : {true, false}) {
        // At 256 this is 511 vertices, one short of two full chunks, and the pool's counter must
        // not move.
        SkinTable below = nx::test::make_skin_table(tangents, 2 * chunk - 1, 7, 3);
        uint64_t before = chunks_of(pool);
        ASSERT_TRUE(run_on(pool, below).ok);
        EXPECT_EQ(chunks_of(pool), before);

        SkinTable two = nx::test::make_skin_table(tangents, 2 * chunk, 7, 3);
        before = chunks_of(pool);
        RunResult r = run_on(pool, two);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(chunks_of(pool), before + 2);
        EXPECT_EQ(r.out, nx::test::reference_output(two, kGuard));

        // A short last chunk: 1,000 vertices of 256 are 256, 256, 256, 232.
        SkinTable uneven = nx::test::make_skin_table(tangents, 3 * chunk + chunk * 29 / 32, 7, 3);
        before = chunks_of(pool);
        r = run_on(pool, uneven);
        ASSERT_TRUE(r.ok);
        // The remainder is never empty or a full chunk: at the smallest size, 16, it is 16 * 29 /
        // 32 = 14 vertices. The count is therefore 4 at every allowed size.
        EXPECT_EQ(chunks_of(pool), before + 4);
        EXPECT_EQ(r.out, nx::test::reference_output(uneven, kGuard));
        // The last vertex is the last chunk's last: its failure says so.
        uneven.joints(uneven.n - 1)[0] = 1000;
        r = run_on(pool, uneven);
        EXPECT_FALSE(r.ok);
        // The index counts from the start of the table, not of the chunk: at 256 it is 999,
        // although that vertex is number 231 within its chunk.
        EXPECT_EQ(r.index, uneven.n - 1);

        // Without helpers every count runs as one direct call.
        Parallel80Pool& none = pool_with(0);
        before = chunks_of(none);
        EXPECT_TRUE(run_on(none, two).ok);
        EXPECT_EQ(chunks_of(none), before);
    }
}

TEST(SkinRunners, TheFirstFailingChunkIsReportedAfterEveryChunkRan) {
    const uint32_t chunk = skin_chunk_size();
    for (bool tangents : {true, false}) {
        SkinTable t = nx::test::make_skin_table(tangents, 4 * chunk, 7, 8, false);
        // A canonical vertex in chunk 0: its count must not be added.
        if (tangents)
            for (int i = 0; i < 3; ++i) t.tangent(3)[i] = float_of(0xffc00000u);
        else
            for (int i = 0; i < 3; ++i) t.position(3)[i] = float_of(0xffc00000u);
        if (!tangents) t.position(3)[3] = 1.0f;
        t.joints(chunk + 5)[2] = 7;
        // A second failure in a later chunk. At 256 the bad vertices are 261 and 769, and 261 must
        // be reported whichever chunk finishes first.
        t.weights(3 * chunk + 1)[1] = float_of(0x7f800000u);
        const RunResult r = run_on(pool_with(3), t, true);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, 12);
        EXPECT_EQ(r.index, chunk + 5);
        EXPECT_EQ(r.joints[2], 7u);
        EXPECT_EQ(r.canonical, 0u);
        // Chunks 0 and 2 are whole, chunk 3 up to its failure: all ran.
        const size_t stride = t.out_stride();
        // A byte that is no longer 0x5c was written. At 256 this looks at vertices 0, 767 and 768,
        // while the failing vertex 769 must still hold the prefill because its chunk stops there.
        EXPECT_NE(r.out[0], 0x5c);
        EXPECT_NE(r.out[(2 * chunk + chunk - 1) * stride], 0x5c);
        EXPECT_NE(r.out[(3 * chunk) * stride], 0x5c);
        EXPECT_EQ(r.out[(3 * chunk + 1) * stride], 0x5c);

        // All chunks succeed: the count is added once.
        t.joints(chunk + 5)[2] = 1;
        // Both faults are now undone and vertex 3 is left as it was, so with accept set the run
        // succeeds and counts that one vertex.
        t.weights(3 * chunk + 1)[1] = 0.5f;
        const RunResult ok = run_on(pool_with(3), t, true);
        EXPECT_TRUE(ok.ok);
        EXPECT_EQ(ok.canonical, 1u);
    }
}

TEST(SkinRunners, HelperThreadsKeepTheirOwnMxcsr) {
    // Each helper sets a word of its own, skins a chunk and must find it again.
    static SkinTable t = nx::test::make_skin_table(true, 64, 5, 2);
    // The table, palette, counter and size source are static so that the lambda can reach them
    // without a capture; its context argument is null.
    static std::vector<SkinMatrix> palette = nx::test::converted_palette(t);
    // Chunks on different threads may add to this at the same time. It is read only after the
    // rounds are over.
    static std::atomic<int> wrong{0};
    static std::vector<uint8_t> out(t.prior.size());
    Parallel80Pool& pool = pool_with(3);
    for (int round = 0; round < 50; ++round) {
        // Twelve chunks a round use each of the three words four times, which makes 600 skinning
        // calls over the 50 rounds.
        pool.run_chunks(
            [](void*, uint32_t k) {
                // All three words keep the exceptions masked. They differ in rounding (nearest,
                // toward zero, down) and in the sticky flags already set, so a lost rounding mode
                // and an added or cleared flag would both be noticed.
                const uint32_t words[] = {0x1f80 | 0x3f, 0x7f80 | 0x21, 0x3f80 | 0x10};
                const uint32_t word = words[k % 3];
                const uint32_t saved = _mm_getcsr();
                _mm_setcsr(word);
                int32_t code = 0;
                uint32_t index = 0, joints[4];
                uint64_t canonical = 0;
                // Each chunk writes to a buffer of its own, as all of them skin the same table;
                // the shared vector only supplies the size.
                std::vector<uint8_t> mine(out.size());
                skin_vertices_with_tangents(t.src.data(), SkinPalette{palette.data(), t.m()},
                                            mine.data(), t.prior.data(), t.n, false, &code, &index,
                                            joints, &canonical);
                if (_mm_getcsr() != word) wrong.fetch_add(1);
                // The pool outlives this test, so the thread gets its earlier word back, but only
                // after the comparison above has read the register.
                _mm_setcsr(saved);
            },
            nullptr, 12);
    }
    EXPECT_EQ(wrong.load(), 0);
}

// The statistics line at each runner's 16,384th call; the process's first
// calls of both layouts (a run of its own).
TEST(SkinRunnerLine, PrintedAtThe16384thCall) {
    SkinTable with = nx::test::make_skin_table(true, 1, 2, 1, false);
    SkinTable plain = nx::test::make_skin_table(false, 1, 2, 1, false);
    // Giving each layout a pool with a different helper count lets the printed line show which
    // runner produced it.
    Parallel80Pool& one = pool_with(1);
    Parallel80Pool& none = pool_with(0);
    logged().clear();
    // Stops one call short of 16,384 for each layout. Any earlier runner call in the same process
    // would shift the count, and the line would appear inside this loop.
    for (int i = 0; i < 16383; ++i) {
        run_on(one, with);
        run_on(none, plain);
    }
    EXPECT_TRUE(logged().empty());
    run_on(one, with);
    ASSERT_EQ(logged().size(), 1u);
    // rfind with position 0 can match only at the start, so this tests a prefix; the figures after
    // it are left open.
    EXPECT_EQ(logged()[0].rfind("parallel80: helpers 1, skin calls 16384, ", 0), 0u) << logged()[0];
    run_on(none, plain);
    ASSERT_EQ(logged().size(), 2u);
    EXPECT_EQ(logged()[1].rfind("parallel80: helpers 0, skin calls 16384, ", 0), 0u) << logged()[1];
}

// Entries in the mode this process was started with.
RunResult run_entry(SkinTable& t, bool accept = false) {
    const std::vector<SkinMatrix> palette = nx::test::converted_palette(t);
    RunResult r;
    r.out.assign(t.prior.size(), 0x5c);
    r.out.resize(t.prior.size() + kGuard, 0xa5);
    // Both entries share one signature, so the layout only selects the pointer. Going through the
    // entry and not a test pool exercises the kernels this process's mode selected.
    const auto entry = t.tangents ? &skin_vertices_with_tangents : &skin_vertices_plain;
    r.ok = entry(t.src.data(), SkinPalette{palette.data(), t.m()}, r.out.data(), t.prior.data(),
                 t.n, accept, &r.code, &r.index, r.joints, &r.canonical);
    return r;
}

// The entry under each caller word: the word comes back exact and the
// output does not depend on it.
void expect_mxcsr_kept(SkinTable& t, const std::vector<uint8_t>& expected) {
    for (uint32_t word : {0x1f80u | 0x3f, 0x7f80u | 0x21, 0x3f80u | 0x10}) {
        const uint32_t saved = _mm_getcsr();
        _mm_setcsr(word);
        const RunResult r = run_entry(t);
        // Read straight after the call and before the restore. The expectations come after the
        // restore, so the test framework does not run under the odd rounding mode.
        const uint32_t after = _mm_getcsr();
        _mm_setcsr(saved);
        EXPECT_EQ(after, word);
        EXPECT_EQ(r.out, expected) << std::hex << word;
    }
}

TEST(RepeatJointsMode0, StandardKernelsAndNoLine) {
    EXPECT_EQ(skin_repeat_joints_mode(), 0);
    // The output would be the same with the repeat-joint kernels, so the mode and the empty line
    // are what tell this case apart.
    EXPECT_EQ(repeat_joints_statistics_line(), "");
    SkinTable t = nx::test::make_skin_table(true, 300, 11, 4);
    EXPECT_EQ(run_entry(t).out, nx::test::reference_output(t, kGuard));
}

TEST(RepeatJointsMode1, OutputEqualsTheStandardKernels) {
    ASSERT_EQ(skin_repeat_joints_mode(), 1);
    for (bool tangents : {true, false}) {
        SkinTable t = nx::test::make_skin_table(tangents, 3000, 11, 4);
        const std::vector<uint8_t> expected = nx::test::reference_output(t, kGuard);
        EXPECT_EQ(run_entry(t).out, expected);
        expect_mxcsr_kept(t, expected);
    }
    // Mode 1 does not compare against the standard kernels, so the counter stays at zero however
    // many runs came before.
    EXPECT_EQ(repeat_joint_statistics().compared_chunks.load(), 0u);
    EXPECT_EQ(repeat_joints_statistics_line().rfind("CPU skin repeat joints: mode 1 ", 0), 0u);
}

// A standard kernel that differs from the repeat one in one output bit.
bool differing_kernel(const void* src, const SkinPalette& palette, void* dst, const void* prior,
                      uint32_t n, bool accept, int32_t* code, uint32_t* index, uint32_t joints[4],
                      uint64_t* count) {
    const bool ok =
        skin_kernel_with_tangents(src, palette, dst, prior, n, accept, code, index, joints, count);
    // Flips one bit in the first vertex after the real kernel has written it. The return value and
    // failure details stay as they were, so only a comparison of output bytes can notice. With n
    // at 0 there is no byte to touch.
    if (n) static_cast<uint8_t*>(dst)[4] ^= 1;
    return ok;
}

// The DISABLED_ prefix keeps this out of normal runs; the next test starts it by name in a child
// process, which is expected to end inside run_entry.
TEST(RepeatJointsMode2, DISABLED_ChildMeetsADifferingKernel) {
    SkinKernelChoice choice;
    choice.with_tangents = &differing_kernel;
    replace_skin_kernels_for_testing(choice);
    SkinTable t = nx::test::make_skin_table(true, 40, 5, 4);
    run_entry(t);
    // Reached only if the process survives the mismatch; the parent checks that this text is
    // absent.
    std::printf("still running\n");
}

TEST(RepeatJointsMode2, ADifferenceEndsTheProcessWithStatus4) {
    ASSERT_EQ(skin_repeat_joints_mode(), 2);
    nx::test::ChildOptions options;
    // The checks below search the child's text, so it has to be captured.
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult result =
        nx::test::run_this_test(L"RepeatJointsMode2.DISABLED_ChildMeetsADifferingKernel", options);
    EXPECT_EQ(result.exit_code, 4u) << result.output;
    EXPECT_NE(result.output.find("CPU skin repeat-joint arithmetic/state differs from original\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("still running"), std::string::npos);
}

TEST(RepeatJointsMode2, AgreeingRunsAndFailuresVerifyCleanly) {
    ASSERT_EQ(skin_repeat_joints_mode(), 2);
    const RepeatJointStatistics& s = repeat_joint_statistics();
    for (bool tangents : {true, false}) {
        SkinTable t = nx::test::make_skin_table(tangents, 2000, 11, 4);
        uint64_t chunks = s.compared_chunks.load(), vertices = s.compared_vertices.load();
        RunResult r = run_entry(t);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.out, nx::test::reference_output(t, kGuard));
        // One entry call counts as one compared chunk whatever its length, here 2,000 vertices.
        EXPECT_EQ(s.compared_chunks.load(), chunks + 1);
        EXPECT_EQ(s.compared_vertices.load(), vertices + 2000);
        expect_mxcsr_kept(t, nx::test::reference_output(t, kGuard));

        // Both fail with 13 at the same vertex, and with 12: no mismatch.
        t.position(700)[2] = float_of(0x7f800000u);
        r = run_entry(t);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, 13);
        EXPECT_EQ(r.index, 700u);
        // Vertex 700 is still bad, but 600 comes before it, so the result changes from 13 at 700
        // to 12 at 600.
        t.joints(600)[3] = 11;
        r = run_entry(t);
        EXPECT_EQ(r.code, 12);
        EXPECT_EQ(r.index, 600u);
        EXPECT_EQ(r.joints[3], 11u);

        // The copy keeps both bad vertices; with n at 0 neither is looked at and the run succeeds.
        SkinTable empty = t;
        empty.n = 0;
        // The baselines are taken again because the calls since the first reading went through the
        // comparison too.
        chunks = s.compared_chunks.load(), vertices = s.compared_vertices.load();
        EXPECT_TRUE(run_entry(empty).ok);
        // An empty run still counts as a compared chunk but adds no vertices.
        EXPECT_EQ(s.compared_chunks.load(), chunks + 1);
        EXPECT_EQ(s.compared_vertices.load(), vertices);
    }
    EXPECT_EQ(s.mismatches.load(), 0u);
    const std::string line = repeat_joints_statistics_line();
    EXPECT_EQ(line.rfind("CPU skin repeat joints: mode 2 compared-chunks ", 0), 0u) << line;
    EXPECT_NE(line.find("; tail-pair transform reuse, original weight FMA order"),
              std::string::npos);
}

TEST(RepeatJointsMode2, AFailedCopyFallsBackUncompared) {
    ASSERT_EQ(skin_repeat_joints_mode(), 2);
    SkinKernelChoice choice;
    // Every allocation fails, so the copy needed for comparing cannot be made; the other members
    // keep their defaults.
    choice.allocate = [](size_t) -> void* { return nullptr; };
    replace_skin_kernels_for_testing(choice);
    const RepeatJointStatistics& s = repeat_joint_statistics();
    const uint64_t chunks = s.compared_chunks.load(), fallbacks = s.allocation_fallbacks.load();
    SkinTable t = nx::test::make_skin_table(false, 100, 7, 4);
    const RunResult r = run_entry(t);
    // Put back before the checks, so later tests in this process get the default kernels and
    // allocator again.
    replace_skin_kernels_for_testing(SkinKernelChoice{});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, nx::test::reference_output(t, kGuard));
    // The run still succeeds with the right output, but it is counted as a fallback and not as a
    // compared chunk.
    EXPECT_EQ(s.compared_chunks.load(), chunks);
    EXPECT_EQ(s.allocation_fallbacks.load(), fallbacks + 1);
}

} // namespace
