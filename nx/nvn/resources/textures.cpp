/*
 * Turns the guest's texture initialise, finalise and texel-write calls into changes of the Texture
 * objects in the object registry. Initialising reads a builder into a Texture and puts it under
 * the guest address. An object that leaves its address can first lend its image to its slot copies
 * or, under NX_KEEP_TEXTURES, move to a new key that its pool slots then name. Kept textures and
 * lent images wait in two queues, which later calls drain a few entries at a time after a grace
 * period. The side tables share the registry's lock, so helpers that touch them without locking
 * need a caller that holds it. Texel writes are copied out of guest memory at once and left on the
 * texture as pending work.
 */
#include "nx/nvn/resources/textures.h"

#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"
#include "nx/core/quiet_read.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/native_getters.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/presented_frames.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/resources_switches.h"
#include "nx/nvn/resources/texture_storage.h"
#include "nx/nvn/resources/texture_view.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace nx::nvn {
namespace {

// Scales the performance counter to nanoseconds. The frequency is fixed while the system runs, so
// one query is enough: at 10,000,000 counts per second the factor is 100, and 5 counts give 500
// ns.
uint64_t qpc_ns() {
    static const double ns_per_count = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1e9 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<uint64_t>(static_cast<double>(c.QuadPart) * ns_per_count);
}

std::atomic<TextureClock> g_clock{qpc_ns};
uint64_t now_ns() {
    return g_clock.load(std::memory_order_relaxed)();
}

// Nanoseconds: 2 s of grace for a texture that has been used, 250 ms for one with no recorded use.
constexpr uint64_t kUsedGraceNs = 2'000'000'000;
constexpr uint64_t kUnusedGraceNs = 250'000'000;
// Bounds how many queue entries one call handles while it holds the registry lock; the rest wait
// for later calls.
constexpr int kQueueSteps = 8;

struct QueuedKey {
    uint64_t key;
    // The now_ns() time of queueing. Entries are appended, so the front of a queue is its oldest.
    uint64_t queued;
};

// Everything here is guarded by the object registry's lock.
struct TextureBook {
    // Pool address to texture keys; a kept texture appears under its new key.
    std::map<uint64_t, std::set<uint64_t>> by_pool;
    // Texture key to the slots it was registered in. A slot may have been given to another texture
    // since, so readers compare with the pool's own table.
    std::unordered_map<uint64_t, std::vector<PoolSlot>> registrations;
    // Original texture's key to the keys of its slot copies, which share_image_with_slot_copies
    // uses up in one go.
    std::unordered_map<uint64_t, std::vector<uint64_t>> slot_copies;
    // Textures moved to a kept key, waiting for release_due_kept_textures.
    std::deque<QueuedKey> kept;
    // Slot copies that hold a borrowed image, waiting to give it back.
    std::deque<QueuedKey> handoff;
    // Also the source of new kept keys, so it must only rise: lowering it on release would hand
    // out a key that may still be in use.
    uint64_t kept_count = 0;
    uint64_t released_count = 0;
    // Texel writes per texture address; they only pace the log in write_texels and carry on when
    // the address is initialised again.
    std::map<uint64_t, uint64_t> write_counts;
};

TextureBook& book() {
    static TextureBook* b = new TextureBook; // lives for the process
    return *b;
}

bool keep_textures() {
    static const bool on = nx::env::present("NX_KEEP_TEXTURES");
    return on;
}

// switch NX_REINIT_WAITS_REPLAY [off]: Present: re-initialising a texture takes the Vulkan mutex,
// so it waits for the replay.
bool reinit_waits_replay() {
    static const bool on = nx::env::present("NX_REINIT_WAITS_REPLAY");
    return on;
}

std::atomic<VulkanMutexHook> g_vulkan_mutex{nullptr};

// Holds the Vulkan mutex for a whole initialise or finalise when the switch is on and a hook is
// set; otherwise it does nothing. The hook is read once and stored, so the destructor unlocks
// through the same function that locked. Both users build it before taking the registry lock, and
// that order must stay the same everywhere to avoid deadlock.
class ReinitGuard {
public:
    ReinitGuard() {
        if (reinit_waits_replay()) {
            lock_ = g_vulkan_mutex.load(std::memory_order_acquire);
            if (lock_) lock_(true);
        }
    }
    ~ReinitGuard() {
        if (lock_) lock_(false);
    }
    ReinitGuard(const ReinitGuard&) = delete;
    ReinitGuard& operator=(const ReinitGuard&) = delete;

private:
    void (*lock_)(bool) = nullptr;
};

// Null both for an unknown key and for a key that holds another kind of object. The caller holds
// the registry lock, and the pointer is good only while the object stays registered.
Texture* texture_in_registry(uint64_t key) {
    ObjectMap& map = object_registry();
    const auto it = map.find(key);
    return it == map.end() ? nullptr : dynamic_cast<Texture*>(it->second.get());
}

// Visits every pool because the caller does not say which one holds the key. A replacement of 0
// just erases; otherwise the new key enters exactly the sets that held the old one.
void remove_from_pool_sets(uint64_t key, uint64_t replacement) {
    for (auto& [pool, keys] : book().by_pool) {
        if (keys.erase(key) && replacement) keys.insert(replacement);
    }
}

// A texture last used at 5 s and queued at 6 s is due at 8 s; one never used and queued at 6 s is
// due at 6.25 s.
uint64_t due_time(uint64_t last_use, uint64_t queued) {
    return last_use ? std::max(last_use, queued) + kUsedGraceNs : queued + kUnusedGraceNs;
}

// Stops at the first entry that is not yet due, even if a later, never used one already is. The
// last use is read afresh here, so use after queueing postpones the release.
void release_due_kept_textures(uint64_t now) {
    TextureBook& b = book();
    for (int step = 0; step < kQueueSteps && !b.kept.empty(); ++step) {
        const QueuedKey entry = b.kept.front();
        Texture* t = texture_in_registry(entry.key);
        if (t != nullptr &&
            now < due_time(t->last_use.load(std::memory_order_relaxed), entry.queued)) {
            break;
        }
        b.kept.pop_front();
        // The object is already gone; its entry is dropped and still counts as a step.
        if (t == nullptr) continue;
        release_kept_texture(entry.key);
    }
}

// Builder output getters: 0 swizzle, 1 packaged layout.
constexpr const char* kOutputGetters[2] = {"nvnTextureBuilderGetSwizzle",
                                           "nvnTextureBuilderGetPackagedTextureLayout"};

// Tries the native implementation first and calls the guest's getter when the mode is 0 or the
// native one declines.
uint64_t call_texture_builder_output_getter(CPU& cpu, uint32_t which, uint64_t builder,
                                            uint64_t output) {
    const uint64_t getter = resolve_driver_proc(cpu, kOutputGetters[which]);
    const int mode = native_texture_builder_mode();
    uint64_t result = 0;
    if (mode != 0 &&
        native_texture_builder_output(&cpu, which, getter, builder, output, mode == 2, &result)) {
        return result;
    }
    // The swizzle getter takes four separate pointers, here four consecutive 32-bit words, so
    // `output` must have room for 16 bytes.
    if (which == 0) {
        return call_guest_u64(cpu, getter, {builder, output, output + 4, output + 8, output + 12});
    }
    return call_guest_u64(cpu, getter, {builder, output});
}

// The packaged layout's block height: thresholds on three times the rows.
uint32_t packaged_block_height(uint32_t height, uint32_t format_block_height) {
    // A format block height of 0 counts as 1. A height of 100 with 4-row blocks gives 25 rows,
    // tripled to 75, so the block height is 4.
    const uint64_t bh = format_block_height ? format_block_height : 1;
    const uint64_t rows3 = 3 * ((uint64_t{height} + bh - 1) / bh);
    return rows3 <= 32 ? 1 : rows3 <= 64 ? 2 : rows3 <= 128 ? 4 : rows3 <= 256 ? 8 : 16;
}

// Reads the builder through its getters, which may run guest code; initialize_texture calls it
// without the registry lock on both of its paths.
void fill_from_builder(CPU& cpu, Texture& t, uint64_t builder) {
    auto field = [&](uint32_t kind) { return call_texture_builder_getter(cpu, kind, builder); };
    t.target = static_cast<uint32_t>(field(1));
    t.format = static_cast<uint32_t>(field(6));
    t.flags = static_cast<uint32_t>(field(0));
    t.levels = static_cast<uint32_t>(field(5));
    t.samples = static_cast<uint32_t>(field(7));
    t.width = static_cast<uint32_t>(field(2));
    t.height = static_cast<uint32_t>(field(3));
    t.depth = static_cast<uint32_t>(field(4));
    t.stride = static_cast<uint32_t>(field(9));
    t.depth_stencil_mode = static_cast<uint32_t>(field(8));
    t.memory_pool = field(10);
    t.memory_offset = field(11);
    t.storage_size = texture_builder_storage_size(cpu, builder);

    // One scratch buffer serves both output getters in turn, so the packaged layout must be dealt
    // with before the swizzle preset overwrites it.
    uint32_t* out = static_cast<uint32_t*>(guest_scratch(cpu, 16));
    const uint64_t output = reinterpret_cast<uintptr_t>(out);
    std::memset(out, 0, 16);
    uint64_t packaged = call_texture_builder_output_getter(cpu, 1, builder, output);
    // A result in this range is taken as the address of the layout word, not the word itself, and
    // is loaded from there. An unreadable address counts as 0, which means no packaged layout and
    // leaves block_height as it was.
    if (packaged >= 0x40'0000'0000ull && packaged < 0x6B'0000'0000ull) {
        uint64_t pointed = 0;
        packaged = read_guest_quietly(packaged, pointed) ? pointed : 0;
    }
    if (packaged != 0)
        t.block_height = packaged_block_height(t.height, format_block_info(t.format).height);

    // Red, green, blue, alpha: if the getter writes nothing, the texture ends up with the identity
    // swizzle. Selectors above 5 are cut to 5, so they read as alpha.
    const uint32_t preset[4] = {2, 3, 4, 5};
    std::memcpy(out, preset, 16);
    call_texture_builder_output_getter(cpu, 0, builder, output);
    for (int i = 0; i < 4; ++i) t.swizzle[i] = static_cast<uint8_t>(std::min(out[i], 5u));

    // With no such pool, both addresses keep the values the Texture was constructed with.
    if (MemoryPool* pool = find_memory_pool(t.memory_pool)) {
        // A virtual pool has no memory of its own: its mappings say where
        // the storage lies.
        t.host_address = pool_host_address(pool, t.memory_offset);
        t.gpu_address = pool->gpu_address + t.memory_offset;
    }
}

void log_texture(uint64_t object, const Texture& t) {
    render_log("nvn: texture %llx: memory %llx target %u format %#x %ux%ux%u levels %u samples %u "
               "flags %x size %llx block height %u swizzle %u%u%u%u",
               static_cast<unsigned long long>(object),
               static_cast<unsigned long long>(t.host_address), t.target, t.format, t.width,
               t.height, t.depth, t.levels, t.samples, t.flags,
               static_cast<unsigned long long>(t.storage_size), t.block_height, t.swizzle[0],
               t.swizzle[1], t.swizzle[2], t.swizzle[3]);
}

// The product, or nothing when it does not fit in 64 bits.
std::optional<uint64_t> times(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::atomic<bool> g_unreadable_logged{false};

// The exchange lets exactly one caller through per process, whether the region or the texels were
// unreadable.
void log_unreadable_once(uint64_t address, uint64_t bytes) {
    if (g_unreadable_logged.exchange(true)) return;
    render_log("nvn: texel write from unreadable memory dropped (%llx, %llu bytes)",
               static_cast<unsigned long long>(address), static_cast<unsigned long long>(bytes));
}

} // namespace

// Null restores the performance counter.
void set_texture_clock(TextureClock clock) {
    g_clock.store(clock ? clock : qpc_ns, std::memory_order_relaxed);
}

// The release store pairs with the acquire load in ReinitGuard, so whatever the hook relies on is
// visible before it is called.
void set_texture_vulkan_mutex(VulkanMutexHook hook) {
    g_vulkan_mutex.store(hook, std::memory_order_release);
}

// switch NX_TRACE_TEXTURES [off]: N: traces texture initialisations from the N-th presented frame
// on.
bool trace_textures() {
    // Parsed once. Text that is not a number parses as 0 and so traces from the start.
    static const std::optional<uint64_t> from = []() -> std::optional<uint64_t> {
        const std::optional<std::string> v = nx::env::value("NX_TRACE_TEXTURES");
        if (!v) return std::nullopt;
        return std::strtoull(v->c_str(), nullptr, 10);
    }();
    return from && presented_frames_so_far() >= *from;
}

// Hands out the live table, so the caller must hold the registry lock for as long as it uses the
// reference.
std::map<uint64_t, std::set<uint64_t>>& textures_by_pool() {
    return book().by_pool;
}

// Lists a slot once however often it is registered, so keep_textures_for_slots handles it once.
void add_texture_registration(uint64_t key, uint64_t pool, uint32_t slot) {
    std::vector<PoolSlot>& list = book().registrations[key];
    for (const PoolSlot& s : list) {
        if (s.pool == pool && s.slot == slot) return;
    }
    list.push_back({pool, slot});
}

// Returns a copy, which stays valid when the list changes later.
std::vector<PoolSlot> texture_registrations(uint64_t key) {
    const auto it = book().registrations.find(key);
    return it == book().registrations.end() ? std::vector<PoolSlot>{} : it->second;
}

// Pruning starts once 16 copies are listed. If all of them are alive nothing is removed, and the
// list grows past that.
void add_slot_copy(uint64_t key, uint64_t copy_key) {
    std::vector<uint64_t>& list = book().slot_copies[key];
    if (list.size() > 15) {
        // Copies go when their slot is registered again: keep the list to
        // the ones still alive.
        const ObjectMap& map = object_registry();
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](uint64_t k) { return map.find(k) == map.end(); }),
                   list.end());
    }
    list.push_back(copy_key);
}

