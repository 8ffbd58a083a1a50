/*
 * Finds or builds the bytes behind each buffer binding of a draw and stages them, giving back a
 * buffer, an offset and a range. material_build_for_role picks the build function for a binding's
 * role. Uniform blocks take two steps: resolve_source settles the bytes, the length and the padded
 * size, then stage_source uploads them or a shared block of zeros. Support blocks and driver
 * constants are looked up in small caches first and built in the caller's scratch when a cache is
 * full or not in use. begin_submit_buffer_sources has to run at the start of a submission, since
 * it is what empties those caches.
 */
#include "nx/nvn/draw/buffer_sources.h"

#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"
#include "nx/nvn/draw/fast_path_hooks.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_plans.h"
#include "nx/nvn/draw/material_ranges.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace nx::nvn {

namespace {
// Stored with release and loaded with acquire, so whatever the installing thread wrote before
// setting the hook is visible to the thread that calls it.
std::atomic<SkinPaletteSmoother> g_palette_smoother{nullptr};
// Initialised with the program's other statics; begin_submit_buffer_sources names it so that it
// counts as used.
const bool palette_hook_counted =
    nx::census::hook("nx/nvn/draw", "set_skin_palette_smoother", g_palette_smoother);

// Unset, every palette is uploaded as it is.
const void* smooth_palette(const void* palette, uint64_t size, uint64_t first_key,
                           uint64_t second_key) {
    const SkinPaletteSmoother smooth = g_palette_smoother.load(std::memory_order_acquire);
    return smooth ? smooth(palette, size, first_key, second_key) : palette;
}
} // namespace

// The range handed back is the size asked for, not one rounded up to the alignment.
replay::RangeBinding fresh_alloc(uint64_t size, uint64_t alignment) {
    const UploadAllocation a = upload_alloc(size, alignment);
    return {a.buffer, a.offset, size, a.host};
}

void set_skin_palette_smoother(SkinPaletteSmoother smoother) {
    g_palette_smoother.store(smoother, std::memory_order_release);
}

