// Eight threads record with every producer hook on, each into its own
// command buffer, while one replay thread replays the lists they end and
// checks that every packet carries its own command's values. Under Wine's
// heap checking: the threads' scratch arrays go at their exit.
#include "list_replay_fixture.h"

#include "nx/nvn/cmd/producer_packets.h"
#include "nx/nvn/cmd/producer_state.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/nvn/resources/vk_conversions.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/shader/shader_masks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

// Eight recorder threads each turn numbered rounds of commands into lists and push the list
// handles into a queue guarded by a mutex. One replay thread pops each handle, replays the list,
// then runs the per-command check over it, comparing the packet bytes in the payload with the
// values still held in the command itself. The producer hooks have to be installed before the
// first recorder starts and are cleared only after every thread is joined. Command and list totals
// are compared last, so a list that goes missing also fails the test.
constexpr int kThreads = 8;
constexpr int kListsPerThread = 40;
constexpr int kRoundsPerList = 6;

// Three 32-bit fields give a 12-byte record, the stride that the attribute check relies on when it
// steps through the payload.
struct AttributeRecord {
    uint32_t format, offset, stream;
};

// Every value names its thread and position, so a packet built from another
// command's bytes shows.
void record_round(uint64_t cb, uint32_t t, uint32_t k) {
    Cmd vp = test::command(CmdOp::SetViewports);
    vp.i[0] = static_cast<int32_t>(t);
    vp.i[1] = static_cast<int32_t>(k);
    vp.i[2] = static_cast<int32_t>(100 + t);
    vp.i[3] = static_cast<int32_t>(50 + k);
    record_command(cb, vp, nullptr, 0);

    Cmd sc = test::command(CmdOp::SetScissors);
    // The negative offset exercises the clamp: the check expects max(i[0], 0), which is 0 here.
    // The width stays distinct per thread, since k never exceeds 39 * 16 + 5 = 629 and so never
    // reaches the next thousand.
    sc.i[0] = -static_cast<int32_t>(k);
    sc.i[2] = static_cast<int32_t>(t * 1000 + k);
    record_command(cb, sc, nullptr, 0);

    Cmd ref = test::command(CmdOp::SetStencilRef);
    // The mask cycles through 1, 2 and 3, so each face is set alone and then both together. The
    // reference may exceed a byte: t = 7 and k = 629 give 741, of which the check expects the low
    // byte, 229.
    ref.mask = 1 + (k % 3);
    ref.n = t * 16 + k;
    record_command(cb, ref, nullptr, 0);

    DepthStencilRecord ds{};
    ds.depth_test = static_cast<uint8_t>(k & 1);
    ds.depth_write = static_cast<uint8_t>((k >> 1) & 1);
    ds.depth_func = 1 + (k + t) % 7;
    ds.stencil_func[0] = t;
    record_command(cb, test::command(CmdOp::BindDepthStencilState), &ds, sizeof ds);

    // Counts run from 1 to 20, deliberately past the 16 attributes that the check expects a block
    // to hold at most.
    const uint32_t n = 1 + (k + t) % 20;
    std::vector<AttributeRecord> attributes(n);
    for (uint32_t a = 0; a < n; ++a) attributes[a] = {a % 2 ? 32u : 87u, 4 * a + t, (a + k) % 4};
    Cmd attr = test::command(CmdOp::BindVertexAttribState);
    attr.n = n;
    record_command(cb, attr, attributes.data(), n * sizeof(AttributeRecord));

    const BlendRecord blend{k % 8, t, 5, 6, 7, 2, 3};
    record_command(cb, test::command(CmdOp::BindBlendState), &blend, sizeof blend);

    Cmd clear = test::command(k % 2 ? CmdOp::ClearColor : CmdOp::ClearDepthStencil);
    clear.n = t % 8;
    clear.mask = (k % 2) ? 0xF : (0x100 * t) | 1;
    // Since k stays below 1024, the fraction is exact in a float and no two rounds share a value.
    clear.f[0] = static_cast<float>(t) + static_cast<float>(k) / 1024.0f;
    clear.i[0] = static_cast<int32_t>(k);
    record_command(cb, clear, nullptr, 0);

    TargetViewRecord view{};
    view.level[0] = static_cast<uint8_t>(t);
    view.layer[0] = static_cast<uint16_t>(k);
    Cmd targets = test::command(CmdOp::SetRenderTargets);
    targets.n = 1 + t % 8;
    // The address repeats the view's level and layer so that the check can recover them: t = 3 and
    // k = 17 give 0x400011, whose upper part minus one is level 3 and whose low 20 bits are layer
    // 17.
    targets.a0 = 0x100000ull * (t + 1) + k;
    targets.a8 = 0x200000ull * (t + 1) + k;
    record_command(cb, targets, &view, sizeof view);

    Cmd draw = test::command(CmdOp::DrawElements);
    draw.n = (t + k) % 7;
    record_command(cb, draw, nullptr, 0);
}

