// Producer packets: while a command is recorded, its NVN values are turned
// into ready Vulkan values and attached to it (a tag in the record, and bytes
// appended to its payload), so the replay thread applies them instead of
// translating the same values again every time a list is replayed. A command
// without its packet is still complete: replay translates it itself.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/fixed_function.h"
#include "nx/nvn/cmd/target_entries.h"

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

inline constexpr uint64_t kRasterPacketTag = cmd_tag("UVKPRST1");        // offset a7, tag a8
inline constexpr uint64_t kClearPacketTag = cmd_tag("UVKPCLR1");         // offset a7, tag a8
inline constexpr uint64_t kTopologyPacketTag = cmd_tag("UVKPTOP1");      // value a2, tag a3
inline constexpr uint64_t kVertexInputPacketTag = cmd_tag("UVKPVTX1");   // offset a5, tag a6
inline constexpr uint64_t kFixedPipelinePacketTag = cmd_tag("UVKPPFX1"); // offset a5, tag a6
// The target record's tag, in the command's mask word.
inline constexpr uint32_t kTargetRecordTag = 0x31544754; // "TGT1"

// ---- Raster packet ----------------------------------------------------------

enum RasterKind : uint32_t {
    kRasterViewport = 1,
    kRasterScissor = 2,
    kRasterDepthRange = 4,
    kRasterBlendConstants = 8,
    kRasterDynamic = 16,      // stencil values or depth bias
    kRasterDepthStencil = 48, // the flags a depth/stencil state derives
};
// Field bits: bit k says dynamic value k (packet word k + 2) is set. Bits 0
// to 5 are the stencil words, 6 to 8 the depth bias, 9 the compare slack.
inline constexpr uint32_t kRasterDepthBiasFields = 0x1C0;
inline constexpr uint32_t kRasterDepthStencilFields = 0x200;

struct RasterPacket {
    uint32_t kind;
    uint32_t field_bits;
    // Front and back reference, compare mask, write mask.
    uint32_t stencil[6];
    float depth_bias[3]; // factor, units, clamp
    uint32_t depth_compare_slack;
    float blend_constants[4];
    float viewport[6]; // x, y, width, height (negative: y up), min and max depth
    int32_t scissor[4];
    float depth_range[2];
    uint32_t depth_or_stencil_write;
};
static_assert(sizeof(RasterPacket) == 116);
static_assert(offsetof(RasterPacket, stencil) == 8);
static_assert(offsetof(RasterPacket, depth_bias) == 32);
static_assert(offsetof(RasterPacket, depth_compare_slack) == 44);
static_assert(offsetof(RasterPacket, blend_constants) == 48);
static_assert(offsetof(RasterPacket, viewport) == 64);
static_assert(offsetof(RasterPacket, scissor) == 88);
static_assert(offsetof(RasterPacket, depth_range) == 104);
static_assert(offsetof(RasterPacket, depth_or_stencil_write) == 112);

// ---- Clear packet -------------------------------------------------------------

// The bytes of the clear request the replay hands to its clear executor:
// u32 aspect (1 colour, 2 depth, 4 stencil), u32 colour target, four value
// words (colour bits, or depth bits and stencil), u32 channel mask, u32
// stencil write mask, u32 colour flag, u32 the command's mask.
inline constexpr size_t kClearPacketSize = 40;
inline constexpr size_t kClearAspectAt = 0;
inline constexpr size_t kClearSlotAt = 4;
inline constexpr size_t kClearValueAt = 8;
inline constexpr size_t kClearChannelMaskAt = 24;
inline constexpr size_t kClearStencilMaskAt = 28;
inline constexpr size_t kClearIsColourAt = 32;
inline constexpr size_t kClearFlagsAt = 36;

// The packet of a ClearColor (op 1) or ClearDepthStencil (op 2); false for
// other ops.
bool build_clear_packet(const Cmd& cmd, uint8_t (&packet)[kClearPacketSize]);

// ---- Vertex-input and fixed-pipeline packets --------------------------------

// Both are a kind, the body's size, then the body.
struct PacketHeader {
    uint32_t kind;
    uint32_t body_size;
};
static_assert(sizeof(PacketHeader) == 8);

enum VertexInputKind : uint32_t { kVertexAttributes = 1, kVertexStreams = 2 };
// Bodies: VertexAttributeBlock (276 bytes) and VertexStreamBlock (196).

