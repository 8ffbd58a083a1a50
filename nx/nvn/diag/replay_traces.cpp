/*
 * Writes log lines about replayed draws and render passes, for reading what the GPU was given.
 * trace_draw is the entry point per draw: it runs the huge-draw check, the cube trace, the frame
 * signature and the full draw trace, of which the first has no switch. The draw and pass traces
 * compare their start with the number from set_trace_draw_number, so that has to be set before the
 * draw or pass event is traced. Buffer contents are read through pool_view from the ranges in the
 * replay state, and textures are looked up by address. Counters that are not reset cap the output.
 */
#include "nx/nvn/diag/replay_traces.h"
#include "nx/nvn/diag/trace_text.h"

#include "nx/core/env_switch.h"
#include "nx/core/os.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/shader/shader_record.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace nx::nvn {
namespace {

constexpr uint32_t kVertexStage = 0, kFragmentStage = 1, kComputeStage = 5;

// "any text turns the trace on; a non-number gives 0".
std::optional<uint64_t> number_switch(const char* name, int base = 10) {
    const auto v = nx::env::value(name);
    if (!v) return std::nullopt;
    return std::strtoull(v->c_str(), nullptr, base);
}

// Printed in the log lines to tie them to a draw, and compared with the start of the draw and pass
// traces; the cube trace goes by presented frames instead.
uint64_t g_draw_number = 0;

const char* key_of(const ShaderRecord* record) {
    return record ? record->key.c_str() : "-";
}

// Answers -1 when the pointer is null or the four bytes do not fit, so callers can print short
// blocks without testing each value. With 16 bytes available, offset 12 is read and offset 13
// gives -1. A stored -1 looks the same in the log.
float float_at(const uint8_t* p, uint64_t available, uint64_t offset) {
    float f = -1.0f;
    if (p && offset + 4 <= available) std::memcpy(&f, p + offset, 4);
    return f;
}

// Has no bounds check: the caller must have made sure that the four bytes at the offset are there.
// memcpy also allows unaligned offsets.
uint32_t word_at(const uint8_t* p, uint64_t offset) {
    uint32_t w;
    std::memcpy(&w, p + offset, 4);
    return w;
}

// Count and instances of a recorded draw (arrays: i[1]; indexed: i[0]).
struct DrawCounts {
    int32_t count, instances, base_vertex, first_vertex;
};
// The two draw commands order their integers differently: i[0] is the index count when indexed but
// the first vertex for arrays; instances are i[3] in both. Without a command the counts are 0.
DrawCounts counts_of(const TraceDraw& d) {
    if (!d.command) return {0, 0, 0, 0};
    const Cmd& c = *d.command;
    if (d.indexed) return {c.i[0], c.i[3], c.i[1], 0};
    return {c.i[1], c.i[3], 0, c.i[0]};
}

uint64_t colour0(const TargetSet* t) {
    return t && t->color_count ? t->color[0] : 0;
}

// ---- huge and cube draws -------------------------------------------------

uint64_t g_huge_draws = 0;

// Runs for each draw given to trace_draw. Counts are widened from unsigned 32 bits, so a negative
// one shows up as huge: -1 becomes 4,294,967,295. Zero instances count as one.
void huge_draw_line(const TraceDraw& d) {
    const DrawCounts n = counts_of(d);
    const uint64_t count = static_cast<uint32_t>(n.count);
    const uint64_t instances = std::max<uint64_t>(1, static_cast<uint32_t>(n.instances));
    // The product catches draws that pass both single limits: 200,000 vertices times 6 instances
    // is 1,200,000, above 1,048,576.
    if (!(count > 262144 || instances > 1024 || count * instances > 1048576)) return;
    if (++g_huge_draws > 40) return;
    render_log("nvn: huge draw %llu: vs %s fs %s %s count %u x%u",
               static_cast<unsigned long long>(g_draw_number), key_of(d.vertex), key_of(d.fragment),
               d.indexed ? "indexed" : "arrays", static_cast<uint32_t>(count),
               static_cast<uint32_t>(instances));
}

// One entry per texture of the draw; a texture or image that is not found still gets its entry,
// with zeros or "no image".
std::string cube_texture_list(const TraceDraw& d) {
    std::string list;
    for (size_t i = 0; i < d.texture_count; ++i) {
        const TraceTexture& t = d.textures[i];
        const Texture* tex = find_texture(t.address);
        const std::shared_ptr<GpuImage> image = tex ? tex->image : nullptr;
        // Set when the draw samples an image it also renders to. Images are compared, not
        // addresses, so two textures sharing one image are caught.
        bool self = false;
        if (image && d.targets)
            for (uint32_t c = 0; c < d.targets->color_count && c < 8; ++c)
                if (const Texture* target = find_texture(d.targets->color[c]))
                    self |= target->image == image;
        list += trace_format(
            " t%zu=%llx:%llx(%ux%ux%u L%u target %u f%x view L%u+%u layer %u%s%s%s)", i,
            static_cast<unsigned long long>(t.id), static_cast<unsigned long long>(t.address),
            tex ? tex->width : 0, tex ? tex->height : 0, tex ? tex->depth : 0,
            tex ? tex->levels : 0, tex ? tex->target : 0, tex ? tex->format : 0, t.view_base_level,
            t.view_levels, t.view_base_layer,
            !image                 ? " no image"
            : image->render_target ? " rt"
            : image->uploaded      ? " up"
                                   : "",
            image && image->layout == 0 ? " undef" : "", self ? " SELF" : "");
    }
    return list;
}

// Uniform slots are numbered from c3 in the log while the array starts at 0, so slot 4 reads index
// 1; a slot below 3 would run out of range.
void fragment_block_rows(uint32_t slot) {
    const BufferRange& b = replay_state().uniform[kFragmentStage][slot - 3];
    uint64_t available = 0;
    const uint8_t* p = pool_view(b.address, b.size, available);
    std::string rows;
    for (int row : {0, 1, 2, 3, 8, 16, 17, 18, 19}) {
        const uint64_t at = uint64_t(row) * 16;
        // A row is 16 bytes: row 19 starts at 304 and needs 320. Rows that do not fit are left
        // out, which is why each prints its number.
        if (!p || at + 16 > available) continue;
        rows += trace_format(" [%d] %g %g %g %g", row, double(float_at(p, available, at)),
                             double(float_at(p, available, at + 4)),
                             double(float_at(p, available, at + 8)),
                             double(float_at(p, available, at + 12)));
    }
    render_log("  fs c%d (%llx, %llu bytes):%s", slot, static_cast<unsigned long long>(b.address),
               static_cast<unsigned long long>(b.size), rows.c_str());
}

void sixteen_floats(const char* prefix, const uint8_t* p, uint64_t available) {
    float f[16];
    for (int k = 0; k < 16; ++k) f[k] = float_at(p, available, 4 * k);
    render_log("%s %g %g %g %g | %g %g %g %g | %g %g %g %g | %g %g %g %g", prefix, double(f[0]),
               double(f[1]), double(f[2]), double(f[3]), double(f[4]), double(f[5]), double(f[6]),
               double(f[7]), double(f[8]), double(f[9]), double(f[10]), double(f[11]),
               double(f[12]), double(f[13]), double(f[14]), double(f[15]));
}

uint64_t g_cube_draws = 0;

// switch NX_TRACE_CUBE_DRAWS [off]: N: traces draws into cube targets from the N-th presented frame
// on, 3,000 at most; turns off block-draw batching.
void cube_draw_trace(const TraceDraw& d) {
    static const std::optional<uint64_t> from = number_switch("NX_TRACE_CUBE_DRAWS");
    if (!from || g_cube_draws >= 3000 || nx::os::present_count() < *from || !d.targets ||
        d.targets->color_count == 0)
        return;
    bool cube = false;
    for (uint32_t c = 0; c < d.targets->color_count && c < 8 && !cube; ++c)
        if (const Texture* t = find_texture(d.targets->color[c]))
            cube = t->image && (t->image->view_type == VK_IMAGE_VIEW_TYPE_CUBE ||
                                t->image->view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY);
    if (!cube) return;
    ++g_cube_draws;
    const Texture* depth = d.targets->depth ? find_texture(d.targets->depth) : nullptr;
    const GpuImage* depth_image = depth ? depth->image.get() : nullptr;
    render_log(
        "cube draw %llu frame %llu: vs %s fs %s targets %u:%llx level %u layer %u depth %llx "
        "(%ux%u)%s",
        static_cast<unsigned long long>(g_draw_number),
        static_cast<unsigned long long>(nx::os::present_count()), key_of(d.vertex),
        key_of(d.fragment), d.targets->color_count,
        static_cast<unsigned long long>(d.targets->color[0]), d.targets->levels[0],
        d.targets->layers[0], static_cast<unsigned long long>(d.targets->depth),
        depth_image ? depth_image->width : 0, depth_image ? depth_image->height : 0,
        cube_texture_list(d).c_str());
    fragment_block_rows(4);
    fragment_block_rows(5);
    const BufferRange& c3 = replay_state().uniform[kFragmentStage][0];
    uint64_t available = 0;
    const uint8_t* p = pool_view(c3.address, c3.size, available);
    if (p && available >= 64) sixteen_floats("  fs c3:", p, available);
}

// ---- draw trace ------------------------------------------------------------

uint64_t g_traced_draws = 0;

// Prints the first three vertices of stream 0, from the start of the buffer and not from the
// draw's first vertex. The attribute formats are not consulted, so each word appears both as a
// float and in hexadecimal.
void vertex_lines() {
    const ReplayState& s = replay_state();
    const BufferRange& stream0 = s.vertex_buffers[0];
    uint32_t stride = 0;
    // The stride is the first word of the raw stream state. With fewer than 8 bytes recorded it
    // stays 0, and then no vertex is printed.
    if (s.vertex_streams.size() >= 8) std::memcpy(&stride, s.vertex_streams.data(), 4);
    uint64_t available = 0;
    const uint8_t* p = pool_view(stream0.address, stream0.size, available);
    if (!p) return;
    const uint32_t items = std::min(stride / 4, 8u);
    for (uint32_t v = 0; v < 3; ++v) {
        const uint64_t at = uint64_t(v) * stride;
        // With stride 20 a vertex has 5 words, and vertex 2 needs bytes 40 to 59. This test also
        // covers the word_at reads below, which check nothing themselves.
        if (at + 4ull * items > available || items == 0) break;
        std::string text;
        for (uint32_t k = 0; k < items; ++k)
            text += trace_format(" %g[%08x]", double(float_at(p, available, at + 4 * k)),
                                 word_at(p, at + 4 * k));
        render_log("  vertex %u (stride %u):%s", v, stride, text.c_str());
    }
}

// The sampler and view values come from the draw's own record; the last part describes the texture
// found at that address, with zeros if there is none.
void sampler_line(size_t index, const TraceTexture& t) {
    const Texture* tex = find_texture(t.address);
    // The texture's pool word: the swizzle its texture-pool slot gave it.
    const uint32_t pool_word = tex ? tex->view_swizzle.load(std::memory_order_relaxed) : 0;
    render_log("  sampler for t%zu: min %u mag %u wrap %u/%u/%u compare %u/%u reduction %u lod "
               "%g..%g bias %g aniso %g; view levels %u+%u layers %u+%u swizzle %08x format %#x; "
               "texture levels %u swizzle %u%u%u%u pool %08x",
               index, t.min_filter, t.mag_filter, t.wrap[0], t.wrap[1], t.wrap[2], t.compare_enable,
               t.compare_function, t.reduction, double(t.lod_min), double(t.lod_max),
               double(t.lod_bias), double(t.anisotropy), t.view_base_level, t.view_levels,
               t.view_base_layer, t.view_layers, t.view_swizzle, t.view_format,
               tex ? tex->levels : 0, tex ? tex->swizzle[0] : 0, tex ? tex->swizzle[1] : 0,
               tex ? tex->swizzle[2] : 0, tex ? tex->swizzle[3] : 0, pool_word);
}

// Logs up to 24 rows of c3, then the first 64 bytes of c4 to c6. With 100 bytes available, 100 /
// 16 gives 6 whole rows.
void vertex_block_lines() {
    const ReplayState& s = replay_state();
    const BufferRange& c3 = s.uniform[kVertexStage][0];
    uint64_t available = 0;
    const uint8_t* p = pool_view(c3.address, c3.size, available);
    const uint64_t rows = std::min<uint64_t>(24, available / 16);
    for (uint64_t r = 0; r < rows; ++r)
        render_log(
            "  vs c3[%d]: %g %g %g %g", static_cast<int>(r), double(float_at(p, available, 16 * r)),
            double(float_at(p, available, 16 * r + 4)), double(float_at(p, available, 16 * r + 8)),
            double(float_at(p, available, 16 * r + 12)));
    for (int slot = 4; slot <= 6; ++slot) {
        const BufferRange& b = s.uniform[kVertexStage][slot - 3];
        // pool_view fills available again for this block, so the size test refers to it and not to
        // c3.
        const uint8_t* q = pool_view(b.address, b.size, available);
        if (!q || available < 64) continue;
        sixteen_floats(trace_format("  vs c%d:", slot).c_str(), q, available);
    }
}

// Runs for each draw that draw_trace logs, unlike vertex_block_lines, which needs a switch: two
// rows of the vertex c3 and up to eight of the fragment c3.
void c3_lines() {
    const ReplayState& s = replay_state();
    const BufferRange& vc3 = s.uniform[kVertexStage][0];
    uint64_t available = 0;
    const uint8_t* p = pool_view(vc3.address, vc3.size, available);
    if (p && available >= 32) {
        float f[8];
        for (int k = 0; k < 8; ++k) f[k] = float_at(p, available, 4 * k);
        render_log("  vs c3 @%llx: %g %g %g %g | %g %g %g %g",
                   static_cast<unsigned long long>(vc3.address), double(f[0]), double(f[1]),
                   double(f[2]), double(f[3]), double(f[4]), double(f[5]), double(f[6]),
                   double(f[7]));
    }
    const BufferRange& fc3 = s.uniform[kFragmentStage][0];
    p = pool_view(fc3.address, fc3.size, available);
    if (!p) return;
    // Whole rows only: 40 bytes give 2, and 128 or more give 8.
    const uint64_t rows = available >= 128 ? 8 : available / 16;
    for (uint64_t r = 0; r < rows; ++r)
        render_log(
            "  fs c3[%llu] @%llx: %g %g %g %g", static_cast<unsigned long long>(r),
            static_cast<unsigned long long>(fc3.address), double(float_at(p, available, 16 * r)),
            double(float_at(p, available, 16 * r + 4)), double(float_at(p, available, 16 * r + 8)),
            double(float_at(p, available, 16 * r + 12)));
}

// Reads vertex storage slot 0 as 64-byte records and logs the first three raw. When the atlas has
// a host address, a stride and a size, it also samples the atlas memory each record points to,
// which tells whether the atlas held anything there.
void glyph_lines() {
    const BufferRange& s0 = replay_state().storage[kVertexStage][0];
    uint64_t available = 0;
    const uint8_t* p = pool_view(s0.address, s0.size, available);
    if (!p) return;
    const uint64_t records = std::min<uint64_t>(3, available / 64);
    const Texture* atlas = find_texture(glyph_atlas_address());
    for (uint64_t i = 0; i < records; ++i) {
        const uint8_t* record = p + 64 * i;
        if (atlas && atlas->host_address && atlas->stride && atlas->width && atlas->height) {
            // The four floats are taken as two corners in fractions of the atlas size, and the
            // window is centred between them: with width 1024, 0.25 and 0.27 give 1024 * 0.52 / 2
            // = 266.24, so x is 266.
            const float f4 = float_at(record, 64, 16), f5 = float_at(record, 64, 20);
            const float f6 = float_at(record, 64, 24), f7 = float_at(record, 64, 28);
            const int64_t x = static_cast<int64_t>(float(atlas->width) * (f4 + f6) / 2.0f);
            const int64_t y = static_cast<int64_t>(float(atlas->height) * (f5 + f7) / 2.0f);
            // The 41 x 41 window, clipped to the atlas.
            uint32_t non_zero = 0, largest = 0;
            const auto* texels = reinterpret_cast<const uint8_t*>(atlas->host_address);
            // Signed bounds keep a centre near the edge from wrapping: y = 5 starts at 0 and not
            // at -15. The logged 1681 is the full 41 * 41 even when clipping leaves fewer texels.
            for (int64_t ty = std::max<int64_t>(y - 20, 0);
                 ty <= std::min<int64_t>(y + 20, int64_t(atlas->height) - 1); ++ty)
                for (int64_t tx = std::max<int64_t>(x - 20, 0);
                     tx <= std::min<int64_t>(x + 20, int64_t(atlas->width) - 1); ++tx) {
                    const uint64_t at = uint64_t(ty) * atlas->stride + uint64_t(tx);
                    // Texels are addressed as one byte each in rows of stride bytes; offsets past
                    // the texture's storage are skipped.
                    if (at >= atlas->storage_size) continue;
                    const uint8_t v = texels[at];
                    non_zero += v != 0;
                    largest = std::max<uint32_t>(largest, v);
                }
            render_log("  glyph %llu atlas memory at %u,%u: %u of 1681 non-zero, max %u",
                       static_cast<unsigned long long>(i), static_cast<uint32_t>(x),
                       static_cast<uint32_t>(y), non_zero, largest);
        }
        uint32_t w[16];
        std::memcpy(w, record, 64);
        render_log("  glyph %llu: %08x %08x %08x %08x | %08x %08x %08x %08x | %08x %08x %08x %08x "
                   "| %08x %08x %08x %08x",
                   static_cast<unsigned long long>(i), w[0], w[1], w[2], w[3], w[4], w[5], w[6],
                   w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15]);
    }
}

