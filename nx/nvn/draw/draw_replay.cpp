/*
 * Replays one recorded draw as Vulkan commands. draw() first rejects draws that cannot run, then
 * gathers the textures, because later decisions about resolves, barriers, an unused depth image
 * and multisampling all read that gather. Those decisions may close the open render pass, so they
 * come before the geometry is staged and the pass is reopened; pipeline, binds, dynamic state and
 * the draw command follow, then counters and captures. Counters, hooks and the cached attachment
 * key live in one process-wide DrawState, while the DrawView handed to hooks points at locals of
 * the running draw. The cached key is not compared with the targets in normal use, so
 * forget_pass_attachment_key() has to be called when the attachments change.
 */
#include "nx/nvn/draw/draw_replay.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/render_pass_objects.h"
#include "nx/nvn/cmd/state_binds.h"
#include "nx/nvn/draw/bind_state.h"
#include "nx/nvn/draw/draw_statistics.h"
#include "nx/nvn/draw/draw_switches.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/draw/producer_checks.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/draw/texture_gather.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/vk_conversions.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace nx::nvn {

namespace {

using ull = unsigned long long;

// Vulkan has no quad list topology, so draws of this mode go through convert_quads and are issued
// with generated 32-bit indices.
constexpr uint32_t kQuadMode = 7;
constexpr uint32_t kTriangleStripMode = 5;
// A colour target counts as this format if either its image or the view placed on it has it; the
// resulting slot mask reaches the pipeline as r11g11b10_mask.
constexpr uint32_t kFormat63 = 63;
// Stops key-triggered dumps once DrawState::dumps reaches it. Draws that hit the dump-on-target
// address raise the same counter and so use up part of the allowance.
constexpr uint64_t kDumpLimit = 400;
// Sits just above the eight colour bits in the mask given to note_pass_written, so colour slots 0
// to 7 and depth never overlap.
constexpr uint32_t kDepthWrittenBit = 0x100;
// The program bind's graphics stage bits: vertex, fragment, geometry and the
// two tessellation stages.
constexpr uint32_t kGraphicsStageBits = 0x1F;

// The overlay the game draws in 1920 x 1080 coordinates.
constexpr const char* kOverlayVertexKey = "52421ce0a854d776";
constexpr const char* kOverlayFragmentKey = "8b7d1022cac342ff";
constexpr uint32_t kOverlayIndices = 126;
constexpr uint32_t kOverlayVertices = 72;
// 72 vertices of 16 bytes are 1152 bytes, the amount that must be readable before the overlay is
// copied.
constexpr uint64_t kOverlayBytes = kOverlayVertices * 16;

// The pass attachment key: what the pipeline needs of the pass's targets.
struct AttachmentKey {
    // A slot past the colour count stays 0, while a slot within the count that has no image holds
    // the empty attachment format. The two cases must stay distinct, because the second still
    // occupies an attachment.
    uint32_t color[8];
    uint32_t depth;
    uint32_t format63_mask;
    // Compares the whole key, which is what lets attachment_key detect a cached key that has gone
    // stale.
    bool operator==(const AttachmentKey&) const = default;
};

struct DrawState {
    DrawReplayHooks hooks{};
    // Counts draws that reached the end of command recording. Joined batch draws and rejected
    // draws do not raise it.
    uint64_t done = 0;
    bool depth50_logged = false;
    bool incomplete_logged = false;
    uint32_t msaa_reported = 0; // bit n: n samples reported
    AttachmentKey key{};
    // False means key must be computed again before its next cached use.
    bool key_valid = false;
    uint64_t snapshots_before = 0;
    uint64_t snapshots = 0;
    uint64_t dumps = 0;
    // The running dump number of the latest draw into the dump target, or 0 when none is waiting
    // to be taken.
    uint64_t dump_mark = 0;
    // Kept here rather than on the stack so that a stage list built in it outlives the hook call
    // and its capacity is reused by later draws.
    std::vector<const ShaderRecord*> swap_scratch;
};

// The instance is created on first use, so static initialisers such as hooks_counted can reach it
// in any order. It is never deleted, so it also stays valid while other statics are destroyed at
// exit.
DrawState& state() {
    static DrawState* s = new DrawState;
    return *s;
}

// The draw's images, found only when a rule needs them.
struct SampledImages {
    bool found = false;
    // Index k belongs to records[k] of the texture gather. An entry is null when the record has no
    // texture or no image was found for it.
    std::vector<std::shared_ptr<GpuImage>> images; // in gather order
};

// The cache is a local of draw(), so the lookup runs at most once per draw, and not at all if no
// rule asks. It must be called after gather_draw_textures, since it sizes its list from that
// result.
const std::vector<std::shared_ptr<GpuImage>>& sampled_images(SampledImages& cache) {
    if (!cache.found) {
        cache.found = true;
        const TextureGather& g = texture_gather();
        cache.images.resize(g.records.size());
        for (size_t k = 0; k < g.records.size(); ++k)
            if (g.records[k].texture) cache.images[k] = pass_target_image(g.records[k].texture);
    }
    return cache.images;
}

// Answers from shader reflection alone, so it costs no image lookups and callers test it before
// sampled_images.
bool uses_storage_image(const std::vector<const ShaderRecord*>& stages) {
    for (const ShaderRecord* r : stages)
        for (const ShaderBinding& b : r->reflection.bindings)
            if (b.descriptor_type == descriptor::storage_image) return true;
    return false;
}

// keys may hold several shader keys in one string, so this is a substring search. An empty key is
// refused first because find would locate it at position 0 of every string.
bool key_matches(const ShaderRecord* r, const std::string& keys) {
    return r && !r->key.empty() && keys.find(r->key) != std::string::npos;
}

bool is_cube(const GpuImage& image) {
    return image.view_type == VK_IMAGE_VIEW_TYPE_CUBE ||
           image.view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
}

void compute_attachment_key(AttachmentKey& key, const TargetSet& t) {
    key = AttachmentKey{};
    const VkFormat empty = empty_attachment_format();
    const uint32_t count = std::min<uint32_t>(t.color_count, 8);
    for (uint32_t k = 0; k < 8; ++k) {
        // Slots past the count keep the 0 from the reset, so leftovers in the target set cannot
        // make two equal passes differ.
        if (k >= count) continue;
        const std::shared_ptr<GpuImage> image = pass_target_image(t.color[k]);
        if (image) {
            key.color[k] = target_view_format(*image, t.view_formats[k]);
            if (image->nvn_format == kFormat63) key.format63_mask |= 1u << k;
        } else {
            key.color[k] = empty;
        }
        // Tested outside the image branch, so a view of this format sets the bit even when the
        // slot has no image or its image has another format.
        if (t.view_formats[k] == kFormat63) key.format63_mask |= 1u << k;
    }
    // An image bound as depth without a depth or stencil aspect leaves key.depth at 0, the same as
    // having no depth target.
    if (t.depth)
        if (const std::shared_ptr<GpuImage> d = pass_target_image(t.depth))
            if (d->aspect_mask & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT))
                key.depth = d->format;
}