enum FixedPipelineKind : uint32_t {
    kFixedBlend = 1,        // u32 target, then its BlendAttachment (enable, mask 0)
    kFixedColour = 2,       // 8 × u32 blend enables
    kFixedChannelMasks = 3, // 8 × u32 write masks
    kFixedDepthStencil = 4, // DepthStencilBlock
    kFixedPolygon = 5,      // FixedPolygonBody
    kFixedDepthClamp = 6,   // u32
    kFixedMultisample = 7,  // u32 alpha to coverage
};
struct FixedBlendBody {
    uint32_t target;
    BlendAttachment attachment;
};
struct FixedPolygonBody {
    uint32_t polygon_mode, cull_mode, front_face, depth_bias_enable;
};
static_assert(sizeof(FixedBlendBody) == 36);
static_assert(sizeof(FixedPolygonBody) == 16);
static_assert(offsetof(FixedFunctionState, polygon_mode) + sizeof(FixedPolygonBody) ==
              offsetof(FixedFunctionState, depth_clamp_enable));
// The kind a fixed-state op's packet has; 0 for other ops.
uint32_t fixed_pipeline_kind(uint8_t op);
// The body size of each kind (index = kind; 0 unused).
inline constexpr uint32_t kFixedBodySize[8] = {0, 36, 32, 32, 76, 16, 4, 4};

// ---- Target record --------------------------------------------------------------

// Replaces the 46-byte payload of SetRenderTargets; the view record comes
// twice, first where the plain payload had it, so a reader of the plain
// form still finds it.
struct TargetRecord {
    TargetViewRecord view;
    uint8_t reserved0[2];
    uint64_t colour[8]; // the first `colour_count` set
    uint32_t colour_count;
    uint32_t reserved1;
    uint64_t depth;
    TargetViewRecord view_again;
    uint8_t reserved2[2];
};
static_assert(sizeof(TargetRecord) == 176);
static_assert(offsetof(TargetRecord, colour) == 48);
static_assert(offsetof(TargetRecord, colour_count) == 112);
static_assert(offsetof(TargetRecord, depth) == 120);
static_assert(offsetof(TargetRecord, view_again) == 128);

// ---- Switches -----------------------------------------------------------------

// Each switch's leading decimal integer, read once: 0 off, 1 on, 2 on and
// every packet the replay uses checked against its own translation.
int producer_raster_mode();         // VORELIN_VULKAN_PRODUCER_RASTER, 0 when unset
int producer_clears_mode();         // VORELIN_VULKAN_PRODUCER_CLEARS, 0; 2 also checks owned clears
int producer_pipeline_mode();       // VORELIN_VULKAN_PRODUCER_PIPELINE, 0
int producer_fixed_pipeline_mode(); // VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE, 0
int producer_targets_mode();        // VORELIN_VULKAN_PRODUCER_TARGETS, 1 when unset
// The reading of a value (null: unset gives the default).
int parse_producer_mode(const char* value, int unset);

// ---- The hooks -------------------------------------------------------------------

// What record_command runs, in this order, before a command is stored; each
// may change the record and replace the payload. The bytes a hook hands on
// live in the calling thread's scratch until its next command.
void raster_producer(Cmd& cmd, const void*& payload, uint64_t& size);
void clear_producer(Cmd& cmd, const void*& payload, uint64_t& size);
void pipeline_producer(Cmd& cmd, const void*& payload, uint64_t& size);
void fixed_pipeline_producer(Cmd& cmd, const void*& payload, uint64_t& size);
void target_producer(Cmd& cmd, const void*& payload, uint64_t& size);

// The vertex-input packet's integer class of an NVN attribute format (0
// float or normalised, 1 unsigned, 2 signed integer); the shader layer
// knows it.
using VertexIntClass = uint8_t (*)(uint32_t nvn_format);
// Installs the hooks whose switch is on (all five with `every`, for tests and
// tools that drive the hooks whatever the environment says).
void install_producer_hooks(VertexIntClass int_class, bool every = false);

// Whether record_command leaves a depth/stencil clear's own packet alone:
// the packet a depth/stencil clear carries from its recorder.
bool has_prebuilt_clear_packet(const Cmd& cmd, const void* payload, uint64_t size);

// ---- Owned depth clears -----------------------------------------------------------

// What the native fast paths clear depth and stencil with.
struct OwnedDepthClear {
    float depth;
    uint32_t depth_write; // bit 0: clear depth
    uint32_t stencil;
    uint8_t stencil_write_mask;
};

// Records the depth/stencil clear a ClearDepthStencil of these values would,
// with its clear packet already attached when clear packets are on. With
// `verify` (or the clear switch at 2) the packet must equal what the clear
// hook makes of the plain command: a difference ends the process.
void record_owned_depth_clear(uint64_t command_buffer, const OwnedDepthClear& values, bool verify);

// ---- Counters ----------------------------------------------------------------------

struct ProducerCounters {
    uint64_t raster, clears, topology, vertex_input, fixed_pipeline, targets;
    uint64_t owned_clears_verified;
};
// Clear packets count those that came with their depth/stencil clear.
ProducerCounters producer_counters();

} // namespace nx::nvn