// An address of 0 means nothing is bound and is skipped; a bound range whose memory is short
// prints -1 for the missing floats.
void storage_lines() {
    for (int slot = 0; slot < 2; ++slot) {
        const BufferRange& b = replay_state().storage[kVertexStage][slot];
        if (b.address == 0) continue;
        uint64_t available = 0;
        const uint8_t* p = pool_view(b.address, b.size, available);
        float f[8];
        for (int k = 0; k < 8; ++k) f[k] = float_at(p, available, 4 * k);
        render_log("  vs s%d @%llx+%llx: %g %g %g %g %g %g %g %g", slot,
                   static_cast<unsigned long long>(b.address),
                   static_cast<unsigned long long>(b.size), double(f[0]), double(f[1]),
                   double(f[2]), double(f[3]), double(f[4]), double(f[5]), double(f[6]),
                   double(f[7]));
    }
}

void constants_lines(const TraceDraw& d) {
    if (d.vertex) {
        const std::vector<uint8_t>& c = d.vertex->constant_data;
        std::string words;
        // Stops at 64 words or before a partial one: 10 bytes give 2 words.
        for (size_t k = 0; k < 64 && 4 * k + 4 <= c.size(); ++k)
            words += trace_format(" %x", word_at(c.data(), 4 * k));
        render_log("  vs constants %zu bytes:%s", c.size(), words.c_str());
    }
    if (d.fragment) {
        const std::vector<uint8_t>& c = d.fragment->constant_data;
        const uint8_t* p = c.empty() ? nullptr : c.data();
        render_log("  fs constants %zu bytes: %g %g %g %g", c.size(),
                   double(float_at(p, c.size(), 0)), double(float_at(p, c.size(), 4)),
                   double(float_at(p, c.size(), 8)), double(float_at(p, c.size(), 12)));
    }
}

