// The command lists the device submission tests replay: commands and their
// payloads appended in order, the list's mark taken when it is done so that
// it sees every object made so far.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/resources/object_marks.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nx::nvn::test {

inline Cmd command(CmdOp op) {
    Cmd c{};
    c.op = static_cast<uint8_t>(op);
    return c;
}

struct ListBuilder {
    CmdListRef list = std::make_shared<CmdList>();
    ListBuilder& add(const Cmd& c) {
        list->commands.push_back(c);
        return *this;
    }
    ListBuilder& add(Cmd c, const void* payload, size_t size) {
        c.payload_index = static_cast<uint32_t>(list->payloads.size());
        const auto* bytes = static_cast<const uint8_t*>(payload);
        list->payloads.emplace_back(bytes, bytes + size);
        return add(c);
    }
    CmdListRef done() {
        list->mark = current_mark();
        return list;
    }
};

// A strip over the first `count` 32-byte records at GPU address `vertices`
// (`bytes` of them bound) into `target` with `program`: the position from
// each record's first 16 bytes (stream 0), the colour from the next 16
// (stream 1, bound 16 bytes later), every channel written, polygons filled.
inline ListBuilder& add_two_stream_strip(ListBuilder& b, uint64_t target, uint64_t program,
                                         uint64_t vertices, uint64_t bytes, uint32_t count) {
    constexpr uint32_t kRgba32f = 46, kTriangleStrip = 5;
    Cmd targets = command(CmdOp::SetRenderTargets);
    targets.n = 1;
    targets.a0 = target;
    Cmd bind = command(CmdOp::BindProgram);
    bind.a0 = program;
    bind.mask = 0x3;
    const uint32_t attributes[2][3] = {{kRgba32f, 0, 0}, {kRgba32f, 0, 1}};
    const uint32_t streams[2][2] = {{32, 0}, {32, 0}};
    Cmd attribute_state = command(CmdOp::BindVertexAttribState);
    attribute_state.n = 2;
    Cmd stream_state = command(CmdOp::BindVertexStreamState);
    stream_state.n = 2;
    const uint8_t channels[8] = {0xF};
    const uint32_t fill[4] = {0, 0, 2, 0};
    Cmd positions = command(CmdOp::BindVertexBuffers);
    positions.a0 = vertices;
    positions.a1 = bytes;
    Cmd colours = positions;
    colours.i[0] = 1;
    colours.a0 += 16;
    colours.a1 -= 16;
    Cmd strip = command(CmdOp::DrawArrays);
    strip.n = kTriangleStrip;
    strip.i[1] = count;
    strip.i[3] = 1;
    return b.add(targets)
        .add(bind)
        .add(attribute_state, attributes, sizeof attributes)
        .add(stream_state, streams, sizeof streams)
        .add(command(CmdOp::BindChannelMaskState), channels, sizeof channels)
        .add(command(CmdOp::BindPolygonState), fill, sizeof fill)
        .add(positions)
        .add(colours)
        .add(strip);
}

} // namespace nx::nvn::test
