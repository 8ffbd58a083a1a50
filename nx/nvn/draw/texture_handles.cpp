/*
 * Turns a packed handle into a texture object, sampler values and a view, as the two descriptor
 * pools stood at the thread's replay mark. The cached path probes an epoch-tagged hash table; on a
 * miss fill_entry takes the registry lock, reads the slots from the published pool versions or
 * from pool history and the current maps, then picks the texture or its snapshot. The direct path
 * does the history lookup alone and leaves the table untouched. The table is one process-wide
 * object without a lock of its own, while pool and texture lookups need the registry lock held
 * shared.
 */
#include "nx/nvn/draw/texture_handles.h"

#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/pool_lookup.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resources_switches.h"
#include "nx/nvn/resources/texture.h"

#include <cstdio>
#include <cstring>

namespace nx::nvn {

namespace {

struct HandleCache {
    HandleCacheEntry entries[kHandleCacheEntries];
    // Starts above the 0 of a default entry, so a new table holds nothing live. Adding one empties
    // the table without touching its 2,048 entries.
    uint64_t epoch = 1;
    uint64_t mark_seen = 0;
    // Fills since the epoch began; the cap on it keeps free slots in the table, which the probe
    // loop needs to end.
    uint32_t filled = 0;
    HandleCacheCounts counts{};
};

// Only the replaying thread touches it (replay is serialised).
HandleCache& cache() {
    // Allocated once and not deleted, so no destructor runs on the entries at process exit.
    static HandleCache* const instance = new HandleCache;
    return *instance;
}

uint64_t thread_mark() {
    return object_thread_state().replay_mark;
}

uint32_t cache_slot(uint64_t texture_pool, uint64_t handle, uint64_t sampler_pool) {
    // The + 1 lets handle 0 still contribute to the hash. With both pools 0 and handle 0, h is
    // 0x9e3779b97f4a7c15, the shift leaves 0x9e3779 and the mask gives slot 0x779, or 1913. The
    // mask works only while the entry count is a power of two.
    const uint64_t h = (texture_pool * 0xc2b2ae3d27d4eb4full) ^
                       ((handle + 1) * 0x9e3779b97f4a7c15ull) ^
                       (sampler_pool * 0x165667b19e3779f9ull);
    return static_cast<uint32_t>(h >> 40) & (kHandleCacheEntries - 1);
}

// The rest of this file runs with the registry's lock held shared.
DescriptorPool* pool_at(uint64_t address, uint64_t mark) {
    if (!address) return nullptr;
    // The cast yields null when the object at the address is of another kind, so callers test one
    // pointer for both "absent" and "not a pool".
    return dynamic_cast<DescriptorPool*>(lookup_object_at_mark(address, mark));
}

Texture* texture_at(uint64_t address, uint64_t mark) {
    if (!address) return nullptr;
    return dynamic_cast<Texture*>(lookup_object_at_mark(address, mark));
}

// Reads the pool's maps as they are now, not as of a mark. The three maps are searched
// independently, so an id may have a view or a copy key without a texture; whatever is not found
// keeps its default.
native_pools::TextureSlot current_slot(const DescriptorPool& pool, uint32_t id) {
    native_pools::TextureSlot slot;
    if (const auto it = pool.registered_textures.find(id); it != pool.registered_textures.end()) {
        slot.has_texture = 1;
        slot.texture_key = it->second;
    }
    if (const auto it = pool.slot_copies.find(id); it != pool.slot_copies.end())
        slot.copy_key = it->second;
    if (const auto it = pool.views.find(id); it != pool.views.end()) {
        slot.has_view = 1;
        slot.base_level = it->second.base_level;
        slot.level_count = it->second.level_count;
        slot.min_layer = it->second.min_layer;
        slot.layer_count = it->second.layer_count;
        slot.swizzle = it->second.swizzle;
        slot.format = it->second.format;
    }
    return slot;
}

struct DirectSlot {
    native_pools::TextureSlot slot{};
    bool has_sampler = false;
    SamplerValues values{};
};

// The slots as the pools' history and maps give them; false without a
// texture pool.
bool direct_slot(uint64_t texture_pool, uint32_t texture_id, uint64_t sampler_pool,
                 uint32_t sampler_id, uint64_t mark, DirectSlot& out) {
    const DescriptorPool* textures = pool_at(texture_pool, mark);
    TextureSlot old{};
    // History wins over the current maps, except that a record whose first byte is 0 counts only
    // when mark_empty_old() says so; otherwise the slot's present contents are used.
    if (texture_pool_slot_at_mark(texture_pool, texture_id, mark, old) &&
        (old.bytes[0] != 0 || mark_empty_old()))
        std::memcpy(&out.slot, old.bytes, sizeof out.slot);
    else if (textures)
        out.slot = current_slot(*textures, texture_id);
    SamplerSlot sampler{};
    // A history record with extra equal to 0 is passed over in favour of the current sampler map.
    // If neither has the sampler, has_sampler stays false and the values stay at their defaults.
    if (sampler_pool_slot_at_mark(sampler_pool, sampler_id, mark, sampler) && sampler.extra) {
        std::memcpy(&out.values, sampler.bytes, sizeof out.values);
        out.has_sampler = true;
    } else if (const DescriptorPool* samplers = pool_at(sampler_pool, mark)) {
        if (const auto it = samplers->samplers.find(sampler_id); it != samplers->samplers.end()) {
            std::memcpy(&out.values, it->second.data(), sizeof out.values);
            out.has_sampler = true;
        }
    }
    // Reports only that the pool object exists at the mark, not that a slot was found in it.
    return textures != nullptr;
}

// The slot's texture or its snapshot: the snapshot keeps the description
// the slot was registered with, which the guest may have changed since.
uint64_t snapshot_rule(const native_pools::TextureSlot& slot, uint64_t mark) {
    const uint64_t t = slot.has_texture ? slot.texture_key : 0;
    const uint64_t s = slot.copy_key;
    // Without a copy key, or with one that no longer leads to a texture, the registered key is the
    // only answer left. A live snapshot whose registered texture is missing wins outright.
    if (!s) return t;
    const Texture* snapshot = texture_at(s, mark);
    if (!snapshot) return t;
    const Texture* current = texture_at(t, mark);
    if (!current) return s;
    // Example: the texture is now 256x256, the snapshot 128x128, with address, target and format
    // equal. With the shape switch on the snapshot is chosen; with it off the current texture is,
    // since size is not compared below.
    if (snapshot_shape_switch() &&
        (current->host_address != snapshot->host_address || current->width != snapshot->width ||
         current->height != snapshot->height || current->depth != snapshot->depth ||
         current->levels != snapshot->levels))
        return s;
    // A changed target or format selects the snapshot under either switch setting; the memory
    // switch only adds a moved host address as a reason.
    const bool kind = current->target != snapshot->target || current->format != snapshot->format;
    if (snapshot_memory_switch() ? kind || current->host_address != snapshot->host_address : kind)
        return s;
    return t;
}

PoolView view_of(const native_pools::TextureSlot& slot) {
    // Positional initialiser: its order must follow the member order of PoolView.
    return {slot.base_level,  slot.level_count, slot.min_layer,
            slot.layer_count, slot.swizzle,     slot.format};
}

std::string describe_locked(uint64_t texture, uint64_t mark) {
    const Texture* t = texture_at(texture, mark);
    char text[96];
    // Prints only the low 20 bits of the address, so 0x12345678 shows as 45678. Longer text would
    // be cut at the buffer's end, not overrun it.
    std::snprintf(text, sizeof text, "%llx(%ux%u f%x m%llx)",
                  static_cast<unsigned long long>(texture & 0xFFFFF), t ? t->width : 0,
                  t ? t->height : 0, t ? t->format : 0,
                  static_cast<unsigned long long>(t ? t->host_address : 0));
    return text;
}

// Expects the entry's handle and both pool addresses to be set already, and the rest to be at
// defaults. Handle 0x300005 splits into texture id 5 and sampler id 3. Mode 0 reads history and
// maps only; any other mode asks the published versions first and falls back when they do not
// admit the lookup.
void fill_entry(HandleCacheEntry& e, uint64_t mark) {
    uint32_t sampler_id = 0;
    const uint32_t texture_id = split_texture_handle(e.handle, sampler_id);
    const int mode = pool_publisher_mode();
    SharedRegistryLock lock;
    native_pools::TextureSlot slot{};
    if (mode != 0) {
        std::shared_ptr<const native_pools::SamplerPlan> plan;
        const bool admitted = published_pool_lookup(
            e.texture_pool, pool_at(e.texture_pool, mark), texture_id, e.sampler_pool,
            pool_at(e.sampler_pool, mark), sampler_id, mark, slot, plan);
        DirectSlot direct;
        // Mode 2 does the direct lookup even after an admitted one, so that the two answers can be
        // compared; the published answer is still the one stored.
        if (!admitted || mode == 2)
            direct_slot(e.texture_pool, texture_id, e.sampler_pool, sampler_id, mark, direct);
        if (admitted && mode == 2)
            verify_pool_publication(slot, direct.slot, plan.get(), direct.has_sampler,
                                    reinterpret_cast<const uint8_t*>(&direct.values));
        if (admitted) {
            if (plan) {
                // The values are copied before the plan is moved into the entry, because the move
                // leaves the local pointer empty.
                e.sampler_values = plan->values;
                e.has_sampler = 1;
                e.sampler_plan = std::move(plan);
            }
        } else {
            slot = direct.slot;
            e.sampler_values = direct.values;
            e.has_sampler = direct.has_sampler ? 1 : 0;
        }
    } else {
        DirectSlot direct;
        direct_slot(e.texture_pool, texture_id, e.sampler_pool, sampler_id, mark, direct);
        slot = direct.slot;
        e.sampler_values = direct.values;
        e.has_sampler = direct.has_sampler ? 1 : 0;
    }
    // Runs while the registry lock is still held, as both candidate textures are looked up again
    // here.
    e.texture = snapshot_rule(slot, mark);
    if (slot.has_view) {
        e.has_view = 1;
        e.view = view_of(slot);
    }
    e.texture_object = texture_at(e.texture, mark);
}

} // namespace

void begin_texture_handle_epoch() {
    HandleCache& c = cache();
    ++c.epoch;
    ++c.counts.epochs;
    c.filled = 0;
}

HandleCacheEntry* cached_texture_handle(uint64_t handle) {
    const ReplayState& state = replay_state();
    return cached_texture_handle(handle, state.texture_pool, state.sampler_pool);
}

HandleCacheEntry* cached_texture_handle(uint64_t handle, uint64_t texture_pool,
                                        uint64_t sampler_pool) {
    const uint64_t mark = thread_mark();
    if (mark == 0 || draw_slow_has(kDrawSlowHandles)) return nullptr;
    HandleCache& c = cache();
    // Entries hold answers for one mark, so another mark drops them all. The fill limit is tested
    // before the probe, so an epoch reaches at most 1,025 fills, and the call after that starts
    // afresh even for a handle already cached.
    if (mark != c.mark_seen || c.filled > kHandleCacheFillsPerEpoch) {
        begin_texture_handle_epoch();
        c.mark_seen = mark;
    }
    uint32_t i = cache_slot(texture_pool, handle, sampler_pool);
    // Linear probing that stops at the first stale entry. At most 1,025 of the 2,048 slots are
    // live, so one is always found. Single entries are never removed within an epoch, which would
    // break the probe chains.
    while (c.entries[i].epoch == c.epoch) {
        HandleCacheEntry& e = c.entries[i];
        if (e.handle == handle && e.texture_pool == texture_pool &&
            e.sampler_pool == sampler_pool) {
            ++c.counts.taken;
            // In mode 2 each hit on an entry with a plan checks that its copied values still equal
            // the plan's, and verifies the plan for each sampler variant already created.
            if (pool_publisher_mode() == 2 && e.sampler_plan) {
                if (std::memcmp(&e.sampler_values, &e.sampler_plan->values,
                                sizeof e.sampler_values) != 0)
                    fatal_graphics_error("Published sampler first-observation cache changed");
                for (uint32_t variant = 0; variant < 2; ++variant)
                    if (e.samplers[variant] != VK_NULL_HANDLE)
                        verify_sampler_plan(*e.sampler_plan, variant);
                publisher_lookup_counts().compared.fetch_add(1, std::memory_order_relaxed);
            }
            return &e;
        }
        i = (i + 1) & (kHandleCacheEntries - 1);
    }
    HandleCacheEntry& e = c.entries[i];
    // Resetting first releases the previous plan and clears both sampler handles, so nothing from
    // a stale entry shows through fields that fill_entry leaves alone.
    e = HandleCacheEntry{};
    e.epoch = c.epoch;
    e.handle = handle;
    e.texture_pool = texture_pool;
    e.sampler_pool = sampler_pool;
    fill_entry(e, mark);
    ++c.filled;
    ++c.counts.looked_up;
    return &e;
}

Texture* resolve_texture_handle_direct(uint64_t handle, DirectTextureAnswer& out) {
    const ReplayState& state = replay_state();
    return resolve_texture_handle_direct(handle, state.texture_pool, state.sampler_pool, out);
}

Texture* resolve_texture_handle_direct(uint64_t handle, uint64_t texture_pool,
                                       uint64_t sampler_pool, DirectTextureAnswer& out) {
    out = DirectTextureAnswer{};
    uint32_t sampler_id = 0;
    const uint32_t texture_id = split_texture_handle(handle, sampler_id);
    const uint64_t mark = thread_mark();
    SharedRegistryLock lock;
    DirectSlot direct;
    const bool pool = direct_slot(texture_pool, texture_id, sampler_pool, sampler_id, mark, direct);
    // Sampler and view are handed out before the pool check, so they can be set even when the
    // result is null.
    out.sampler_values = direct.values;
    out.has_sampler = direct.has_sampler;
    if (direct.slot.has_view) {
        out.has_view = true;
        out.view = view_of(direct.slot);
    }
    if (!pool) return nullptr;
    out.texture = snapshot_rule(direct.slot, mark);
    out.texture_object = texture_at(out.texture, mark);
    return out.texture_object;
}

Texture* resolve_texture_id(uint64_t handle, DirectTextureAnswer& out) {
    if (const HandleCacheEntry* e = cached_texture_handle(handle)) {
        out = DirectTextureAnswer{};
        out.texture = e->texture;
        out.texture_object = e->texture_object;
        // Without a sampler the values stay at the defaults just assigned, and has_sampler tells
        // the caller to ignore them.
        if (e->has_sampler) out.sampler_values = e->sampler_values;
        out.has_sampler = e->has_sampler != 0;
        out.view = e->view;
        out.has_view = e->has_view != 0;
        return e->texture_object;
    }
    return resolve_texture_handle_direct(handle, out);
}

std::string describe_texture_object(uint64_t texture, const SharedRegistryLock&) {
    return describe_locked(texture, thread_mark());
}

std::string describe_pool_entry(uint64_t handle) {
    return describe_pool_entry(handle, replay_state().texture_pool);
}

std::string describe_pool_entry(uint64_t handle, uint64_t texture_pool) {
    const uint64_t mark = thread_mark();
    const uint32_t id = static_cast<uint32_t>(handle & 0xFFFFF);
    // Taken once for the whole text; describe_texture_object receives it as proof that it is held
    // and does not lock again.
    SharedRegistryLock lock;
    const DescriptorPool* pool = pool_at(texture_pool, mark);
    if (!pool) return "no pool";
    char head[96];
    std::snprintf(head, sizeof head, "{id %x mark %llu now %llu: ", id,
                  static_cast<unsigned long long>(mark),
                  static_cast<unsigned long long>(current_mark()));
    std::string text = head;
    TextureSlot old{};
    // The part for the mark appears only when history has a record; the current part always
    // follows, so both states can be compared in one line.
    if (texture_pool_slot_at_mark(texture_pool, id, mark, old)) {
        native_pools::TextureSlot slot;
        std::memcpy(&slot, old.bytes, sizeof slot);
        text += "at mark ";
        text += slot.has_texture ? describe_texture_object(slot.texture_key, lock) : "empty";
        text += " snap " + describe_texture_object(slot.copy_key, lock) + "; ";
    }
    const auto registered = pool->registered_textures.find(id);
    const auto copy = pool->slot_copies.find(id);
    text += "current ";
    text += registered != pool->registered_textures.end()
                ? describe_texture_object(registered->second, lock)
                : "none";
    text += " snap ";
    text += copy != pool->slot_copies.end() ? describe_texture_object(copy->second, lock) : "none";
    return text + "}";
}

// Returns a copy. The counts run on across epochs, and epochs includes those forced by the fill
// limit.
HandleCacheCounts handle_cache_counts() {
    return cache().counts;
}

} // namespace nx::nvn