uint32_t u32_at(const uint8_t* bytes, size_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
}

void state_lines(const TraceDraw& d) {
    const ReplayState& s = replay_state();
    // Blend state 0: four factors and two equations; colour state: eight
    // enable bytes, the alpha test and the logic op.
    const uint8_t* b = s.blend[0].state;
    // -1 in the line means that target 0 has no texture or no image.
    int vk_format = -1;
    if (const Texture* t = find_texture(colour0(d.targets)))
        if (t->image) vk_format = static_cast<int>(t->image->format);
    // Target 0 alone is described. The logic word at 12 is printed before the alpha word at 8.
    render_log("  blend %u (%u %u %u %u eq %u %u) mask %x logic %x alpha %x fmt %d",
               s.color_state[0], u32_at(b, 0), u32_at(b, 4), u32_at(b, 8), u32_at(b, 12),
               u32_at(b, 16), u32_at(b, 20), s.channel_mask[0], u32_at(s.color_state, 12),
               u32_at(s.color_state, 8), vk_format);
    // Depth/stencil: test and write enable bytes, the depth function at 4.
    render_log("  depth func %u write %u", u32_at(s.depth_stencil, 4), s.depth_stencil[1]);
    // The bracketed 1 or 0 says whether the viewport or scissor is marked as set; the numbers are
    // printed either way.
    render_log("  viewport %d %d %d %d (%d) scissor %d %d %d %d (%d) cull %u front %u depth %g..%g "
               "test %u",
               s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3], s.viewport_set ? 1 : 0,
               s.scissor[0], s.scissor[1], s.scissor[2], s.scissor[3], s.scissor_set ? 1 : 0,
               u32_at(s.polygon_state, 0), u32_at(s.polygon_state, 4), double(s.depth_near),
               double(s.depth_far), s.depth_stencil[0]);
}

