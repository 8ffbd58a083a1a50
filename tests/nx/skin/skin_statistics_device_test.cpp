// The CPU skinning statistics as a run prints them: submissions replayed
// through the program's renderer wiring on lavapipe dressed as the reference
// GPU (the gate open, the asynchronous skins on, repeat joints compared), then
// presents counted as the present path counts them, the render log's writer
// captured. At the 60th present the statistics lines of the first interval
// (a small skin, a morph over it, a draw, the write-back) stand in the
// present's batch in their order; at the 120th those of the second (a skin
// large enough for a job, a small one whose compared copies cannot be
// allocated, their draws), the reset counters holding only that interval.
// The switches are read once: this is a run of its own, and once more with
// the written page census and the rejection trace, where a skin dispatched
// in a shape of its own is rejected too.
#include "nx/app/default_switches.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/pool_entries.h"
#include "nx/nvn/shader/program.h"
#include "nx/nvn/shader/spirv_rewrite.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/repeat_joints.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_programs.h"
#include "tests/nx/nvn/draw/host_texture.h"
#include "tests/nx/nvn/draw/list_builder.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/skin/reference_device.h"
#include "tests/nx/skin/skin_fixture_program.h"
#include "tests/nx/skin/skin_tables.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using test::command;
using test::ListBuilder;

// What a start sets before any switch is read, unless the run set it.
const bool defaults_applied = [] {
    for (const nx::DefaultSwitch& s : nx::kDefaultSwitches)
        if (!std::getenv(s.name)) _putenv_s(s.name, s.value);
    return true;
}();

constexpr uint32_t kSize = 16;
constexpr uint32_t kRgba8 = 37;
constexpr uint64_t kPoolObject = 0x7370000000, kTarget = 0x7370200000, kSkinProgram = 0x7370600000,
                   kMorphProgram = 0x7370700000, kGraphics = 0x7370800000;
// Offsets in the pool: the small skin's and the large skin's inputs and
// destinations, the morph's arguments and deltas.
constexpr uint64_t kSmallArgs = 0x0, kLargeArgs = 0x40, kMorphArgs = 0x80, kSmallPalette = 0x1000,
                   kLargePalette = 0x1400, kSmallSource = 0x2000, kLargeSource = 0x4000,
                   kSmallDestination = 0x9000, kLargeDestination = 0xA000, kDeltas = 0xC000;
constexpr uint32_t kSmall = 64, kLarge = 256, kMatrices = 8;
constexpr float kWeight = 0.5f;
constexpr const char* kSkinKey = "00000000000000b2";
constexpr const char* kMorphKey = "9ae85fe23552c4e8";

alignas(4096) uint8_t g_memory[1 << 16];
std::vector<uint8_t> g_texels(kSize* kSize * 4);
uint64_t g_gpu = 0;
ProgramShaders g_skin, g_morph, g_graphics;

const ProgramShaders* program_source(uint64_t address) {
    if (address == kSkinProgram) return &g_skin;
    if (address == kMorphProgram) return &g_morph;
    if (address == kGraphics) return &g_graphics;
    return nullptr;
}

// Every write of the render log's writer, one batch each.
struct Captured {
    std::mutex mutex;
    std::vector<std::string> writes;
    static Captured& get() {
        static Captured c;
        return c;
    }
    static void sink(const char* text, size_t size) {
        Captured& c = get();
        std::lock_guard lock(c.mutex);
        c.writes.emplace_back(text, size);
    }
};

Cmd buffer_bind(CmdOp op, uint32_t slot, uint64_t offset, uint64_t size) {
    Cmd c = command(op);
    c.i[0] = 5; // compute
    c.i[1] = static_cast<int32_t>(slot);
    c.a0 = g_gpu + offset;
    c.a1 = size;
    return c;
}

