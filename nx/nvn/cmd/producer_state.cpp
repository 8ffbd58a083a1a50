/*
 * Takes the typed packets that recorded commands carry in their payloads and turns them into
 * process-wide state for drawing. Each apply function works out from the op which packet to
 * expect, finds it by the tag and offset in the command, and checks it before changing any stored
 * value. A good packet is copied in and its valid bits are set; a bad one clears those bits and
 * leaves the old values behind, so readers must test validity first. Raster state and counters
 * share one object here, while vertex-input and fixed-pipeline state come from
 * producer_fixed_state(). The clear and target lookups only read the payload and change no state.
 */
#include "nx/nvn/cmd/producer_state.h"

#include <cstring>

namespace nx::nvn {

namespace {

// The payload the command names with at least `need` bytes from `offset`
// on, or null.
const uint8_t* packet_at(const Cmd& cmd, const CmdList& list, uint64_t offset, uint64_t need) {
    if (cmd.payload_index >= list.payloads.size()) return nullptr;
    const CmdPayload& p = list.payloads[cmd.payload_index];
    // Subtracting after the offset test keeps a huge offset from wrapping the sum. With a 100-byte
    // payload, offset 96 and need 8, only 4 bytes remain and the result is null.
    if (offset > p.size() || p.size() - offset < need) return nullptr;
    return p.data() + offset;
}

// Reads the k-th 32-bit word by copy, so p needs no alignment. There is no bounds check: the
// caller must have had the range confirmed by packet_at.
uint32_t word(const uint8_t* p, size_t k) {
    uint32_t w;
    std::memcpy(&w, p + 4 * k, 4);
    return w;
}

struct RasterExpectation {
    uint32_t kind, flags;
};

// The kind and field bits the op's packet must have; kind 0: no packet.
RasterExpectation raster_expectation(const Cmd& cmd) {
    // Two face bits select a pair of flags, moved up by two for each kind of stencil value. A mask
    // of 1 gives 0x1 for the reference, 0x4 for the value mask and 0x10 for the write mask.
    const uint32_t faces = cmd.mask & 3;
    switch (static_cast<CmdOp>(cmd.op)) {
    case CmdOp::SetViewports:
        return {kRasterViewport, 0};
    case CmdOp::SetScissors:
        return {kRasterScissor, 0};
    case CmdOp::SetDepthRanges:
        return {kRasterDepthRange, 0};
    case CmdOp::BindDepthStencilState:
        return {kRasterDepthStencil, kRasterDepthStencilFields};
    case CmdOp::SetBlendColor:
        return {kRasterBlendConstants, 0};
    case CmdOp::SetStencilRef:
        return {kRasterDynamic, faces};
    case CmdOp::SetStencilValueMask:
        return {kRasterDynamic, faces << 2};
    case CmdOp::SetStencilMask:
        return {kRasterDynamic, faces << 4};
    case CmdOp::SetPolygonOffsetClamp:
        return {kRasterDynamic, kRasterDepthBiasFields};
    default:
        return {0, 0};
    }
}

constexpr uint32_t kAllTargetBits = 0xFF;
// Bits 0 to 7 stand for the eight blend targets one by one; the other kinds own a single bit each
// from 0x100 up. An unknown kind owns none.
constexpr uint32_t fixed_valid_bits(uint32_t kind) {
    switch (kind) {
    case kFixedBlend:
        return kAllTargetBits;
    case kFixedColour:
        return 0x100;
    case kFixedChannelMasks:
        return 0x200;
    case kFixedDepthStencil:
        return 0x400;
    case kFixedPolygon:
        return 0x800;
    case kFixedDepthClamp:
        return 0x1000;
    case kFixedMultisample:
        return 0x2000;
    default:
        return 0;
    }
}

// Applies a well-formed body; the validity bits it sets, 0 when malformed.
uint32_t apply_fixed_body(FixedFunctionState& f, uint32_t kind, const uint8_t* body,
                          uint32_t size) {
    // The kind indexes the size table directly, so it must come from fixed_pipeline_kind. Every
    // refusal in this function returns before the state is written.
    if (size != kFixedBodySize[kind]) return 0;
    switch (kind) {
    case kFixedBlend: {
        // Word 0 picks the target and word 1 is skipped: body bytes 8 to 31 land in bytes 4 to 27
        // of the record. Target 3 returns 0x8, so the other targets keep their validity.
        const uint32_t t = word(body, 0);
        if (t >= 8) return 0;
        // Words 1 to 6 of the target's record: factors and operations; its
        // enable and write mask come from their own packets.
        std::memcpy(reinterpret_cast<uint8_t*>(&f.attachments[t]) + 4, body + 8, 24);
        return 1u << t;
    }
    case kFixedColour:
        for (uint32_t t = 0; t < 8; ++t) f.attachments[t].blend_enable = word(body, t);
        break;
    case kFixedChannelMasks:
        for (uint32_t t = 0; t < 8; ++t) f.attachments[t].write_mask = word(body, t);
        break;
    case kFixedDepthStencil:
        std::memcpy(&f.depth_stencil, body, sizeof f.depth_stencil);
        break;
    case kFixedPolygon:
        // The length is that of the packet body, not of the member, so the state from polygon_mode
        // on must be laid out as FixedPolygonBody is.
        std::memcpy(&f.polygon_mode, body, sizeof(FixedPolygonBody));
        break;
    case kFixedDepthClamp:
        f.depth_clamp_enable = word(body, 0);
        break;
    case kFixedMultisample:
        f.alpha_to_coverage_enable = word(body, 0);
        break;
    default:
        return 0;
    }
    return fixed_valid_bits(kind);
}

struct ReplaySide {
    ProducerRasterState raster{};
    ProducerReplayCounters counters{};
};

ReplaySide& replay_side() {
    // Never destroyed: a replay still running while the process ends reads it.
    static ReplaySide* const side = new ReplaySide;
    return *side;
}

// Made before the program starts, so no replay sees it half-made.
[[maybe_unused]] const ReplaySide& made_at_start = replay_side();

} // namespace

ProducerRasterState& producer_raster_state() {
    return replay_side().raster;
}

ProducerReplayCounters& producer_replay_counters() {
    return replay_side().counters;
}

void reset_producer_replay_state() {
    // Assigned in place, so references handed out earlier still point at the live state. The
    // counters return to zero as well.
    replay_side() = ReplaySide{};
    producer_fixed_state() = initial_producer_fixed_state();
}

void apply_raster_packet(const Cmd& cmd, const CmdList& list) {
    const RasterExpectation e = raster_expectation(cmd);
    if (e.kind == 0) return;
    ProducerRasterState& s = producer_raster_state();
    ProducerReplayCounters& c = producer_replay_counters();
    // The kind sits in the low half and the field flags in the high half. A stencil value mask for
    // both faces has flags 12, which become bits 34 and 35.
    const uint64_t bits = e.kind | (static_cast<uint64_t>(e.flags) << 32);
    const uint8_t* p =
        cmd.a8 == kRasterPacketTag ? packet_at(cmd, list, cmd.a7, sizeof(RasterPacket)) : nullptr;
    // The flags must match exactly: a packet with a field too many or too few is refused like a
    // missing one.
    if (!p || (word(p, 0) & 0xFF) != (e.kind & 0xFF) || word(p, 1) != e.flags) {
        // For the dynamic ops this also drops the kind bit they share, while the field bits of
        // values this command does not set stay as they were.
        s.valid &= ~bits;
        ++c.raster_rejected;
        return;
    }
    // Flag k guards value k, stored in packet word k + 2. Flags 12 copy words 4 and 5 into values
    // 2 and 3 and leave the rest alone.
    for (uint32_t k = 0; k < 10; ++k)
        if (e.flags & (1u << k)) s.values[k] = word(p, k + 2);
    switch (e.kind) {
    case kRasterViewport:
        std::memcpy(s.viewport, p + offsetof(RasterPacket, viewport), sizeof s.viewport);
        s.viewport_set = 1;
        break;
    case kRasterScissor:
        std::memcpy(s.scissor, p + offsetof(RasterPacket, scissor), sizeof s.scissor);
        s.scissor_set = 1;
        break;
    case kRasterDepthRange:
        std::memcpy(s.depth_range, p + offsetof(RasterPacket, depth_range), sizeof s.depth_range);
        break;
    case kRasterBlendConstants:
        std::memcpy(s.blend_constants, p + offsetof(RasterPacket, blend_constants),
                    sizeof s.blend_constants);
        break;
    case kRasterDepthStencil:
        s.depth_or_stencil_write = word(p, 28) != 0 ? 1 : 0;
        break;
    default:
        break;
    }
    s.valid |= bits;
    ++c.raster_applied;
}

void apply_vertex_input_packet(const Cmd& cmd, const CmdList& list) {
    const bool attributes = cmd.op == static_cast<uint8_t>(CmdOp::BindVertexAttribState);
    if (!attributes && cmd.op != static_cast<uint8_t>(CmdOp::BindVertexStreamState)) return;
    // A bind of zero entries without a payload leaves state and counters untouched. With a nonzero
    // count, a missing payload goes on and is rejected below.
    if (cmd.n == 0 && cmd.payload_index >= list.payloads.size()) return;
    ProducerFixedState& s = producer_fixed_state();
    ProducerReplayCounters& c = producer_replay_counters();
    const uint32_t kind = attributes ? kVertexAttributes : kVertexStreams;
    const uint32_t body = attributes ? sizeof(VertexAttributeBlock) : sizeof(VertexStreamBlock);
    const uint8_t* p = cmd.a6 == kVertexInputPacketTag
                           ? packet_at(cmd, list, cmd.a5, sizeof(PacketHeader))
                           : nullptr;
    // The order matters: the header is known to fit before its words are read, and the whole body
    // before word 2, which may be at most 16.
    const bool taken = p && word(p, 0) == kind && word(p, 1) == body &&
                       packet_at(cmd, list, cmd.a5, sizeof(PacketHeader) + body) &&
                       word(p, 2) <= 16;
    // Attributes and streams have separate flags, so rejecting one leaves the other valid.
    uint8_t& valid = attributes ? s.attributes_valid : s.streams_valid;
    if (!taken) {
        valid = 0;
        ++c.vertex_rejected;
        return;
    }
    if (attributes)
        std::memcpy(&s.attributes, p + sizeof(PacketHeader), sizeof s.attributes);
    else
        std::memcpy(&s.streams, p + sizeof(PacketHeader), sizeof s.streams);
    valid = 1;
    ++c.vertex_applied;
}

void apply_fixed_pipeline_packet(const Cmd& cmd, const CmdList& list) {
    const uint32_t kind = fixed_pipeline_kind(cmd.op);
    if (kind == 0) return;
    ProducerFixedState& s = producer_fixed_state();
    ProducerReplayCounters& c = producer_replay_counters();
    const uint8_t* p = cmd.a6 == kFixedPipelinePacketTag
                           ? packet_at(cmd, list, cmd.a5, sizeof(PacketHeader))
                           : nullptr;
    uint32_t applied = 0;
    // The packet's own size word bounds the read here; apply_fixed_body then compares it with the
    // size the kind requires.
    if (p && word(p, 0) == kind && packet_at(cmd, list, cmd.a5, sizeof(PacketHeader) + word(p, 1)))
        applied = apply_fixed_body(s.fixed, kind, p + sizeof(PacketHeader), word(p, 1));
    if (applied == 0) {
        // A rejected blend packet may not name a usable target, so all eight target bits are
        // cleared, whereas an applied one sets just its own.
        s.valid_mask &= ~fixed_valid_bits(kind);
        ++c.fixed_rejected;
        return;
    }
    s.valid_mask |= applied;
    ++c.fixed_applied;
}

const uint8_t* find_clear_packet(const Cmd& cmd, const CmdList& list) {
    if (cmd.op != static_cast<uint8_t>(CmdOp::ClearColor) &&
        cmd.op != static_cast<uint8_t>(CmdOp::ClearDepthStencil))
        return nullptr;
    if (cmd.a8 != kClearPacketTag) return nullptr;
    return packet_at(cmd, list, cmd.a7, kClearPacketSize);
}

// Unlike the other packets, the record must fill the payload exactly and starts at its first byte.
// The copy comes before the colour count check, so out may be overwritten even when the result is
// false; use it only on true.
bool read_target_record(const Cmd& cmd, const CmdList& list, TargetRecord& out) {
    if (cmd.op != static_cast<uint8_t>(CmdOp::SetRenderTargets) || cmd.mask != kTargetRecordTag ||
        cmd.payload_index >= list.payloads.size())
        return false;
    const CmdPayload& p = list.payloads[cmd.payload_index];
    if (p.size() != sizeof(TargetRecord)) return false;
    std::memcpy(&out, p.data(), sizeof out);
    return out.colour_count <= 8;
}

} // namespace nx::nvn