const AttachmentKey& attachment_key(const TargetSet& t) {
    DrawState& s = state();
    // With the switch off the key is rebuilt for each draw and key_valid is left alone. With it
    // on, the first draw after an invalidation computes the key and later draws reuse it.
    if (!pass_pipeline_attachments()) {
        compute_attachment_key(s.key, t);
        return s.key;
    }
    if (!s.key_valid) {
        compute_attachment_key(s.key, t);
        s.key_valid = true;
    } else if (verify_pass_attachments()) {
        AttachmentKey again;
        compute_attachment_key(again, t);
        // A stale key would select a pipeline whose attachment formats disagree with the open
        // pass, so verification stops here rather than letting the draw reach the GPU.
        if (!(again == s.key)) stop_on_gpu_hang("pass pipeline attachment key mismatch");
    }
    return s.key;
}

// Six 32-bit indices a, b, c, a, c, d per quad; false when they do not fit
// the upload buffer.
bool convert_quads(bool indexed, const DrawIndexState& geometry, uint32_t index_type,
                   uint64_t source_count, UploadAllocation& out, uint32_t& quads) {
    // One to three trailing vertices that do not complete a quad are dropped: 10 vertices give 2
    // quads and 12 output indices.
    uint64_t n = source_count / 4;
    uint32_t element = 0;
    if (indexed) {
        element = index_type == VK_INDEX_TYPE_UINT32 ? 4 : index_type == kVkIndexTypeUint8 ? 1 : 2;
        // Only the quads whose indices lie inside the index data's memory pool.
        const uint64_t in_pool = geometry.index_host ? geometry.index_bytes / (4 * element) : 0;
        // With 100 bytes of 16-bit indices left, 100 / 8 allows 12 quads whatever the draw asks
        // for. Missing index data allows none.
        n = std::min(n, in_pool);
    }
    // Each quad writes 24 bytes, so the 32-bit size limit is passed above 178956970 quads. An
    // empty draw is a success with quads at 0 and out untouched, while an oversized one is a
    // failure.
    if (n == 0 || n * 24 > 0xFFFFFFFFull) {
        quads = 0;
        return n == 0;
    }
    out = upload_alloc(n * 24, 4);
    if (!out.host) return false;
    uint32_t* w = reinterpret_cast<uint32_t*>(out.host);
    const uint8_t* src = geometry.index_host;
    // Widens 8-, 16- and 32-bit indices to 32 bits, using memcpy because the source may be
    // unaligned. Without indices it returns the position itself, counted from 0, so the first
    // vertex must be added later as the vertex offset.
    auto index_at = [&](uint64_t k) -> uint32_t {
        if (!indexed) return static_cast<uint32_t>(k);
        if (element == 1) return src[k];
        if (element == 2) {
            uint16_t v;
            std::memcpy(&v, src + 2 * k, 2);
            return v;
        }
        uint32_t v;
        std::memcpy(&v, src + 4 * k, 4);
        return v;
    };
    for (uint64_t q = 0; q < n; ++q) {
        const uint32_t a = index_at(4 * q), b = index_at(4 * q + 1), c = index_at(4 * q + 2),
                       d = index_at(4 * q + 3);
        // Splits the quad along its a-c diagonal and keeps the winding. The second quad of an
        // unindexed draw becomes 4, 5, 6, 4, 6, 7.
        const uint32_t six[6] = {a, b, c, a, c, d};
        std::memcpy(w + 6 * q, six, sizeof six);
    }
    quads = static_cast<uint32_t>(n);
    return true;
}

