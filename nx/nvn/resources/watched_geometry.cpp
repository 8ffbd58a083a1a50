/*
 * Keeps guest index and vertex ranges that stay unwritten in one mapped Vulkan buffer, so that a
 * draw can use the copy instead of uploading again. Time is counted in stamps: each successful
 * write-watch query takes the next number and marks the pages it found written, and a range is
 * clean while none of its pages is newer than its last look. residency_upload admits a range after
 * three consecutive clean generations, and range_written_since answers from the same stamps for
 * state its callers hold. All of it shares one Residency object that has no lock, so calls must
 * not overlap.
 */
#include "nx/nvn/resources/watched_geometry.h"

#include "nx/core/env_switch.h"
#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/hook_census.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <windows.h>

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

namespace nx::nvn {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kHeapBytes = 4ull << 30;
constexpr uint64_t kHeapEnd = layout::kHeapBase + kHeapBytes;
// One page more than 1 MiB, because a 1 MiB range that starts inside a page touches 257 pages. It
// also sizes the address buffer, so a longer query would not fit.
constexpr uint64_t kMaxQueryBytes = 0x101000; // 1 MiB + 8 KiB: 257 pages
constexpr uint64_t kMaxEntries = 32767;
// Pruning starts 511 entries below the limit, which leaves room for new keys while prune waits out
// its interval.
constexpr uint64_t kPruneAt = 32256;
// Not zero, because offset 0 is where the first admitted range goes.
constexpr uint64_t kNotResident = ~uint64_t{0};
// Pages whose stamps one block stamp sums up: 256 KiB of the heap.
constexpr uint64_t kBlockPages = 64;
constexpr uint64_t kHeapPages = kHeapBytes / kPage;

// switch NX_WATCHED_GEOMETRY [off]: Exactly "1": index ranges of 16 KiB to 1 MiB that stay
// unwritten are kept resident in a 64 MiB arena; "2": vertex ranges too. Checked with the guest
// heap's write watch (see NX_LINEAR_HEAP_WRITE_WATCH).
int read_level() {
    const char c = nx::env::first_character("NX_WATCHED_GEOMETRY");
    const std::optional<std::string> v = nx::env::value("NX_WATCHED_GEOMETRY");
    // Only a value of exactly one character counts, so "12" means off although its first character
    // would match.
    if (!v || v->size() != 1 || (c != '1' && c != '2')) return 0;
    return c - '0';
}

// switch NX_WATCHED_GEOMETRY_VERIFY [off]: "1": every resident range is compared with guest memory;
// a difference turns residency off.
bool verify_switch() {
    static const bool on = nx::env::on_when_exactly_one("NX_WATCHED_GEOMETRY_VERIFY");
    return on;
}
// switch NX_WATCHED_GEOMETRY_HOST [off]: Present: the arena asks for host-cached memory.
bool host_arena_switch() {
    static const bool on = nx::env::present("NX_WATCHED_GEOMETRY_HOST");
    return on;
}
// switch NX_WATCHED_GEOMETRY_TIMING [off]: "1": the write-watch queries are timed.
bool timing_switch() {
    static const bool on = nx::env::on_when_exactly_one("NX_WATCHED_GEOMETRY_TIMING");
    return on;
}
// switch NX_WATCHED_GEOMETRY_RECYCLE [off]: "1" (without NX_SUBMIT_CHUNK_DRAWS): arena space is
// recycled after the GPU has drained.
bool recycle_switch() {
    static const bool on = [] {
        const std::optional<std::string> chunk = nx::env::value("NX_SUBMIT_CHUNK_DRAWS");
        // An unset chunk switch and "0" both count as no chunking; any other value keeps recycling
        // off.
        return nx::env::on_when_exactly_one("NX_WATCHED_GEOMETRY_RECYCLE") &&
               (!chunk || *chunk == "0");
    }();
    return on;
}
// When present, geometry_residency_applies answers no for index and vertex ranges alike.
bool compute_separate() {
    static const bool on = nx::env::present("NX_COMPUTE_SEPARATE");
    return on;
}
bool no_dedup() {
    static const bool on = nx::env::present("NX_NO_DEDUP");
    return on;
}

// The padded size is part of the identity, since the arena copy includes the zero padding: one
// address asked for with two paddings makes two entries.
struct EntryKey {
    uint64_t address, size, padded;
    bool operator==(const EntryKey&) const = default;
};
// The shifts move both sizes away from the low address bits, and the multiply and xor steps spread
// the differences over the whole word. Equality still compares all three fields, so a collision
// costs only time.
struct EntryHash {
    size_t operator()(const EntryKey& k) const {
        uint64_t x = (k.size << 19) ^ (k.padded << 37) ^ k.address;
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        return static_cast<size_t>(x);
    }
};

struct ResidencyEntry {
    // The arena epoch this state belongs to. Once the arena is recycled the numbers differ, and
    // the offset must not be used.
    uint64_t epoch = 0;
    uint64_t last_request = 0;
    // The query stamp of the last look; 0 means never looked at, which works because the counter
    // hands out 1 first.
    uint64_t stamp = 0;
    // Token of the guarded read at the last look. When it changes, the old stamp says nothing
    // about the memory now at this address.
    uint64_t heap_token = 0;
    uint64_t arena_offset = kNotResident;
    uint64_t last_use = 0;
    // Consecutive generations in which the range was requested and found clean, the first look
    // included; 3 admits it.
    uint32_t streak = 0;