namespace {

constexpr uint64_t kMaxUniformBytes = 65536;

MaterialBufferBinding binding_of(const replay::RangeBinding& b) {
    return {b.buffer, b.offset, b.range};
}

// Keyed by the bit patterns of the floats, so a match is exact and needs no floating-point
// comparison.
struct SupportEntry {
    uint32_t width_bits, height_bits;
    SupportBuffer block;
};
// The key is the stage key together with a full copy of the stage's storage table; block is the
// snapshot built from them.
struct DriverEntry {
    uint32_t stage_key;
    uint8_t table[256];
    uint8_t block[kBindingSnapshotSize];
};
// The counts, not the vector sizes, say which entries are live: an entry at or past its count is
// old storage waiting to be overwritten.
struct BlockCaches {
    std::vector<SupportEntry> support;
    std::vector<DriverEntry> driver;
    uint32_t support_count = 0, driver_count = 0;
};
// Replay only (serialised); entries keep their storage across submissions.
BlockCaches& caches() {
    // Allocated once and not deleted, so no destructor runs at exit.
    static BlockCaches* const instance = new BlockCaches;
    return *instance;
}

// Plain integers, so the increments rely on the same serialised replay as the caches.
BufferSourceCounts g_counts{};

// Turns the bits back into floats by copying them, which avoids reading an integer through a float
// pointer. The defaults go in first so that they cannot overwrite the viewport values.
void make_support(SupportBuffer& block, uint32_t width_bits, uint32_t height_bits) {
    float width, height;
    std::memcpy(&width, &width_bits, 4);
    std::memcpy(&height, &height_bits, 4);
    default_support_buffer(block);
    set_support_buffer_viewport(block, width, height, false);
}

// The bound range of a uniform-binding table entry, clamped to its pool.
void bound_uniform_range(int32_t stage_index, uint32_t slot, const void*& host, uint64_t& length) {
    // Cleared first, so each early return below leaves an empty range: null and length 0.
    host = nullptr;
    length = 0;
    if (slot >= kUniformSlots || stage_index < 0 || stage_index >= int32_t(kReplayStages)) return;
    const BufferRange& r = replay_state().uniform[stage_index][slot];
    if (!r.address || !r.size) return;
    const HostRange h = gpu_address_to_host_range(r.address);
    if (!h.host) return;
    host = reinterpret_cast<const void*>(h.host);
    // The smallest of three limits wins: a range of 100,000 bytes with 80,000 left in its pool
    // gives 65,536, and with 300 left it gives 300.
    length = std::min({r.size, kMaxUniformBytes, h.bytes_left});
}

// What a binding's description decides about its source. A recipe carries the same facts ready
// made, while direct_flags derives them from the shader's reflection; resolve_source takes either.
struct UniformFlags {
    bool set0_uniform, vertex_c3, rewritten;
    uint32_t extent;
};

UniformFlags direct_flags(const ShaderRecord& shader, const ShaderBinding& b,
                          const UniformExtents* extents) {
    UniformFlags f{};
    const bool reader =
        b.role == BindingKind::uniform_block || b.role == BindingKind::uniform_block_as_storage;
    f.set0_uniform = reader && b.set == 0 && b.descriptor_type == descriptor::uniform_buffer;
    f.vertex_c3 = reader && shader.stage == ShaderStage::vertex && b.cbuf == 3;
    // Bit b of the mask belongs to binding b of set 0, so binding 5 is rewritten when the mask has
    // 0x20 set. The test against 63 must come first, because a shift by 64 or more is undefined.
    f.rewritten = reader && b.set == 0 && b.binding <= 63 && (shader.rewrite_mask >> b.binding) & 1;
    // Stays 0 for bindings outside set 0, past 63 or without an extent table; resolve_source takes
    // 0 as no static extent.
    f.extent = f.set0_uniform && b.binding <= 63 && extents ? (*extents)[b.binding] : 0;
    return f;
}

// Settles everything about a uniform source without uploading it, so the same result can be
// staged, compared with a second one or read back.
void resolve_source(UniformSource& out, const ShaderRecord* shader, int32_t stage_index,
                    uint32_t slot, const UniformFlags& f) {
    out = UniformSource{};
    bound_uniform_range(stage_index, slot, out.bound, out.length);
    const bool extents = uniform_static_extent_enabled();
    const uint32_t x = extents && f.set0_uniform ? f.extent : 0;
    // The search for compute writes is made only when a bound range is shorter than the static
    // extent; in the other cases the short-circuit passes false.
    out.padded = uniform_padded_size(
        f.rewritten, x, out.length,
        out.length && out.length < x &&
            replay::cpu_skinning().range_has_compute_writes(out.bound, out.length));
    // Nothing is bound, so there are no guest bytes to read; such a set-0 block can take its bytes
    // from the shared zero area unless that sharing is switched off.
    out.zero_block = extents && f.set0_uniform && out.length == 0 && !no_dedup_switch();
    // The transform hook may put other bytes in place of the bound ones, but length and padded
    // still describe the bound range, so a replacement has to hold at least length bytes.
    out.bytes = out.bound;
    if (f.vertex_c3 && out.bound)
        out.bytes = fast_paths().vertex_c3_transform(shader, uint32_t(stage_index), slot, out.bound,
                                                     out.length);
}

void stage_source(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                  const UniformSource& source) {
    if (source.zero_block) {
        ++g_counts.zero_blocks;
        // A block of e zeros is read from e to 2e within the area: 256 bytes come from offsets 256
        // to 511, and 65,536 bytes end exactly at its 128 KiB. A larger padded size would run past
        // the end.
        const UploadAllocation a =
            upload_guest_range(reinterpret_cast<uintptr_t>(shared_zero_area() + source.padded),
                               source.padded, source.padded, 256);
        out = {a.buffer, a.offset, source.padded};
        return;
    }
    // The last argument is true only when the bytes are still the bound range's own, and false
    // once the transform hook has replaced them or when nothing is bound.
    out = binding_of(
        fast_paths().stage_uniform_bytes(command_buffer, source.bytes, source.length, source.padded,
                                         false, source.bytes == source.bound && source.bound));
}

} // namespace

const uint8_t* shared_zero_area() {
    // The empty parentheses zero the array; it is made on first use and kept for the life of the
    // program.
    static const uint8_t* const zeros = new uint8_t[kSharedZeroBytes]();
    return zeros;
}

// A linear search over at most 32 entries. The pointer leads into a vector that a later miss may
// grow and move, so use it before asking for another size.
const SupportBuffer* support_buffer_block(uint32_t width_bits, uint32_t height_bits) {
    BlockCaches& c = caches();
    for (uint32_t i = 0; i < c.support_count; ++i)
        if (c.support[i].width_bits == width_bits && c.support[i].height_bits == height_bits)
            return &c.support[i].block;
    if (c.support_count >= kBlockCacheEntries) return nullptr;
    // Grows only when no old entry is left at this index; otherwise the storage of an earlier
    // submission is written over.
    if (c.support.size() <= c.support_count) c.support.emplace_back();
    SupportEntry& e = c.support[c.support_count++];
    e.width_bits = width_bits;
    e.height_bits = height_bits;
    make_support(e.block, width_bits, height_bits);
    return &e.block;
}