// Groups of 64 invocations, one a vertex, in `rows` rows.
ListBuilder& dispatch(ListBuilder& b, uint64_t program, uint32_t vertices, uint32_t rows = 1) {
    Cmd bind = command(CmdOp::BindProgram);
    bind.a0 = program;
    bind.mask = 0x20;
    Cmd run = command(CmdOp::DispatchCompute);
    run.i[0] = static_cast<int32_t>((vertices + 63) / 64);
    run.i[1] = static_cast<int32_t>(rows);
    run.i[2] = 1;
    return b.add(bind).add(run);
}

ListBuilder& skin(ListBuilder& b, const nx::test::SkinTable& t, uint64_t args, uint64_t palette,
                  uint64_t source, uint64_t destination, uint32_t rows = 1) {
    b.add(buffer_bind(CmdOp::BindUniformBuffers, 0, args, 16))
        .add(buffer_bind(CmdOp::BindStorageBuffers, 0, palette, t.palette.size() * 64))
        .add(buffer_bind(CmdOp::BindStorageBuffers, 1, source, t.src.size()))
        .add(buffer_bind(CmdOp::BindStorageBuffers, 2, destination, t.prior.size()));
    return dispatch(b, kSkinProgram, t.n, rows);
}

// A strip over the first four of the 32-byte records at `vertices`, the whole
// range bound: positions from stream 0, colours from stream 1.
ListBuilder& draw(ListBuilder& b, uint64_t vertices, uint64_t bytes) {
    return add_two_stream_strip(b, kTarget, kGraphics, g_gpu + vertices, bytes, 4);
}

void place(const nx::test::SkinTable& t, uint64_t args, uint64_t palette, uint64_t source,
           uint64_t destination) {
    std::memcpy(g_memory + args, &t.n, 4);
    std::memcpy(g_memory + palette, t.palette.data(), t.palette.size() * 64);
    std::memcpy(g_memory + source, t.src.data(), t.src.size());
    std::memcpy(g_memory + destination, t.prior.data(), t.prior.size());
}

void replay_and_finish(ListBuilder& b) {
    replay_submission({{b.done()}, nullptr});
    CPU finish{};
    QueueFinish(finish);
}

// The periodic print at present n as the present path makes it, counted up
// to n from the last present: the batch the writer got for it.
std::string present_until(uint64_t& presented, uint64_t n) {
    Captured& c = Captured::get();
    {
        std::lock_guard lock(c.mutex);
        c.writes.clear();
    }
    while (presented < n) {
        count_presented_frame(0);
        ++presented;
    }
    const std::string mark = "nvn/vk: per frame over 60";
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard lock(c.mutex);
            for (const std::string& w : c.writes)
                if (w.find(mark) != std::string::npos) return w;
        }
        Sleep(2);
    }
    ADD_FAILURE() << "no batch with the frame statistics reached the writer";
    return {};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The CPU skinning lines of a batch, which must stand together.
std::vector<std::string> statistics_lines(const std::string& batch) {
    static const char* const kStarts[] = {"CPU skin repeat joints:",   "Zero in-place morph:",
                                          "Async CPU skin ",           "CPU skin device mirror:",
                                          "nvn: written page census:", "nvn: compute ranges:",
                                          "nvn: CPU morph ",           "nvn: CPU skin "};
    std::vector<std::string> found;
    size_t first = 0, last = 0;
    const std::vector<std::string> lines = lines_of(batch);
    for (size_t i = 0; i < lines.size(); ++i)
        for (const char* start : kStarts)
            if (lines[i].rfind(start, 0) == 0) {
                if (found.empty()) first = i;
                last = i;
                found.push_back(lines[i]);
                break;
            }
    EXPECT_TRUE(found.empty() || last - first + 1 == found.size())
        << "other lines among the CPU skinning statistics:\n"
        << batch;
    return found;
}

