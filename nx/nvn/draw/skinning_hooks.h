// What the renderer asks of CPU skinning and morph: the ranges the draw path
// stages and binds (the compute-written copy when one covers them), the
// dispatches it offers the CPU first, the vertex fetch check, and at every
// submit the regions written back to guest memory and the per-submit reset.
// CPU skinning sits above the draw path and sets them before the program
// starts (nx/skin); the types here are the ones both sides hand each other.
// Every member is set in the program: the calls load them without a test.
#pragma once

#include "nx/core/line_aligned_bytes.h"

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

struct RangeBinding {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t range = 0;
    uint8_t* host = nullptr;
};

inline constexpr uint32_t kDrawStreams = 15;

// The host bytes of the draw's streams and indices as the draw path found
// them; a null host pointer is an unbound or unmapped range.
struct DrawVertexSources {
    const void* stream_host[kDrawStreams] = {};
    uint64_t stream_size[kDrawStreams] = {};
    uint32_t used_streams = 0; // bit s: an attribute the shader reads is on stream s
    const uint8_t* index_host = nullptr;
    uint64_t index_count = 0; // 8-bit indices: also their byte count
    // Watched-geometry residency may serve the streams' vertex data, except
    // on the streams of `residency_excluded` (an attribute without a Vulkan
    // vertex format, or a stream past the stream state table).
    bool residency = false;
    uint32_t residency_excluded = 0;
    const char* vertex_key = nullptr; // the vertex shader's key; null: none
};

struct DrawVertexBindings {
    RangeBinding streams[kDrawStreams];
    RangeBinding index;
    uint32_t used_streams = 0;
    uint32_t index_type = VK_INDEX_TYPE_UINT16;
};

struct WrittenRangeBinding {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t range = 0;
};

// One attribute the vertex shader reads, at its location.
struct VertexFetchAttribute {
    uint32_t location;
    uint32_t format; // as recorded, for the report
    uint32_t offset; // relative to the vertex
    uint32_t stream;
    uint32_t bytes; // size of one element of its Vulkan vertex format
};

// One vertex stream as recorded, with what was bound for it.
struct VertexFetchStream {
    uint32_t stride;
    uint32_t divisor;
    uint64_t address; // guest GPU address of the binding
    uint64_t size;    // the binding's size as recorded
    bool mapped;      // a memory pool holds the address
};

struct VertexFetchDraw {
    const char* vertex_key;   // null: "-"
    const char* fragment_key; // null: "-"
    bool indexed;
    // Arrays: the first vertex and the count. Elements: the count of
    // indices read from `index_host` (null: not mapped) of `index_bytes`
    // each (1, 2 or 4), and the base vertex.
    uint64_t first_vertex;
    uint64_t count;
    const void* index_host;
    uint32_t index_bytes;
    int64_t base_vertex;
    uint32_t first_instance;
    uint32_t instance_count;
    const VertexFetchAttribute* attributes;
    uint32_t attribute_count;
    const VertexFetchStream* streams; // by stream index
    uint32_t stream_count;            // entries of the stream table
    uint32_t used_streams;            // bit s: the draw bound stream s
};

// What the check found for the offending attribute (`found` false: none).
struct VertexFetchFinding {
    bool found = false;
    uint32_t stream = 0, location = 0;
    uint64_t first_vertex = 0, last_vertex = 0, last_instance = 0;
    uint64_t needs = 0, bound = 0;
};

// Compute-written ("shadow") bytes that a submission writes back to guest
// memory: at once when the host produced them, else once the GPU is done.
struct WriteBackRegion {
    const void* source = nullptr; // host bytes to copy
    uint64_t guest = 0;           // destination guest address
    uint64_t size = 0;
    std::shared_ptr<const void> owner; // keeps the source alive
    // The guest bytes when the range was made: only words that differ from
    // it are stored. Empty: the region is copied whole.
    std::shared_ptr<const nx::LineAlignedBytes> snapshot;
    // Final on the host (no GPU writer): written without waiting for the
    // fence, and compared 32 bytes at a time.
    uint8_t host_ready = 0;
};

