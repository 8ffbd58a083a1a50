// Block-draw batching: a frame of 10,000 block draws of one small mesh, each
// with its own transform, replayed through the draw path with the program's
// renderer wiring, with batching on and with it off (the same program state,
// the switch read again); recorded only, and recorded and executed on the
// software driver. Figures are draws per second, batching on first.
#include "bench/bench_clock.h"
#include "guest/guest_driver.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/batch_candidates.h"
#include "nx/nvn/draw/bind_state.h"
#include "nx/nvn/draw/draw_batches.h"
#include "nx/nvn/draw/draw_replay.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/pipeline_templates.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/template_switches.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/nvn/draw/block_draws.h"
#include "tests/nx/nvn/draw/context_commands.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/draw/host_texture.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn;
using nx::bench::now_ns;

constexpr uint32_t kDraws = 10000, kSize = 200, kColumns = 100;
constexpr uint32_t kRgba8 = 37, kD32f = 51;
// Byte offsets into g_memory, and from the pool's GPU address as well. Vertices have 0x100 bytes
// before the indices start, and the indices must end before 0x1000.
constexpr uint64_t kVertices = 0, kIndices = 0x100, kMatrices = 0x1000;
constexpr uint64_t kPoolObject = 0x7330000000, kColour = 0x7330200000, kDepth = 0x7330400000;
constexpr int kRounds = 5;

// 4,096 + 640,000 bytes: the matrix of draw 9,999 ends exactly at the end of the array, so raising
// kDraws alone keeps it large enough.
alignas(4096) uint8_t g_memory[kMatrices + 64 * kDraws];
// Both targets take 4 bytes a texel, 200 * 200 * 4 = 160,000 bytes each.
std::vector<uint8_t> g_colour_texels(kSize* kSize * 4);
std::vector<uint8_t> g_depth_texels(kSize* kSize * 4);