// switch NX_TRACE_DRAWS [off]: N: traces every draw from the N-th on (NX_TRACE_COUNT of them), with
// its shaders, textures, state and buffers; turns off block-draw batching.
// switch NX_TRACE_COUNT [80]: How many draws NX_TRACE_DRAWS traces.
// switch NX_TRACE_TARGET [0]: Hexadecimal address: NX_TRACE_DRAWS traces only draws into that
// colour target.
// switch NX_TRACE_FS_HASH [off]: Text holding fragment shader keys: NX_TRACE_DRAWS traces only
// draws with one of them.
// switch NX_TRACE_VERTS [off]: Present: traced draws also log their vertices.
// switch NX_TRACE_SAMPLERS [off]: Present: traced draws also log their samplers.
// switch NX_TRACE_GLYPHS [off]: Present: traced draws also log their samplers and the glyph atlas
// lines.
// switch NX_TRACE_VS_BLOCKS [off]: Present: traced draws also log their vertex shader's uniform
// blocks.
void draw_trace(const TraceDraw& d) {
    static const std::optional<uint64_t> from = number_switch("NX_TRACE_DRAWS");
    static const uint64_t limit = number_switch("NX_TRACE_COUNT").value_or(80);
    static const uint64_t target = number_switch("NX_TRACE_TARGET", 16).value_or(0);
    static const std::optional<std::string> fs_hash = nx::env::value("NX_TRACE_FS_HASH");
    // The start number and limit are tested before the filters, and a draw is counted after them:
    // with a start of 100 and a limit of 80, the first 80 matching draws from number 100 on are
    // traced, not just 100 to 179.
    if (!from || g_draw_number < *from || g_traced_draws >= limit) return;
    if (target != 0 && colour0(d.targets) != target) return;
    // The switch text is searched for the key and not the other way round, so it may list several
    // keys. A draw without a fragment shader never matches.
    if (fs_hash && (!d.fragment || fs_hash->find(d.fragment->key) == std::string::npos)) return;
    ++g_traced_draws;
    if (nx::env::present("NX_TRACE_VERTS")) vertex_lines();
    // The glyph switch brings the sampler lines with it.
    const bool samplers =
        nx::env::present("NX_TRACE_SAMPLERS") || nx::env::present("NX_TRACE_GLYPHS");
    std::string textures;
    for (size_t i = 0; i < d.texture_count; ++i) {
        const TraceTexture& t = d.textures[i];
        if (samplers) sampler_line(i, t);
        const Texture* tex = find_texture(t.address);
        textures += trace_format(
            " t%zu=%llx:%llx(%ux%u f%x%s)", i, static_cast<unsigned long long>(t.id),
            static_cast<unsigned long long>(t.address), tex ? tex->width : 0, tex ? tex->height : 0,
            tex ? tex->format : 0, tex && tex->image && tex->image->render_target ? " rt" : "");
    }
    if (nx::env::present("NX_TRACE_VS_BLOCKS")) vertex_block_lines();
    c3_lines();
    if (nx::env::present("NX_TRACE_GLYPHS")) glyph_lines();
    storage_lines();
    constants_lines(d);
    state_lines(d);
    const DrawCounts n = counts_of(d);
    // Written last, so the detail lines of a draw stand above its "draw" line in the log.
    render_log("draw %llu: vs %s fs %s mode %u %s count %d x%d targets %u:%llx depth %llx%s",
               static_cast<unsigned long long>(g_draw_number), key_of(d.vertex), key_of(d.fragment),
               d.mode, d.indexed ? "indexed" : "arrays", n.count, n.instances,
               d.targets ? d.targets->color_count : 0,
               static_cast<unsigned long long>(colour0(d.targets)),
               static_cast<unsigned long long>(d.targets ? d.targets->depth : 0), textures.c_str());
}

} // namespace