// Clears the side tables before looking for the object, so a key whose object is gone leaves
// nothing behind. Only a real release is counted.
void release_kept_texture(uint64_t kept_key) {
    TextureBook& b = book();
    b.registrations.erase(kept_key);
    remove_from_pool_sets(kept_key, 0);
    ObjectMap& map = object_registry();
    const auto it = map.find(kept_key);
    if (it == map.end()) return;
    retire_object(std::move(it->second));
    map.erase(it);
    ++b.released_count;
}

TextureCounts texture_counts() {
    SharedRegistryLock lock;
    return {book().kept_count, book().released_count};
}

// Moves the texture at `a` to a new key if a pool slot still names it, and returns that key, or 0
// if it stayed. With registrations in slots 3 and 7, where 7 has since been given to another
// texture, only slot 3 is pointed at the new key.
uint64_t keep_textures_for_slots(uint64_t a) {
    if (!keep_textures()) return 0;
    TextureBook& b = book();
    uint64_t k = 0;
    const auto regs = b.registrations.find(a);
    if (regs != b.registrations.end()) {
        const std::vector<PoolSlot> slots = regs->second; // K's list may grow meanwhile
        for (const PoolSlot& s : slots) {
            ObjectMap& map = object_registry();
            const auto pit = map.find(s.pool);
            DescriptorPool* pool =
                pit == map.end() ? nullptr : dynamic_cast<DescriptorPool*>(pit->second.get());
            if (pool == nullptr) continue;
            const auto registered = pool->registered_textures.find(s.slot);
            if (registered == pool->registered_textures.end() || registered->second != a) continue;
            // The move happens at the first slot that still names the texture; further slots share
            // the same key.
            if (k == 0) {
                const auto it = map.find(a);
                if (it == map.end() || dynamic_cast<Texture*>(it->second.get()) == nullptr) break;
                k = ++b.kept_count | kKeptTextureKeys;
                if (b.kept_count % 2000 == 0) {
                    render_log("nvn: %llu textures kept for their pool slots, %llu released",
                               static_cast<unsigned long long>(b.kept_count),
                               static_cast<unsigned long long>(b.released_count));
                }
                // Only the owning pointer changes place. The Texture keeps its memory address, so
                // its image and its last use carry on under the new key.
                std::unique_ptr<Object> moved = std::move(it->second);
                map.erase(it);
                map[k] = std::move(moved); // an object already under k is deleted
            }
            pool->registered_textures[s.slot] = k;
            std::vector<PoolSlot>& kept_list = b.registrations[k];
            kept_list.push_back(s);
            // Queued with its first slot only, so a texture in several slots has one entry in the
            // release queue.
            if (kept_list.size() == 1) b.kept.push_back({k, now_ns()});
        }
    }
    // Done even when nothing was kept: the address is about to be reused or finalised, and old
    // registrations must not attach to its next texture.
    b.registrations.erase(a);
    remove_from_pool_sets(a, k);
    return k;
}

