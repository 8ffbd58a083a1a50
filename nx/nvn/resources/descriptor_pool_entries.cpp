// Registered from static objects: linked whole, never from a static library.
#include "nx/nvn/resources/descriptor_pool_entries.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/pool_publication.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/sampler.h"
#include "nx/nvn/resources/texture_view.h"
#include "nx/nvn/resources/textures.h"

#include <atomic>
#include <cstring>
#include <memory>

namespace nx::nvn {
namespace {

// Number given to the next slot copy. It only counts up, so the number of a retired copy is not
// handed out again while the object history may still refer to its key.
std::atomic<uint64_t> g_slot_copies{0};

// Only the variable's presence counts, not its value. The static is set at the first call, so
// changing the environment later has no effect.
bool log_sampler_states() {
    static const bool on = nx::env::present("NX_NVN_STATES");
    return on;
}

// Joins what the pool's three maps say about one slot into a single value; a map without the slot
// leaves its fields at their defaults. `had` reports a registered texture only, so a slot with
// just a view still gives false. TexturePoolRegister calls this before and after its edits to get
// the old and the new state.
native_pools::TextureSlot slot_content(const DescriptorPool& pool, uint32_t slot, bool& had) {
    native_pools::TextureSlot content;
    had = false;
    if (const auto it = pool.registered_textures.find(slot); it != pool.registered_textures.end()) {
        content.has_texture = 1;
        content.texture_key = it->second;
        had = true;
    }
    if (const auto it = pool.slot_copies.find(slot); it != pool.slot_copies.end())
        content.copy_key = it->second;
    if (const auto it = pool.views.find(slot); it != pool.views.end()) {
        content.has_view = 1;
        content.base_level = it->second.base_level;
        content.level_count = it->second.level_count;
        content.min_layer = it->second.min_layer;
        content.layer_count = it->second.layer_count;
        content.swizzle = it->second.swizzle;
        content.format = it->second.format;
    }
    return content;
}

// Reads the map directly, so the caller must hold the registry lock. A key that belongs to an
// object of another type gives null, just like a missing key.
Texture* registry_texture(uint64_t key) {
    ObjectMap& map = object_registry();
    const auto it = map.find(key);
    return it == map.end() ? nullptr : dynamic_cast<Texture*>(it->second.get());
}

// A private copy of the texture's description for one slot: the slot keeps
// what was registered even when the game re-initialises the texture later.
std::unique_ptr<Texture> slot_copy_of(const Texture& t) {
    auto copy = std::make_unique<Texture>();
    copy->target = t.target;
    copy->format = t.format;
    copy->flags = t.flags;
    copy->levels = t.levels;
    copy->samples = t.samples;
    copy->depth_stencil_mode = t.depth_stencil_mode;
    copy->width = t.width;
    copy->height = t.height;
    copy->depth = t.depth;
    copy->stride = t.stride;
    copy->memory_pool = t.memory_pool;
    copy->memory_offset = t.memory_offset;
    copy->storage_size = t.storage_size;
    copy->host_address = t.host_address;
    copy->gpu_address = t.gpu_address;
    copy->block_height = t.block_height;
    std::memcpy(copy->swizzle, t.swizzle, 4);
    // An atomic member cannot be copied by assignment, so its value goes across by load and store.
    // The new object is not yet visible to other threads, so its store needs no ordering.
    copy->view_swizzle.store(t.view_swizzle.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
    return copy;
}

// The address is used directly as a host pointer and zero means the caller wants no answer.
// Copying by memcpy puts no alignment demand on the address.
void write_u32(uint64_t address, uint32_t value) {
    if (address) std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, 4);
}

void write_float(uint64_t address, float value) {
    if (address) std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, 4);
}

// A slot copy leaves the registry, recorded first so that replay at an
// earlier mark still finds it. Registry lock held exclusively.
void retire_slot_copy(uint64_t key) {
    ObjectMap& map = object_registry();
    const auto it = map.find(key);
    if (it == map.end()) return;
    record_object_change(key);
    // The object is handed over before the entry is erased: erasing first would destroy it with
    // its map node and leave `it` dangling.
    retire_object(std::move(it->second));
    map.erase(it);
}

// Nothing else names a pool's copies once the pool goes: they go with it.
void retire_slot_copies(Object* object) {
    // A null object or one of another type casts to null and nothing is retired, so callers may
    // pass whatever the address held before.
    if (const auto* pool = dynamic_cast<const DescriptorPool*>(object))
        for (const auto& [slot, key] : pool->slot_copies) retire_slot_copy(key);
}

// Answers by value, so the getters below hold no pointer into the sampler while they write their
// outputs.
SamplerValues sampler_values(uint64_t sampler) {
    const Sampler* s = find_sampler(sampler);
    return s ? s->values : SamplerValues{};
}

} // namespace