// Copies the bytes out, so the offset needs no alignment. A read that would pass the end of the
// payload yields a value-initialised T instead.
template <typename T> T at(const CmdPayload& p, uint64_t offset) {
    T v{};
    if (offset + sizeof(T) <= p.size()) std::memcpy(&v, p.data() + offset, sizeof v);
    return v;
}

// Checks one command's packets against its own fields; returns what
// differs, empty when all agree.
std::string check(const Cmd& c, const CmdList& list) {
    const CmdPayload* p =
        c.payload_index < list.payloads.size() ? &list.payloads[c.payload_index] : nullptr;
    // For raster commands a8 carries the packet tag and a7 the byte offset in the payload. Without
    // the tag a default packet is returned, and the comparisons that follow decide.
    const auto raster = [&]() {
        return p && c.a8 == kRasterPacketTag ? at<RasterPacket>(*p, c.a7) : RasterPacket{};
    };
    switch (static_cast<CmdOp>(c.op)) {
    case CmdOp::SetViewports: {
        const RasterPacket r = raster();
        // The expected viewport is flipped vertically: it starts at y plus height and has a
        // negative height. With t = 2 and k = 17, y is 17 and the height 67, so the packet must
        // hold 84 and -67.
        if (r.kind != kRasterViewport || r.viewport[0] != float(c.i[0]) ||
            r.viewport[1] != float(c.i[1]) + float(c.i[3]) || r.viewport[3] != -float(c.i[3]))
            return "viewport";
        return {};
    }
    case CmdOp::SetScissors: {
        const RasterPacket r = raster();
        if (r.kind != kRasterScissor || r.scissor[0] != std::max(c.i[0], 0) ||
            r.scissor[2] != c.i[2])
            return "scissor";
        return {};
    }
    case CmdOp::SetStencilRef: {
        const RasterPacket r = raster();
        // Only the faces named in field_bits are compared, because the other reference has no
        // defined expectation here.
        if (r.field_bits != (c.mask & 3) || ((c.mask & 1) && r.stencil[0] != (c.n & 0xFF)) ||
            ((c.mask & 2) && r.stencil[1] != (c.n & 0xFF)))
            return "stencil";
        return {};
    }
    case CmdOp::BindDepthStencilState: {
        // The payload is the 40-byte record, a 116-byte packet at a7 = 40, then an 8-byte header
        // and a 76-byte block at a5 = 156, 240 bytes in all.
        if (!p || p->size() != 40 + 116 + 8 + 76) return "depth/stencil size";
        const auto ds = at<DepthStencilRecord>(*p, 0);
        const DepthStencilBlock expected = convert_depth_stencil(ds);
        const auto block = at<DepthStencilBlock>(*p, c.a5 + 8);
        if (c.a7 != 40 || c.a5 != 156 || std::memcmp(&block, &expected, sizeof block) != 0)
            return "depth/stencil block";
        return {};
    }
    case CmdOp::BindVertexAttribState: {
        if (!p || c.a6 != kVertexInputPacketTag) return "attributes missing";
        const auto b = at<VertexAttributeBlock>(*p, c.a5 + 8);
        // The packet follows the raw records, so 20 attributes put it at byte 240 while its count
        // stops at 16.
        if (c.a5 != 12ull * c.n || b.count != std::min(c.n, 16u)) return "attribute count";
        for (uint32_t a = 0; a < b.count; ++a) {
            const auto r = at<AttributeRecord>(*p, 12 * a);
            if (b.attributes[a].format != uint32_t(to_vk_vertex_format(r.format)) ||
                b.attributes[a].offset != r.offset || b.attributes[a].binding != r.stream)
                return "attribute";
        }
        return {};
    }
    case CmdOp::BindBlendState: {
        const auto blend = at<BlendRecord>(*p, 0);
        if (blend.target > 7) return {};
        const auto body = at<FixedBlendBody>(*p, c.a5 + 8);
        const BlendAttachment expected = convert_blend_attachment(blend);
        if (c.a6 != kFixedPipelinePacketTag || body.target != blend.target ||
            std::memcmp(&body.attachment, &expected, sizeof expected) != 0)
            return "blend";
        return {};
    }
    case CmdOp::ClearColor:
    case CmdOp::ClearDepthStencil: {
        uint8_t expected[kClearPacketSize];
        // Rebuilding the packet from this command's own fields makes any bytes taken from another
        // command differ.
        build_clear_packet(c, expected);
        if (!p || c.a8 != kClearPacketTag || p->size() != kClearPacketSize ||
            std::memcmp(p->data(), expected, sizeof expected) != 0)
            return "clear";
        return {};
    }
    case CmdOp::SetRenderTargets: {
        TargetRecord r;
        if (!read_target_record(c, list, r)) return "targets missing";
        if (r.colour_count != c.n || r.colour[0] != c.a0 || r.depth != c.a8 ||
            std::memcmp(&r.view, &r.view_again, sizeof r.view) != 0 ||
            r.view.level[0] != ((c.a0 >> 20) - 1) || r.view.layer[0] != (c.a0 & 0xFFFFF))
            return "targets";
        return {};
    }
    case CmdOp::DrawElements:
        if (c.a3 != kTopologyPacketTag || c.a2 != to_vk_topology(c.n)) return "topology";
        return {};
    default:
        return "unexpected op";
    }
}