// Gives the image of the texture at `a` to those of its copies that have none, for targets 8 and 9
// only, then forgets the list. It must run while the texture is still registered at `a`; otherwise
// there is no image to lend. Afterwards it takes back loans that have run out.
void share_image_with_slot_copies(uint64_t a) {
    TextureBook& b = book();
    const auto copies = b.slot_copies.find(a);
    if (copies == b.slot_copies.end()) return;
    Texture* t = texture_in_registry(a);
    const uint64_t now = now_ns();
    for (uint64_t c : copies->second) {
        Texture* copy = texture_in_registry(c);
        if (t && copy && t->image && !copy->image && (t->target == 8 || t->target == 9)) {
            copy->image = t->image;
            b.handoff.push_back({c, now});
        }
    }
    b.slot_copies.erase(copies);
    for (int step = 0; step < kQueueSteps && !b.handoff.empty(); ++step) {
        const QueuedKey entry = b.handoff.front();
        Texture* copy = texture_in_registry(entry.key);
        // Copies get the full 2 s after their last use or their queueing, whichever is later, even
        // if never used.
        if (copy != nullptr &&
            now < std::max(copy->last_use.load(std::memory_order_relaxed), entry.queued) +
                      kUsedGraceNs) {
            break;
        }
        b.handoff.pop_front();
        // The borrowed reference may be the image's last: it goes the way
        // of a dying texture's, or its Vulkan objects would never be freed.
        if (copy) give_back_texture_image(*copy);
    }
}