// Each line whole against its pattern, in order.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& patterns,
                  const std::string& batch) {
    SCOPED_TRACE("the batch:\n" + batch);
    ASSERT_EQ(got.size(), patterns.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i])))
            << "line " << i << ": " << got[i] << "\nwanted: " << patterns[i];
}

const std::string kMs = "[0-9]+\\.[0-9]{3}";

// Patterns are matched whole; values left open are timings, or sizes of
// the source versions' own bookkeeping.
std::string jobs_line(const std::string& accepted, const std::string& vertices,
                      const std::string& snapshots, const std::string& small,
                      const std::string& joined, const std::string& worker_ms) {
    return "Async CPU skin jobs: accepted " + accepted + " vertices " + vertices + " snapshots " +
           snapshots + " world-fallback 0 existing-fallback 0 small-fallback " + small +
           " invalid-fallback 0 budget-fallback 0 queue-repairs 0 worker-repairs 0 joined " +
           joined + " worker-ms " + worker_ms + " canonical-jobs 0 canonical-vertices 0";
}

std::string repeat_line(uint64_t chunks, uint64_t vertices, uint64_t fallbacks) {
    return "CPU skin repeat joints: mode 2 compared-chunks " + std::to_string(chunks) +
           " compared-vertices " + std::to_string(vertices) +
           " mismatches 0 allocation-fallbacks " + std::to_string(fallbacks) +
           "; tail-pair transform reuse, original weight FMA order";
}

std::string mirror_line(uint64_t batches, uint64_t regions, uint64_t bytes, uint64_t bindings) {
    return "CPU skin device mirror: mode 1 batches " + std::to_string(batches) + " regions " +
           std::to_string(regions) + " bytes " + std::to_string(bytes) + " bindings " +
           std::to_string(bindings) +
           " host-controls 0 invalidations 0 allocation-failures 0 blocked-CPU-reads 0 "
           "blocked-CPU-writers 0";
}

std::string ranges_line(const std::string& bindings) {
    return "nvn: compute ranges: " + bindings +
           " bindings of written copies, 0 merged, 0 reads composed on the GPU, 0 indirect";
}

const std::string kZeroInPlace = "Zero in-place morph: mode 1( [a-z-]+ 0){18}";
const std::string kNoJoins = "Async CPU skin joins: read 0/0\\.000ms write 0/0\\.000ms provenance "
                             "0/0\\.000ms seal 0/0\\.000ms erase 0/0\\.000ms submit 0/0\\.000ms "
                             "reset 0/0\\.000ms";

const std::string kCensus = "nvn: written page census: [1-9][0-9]* queries, [0-9]+ possible skips, "
                            "[0-9]+ empty tree results, 0 mismatches";

std::string joins_pattern() {
    std::string p = "Async CPU skin joins:";
    for (const char* reason : {"read", "write", "provenance", "seal", "erase", "submit", "reset"})
        p += std::string(" ") + reason + " [0-9]+/" + kMs + "ms";
    return p;
}

void* no_copies(size_t) {
    return nullptr;
}

class SkinStatisticsOnTheDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(defaults_applied);
        set_instance_proc_override(&nx::test::skin::reference_get_proc);
        created_ = nx::test::images::make_context();
        if (!created_) return;
        MemoryPool* pool = initialize_object<MemoryPool>(kPoolObject);
        pool->memory = reinterpret_cast<uintptr_t>(g_memory);
        pool->size = sizeof g_memory;
        pool->gpu_address = allocate_gpu_range(sizeof g_memory);
        register_pool_gpu_range(pool);
        g_gpu = pool->gpu_address;
        nx::test::install_host_texture(kTarget, kRgba8, kSize, kSize, g_texels);
        g_skin = {nx::test::skin_fixture_program(kSkinKey)};
        g_morph = {nx::test::morph_fixture_program(kMorphKey)};
        g_graphics = {
            test::fixture_shader("pipeline_inputs_vert", ShaderStage::vertex, "5151515151515151"),
            test::fixture_shader("pipeline_color_frag", ShaderStage::fragment, "5252525252525252")};
        set_program_shaders_source(program_source);
        set_render_log_sink(Captured::sink);
        start_render_log_writer();
    }
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(created_);
        ASSERT_TRUE(render_log_writer_running());
        const ShaderRecord* s = g_skin[0];
        const ShaderRecord* m = g_morph[0];
        skin_rows_[0] = {kSkinKey,
                         replay::spirv_word_digest(s->words.data(), s->words.size()),
                         false,
                         "NX_CPU_SKIN_NAN_POSITIONS",
                         {}};
        morph_rows_[0] = {
            kMorphKey, replay::spirv_word_digest(m->words.data(), m->words.size()), 32, 0, {}};
        replay::set_recognised_skin_programs_for_testing(skin_rows_);
        replay::set_recognised_morph_programs_for_testing(morph_rows_);
    }
    void TearDown() override {
        replay::replace_skin_kernels_for_testing({});
        replay::set_recognised_skin_programs_for_testing({});
        replay::set_recognised_morph_programs_for_testing({});
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
    static inline bool created_ = false;
    replay::RecognisedSkinProgram skin_rows_[1];
    replay::RecognisedMorphProgram morph_rows_[1];
};