TEST(ProducerStressTest, EightRecordersAndOneReplay) {
    install_producer_hooks(&vertex_format_int_class, true);
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<uint64_t> ended;
    int recorders_left = kThreads;

    std::vector<std::thread> recorders;
    for (uint32_t t = 0; t < kThreads; ++t) {
        recorders.emplace_back([&, t] {
            const uint64_t cb = test::recording_buffer();
            for (uint32_t l = 0; l < kListsPerThread; ++l) {
                // Rounds stay below 16, so l * 16 + r never repeats within a thread.
                for (uint32_t r = 0; r < kRoundsPerList; ++r) record_round(cb, t, l * 16 + r);
                const uint64_t handle = end_recording(cb, 0);
                // The lock is taken only after the list has ended, which leaves recording itself
                // free to overlap between threads.
                std::lock_guard lock(mutex);
                ended.push_back(handle);
                ready.notify_one();
            }
            // The count drops after this thread's last push and under the same mutex, so zero
            // means every handle is already queued. The notification matters too: without it the
            // replay could sleep on an empty queue for good.
            std::lock_guard lock(mutex);
            --recorders_left;
            ready.notify_one();
        });
    }

    // Only the replay thread writes these three, and they are read after its join, so they need no
    // lock.
    std::string failure;
    uint64_t commands = 0, lists = 0;
    std::thread replay([&] {
        test::FakeDrawPath::install();
        TargetSet targets{};
        for (;;) {
            uint64_t handle;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return !ended.empty() || recorders_left == 0; });
                // An empty queue after the wait implies that no recorder is left, so queued lists
                // are always drained before the thread exits.
                if (ended.empty()) return;
                handle = ended.front();
                ended.pop_front();
            }
            const CmdListRef list = peek_cmd_list(handle);
            if (!list) {
                failure = "a list was dropped";
                continue;
            }
            test::FakeDrawPath::calls.clear();
            replay_cmd_list(test::fake_command_buffer(), targets, *list, 0);
            for (const Cmd& c : list->commands) {
                const std::string what = check(c, *list);
                if (!what.empty() && failure.empty())
                    failure = what + " in list " + std::to_string(handle);
                ++commands;
            }
            ++lists;
        }
    });
    for (std::thread& r : recorders) r.join();
    replay.join();
    // The hooks go only now, when no thread can still be recording or replaying through them.
    set_producer_hooks({});
    set_list_replay_hooks({});

    EXPECT_EQ(failure, "");
    EXPECT_EQ(lists, uint64_t{kThreads} * kListsPerThread);
    // Each round records nine commands, so 320 lists of 6 rounds make 17280.
    EXPECT_EQ(commands, lists * kRoundsPerList * 9);
    // What the replay took from the packets; nothing was refused.
    const ProducerReplayCounters& c = producer_replay_counters();
    if (producer_raster_mode() != 0) {
        EXPECT_EQ(c.raster_rejected, 0u);
        EXPECT_EQ(c.raster_applied, lists * kRoundsPerList * 4);
    }
    if (producer_fixed_pipeline_mode() != 0) {
        EXPECT_EQ(c.fixed_rejected, 0u);
    }
    if (producer_pipeline_mode() != 0) {
        EXPECT_EQ(c.vertex_rejected, 0u);
    }
    if (producer_clears_mode() != 0) {
        // A round records exactly one clear, colour for odd k and depth/stencil for even, giving
        // 1920.
        EXPECT_EQ(c.clears_used, lists * kRoundsPerList);
    }
}

} // namespace
} // namespace nx::nvn