// Serves texture pools and sampler pools alike. Initialising an address that already holds an
// object retires that object, and the copies it owned if it was a pool, before the new pool takes
// the entry.
void TextureSamplerPoolInitialize(CPU& cpu) {
    const uint64_t address = cpu.x[0];
    auto made = std::make_unique<DescriptorPool>();
    // Kept because `made` is empty once it moves into the registry, while the fields and the
    // publisher still need the pool.
    DescriptorPool* pool = made.get();
    {
        ExclusiveRegistryLock lock;
        std::unique_ptr<Object>& slot = object_registry_slot(address);
        const bool replaced = slot != nullptr;
        if (replaced) {
            // Must come before the move on the next step: the list of copy keys is read out of the
            // old pool.
            retire_slot_copies(slot.get());
            retire_object(std::move(slot));
        }
        slot = std::move(made);
        // These fields are filled after the pool is already in the registry. The exclusive lock is
        // what keeps a reader under the shared lock from seeing it half set.
        pool->memory_pool = cpu.x[1];
        pool->memory_offset = cpu.x[2];
        // Only the low 32 bits of X3 count. The pool keeps them as signed and the publisher gets
        // the same bits as unsigned.
        pool->descriptor_count = static_cast<int32_t>(cpu.x[3]);
        // Inside the registry's lock: replay reads the publication under
        // its shared form only.
        const uint64_t id = publisher_add_pool(address, pool, replaced);
        publisher_set_pool_storage(address, id, pool, cpu.x[1], cpu.x[2],
                                   static_cast<uint32_t>(cpu.x[3]));
    }
    cpu.x[0] = 1;
}

void TextureSamplerPoolFinalize(CPU& cpu) {
    const uint64_t address = cpu.x[0];
    ExclusiveRegistryLock lock;
    ObjectMap& map = object_registry();
    const auto it = map.find(address);
    if (it == map.end()) return;
    // The publisher drops the address while the pool still exists. The copies go next, since their
    // keys are read from the pool, and the pool itself goes last. An address with no object has
    // already returned with nothing changed.
    publisher_forget_pool(address);
    retire_slot_copies(it->second.get());
    retire_object(std::move(it->second));
    map.erase(it);
}

