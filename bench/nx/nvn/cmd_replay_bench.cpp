// Cost per command of replay_cmd_list over one list of 100,000 recorded
// commands (a frame's worth of state, binds and typed draws) with a null draw
// path, with producer packets on and off, against a memcpy walk over the same
// 128-byte records in the same process. The switches are read once per
// process, so each setting is measured in a child of its own.
#include "bench/bench_child.h"
#include "bench/bench_clock.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/producer_packets.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/draw/list_replay.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/nvn/shader/shader_masks.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace nx::nvn;
using nx::bench::now_ns;

// Must stay a multiple of ten: record_frame runs kCommands / 10 turns of ten commands each, and
// child refuses a list of any other length.
constexpr uint32_t kCommands = 100000;
constexpr int kRounds = 25;

Cmd make(CmdOp op) {
    // Value initialisation zeroes every field, so the callers set only the ones that matter to
    // their command.
    Cmd c{};
    c.op = static_cast<uint8_t>(op);
    return c;
}

// Ten commands a draw, as a game's frame records them.
CmdListRef record_frame() {
    const uint64_t cb = 0x1800000000;
    initialize_command_buffer(cb);
    begin_recording(cb);
    // 10,000 turns of ten records give the 100,000 commands. Most fields vary with k, so
    // neighbouring draws do not simply repeat one another's state.
    for (uint32_t k = 0; k < kCommands / 10; ++k) {
        Cmd vp = make(CmdOp::SetViewports);
        vp.i[2] = 1280;
        // Cycles through 720, 719, 718 and 717, so each viewport differs from the one recorded
        // before it.
        vp.i[3] = 720 - static_cast<int32_t>(k % 4);
        record_command(cb, vp, nullptr, 0);
        Cmd sc = make(CmdOp::SetScissors);
        sc.i[2] = static_cast<int32_t>(k % 1280);
        sc.i[3] = 720;
        record_command(cb, sc, nullptr, 0);
        Cmd ref = make(CmdOp::SetStencilRef);
        ref.mask = 3;
        ref.n = k & 0xFF;
        record_command(cb, ref, nullptr, 0);
        DepthStencilRecord ds{};
        ds.depth_test = 1;
        ds.depth_write = k & 1;
        // Stays within 1 to 7 and is never 0: k = 6 gives 7, k = 7 gives 1 again.
        ds.depth_func = 1 + k % 7;
        record_command(cb, make(CmdOp::BindDepthStencilState), &ds, sizeof ds);
        const BlendRecord blend{k % 8, 1 + k % 4, 2, 1, 2, 1, 1};
        record_command(cb, make(CmdOp::BindBlendState), &blend, sizeof blend);
        Cmd uniform = make(CmdOp::BindUniformBuffers);
        // The step equals the bound size, so the ranges touch without overlapping: k = 1 starts at
        // 0x100000100, where k = 0 ended.
        uniform.a0 = 0x100000000ull + 256 * k;
        uniform.a1 = 256;
        uniform.i[0] = 1;
        uniform.i[1] = 1 + k % 8;
        record_command(cb, uniform, nullptr, 0);
        Cmd texture = make(CmdOp::BindTextures);
        texture.a0 = 0x10000 + k;
        texture.i[0] = 4;
        texture.i[1] = k % 16;
        record_command(cb, texture, nullptr, 0);
        // Four rows of three words, 48 bytes passed as a payload. Only the second word of the last
        // row changes, so the payload repeats every 64 draws.
        const uint32_t attributes[4][3] = {{32, 0, 0}, {30, 12, 0}, {28, 24, 1}, {31, k % 64, 1}};
        Cmd attr = make(CmdOp::BindVertexAttribState);
        attr.n = 4;
        record_command(cb, attr, attributes, sizeof attributes);
        Cmd vb = make(CmdOp::BindVertexBuffers);
        vb.a0 = 0x200000000ull + 4096 * k;
        vb.a1 = 4096;
        record_command(cb, vb, nullptr, 0);
        // The tenth command closes the group. Its third argument runs from 36 to 135, then starts
        // over.
        record_command(cb, indexed_draw_command(4, 1, 36 + k % 100, 0x300000000ull, 0, 0, 1),
                       nullptr, 0);
    }
    return peek_cmd_list(end_recording(cb, 0));
}

