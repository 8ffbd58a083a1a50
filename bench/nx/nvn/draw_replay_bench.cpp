// CPU cost per replayed draw: the whole draw path (materials, geometry,
// pipeline lookup, binds, dynamic state) on the software driver's device,
// with every vkCmd slot of the function table a counting no-op so that only
// our side is timed. Identical draws, and draws alternating between two
// pipelines, against a memcpy walk of the same 128-byte records in the same
// run (ratio first), with the Vulkan calls each draw made.
#include "bench/bench_child.h"
#include "bench/bench_clock.h"

#include "guest/guest_driver.h"
#include "nx/app/default_switches.h"
#include "nx/nvn/cmd/fixed_function.h"
#include "nx/nvn/draw/bind_state.h"
#include "nx/nvn/draw/draw_replay.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/draw/host_texture.h"
#include "tests/nx/nvn/shader/producer_state.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn;
using nx::nvn::testing::set_compatibility_pipeline_memo;

constexpr int kDraws = 1000; // one submission's worth
int kRepeats = 15;
constexpr uint64_t kColour = 0x7320200000;

alignas(4096) uint8_t g_memory[1 << 14];
std::vector<uint8_t> g_texels(64 * 64 * 4);
uint64_t g_calls = 0;

// Any vkCmd slot: the arguments are the caller's to clean up, so one no-op
// serves every signature.
VKAPI_ATTR void VKAPI_CALL no_op() {
    ++g_calls;
}

void null_command_slots() {
    for (const VulkanFunctionEntry& entry : kVulkanFunctionTable)
        if (std::strncmp(entry.name, "vkCmd", 5) == 0)
            *entry.slot = reinterpret_cast<PFN_vkVoidFunction>(&no_op);
}

Cmd draw_record(uint32_t mode) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DrawArrays);
    c.n = mode;
    c.i[1] = 4;
    c.i[3] = 1;
    return c;
}

// One submission of draws; the nanoseconds per draw.
double run_draws(const std::vector<Cmd>& records, const TargetSet& targets) {
    const VkCommandBuffer cb = vulkan_context().command_buffer;
    reset_upload_bump();
    begin_submit_materials();
    forget_draw_bind_state();
    const double start = nx::bench::now_ns();
    for (const Cmd& c : records) draw(cb, targets, c.n, false, c);
    close_pass(cb, pass_end::submit_end);
    return (nx::bench::now_ns() - start) / double(records.size());
}

volatile uint8_t g_sink;

double run_memcpy(const std::vector<Cmd>& records) {
    alignas(64) Cmd copy;
    const double start = nx::bench::now_ns();
    for (const Cmd& c : records) {
        std::memcpy(&copy, &c, sizeof copy);
        asm volatile("" : : "r"(&copy) : "memory");
    }
    g_sink = copy.op;
    return (nx::bench::now_ns() - start) / double(records.size());
}

void line(const char* what, const std::vector<Cmd>& records, const TargetSet& targets) {
    double ours = 1e300, walk = 1e300;
    uint64_t calls = 0;
    for (int r = 0; r < kRepeats; ++r) {
        const uint64_t before = g_calls;
        ours = std::min(ours, run_draws(records, targets));
        calls = g_calls - before;
        walk = std::min(walk, run_memcpy(records));
    }
    std::printf("%s: %.1fx a memcpy walk of the records (%.1f vs %.2f ns a draw), %.2f Vulkan "
                "calls a draw\n",
                what, ours / walk, ours, walk, double(calls) / double(records.size()));
}

// Each figure with the per-draw memos on (as the program runs) and off, in
// the same run, so that what they save shows beside the walk.
void lines(const char* what, const std::vector<Cmd>& records, const TargetSet& targets) {
    char label[160];
    set_compatibility_pipeline_memo(false);
    nx::nvn::testing::set_stream_memo(false);
    std::snprintf(label, sizeof label, "%s, pipeline and stream memos off", what);
    line(label, records, targets);
    set_compatibility_pipeline_memo(true);
    nx::nvn::testing::set_stream_memo(true);
    line(what, records, targets);
}

// The draws of the native road carry the producer's topology.
Cmd native_draw_record(uint32_t mode) {
    Cmd c = draw_record(mode);
    c.a2 = mode == 5 ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    c.a3 = cmd_tag("UVKPTOP1");
    return c;
}

