/*
 * Turns the material writes gathered for a draw into bound descriptor sets. A descriptor-buffer
 * layout goes to the installed hooks; for any other layout a per-submission cache, unless switched
 * off, hands back an earlier set with the same key or allocates one. Only writes with a
 * destination set reach the single update, after which the existing sets are bound. The cache is
 * one process-wide object without a lock, so the replay must stay its one user at a time.
 * begin_submit_materials has to run before each submission's draws, since it retires the sets of
 * the one before.
 */
#include "nx/nvn/draw/material_sets.h"

#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/texture_handles.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/function_table.h"

#include <atomic>
#include <cstring>

namespace nx::nvn {

namespace {

// A slot is live only while its epoch equals the cache's; otherwise its other fields are
// leftovers. The key records are kept as an index and a count, because records may move when the
// vector grows.
struct SetCacheSlot {
    uint64_t epoch = 0;
    uint64_t hash = 0;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    uint32_t first_record = 0;
    uint32_t record_count = 0;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

struct SetCache {
    uint64_t epoch = 1; // slots start dead at epoch 0
    SetCacheSlot slots[kSetCacheSlots];
    std::vector<SetKeyRecord> records;
    uint32_t inserted = 0;
    std::vector<uint32_t> dynamic_offsets;
    std::vector<VkWriteDescriptorSet> kept;
};

SetCache& cache() {
    static SetCache* const c = [] {
        auto* made = new SetCache;
        made->records.reserve(16384);
        made->dynamic_offsets.reserve(64);
        return made;
    }();
    return *c;
}

// A function-local static is built at the first call, so a hook installed by another file's static
// initializer lands in a constructed object whatever the initialization order.
DescriptorBufferWriters& writers() {
    static DescriptorBufferWriters w;
    return w;
}
const bool hooks_counted =
    nx::census::members("nx/nvn/draw", "set_descriptor_buffer_writers", "DescriptorBufferWriters",
                        writers(), {"write_sets_compact", "write_sets", "print_reuse_stats"});

// The set counters have one writer at a time (the replay, under the Vulkan
// mutex): a plain add, with no locked instruction on the draw's path. The
// printer keeps its own bases and prints differences, so it never writes
// them.
void add_relaxed(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
uint64_t g_empty_base = 0, g_reused_base = 0, g_made_base = 0;

// Texture-handle counters at the last print, so each line shows one present.
uint64_t g_handles_taken_base = 0;
uint64_t g_handles_looked_up_base = 0;

std::atomic<bool> g_skip_line_printed{false};

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Buffer info wins over image info, and a write with neither yields three zero words. Handles go
// in by value, so equality means the same Vulkan objects, not equal contents.
void key_words(const VkWriteDescriptorSet& w, uint64_t (&words)[3]) {
    words[0] = words[1] = words[2] = 0;
    if (w.pBufferInfo) {
        words[0] = reinterpret_cast<uint64_t>(w.pBufferInfo->buffer);
        words[1] = w.pBufferInfo->offset;
        words[2] = w.pBufferInfo->range;
    } else if (w.pImageInfo) {
        words[0] = reinterpret_cast<uint64_t>(w.pImageInfo->imageView);
        words[1] = reinterpret_cast<uint64_t>(w.pImageInfo->sampler);
        words[2] = static_cast<uint64_t>(w.pImageInfo->imageLayout);
    }
}

// The caller must have matched record_count to scratch.size() first, as the length compared comes
// from scratch alone.
bool records_match(const SetCache& c, const SetCacheSlot& slot,
                   const std::vector<SetKeyRecord>& scratch) {
    return std::memcmp(c.records.data() + slot.first_record, scratch.data(),
                       scratch.size() * sizeof(SetKeyRecord)) == 0;
}

// The cached set of set b, or a new one whose writes go to the update.
void resolve_cached_set(MaterialWrites& out, const DescriptorLayoutRecord& layout, uint32_t b) {
    SetCache& c = cache();
    std::vector<SetKeyRecord>& scratch = out.key_scratch;
    scratch.clear();
    const VkDescriptorSetLayout set_layout = layout.set_layouts[b];
    uint64_t h = reinterpret_cast<uint64_t>(set_layout) * kGolden;
    // The key follows the order of the writes: the same bindings listed in another order give
    // another key, which costs a new set.
    for (size_t i = 0; i < out.writes.size(); ++i) {
        if (out.set_indices[i] != b) continue;
        const VkWriteDescriptorSet& w = out.writes[i];
        SetKeyRecord r;
        r.binding = w.dstBinding;
        r.descriptor_type = static_cast<uint32_t>(w.descriptorType);
        key_words(w, r.words);
        // Binding and type share one word: binding 2 with type 6 enters as 0x0000000200000006.
        h = (h ^ ((uint64_t{r.binding} << 32) | r.descriptor_type)) * kFnvPrime;
        for (uint64_t word : r.words) h = (word ^ h ^ (h >> 31)) * kFnvPrime;
        h ^= h >> 31;
        scratch.push_back(r);
    }
    // Cleared before the early return, so a set without writes reads as empty in the bind loop
    // instead of keeping an earlier handle.
    out.sets[b] = VK_NULL_HANDLE;
    if (scratch.empty()) return;
    // The mask needs a power-of-two slot count; with 8192 slots it keeps bits 32 to 44 of the
    // hash.
    uint32_t probe = static_cast<uint32_t>((h >> 32) & (kSetCacheSlots - 1));
    uint32_t probed = 0;
    // A miss ends at the first slot of another epoch, which is the free place for the insert
    // below. Slots are never freed within a submission, so a probe chain has no gaps.
    while (c.slots[probe].epoch == c.epoch && probed < kSetCacheSlots) {
        const SetCacheSlot& s = c.slots[probe];
        if (s.hash == h && s.layout == set_layout && s.record_count == scratch.size() &&
            records_match(c, s, scratch)) {
            out.sets[b] = s.set;
            add_relaxed(descriptor_set_counters().reused, 1);
            return;
        }
        probe = (probe + 1) & (kSetCacheSlots - 1);
        ++probed;
    }
    const VkDescriptorSet set = set_layout ? allocate_descriptor_set(set_layout) : VK_NULL_HANDLE;
    add_relaxed(descriptor_set_counters().made, 1);
    out.sets[b] = set;
    // Writes of a set that was not made keep a null destination: dropped
    // below, and the caller learns of it.
    for (size_t i = 0; i < out.writes.size(); ++i)
        if (out.set_indices[i] == b) out.writes[i].dstSet = set;
    // Stopping at 4096 inserts leaves at least half of the 8192 slots dead, which keeps probe
    // chains short and certain to end. Sets made after that still serve their draw but are not
    // found again.
    if (c.inserted < kSetCacheInsertLimit && set && probed < kSetCacheSlots) {
        SetCacheSlot& s = c.slots[probe];
        s.epoch = c.epoch;
        s.hash = h;
        s.layout = set_layout;
        s.first_record = static_cast<uint32_t>(c.records.size());
        s.record_count = static_cast<uint32_t>(scratch.size());
        s.set = set;
        c.records.insert(c.records.end(), scratch.begin(), scratch.end());
        ++c.inserted;
    }
}

// Sets with writes that have no set after allocation: the draw must not run.
bool sets_missing(const MaterialWrites& out, uint32_t& missing) {
    for (size_t i = 0; i < out.writes.size(); ++i) {
        const uint32_t b = out.set_indices[i];
        if (b < kMaterialSets && !out.sets[b]) {
            missing = b;
            return true;
        }
    }
    return false;
}

} // namespace

// switch NX_SET_CACHE [on]: 0...: descriptor sets are always written fresh, never reused from
// earlier in the submission.
bool descriptor_set_cache_enabled() {
    static const bool on =
        nx::env::on_unless_leading_zero("NX_SET_CACHE") && !draw_slow_has(kDrawSlowEager);
    return on;
}

DescriptorSetCounters& descriptor_set_counters() {
    static DescriptorSetCounters counters;
    return counters;
}

void set_descriptor_buffer_writers(const DescriptorBufferWriters& w) {
    writers() = w;
}

void note_material_draw_skipped(uint32_t set) {
    descriptor_set_counters().skipped_draws.fetch_add(1, std::memory_order_relaxed);
    if (!g_skip_line_printed.exchange(true))
        render_log("nvn: draw skipped: descriptor set %u could not be allocated", set);
}

bool write_and_bind_material_sets(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point,
                                  const DescriptorLayoutRecord* layout) {
    MaterialWrites& out = material_writes();
    // Without a layout there is nowhere to bind, which is a success only when there is nothing to
    // write either.
    if (!layout) return out.writes.empty() && out.compact.empty();
    if (layout->uses_descriptor_buffers()) {
        const DescriptorBufferWriters& w = writers();
        if (out.compact_on) {
            if (w.write_sets_compact)
                w.write_sets_compact(command_buffer, bind_point, layout, out.compact);
        } else if (w.write_sets) {
            w.write_sets(command_buffer, bind_point, layout, out.writes, out.set_indices);
        }
        return true;
    }
    forget_descriptor_buffer_binding(command_buffer);
    SetCache& c = cache();
    const bool cached = descriptor_set_cache_enabled();
    if (cached) {
        // With the cache off this is skipped, so out.sets and each write's dstSet must already be
        // filled when the function is entered.
        for (uint32_t b = 0; b < kMaterialSets; ++b) resolve_cached_set(out, *layout, b);
    }
    uint32_t missing = 0;
    // Checked before the compaction, which drops exactly the writes that show a set is missing.
    const bool failed = sets_missing(out, missing);
    // Writes of sets taken from the cache, and of sets never made, have no
    // destination: they stay out of the update.
    size_t kept = 0;
    // Both lists shrink in step, because set_indices[i] names the set of writes[i]: keeping writes
    // 0 and 2 of three moves entry 2 to place 1 in each.
    for (size_t i = 0; i < out.writes.size(); ++i) {
        if (!out.writes[i].dstSet) continue;
        out.writes[kept] = out.writes[i];
        out.set_indices[kept] = out.set_indices[i];
        ++kept;
    }
    out.writes.resize(kept);
    out.set_indices.resize(kept);
    if (!out.writes.empty())
        vkUpdateDescriptorSets(vk_device(), static_cast<uint32_t>(out.writes.size()),
                               out.writes.data(), 0, nullptr);
    c.dynamic_offsets.clear();
    // The step mask & (mask - 1) clears the lowest bit, so bindings come out in ascending order,
    // the order in which Vulkan assigns dynamic offsets. Mask 0b1010 gives bindings 1 and 3; one
    // without a recorded offset still pushes 0, since the bind needs an offset for each dynamic
    // binding.
    for (uint64_t mask = layout->dynamic_ubo_mask; mask; mask &= mask - 1) {
        const uint32_t binding = static_cast<uint32_t>(__builtin_ctzll(mask));
        c.dynamic_offsets.push_back(
            ((out.dynamic_present >> binding) & 1) ? out.dynamic_offsets[binding] : 0);
    }
    const uint32_t dynamic_count = static_cast<uint32_t>(c.dynamic_offsets.size());
    if (draw_slow_has(kDrawSlowEager)) {
        // One bind of the sets that exist, stopping at the first missing one.
        uint32_t run = 0;
        while (run < kMaterialSets && out.sets[run]) ++run;
        if (run)
            vkCmdBindDescriptorSets(command_buffer, bind_point, layout->layout, 0, run, out.sets,
                                    dynamic_count, c.dynamic_offsets.data());
    } else {
        // Empty sets counted once a draw: an atomic add per set costs more
        // than the rest of a draw that binds nothing.
        uint32_t j = 0, empty = 0;
        while (j < kMaterialSets) {
            if (!out.sets[j]) {
                ++empty;
                ++j;
                continue;
            }
            // Each run of neighbouring sets takes one bind, so an empty set is stepped over and
            // never passed. Dynamic offsets go only with the run that starts at set 0; if set 0 is
            // empty and set 1 exists, the bind starts at 1 with none.
            uint32_t end = j;
            while (end < kMaterialSets && out.sets[end]) ++end;
            vkCmdBindDescriptorSets(command_buffer, bind_point, layout->layout, j, end - j,
                                    out.sets + j, j == 0 ? dynamic_count : 0,
                                    j == 0 ? c.dynamic_offsets.data() : nullptr);
            j = end;
        }
        if (empty) add_relaxed(descriptor_set_counters().empty_sets, empty);
    }
    if (failed) note_material_draw_skipped(missing);
    return !failed;
}

void begin_submit_materials() {
    begin_texture_handle_epoch();
    reset_descriptor_buffer_binding();
    SetCache& c = cache();
    // Raising the epoch kills every slot at once without touching the 8192 entries. The records
    // can be cleared with it, since a dead slot's first_record is never followed.
    ++c.epoch;
    c.inserted = 0;
    c.records.clear();
    begin_submit_buffer_sources();
}

void print_descriptor_set_stats() {
    if (writers().print_reuse_stats) writers().print_reuse_stats();
    DescriptorSetCounters& d = descriptor_set_counters();
    const HandleCacheCounts handles = handle_cache_counts();
    const uint64_t taken = handles.taken - g_handles_taken_base;
    const uint64_t looked_up = handles.looked_up - g_handles_looked_up_base;
    g_handles_taken_base = handles.taken;
    g_handles_looked_up_base = handles.looked_up;
    // Returns the growth since the last print and moves the base up: 500 now over a base of 420
    // gives 80 and leaves 500.
    const auto since_last = [](const std::atomic<uint64_t>& counter, uint64_t& base) {
        const uint64_t now = counter.load(std::memory_order_relaxed);
        const uint64_t n = now - base;
        base = now;
        return n;
    };
    const uint64_t empty = since_last(d.empty_sets, g_empty_base);
    const uint64_t reused = since_last(d.reused, g_reused_base);
    const uint64_t made = since_last(d.made, g_made_base);
    if (taken || looked_up || empty)
        render_log("nvn: texture handles: %llu from the submit's cache, %llu looked up; %llu empty "
                   "descriptor sets skipped",
                   static_cast<unsigned long long>(taken),
                   static_cast<unsigned long long>(looked_up),
                   static_cast<unsigned long long>(empty));
    if (reused || made)
        render_log("nvn: descriptor sets: %llu reused from the submit's cache, %llu made",
                   static_cast<unsigned long long>(reused), static_cast<unsigned long long>(made));
}

} // namespace nx::nvn