// Reads at any alignment but checks no bounds; callers compare the table size first.
uint32_t u32_at(const uint8_t* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

bool close_to(float value, float expected) {
    return std::fabs(value - expected) <= 0.01f;
}

// The full-screen overlay in 1920 x 1080 coordinates, rescaled to the pass.
void rescale_overlay(const Cmd& cmd, uint32_t mode, bool indexed, const ShaderRecord* vs,
                     const ShaderRecord* fs, DrawIndexState& geometry) {
    const VkExtent2D extent = pass_extent();
    // Both dimensions have to be larger than the overlay's own. Every early return here and below
    // leaves geometry unchanged, so the draw goes ahead with its original vertices.
    if (extent.width <= 1920 || extent.height <= 1080) return;
    // Accepts just the exact draw: 126 indices, base vertex 0 and one instance. Instance counts of
    // 0 or less count as one, as they do when the draw is issued.
    if (!indexed || mode != kTriangleStripMode || cmd.i[0] != int32_t(kOverlayIndices) ||
        cmd.i[1] != 0 || std::max(cmd.i[3], 1) != 1)
        return;
    if (!vs || !fs || vs->key != kOverlayVertexKey || fs->key != kOverlayFragmentKey) return;
    const ReplayState& s = replay_state();
    if (s.color_state[0] == 0) return;
    // Blend state 0 as recorded: its target word, then the factors and
    // equations (words 1, 2 and 5 are the colour source, destination and
    // equation).
    BlendRecord blend;
    std::memcpy(&blend, &s.blend[0].target, 4);
    // The 4 bytes of the target word and 24 bytes of state together fill the record's first 28
    // bytes.
    std::memcpy(reinterpret_cast<uint8_t*>(&blend) + 4, s.blend[0].state, 24);
    if (blend.src_color != 5 || blend.dst_color != 2 ||
        (blend.color_equation != 1 && blend.color_equation != 3))
        return;
    // The viewport must cover the pass exactly; otherwise stretching the vertices to the pass
    // extent would move the overlay somewhere else.
    if (!s.viewport_set || s.viewport[0] != 0 || s.viewport[1] != 0 ||
        s.viewport[2] != int32_t(extent.width) || s.viewport[3] != int32_t(extent.height))
        return;
    // Two attribute records of 12 bytes each are needed, laid out as format, offset and stream.
    if (s.vertex_attributes.size() < 24) return;
    const uint8_t* a = s.vertex_attributes.data();
    const uint32_t stream = u32_at(a, 8);
    // Both attributes must come from one stream, the first at byte 0 and the second at byte 12, so
    // each vertex starts with the position that is scaled below. Stream 15 is excluded because
    // draw() binds its own block there.
    if (u32_at(a, 0) != 34 || u32_at(a, 4) != 0 || u32_at(a, 12) != 37 || u32_at(a, 16) != 12 ||
        u32_at(a, 20) != stream || stream > 14)
        return;
    // Stream records are 8 bytes, stride then divisor. Stride 16 and divisor 0 mean tightly packed
    // per-vertex data, which the copy relies on.
    if (s.vertex_streams.size() < 8 * (stream + 1) ||
        u32_at(s.vertex_streams.data(), 8 * stream) != 16 ||
        u32_at(s.vertex_streams.data(), 8 * stream + 4) != 0)
        return;
    if (!(geometry.geometry.used_streams >> stream & 1)) return;
    // The vertex bytes, read only inside their memory pool.
    const BufferRange& bound = s.vertex_buffers[stream];
    void* vertices = gpu_address_to_host(bound.address);
    const HostRange range = gpu_address_to_host_range(bound.address);
    // The 1152 bytes must fit both the bound range and what is left of the memory pool, so the
    // smaller of the two decides.
    if (!vertices || std::min(bound.size, range.bytes_left) < kOverlayBytes) return;
    // The indices, likewise.
    const uint32_t index_type = geometry.index_type;
    const uint32_t element = index_type == VK_INDEX_TYPE_UINT32 ? 4 : 2;
    if (!geometry.index_host || geometry.index_bytes < uint64_t{kOverlayIndices} * element ||
        to_vk_index_type(cmd.mask) != index_type)
        return;
    // The replacement buffer holds 72 vertices and no more, so an index of 72 or above would fetch
    // past its end.
    for (uint32_t k = 0; k < kOverlayIndices; ++k) {
        uint32_t v = 0;
        std::memcpy(&v, geometry.index_host + k * element, element);
        if (v >= kOverlayVertices) return;
    }
    // Four floats per vertex; the first two are the position, and the other two words are copied
    // through unchanged.
    float xy[kOverlayVertices * 4];
    std::memcpy(xy, vertices, kOverlayBytes);
    auto at = [&](uint32_t v, float x, float y) {
        return close_to(xy[4 * v], x) && close_to(xy[4 * v + 1], y);
    };
    // Vertices 0, 8, 63 and 71 must be the four corners, which fits a grid of 9 by 8 vertices. It
    // confirms the data really is in 1920 x 1080 units before it is scaled.
    if (!at(0, 0, 0) || !at(8, 1920, 0) || !at(63, 0, 1080) || !at(71, 1920, 1080)) return;
    // A 3840 x 2160 pass gives factors of 2 and 2, so vertex 71 moves from (1920, 1080) to (3840,
    // 2160).
    const float sx = float(extent.width) / 1920.0f, sy = float(extent.height) / 1080.0f;
    for (uint32_t v = 0; v < kOverlayVertices; ++v) {
        xy[4 * v] *= sx;
        xy[4 * v + 1] *= sy;
    }
    const UploadAllocation copy = upload_data(xy, kOverlayBytes, 16);
    if (!copy.host) return;
    // Only this draw's stream binding is redirected to the scaled copy. The game's own vertices
    // stay as they are, so replaying them cannot scale them twice.
    geometry.geometry.streams[stream] = {copy.buffer, copy.offset, kOverlayBytes, copy.host};
}

// NX_CHECK_VERTS: the draw's fetches against the ranges bound for them. The
// indices are the ones staged for the draw, read only inside their pool.
void check_vertex_fetches(const ShaderRecord* vs, const ShaderRecord* fs, bool indexed,
                          const Cmd& cmd, const DrawIndexState& geometry) {
    const ReplayState& s = replay_state();
    const size_t table = s.vertex_attributes.size() / 12;
    replay::VertexFetchAttribute attributes[32];
    uint32_t count = 0;
    for (const ShaderInterfaceVar& input : vs->reflection.inputs) {
        if (input.location < 0) continue;
        // An array input takes one location per element: location 2 with length 4 checks
        // attributes 2 to 5.
        const uint32_t span = input.array_length ? input.array_length : 1;
        for (uint32_t k = 0; k < span && count < 32; ++k) {
            const size_t index = static_cast<size_t>(input.location) + k;
            // Locations rise within an input, so once one lies past the attribute table the
            // remaining elements do too.
            if (index >= table) break;
            const uint8_t* a = s.vertex_attributes.data() + 12 * index;
            replay::VertexFetchAttribute& out = attributes[count++];
            out.location = static_cast<uint32_t>(index);
            out.format = u32_at(a, 0);
            out.offset = u32_at(a, 4);
            out.stream = u32_at(a, 8);
            out.bytes = vk_format_texel_bytes(to_vk_vertex_format(out.format));
        }
    }
    replay::VertexFetchStream streams[replay::kDrawStreams] = {};
    // Clamped to the size of the local array, and a partial record at the end of the table is
    // ignored.
    const uint32_t stream_count =
        static_cast<uint32_t>(std::min<size_t>(s.vertex_streams.size() / 8, replay::kDrawStreams));
    for (uint32_t k = 0; k < stream_count; ++k) {
        streams[k].stride = u32_at(s.vertex_streams.data(), 8 * k);
        streams[k].divisor = u32_at(s.vertex_streams.data(), 8 * k + 4);
        streams[k].address = s.vertex_buffers[k].address;
        streams[k].size = s.vertex_buffers[k].size;
        streams[k].mapped = gpu_address_to_host(streams[k].address) != nullptr;
    }
    replay::VertexFetchDraw d{};
    d.vertex_key = vs->key.c_str();
    d.fragment_key = fs ? fs->key.c_str() : nullptr;
    d.indexed = indexed;
    d.attributes = attributes;
    d.attribute_count = count;
    d.streams = streams;
    d.stream_count = stream_count;
    d.used_streams = geometry.geometry.used_streams;
    // A matching tag means the arguments are packed in a6 to a8, with two 32-bit values per word.
    // Without it they are read from cmd.i.
    const bool typed_arrays = !indexed && cmd.a5 == kArrayDrawTag;
    const bool typed_elements = indexed && cmd.a5 == kIndexedDrawTag;
    if (typed_arrays) {
        d.count = static_cast<uint32_t>(cmd.a6);
        d.instance_count = static_cast<uint32_t>(cmd.a6 >> 32);
        d.first_vertex = static_cast<uint32_t>(cmd.a7);
        d.first_instance = static_cast<uint32_t>(cmd.a7 >> 32);
    } else if (typed_elements) {
        d.count = static_cast<uint32_t>(cmd.a6);
        d.instance_count = static_cast<uint32_t>(cmd.a6 >> 32);
        d.first_vertex = static_cast<uint32_t>(cmd.a7); // the first index
        d.base_vertex = static_cast<int32_t>(cmd.a7 >> 32);
        d.first_instance = static_cast<uint32_t>(cmd.a8);
    } else {
        // In the untagged form an indexed draw keeps its count in i[0] and base vertex in i[1],
        // while an array draw keeps first vertex in i[0] and count in i[1]. Negative values become
        // 0 so they cannot turn into huge unsigned counts.
        d.count = indexed ? static_cast<uint64_t>(std::max(cmd.i[0], 0))
                          : static_cast<uint64_t>(std::max(cmd.i[1], 0));
        d.first_vertex = indexed ? 0 : static_cast<uint64_t>(std::max(cmd.i[0], 0));
        d.base_vertex = indexed ? cmd.i[1] : 0;
        d.first_instance = static_cast<uint32_t>(cmd.i[2]);
        d.instance_count = static_cast<uint32_t>(std::max(cmd.i[3], 1));
    }
    if (indexed) {
        const uint32_t type =
            typed_elements ? static_cast<uint32_t>(cmd.a8 >> 32) : to_vk_index_type(cmd.mask);
        d.index_bytes = type == VK_INDEX_TYPE_UINT32 ? 4 : type == kVkIndexTypeUint8 ? 1 : 2;
        const uint64_t in_pool = geometry.index_host ? geometry.index_bytes / d.index_bytes : 0;
        // Folds the first index into the host pointer, so the checker starts at element 0. With
        // 100 indices in the pool, a first index of 10 and a count of 95, the count becomes 90; a
        // start past the pool leaves 0.
        const uint64_t skip = d.first_vertex;
        d.first_vertex = 0;
        d.count = skip < in_pool ? std::min(d.count, in_pool - skip) : 0;
        d.index_host = geometry.index_host ? geometry.index_host + skip * d.index_bytes : nullptr;
    }
    replay::cpu_skinning().check_vertex_fetch_bounds(d, false);
}

// Does nothing, and leaves the pass open, unless there is a hook and a first colour target with an
// image. Otherwise the pass is closed first, so the hook records outside it and the next draw has
// to begin a pass again.
void snapshot_colour0(VkCommandBuffer cb, const TargetSet& t, uint64_t id) {
    const DrawReplayHooks& h = state().hooks;
    if (!h.snapshot_target || t.color_count == 0 || !t.color[0]) return;
    const std::shared_ptr<GpuImage> image = pass_target_image(t.color[0]);
    if (!image) return;
    close_pass(cb, pass_end::snapshot);
    h.snapshot_target(cb, *image, id);
}

// The reflection's scope answer walks the whole module: kept per record in a
// small direct-mapped cache (records never change once published).
bool scope_by_reflection_cached(const ShaderRecord& shader) {
    struct Entry {
        const ShaderRecord* record;
        bool in_scope;
    };
    static Entry cache[256];
    const uintptr_t a = reinterpret_cast<uintptr_t>(&shader);
    // Folds two parts of the address into 256 slots. Records that share a slot evict each other,
    // which costs a recomputation but never gives a wrong answer, because the full address is
    // compared.
    Entry& e = cache[((a >> 4) ^ (a >> 12)) & 0xFF];
    // Slots start with a null record, which no reference can equal, so the first lookup of a slot
    // always computes.
    if (e.record != &shader) e = {&shader, shader_in_scope_by_reflection(shader)};
    return e.in_scope;
}

void log_msaa(uint32_t samples) {
    DrawState& s = state();
    // Each sample count is reported once. The upper bound keeps the shift inside the 32-bit mask.
    if (samples <= 1 || samples >= 32 || (s.msaa_reported >> samples & 1)) return;
    s.msaa_reported |= 1u << samples;
    const VkExtent2D e = pass_extent();
    render_log("nvn/vk: %ux MSAA resolving %ux%u geometry into guest targets", samples, e.width,
               e.height);
}

} // namespace

