// Two guest threads each record and submit 200 frames of three draws into
// their own 64 x 64 target through the queue, with the program's renderer
// wiring, while a third thread prints the draw statistics the whole time: every
// draw recorded is replayed and done, and both targets come out in their own
// colour. The waits are bounded by the frame count.
#include "guest/guest_driver.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/draw/draw_replay.h"
#include "nx/nvn/draw/draw_statistics.h"
#include "nx/nvn/draw/list_replay.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/submit_hooks.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/resources/host_storage_pool.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

// Checks that draw counters and rendered pixels stay right when command lists are recorded and
// submitted on two threads at once. The test body sets up the device, vertex pool, targets,
// command buffers, shaders and queue before a thread starts, because frame_list and program_source
// then read those globals without a lock. Each guest thread alternates frame_list and
// QueueSubmitCommands. Once both are joined, QueueFinish comes before the counters are compared
// with their starting values and read_back fetches the targets.
constexpr uint32_t kFrames = 200, kDrawsPerFrame = 3, kThreads = 2;
constexpr uint32_t kSize = 64;
constexpr uint64_t kQueue = 0x7330000000;
constexpr uint64_t kProgram = 0x7330100000;
constexpr uint64_t kTargets[kThreads] = {0x7330200000, 0x7330300000};
constexpr uint64_t kCommandBuffers = 0x7330400000;

// Holds only vertices: four of 32 bytes per thread, so thread 0 has bytes 0 to 127 and thread 1
// bytes 128 to 255.
alignas(4096) uint8_t g_memory[1 << 14];
// The texels start as zeros, which differ from both expected colours in the alpha byte, so a
// target that was never drawn cannot pass.
std::vector<uint8_t> g_texels[kThreads] = {std::vector<uint8_t>(kSize * kSize * 4),
                                           std::vector<uint8_t>(kSize* kSize * 4)};
uint64_t g_gpu = 0;
ProgramShaders g_program;

// Answers null for every address but kProgram, the one frame_list binds.
const ProgramShaders* program_source(uint64_t address) {
    return address == kProgram ? &g_program : nullptr;
}

// Starts from a zeroed command, so an argument left out is recorded as zero.
void record(uint64_t cb, CmdOp op, const void* payload = nullptr, uint32_t size = 0,
            uint64_t a0 = 0, uint64_t a1 = 0, uint32_t n = 0, uint32_t mask = 0) {
    Cmd c{};
    c.op = static_cast<uint8_t>(op);
    c.n = n;
    c.mask = mask;
    c.a0 = a0;
    c.a1 = a1;
    record_command(cb, c, payload, size);
}

// One frame's list: the thread's target and state, then three draws over
// the whole target in the thread's colour.
uint64_t frame_list(uint32_t thread) {
    // The buffers lie 0x1000 apart, at 0x7330400000 and 0x7330401000, so the two threads never
    // record into the same one.
    const uint64_t cb = kCommandBuffers + 0x1000 * thread;
    begin_recording(cb);
    record(cb, CmdOp::SetRenderTargets, nullptr, 0, kTargets[thread], 0, 1);
    record(cb, CmdOp::BindProgram, nullptr, 0, kProgram, 0, 0, 3);
    // The offsets 0 and 16 and the stride of 32 below must match the vertices the test writes:
    // four position floats, then four colour floats.
    const uint32_t attributes[2][3] = {{46, 0, 0}, {46, 16, 0}};
    const uint32_t streams[1][2] = {{32, 0}};
    record(cb, CmdOp::BindVertexAttribState, attributes, sizeof attributes, 0, 0, 2);
    record(cb, CmdOp::BindVertexStreamState, streams, sizeof streams, 0, 0, 1);
    // The first byte alone is 0xF and the other seven are zero; one target is bound.
    const uint8_t channels[8] = {0xF};
    record(cb, CmdOp::BindChannelMaskState, channels, sizeof channels);
    const uint32_t fill[4] = {0, 0, 2, 0};
    record(cb, CmdOp::BindPolygonState, fill, sizeof fill);
    Cmd bind{};
    bind.op = static_cast<uint8_t>(CmdOp::BindVertexBuffers);
    // Thread 1 binds g_gpu + 128, and 128 bytes are exactly its four vertices.
    bind.a0 = g_gpu + 128 * thread;
    bind.a1 = 128;
    record_command(cb, bind, nullptr, 0);
    // The three draws are identical, so the pixels cannot show that one was lost; the counters
    // have to.
    for (uint32_t k = 0; k < kDrawsPerFrame; ++k) {
        CPU cpu{};
        cpu.x[0] = cb;
        cpu.x[1] = 5; // triangle strip
        cpu.x[2] = 0;
        cpu.x[3] = 4;
        CommandBufferDrawArrays(cpu);
    }
    return end_recording(cb, 0);
}

