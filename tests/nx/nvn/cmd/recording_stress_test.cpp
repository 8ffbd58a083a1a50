// Eight threads record frames through every recording entry at once, each
// into its own command buffer, with the state cache verifying every hit. Each
// ended list must hold exactly its frame, in order, and the process-wide
// counters must add up to what the threads did. Runs under Wine's heap
// checking.
#include "recording_fixture.h"

#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/state_binds.h"
#include "nx/nvn/cmd/target_entries.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/resource_objects.h"

#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

using test::registers;

// Eight threads of 200 frames make 1600 frames, the factor in the counter checks at the end of the
// test.
constexpr uint32_t kThreads = 8;
constexpr uint32_t kFrames = 200;

uint64_t addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

// What one frame should leave behind: the ops in recording order, compared with the list, and the
// amounts it should add to the process-wide counters.
struct Frame {
    std::vector<uint8_t> ops;
    uint32_t draws = 0, state_binds = 0, calls = 0;
};

// One frame through every entry; returns what it should have recorded.
Frame record_frame(uint64_t cb, uint32_t thread, uint32_t frame) {
    Frame f;
    // Only notes what is expected and records nothing. An entry that binds a range records one
    // command per binding, hence the repeat count.
    const auto op = [&](CmdOp o, uint32_t n = 1) {
        for (uint32_t k = 0; k < n; ++k) f.ops.push_back(uint8_t(o));
    };
    // A deferred bind is one command while deferral is on.
    const auto deferred = [&](CmdOp o, uint32_t n) {
        // With deferral on, a deferred entry leaves a single DeferredBinds command however many
        // bindings it covers. With it off, the same call counts as n ordinary binds.
        if (deferred_binds_enabled())
            op(CmdOp::DeferredBinds);
        else
            op(o, n);
    };
    // Unique to the thread and frame: thread 3, frame 5 gives 0x300000005. It is passed as the
    // first render target, and the test looks for it in a0 of the first command, so a list that
    // belongs to another thread or frame is noticed even if its ops are the same.
    const uint64_t marker = (uint64_t{thread} << 32) | frame;
    const test::StandInView view(1, 2, 37);
    const uint64_t textures[2] = {marker, marker + 1};
    const uint64_t views[2] = {view.address(), view.address()};
    const uint64_t handles[3] = {1, 2, 3};
    const uint64_t ranges[4] = {0x1000, 64, 0x2000, 64};
    const float viewport[4] = {0, 0, 1280, 720};
    const int32_t scissor[4] = {0, 0, 1280, 720};
    const float depths[2] = {0, 1};
    const uint32_t clear[4] = {1, 2, 3, 4};
    // The first two bytes differ by thread and frame, so the update payload changes from frame to
    // frame. 200 frames fit in a byte.
    const uint8_t update[16] = {uint8_t(thread), uint8_t(frame)};
    // State objects: a few distinct ones per thread, so slots hit and miss.
    const uint32_t blend[2] = {thread & 7, 5 | (frame % 3) << 8};
    // Takes two values per thread as frames alternate: thread 3 uses 0x003 and 0x103. The same
    // word serves as colour, channel mask and polygon state.
    const uint32_t small = thread | (frame % 2) << 8;
    const uint32_t attribs[4] = {small, small + 1, small + 2, small + 3};
    const uint32_t streams[4] = {16, 0, 32, 1};
    // This and the depth state below are the same in each frame, so they give the state cache
    // repeated content.
    const uint32_t multisample[6] = {2};
    const uint32_t depth[2] = {0x13, 0x1234};
    CPU c;
    // Puts the command buffer into x0 of its own copy of the registers. The leading 0 in the
    // register lists below is therefore just a place to be overwritten.
    const auto run = [&](void (*entry)(CPU&), CPU cpu) {
        cpu.x[0] = cb;
        entry(cpu);
    };
    // One command is expected here although two colour targets are passed. It must stay the first
    // call of the frame, because the test reads the marker from command 0.
    run(&CommandBufferSetRenderTargets,
        registers({0, 2, addr(textures), addr(views), 0, view.address()}));
    op(CmdOp::SetRenderTargets);
    run(&CommandBufferSetViewport, registers({0, 0, 0, 1280, 720}));
    run(&CommandBufferSetScissor, registers({0, 0, 0, 1280, 720}));
    op(CmdOp::SetViewports), op(CmdOp::SetScissors);
    run(&CommandBufferClearColor, registers({0, 0, addr(clear), 0xF}));
    c = registers({0, 1, 0, 0xFF});
    // The depth value travels in a floating-point register, which registers() does not fill, so
    // this call needs a CPU prepared in two steps.
    set_s_register(c, 0, 1.0f);
    run(&CommandBufferClearDepthStencil, c);
    op(CmdOp::ClearColor), op(CmdOp::ClearDepthStencil);
    // The single bind and the range of two make three BindImages commands. The deferred range is
    // counted apart, since its number depends on the switch. The texture and buffer groups below
    // follow the same scheme.
    run(&CommandBufferBindImage, registers({0, 0, 0, 9}));
    run(&CommandBufferBindImages, registers({0, 0, 1, 2, addr(handles)}));
    run(&CommandBufferBindImagesDeferred, registers({0, 0, 1, 2, addr(handles)}));
    op(CmdOp::BindImages, 3), deferred(CmdOp::BindImages, 2);
    run(&CommandBufferBindTexture, registers({0, 1, 0, 9}));
    run(&CommandBufferBindTextures, registers({0, 1, 1, 3, addr(handles)}));
    run(&CommandBufferBindTexturesDeferred, registers({0, 1, 1, 3, addr(handles)}));
    op(CmdOp::BindTextures, 4), deferred(CmdOp::BindTextures, 3);
    run(&CommandBufferBindUniformBuffer, registers({0, 1, 0, 0x3000, 64}));
    // ranges holds address and size pairs, so its four numbers describe two buffers, 64 bytes
    // each.
    run(&CommandBufferBindUniformBuffers, registers({0, 1, 1, 2, addr(ranges)}));
    run(&CommandBufferBindUniformBuffersDeferred, registers({0, 1, 1, 2, addr(ranges)}));
    op(CmdOp::BindUniformBuffers, 3), deferred(CmdOp::BindUniformBuffers, 2);
    run(&CommandBufferBindStorageBuffer, registers({0, 5, 0, 0x3000, 960}));
    run(&CommandBufferBindStorageBuffers, registers({0, 1, 1, 2, addr(ranges)}));
    run(&CommandBufferBindStorageBuffersDeferred, registers({0, 1, 1, 2, addr(ranges)}));
    op(CmdOp::BindStorageBuffers, 3), deferred(CmdOp::BindStorageBuffers, 2);
    run(&CommandBufferBindVertexBuffer, registers({0, 0, 0x4000, 96}));
    run(&CommandBufferBindVertexBuffers, registers({0, 1, 2, addr(ranges)}));
    op(CmdOp::BindVertexBuffers, 3);
    run(&CommandBufferBindProgram, registers({0, 0x5000, 0x1F}));
    op(CmdOp::BindProgram);
    run(&CommandBufferSetTexturePool, registers({0, marker}));
    run(&CommandBufferSetSamplerPool, registers({0, marker}));
    op(CmdOp::SetTexturePool), op(CmdOp::SetSamplerPool);
    run(&CommandBufferUpdateUniformBuffer,
        registers({0, 0x3000, 64, 0, sizeof update, addr(update)}));
    op(CmdOp::UpdateUniformBuffer);
    run(&CommandBufferSetViewports, registers({0, 0, 1, addr(viewport)}));
    run(&CommandBufferSetScissors, registers({0, 0, 1, addr(scissor)}));
    run(&CommandBufferSetDepthRanges, registers({0, 0, 1, addr(depths)}));
    // The singular and plural entries record the same op, so the two calls give two
    // SetDepthRanges. Only the ops are compared, so the depth values themselves do not matter
    // here.
    run(&CommandBufferSetDepthRange, registers({0}));
    op(CmdOp::SetViewports), op(CmdOp::SetScissors), op(CmdOp::SetDepthRanges, 2);
    // The viewport array is reused simply as four floats in memory.
    run(&CommandBufferSetBlendColor, registers({0, addr(viewport)}));
    run(&CommandBufferSetRasterizerDiscard, registers({0, 0}));
    run(&CommandBufferSetRenderEnable, registers({0, 1}));
    run(&CommandBufferSetRenderEnableConditional, registers({0, 0, 0}));
    run(&CommandBufferReportCounter, registers({0, 1, 0x6000}));
    // With 0 as its argument the barrier leaves no command, so the expected ops go straight from
    // ReportCounter to the state binds.
    run(&CommandBufferBarrier, registers({0, 0}));
    op(CmdOp::SetBlendColor), op(CmdOp::SetRasterizerDiscard), op(CmdOp::SetRenderEnable, 2);
    op(CmdOp::ReportCounter);
    run(&CommandBufferBindVertexAttribState, registers({0, 4, addr(attribs)}));
    run(&CommandBufferBindVertexStreamState, registers({0, 2, addr(streams)}));
    run(&CommandBufferBindBlendState, registers({0, addr(blend)}));
    run(&CommandBufferBindColorState, registers({0, addr(&small)}));
    run(&CommandBufferBindChannelMaskState, registers({0, addr(&small)}));
    run(&CommandBufferBindDepthStencilState, registers({0, addr(depth)}));
    run(&CommandBufferBindPolygonState, registers({0, addr(&small)}));
    run(&CommandBufferBindMultisampleState, registers({0, addr(multisample)}));
    // Has to name the ops in the order of the eight calls above, since the lists are compared
    // position by position.
    for (CmdOp o :
         {CmdOp::BindVertexAttribState, CmdOp::BindVertexStreamState, CmdOp::BindBlendState,
          CmdOp::BindColorState, CmdOp::BindChannelMaskState, CmdOp::BindDepthStencilState,
          CmdOp::BindPolygonState, CmdOp::BindMultisampleState})
        op(o);
    // One state cache lookup is expected per bind above. A bind added or removed there must change
    // this number too, or the lookup total at the end of the test is off.
    f.state_binds = 8;
    run(&CommandBufferSetStencilRef, registers({0, 3, 1}));
    run(&CommandBufferSetStencilMask, registers({0, 3, 0xFF}));
    run(&CommandBufferSetStencilValueMask, registers({0, 3, 0xFF}));
    run(&CommandBufferSetPolygonOffsetClamp, registers({0}));
    run(&CommandBufferSetDepthBounds, registers({0, 0}));
    run(&CommandBufferSetDepthClamp, registers({0, 1}));
    for (CmdOp o : {CmdOp::SetStencilRef, CmdOp::SetStencilMask, CmdOp::SetStencilValueMask,
                    CmdOp::SetPolygonOffsetClamp, CmdOp::SetDepthBounds, CmdOp::SetDepthClamp})
        op(o);
    // The instanced forms record the same ops as the plain ones, so two calls give two DrawArrays
    // and the three indexed calls give three DrawElements.
    run(&CommandBufferDrawArrays, registers({0, 4, 0, 6}));
    run(&CommandBufferDrawArraysInstanced, registers({0, 4, 0, 6, 0, 2}));
    op(CmdOp::DrawArrays, 2);
    run(&CommandBufferDrawElements, registers({0, 4, 1, 6, 0x7000}));
    run(&CommandBufferDrawElementsBaseVertex, registers({0, 4, 1, 6, 0x7000, 3}));
    run(&CommandBufferDrawElementsInstanced, registers({0, 4, 2, 6, 0x7000, 0, 0, 2}));
    op(CmdOp::DrawElements, 3);
    // Two array draws and three indexed draws. The dispatches below are not counted as draws.
    f.draws = 5;
    run(&CommandBufferDispatchCompute, registers({0, 1, 1, 1}));
    run(&CommandBufferDispatchComputeIndirect, registers({0, 0x8000}));
    op(CmdOp::DispatchCompute, 2);
    // One CallCommands is expected per handle, and each of the three also raises the process-wide
    // call counter.
    run(&CommandBufferCallCommands, registers({0, 3, addr(handles)}));
    op(CmdOp::CallCommands, 3);
    f.calls = 3;
    return f;
}