// Returns true when the draw was recorded or taken over by a batch, and false when it was skipped.
// Skips after the pass has begun leave it open for the next draw.
bool draw(VkCommandBuffer cb, const TargetSet& targets, uint32_t mode, bool indexed,
          const Cmd& cmd) {
    DrawState& ds = state();
    const DrawReplayHooks& h = ds.hooks;
    DrawStatistics& stats = draw_statistics();
    ReplayState& rs = replay_state();

    // 1-3: whether to draw at all.
    if (h.sequence_letter) h.sequence_letter('D');
    bump(stats.total);
    // The draw is already in stats.total here, but these two cases add to no failure counter,
    // since the recorded state itself asks for no output.
    if (rs.rasterizer_discard || !rs.render_enable) return false;
    if (rs.graphics_stages.empty()) {
        bump(stats.no_program);
        return false;
    }
    const ShaderRecord* vs = nullptr;
    const ShaderRecord* fs = nullptr;
    for (const ShaderRecord* r : rs.graphics_stages) {
        if (r->stage == ShaderStage::vertex) vs = r;
        if (r->stage == ShaderStage::fragment) fs = r;
    }
    if (!vs) {
        bump(stats.no_vertex_shader);
        return false;
    }
    // Drawn without a stage the game gave its program (a shader whose record
    // failed), the draw would show whatever the missing stage leaves
    // undefined: it has no pipeline it may use.
    if (rs.unresolved_stage_bits & kGraphicsStageBits) {
        bump(stats.no_pipeline);
        // Logged for the first such draw only; later ones still count in stats.no_pipeline.
        if (!ds.incomplete_logged) {
            ds.incomplete_logged = true;
            render_log("nvn: draws of program %llx skipped: a stage it was given did not resolve",
                       ull(rs.program));
        }
        return false;
    }
    // 4: NX_SWAP_FS / NX_SKIP_FS.
    const std::vector<const ShaderRecord*>* stages = &rs.graphics_stages;
    // A false result drops the draw. From here on the stage list is read through the stages
    // pointer instead of rs.graphics_stages, so a substituted list applies to layout, textures and
    // materials alike.
    if (h.swap_or_skip_fragment && !h.swap_or_skip_fragment(stages, fs, ds.swap_scratch))
        return false;

    // 5: the layout.
    const DescriptorLayoutRecord* layout = get_pipeline_layout(*stages);
    if (!layout) {
        bump(stats.no_pipeline);
        return false;
    }
    // The last field holds the number of draws done so far; it is replaced with this draw's own
    // number after the command is recorded.
    DrawView view{&targets, mode, indexed, &cmd, vs, fs, stages, layout, ds.done};

    // 6: instanced batching.
    int batching = 0;
    // A result of 2 means the batch has taken the draw, so nothing more is recorded. A result of 1
    // lets the draw run normally and then offers it to capture_template at the end.
    if (h.try_join_batch) {
        batching = h.try_join_batch(cb, view);
        if (batching == 2) return true;
    }

    // 7: NX_SNAP_FS_BEFORE.
    const ShaderKeyTrigger& before = snap_before_trigger();
    if (before.set && ds.snapshots_before < 8) {
        const ShaderRecord* keyed = fs ? fs : vs;
        // Unlike the later snapshot trigger, this compares the shader key for equality with the
        // first 16 characters of the setting.
        if (keyed->key == before.keys.substr(0, 16) && stats.total.load() >= before.first &&
            targets.color_count > 0 && targets.color[0]) {
            ++ds.snapshots_before;
            // The offset separates these ids, which come from the total draw count, from the
            // snapshots taken after a draw, which use the done count.
            snapshot_colour0(cb, targets, stats.total.load() + 0xb0000000ull);
        }
    }

    // 8: texture readiness; fills the draw's sampled textures.
    const uint32_t readiness = gather_draw_textures(*stages);
    // Bit 0 asks for the open pass to be closed, and bit 1 for the pending deferred clear to be
    // flushed; both are acted on below.
    view.texture_readiness = readiness;
    SampledImages images;

    // 9: a draw must see resolved data.
    if (pending_lazy_records() != 0) {
        // A storage image in a shader forces the flush without looking further; sampled images are
        // only looked up if there is none.
        bool needs = uses_storage_image(*stages);
        if (!needs)
            for (const auto& image : sampled_images(images))
                if (image && image_has_pending_resolve(image.get())) {
                    needs = true;
                    break;
                }
        if (needs) {
            // The break is counted only if a pass was really interrupted, so it has to be noted
            // before close_pass.
            if (pass_is_open()) note_lazy_draw_break();
            close_pass(cb, pass_end::draw);
            flush_lazy_resolves(cb, lazy_flush::sampled);
        }
    }

    // 10: a pass that samples its own unused depth image draws without it.
    TargetSet without_depth;
    const TargetSet* t = &targets;
    DrawDepthDecisions depth_use{};
    draw_depth_decisions(depth_use, replay_depth_stencil_record(rs));
    if (targets.depth && !keep_sampled_depth()) {
        const DrawDepthDecisions& d = depth_use;
        // A depth image that is tested or written is still needed as an attachment, so it stays
        // bound even if it is also sampled.
        if (!d.depth_test && !d.depth_write && !d.stencil_test) {
            const std::shared_ptr<GpuImage> depth = pass_target_image(targets.depth);
            const TextureGather& g = texture_gather();
            bool sampled = false;
            const auto& list = sampled_images(images);
            // Compares images as well as addresses, because two different texture addresses can
            // resolve to the same image.
            for (size_t k = 0; k < g.records.size() && !sampled; ++k)
                sampled = g.records[k].texture == targets.depth ||
                          (depth && list[k].get() == depth.get());
            if (sampled) {
                // Works on a copy so the caller's target set keeps its depth for later draws. All
                // depth slot fields are cleared with it, and both t and view.targets must switch
                // so the pass, the key and the hooks agree.
                without_depth = targets;
                without_depth.depth = 0;
                without_depth.levels[kTargetDepthSlot] = 0;
                without_depth.layers[kTargetDepthSlot] = 0;
                without_depth.view_formats[kTargetDepthSlot] = 0;
                t = &without_depth;
                view.targets = t;
                if (!ds.depth50_logged) {
                    ds.depth50_logged = true;
                    render_log(
                        "nvn: a pass samples its own unused depth image: drawn without it (#50)");
                }
            }
        }
    }

    // 11: the vertex shader reads what a pass wrote after the last barrier.
    if (vertex_read_barrier_pending()) {
        const TextureGather& g = texture_gather();
        const auto& list = sampled_images(images);
        bool written = false;
        // Counts only textures read by the vertex shader whose last pass is newer than the last
        // barrier. With that barrier at serial 40, an image written in pass 42 needs a new one and
        // an image from pass 40 does not.
        for (size_t k = 0; k < g.records.size() && !written; ++k)
            written = k < g.entries.size() && g.entries[k].shader == vs && list[k] &&
                      list[k]->render_target &&
                      list[k]->last_pass_serial > vertex_read_barrier_serial();
        if (written) {
            // The pass has to end first, since this general memory barrier is meant to be recorded
            // outside a render pass.
            close_pass(cb, pass_end::draw);
            VkMemoryBarrier barrier{};
            barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT |
                                    VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT,
                                 VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                 nullptr);
            // Remembers the current pass serial so that later draws reading the same images do not
            // repeat the barrier.
            note_vertex_read_barrier(render_pass_counters().serial);
        }
    }

    // 12: what must stay single-sampled.
    bool single = false;
    if (requested_msaa_count() > 1) {
        // Draws with storage images, or that sample one of their own targets, must not run in a
        // multisampled pass.
        single = uses_storage_image(*stages);
        if (!single) {
            const TextureGather& g = texture_gather();
            for (size_t k = 0; k < g.records.size() && !single; ++k) {
                const uint64_t a = g.records[k].texture;
                // An empty record has address 0, and so does an absent depth target; without this
                // skip they would match and force single sampling.
                if (!a) continue;
                single = a == t->depth;
                for (uint32_t c = 0; c < t->color_count && c < 8 && !single; ++c)
                    single = a == t->color[c];
            }
        }
    }

    // 13-14: the deferred clear and the open pass.
    if (readiness & 2) flush_pending_deferred_clear(cb);
    if (pass_is_open()) {
        const bool other_targets = !open_pass_matches(*t);
        // The pass ends if it is multisampled and this draw may not be, if the texture gather asks
        // for it, or if the targets differ. Only the last is counted under targets; the other two
        // share ended_by_uploads.
        if ((pass_sample_count() > 1 && single) || (readiness & 1) || other_targets) {
            close_pass(cb, pass_end::draw);
            bump(other_targets ? stats.ended_by_targets : stats.ended_by_uploads);
        }
    }

    // 15-16: materials and geometry.
    LinkNativeMaterials(cb, *stages, layout);
    // Reused by each call and refilled by stage_draw_index_range, so draw() must not be entered
    // again or run on two threads at once.
    static DrawIndexState geometry;
    if (!stage_draw_index_range(cb, vs, indexed, cmd, geometry)) {
        bump(stats.no_indices);
        return false;
    }
    view.used_streams = geometry.geometry.used_streams;

    // 17: vertex fetches against their ranges.
    if (replay::cpu_skinning().check_vertex_fetches_enabled())
        check_vertex_fetches(vs, fs, indexed, cmd, geometry);

    // 18: quads.
    const bool quads = mode == kQuadMode;
    uint32_t quad_count = 0;
    UploadAllocation quad_indices{};
    if (quads) {
        // The vertex count sits in i[0] for indexed draws and in i[1] for array draws; negative
        // counts are treated as empty.
        const int32_t count = indexed ? cmd.i[0] : cmd.i[1];
        if (!convert_quads(indexed, geometry, geometry.index_type,
                           count > 0 ? static_cast<uint64_t>(count) : 0, quad_indices,
                           quad_count)) {
            bump(stats.no_indices);
            return false;
        }
    }

    // 19: the pass.
    if (!pass_is_open()) {
        if (h.profile_enabled && h.profile_mark && h.profile_enabled()) {
            uint32_t w = 0, ht = 0;
            if (t->color_count && t->color[0])
                if (const auto image = pass_target_image(t->color[0])) {
                    w = image->width;
                    ht = image->height;
                }
            char label[96];
            std::snprintf(label, sizeof label, "%ux%u L%u fs %s", w, ht, t->levels[0],
                          fs ? fs->key.c_str() : "-");
            h.profile_mark(cb, label);
        }
        // The last argument permits multisampling. The pass extent and sample count used from here
        // on belong to the pass that is now open.
        begin_pass(cb, *t, !single);
    }

    // 20: the overlay.
    rescale_overlay(cmd, mode, indexed, vs, fs, geometry);

    // 21-22: the pipeline.
    const AttachmentKey& key = attachment_key(*t);
    TargetFormats formats{};
    std::memcpy(formats.color, key.color, sizeof formats.color);
    formats.depth = key.depth;
    formats.r11g11b10_mask = key.format63_mask;
    // The request points at locals of this call, and the view points at the request, so hooks may
    // use them only until draw() returns.
    const DrawPipelineRequest request{vs,    fs, &cmd, mode, t, &formats, &rs, pass_sample_count(),
                                      layout};
    const VkPipeline pipeline = draw_pipeline(request);
    view.pipeline_request = &request;
    if (pipeline == VK_NULL_HANDLE) {
        bump(stats.no_pipeline);
        return false;
    }

    // 23-25: binds.
    if (draw_slow_has(kDrawSlowState) || draw_bind_state().command_buffer != cb)
        forget_draw_bind_state();
    // Bindings remembered from another command buffer do not hold in this one, so that memory is
    // cleared before the first bind.
    bind_graphics_pipeline(cb, pipeline);
    if (!write_and_bind_material_sets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout)) {
        note_material_draw_skipped(0);
        return false;
    }
    for (uint32_t s = 0; s < replay::kDrawStreams; ++s) {
        if (!(geometry.geometry.used_streams >> s & 1)) continue;
        const replay::RangeBinding& b = geometry.geometry.streams[s];
        // A stream the shader uses but that has no buffer is left unbound here.
        if (b.buffer == VK_NULL_HANDLE) continue;
        bind_vertex_stream(cb, s, b.buffer, b.offset, b.range);
    }
    const MaterialBufferBinding zeros = default_uniform_block64();
    // Bound after the loop, so on slot 15 this block replaces whatever the loop may have put
    // there.
    if (zeros.buffer != VK_NULL_HANDLE) bind_vertex_stream(cb, 15, zeros.buffer, zeros.offset, 64);

    // 26: dynamic state.
    RasterState raster;
    const VkExtent2D extent = pass_extent();
    raster_state_for_draw(raster, rs, extent.width, extent.height);
    const VkViewport viewport{raster.viewport[0], raster.viewport[1],    raster.viewport[2],
                              raster.viewport[3], raster.depth_range[0], raster.depth_range[1]};
    // Negative sizes become 0 before the unsigned conversion; otherwise -1 would turn into
    // 4294967295.
    const VkRect2D scissor{{raster.scissor[0], raster.scissor[1]},
                           {static_cast<uint32_t>(std::max(raster.scissor[2], 0)),
                            static_cast<uint32_t>(std::max(raster.scissor[3], 0))}};
    DynamicValues values;
    values.depth_stencil = raster.record;
    std::memcpy(values.blend_constants, raster.blend_constants, sizeof values.blend_constants);
    set_dynamic_state(cb, viewport, scissor, values);

    // 27: the skinning trace.
    if (h.trace_skin_draw) h.trace_skin_draw(view);

    // 28: the draw command.
    const bool query = h.zero_draws_enabled && h.zero_draws_begin && h.zero_draws_enabled();
    // Set only when the begin hook accepts, so the end hook is never called for a query that was
    // not opened.
    bool query_open = false;
    if (query) {
        char label[48];
        std::snprintf(label, sizeof label, "%s %s", vs->key.c_str(), fs ? fs->key.c_str() : "-");
        query_open = h.zero_draws_begin(cb, label);
    }
    const uint32_t instances = cmd.i[3] < 2 ? 1u : static_cast<uint32_t>(cmd.i[3]);
    const uint32_t first_instance = static_cast<uint32_t>(cmd.i[2]);
    if (!indexed && !quads) {
        // The low half of a6 is the vertex count and the high half the instance count:
        // 0x0000000200000006 draws 6 vertices twice. The a7 word holds first vertex and first
        // instance in the same way.
        if (cmd.a5 == kArrayDrawTag)
            vkCmdDraw(cb, static_cast<uint32_t>(cmd.a6), static_cast<uint32_t>(cmd.a6 >> 32),
                      static_cast<uint32_t>(cmd.a7), static_cast<uint32_t>(cmd.a7 >> 32));
        else
            vkCmdDraw(cb, static_cast<uint32_t>(std::max(cmd.i[1], 0)), instances,
                      static_cast<uint32_t>(std::max(cmd.i[0], 0)), first_instance);
    } else {
        VkBuffer buffer = quads ? quad_indices.buffer : geometry.index.buffer;
        const VkDeviceSize offset = quads ? quad_indices.offset : geometry.index.offset;
        const VkIndexType type =
            quads ? VK_INDEX_TYPE_UINT32 : static_cast<VkIndexType>(geometry.index_type);
        // With no index buffer, or no complete quad, no command is issued, yet the draw still
        // counts as done below.
        if (buffer != VK_NULL_HANDLE && (!quads || quad_count != 0)) {
            bind_index_buffer(cb, buffer, offset, type);
            // The packed arguments are used only if their index type matches the staged one.
            // Converted quads never qualify, because their count and index type have changed.
            const bool typed = !quads && cmd.a5 == kIndexedDrawTag &&
                               static_cast<uint32_t>(cmd.a8 >> 32) == uint32_t(type);
            // Quad indices of an array draw start at 0, so the first vertex goes in as the vertex
            // offset: i[0] of 100 and i[1] of 8 give 12 indices with offset 100. An indexed draw
            // uses its base vertex there.
            if (typed)
                vkCmdDrawIndexed(cb, static_cast<uint32_t>(cmd.a6),
                                 static_cast<uint32_t>(cmd.a6 >> 32), static_cast<uint32_t>(cmd.a7),
                                 static_cast<int32_t>(cmd.a7 >> 32), static_cast<uint32_t>(cmd.a8));
            else
                vkCmdDrawIndexed(
                    cb, quads ? quad_count * 6 : static_cast<uint32_t>(std::max(cmd.i[0], 0)),
                    instances, 0, indexed ? cmd.i[1] : cmd.i[0], first_instance);
        }
    }
    if (query_open && h.zero_draws_end) h.zero_draws_end(cb);

    // 29-32: the books.
    bump(stats.done);
    // Incremented before use, so the first recorded draw is number 1.
    view.draw_number = ++ds.done;
    log_msaa(pass_sample_count());
    if (pass_attachment_barriers()) {
        const auto in_scope = h.shader_in_scope ? h.shader_in_scope : &scope_by_reflection_cached;
        // One stage out of scope is enough to drop the barriers for the pass; a draw without a
        // fragment shader is judged by its vertex shader alone.
        if (!in_scope(*vs) || (fs && !in_scope(*fs))) drop_pass_attachment_barriers();
    }
    const uint32_t colours = std::min<uint32_t>(t->color_count, 8);
    // Three colour targets give 0x7, and a depth write or stencil test adds 0x100. The full list
    // is clamped to eight so it cannot reach that bit.
    note_pass_written(((1u << colours) - 1) |
                      (depth_use.depth_write || depth_use.stencil_test ? kDepthWrittenBit : 0));

    // 33: snapshots and dumps.
    const ShaderKeyTrigger& snap = snap_trigger();
    // The snapshot maximum limits only this key trigger. The two hooks below are asked only if
    // nothing has claimed the draw yet, so a draw is captured at most once.
    bool take = snap.set && (key_matches(fs, snap.keys) || key_matches(vs, snap.keys)) &&
                ds.done >= snap.first && ds.snapshots < snap_maximum();
    if (take) ++ds.snapshots;
    if (!take && h.snap_follow_draw) take = h.snap_follow_draw(view);
    if (!take && h.snap_draw_requested) take = h.snap_draw_requested(ds.done);
    if (take) snapshot_colour0(cb, *t, ds.done);
    // Marks the draw without dumping anything here; take_dump_on_target_draw collects the mark.
    if (const uint64_t target = dump_on_target())
        if (t->color_count && t->color[0] == target) ds.dump_mark = ++ds.dumps;
    const std::string& dump_keys = dump_on_fs_keys();
    // Without a frame hook the frame counts as 0, so a later starting frame then blocks dumping
    // altogether.
    if (!dump_keys.empty() && key_matches(fs, dump_keys) && h.add_dump_image &&
        (h.presented_frames ? h.presented_frames() : 0) >= dump_from_frame() &&
        ds.dumps < kDumpLimit && t->color_count && t->color[0]) {
        const auto image = pass_target_image(t->color[0]);
        // Unless dump_any is on, only draws into cube images are dumped. The target goes first,
        // followed by the textures the draw gathered.
        if (dump_any() || (image && is_cube(*image))) {
            ++ds.dumps;
            h.add_dump_image(t->color[0]);
            for (const GatheredTexture& r : texture_gather().records)
                if (r.texture) h.add_dump_image(r.texture);
        }
    }

    // 34-35: the template capture and the trace.
    if (batching == 1 && h.capture_template) h.capture_template(cb, view);
    // Runs last, when the view carries the final draw number and its pointers to locals are still
    // valid.
    if (h.trace_draw) h.trace_draw(view);
    return true;
}