// Points one slot at a texture with an optional view. The old slot content is captured and
// recorded first, then the pool's maps are edited, and then the old and new contents are published
// together, all under one exclusive lock. Textures and images share this entry.
void TexturePoolRegister(CPU& cpu) {
    const uint64_t pool_address = cpu.x[0];
    const uint32_t slot = static_cast<uint32_t>(cpu.x[1]);
    const uint64_t texture_key = cpu.x[2];
    const uint64_t view_object = cpu.x[3];
    const TextureViewRecord view = read_texture_view(cpu, view_object);
    Texture* texture = find_texture(texture_key);
    if (trace_textures()) {
        render_log("nvn: pool %llx id %#x = texture %llx (memory %llx %ux%u) view %llx: levels "
                   "%u+%u layers %u+%u swizzle %08x format %#x",
                   static_cast<unsigned long long>(pool_address), slot,
                   static_cast<unsigned long long>(texture_key),
                   static_cast<unsigned long long>(texture ? texture->host_address : 0),
                   texture ? texture->width : 0, texture ? texture->height : 0,
                   static_cast<unsigned long long>(view_object), view.base_level, view.level_count,
                   view.first_layer, view.layer_count, view.swizzle, view.format);
    }
    // A nonzero swizzle is stored on the texture itself, not just for this slot, and before
    // slot_copy_of runs below, so a copy taken of that texture carries it. Zero leaves the earlier
    // value in place.
    if (view.swizzle != 0 && texture)
        texture->view_swizzle.store(view.swizzle, std::memory_order_release);

    DescriptorPool* pool = find_descriptor_pool(pool_address);
    if (!pool) return;
    ExclusiveRegistryLock lock;
    bool had = false;
    // Has to be taken before the maps change: the history record, the check on the replaced
    // texture and the publication all rely on the old content.
    const native_pools::TextureSlot previous = slot_content(*pool, slot, had);
    TextureSlot record{};
    // The history stores slot content as plain bytes. The slot type must therefore stay trivially
    // copyable and fit into record.bytes when fields are added to it.
    std::memcpy(record.bytes, &previous, sizeof previous);
    record_texture_slot_change(pool_address, slot, record);
    const uint64_t mark = current_mark();

    pool->registered_textures[slot] = texture_key;
    // The former copy goes even if the same texture is registered again, because its description
    // may have changed since. When the new key is not in the registry, the slot keeps the key but
    // has no copy.
    if (const auto old = pool->slot_copies.find(slot); old != pool->slot_copies.end()) {
        retire_slot_copy(old->second);
        pool->slot_copies.erase(old);
    }
    if (const Texture* registered = registry_texture(texture_key)) {
        // fetch_add returns the count before the step, so the first copy gets number 1 and the
        // second 2, each combined with the kSlotCopyKeys bits.
        const uint64_t key = kSlotCopyKeys | (g_slot_copies.fetch_add(1) + 1);
        object_registry_slot(key) = slot_copy_of(*registered);
        add_slot_copy(texture_key, key);
        pool->slot_copies[slot] = key;
    }
    add_texture_registration(texture_key, pool_address, slot);

    // A kept texture stays only while some slot still names it.
    if (had && previous.texture_key != texture_key &&
        previous.texture_key > 0x0FFF'FFFF'FFFF'FFFFull) {
        bool named = false;
        // A listed registration is only a candidate, since the slot may have been given another
        // texture after it was added. Each one is checked against what its pool holds now, and one
        // match is enough to keep the texture.
        for (const PoolSlot& s : texture_registrations(previous.texture_key)) {
            ObjectMap& map = object_registry();
            const auto it = map.find(s.pool);
            const auto* other =
                it == map.end() ? nullptr : dynamic_cast<DescriptorPool*>(it->second.get());
            // The pool may have been finalized since, or its address may now hold an object of
            // another type.
            if (!other) continue;
            const auto named_at = other->registered_textures.find(s.slot);
            if (named_at != other->registered_textures.end() &&
                named_at->second == previous.texture_key) {
                named = true;
                break;
            }
        }
        if (!named) release_kept_texture(previous.texture_key);
    }

    // A view with all six values zero counts as no view, and any older view of the slot is erased
    // so that it cannot apply to the new texture. One nonzero value, such as a level count of 1,
    // is enough to store it.
    if (view.base_level || view.level_count || view.first_layer || view.layer_count ||
        view.swizzle || view.format)
        pool->views[slot] = {view.base_level,  view.level_count, view.first_layer,
                             view.layer_count, view.swizzle,     view.format};
    else
        pool->views.erase(slot);
    bool unused = false;
    // Built once all three maps are final, so the publisher gets the complete new state. The flag
    // is demanded by slot_content and not needed here.
    const native_pools::TextureSlot now = slot_content(*pool, slot, unused);
    publish_texture_slot(pool_address, pool, slot, mark, previous, now);
}

// Passes on the sampler's values, not its address. An unknown sampler returns early and registers
// nothing for the slot.
void SamplerPoolRegisterSampler(CPU& cpu) {
    const Sampler* sampler = find_sampler(cpu.x[2]);
    if (!sampler) return;
    const SamplerValues values = sampler->values;
    register_sampler_values(cpu.x[0], static_cast<uint32_t>(cpu.x[1]), values);
}