    bool resident() const { return arena_offset != kNotResident; }
    // Forgets what was learnt about the contents but leaves last_use, so that prune still sees the
    // range as recently wanted.
    void reset() {
        last_request = 0;
        stamp = 0;
        heap_token = 0;
        arena_offset = kNotResident;
        streak = 0;
    }
};

// Counts since the last printed statistics, which clear them. Values that must outlive a print,
// such as retained and epoch, are kept in Residency itself.
struct Counters {
    uint64_t index_requests, index_request_bytes, index_hits, index_hit_bytes;
    uint64_t vertex_requests, vertex_request_bytes, vertex_hits, vertex_hit_bytes;
    uint64_t queries, query_ns, dirty, software, untracked, failed, invalidated, admitted_bytes;
    uint64_t capture_dirty, verified, prune_passes, pruned_entries;
};

struct Residency {
    bool disabled = false;
    // Page stamps of the whole heap, made on first use, and after them each
    // block's stamp: the newest of its pages' (stamps only grow), so that a
    // block no newer than a range's last look has no page to look at.
    uint64_t* stamps = nullptr;
    // Points into the same allocation as stamps, so it must not be released by itself.
    uint64_t* block_stamps = nullptr;
    bool stamps_tried = false;
    uint64_t stamp_counter = 0;
    // Raised when writes can no longer be pinned to pages; any look with an older stamp is void,
    // wherever its range lies.
    uint64_t invalidation_stamp = 0;
    // Scratch space for one query at a time, shared by all of them.
    void* addresses[kMaxQueryBytes / kPage];

    bool arena_tried = false, arena_ok = false;
    VkBuffer arena = VK_NULL_HANDLE;
    VkDeviceMemory arena_memory = VK_NULL_HANDLE;
    uint8_t* mapped = nullptr;
    // An ordinary-memory copy of the arena. Comparing against it avoids reading the mapped memory,
    // which can be very slow for the CPU to read.
    uint8_t* shadow = nullptr;
    // Bytes handed out from the start of the arena. Space is only appended; it comes back all at
    // once, when the arena is recycled or destroyed.
    uint64_t retained = 0;
    uint64_t epoch = 1;
    // Nonzero while a recycle waits for the GPU: the serial that has to complete first.
    uint64_t drain_serial = 0;
    uint64_t rotations = 0, drain_fallbacks = 0;
    std::unordered_map<EntryKey, ResidencyEntry, EntryHash> entries;
    uint64_t last_prune = 0;
    Counters c{};
    ResidencyDrainHooks drain{};
    bool refuse_memory = false;
    uint64_t extra_answer = 0;