// Uses EXPECT because a fatal gtest assertion needs a function returning void. Without an image it
// returns an empty vector, which the caller's size check then rejects.
std::vector<uint8_t> read_back(uint64_t texture) {
    std::lock_guard lock(vulkan_mutex());
    const std::shared_ptr<GpuImage> image = texture_image(texture);
    EXPECT_TRUE(image);
    if (!image) return {};
    return nx::test::images::read_back(*image, 0, 4);
}

TEST(DrawStress, TwoThreadsSubmitFramesWhileAThirdReadsTheStatistics) {
    ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
    nx::fixture::install_guest_format_table();
    set_window_handle_source(nullptr);
    {
        std::lock_guard lock(vulkan_mutex());
        ASSERT_TRUE(create_vulkan_device());
    }
    g_gpu = nx::test::install_host_pool(0x7330500000, g_memory);
    // Thread 0 red, thread 1 green: four strip vertices over the target each.
    const float colours[kThreads][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}};
    // In this order the strip's triangles are corners 0, 1, 2 and 1, 2, 3, which together cover
    // clip space from -1 to 1.
    const float corners[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    for (uint32_t t = 0; t < kThreads; ++t)
        for (uint32_t v = 0; v < 4; ++v) {
            float vertex[8] = {corners[v][0], corners[v][1], 0, 1};
            std::memcpy(vertex + 4, colours[t], sizeof colours[t]);
            // For example, vertex 2 of thread 1 goes to byte 128 + 64 = 192.
            std::memcpy(g_memory + 128 * t + 32 * v, vertex, sizeof vertex);
        }
    for (uint32_t t = 0; t < kThreads; ++t) {
        Texture* texture = initialize_object<Texture>(kTargets[t]);
        texture->format = 37;
        texture->target = 1;
        texture->width = texture->height = kSize;
        texture->depth = texture->levels = texture->samples = 1;
        texture->stride = kSize * 4;
        texture->host_address = reinterpret_cast<uintptr_t>(g_texels[t].data());
        texture->storage_size = g_texels[t].size();
        nx::test::place_in_host_pool(*texture);
        // Command memory of its own, so that no frame's list is recorded over
        // another that may still wait for its replay.
        initialize_command_buffer(kCommandBuffers + 0x1000 * t);
        // The ranges are 1 MiB long and start 16 MiB apart, so they cannot overlap.
        add_command_memory(kCommandBuffers + 0x1000 * t, 0x7340000000 + 0x1000000 * t, 0, 1 << 20);
    }
    const ShaderRecord* vs =
        test::fixture_shader("pipeline_inputs_vert", ShaderStage::vertex, "1111111111111111");
    const ShaderRecord* fs =
        test::fixture_shader("pipeline_color_frag", ShaderStage::fragment, "2222222222222222");
    g_program = {vs, fs};
    set_program_shaders_source(program_source);
    CPU init{};
    init.x[0] = kQueue;
    QueueInitialize(init);

    DrawStatistics& stats = draw_statistics();
    // The counters may already hold draws from earlier in the process, so the checks below use
    // differences from these values.
    const uint64_t recorded = recorded_draw_count();
    const uint64_t total = stats.total.load(), done = stats.done.load();
    const uint64_t replayed = replayed_draws();
    // Set to the full count before any thread starts; counting up inside the guests could let the
    // reader see zero and leave at once.
    std::atomic<uint32_t> running{kThreads};
    std::atomic<uint64_t> reads{0};
    // Assertions stay on the test's thread: the reader only notes faults.
    std::atomic<bool> went_back{false};
    std::thread reader([&] {
        uint64_t last_done = 0;
        while (running.load() != 0) {
            // Done is loaded ahead of total in this order on purpose of the check below: with
            // total first, draws finishing between the loads could put done above the older total.
            const uint64_t d = stats.done.load(std::memory_order_relaxed);
            const uint64_t t = stats.total.load(std::memory_order_relaxed);
            // With 6 done and 9 recorded since the start this passes; 9 and 6 would set the flag,
            // which is never cleared. The subtraction is unsigned, so a done below its baseline
            // wraps to a huge number.
            if (d < last_done || d - done > t - total) went_back = true;
            last_done = d;
            print_pass_and_draw_statistics();
            reads.fetch_add(1);
            Sleep(2);
        }
    });
    std::vector<std::thread> guests;
    // The thread index is captured by value, since the loop variable changes while the thread
    // runs.
    for (uint32_t t = 0; t < kThreads; ++t)
        guests.emplace_back([&, t] {
            // Under load the reader may not run before the frames are all in:
            // the submits wait for its first look so the reads overlap them.
            while (reads.load() == 0) Sleep(1);
            for (uint32_t f = 0; f < kFrames; ++f) {
                const uint64_t handle = frame_list(t);
                CPU submit{};
                submit.x[0] = kQueue;
                submit.x[1] = 1;
                // The handle is a local of this iteration, so its address is good only until the
                // iteration ends.
                submit.x[2] = reinterpret_cast<uint64_t>(&handle);
                QueueSubmitCommands(submit);
            }
            running.fetch_sub(1);
        });
    // Joining first means QueueFinish is called after the last submit, so it covers all the
    // frames.
    for (std::thread& g : guests) g.join();
    CPU finish{};
    finish.x[0] = kQueue;
    QueueFinish(finish);
    // The reader must have stopped before stderr is captured below, or its own lines could mix
    // with the one checked.
    reader.join();

    const uint64_t draws = kThreads * kFrames * kDrawsPerFrame;
    EXPECT_EQ(recorded_draw_count() - recorded, draws);
    EXPECT_EQ(stats.total.load() - total, draws);
    EXPECT_EQ(stats.done.load() - done, draws);
    EXPECT_EQ(replayed_draws() - replayed, draws);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_FALSE(went_back.load()) << "a counter went back, or more done than replayed";
    ::testing::internal::CaptureStderr();
    print_pass_and_draw_statistics();
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // The reader has printed at least once by now, so this also demands that printing does not
    // restart the counts. The 1200 is 2 x 200 x 3 and must follow the constants.
    EXPECT_NE(lines.find("nvn draws: 1200 recorded, 1200 replayed:"), std::string::npos) << lines;
    // Components of exactly 0 and 1 become 0 and 255 without rounding, so the bytes are compared
    // exactly.
    const std::array<uint8_t, 4> expected[kThreads] = {{255, 0, 0, 255}, {0, 255, 0, 255}};
    for (uint32_t t = 0; t < kThreads; ++t) {
        const std::vector<uint8_t> texels = read_back(kTargets[t]);
        ASSERT_EQ(texels.size(), size_t{kSize} * kSize * 4);
        for (uint32_t p = 0; p < kSize * kSize; ++p) {
            std::array<uint8_t, 4> got;
            std::memcpy(got.data(), texels.data() + 4 * p, 4);
            // Stops at the first wrong pixel instead of reporting up to 4096 of them.
            ASSERT_EQ(got, expected[t]) << "thread " << t << " pixel " << p;
        }
    }
    set_program_shaders_source(nullptr);
    const std::vector<std::string> errors = nx::test::take_validation_errors();
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
}

} // namespace
} // namespace nx::nvn