// Takes the values straight from the builder, so no Sampler object has to exist and there is no
// lookup that could end the call early.
void SamplerPoolRegisterSamplerBuilder(CPU& cpu) {
    const uint64_t pool = cpu.x[0];
    const uint32_t slot = static_cast<uint32_t>(cpu.x[1]);
    const SamplerValues values = read_sampler_builder(cpu, cpu.x[2]);
    register_sampler_values(pool, slot, values);
}

void TextureSamplerPoolGetMemoryPool(CPU& cpu) {
    const DescriptorPool* pool = find_descriptor_pool(cpu.x[0]);
    cpu.x[0] = pool ? pool->memory_pool : 0;
}

void TextureSamplerPoolGetMemoryOffset(CPU& cpu) {
    const DescriptorPool* pool = find_descriptor_pool(cpu.x[0]);
    cpu.x[0] = pool ? pool->memory_offset : 0;
}

void TextureSamplerPoolGetSize(CPU& cpu) {
    const DescriptorPool* pool = find_descriptor_pool(cpu.x[0]);
    // Going through uint32_t stops sign extension: a stored count with its top bit set, such as
    // 0x80000000, comes back as that number and does not fill the upper half of X0.
    cpu.x[0] = pool ? static_cast<uint32_t>(pool->descriptor_count) : 0;
}

// Masking keeps a large texture id out of the sampler's bits, and the 32-bit shift drops sampler
// bits from 12 upward. Texture 5 with sampler 3 gives 0x300000 | 5 = 0x300005; sampler 0x1001
// would leave only 0x100000.
void DeviceGetTextureHandle(CPU& cpu) {
    const uint32_t texture = static_cast<uint32_t>(cpu.x[1]) & 0xFFFFFu;
    const uint32_t sampler = static_cast<uint32_t>(cpu.x[2]) << 20;
    cpu.x[0] = texture | sampler;
}

void DeviceGetTexelFetchHandle(CPU& cpu) {
    // The sampler bits stay zero; an id of 0x100005 is cut to 5.
    cpu.x[0] = cpu.x[1] & 0xFFFFFu;
}

void DeviceGetImageHandle(CPU& cpu) {
    cpu.x[0] = cpu.x[1] & 0xFFFFFu;
}

void SamplerInitialize(CPU& cpu) {
    const uint64_t address = cpu.x[0];
    const SamplerValues values = read_sampler_builder(cpu, cpu.x[1]);
    // Made whole before the registry holds it: the replay may look it up
    // the moment it is there.
    initialize_object<Sampler>(address, values);
    // Logs the local values rather than the registered object, which other threads can reach by
    // now.
    if (log_sampler_states())
        render_log("nvn state sampler: filter %u/%u wrap %u %u %u lod %g..%g bias %g compare "
                   "%u/%u aniso %g reduction %u",
                   values.min_filter, values.mag_filter, values.wrap_s, values.wrap_t,
                   values.wrap_r, values.min_lod, values.max_lod, values.lod_bias,
                   values.compare_mode, values.compare_function, values.max_anisotropy,
                   values.reduction_filter);
    cpu.x[0] = 1;
}

void SamplerFinalize(CPU& cpu) {
    destroy_object(cpu.x[0]);
}

void SamplerGetMinMagFilter(CPU& cpu) {
    const SamplerValues v = sampler_values(cpu.x[0]);
    write_u32(cpu.x[1], v.min_filter);
    write_u32(cpu.x[2], v.mag_filter);
}

void SamplerGetWrapMode(CPU& cpu) {
    const SamplerValues v = sampler_values(cpu.x[0]);
    write_u32(cpu.x[1], v.wrap_s);
    write_u32(cpu.x[2], v.wrap_t);
    write_u32(cpu.x[3], v.wrap_r);
}

