/*
 * Records texture copies, buffer uploads and texture clears, reading the guest's views and regions
 * while the call is made. Depending on a switch, the payload is either a native packet with its
 * Vulkan regions worked out in advance or the plain view and region bytes. A tag in a8 together
 * with the payload size lets the replay tell the two apart.
 */
#include "nx/nvn/cmd/transfer_entries.h"

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/cmd/replay_switches.h"
#include "nx/nvn/cmd/transfer_records.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/texture_view.h"

#include <atomic>
#include <cstring>

namespace nx::nvn {
namespace {

std::atomic<uint64_t> transfer_packets{0};

// A null pointer gives an all-zero region, so callers that need a region test the pointer first.
CopyRegion read_region(uint64_t pointer) {
    CopyRegion r{};
    if (pointer) std::memcpy(&r, reinterpret_cast<const void*>(pointer), sizeof(r));
    return r;
}

} // namespace

uint64_t native_transfer_packets_recorded() {
    return transfer_packets.load(std::memory_order_relaxed);
}

void CommandBufferCopyTextureToTexture(CPU& cpu) {
    TextureTransferRecord plain{};
    plain.source_view = read_texture_view(cpu, cpu.x[2]);
    plain.destination_view = read_texture_view(cpu, cpu.x[5]);
    plain.source = read_region(cpu.x[3]);
    plain.destination = read_region(cpu.x[6]);
    plain.flags = static_cast<uint32_t>(cpu.x[7]);
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::CopyTextureToTexture);
    c.a0 = cpu.x[1];
    c.a1 = cpu.x[4];
    NativeTransferPacket packet;
    // The packet is uninitialised until the builder succeeds. When the builder refuses the
    // coordinates, the copy is still recorded, in the plain form below.
    if (image_transfers_mode() != 0 && build_native_transfer_packet(plain, packet)) {
        // The replay compares this size with its own record size before it uses the packet's
        // regions.
        c.a7 = sizeof(TextureTransferRecord);
        c.a8 = kTransferPacketTag;
        const uint64_t n = transfer_packets.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n == 1 || n % 10000 == 0)
            render_log("Native image transfer packets recorded: %llu",
                       static_cast<unsigned long long>(n));
        record_command(cpu.x[0], c, &packet, sizeof(packet));
        return;
    }
    record_command(cpu.x[0], c, &plain, sizeof(plain));
}

void CommandBufferCopyBufferToTexture(CPU& cpu) {
    if (!cpu.x[4]) return;
    const TextureViewRecord view = read_texture_view(cpu, cpu.x[3]);
    const CopyRegion region = read_region(cpu.x[4]);
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::CopyBufferToTexture);
    c.mask = static_cast<uint32_t>(cpu.x[5]);
    // The row pitch and image stride, a2 and a3, are left 0 here, which the replay takes as
    // tightly packed rows.
    c.a0 = cpu.x[1];
    c.a1 = cpu.x[2];
    if (native_upload_mode() != 0) {
        const NativeRegionPacket packet = build_native_region_packet(view, region);
        c.a8 = kUploadPacketTag;
        record_command(cpu.x[0], c, &packet, sizeof(packet));
        return;
    }
    uint8_t plain[kPlainRegionPayload];
    std::memcpy(plain, &view, sizeof(view));
    std::memcpy(plain + sizeof(view), &region, sizeof(region));
    record_command(cpu.x[0], c, plain, sizeof(plain));
}

void CommandBufferClearTexture(CPU& cpu) {
    const uint32_t mask = static_cast<uint32_t>(cpu.x[5]);
    // Only the low four mask bits decide: 0x10 records nothing, while 0x11 is recorded with its
    // full value.
    if (!cpu.x[3] || !cpu.x[4] || (mask & 0xF) == 0) return;
    const TextureViewRecord view = read_texture_view(cpu, cpu.x[2]);
    const CopyRegion region = read_region(cpu.x[3]);
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::ClearTexture);
    c.mask = mask;
    c.a0 = cpu.x[1];
    // The colour is copied as bits, so integer clear values survive the trip through the float
    // array.
    std::memcpy(c.f, reinterpret_cast<const void*>(cpu.x[4]), sizeof(c.f));
    if (native_upload_mode() != 0) {
        NativeTextureClearPacket packet{};
        packet.regions = build_native_region_packet(view, region);
        std::memcpy(packet.colour, c.f, sizeof(packet.colour));
        c.a8 = kTextureClearPacketTag;
        record_command(cpu.x[0], c, &packet, sizeof(packet));
        return;
    }
    uint8_t plain[kPlainRegionPayload];
    std::memcpy(plain, &view, sizeof(view));
    std::memcpy(plain + sizeof(view), &region, sizeof(region));
    record_command(cpu.x[0], c, plain, sizeof(plain));
}

} // namespace nx::nvn