const uint8_t* driver_constants_block(const ShaderRecord& shader, int32_t stage_index) {
    if (shader.stage == ShaderStage::compute || stage_index < 0 ||
        stage_index >= int32_t(kReplayStages))
        return nullptr;
    // Separates fragment shaders from the other graphics stages; two non-fragment stages whose
    // tables are equal share one block.
    const uint32_t key = shader.stage == ShaderStage::fragment ? 4 : 0;
    const auto* table = reinterpret_cast<const uint8_t*>(replay_state().storage[stage_index]);
    // Keeps the 256 bytes compared and copied below equal to one stage's whole storage table.
    static_assert(sizeof(replay_state().storage[0]) == 256);
    BlockCaches& c = caches();
    // The table is matched by content, because the same table address holds other bindings after a
    // rebind.
    for (uint32_t i = 0; i < c.driver_count; ++i)
        if (c.driver[i].stage_key == key && std::memcmp(c.driver[i].table, table, 256) == 0)
            return c.driver[i].block;
    if (c.driver_count >= kBlockCacheEntries) return nullptr;
    if (c.driver.size() <= c.driver_count) c.driver.resize(c.driver_count + 1);
    DriverEntry& e = c.driver[c.driver_count++];
    e.stage_key = key;
    // The key is a copy, since the live table changes as later bindings are made and could not be
    // compared with itself.
    std::memcpy(e.table, table, 256);
    snapshot_buffer_bindings(e.block, static_cast<uint32_t>(shader.stage),
                             static_cast<uint32_t>(stage_index));
    return e.block;
}

void begin_submit_buffer_sources() {
    (void)palette_hook_counted;
    // Setting the counts to 0 hides the entries without freeing them; the next misses overwrite
    // them from index 0 up.
    caches().support_count = 0;
    caches().driver_count = 0;
}

// A cached block is uploaded from its cache entry; otherwise the block is built in the scratch and
// staged from there. A full cache therefore costs speed, not correctness.
void build_support_buffer_binding(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                                  const MaterialRecipe&, MaterialBuildScratch& scratch) {
    if (scratch.use_caches)
        if (const SupportBuffer* block =
                support_buffer_block(scratch.width_bits, scratch.height_bits)) {
            ++g_counts.support_cached;
            const UploadAllocation a = upload_guest_range(reinterpret_cast<uintptr_t>(block),
                                                          sizeof *block, sizeof *block, 256);
            out = {a.buffer, a.offset, sizeof *block};
            return;
        }
    ++g_counts.support_fresh;
    // Several fresh support bindings of one scratch share a single build. The width and height
    // must not change while built is set, or the old block would be staged.
    if (!scratch.built) {
        make_support(scratch.support, scratch.width_bits, scratch.height_bits);
        scratch.built = 1;
    }
    out = binding_of(fast_paths().stage_uniform_bytes(command_buffer, &scratch.support,
                                                      sizeof scratch.support, 16, false, false));
}

void build_driver_constants_binding(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                                    const MaterialRecipe& recipe, MaterialBuildScratch& scratch) {
    if (scratch.use_caches && recipe.shader)
        if (const uint8_t* block = driver_constants_block(*recipe.shader, recipe.stage_index)) {
            ++g_counts.driver_cached;
            const UploadAllocation a =
                upload_guest_range(reinterpret_cast<uintptr_t>(block), kBindingSnapshotSize,
                                   kBindingSnapshotSize, 256);
            out = {a.buffer, a.offset, kBindingSnapshotSize};
            return;
        }
    ++g_counts.driver_fresh;
    // Taken anew on each uncached call, unlike the support block, because the storage table may
    // have changed since the previous one. A recipe without a shader passes stage 0.
    snapshot_buffer_bindings(scratch.driver_constants,
                             recipe.shader ? static_cast<uint32_t>(recipe.shader->stage) : 0,
                             static_cast<uint32_t>(recipe.stage_index));
    out = binding_of(fast_paths().stage_uniform_bytes(command_buffer, scratch.driver_constants,
                                                      kBindingSnapshotSize, 16, false, false));
}

void build_constant_data_binding(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                                 const MaterialRecipe& recipe, MaterialBuildScratch&) {
    const std::vector<uint8_t>* data = recipe.shader ? &recipe.shader->constant_data : nullptr;
    const uint64_t length = data ? data->size() : 0;
    // Rounds up to a multiple of 16 and to 16 at least: 0 bytes give 16, 16 give 16 and 20 give
    // 32. An empty block thus still has a range that can be bound.
    const uint64_t padded = std::max<uint64_t>(16, (length + 15) & ~uint64_t{15});
    out = binding_of(replay::cpu_skinning().bind_buffer_range(
        command_buffer, length ? data->data() : nullptr, length, padded, 256));
    // The descriptor covers the padded size, whatever range the call returned.
    out.range = padded;
}