TEST_F(SkinStatisticsOnTheDevice, EachIntervalPrintsItsLinesInThePresentsBatch) {
    ASSERT_TRUE(replay::cpu_compute_paths_supported()) << "the wrapped device opens the gate";
    ASSERT_TRUE(replay::async_cpu_skin_enabled());
    ASSERT_EQ(replay::skin_repeat_joints_mode(), 2);
    const bool census = replay::written_page_prefilter_mode() == 2;
    const bool traced = replay::cpu_skin_reject_trace_active();
    ASSERT_EQ(census, traced) << "the plain run, or the one with both";
    uint64_t presented = 0;
    const nx::test::SkinTable large =
        nx::test::make_skin_table(false, kLarge, kMatrices, 22, false);

    // The first interval: a skin too small for a job, skinned at once by
    // both kernels and compared, a morph over its output, a draw of it.
    const nx::test::SkinTable small =
        nx::test::make_skin_table(false, kSmall, kMatrices, 21, false);
    std::memset(g_memory, 0, sizeof g_memory);
    place(small, kSmallArgs, kSmallPalette, kSmallSource, kSmallDestination);
    std::memcpy(g_memory + kMorphArgs, &small.n, 4);
    std::memcpy(g_memory + kMorphArgs + 4, &kWeight, 4);
    std::vector<float> deltas(4 * kSmall);
    for (uint32_t v = 0; v < kSmall; ++v) deltas[4 * v] = 0.125f * float(1 + v % 8);
    std::memcpy(g_memory + kDeltas, deltas.data(), deltas.size() * 4);
    std::vector<uint8_t> morphed = nx::test::reference_output(small, 0);
    for (uint32_t v = 0; v < kSmall; ++v) {
        float* p = reinterpret_cast<float*>(morphed.data() + 32 * v);
        for (int k = 0; k < 3; ++k) p[k] = std::fma(kWeight, deltas[4 * v + k], p[k]);
    }
    place(large, kLargeArgs, kLargePalette, kLargeSource, kLargeDestination);
    {
        ListBuilder b;
        // Two rows of groups are not a skin's shape: the GPU runs it.
        if (traced) skin(b, large, kLargeArgs, kLargePalette, kLargeSource, kLargeDestination, 2);
        skin(b, small, kSmallArgs, kSmallPalette, kSmallSource, kSmallDestination);
        b.add(buffer_bind(CmdOp::BindUniformBuffers, 0, kMorphArgs, 16))
            .add(buffer_bind(CmdOp::BindStorageBuffers, 0, kDeltas, deltas.size() * 4))
            .add(buffer_bind(CmdOp::BindStorageBuffers, 1, kSmallDestination, small.prior.size()));
        dispatch(b, kMorphProgram, small.n);
        draw(b, kSmallDestination, small.prior.size());
        replay_and_finish(b);
    }
    EXPECT_EQ(std::memcmp(g_memory + kSmallDestination, morphed.data(), morphed.size()), 0)
        << "written back skinned and morphed";
    const std::string at60 = present_until(presented, 60);
    // Two streams of one written copy drawn, from the mirror.
    std::vector<std::string> lines60 = {
        repeat_line(1, kSmall, 0), kZeroInPlace,
        "Async CPU skin reuse: source-hits 0 source-misses 0 compared 0 copied 0 source-live 0 "
        "source-evictions 0 job-new 0 job-reused 0 job-evicted 0",
        jobs_line("0", "0", "0", "1", "0", "0\\.000"), kNoJoins, mirror_line(1, 1, 2048, 2),
        // Left open where the GPU runs a skin beside them.
        ranges_line(traced ? "[0-9]+" : "2"),
        "nvn: CPU morph 1 of 1 eligible shader calls, 64 vertices",
        std::string("nvn: CPU skin 1 of ") + (traced ? "2" : "1") +
            " eligible shader calls, 64 vertices"};
    if (census) lines60.insert(lines60.begin() + 6, kCensus);
    if (traced) lines60.push_back("nvn: CPU skin rejection counts: dispatch-shape=1");
    expect_lines(statistics_lines(at60), lines60, at60);

    // The second: a skin large enough to be a job, and a small one whose
    // compared copies cannot be had, so that it runs uncompared; no morph.
    const nx::test::SkinTable other =
        nx::test::make_skin_table(false, kSmall, kMatrices, 23, false);
    place(large, kLargeArgs, kLargePalette, kLargeSource, kLargeDestination);
    place(other, kSmallArgs, kSmallPalette, kSmallSource, kSmallDestination);
    replay::replace_skin_kernels_for_testing({.allocate = &no_copies});
    {
        ListBuilder b;
        // The skins before the draws: a dispatch inside a render pass stays
        // on the GPU.
        skin(b, large, kLargeArgs, kLargePalette, kLargeSource, kLargeDestination);
        skin(b, other, kSmallArgs, kSmallPalette, kSmallSource, kSmallDestination);
        draw(b, kLargeDestination, large.prior.size());
        draw(b, kSmallDestination, other.prior.size());
        replay_and_finish(b);
    }
    replay::replace_skin_kernels_for_testing({});
    const std::vector<uint8_t> large_out = nx::test::reference_output(large, 0);
    const std::vector<uint8_t> other_out = nx::test::reference_output(other, 0);
    EXPECT_EQ(std::memcmp(g_memory + kLargeDestination, large_out.data(), large_out.size()), 0);
    EXPECT_EQ(std::memcmp(g_memory + kSmallDestination, other_out.data(), other_out.size()), 0);
    const std::string at120 = present_until(presented, 120);
    // The repeat joints, jobs and mirror count on from the first interval;
    // the morph, the skins and the ranges start again (four streams drawn).
    std::vector<std::string> lines120 = {
        repeat_line(1, kSmall, 1),
        kZeroInPlace,
        "Async CPU skin reuse: source-hits 0 source-misses 1 compared 0 copied 16384 source-live "
        "[0-9]+ source-evictions 0 job-new 1 job-reused 0 job-evicted 0",
        jobs_line("1", "256", "1536", "2", "1", kMs),
        joins_pattern(),
        mirror_line(2, 3, 12288, 6),
        ranges_line("4"),
        "nvn: CPU skin 2 of 2 eligible shader calls, 320 vertices"};
    // Nothing rejected since the last print.
    if (census) lines120.insert(lines120.begin() + 6, kCensus);
    expect_lines(statistics_lines(at120), lines120, at120);
}

} // namespace
} // namespace nx::nvn