// Takes the primitive mode from cmd.n. A skipped draw is not reported to the caller.
void replay_draw_command(VkCommandBuffer cb, const Cmd& cmd, const CmdList&, TargetSet& targets,
                         bool indexed) {
    draw(cb, targets, cmd.n, indexed, cmd);
}

// Differs from replay_draw_command in that the caller supplies the primitive mode.
void replay_typed_draw(VkCommandBuffer cb, TargetSet& targets, uint32_t mode, bool indexed,
                       const Cmd& cmd) {
    draw(cb, targets, mode, indexed, cmd);
}

// The old key is left in place but not used again: the next attachment_key call recomputes it.
void forget_pass_attachment_key() {
    state().key_valid = false;
}

uint64_t draws_done() {
    return state().done;
}

// Reading clears the mark, so each is reported once. If several draws hit the target between two
// calls, only the last number is returned.
uint64_t take_dump_on_target_draw() {
    DrawState& s = state();
    const uint64_t n = s.dump_mark;
    s.dump_mark = 0;
    return n;
}

// Replaces the whole set, so a hook left empty in the new one is switched off.
void set_draw_replay_hooks(const DrawReplayHooks& hooks) {
    state().hooks = hooks;
}

const DrawReplayHooks& draw_replay_hooks() {
    return state().hooks;
}