void frame_signature_draw(const TraceDraw& draw); // frame_signature.cpp

// Call it before trace_draw and trace_pass_event: neither counts draws itself.
void set_trace_draw_number(uint64_t draw) {
    g_draw_number = draw;
}
uint64_t trace_draw_number() {
    return g_draw_number;
}

// Each byte is xored in and the result multiplied, modulo 2^32. The starting hash is a parameter,
// so a result can be passed back in to continue over a second range; size 0 returns it unchanged.
uint32_t fnv1a32(const void* bytes, size_t size, uint32_t hash) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 0x01000193u;
    return hash;
}

// switch VORELIN_GLYPH_ATLAS [4383061d8]: Hexadecimal address of the glyph atlas texture the glyph
// lines look at.
uint64_t glyph_atlas_address() {
    static const uint64_t address =
        number_switch("VORELIN_GLYPH_ATLAS", 16).value_or(0x4383061d8ull);
    return address;
}

// switch NX_TRACE_PASSES [off]: N: traces pass begins, ends and barriers from the N-th draw on,
// 4,000 lines at most; turns off block-draw batching.
void trace_pass_event(const char* event, const TargetSet& targets, uint32_t a, uint32_t b) {
    static const std::optional<uint64_t> from = number_switch("NX_TRACE_PASSES");
    // Counts events past the start draw, so the first 4,000 are logged and later ones dropped.
    static uint64_t lines = 0;
    if (!from || g_draw_number < *from) return;
    if (++lines > 4000) return;
    const uint64_t c0 = colour0(&targets);
    const Texture* t = c0 ? find_texture(c0) : nullptr;
    // Size, format and level count are 0 when target 0 has no texture; a and b are printed in
    // hexadecimal as given.
    render_log("pass: %s %x %x after draw %llu: %u colours, 0 = %llx (%ux%u f%x L%u l%u view f%x) "
               "depth %llx",
               event, a, b, static_cast<unsigned long long>(g_draw_number), targets.color_count,
               static_cast<unsigned long long>(c0), t ? t->width : 0, t ? t->height : 0,
               t ? t->format : 0, targets.levels[0], targets.layers[0], targets.view_formats[0],
               static_cast<unsigned long long>(targets.depth));
}