    Residency() { entries.max_load_factor(1.0f); }
};

// The residency, made on first use. Every write-watch query of a guest
// source asks for it (the palette fast paths on every call): after the first
// use that is one load, not a call through the initialisation guard.
std::atomic<Residency*> made_residency{nullptr};

// The static makes concurrent first calls build one object, and the release store publishes it
// fully built to the acquire load in residency(). It is never deleted, so late callers at exit
// still find it.
[[gnu::noinline]] Residency& make_residency() {
    static Residency* r = new Residency;
    made_residency.store(r, std::memory_order_release);
    return *r;
}

Residency& residency() {
    if (Residency* r = made_residency.load(std::memory_order_acquire)) [[likely]]
        return *r;
    return make_residency();
}
// Runs during static initialisation, so residency() has to work before main; building the object
// on first use allows that.
const bool hooks_counted = nx::census::members(
    "nx/nvn/resources", "set_residency_drain_hooks", "ResidencyDrainHooks", residency().drain,
    {"completed_serial", "submitted_serial", "asynchronous_unpipelined"});

// Tries once. A failed allocation disables residency for good rather than being tried again on
// every request. The pages arrive zeroed, which reads as never seen written.
bool ensure_stamps(Residency& r) {
    if (r.stamps) return true;
    if (r.stamps_tried) return false;
    r.stamps_tried = true;
    // 1,048,576 page stamps plus 16,384 block stamps, a little over 8 MiB.
    constexpr uint64_t words = kHeapPages + kHeapPages / kBlockPages;
    r.stamps = static_cast<uint64_t*>(
        VirtualAlloc(nullptr, words * sizeof(uint64_t), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!r.stamps) r.disabled = true;
    if (r.stamps) r.block_stamps = r.stamps + kHeapPages;
    return r.stamps != nullptr;
}

// Needs the tables to exist and the address to lie in the heap. The block stamp is overwritten
// without a comparison, which is right only because stamps never go down.
void set_page_stamp(Residency& r, uint64_t page_address, uint64_t stamp) {
    const uint64_t page = (page_address - layout::kHeapBase) / kPage;
    r.stamps[page] = stamp;
    r.block_stamps[page / kBlockPages] = stamp;
}

// The page range of a range wholly inside the heap; false when it is not.
bool heap_pages(uint64_t address, uint64_t size, uint64_t& base, uint64_t& length) {
    // Compares the size with the room left instead of adding it to the address, which could wrap
    // around.
    if (address < layout::kHeapBase || address >= kHeapEnd || size > kHeapEnd - address)
        return false;
    // Rounds outwards to whole pages: heap offset 0x1800 with size 0x1000 gives base 0x1000 and
    // end 0x3000, two pages.
    base = address & ~(kPage - 1);
    const uint64_t end = (address + size + kPage - 1) & ~(kPage - 1);
    length = end - base;
    return length != 0;
}

// Pages stamped exactly at since count as clean: that query saw their writes before its caller
// read the data. Only larger stamps mean a later write.
bool pages_clean(Residency& r, uint64_t base, uint64_t length, uint64_t since) {
    // Only blocks stamped since hold pages to look at; there every page of
    // the range is looked at without a branch each: most ranges asked about
    // are clean, and stopping at a written page would save little.
    const uint64_t first = (base - layout::kHeapBase) / kPage, end = first + length / kPage;
    bool written = false;
    for (uint64_t block = first / kBlockPages; block * kBlockPages < end; ++block) {
        if (r.block_stamps[block] <= since) continue;
        // Clips the block to the range: pages 60 to 69 are read as 60 to 63 in block 0 and 64 to
        // 69 in block 1.
        const uint64_t from = std::max(first, block * kBlockPages);
        const uint64_t to = std::min(end, (block + 1) * kBlockPages);
#pragma GCC unroll 8
        for (uint64_t k = from; k < to; ++k) written |= r.stamps[k] > since;
    }
    return !written;
}

// Ends the guarded heap read on every way out.
struct GuardedRead {
    bool held = false;
    ~GuardedRead() {
        if (held) end_guarded_heap_read();
    }
};

// Called when the arena is full. It needs the recycle switch and the hooks; without them the arena
// stays full and later ranges are not admitted. A request already pending is left alone, so its
// serial cannot move away.
void request_drain(Residency& r) {
    if (r.drain_serial != 0 || !recycle_switch() || !r.drain.asynchronous_unpipelined ||
        !r.drain.submitted_serial || !r.drain.asynchronous_unpipelined())
        return;
    const uint64_t submitted = r.drain.submitted_serial();
    // One past the last submission, because draws recorded but not yet submitted may still read
    // the arena. All ones means no usable serial, so nothing is scheduled.
    if (submitted != ~uint64_t{0}) r.drain_serial = submitted + 1;
}

// Runs at most once in 120 generations, since it walks the whole map. Entries resident in the
// current epoch stay, because dropping one would strand its arena space. Others go after 240
// unused generations: last used at 100, an entry survives at 339 and goes at 340. Iterators to
// erased entries become invalid.
void prune(Residency& r, uint64_t g) {
    if (g - r.last_prune < 120) return;
    r.last_prune = g;
    ++r.c.prune_passes;
    for (auto it = r.entries.begin(); it != r.entries.end();) {
        const ResidencyEntry& e = it->second;
        if (!(e.resident() && e.epoch == r.epoch) && !(g - e.last_use < 240)) {
            it = r.entries.erase(it);
            ++r.c.pruned_entries;
        } else {
            ++it;
        }
    }
}

// Returns the first memory type the buffer allows that has every wanted property, or ~0u. Both
// choices are coherent, so writes need no explicit flush.
uint32_t arena_memory_type(uint32_t type_bits, bool host_cached) {
    const VkPhysicalDeviceMemoryProperties& memory = vk_memory_properties();
    const VkMemoryPropertyFlags wanted =
        host_cached ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                          VK_MEMORY_PROPERTY_HOST_CACHED_BIT
                    : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                          VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t t = 0; t < memory.memoryTypeCount; ++t)
        if ((type_bits & (1u << t)) && (memory.memoryTypes[t].propertyFlags & wanted) == wanted)
            return t;
    return ~0u;
}

// Also cleans up an arena that was only partly made, so each handle is tested. The GPU must have
// finished with the buffer. The tried flag and the retained count are left for the caller to
// reset.
void free_arena(Residency& r) {
    const VkDevice device = vk_device();
    if (device) {
        if (r.mapped) vkUnmapMemory(device, r.arena_memory);
        if (r.arena) vkDestroyBuffer(device, r.arena, nullptr);
        if (r.arena_memory) vkFreeMemory(device, r.arena_memory, nullptr);
    }
    r.mapped = nullptr;
    r.arena = VK_NULL_HANDLE;
    r.arena_memory = VK_NULL_HANDLE;
    if (r.shadow) VirtualFree(r.shadow, 0, MEM_RELEASE);
    r.shadow = nullptr;
}

// Makes the buffer, its mapping and the shadow once. The tried flag is set before anything can
// fail, so later calls repeat the first answer until destroy_residency_arena clears it.
bool create_arena(Residency& r) {
    if (r.arena_tried) return r.arena_ok;
    r.arena_tried = true;
    const VkDevice device = vk_device();
    if (!device) return false;
    auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = kResidencyArenaBytes;
    // Transfer source too: captures and readbacks copy from it.
    info.usage = VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                 VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(device, &info, nullptr, &r.arena) != VK_SUCCESS) {
        r.arena = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(device, r.arena, &needs);
    const bool cached = host_arena_switch();
    const uint32_t type = r.refuse_memory ? ~0u : arena_memory_type(needs.memoryTypeBits, cached);
    if (type != ~0u) {
        auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        allocate.allocationSize = needs.size;
        allocate.memoryTypeIndex = type;
        void* mapped = nullptr;
        // Stops at the first step that fails; mapped then stays null, and free_arena below
        // releases what was made.
        if (vkAllocateMemory(device, &allocate, nullptr, &r.arena_memory) == VK_SUCCESS &&
            vkBindBufferMemory(device, r.arena, r.arena_memory, 0) == VK_SUCCESS &&
            vkMapMemory(device, r.arena_memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS) {
            r.mapped = static_cast<uint8_t*>(mapped);
        }
    }
    if (r.mapped) {
        render_log("nvn: watched geometry residency arena %llu MB in %s Vulkan memory type %u",
                   64ull, cached ? "host-cached" : "device-local", type);
        r.shadow = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, kResidencyArenaBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        // Without the shadow the arena cannot be filled or verified, so a failure here gives up
        // the Vulkan buffer as well.
        if (r.shadow) return r.arena_ok = true;
        free_arena(r);
        return false;
    }
    free_arena(r);
    render_log("nvn: geometry residency disabled: no suitable mapped Vulkan memory");
    return false;
}

} // namespace

namespace {
// The level once read, or -1: one load for the queries after the first.
std::atomic<int> level_read{-1};

[[gnu::noinline]] int first_level() {
    static const int level = read_level();
    // Relaxed order is enough: the number stands alone, and a thread that misses the store only
    // comes here and reads the same static.
    level_read.store(level, std::memory_order_relaxed);
    return level;
}
} // namespace

int watched_geometry_level() {
    const int level = level_read.load(std::memory_order_relaxed);
    if (level >= 0) [[likely]]
        return level;
    return first_level();
}

bool geometry_residency_disabled() {
    return residency().disabled;
}

// Level 1 covers index ranges only; vertex ranges need level 2.
bool geometry_residency_applies(bool index) {
    return !residency().disabled && watched_geometry_level() >= (index ? 1 : 2) &&
           !compute_separate();
}

// Asks which pages were written since their last reset, stamps them and returns the new stamp, or
// 0 when the answer cannot be used. The base must be page-aligned and inside the heap. A caller
// compares pages with the stamp of its previous look and keeps the one returned here for the next.
uint64_t query_heap_writes(uint64_t base, uint64_t length) {
    Residency& r = residency();
    if (length < kPage || length > kMaxQueryBytes) return 0;
    if (!ensure_stamps(r)) return 0;
    ULONG_PTR count = length / kPage;
    DWORD granularity = 0;
    LARGE_INTEGER start{}, stop{};
    if (timing_switch()) QueryPerformanceCounter(&start);
    // Most queries find nothing written, and a query that resets costs about
    // twice one that does not (the reset protects the pages again). Resetting
    // pages nobody wrote changes nothing, so the reset is asked for only when
    // the plain query found a written page; it answers with every page
    // written up to then.
    UINT result =
        GetWriteWatch(0, reinterpret_cast<void*>(base), length, r.addresses, &count, &granularity);
    if (result == 0 && count != 0) {
        // The first call replaced the capacity with the number of pages it found, so it has to be
        // restored or the second could return too few.
        count = length / kPage;
        result = GetWriteWatch(WRITE_WATCH_FLAG_RESET, reinterpret_cast<void*>(base), length,
                               r.addresses, &count, &granularity);
    }
    if (timing_switch()) {
        QueryPerformanceCounter(&stop);
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        r.c.query_ns += static_cast<uint64_t>((stop.QuadPart - start.QuadPart) * 1e9 / f.QuadPart);
    }
    // A test can add one page to the answer. It is cleared once used, so it affects a single
    // query.
    if (r.extra_answer != 0 && count < length / kPage) {
        r.addresses[count++] = reinterpret_cast<void*>(r.extra_answer);
        r.extra_answer = 0;
    }
    ++r.c.queries;
    // Taken after the query, so it is newer than every earlier look. If a range was last seen at 7
    // and this query takes 8, a written page gets 8, and 8 > 7 makes the range dirty.
    const uint64_t stamp = ++r.stamp_counter;
    bool ok = result == 0 && granularity == kPage;
    for (ULONG_PTR k = 0; ok && k < count; ++k) {
        const uint64_t a = reinterpret_cast<uintptr_t>(r.addresses[k]);
        // The addresses index the stamp tables next, so one outside the queried range must not get
        // through.
        ok = a % kPage == 0 && a >= base && a < base + length;
    }
    if (!ok) {
        // The reset may already have cleared the record of writes that were never stamped. Since
        // the pages are unknown, every earlier look is voided, not only those of this range.
        r.invalidation_stamp = stamp;
        ++r.c.failed;
        return 0;
    }
    for (ULONG_PTR k = 0; k < count; ++k)
        set_page_stamp(r, reinterpret_cast<uintptr_t>(r.addresses[k]), stamp);
    r.c.dirty += count;
    return stamp;
}

namespace {

// The stamp of a query that found no page of [base, base + length) written
// since its last reset, or 0 when some page was (or the query failed), which
// leaves every page for the resetting queries to stamp.
uint64_t query_unwritten_heap(Residency& r, uint64_t base, uint64_t length) {
    // A pending test answer goes to the resetting query, which is the one that uses it.
    if (r.extra_answer != 0 || !ensure_stamps(r)) return 0;
    ULONG_PTR count = 1; // one written page is enough to know
    DWORD granularity = 0;
    LARGE_INTEGER start{}, stop{};
    const bool timed = timing_switch();
    if (timed) QueryPerformanceCounter(&start);
    const UINT result =
        GetWriteWatch(0, reinterpret_cast<void*>(base), length, r.addresses, &count, &granularity);
    if (timed) {
        QueryPerformanceCounter(&stop);
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        r.c.query_ns += static_cast<uint64_t>((stop.QuadPart - start.QuadPart) * 1e9 / f.QuadPart);
    }
    if (result != 0 || granularity != kPage || count != 0) return 0;
    ++r.c.queries;
    // No page is marked, as none was written. The new number still moves the caller's look
    // forward, and any later write is stamped higher.
    return ++r.stamp_counter;
}

} // namespace

// Marks pages as written without asking the write watch. Without stamp tables no look has been
// recorded yet, so there is nothing to void.
void stamp_host_written_pages(uint64_t address, uint64_t size) {
    Residency& r = residency();
    if (!r.stamps || size == 0 || r.disabled) return;
    // Clip to the heap.
    const uint64_t end = address + size < address ? ~uint64_t{0} : address + size;
    const uint64_t from = address < layout::kHeapBase ? layout::kHeapBase : address;
    const uint64_t to = end > kHeapEnd ? kHeapEnd : end;
    if (from >= to) return;
    const uint64_t base = from & ~(kPage - 1);
    const uint64_t top = (to + kPage - 1) & ~(kPage - 1);
    const uint64_t stamp = ++r.stamp_counter;
    r.c.software += (top - base) / kPage;
    // Long ranges are not stamped page by page; voiding all earlier looks costs one store, though
    // unrelated ranges must then prove themselves clean again.
    if (top - base < kMaxQueryBytes) {
        for (uint64_t p = base; p < top; p += kPage) set_page_stamp(r, p, stamp);
    } else {
        r.invalidation_stamp = stamp;
    }
}

// On true, out names the arena copy. On false the caller has to upload the range itself, whether
// it is not ready yet, was written or cannot be tracked. An entry moves from first look through
// two more clean generations to resident, and any write sends it back to the start.
bool residency_upload(uint64_t address, uint64_t size, uint64_t padded, uint32_t kind,
                      UploadAllocation& out) {
    Residency& r = residency();
    // Refusing a padded size below the size also keeps the padding length in the memset below from
    // wrapping around.
    if (no_dedup() || r.disabled || size < kResidencyMinBytes || padded < size ||
        padded > kResidencyMaxPadded)
        return false;
    const bool index = kind == 1;
    if (index) {
        ++r.c.index_requests;
        r.c.index_request_bytes += size;
    } else {
        ++r.c.vertex_requests;
        r.c.vertex_request_bytes += size;
    }
    if (r.drain_serial != 0) {
        const uint64_t completed = r.drain.completed_serial ? r.drain.completed_serial() : 0;
        // Nothing is handed out while waiting, hits included: a new use of the arena would outlast
        // the awaited serial.
        if (completed < r.drain_serial) {
            ++r.drain_fallbacks;
            return false;
        }
        // A wrapped epoch could match a very old entry and bring its stale offset back, so
        // residency stops instead.
        if (r.epoch == ~uint64_t{0}) {
            r.disabled = true;
            return false;
        }
        // Raising the epoch voids every entry at once; each is reset when it is next requested.
        // Only then may offsets start again from 0.
        ++r.epoch;
        ++r.rotations;
        r.drain_serial = 0;
        r.retained = 0;
    }
    uint64_t base = 0, length = 0;
    if (!heap_pages(address, size, base, length)) {
        ++r.c.untracked;
        return false;
    }
    const EntryKey key{address, size, padded};
    auto it = r.entries.find(key);
    if (it == r.entries.end()) {
        // A range that cannot fit any more does not even get an entry. This is the quick test; the
        // exact one follows once the offset is aligned.
        if (r.retained + padded >= kResidencyArenaBytes + 1) {
            request_drain(r);
            return false;
        }
        const uint64_t g = upload_generation().load(std::memory_order_acquire);
        if (r.entries.size() >= kPruneAt) {
            prune(r, g);
            if (r.entries.size() > kMaxEntries) return false;
        }
        it = r.entries.emplace(key, ResidencyEntry{}).first;
    }
    ResidencyEntry& e = it->second;
    if (e.epoch != r.epoch) {
        e.reset();
        e.epoch = r.epoch;
    }
    const uint64_t g = upload_generation().load(std::memory_order_acquire);
    e.last_use = g;
    // A range already judged in this generation returns false, resident or not, so the streak
    // counts generations and not draws.
    if (e.last_request == g) return false;

    GuardedRead read;
    uint64_t token = 0;
    if (!begin_guarded_heap_read(base, length, &token)) {
        if (e.resident()) ++r.c.invalidated;
        e.reset();
        ++r.c.untracked;
        return false;
    }
    // Set only after the read was granted, so that the destructor ends it on every return below
    // and never ends one that did not begin.
    read.held = true;
    const uint64_t s = query_heap_writes(base, length);
    if (s == 0) {
        if (e.resident()) ++r.c.invalidated;
        e.reset();
        return false;
    }
    // Judged against the previous look, not against s. The memory must be the same, a previous
    // look must exist and not be voided, and no page may be newer than it.
    const bool clean = e.heap_token == token && e.stamp != 0 && e.stamp >= r.invalidation_stamp &&
                       pages_clean(r, base, length, e.stamp);
    // Makes this look the baseline of a new streak.
    auto restart = [&] {
        e.streak = 1;
        e.last_request = g;
        e.stamp = s;
        e.heap_token = token;
    };
    if (!clean) {
        // The old arena bytes are not overwritten, since submitted draws may still read them. A
        // later admission takes fresh space.
        if (e.resident()) {
            ++r.c.invalidated;
            e.reset();
        }
        restart();
        return false;
    }
    if (e.resident()) {
        if (verify_switch()) {
            ++r.c.verified;
            // Compares only size bytes, as the padding does not come from the guest. One
            // difference means the write tracking missed something, so residency is turned off
            // altogether.
            if (std::memcmp(reinterpret_cast<const void*>(address), r.shadow + e.arena_offset,
                            size) != 0) {
                render_log("nvn: watched geometry exact verification mismatch, disabling residency "
                           "(%llu bytes)",
                           static_cast<unsigned long long>(size));
                e.reset();
                r.disabled = true;
                return false;
            }
        }
        e.last_request = g;
        e.stamp = s;
        if (index) {
            ++r.c.index_hits;
            r.c.index_hit_bytes += size;
        } else {
            ++r.c.vertex_hits;
            r.c.vertex_hit_bytes += size;
        }
        out = {r.arena, e.arena_offset, r.mapped + e.arena_offset};
        return true;
    }
    // Clean but not requested in the previous generation: such a range is not in steady use, so it
    // has to earn its streak again.
    if (e.last_request + 1 != g) {
        restart();
        return false;
    }
    ++e.streak;
    e.last_request = g;
    e.stamp = s;
    e.heap_token = token;
    // Requests in generations 10, 11 and 12 give streaks 1, 2 and 3, so the copy is made at 12.
    if (e.streak <= 2) return false;

    // Rounds up to a multiple of 256: 1000 retained bytes put the next range at 1024.
    const uint64_t offset = (r.retained + 255) & ~uint64_t{255};
    if (offset + padded >= kResidencyArenaBytes + 1) {
        request_drain(r);
        return false;
    }
    if (!create_arena(r)) {
        r.disabled = true;
        return false;
    }
    // The guest bytes go to the shadow first, so nothing reaches the arena until the copy is known
    // to be whole.
    std::memcpy(r.shadow + offset, reinterpret_cast<const void*>(address), size);
    // A write racing with the copy shows in a second query.
    const uint64_t after = query_heap_writes(base, length);
    // A page written since the first query now has a stamp above s. The shadow may then mix old
    // and new bytes; retained has not moved, so the same space is simply used again.
    if (after == 0 || !pages_clean(r, base, length, s)) {
        ++r.c.capture_dirty;
        e.reset();
        return false;
    }
    // Copied from the shadow and not from the guest, which may have changed again since the second
    // query.
    std::memcpy(r.mapped + offset, r.shadow + offset, size);
    std::memset(r.mapped + offset + size, 0, padded - size);
    std::atomic_thread_fence(std::memory_order_release);
    // Mapped device memory may be write-combined; the fence pushes the buffered stores out before
    // a draw that reads them can be submitted.
    _mm_sfence();
    e.arena_offset = offset;
    e.stamp = s;
    r.retained = offset + padded;
    r.c.admitted_bytes += padded;
    out = {r.arena, offset, r.mapped + offset};
    return true;
}

// Returns true when the range was written or has no usable earlier look, false when it is
// unchanged since the state's last look, and nothing when it cannot tell. In that last case the
// state stays as it was, so the next call still compares with the older look.
std::optional<bool> range_written_since(uint64_t address, uint64_t size, RangeWatchState& state) {
    Residency& r = residency();
    if (watched_geometry_level() == 0 || r.disabled || size == 0) return std::nullopt;
    uint64_t base = 0, length = 0;
    if (!heap_pages(address, size, base, length)) return std::nullopt;
    GuardedRead read;
    uint64_t token = 0;
    if (!begin_guarded_heap_read(base, length, &token)) return std::nullopt;
    read.held = true;
    // One query without reset over the whole range answers most calls:
    // nothing written, so no page needs a stamp and none a reset. Only a
    // written page sends it through the resetting queries, 1 MiB at a time.
    uint64_t last = query_unwritten_heap(r, base, length);
    if (last == 0) {
        for (uint64_t at = base; at < base + length; at += kResidencyMaxPadded) {
            const uint64_t chunk =
                base + length - at < kResidencyMaxPadded ? base + length - at : kResidencyMaxPadded;
            last = query_heap_writes(at, chunk);
            if (last == 0) return std::nullopt;
        }
    }
    // Has to be worked out before the state is overwritten, because it compares with the previous
    // look.
    const bool unwritten = state.stamp != 0 && state.heap_token == token &&
                           state.stamp >= r.invalidation_stamp &&
                           pages_clean(r, base, length, state.stamp);
    // The stamp of the last chunk serves the whole range: a write to an earlier chunk in the
    // meantime is still on record, and the query that finds it gives a higher stamp.
    state.stamp = last;
    state.heap_token = token;
    return !unwritten;
}

void print_watched_geometry_stats() {
    Residency& r = residency();
    if (watched_geometry_level() == 0) return;
    Counters& c = r.c;
    if (c.index_requests + c.vertex_requests != 0) {
        using ull = unsigned long long;
        render_log("nvn watched geometry: index=%llu/%llu bytes=%llu/%llu vertex=%llu/%llu "
                   "bytes=%llu/%llu queries=%llu query_us=%.2f dirty=%llu software=%llu "
                   "untracked=%llu failed=%llu invalidated=%llu admitted_B=%llu capture_dirty=%llu "
                   "verified=%llu retained_B=%llu entries=%zu prune_passes=%llu "
                   "pruned_entries=%llu arena_epoch=%llu rotations=%llu drain_serial=%llu "
                   "drain_fallbacks=%llu",
                   ull(c.index_hits), ull(c.index_requests), ull(c.index_hit_bytes),
                   ull(c.index_request_bytes), ull(c.vertex_hits), ull(c.vertex_requests),
                   ull(c.vertex_hit_bytes), ull(c.vertex_request_bytes), ull(c.queries),
                   c.query_ns / 1000.0, ull(c.dirty), ull(c.software), ull(c.untracked),
                   ull(c.failed), ull(c.invalidated), ull(c.admitted_bytes), ull(c.capture_dirty),
                   ull(c.verified), ull(r.retained), r.entries.size(), ull(c.prune_passes),
                   ull(c.pruned_entries), ull(r.epoch), ull(r.rotations), ull(r.drain_serial),
                   ull(r.drain_fallbacks));
    }
    // Cleared even when no line was printed, so queries made without any geometry request do not
    // pile up into a later report.
    c = {};
}

void set_residency_drain_hooks(const ResidencyDrainHooks& hooks) {
    residency().drain = hooks;
}

// The GPU must be done with the arena. Clearing the tried flag lets the next admission create a
// new one, but a residency that was disabled stays disabled.
void destroy_residency_arena() {
    Residency& r = residency();
    free_arena(r);
    r.arena_tried = false;
    r.arena_ok = false;
    r.retained = 0;
    ++r.epoch; // nothing admitted before is in the next arena
}

WatchedGeometryCounters watched_geometry_counters() {
    const Residency& r = residency();
    const Counters& c = r.c;
    // Filled by position, so the order has to follow the fields of the returned struct. Counters
    // restart at each print, while retained, entries, epoch and the drain values do not.
    return {c.index_requests, c.index_hits,   c.vertex_requests, c.vertex_hits,
            c.queries,        c.dirty,        c.software,        c.untracked,
            c.failed,         c.invalidated,  c.admitted_bytes,  c.capture_dirty,
            c.verified,       r.retained,     r.entries.size(),  r.epoch,
            r.rotations,      r.drain_serial, r.drain_fallbacks};
}

namespace testing {
// Has an effect only when an arena is next created; one that exists stays in use.
void refuse_residency_arena_memory(bool refuse) {
    residency().refuse_memory = refuse;
}
// The address joins the next resetting query that has room for it. One inside the range counts as
// a written page; one outside makes the query fail, which exercises the voiding of all looks.
void add_write_watch_answer(uint64_t address) {
    residency().extra_answer = address;
}
} // namespace testing

} // namespace nx::nvn