void SamplerGetLodClamp(CPU& cpu) {
    const SamplerValues v = sampler_values(cpu.x[0]);
    write_float(cpu.x[1], v.min_lod);
    write_float(cpu.x[2], v.max_lod);
}

void SamplerGetLodBias(CPU& cpu) {
    set_s_register(cpu, 0, sampler_values(cpu.x[0]).lod_bias);
}

void SamplerGetMaxAnisotropy(CPU& cpu) {
    set_s_register(cpu, 0, sampler_values(cpu.x[0]).max_anisotropy);
}

void SamplerGetReductionFilter(CPU& cpu) {
    // X0 is read as the sampler's address before the answer replaces it.
    cpu.x[0] = sampler_values(cpu.x[0]).reduction_filter;
}

void SamplerGetCompare(CPU& cpu) {
    const SamplerValues v = sampler_values(cpu.x[0]);
    write_u32(cpu.x[1], v.compare_mode);
    write_u32(cpu.x[2], v.compare_function);
}

void SamplerGetBorderColor(CPU& cpu) {
    const SamplerValues v = sampler_values(cpu.x[0]);
    // All 16 bytes are copied unchanged in one step, so a non-null X1 must point to room for the
    // whole colour.
    if (cpu.x[1])
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(cpu.x[1])), v.border, 16);
}

namespace {

// Pool names come in pairs bound to one handler, which cannot tell which name was called. Any
// change that should affect texture pools alone needs a handler of its own.
const GraphicsEntryRegistration register_pool_entries{
    {"nvnTexturePoolInitialize", &TextureSamplerPoolInitialize},
    {"nvnSamplerPoolInitialize", &TextureSamplerPoolInitialize},
    {"nvnTexturePoolFinalize", &TextureSamplerPoolFinalize},
    {"nvnSamplerPoolFinalize", &TextureSamplerPoolFinalize},
    {"nvnTexturePoolRegisterTexture", &TexturePoolRegister},
    {"nvnTexturePoolRegisterImage", &TexturePoolRegister},
    {"nvnTexturePoolGetMemoryPool", &TextureSamplerPoolGetMemoryPool},
    {"nvnSamplerPoolGetMemoryPool", &TextureSamplerPoolGetMemoryPool},
    {"nvnTexturePoolGetMemoryOffset", &TextureSamplerPoolGetMemoryOffset},
    {"nvnSamplerPoolGetMemoryOffset", &TextureSamplerPoolGetMemoryOffset},
    {"nvnTexturePoolGetSize", &TextureSamplerPoolGetSize},
    {"nvnSamplerPoolGetSize", &TextureSamplerPoolGetSize},
    {"nvnDeviceGetTextureHandle", &DeviceGetTextureHandle},
    {"nvnDeviceGetTexelFetchHandle", &DeviceGetTexelFetchHandle},
    {"nvnDeviceGetImageHandle", &DeviceGetImageHandle},
};

// Binds the sampler names, together with the two that put a sampler into a pool slot. A new
// handler needs a row in one of these tables to be registered under its name.
const GraphicsEntryRegistration register_sampler_entries{
    {"nvnSamplerInitialize", &SamplerInitialize},
    {"nvnSamplerFinalize", &SamplerFinalize},
    {"nvnSamplerPoolRegisterSampler", &SamplerPoolRegisterSampler},
    {"nvnSamplerPoolRegisterSamplerBuilder", &SamplerPoolRegisterSamplerBuilder},
    {"nvnSamplerGetMinMagFilter", &SamplerGetMinMagFilter},
    {"nvnSamplerGetWrapMode", &SamplerGetWrapMode},
    {"nvnSamplerGetLodClamp", &SamplerGetLodClamp},
    {"nvnSamplerGetLodBias", &SamplerGetLodBias},
    {"nvnSamplerGetMaxAnisotropy", &SamplerGetMaxAnisotropy},
    {"nvnSamplerGetReductionFilter", &SamplerGetReductionFilter},
    {"nvnSamplerGetCompare", &SamplerGetCompare},
    {"nvnSamplerGetBorderColor", &SamplerGetBorderColor},
};

} // namespace

} // namespace nx::nvn