void build_storage_slot_binding(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                                const MaterialRecipe& recipe, MaterialBuildScratch&) {
    // The write policy of the linker: only a compute shader's bindings are
    // written back, so every vertex or fragment storage binding is one the
    // GPU may write behind the skinning's back.
    const StorageSlotSource s = storage_slot_source(recipe);
    const bool compute = recipe.shader && recipe.shader->stage == ShaderStage::compute;
    if (!s.written && !compute) replay::cpu_skinning().note_graphics_storage_write(s.host, s.size);
    const void* source = s.host;
    // Replacement is tried only on sources the shader does not write, since writes into
    // substituted bytes would miss the bound memory. Each step takes the result of the one before,
    // so their order matters.
    if (!s.written && recipe.special_key) {
        const ReplayState& state = replay_state();
        source = smooth_palette(source, s.size, state.storage[5][1].address,
                                state.storage[5][0].address);
        source = replay::cpu_skinning().substitute_known_uniforms_4160_1792(source, s.size,
                                                                            recipe.shader);
        source =
            replay::cpu_skinning().substitute_known_uniforms_192(source, s.size, recipe.shader);
        source = replay::cpu_skinning().substitute_known_uniforms_1280_960(source, s.size,
                                                                           recipe.shader);
    }
    // The comparison with s.host is true only if no step above replaced the source; substituted
    // bytes must not pass for the binding's own memory.
    out = binding_of(fast_paths().stage_uniform_bytes(command_buffer, source, s.size, 65536,
                                                      s.written, source == s.host && source));
}

// Resolves through the recipe. In mode 2 it resolves again straight from the reflected binding and
// demands that both agree.
void resolve_uniform_source(UniformSource& out, const MaterialRecipe& recipe) {
    const UniformFlags f{recipe.set0_uniform != 0, recipe.vertex_c3 != 0, recipe.rewritten != 0,
                         recipe.static_extent};
    resolve_source(out, recipe.shader, recipe.stage_index, recipe.slot, f);
    if (material_plans_mode() != 2 || !recipe.shader || !recipe.binding) return;
    const ShaderBinding& b = *recipe.binding;
    const UniformFlags d = direct_flags(*recipe.shader, b, uniform_static_extent(*recipe.shader));
    UniformSource direct;
    resolve_source(direct, recipe.shader, stage_index_of(recipe.shader->stage),
                   b.slot < 0 ? kNoSlot : uint32_t(b.slot), d);
    // The bound pointers have to be equal, but the final bytes are compared by content, because
    // two runs of the transform hook may return different addresses. Length 0 skips the
    // comparison, as there may be no bytes to read.
    const bool same = direct.bound == out.bound && direct.length == out.length &&
                      direct.padded == out.padded && d.set0_uniform == f.set0_uniform &&
                      d.vertex_c3 == f.vertex_c3 &&
                      (!out.length || std::memcmp(direct.bytes, out.bytes, out.length) == 0);
    if (!same) fatal_graphics_error("Native uniform source/bytes/padding differ from legacy");
    ++g_counts.uniform_comparisons;
}

void build_uniform_block_binding(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                                 const MaterialRecipe& recipe, MaterialBuildScratch&) {
    // The direct route needs both the shader and the reflected binding, so a recipe lacking either
    // is resolved through its own fields even in mode 0.
    if (material_plans_mode() != 0 || !recipe.shader || !recipe.binding) {
        UniformSource source;
        resolve_uniform_source(source, recipe);
        stage_source(out, command_buffer, source);
        return;
    }
    stage_uniform_block(out, command_buffer, *recipe.shader, *recipe.binding, recipe.stage_index,
                        uniform_static_extent(*recipe.shader));
}

// Takes its flags from reflection and goes through the same resolve and stage steps as a recipe,
// so both routes treat padding and zero blocks alike.
void stage_uniform_block(MaterialBufferBinding& out, VkCommandBuffer command_buffer,
                         const ShaderRecord& shader, const ShaderBinding& binding,
                         int32_t stage_index, const UniformExtents* extents) {
    UniformSource source;
    resolve_source(source, &shader, stage_index,
                   binding.slot < 0 ? kNoSlot : uint32_t(binding.slot),
                   direct_flags(shader, binding, extents));
    stage_source(out, command_buffer, source);
}