// The producer blocks the compatibility key of the replay state gives, all
// valid: what complete producer packets leave for the native road.
void complete_producer_state(const ShaderRecord& vs, const ShaderRecord& fs,
                             const TargetSet& targets) {
    TargetFormats formats{};
    formats.color[0] = VK_FORMAT_R8G8B8A8_UNORM;
    PipelineStateKey key;
    build_pipeline_state_key(key, &vs, &fs, 5, targets, formats, replay_state(), 1);
    producer_fixed_state() = nx::test::complete_producer_state(key);
}

} // namespace

// BENCH_REPEATS overrides the runs of each figure (for profiling). The
// argument "native" runs the native pipeline road (producer switches on) in
// a process of its own, started by the plain run.
int main(int argc, char** argv) {
    const bool native = argc > 1 && std::strcmp(argv[1], "native") == 0;
    if (native) {
        SetEnvironmentVariableA("VORELIN_VULKAN_PRODUCER_PIPELINE", "1");
        SetEnvironmentVariableA("VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE", "1");
    }
    if (const char* r = std::getenv("BENCH_REPEATS")) kRepeats = std::atoi(r);
    // The program's start-up switch table, as a run of the program has it.
    for (const nx::DefaultSwitch& d : nx::kDefaultSwitches)
        if (GetEnvironmentVariableA(d.name, nullptr, 0) == 0)
            SetEnvironmentVariableA(d.name, d.value);
    std::lock_guard lock(vulkan_mutex());
    if (!create_vulkan_device()) {
        std::printf("no Vulkan device\n");
        return 1;
    }
    nx::fixture::install_guest_format_table();
    const uint64_t gpu = nx::test::install_host_pool(0x7320000000, g_memory);
    nx::test::install_host_texture(kColour, 37, 64, 64, g_texels);

    const ShaderRecord* vs =
        test::fixture_shader("pipeline_inputs_vert", ShaderStage::vertex, "1111111111111111");
    const ShaderRecord* fs =
        test::fixture_shader("pipeline_color_frag", ShaderStage::fragment, "2222222222222222");
    if (vs->words.empty() || fs->words.empty()) {
        std::printf("shader fixtures missing\n");
        return 1;
    }
    RenderPassHooks passes{};
    passes.forget_bind_state = forget_draw_bind_state;
    passes.forget_pass_attachment_key = forget_pass_attachment_key;
    set_render_pass_hooks(passes);
    ReplayState& s = replay_state();
    s.graphics_stages = {vs, fs};
    const uint32_t attributes[2][3] = {{46, 0, 0}, {46, 16, 0}};
    const uint32_t streams[1][2] = {{32, 0}};
    s.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attributes),
                               reinterpret_cast<const uint8_t*>(attributes) + sizeof attributes);
    s.vertex_streams.assign(reinterpret_cast<const uint8_t*>(streams),
                            reinterpret_cast<const uint8_t*>(streams) + sizeof streams);
    s.vertex_buffers[0] = {gpu, 128};
    s.channel_mask[0] = 0xF;
    const uint32_t fill[4] = {0, 0, 2, 0};
    std::memcpy(s.polygon_state, fill, sizeof fill);
    set_thread_replay_marks(1, current_mark());
    TargetSet targets;
    std::memset(&targets, 0, sizeof targets);
    targets.color[0] = kColour;
    targets.color_count = 1;

    // Pipelines, layouts and the image are made on the real device first.
    const std::vector<Cmd> identical(kDraws, draw_record(5));
    std::vector<Cmd> alternating;
    for (int k = 0; k < kDraws; ++k) alternating.push_back(draw_record(k % 2 ? 4 : 5));
    vkBeginCommandBuffer(vulkan_context().command_buffer, [] {
        static VkCommandBufferBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        return &info;
    }());
    run_draws(alternating, targets);
    null_command_slots();

    if (native) {
        complete_producer_state(*vs, *fs, targets);
        std::vector<Cmd> tagged(kDraws, native_draw_record(5)), tagged_alternating;
        for (int k = 0; k < kDraws; ++k)
            tagged_alternating.push_back(native_draw_record(k % 2 ? 4 : 5));
        run_draws(tagged_alternating, targets);
        line("replayed draw, native road (memo), identical", tagged, targets);
        line("replayed draw, native road (memo), two alternating pipelines", tagged_alternating,
             targets);
        std::printf("(native road draws %llu, compatibility %llu)\n",
                    static_cast<unsigned long long>(native_pipeline_counters().ordinary),
                    static_cast<unsigned long long>(native_pipeline_counters().compatibility));
        return 0;
    }
    lines("replayed draw, identical", identical, targets);
    lines("replayed draw, two alternating pipelines", alternating, targets);
    std::fflush(stdout);
    std::printf("%s", nx::bench::run_self_child(L"native", 120000).c_str());
    return 0;
}