using WriteBackRegions = std::vector<WriteBackRegion>;

// The calls, as nx/skin's headers describe them.
struct CpuSkinningHooks {
    // The ranges a draw stages and binds.
    RangeBinding (*bind_buffer_range)(VkCommandBuffer command_buffer, const void* source,
                                      uint64_t length, uint64_t padded, uint64_t alignment);
    RangeBinding (*resolve_range_for_graphics)(VkCommandBuffer command_buffer, const void* source,
                                               uint64_t length, uint64_t padded);
    bool (*range_has_compute_writes)(const void* source, uint64_t length);
    void (*note_graphics_storage_write)(const void* source, uint64_t length);
    bool (*skin_output_memo_hit)(const void* source, uint32_t units);
    const void* (*substitute_known_uniforms_4160_1792)(const void* source, uint64_t length,
                                                       const ShaderRecord* shader);
    const void* (*substitute_known_uniforms_192)(const void* source, uint64_t length,
                                                 const ShaderRecord* shader);
    const void* (*substitute_known_uniforms_1280_960)(const void* source, uint64_t length,
                                                      const ShaderRecord* shader);
    bool (*compute_separate_enabled)();
    bool (*prepare_draw_vertex_ranges)(VkCommandBuffer command_buffer,
                                       const ShaderRecord* vertex_shader, bool widen_8bit,
                                       const DrawVertexSources& sources, DrawVertexBindings& out);
    bool (*bind_written_range)(VkCommandBuffer command_buffer, const void* host, uint64_t length,
                               uint64_t padded, uint64_t alignment, WrittenRangeBinding& binding);
    VertexFetchFinding (*check_vertex_fetch_bounds)(const VertexFetchDraw& draw, bool forced);
    bool (*check_vertex_fetches_enabled)();
    // The dispatches.
    void (*begin_compute_dispatch)();
    bool (*try_cpu_morph_dispatch)(const ShaderRecord* shader, uint32_t x, uint32_t y, uint32_t z);
    bool (*try_cpu_skin_dispatch)(const ShaderRecord* shader, uint32_t x, uint32_t y, uint32_t z);
    void (*note_dispatch_outputs)(const ShaderRecord* shader, uint32_t x, bool indirect);
    bool (*dispatch_indirect_from_written_args)(VkCommandBuffer command_buffer,
                                                const void* arguments);
    void (*print_cpu_skin_statistics)();
    // A submit's write-backs and its reset.
    void (*collect_write_back_regions)(WriteBackRegions& out);
    void (*write_back_region)(const WriteBackRegion& region);
    // The same, seen by the NaN trace first (a region kept for its fence).
    void (*write_back_traced_region)(const WriteBackRegion& region);
    // The host-ready regions, now; they leave the list, the rest stays.
    size_t (*write_back_regions)(WriteBackRegions& regions);
    void (*join_async_jobs_at_submit)();
    void (*reset_for_submit)();
    // The host-ready regions written in the background while the GPU runs,
    // owned by a submission's serial until finished.
    bool (*async_write_backs_enabled)();
    size_t (*start_async_write_backs)(WriteBackRegions& regions, uint64_t owner);
    uint64_t (*async_write_back_owner)();
    bool (*async_write_back_done)();
    void (*finish_async_write_backs)();
    // Graphics accesses to compute-written ranges so far: a pipelined submit
    // writes back after its first part only when none came since its split.
    uint64_t (*graphics_shadow_access_count)();
    // The frame number and pacing word of the submission being replayed, for
    // the recognised palettes smoothed between ticks; null means 0.
    uint64_t (*replay_frame_number)();
    uint64_t (*replay_pacing_word)();
};
void set_cpu_skinning_hooks(const CpuSkinningHooks& hooks);

namespace detail {
// Constant-initialised, so that a call loads a member and nothing else.
inline CpuSkinningHooks& cpu_skinning_hooks() {
    static CpuSkinningHooks hooks{};
    return hooks;
}
} // namespace detail

inline const CpuSkinningHooks& cpu_skinning() {
    return detail::cpu_skinning_hooks();
}

} // namespace nx::nvn::replay
