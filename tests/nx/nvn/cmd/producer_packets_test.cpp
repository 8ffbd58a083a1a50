// Producer packets as record_command attaches them: from a recorded command
// to the bytes its list stores. One run with the default switches (only the
// target record), one with every hook on.
#include "cmd_fixture.h"

#include "nx/nvn/cmd/producer_packets.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/shader/shader_masks.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace nx::nvn {
namespace {

// The first command of a finished list with a copy of its payload, so that tests can look at both
// after the list reference is gone.
struct Recorded {
    Cmd cmd;
    std::vector<uint8_t> payload; // empty when the command has none
    bool has_payload;
};

// Sends one command through a command buffer of its own and returns what the finished list stores,
// with any packet the hooks added. The payload index is followed only when the list has payloads,
// since it points at nothing otherwise.
Recorded record(Cmd c, const void* payload = nullptr, uint64_t size = 0) {
    const uint64_t cb = test::new_command_buffer();
    begin_recording(cb);
    record_command(cb, c, payload, size);
    const CmdListRef list = test::end_and_peek(cb);
    Recorded r{list->commands.at(0), {}, !list->payloads.empty()};
    if (r.has_payload) r.payload = list->payloads.at(r.cmd.payload_index);
    return r;
}

// Reads a T at a byte offset of the payload. An offset too near the end fails the test and gives a
// zeroed value instead of reading past the bytes: a uint32_t at 8 needs a payload of at least 12.
// The copy also spares the caller any care for alignment.
template <typename T> T at(const Recorded& r, uint64_t offset) {
    T v{};
    EXPECT_LE(offset + sizeof(T), r.payload.size());
    if (offset + sizeof(T) <= r.payload.size())
        std::memcpy(&v, r.payload.data() + offset, sizeof v);
    return v;
}

Cmd command(CmdOp op) {
    return test::command(op);
}

// Each of the nine entries gets its own values, levels 1 to 9, layers 10 to 18 and formats 37 to
// 45, so a shifted or mixed-up entry shows in a byte comparison.
TargetViewRecord view_record() {
    TargetViewRecord v{};
    for (int k = 0; k < 9; ++k) {
        v.level[k] = static_cast<uint8_t>(k + 1);
        v.layer[k] = static_cast<uint16_t>(10 + k);
        v.format[k] = static_cast<uint16_t>(37 + k);
    }
    return v;
}

// All eight colour addresses are filled whatever n says, 0x5000 to 0x5700 in steps of 0x100. A
// test can then see that those from n on are left out of the record. The depth address goes into
// a8.
Cmd targets_command(uint32_t n) {
    Cmd c = command(CmdOp::SetRenderTargets);
    c.n = n;
    uint64_t* colour[8] = {&c.a0, &c.a1, &c.a2, &c.a3, &c.a4, &c.a5, &c.a6, &c.a7};
    for (uint32_t k = 0; k < 8; ++k) *colour[k] = 0x5000 + 0x100 * k;
    c.a8 = 0x9000;
    return c;
}

// ---- Default switches ---------------------------------------------------------

class DefaultSwitchesTest : public ::testing::Test {
protected:
    // Without the second argument the switches decide which hooks are on.
    static void SetUpTestSuite() { install_producer_hooks(&vertex_format_int_class); }
};

// The target record is the one packet expected here; the viewport and depth/stencil commands below
// must pass through unchanged.
TEST_F(DefaultSwitchesTest, OnlyTheTargetsBecomeTheirRecord) {
    const TargetViewRecord view = view_record();
    const Recorded r = record(targets_command(3), &view, sizeof view);
    EXPECT_EQ(r.cmd.mask, kTargetRecordTag);
    // The tag also has to spell its name byte by byte in memory, not just match as a number.
    EXPECT_EQ(std::memcmp(&r.cmd.mask, "TGT1", 4), 0);
    ASSERT_EQ(r.payload.size(), 176u);
    TargetRecord t;
    std::memcpy(&t, r.payload.data(), sizeof t);
    // The record holds the caller's view twice, and both copies must equal the input.
    EXPECT_EQ(std::memcmp(&t.view, &view, sizeof view), 0);
    EXPECT_EQ(std::memcmp(&t.view_again, &view, sizeof view), 0);
    // With n = 3 the slots 0 to 2 keep their addresses, while 3 and 7 are 0 although the command
    // carried 0x5300 and 0x5700.
    EXPECT_EQ((std::array{t.colour[0], t.colour[1], t.colour[2], t.colour[3], t.colour[7]}),
              (std::array<uint64_t, 5>{0x5000, 0x5100, 0x5200, 0, 0}))
        << "only the first n colour addresses";
    EXPECT_EQ(t.colour_count, 3u);
    EXPECT_EQ(t.depth, 0x9000u);
    // The reserved fields must be written as 0, so that a record holds no stray bytes.
    EXPECT_EQ((std::array{t.reserved0[0], t.reserved0[1], t.reserved2[0], t.reserved2[1]}),
              (std::array<uint8_t, 4>{}));
    EXPECT_EQ(t.reserved1, 0u);

    // Everything else is left as recorded.
    Cmd viewport = command(CmdOp::SetViewports);
    viewport.i[2] = 1280;
    const Recorded v = record(viewport);
    // The comparison stops before payload_index, which is the list's own index into its payloads
    // and not an argument of the command.
    EXPECT_EQ(std::memcmp(&v.cmd, &viewport, offsetof(Cmd, payload_index)), 0);
    EXPECT_FALSE(v.has_payload);
    const DepthStencilRecord ds{1, 1, 0, 0, 2, {}, {}, {}, {}};
    const Recorded d = record(command(CmdOp::BindDepthStencilState), &ds, sizeof ds);
    EXPECT_EQ(d.payload.size(), sizeof ds);
    // a5 to a8 are where packet offsets and tags would go, so zeros there mean that no packet was
    // added.
    EXPECT_EQ(d.cmd.a5 | d.cmd.a6 | d.cmd.a7 | d.cmd.a8, 0u);
}

// Three ways to miss the record: more than eight colours, a payload that is not the size of a
// view, and no payload. Each command keeps the payload it came with.
TEST_F(DefaultSwitchesTest, TargetsOutsideTheRecordStayPlain) {
    const TargetViewRecord view = view_record();
    const Recorded nine = record(targets_command(9), &view, sizeof view);
    EXPECT_EQ(nine.cmd.mask, 0u);
    EXPECT_EQ(nine.payload.size(), sizeof view);
    const uint8_t short_payload[40] = {};
    const Recorded other = record(targets_command(2), short_payload, sizeof short_payload);
    EXPECT_EQ(other.payload.size(), 40u);
    EXPECT_EQ(record(targets_command(2)).has_payload, false);
}

// ---- Every hook on ----------------------------------------------------------------

class ProducerHooksTest : public ::testing::Test {
protected:
    // The second argument also turns on the hooks that the default switches leave off.
    static void SetUpTestSuite() { install_producer_hooks(&vertex_format_int_class, true); }
};

// Finds the raster packet the way the command describes it: a8 holds the tag and a7 the packet's
// byte offset in the payload. A command without a packet fails on the tag.
RasterPacket raster_of(const Recorded& r) {
    EXPECT_EQ(r.cmd.a8, kRasterPacketTag);
    return at<RasterPacket>(r, r.cmd.a7);
}

// One command for each kind of raster packet except depth/stencil, which has a test of its own
// below. The values are those the Vulkan calls take, already converted.
TEST_F(ProducerHooksTest, RasterPacketsCarryTheVulkanValues) {
    Cmd vp = command(CmdOp::SetViewports);
    const int32_t rect[4] = {0, 0, 1280, 720};
    std::memcpy(vp.i, rect, sizeof rect);
    const RasterPacket v = raster_of(record(vp));
    EXPECT_EQ(v.kind, kRasterViewport);
    // The viewport is turned upside down: y starts at 0 + 720 and the height is -720. The depth
    // range is the full 0 to 1, as the command carries none.
    EXPECT_EQ((std::array{v.viewport[0], v.viewport[1], v.viewport[2], v.viewport[3], v.viewport[4],
                          v.viewport[5]}),
              (std::array{0.0f, 720.0f, 1280.0f, -720.0f, 0.0f, 1.0f}));

    Cmd sc = command(CmdOp::SetScissors);
    // Negative values are raised to 0, the size as well as the position, since Vulkan takes
    // neither a negative scissor offset nor a negative extent. Here -3 and -5 become 0 while 4 and
    // 600 stay.
    const int32_t scissor[4] = {-3, 4, -5, 600};
    std::memcpy(sc.i, scissor, sizeof scissor);
    const RasterPacket s = raster_of(record(sc));
    EXPECT_EQ(s.kind, kRasterScissor);
    EXPECT_EQ((std::array{s.scissor[0], s.scissor[1], s.scissor[2], s.scissor[3]}),
              (std::array{0, 4, 0, 600}));

    Cmd range = command(CmdOp::SetDepthRanges);
    range.f[0] = 0.25f;
    range.f[1] = 0.75f;
    const RasterPacket d = raster_of(record(range));
    EXPECT_EQ(d.kind, kRasterDepthRange);
    EXPECT_EQ(d.depth_range[0], 0.25f);
    EXPECT_EQ(d.depth_range[1], 0.75f);

    Cmd blend = command(CmdOp::SetBlendColor);
    const float colour[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    std::memcpy(blend.f, colour, sizeof colour);
    const RasterPacket b = raster_of(record(blend));
    EXPECT_EQ(b.kind, kRasterBlendConstants);
    EXPECT_EQ(std::memcmp(b.blend_constants, colour, sizeof colour), 0);

    Cmd bias = command(CmdOp::SetPolygonOffsetClamp);
    bias.f[0] = 1.5f;
    bias.f[1] = 2.0f;
    bias.f[2] = 0.125f;
    const RasterPacket p = raster_of(record(bias));
    EXPECT_EQ(p.kind, kRasterDynamic);
    // 0x1C0 is bits 6, 7 and 8, one for each of the three depth bias values. Bits 0 to 5 belong to
    // the stencil values of the next test.
    EXPECT_EQ(p.field_bits, 0x1C0u);
    EXPECT_EQ((std::array{p.depth_bias[0], p.depth_bias[1], p.depth_bias[2]}),
              (std::array{1.5f, 2.0f, 0.125f}));
}

// The stencil array holds pairs: 0 and 1 the reference, 2 and 3 the value mask, 4 and 5 the write
// mask. Bit 0 of faces picks the first of a pair and bit 1 the second, and field bit k says that
// entry k is set. SetStencilMask with faces 3 thus gives bits 4 and 5, 0x30. A reference of 0x17F
// loses its ninth bit and becomes 0x7F. With faces 0 the packet is still made but sets nothing.
TEST_F(ProducerHooksTest, StencilValuesFillTheirFaces) {
    struct Case {
        CmdOp op;
        uint32_t faces, value;
        uint32_t field_bits;
        std::array<uint32_t, 6> stencil;
    };
    const Case cases[] = {
        {CmdOp::SetStencilRef, 3, 0x17F, 0x3, {0x7F, 0x7F, 0, 0, 0, 0}},
        {CmdOp::SetStencilRef, 2, 0x11, 0x2, {0, 0x11, 0, 0, 0, 0}},
        {CmdOp::SetStencilValueMask, 1, 0xF0, 0x4, {0, 0, 0xF0, 0, 0, 0}},
        {CmdOp::SetStencilMask, 3, 0x3C, 0x30, {0, 0, 0, 0, 0x3C, 0x3C}},
        {CmdOp::SetStencilMask, 0, 0x3C, 0x0, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Cmd cmd = command(c.op);
        cmd.mask = c.faces;
        cmd.n = c.value;
        const RasterPacket p = raster_of(record(cmd));
        EXPECT_EQ(p.kind, kRasterDynamic);
        EXPECT_EQ(p.field_bits, c.field_bits) << int(c.op) << " faces " << c.faces;
        EXPECT_EQ((std::array{p.stencil[0], p.stencil[1], p.stencil[2], p.stencil[3], p.stencil[4],
                              p.stencil[5]}),
                  c.stencil)
            << int(c.op) << " faces " << c.faces;
    }
}

// One command carries two packets behind its own record, each found by its own offset and tag, so
// neither may overwrite the other's fields in the command.
TEST_F(ProducerHooksTest, DepthStencilStateGetsRasterAndFixedPacketsInTurn) {
    // Equal test without writes: the compare slack; stencil on: a write flag.
    DepthStencilRecord ds{};
    ds.depth_test = 1;
    ds.stencil_test = 1;
    ds.depth_func = 3;
    ds.stencil_func[0] = 4;
    ds.fail_op[1] = 3;
    const Recorded r = record(command(CmdOp::BindDepthStencilState), &ds, sizeof ds);
    // The 40 byte record, the 116 byte raster packet, an 8 byte header and its 76 byte body. The
    // raster packet thus starts at 40, the second header at 40 + 116 = 156 and its body at 164.
    ASSERT_EQ(r.payload.size(), 40u + 116u + 8u + 76u);
    EXPECT_EQ(std::memcmp(r.payload.data(), &ds, sizeof ds), 0) << "the record stays first";
    EXPECT_EQ(r.cmd.a7, 40u);
    EXPECT_EQ(r.cmd.a5, 156u);
    EXPECT_EQ(r.cmd.a6, kFixedPipelinePacketTag);
    const RasterPacket p = raster_of(r);
    EXPECT_EQ(p.kind, kRasterDepthStencil);
    EXPECT_EQ(p.field_bits, 0x200u);
    EXPECT_EQ(p.depth_compare_slack, 1u);
    // depth_write is 0 here, so it is the stencil test that sets this flag. With both tests off
    // below it falls back to 0.
    EXPECT_EQ(p.depth_or_stencil_write, 1u);
    EXPECT_EQ((at<PacketHeader>(r, 156).kind), kFixedDepthStencil);
    EXPECT_EQ((at<PacketHeader>(r, 156).body_size), 76u);
    // The body has to be the very bytes that convert_depth_stencil gives for the same record, so
    // the two cannot drift apart unnoticed.
    const DepthStencilBlock block = at<DepthStencilBlock>(r, 164);
    const DepthStencilBlock expected = convert_depth_stencil(ds);
    EXPECT_EQ(std::memcmp(&block, &expected, sizeof block), 0);

    // Depth test off: no slack whatever the function.
    ds.depth_test = 0;
    ds.stencil_test = 0;
    const RasterPacket off = raster_of(record(command(CmdOp::BindDepthStencilState), &ds, 40));
    EXPECT_EQ(off.depth_compare_slack, 0u);
    EXPECT_EQ(off.depth_or_stencil_write, 0u);
    // A short record gets neither packet.
    const Recorded short_one = record(command(CmdOp::BindDepthStencilState), &ds, 32);
    EXPECT_EQ(short_one.payload.size(), 32u);
    EXPECT_EQ(short_one.cmd.a8 | short_one.cmd.a6, 0u);
}

// The topology needs no payload: a2 takes the value and a3 the tag. Different modes may share one
// topology, as 2 and 7 do here with 3.
TEST_F(ProducerHooksTest, TopologyGoesIntoTheDraw) {
    for (const auto& [mode, topology] :
         {std::pair{0u, 0u}, {2u, 3u}, {3u, 2u}, {6u, 5u}, {7u, 3u}}) {
        Cmd draw = command(CmdOp::DrawElements);
        draw.n = mode;
        const Recorded r = record(draw);
        EXPECT_EQ(r.cmd.a2, topology) << mode;
        EXPECT_EQ(r.cmd.a3, kTopologyPacketTag);
        EXPECT_FALSE(r.has_payload);
    }
}

// One attribute as the payload stores it, 12 bytes without gaps. The payload sizes below are
// counted from that, so the fields must keep their order and width.
struct AttributeRecord {
    uint32_t format, offset, stream;
};

// Covers what goes into the description block, what is cut off after 16 attributes, and which
// inputs get no block.
TEST_F(ProducerHooksTest, VertexAttributesBecomeDescriptions) {
    std::vector<AttributeRecord> attributes;
    // Two formats take turns and the streams run 0, 1, 2, so neighbouring attributes differ and a
    // wrong index shows.
    for (uint32_t k = 0; k < 20; ++k) attributes.push_back({k % 2 ? 87u : 32u, 4 * k, k % 3});
    Cmd c = command(CmdOp::BindVertexAttribState);
    c.n = 20;
    const Recorded r = record(c, attributes.data(), attributes.size() * 12);
    ASSERT_EQ(r.cmd.a6, kVertexInputPacketTag);
    // 20 attributes of 12 bytes are 240, so the packet header starts there and its 8 bytes put the
    // block at 248.
    EXPECT_EQ(r.cmd.a5, 240u);
    EXPECT_EQ(at<PacketHeader>(r, 240).kind, kVertexAttributes);
    EXPECT_EQ(at<PacketHeader>(r, 240).body_size, 276u);
    const VertexAttributeBlock b = at<VertexAttributeBlock>(r, 248);
    // 20 attributes were recorded but the block has room for 16; the rest are left out and the
    // packet is still made.
    EXPECT_EQ(b.count, 16u);
    for (uint32_t k = 0; k < 16; ++k) {
        EXPECT_EQ(b.attributes[k].location, k);
        EXPECT_EQ(b.attributes[k].binding, k % 3);
        EXPECT_EQ(b.attributes[k].format, uint32_t(to_vk_vertex_format(attributes[k].format)));
        EXPECT_EQ(b.attributes[k].offset, 4 * k);
        EXPECT_EQ(b.int_class[k], vertex_format_int_class(attributes[k].format));
    }

    // Three attributes: the descriptions past them keep only their location.
    c.n = 3;
    // Three attributes take 36 bytes, and the header's 8 put the block at 44.
    const VertexAttributeBlock three =
        at<VertexAttributeBlock>(record(c, attributes.data(), 36), 44);
    EXPECT_EQ(three.count, 3u);
    EXPECT_EQ(three.attributes[3].location, 3u);
    EXPECT_EQ(three.attributes[3].binding | three.attributes[3].format | three.attributes[3].offset,
              0u);

    // Formats the packet cannot describe, counts out of range, short payloads.
    for (const uint32_t bad : {63u, 121u, 148u}) {
        std::vector<AttributeRecord> with_bad = attributes;
        // Attribute 5 is among the first 16, so its format must be described. As it cannot be, the
        // whole packet is dropped instead of one entry.
        with_bad[5].format = bad;
        c.n = 20;
        EXPECT_EQ(record(c, with_bad.data(), 240).cmd.a6, 0u) << bad;
    }
    {
        std::vector<AttributeRecord> late = attributes;
        late[17].format = 63; // past the 16 described
        EXPECT_EQ(record(c, late.data(), 240).cmd.a6, kVertexInputPacketTag);
    }
    // 33 attributes are refused although the payload has all 396 bytes, whereas 20 were merely cut
    // to 16. So it is the count itself that is out of range.
    c.n = 33;
    std::vector<AttributeRecord> many(33, AttributeRecord{32, 0, 0});
    EXPECT_EQ(record(c, many.data(), many.size() * 12).cmd.a6, 0u);
    // Four attributes need 48 bytes, and the payload is one byte short.
    c.n = 4;
    EXPECT_EQ(record(c, attributes.data(), 47).cmd.a6, 0u);
    c.n = 0;
    EXPECT_EQ(record(c, attributes.data(), 0).cmd.a6, 0u);
}

// A stream is two 32-bit words, first the stride and then a divisor. Three of them take 24 bytes,
// so the header is at 24 and the block at 32.
TEST_F(ProducerHooksTest, VertexStreamsBecomeBindings) {
    const uint32_t streams[3][2] = {{16, 0}, {32, 1}, {8, 7}};
    Cmd c = command(CmdOp::BindVertexStreamState);
    c.n = 3;
    const Recorded r = record(c, streams, sizeof streams);
    ASSERT_EQ(r.cmd.a6, kVertexInputPacketTag);
    EXPECT_EQ(at<PacketHeader>(r, 24).kind, kVertexStreams);
    EXPECT_EQ(at<PacketHeader>(r, 24).body_size, 196u);
    const VertexStreamBlock b = at<VertexStreamBlock>(r, 32);
    EXPECT_EQ(b.count, 3u);
    EXPECT_EQ((std::array{b.bindings[0].stride, b.bindings[1].stride, b.bindings[2].stride}),
              (std::array{16u, 32u, 8u}));
    // The divisor becomes a yes or no: 0 gives Vulkan's per-vertex rate 0, while 1 and 7 both give
    // the per-instance rate 1.
    EXPECT_EQ(
        (std::array{b.bindings[0].input_rate, b.bindings[1].input_rate, b.bindings[2].input_rate}),
        (std::array{0u, 1u, 1u}));
    // Entries past the recorded streams keep their own binding number with a stride of 0.
    EXPECT_EQ(b.bindings[15].binding, 15u);
    EXPECT_EQ(b.bindings[15].stride, 0u);
}

// Goes through the fixed pipeline ops one after another. In each case a6 holds the tag and a5 the
// offset of the header, which is the length of the record before it; the body follows 8 bytes
// later.
TEST_F(ProducerHooksTest, FixedPipelinePacketsPerOp) {
    const BlendRecord blend{2, 5, 6, 7, 8, 2, 4};
    const Recorded b = record(command(CmdOp::BindBlendState), &blend, sizeof blend);
    ASSERT_EQ(b.cmd.a6, kFixedPipelinePacketTag);
    EXPECT_EQ(b.cmd.a5, 28u);
    EXPECT_EQ(at<PacketHeader>(b, 28).kind, kFixedBlend);
    const FixedBlendBody body = at<FixedBlendBody>(b, 36);
    EXPECT_EQ(body.target, 2u);
    const BlendAttachment expected = convert_blend_attachment(blend);
    EXPECT_EQ(std::memcmp(&body.attachment, &expected, sizeof expected), 0);
    // Blend enable and write mask are left 0 in this packet, since they come from other commands:
    // the colour state and the channel mask state tested below.
    EXPECT_EQ(body.attachment.blend_enable | body.attachment.write_mask, 0u);

    // Targets are numbered 0 to 7, so 8 is the first one out of range. The record is stored
    // without a packet.
    const BlendRecord target8{8, 5, 6, 7, 8, 2, 4};
    const Recorded eight = record(command(CmdOp::BindBlendState), &target8, sizeof target8);
    EXPECT_EQ(eight.cmd.a6, 0u);
    EXPECT_EQ(eight.payload.size(), sizeof target8);

    ColorStateRecord colour{};
    colour.blend_enable[0] = 1;
    // Any value but 0 counts as on, so the 9 must come out as 1 in the packet.
    colour.blend_enable[6] = 9;
    const Recorded c = record(command(CmdOp::BindColorState), &colour, sizeof colour);
    EXPECT_EQ(at<PacketHeader>(c, 16).kind, kFixedColour);
    EXPECT_EQ((at<std::array<uint32_t, 8>>(c, 24)),
              (std::array<uint32_t, 8>{1, 0, 0, 0, 0, 0, 1, 0}));

    // Only the four channel bits are kept: 0x15 loses bit 4 and becomes 0x5.
    const ChannelMaskRecord mask{{0xF, 0x15, 0, 0, 0, 0, 0, 0x8}};
    const Recorded m = record(command(CmdOp::BindChannelMaskState), &mask, sizeof mask);
    EXPECT_EQ(at<PacketHeader>(m, 8).kind, kFixedChannelMasks);
    EXPECT_EQ((at<std::array<uint32_t, 8>>(m, 16)),
              (std::array<uint32_t, 8>{0xF, 0x5, 0, 0, 0, 0, 0, 0x8}));

    const PolygonRecord polygon{2, 1, 1, 2}; // cull back, clockwise, line mode, line offset
    const Recorded p = record(command(CmdOp::BindPolygonState), &polygon, sizeof polygon);
    EXPECT_EQ(at<PacketHeader>(p, 16).kind, kFixedPolygon);
    // The expected values come from fill_fixed_function_state with nothing but the polygon state
    // bound, so the packet is held to the same conversion as state filled in the usual way.
    BoundFixedState bound{};
    bound.polygon = polygon;
    FixedFunctionState converted;
    fill_fixed_function_state(converted, bound);
    const FixedPolygonBody poly = at<FixedPolygonBody>(p, 24);
    EXPECT_EQ(
        (std::array{poly.polygon_mode, poly.cull_mode, poly.front_face, poly.depth_bias_enable}),
        (std::array{converted.polygon_mode, converted.cull_mode, converted.front_face,
                    converted.depth_bias_enable}));
    EXPECT_EQ(poly.depth_bias_enable, 1u);

    // These two ops take their value from n and have no record. The header is therefore at 0 and
    // the body at 8, where the 5 must appear as 1.
    for (const CmdOp op : {CmdOp::SetDepthClamp, CmdOp::BindMultisampleState}) {
        Cmd on = command(op);
        on.n = 5;
        const Recorded r = record(on);
        ASSERT_EQ(r.cmd.a6, kFixedPipelinePacketTag) << int(op);
        EXPECT_EQ(r.cmd.a5, 0u) << "the packet is the whole payload";
        EXPECT_EQ(at<PacketHeader>(r, 0).kind, fixed_pipeline_kind(uint8_t(op)));
        EXPECT_EQ(at<uint32_t>(r, 8), 1u);
    }
    // Short payloads carry nothing.
    EXPECT_EQ(record(command(CmdOp::BindColorState), &colour, 15).cmd.a6, 0u);
    EXPECT_EQ(record(command(CmdOp::BindChannelMaskState), &mask, 7).cmd.a6, 0u);
    EXPECT_EQ(record(command(CmdOp::BindPolygonState)).cmd.a6, 0u);
}

TEST_F(ProducerHooksTest, ClearPacketsFollowTheClearRequestLayout) {
    struct Case {
        uint32_t mask;
        uint32_t aspect;
    };
    // Bit 0 of the mask adds the depth aspect 2, and a non-zero second byte adds the stencil
    // aspect 4. So 0xFF01 gives 6 with a stencil mask of 0xFF, and 0x0100 gives 4 with a mask of
    // 1. A mask of 0 still gets a packet, with aspect 0.
    for (const Case c : {Case{0x0001, 2}, Case{0xFF01, 6}, Case{0x0000, 0}, Case{0x0100, 4}}) {
        Cmd clear = command(CmdOp::ClearDepthStencil);
        clear.mask = c.mask;
        clear.f[0] = 0.5f;
        clear.i[0] = 0x42;
        const Recorded r = record(clear);
        ASSERT_EQ(r.cmd.a8, kClearPacketTag);
        EXPECT_EQ(r.cmd.a7, 0u);
        ASSERT_EQ(r.payload.size(), kClearPacketSize);
        EXPECT_EQ(at<uint32_t>(r, kClearAspectAt), c.aspect) << std::hex << c.mask;
        EXPECT_EQ(at<float>(r, kClearValueAt), 0.5f);
        // The stencil value is the word right after the depth value, in the order of Vulkan's
        // VkClearDepthStencilValue.
        EXPECT_EQ(at<uint32_t>(r, kClearValueAt + 4), 0x42u);
        EXPECT_EQ(at<uint32_t>(r, kClearStencilMaskAt), (c.mask >> 8) & 0xFF);
        EXPECT_EQ(at<uint32_t>(r, kClearIsColourAt), 0u);
        EXPECT_EQ(at<uint32_t>(r, kClearFlagsAt), c.mask);
    }
    Cmd colour = command(CmdOp::ClearColor);
    colour.n = 3;
    // Bit 4 is set on purpose: the channel mask keeps the low four bits, 0xB, while the flags
    // field takes the 0x1B as it was recorded.
    colour.mask = 0x1B;
    const float rgba[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::memcpy(colour.f, rgba, sizeof rgba);
    const Recorded r = record(colour);
    EXPECT_EQ(at<uint32_t>(r, kClearAspectAt), 1u);
    EXPECT_EQ(at<uint32_t>(r, kClearSlotAt), 3u);
    EXPECT_EQ((at<std::array<float, 4>>(r, kClearValueAt)), (std::array{0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_EQ(at<uint32_t>(r, kClearChannelMaskAt), 0xBu);
    EXPECT_EQ(at<uint32_t>(r, kClearIsColourAt), 1u);
    EXPECT_EQ(at<uint32_t>(r, kClearFlagsAt), 0x1Bu);
}

TEST_F(ProducerHooksTest, AClearThatBroughtItsPacketKeepsIt) {
    // The packet of a depth/stencil clear counts once and is not added again;
    // a packet that is not a plain depth/stencil one gets the hook's own.
    const uint64_t before = producer_counters().clears;
    uint8_t packet[kClearPacketSize] = {};
    // Writes the lowest byte of a 32-bit field, which gives 6 on a little-endian machine: depth
    // and stencil, to agree with the mask 0xFF01 below.
    packet[kClearAspectAt] = 6;
    Cmd clear = command(CmdOp::ClearDepthStencil);
    clear.mask = 0xFF01;
    clear.a8 = kClearPacketTag;
    // One packet in and one packet out. The counter checked next still goes up, since a packet
    // that came along counts like one the hook made.
    EXPECT_EQ(record(clear, packet, sizeof packet).payload.size(), kClearPacketSize);
    EXPECT_EQ(producer_counters().clears, before + 1);
    packet[kClearIsColourAt] = 1;
    // Twice the size means that the hook's own packet was added after the one brought along.
    EXPECT_EQ(record(clear, packet, sizeof packet).payload.size(), 2 * kClearPacketSize);
    packet[kClearIsColourAt] = 0;
    // From offset 8 a full packet would need 8 bytes more than the payload has.
    clear.a7 = 8; // the packet would run past the payload
    EXPECT_EQ(record(clear, packet, sizeof packet).payload.size(), 2 * kClearPacketSize);
}

// ---- Owned depth clears (clear packets on) ----------------------------------------------

class OwnedDepthClearTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { install_producer_hooks(&vertex_format_int_class, true); }
    void SetUp() override {
        if (producer_clears_mode() == 0)
            GTEST_SKIP() << "runs with VORELIN_VULKAN_PRODUCER_CLEARS set";
    }
};

// Does what record() does, but through record_owned_depth_clear, which makes the command from the
// values itself. With verify set, the values are also checked against the plain clear rules.
Recorded record_owned(const OwnedDepthClear& values, bool verify) {
    const uint64_t cb = test::new_command_buffer();
    begin_recording(cb);
    record_owned_depth_clear(cb, values, verify);
    const CmdListRef list = test::end_and_peek(cb);
    Recorded r{list->commands.at(0), {}, !list->payloads.empty()};
    if (r.has_payload) r.payload = list->payloads.at(r.cmd.payload_index);
    return r;
}

TEST_F(OwnedDepthClearTest, CarriesExactlyOnePacket) {
    const uint64_t verified = producer_counters().owned_clears_verified;
    const Recorded r = record_owned({0.75f, 1, 0x33, 0xFF}, true);
    EXPECT_EQ(r.cmd.op, uint8_t(CmdOp::ClearDepthStencil));
    // The depth flag 1 and the stencil mask 0xFF share one word: 0xFF << 8 | 1 = 0xFF01.
    EXPECT_EQ(r.cmd.mask, 0xFF01u);
    EXPECT_EQ(r.cmd.f[0], 0.75f);
    EXPECT_EQ(r.cmd.i[0], 0x33);
    EXPECT_EQ(r.cmd.a8, kClearPacketTag);
    EXPECT_EQ(r.cmd.a7, 0u);
    ASSERT_EQ(r.payload.size(), kClearPacketSize) << "one packet, no second from the hook";
    // The very packet the hook makes of the plain clear.
    uint8_t hook[kClearPacketSize];
    // Building the packet again from the stored command must give the stored bytes, so a clear
    // replayed from its arguments and one replayed from its packet ask for the same thing.
    ASSERT_TRUE(build_clear_packet(r.cmd, hook));
    EXPECT_EQ(std::memcmp(hook, r.payload.data(), sizeof hook), 0);
    EXPECT_EQ(producer_counters().owned_clears_verified, verified + 1);
    // Without the flag nothing is verified (unless the switch asks for it).
    record_owned({0.0f, 0, 0, 0}, false);
    // In mode 2 the check runs even without the flag, so the second clear adds one more there.
    EXPECT_EQ(producer_counters().owned_clears_verified,
              verified + 1 + (producer_clears_mode() == 2 ? 1 : 0));
}

// Disabled because the failed check ends the process; AMismatchEndsTheProcess runs it in a child.
TEST_F(OwnedDepthClearTest, DISABLED_MismatchScenario) {
    // A depth flag of 2 clears depth by the plain command's rule (bit 0 is
    // clear) but not by the owned values' (twice the flag).
    record_owned({0.5f, 2, 0, 0}, true);
}

TEST_F(OwnedDepthClearTest, AMismatchEndsTheProcess) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"OwnedDepthClearTest.DISABLED_MismatchScenario", options);
    // The exit code alone could come from some other fatal stop, so the message is looked for as
    // well.
    EXPECT_EQ(r.exit_code, 4u);
    EXPECT_NE(r.output.find("Owned native depth-clear values differ from SDK clear contract"),
              std::string::npos)
        << r.output;
}

// With the packets off the owned clear falls back to plain arguments, even though verify is asked
// for. The mask is built as before: 0x0F << 8 | 1 = 0x0F01.
TEST(OwnedDepthClearOffTest, RecordsThePlainClear) {
    if (producer_clears_mode() != 0) GTEST_SKIP() << "runs with clear packets off";
    install_producer_hooks(&vertex_format_int_class);
    const Recorded r = record_owned({0.75f, 1, 0x33, 0x0F}, true);
    EXPECT_EQ(r.cmd.mask, 0x0F01u);
    EXPECT_EQ(r.cmd.f[0], 0.75f);
    EXPECT_EQ(r.cmd.i[0], 0x33);
    EXPECT_EQ(r.cmd.a8, 0u);
    EXPECT_FALSE(r.has_payload);
}

// The second argument counts only when the switch is not set at all. Text that is set is read for
// its leading number, so "1abc" is 1, and "x" is 0 even where the default is 1.
TEST(ProducerSwitchTest, Reading) {
    EXPECT_EQ(parse_producer_mode(nullptr, 1), 1);
    EXPECT_EQ(parse_producer_mode(nullptr, 0), 0);
    EXPECT_EQ(parse_producer_mode("2", 0), 2);
    EXPECT_EQ(parse_producer_mode("1abc", 0), 1);
    EXPECT_EQ(parse_producer_mode("x", 1), 0);
    EXPECT_EQ(parse_producer_mode("", 1), 0);
}

} // namespace
} // namespace nx::nvn