std::vector<uint32_t> read_words(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // Rounds down, so trailing bytes that do not fill a word are dropped: 10 bytes give 2 words. A
    // file that cannot be opened gives an empty vector, which make_record rejects.
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

ShaderRecord make_record(const char* key, ShaderStage stage, const std::string& path) {
    ShaderRecord r;
    r.key = key;
    r.stage = stage;
    r.words = read_words(path);
    std::string error;
    // Either failure ends the process, so a record that is returned has both its words and its
    // reflection.
    if (r.words.empty() || !ReflectSpirv(r.words.data(), r.words.size(), r.reflection, error)) {
        std::fprintf(stderr, "draw batch bench: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    r.complete = true;
    return r;
}

// Raised before use, so the first frame gets 0xC001 and no two frames share a serial.
uint64_t g_serial = 0xC000;

// One submit of the frame's draws; the recording time and, with `execute`,
// the time up to the end of its execution (ns).
void frame(uint64_t gpu, bool execute, double& recorded_ns, double& total_ns) {
    VulkanContext& c = vulkan_context();
    const double start = now_ns();
    // The upload space and descriptors are started afresh for each frame. That relies on the frame
    // before being finished with them: it was either submitted and waited for, or never submitted.
    reset_upload_bump();
    reset_context_descriptor_pool();
    begin_submit_materials();
    nx::test::begin_context_commands();
    set_thread_replay_marks(++g_serial, current_mark());
    forget_draw_bind_state();
    batching_at_submit_start();
    TargetSet targets;
    std::memset(&targets, 0, sizeof targets);
    targets.color[0] = kColour;
    targets.color_count = 1;
    targets.depth = kDepth;
    // One command serves all the draws; only the uniform binding changes between them.
    const Cmd command = indexed_draw_command(4, 1, 6, gpu + kIndices, 0, 0, 1);
    for (uint32_t k = 0; k < kDraws; ++k) {
        // Points the first uniform slot at this draw's own 64-byte matrix: k = 2 binds gpu +
        // 0x1080. main writes the matrices with the same spacing.
        replay_state().uniform[0][0] = {gpu + kMatrices + 64 * k, 64};
        draw(c.command_buffer, targets, 4, true, command);
    }
    // Vulkan does not allow a command buffer to be ended inside a render pass, so the pass is
    // closed first.
    close_pass(c.command_buffer, pass_end::submit_end);
    vkEndCommandBuffer(c.command_buffer);
    // Covers the resets above and the end of the command buffer as well as the draws.
    recorded_ns = now_ns() - start;
    if (execute) nx::test::submit_context_and_wait(60'000'000'000ull);
    total_ns = now_ns() - start;
    // A frame that was not submitted is thrown away here, so that the command buffer can be
    // recorded again. The total is already taken, so the reset is not timed.
    if (!execute) vkResetCommandBuffer(c.command_buffer, 0);
}

void set_batching(bool on) {
    // A null value removes the variable, so "on" means the switch's default rather than an
    // explicit setting.
    SetEnvironmentVariableA("VORELIN_PARALLEL91", on ? nullptr : "0");
    // The switches hold values read earlier; without this the new environment would not reach the
    // next frame.
    testing::reread_template_switches();
}

struct Figures {
    double recorded, executed; // best ns per frame
};

Figures measure(uint64_t gpu, bool batching) {
    set_batching(batching);
    Figures f{1e30, 1e30};
    // Each round runs two frames, one recorded only and one also executed. The recording time of
    // the second is discarded, and taking the minimum keeps slow first frames out of the result.
    for (int round = 0; round < kRounds; ++round) {
        double recorded, total;
        frame(gpu, false, recorded, total);
        f.recorded = std::min(f.recorded, recorded);
        frame(gpu, true, recorded, total);
        f.executed = std::min(f.executed, total);
    }
    return f;
}

} // namespace

int main() {
    SetEnvironmentVariableA("VORELIN_VULKAN_TEMPLATE_ADMISSION", "1");
    SetEnvironmentVariableA("NX_HEADLESS", "1");
    set_window_handle_source(nullptr);
    nx::fixture::install_guest_format_table();
    // Held until main returns, so it covers device creation and all the frames.
    std::lock_guard hold(vulkan_mutex());
    if (!create_vulkan_device()) {
        std::fprintf(stderr, "draw batch bench: no Vulkan device\n");
        return 1;
    }
    const uint64_t gpu = nx::test::install_host_pool(kPoolObject, g_memory);
    const float farthest = 1.0f;
    // Writes the float 1.0 into each of the 40,000 depth texels, before the texture is installed
    // from them.
    for (size_t k = 0; k < g_depth_texels.size(); k += 4)
        std::memcpy(g_depth_texels.data() + k, &farthest, 4);
    nx::test::install_host_texture(kColour, kRgba8, kSize, kSize, g_colour_texels);
    nx::test::install_host_texture(kDepth, kD32f, kSize, kSize, g_depth_texels);

    // Static because the replay state keeps pointers to both records, and that state outlives
    // main's locals.
    static const ShaderRecord vs = make_record("feedfacecafe0b02", ShaderStage::vertex,
                                               "shader-fixtures/template_block_vert.spv");
    static const ShaderRecord fs = make_record("00000000000000f7", ShaderStage::fragment,
                                               "shader-fixtures/template_solid_frag.spv");
    // Done before the first measured frame, and only for the vertex shader.
    testing::add_batch_candidate(vs.key, vs.words);

    ReplayState& s = replay_state();
    // Stages and mesh are set once here and shared by every frame; frame itself rebinds only the
    // uniform slot.
    s.graphics_stages = {&vs, &fs};
    nx::test::set_up_block_mesh(s, g_memory, gpu, kVertices, kIndices);
    for (uint32_t k = 0; k < kDraws; ++k)
        nx::test::write_block_transform(reinterpret_cast<float*>(g_memory + kMatrices + 64 * k), k,
                                        kColumns, 2.0f, kSize, 0.00005f);

    const Figures on = measure(gpu, true);
    // Read between the two measurements, so the run without batching cannot add to it.
    const uint64_t batched = batch_counters().block_draws_batched;
    const Figures off = measure(gpu, false);
    // Removes the variable again and rereads the switches, leaving the default in force.
    set_batching(true);
    // Divided by nanoseconds a frame this gives draws a second: a frame of 5,000,000 ns is 1e13 /
    // 5e6 = 2,000,000 draws/s.
    const double per_second = 1e9 * kDraws;
    // The ratio is time without batching over time with it, so 10 ms against 5 ms prints 2.00x and
    // a value below 1 means batching costs time.
    std::printf("block draws recorded: %.2fx with batching (%.0f vs %.0f draws/s; %llu batched)\n",
                off.recorded / on.recorded, per_second / on.recorded, per_second / off.recorded,
                static_cast<unsigned long long>(batched));
    // These times include recording, so the gain here mixes both costs.
    std::printf("block draws recorded and executed on lavapipe: %.2fx with batching (%.0f vs %.0f "
                "draws/s)\n",
                off.executed / on.executed, per_second / on.executed, per_second / off.executed);
    return 0;
}