// The full trace comes last, so its "draw" line follows the huge and cube lines of the same draw.
void trace_draw(const TraceDraw& draw) {
    huge_draw_line(draw);
    cube_draw_trace(draw);
    frame_signature_draw(draw);
    draw_trace(draw);
}

// Gives the component size in bytes and the component count of an integer vertex format, after
// translation to the Vulkan one: a 16-bit format with three components gives {2, 3}, 6 bytes in
// total. Signed and unsigned share a case because their layout is the same.
IntegerShape integer_attribute_shape(uint32_t nvn_attribute_format) {
    switch (to_vk_vertex_format(nvn_attribute_format)) {
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8_SINT:
        return {1, 1};
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R8G8_SINT:
        return {1, 2};
    case VK_FORMAT_R8G8B8_UINT:
    case VK_FORMAT_R8G8B8_SINT:
        return {1, 3};
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R8G8B8A8_SINT:
        return {1, 4};
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SINT:
        return {2, 1};
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16_SINT:
        return {2, 2};
    case VK_FORMAT_R16G16B16_UINT:
    case VK_FORMAT_R16G16B16_SINT:
        return {2, 3};
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R16G16B16A16_SINT:
        return {2, 4};
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT:
        return {4, 1};
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SINT:
        return {4, 2};
    case VK_FORMAT_R32G32B32_UINT:
    case VK_FORMAT_R32G32B32_SINT:
        return {4, 3};
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT:
        return {4, 4};
    // Float, normalised and packed formats end here with a default-made shape.
    default:
        return {};
    }
}

} // namespace nx::nvn