struct Pair {
    double replay, walk;
};

// The two sides alternate round by round, so a busy machine slows both
// alike; the best round of each counts.
Pair measure_list(const CmdList& list) {
    ListReplayHooks h{};
    // Empty hooks keep the work of drawing and dispatching out of the replay figure.
    h.draw = [](VkCommandBuffer, TargetSet&, uint32_t, bool, const Cmd&) {};
    h.dispatch_compute = [](VkCommandBuffer, const Cmd&) {};
    set_list_replay_hooks(h);
    TargetSet targets{};
    // No device is created in this program, so this is just a non-null number in place of a real
    // command buffer.
    const auto cb = reinterpret_cast<VkCommandBuffer>(uintptr_t{0x1000});
    replay_cmd_list(cb, targets, list, 0); // warm
    const double n = static_cast<double>(list.commands.size());
    // Larger than any real timing, so the first round always replaces both values.
    Pair best{1e30, 1e30};
    alignas(64) Cmd sink;
    for (int round = 0; round < kRounds; ++round) {
        double start = now_ns();
        replay_cmd_list(cb, targets, list, 0);
        best.replay = std::min(best.replay, (now_ns() - start) / n);
        start = now_ns();
        for (const Cmd& c : list.commands) {
            std::memcpy(&sink, &c, sizeof sink);
            // The empty asm takes the address of sink and claims to touch memory, so the compiler
            // has to carry out every copy instead of dropping the loop.
            asm volatile("" : : "r"(&sink) : "memory");
        }
        best.walk = std::min(best.walk, (now_ns() - start) / n);
    }
    return best;
}

int child() {
    install_producer_hooks(&vertex_format_int_class);
    const CmdListRef list = record_frame();
    // Exit code 2 comes with no output, which measure turns into zero figures. The length check
    // matters because main prints kCommands beside the result.
    if (!list || list->commands.size() != kCommands) return 2;
    const Pair p = measure_list(*list);
    // The order and types of these three numbers must match the sscanf in measure.
    std::printf("%.3f %.3f %zu\n", p.replay, p.walk, list->payloads.size());
    return 0;
}

struct Figures {
    double replay = 0, walk = 0;
    size_t payloads = 0;
};

// The measurement in a child with every producer switch at `mode`.
Figures measure(const wchar_t* mode) {
    // The variables are set in the parent before the child starts. They stay set afterwards, so
    // each call has to write all five again, as main does with 1 and then 0.
    for (const wchar_t* name :
         {L"VORELIN_VULKAN_PRODUCER_RASTER", L"VORELIN_VULKAN_PRODUCER_CLEARS",
          L"VORELIN_VULKAN_PRODUCER_PIPELINE", L"VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE",
          L"VORELIN_VULKAN_PRODUCER_TARGETS"})
        SetEnvironmentVariableW(name, mode);
    const std::string out = nx::bench::run_self_child(L"--child", 120000);
    Figures f;
    // Anything short of three numbers gives zeroed Figures, which main recognises by a walk of 0.
    if (std::sscanf(out.c_str(), "%lf %lf %zu", &f.replay, &f.walk, &f.payloads) != 3) return {};
    return f;
}

} // namespace

int main(int argc, char** argv) {
    // Tested before any call to measure, or each child would go on to start children of its own.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child();
    const Figures on = measure(L"1");
    const Figures off = measure(L"0");
    // Also guards the divisions below, where walk is the divisor.
    if (on.walk <= 0 || off.walk <= 0) {
        std::printf("replay_cmd_list: a measuring child did not answer\n");
        return 1;
    }
    std::printf("replay_cmd_list, producer packets on: %.2fx a memcpy walk (%.2f ns against %.2f "
                "ns per command, %u commands)\n",
                on.replay / on.walk, on.replay, on.walk, kCommands);
    std::printf("replay_cmd_list, producer packets off: %.2fx a memcpy walk (%.2f ns against %.2f "
                "ns per command)\n",
                off.replay / off.walk, off.replay, off.walk);
    return 0;
}
