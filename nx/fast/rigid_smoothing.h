// Rigid instance motion smoothing. The game updates the model transforms of
// its rigid meshes (64 bytes in the vertex shader's constant buffer 3) at
// 30 Hz; presented faster, the same transform shows in several frames and
// objects step. For draws of recognised rigid shaders this works out which
// object instance a draw is, follows its transform over the ticks and draws
// the transform of the presentation instant. A shortcut in front skips it all
// when it provably cannot change anything, which is nearly every draw when
// nothing runs faster than the ticks.
//
// Replay thread only, under the Vulkan lock; the state is plain globals, kept
// for the life of the process since the replay thread may still draw while
// the process ends.
#pragma once

#include "nx/core/motion_tables.h"
#include "nx/core/pacing_word.h"
#include "nx/core/transform_math.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::fast {

// The transform to draw for a vertex-c3 read: `transform` itself or one owned
// by the smoothing state, valid until the instance's next draw.
const void* inactive_c3_shortcut(const void* transform, uint64_t size, const void* vertices,
                                 uint64_t vertex_bytes, uint32_t stride,
                                 const nx::nvn::ShaderRecord* shader);
const void* smooth_rigid_instance_transform(const void* transform, uint64_t size,
                                            const void* vertices, uint64_t vertex_bytes,
                                            uint32_t stride, const nx::nvn::ShaderRecord* shader);

// What the shortcut did; the line in the render log prints these.
struct InactiveC3Counters {
    uint64_t requests, skipped, compared, full, unknown, active, clock_on;
};
const InactiveC3Counters& inactive_c3_counters();

// Names the vertex data of a draw: its first bytes and its stride.
uint64_t geometry_key(const void* vertices, uint64_t vertex_bytes, uint32_t stride);

// While VORELIN_DUMP_CHAIN_GEOMETRY is set, every computed geometry key comes
// here: a chain mesh's first one writes its vertex bytes and vertex buffer
// 1's under "logs" and logs them with the draw's vertex attributes, so that
// a mesh of the game's can be studied, or a row of it checked, outside it.
void dump_chain_geometry(uint64_t key, const void* vertices, uint64_t vertex_bytes,
                         uint32_t stride);

// 9 for vertex data verified to be one of the chain meshes (nine-fold
// symmetric about their local z axis), else 1.
unsigned chain_symmetry_order(uint64_t key, const void* vertices, uint64_t vertex_bytes,
                              uint32_t stride);

// The game's data these paths recognise. The built-in rows are extended by
// the game's own tables.
struct ChainMeshRow {
    uint64_t geometry_key;
    uint64_t vertex_bytes;
    uint64_t digest; // FNV-1a 64 of all the vertex bytes
};
void add_rigid_shader_keys(std::span<const std::string_view> keys);
void add_chain_mesh_rows(std::span<const ChainMeshRow> rows);
bool rigid_shader_key_known(std::string_view key);
// The same for a shader's key, with whether the trace is on and records the
// shader (rigid_trace_shader), both remembered per shader record.
struct RigidShaderFlags {
    bool known = false, traced = false;
};
RigidShaderFlags rigid_shader_flags(const nx::nvn::ShaderRecord* shader);

// The rigid motion trace, on while VORELIN_TRACE_RIGID_MOTION names its file:
// one record per kind, mesh (geometry key) and identity a frame, of the
// smoothing of the traced shaders (the game's two, and those added).
inline constexpr size_t kRigidTraceRecordBytes = 184;
inline constexpr uint64_t kRigidTraceRigid = 0, kRigidTraceBackground = 1,
                          kRigidTraceChainFollow = 2;
void add_rigid_trace_keys(std::span<const std::string_view> keys);
// Whether the trace is on and the shader one of the traced.
bool rigid_trace_shader(const nx::nvn::ShaderRecord* shader);
void trace_rigid_motion(uint64_t kind, uint64_t frame, nx::pace::PacingWord word, uint64_t geometry,
                        uint64_t identity, uint64_t mesh, const void* drawn,
                        const void* substituted);
// The most records a run writes (2,000,000). Tests only.
void set_rigid_trace_cap_for_testing(uint64_t cap);

// One drawn rigid transform as remembered for matching the next frames.
struct RigidObservation {
    uint64_t identity;
    uint64_t frame;
    ModelTransform transform;
    RigidFrameFeatures features;
};
static_assert(sizeof(RigidObservation) == 152);

struct RigidCacheSlot {
    uint32_t generation;
    uint64_t key;
    ModelTransform transform;
    uint64_t identity;
};

inline constexpr size_t kRigidCacheSlots = 8192;

struct RigidCacheKey {
    uint64_t key;
    ModelTransform transform;
};

struct RigidInstanceTracker {
    uint64_t next_identity = 1;
    uint64_t last_purge_frame = 0;
    uint64_t current_frame = kNoFrame;
    bool cache_complete = true;
    uint32_t generation = 1;
    bool overflow_used = false;
    std::unordered_map<uint64_t, std::vector<RigidObservation>, Fnv1aU64Hash> observations;
    std::vector<RigidCacheSlot> cache = std::vector<RigidCacheSlot>(kRigidCacheSlots);
    std::vector<std::pair<RigidCacheKey, uint64_t>> overflow;
};

uint64_t assign_rigid_instance_identity(RigidInstanceTracker& tracker, uint64_t key,
                                        const ModelTransform& m, uint64_t frame);
void reset_rigid_instance_tracker(RigidInstanceTracker& tracker);

// The replay stamps read in place of the replayed submission's (null: its
// own). Tests only.
using ReplayStampsForTesting = void (*)(uint64_t& frame, nx::pace::PacingWord& word);
void set_replay_stamps_for_testing(ReplayStampsForTesting stamps);

// The replayed submission's frame and pacing word (or the test's stamps).
void rigid_replay_stamps(uint64_t& frame, nx::pace::PacingWord& word);

// The full path the shortcut runs in place of the smoothing (null: the
// smoothing). Tests only.
using RigidFullPathForTesting = const void* (*)(const void* transform, uint64_t size,
                                                const void* vertices, uint64_t vertex_bytes,
                                                uint32_t stride,
                                                const nx::nvn::ShaderRecord* shader);
void set_rigid_full_path_for_testing(RigidFullPathForTesting path);

// The process's smoothing state.
struct RigidSmoothing {
    MotionHistoryMap history; // by instance identity
    RigidInstanceTracker tracker;
    bool active = false;
};
RigidSmoothing& rigid_smoothing();

} // namespace nx::fast