// By default the texture is filled first and swapped in under a single hold of the lock, so a
// reader holding the lock sees either the previous object or a complete new one. With
// texture_race_old() an empty Texture is registered first and filled in place.
void initialize_texture(CPU& cpu, uint64_t object, uint64_t builder) {
    ReinitGuard guard;
    if (texture_race_old()) {
        Texture* t;
        {
            ExclusiveRegistryLock lock;
            keep_textures_for_slots(object);
            share_image_with_slot_copies(object);
            std::unique_ptr<Object>& slot = object_registry_slot(object);
            if (slot) retire_object(std::move(slot));
            auto fresh = std::make_unique<Texture>();
            t = fresh.get();
            slot = std::move(fresh);
            record_object_change(object);
        }
        // The old order: the registry holds the texture while it is filled.
        fill_from_builder(cpu, *t, builder);
        {
            ExclusiveRegistryLock lock;
            book().by_pool[t->memory_pool].insert(object);
        }
        if (trace_textures()) log_texture(object, *t);
    } else {
        auto t = std::make_unique<Texture>();
        fill_from_builder(cpu, *t, builder);
        if (trace_textures()) log_texture(object, *t);
        // Read now because `t` is moved into the registry below.
        const uint64_t pool = t->memory_pool;
        ExclusiveRegistryLock lock;
        record_object_change(object);
        keep_textures_for_slots(object);
        share_image_with_slot_copies(object);
        book().by_pool[pool].insert(object);
        // Taken after keep_textures_for_slots, which erases and inserts registry entries and could
        // leave an earlier reference dangling. If the old texture was kept, the slot is empty and
        // nothing is retired.
        std::unique_ptr<Object>& slot = object_registry_slot(object);
        if (slot) retire_object(std::move(slot));
        slot = std::move(t);
    }
    // The guest's return value: initialisation reports success.
    cpu.x[0] = 1;
}