void build_zero_binding(MaterialBufferBinding& out, VkCommandBuffer, const MaterialRecipe&,
                        MaterialBuildScratch&) {
    const UploadAllocation a = upload_alloc(4096, 256);
    // Cleared explicitly, since a fresh allocation may still hold the bytes of earlier uploads.
    if (a.host) std::memset(a.host, 0, 4096);
    out = {a.buffer, a.offset, 4096};
}

MaterialBuild material_build_for_role(BindingKind role) {
    switch (role) {
    case BindingKind::support_buffer:
        return &build_support_buffer_binding;
    case BindingKind::driver_constants:
        return &build_driver_constants_binding;
    case BindingKind::constant_data:
        return &build_constant_data_binding;
    case BindingKind::uniform_block:
    case BindingKind::uniform_block_as_storage:
        return &build_uniform_block_binding;
    case BindingKind::storage_buffer:
        return &build_storage_slot_binding;
    // Any role without a build of its own gets 4096 zeros, so the returned function pointer is not
    // null.
    default:
        return &build_zero_binding;
    }
}

BufferRange recipe_uniform_range(const MaterialRecipe& recipe) {
    // The stage index is signed, so a negative one has to be refused before it is used as an array
    // index.
    if (recipe.slot >= kUniformSlots || recipe.stage_index < 0 ||
        recipe.stage_index >= int32_t(kReplayStages))
        return {};
    return replay_state().uniform[recipe.stage_index][recipe.slot];
}

bool recipe_uniform_bytes64(const MaterialRecipe& recipe, uint8_t out[64]) {
    if (material_plans_mode() == 0 && recipe.shader && recipe.binding)
        return fast_paths().read_uniform_block_for_draw(recipe.shader, *recipe.binding,
                                                        uint32_t(recipe.stage_index), out);
    UniformSource source;
    resolve_uniform_source(source, recipe);
    // Tests the bound length, not the padded one: a 48-byte range padded to 64 is refused. The
    // copy then takes the bytes after any shortcut.
    if (source.length != 64 || !source.bytes) return false;
    std::memcpy(out, source.bytes, 64);
    return true;
}

bool read_draw_transform(const std::vector<const ShaderRecord*>& stages, int32_t stage_index,
                         uint32_t set, uint32_t binding, uint8_t out[64]) {
    const ShaderRecord* shader = nullptr;
    // There is no break, so when several shaders share a stage index the last one wins; the
    // binding search below works the same way.
    for (const ShaderRecord* s : stages)
        if (s && stage_index_of(s->stage) == stage_index) shader = s;
    if (!shader) return false;
    const ShaderBinding* reflected = nullptr;
    for (const ShaderBinding& b : shader->reflection.bindings)
        if (b.set == set && b.binding == binding &&
            (b.role == BindingKind::uniform_block ||
             b.role == BindingKind::uniform_block_as_storage))
            reflected = &b;
    if (!reflected) return false;
    const MaterialRecipe recipe = make_material_recipe_for_shader(*shader, *reflected);
    // A transform that a dispatch of this submission writes is not known
    // until that dispatch has run on the GPU.
    const BufferRange bound = recipe_uniform_range(recipe);
    // At most the first 64 bytes are looked at, so a dispatch writing further along a larger range
    // does not matter here. An unbound slot ends in the null test below.
    const HostBytes host = clamped_host_range(bound.address, bound.size < 64 ? bound.size : 64);
    if (!host.host || replay::cpu_skinning().range_has_compute_writes(host.host, host.size))
        return false;
    return recipe_uniform_bytes64(recipe, out);
}

namespace {
std::atomic<uint64_t> g_generic_bypass{0};
// Each thread reads the switch once for itself, so later calls need no synchronisation.
thread_local int8_t t_translation_qa = -1; // -1 unread
} // namespace

void qa_count_generic_bypass() {
    if (t_translation_qa < 0)
        t_translation_qa = nx::env::on_when_exactly_one("VORELIN_C02_TRANSLATION_QA") ? 1 : 0;
    if (!t_translation_qa) return;
    // fetch_add returns the count before the addition, hence the 1. Lines appear at 1, 10,000,
    // 20,000 and so on.
    const uint64_t n = g_generic_bypass.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 10000 == 0)
        render_log("C02 C3 %s: %llu", "generic-bypass", static_cast<unsigned long long>(n));
}

uint64_t qa_generic_bypass_count() {
    return g_generic_bypass.load(std::memory_order_relaxed);
}

// Returns a copy, so a caller's snapshot does not move while replay goes on counting.
BufferSourceCounts buffer_source_counts() {
    return g_counts;
}

} // namespace nx::nvn