TEST(RecordingStressTest, EightThreadsRecordEveryEntry) {
    // Installed before the threads start, so the getters do not change while entries are using
    // them.
    test::StandInDriver::install();
    // The counters belong to the whole process and may already hold counts from other tests, so
    // only the differences from here on are compared.
    const uint64_t draws = recorded_draw_count();
    const StateCacheStatistics before = state_cache_statistics();
    const uint64_t calls = command_counters().calls.load();
    std::vector<std::thread> threads;
    // Each thread writes only its own element of wrong and expected, and neither vector is resized
    // while the threads run, so no lock is needed.
    std::vector<uint32_t> wrong(kThreads, 0);
    std::vector<Frame> expected(kThreads);
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const uint64_t cb = test::new_command_buffer();
            const uint64_t pool = test::fresh_address();
            // The pools are spaced by 1 << 24 bytes, exactly the size handed to
            // add_command_memory, so the ranges touch without overlapping: thread 1 starts at
            // 0x9101000000.
            initialize_object<MemoryPool>(pool)->gpu_address = 0x9100000000 + (uint64_t{t} << 24);
            add_command_memory(cb, pool, 0, 1 << 24);
            for (uint32_t frame = 0; frame < kFrames; ++frame) {
                // The same command buffer is recorded again for each frame, so commands left over
                // from the frame before would show up as a wrong list size.
                begin_recording(cb);
                const Frame f = record_frame(cb, t, frame);
                // One frame is enough for the totals, because the three counts do not depend on
                // the thread or the frame.
                if (frame == 0) expected[t] = f;
                const CmdListRef list = peek_cmd_list(end_recording(cb, 0));
                // The sizes are compared first and ok ends the loop early, so neither vector is
                // indexed past its end. Threads only count their failures, and the checks are made
                // after the join.
                bool ok = list && list->commands.size() == f.ops.size();
                for (size_t k = 0; ok && k < f.ops.size(); ++k)
                    ok = list->commands[k].op == f.ops[k];
                // The frame's own marker, where the pools name it.
                if (ok) ok = list->commands.at(0).a0 == ((uint64_t{t} << 32) | frame);
                if (!ok) ++wrong[t];
            }
        });
    // The results of the threads may be read only after the join, which also makes their writes
    // visible here.
    for (std::thread& th : threads) th.join();
    for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0u) << "thread " << t;
    const uint64_t frames = uint64_t{kThreads} * kFrames;
    // With five draws a frame this is 1600 * 5 = 8000. The calls below come to 1600 * 3 = 4800.
    EXPECT_EQ(recorded_draw_count() - draws, frames * expected[0].draws);
    EXPECT_EQ(command_counters().calls.load() - calls, frames * expected[0].calls);
    const StateCacheStatistics after = state_cache_statistics();
    // Each lookup ends as a miss, a verified hit or a plain hit, so the three differences add up
    // to the number of state binds, 1600 * 8 = 12800, whichever mode the cache is in.
    const uint64_t lookups = (after.misses - before.misses) + (after.verified - before.verified) +
                             (after.hits - before.hits);
    EXPECT_EQ(lookups, frames * expected[0].state_binds);
    // In this mode a hit is decoded again and counted as verified, so plain hits must not move.
    // The last check guards against a run that never found anything in the cache and so verified
    // nothing.
    if (state_cache_mode() == 2) {
        EXPECT_EQ(after.hits, before.hits) << "verifying decodes every hit";
        EXPECT_EQ(after.mismatches, before.mismatches);
        EXPECT_GT(after.verified, before.verified);
    }
}

} // namespace
} // namespace nx::nvn