// Ends the texture at this address: it either lives on under a kept key until its grace runs out,
// or is retired here.
void finalize_texture(uint64_t object) {
    ReinitGuard guard;
    if (trace_textures()) {
        render_log("nvn: texture %llx finalized", static_cast<unsigned long long>(object));
    }
    bool destroy_outside = false;
    {
        ExclusiveRegistryLock lock;
        record_object_change(object);
        // Lending comes before keeping, because keeping moves the texture away from the address
        // under which the lender looks it up.
        share_image_with_slot_copies(object);
        const uint64_t k = keep_textures_for_slots(object);
        // keep_textures_for_slots returns early when its switch is off, so the pool sets are
        // cleaned here as well.
        remove_from_pool_sets(object, 0);
        release_due_kept_textures(now_ns());
        if (k == 0) {
            if (texture_race_old()) {
                // The old order destroys only after the lock scope has ended; the other branch
                // looks up, retires and erases within one hold.
                destroy_outside = true;
            } else {
                ObjectMap& map = object_registry();
                const auto it = map.find(object);
                if (it != map.end()) {
                    retire_object(std::move(it->second));
                    map.erase(it);
                }
            }
        }
    }
    if (destroy_outside) destroy_object(object);
}

// Checks the region and the source span, copies the texels into a tightly packed buffer, and only
// then takes the exclusive lock to queue them. The guest may reuse its memory as soon as this
// returns. A request that fails a check is dropped whole, never written in part.
void write_texels(CPU& cpu, uint64_t texture, uint64_t view, uint64_t region, uint64_t data,
                  uint64_t row_stride, uint64_t image_stride) {
    if (data == 0 || region == 0) return;
    Texture* t = find_texture(texture);
    if (t == nullptr) return;
    uint32_t r[6];
    if (!read_guest_quietly(region, r, sizeof r)) {
        log_unreadable_once(region, sizeof r);
        return;
    }
    // The region is six 32-bit words: x, y, z, width, height, depth. A depth of 0 counts as 1.
    const uint32_t x = r[0], y = r[1], z = r[2], width = r[3], height = r[4];
    const uint32_t depth = r[5] ? r[5] : 1;
    const uint32_t level = view ? read_texture_view(cpu, view).base_level : 0;
    const FormatBlock block = format_block_info(t->format);
    // Sizes are in whole format blocks, rounded up: with 4x4 blocks of 16 bytes, a 10x10 region is
    // 3 rows of 48 bytes.
    const uint64_t row_bytes = (uint64_t{width} + block.width - 1) / block.width * block.bytes;
    const uint64_t rows = (uint64_t{height} + block.height - 1) / block.height;
    // Overflow-checked: a wrapped product must not pass the size check.
    const std::optional<uint64_t> plane = times(rows, row_bytes);
    const std::optional<uint64_t> total = plane ? times(*plane, depth) : std::nullopt;
    if (!total || *total > kMaxTexelWriteBytes) return;
    const uint64_t src_row = row_stride ? row_stride : row_bytes;
    const std::optional<uint64_t> packed_image = times(rows, src_row);
    // The packed image size matters only when the caller gave no image stride, so its overflow is
    // ignored otherwise.
    if (!image_stride && !packed_image) return;
    const uint64_t src_image = image_stride ? image_stride : *packed_image;
    // The whole source span must be readable: (depth - 1) image strides,
    // (rows - 1) row strides and one row.
    uint64_t span = 0;
    // An empty region skips this, since rows - 1 would wrap; the loops below then copy no bytes.
    if (rows != 0 && row_bytes != 0) {
        // Two slices of 4 rows, with 64-byte rows, a row stride of 256 and an image stride of
        // 1024, span 1024 + 768 + 64 = 1856 bytes. Padding after the last row need not be
        // readable.
        const std::optional<uint64_t> a = times(depth - 1, src_image);
        const std::optional<uint64_t> b = times(rows - 1, src_row);
        if (!a || !b || __builtin_add_overflow(*a, *b, &span) ||
            __builtin_add_overflow(span, row_bytes, &span)) {
            return;
        }
        if (span > kMaxTexelWriteBytes) return;
        if (!guest_range_readable(data, span)) {
            log_unreadable_once(data, span);
            return;
        }
    }
    PendingTexelWrite w;
    w.level = level;
    w.x = x;
    w.y = y;
    w.z = z;
    w.width = width;
    w.height = height;
    w.depth = depth;
    // Holds the rows without the source's strides, so its size is rows * row_bytes * depth.
    w.bytes.resize(*total);
    const uint8_t* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data));
    for (uint64_t s = 0; s < depth; ++s) {
        for (uint64_t row = 0; row < rows; ++row) {
            std::memcpy(w.bytes.data() + (rows * s + row) * row_bytes,
                        src + s * src_image + row * src_row, row_bytes);
        }
    }
    ExclusiveRegistryLock lock;
    // Looked up again because the texture may have been finalised or replaced during the copy; the
    // earlier pointer must not be used here.
    Texture* live = texture_in_registry(texture);
    if (live == nullptr) return;
    const uint64_t count = ++book().write_counts[texture];
    if (count == 1 || count == 100 || count == 1000) {
        render_log(
            "nvn: WriteTexels #%llu into %llx (%ux%u fmt %#x): %ux%ux%u at %u,%u,%u level %u",
            static_cast<unsigned long long>(count), static_cast<unsigned long long>(texture),
            live->width, live->height, live->format, width, height, depth, x, y, z, level);
    }
    live->pending_writes.push_back(std::move(w));
    // Raised after the write is in the list, with both changes made under the exclusive lock.
    live->writes_pending = 1;
}

namespace {
// Exists for its initialiser, which registers the mutex hook with the census during static
// initialisation.
const bool hook_counted =
    nx::census::hook("nx/nvn/resources", "set_texture_vulkan_mutex", g_vulkan_mutex);
} // namespace

} // namespace nx::nvn