// Stages other than vertex and fragment, and shaders without SPIR-V words, are out of scope; for
// draw() that means dropping the pass's attachment barriers.
bool shader_in_scope_by_reflection(const ShaderRecord& shader) {
    if (shader.stage != ShaderStage::vertex && shader.stage != ShaderStage::fragment) return false;
    if (shader.words.empty()) return false;
    return spirv_is_read_only_graphics(shader.reflection, shader.words.data(), shader.words.size());
}

namespace testing {
// The done count and the hooks survive the reset, so draw numbers keep rising across tests.
void reset_draw_replay_state() {
    DrawState& s = state();
    s.depth50_logged = false;
    s.msaa_reported = 0;
    s.key_valid = false;
    s.snapshots_before = s.snapshots = s.dumps = s.dump_mark = 0;
}
} // namespace testing

namespace {
// Runs during static initialisation, before hooks are installed through the setter in ordinary
// code, and creates the DrawState if nothing has done so yet.
const bool hooks_counted = nx::census::members(
    "nx/nvn/draw", "set_draw_replay_hooks", "DrawReplayHooks", state().hooks,
    {"sequence_letter", "swap_or_skip_fragment", "try_join_batch", "capture_template",
     "shader_in_scope", "snapshot_target", "snap_draw_requested", "snap_follow_draw",
     "add_dump_image", "presented_frames", "profile_enabled", "profile_mark", "zero_draws_enabled",
     "zero_draws_begin", "zero_draws_end", "trace_skin_draw", "trace_draw"});
} // namespace

} // namespace nx::nvn
