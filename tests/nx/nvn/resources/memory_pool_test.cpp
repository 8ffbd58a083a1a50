// Memory pools and buffers through their host entries, with builders read by
// the stand-in guest driver's getters, as the game's calls reach them.
#include "guest/guest_driver.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/pool_entries.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/textures.h"
#include "tests/nx/nvn/entry/driver_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nx::nvn;
using nx::test::driver::BridgedScope;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Pool builders hold memory at 16, size at 24 and flags at 32; buffer
// builders the pool at 16, the offset at 24 and the size at 32.
struct alignas(8) Builder {
    // Zeroed, so whatever a getter reads outside the three words below is 0.
    uint8_t bytes[64] = {};
    // Each word is stored as 8 bytes, so 32-bit flags passed as the third word land in the low
    // half at 32 and leave zeros at 36.
    Builder(uint64_t w16, uint64_t w24, uint64_t w32) {
        std::memcpy(bytes + 16, &w16, 8);
        std::memcpy(bytes + 24, &w24, 8);
        std::memcpy(bytes + 32, &w32, 8);
    }
    // Points into this object, so it holds only while the builder lives. The helpers below pass a
    // local builder, whose bytes are gone once they return.
    uint64_t address() const { return reinterpret_cast<uintptr_t>(bytes); }
};

// Guest objects: only their addresses matter to the host.
uint64_t next_object() {
    // Atomic because the stress test draws addresses from four threads. No address is handed out
    // twice, so an object left behind by one test can't be mistaken for another's.
    static std::atomic<uint64_t> next{0x7600000000};
    return next.fetch_add(0x100);
}

// Runs a host entry as a guest call: the arguments go into x0, x1 and so on in order, and x0 is
// read back afterwards. The result means something only for entries that return a value; callers
// ignore it for the others.
uint64_t call(void (*entry)(nx::CPU&), std::initializer_list<uint64_t> args) {
    BridgedScope scope;
    uint32_t k = 0;
    for (uint64_t a : args) scope.cpu.x[k++] = a;
    entry(scope.cpu);
    return scope.cpu.x[0];
}

// Makes a pool under a fresh object address, which serves as its key from then on. A memory of 0
// gives the virtual pools used below, with the same default flags; the caller has to finalise the
// pool.
uint64_t make_pool(uint64_t memory, uint64_t size, uint32_t flags = 0x9) {
    const uint64_t object = next_object();
    Builder b(memory, size, flags);
    EXPECT_EQ(call(&MemoryPoolInitialize, {object, b.address()}), 1u);
    return object;
}

// Initialising is expected to return 1 even when `pool` names no known pool, which the orphan
// buffer below relies on.
uint64_t make_buffer(uint64_t pool, uint64_t offset, uint64_t size) {
    const uint64_t object = next_object();
    Builder b(pool, offset, size);
    EXPECT_EQ(call(&BufferInitialize, {object, b.address()}), 1u);
    return object;
}

// 256 KiB shared by all tests here and never resized, so host addresses taken from it stay valid.
// The furthest pool with a usable range, 0x20000 bytes at 0x20000, ends exactly at its end.
std::vector<uint8_t>& storage() {
    static std::vector<uint8_t> bytes(0x40000);
    return bytes;
}
uint64_t storage_at(uint64_t offset) {
    return reinterpret_cast<uintptr_t>(storage().data()) + offset;
}

TEST(MemoryPools, RangesLeaveAGapAndLookupsFollowTheMap) {
    // The absolute address can be checked only if no pool took a range earlier in this process;
    // otherwise only the distance between the two pools is.
    const bool first = pool_map().next_free == kFirstPoolGpuAddress;
    const uint64_t a = make_pool(storage_at(0), 0x10000);
    const uint64_t b = make_pool(storage_at(0x10000), 0x10000);
    const uint64_t ga = call(&MemoryPoolGetBufferAddress, {a});
    const uint64_t gb = call(&MemoryPoolGetBufferAddress, {b});
    if (first) {
        EXPECT_EQ(ga, 0x100000000u);
    }
    // The pool's 0x10000 bytes plus a gap of another 0x10000.
    EXPECT_EQ(gb, ga + 0x20000);
    EXPECT_EQ(call(&MemoryPoolGetSize, {a}), 0x10000u);
    EXPECT_EQ(call(&MemoryPoolGetFlags, {a}), 0x9u);
    EXPECT_EQ(call(&MemoryPoolMap, {a}), storage_at(0));

    uint64_t offset = 0;
    // The last byte still belongs to the pool; the next address, checked below, doesn't.
    EXPECT_EQ(find_pool_by_gpu_address(ga + 0xFFFF, &offset), find_memory_pool(a));
    EXPECT_EQ(offset, 0xFFFFu);
    EXPECT_EQ(find_pool_by_gpu_address(ga + 0x10000), nullptr); // the gap
    EXPECT_EQ(find_pool_by_gpu_address(gb - 1), nullptr);
    EXPECT_EQ(gpu_address_to_host_range(gb + 0x10).host, storage_at(0x10010));
    // 0x10 bytes into a pool of 0x10000 leaves 0xFFF0.
    EXPECT_EQ(gpu_address_to_host_range(gb + 0x10).bytes_left, 0xFFF0u);

    // The lookup above is cached; finalising changes the generation.
    EXPECT_NE(find_pool_by_gpu_address(gb + 8), nullptr);
    call(&MemoryPoolFinalize, {b});
    EXPECT_EQ(find_pool_by_gpu_address(gb + 8), nullptr);
    // A finalised object answers 0 instead of its former addresses.
    EXPECT_EQ(call(&MemoryPoolGetBufferAddress, {b}), 0u);
    EXPECT_EQ(call(&MemoryPoolMap, {b}), 0u);
    call(&MemoryPoolFinalize, {a});
}

TEST(MemoryPools, ReinitialisingWithoutFinaliseTakesTheOldRangeOut) {
    const uint64_t object = make_pool(storage_at(0), 0x1000);
    const uint64_t old_gpu = call(&MemoryPoolGetBufferAddress, {object});
    EXPECT_NE(find_pool_by_gpu_address(old_gpu), nullptr);
    Builder again(storage_at(0x2000), 0x1000, 0);
    // The same object address again with no finalise between: the old range has to leave the map
    // here, or it would lead to a pool that was replaced.
    call(&MemoryPoolInitialize, {object, again.address()});
    EXPECT_EQ(find_pool_by_gpu_address(old_gpu), nullptr);
    const uint64_t new_gpu = call(&MemoryPoolGetBufferAddress, {object});
    // The map has to hold the pool the registry now has under this address.
    EXPECT_EQ(find_pool_by_gpu_address(new_gpu), find_memory_pool(object));
    call(&MemoryPoolFinalize, {object});
}

TEST(MemoryPools, ASizeThatWouldWrapGetsNoRange) {
    const uint64_t before = pool_map().next_free;
    // The size is 0xFFFFFFFFFFFFEFFF, so adding it to any address from 4 GiB up passes 2^64.
    // Initialising still returns 1; the pool merely has no GPU address.
    const uint64_t object = make_pool(storage_at(0), ~uint64_t{0} - 0x1000);
    EXPECT_EQ(call(&MemoryPoolGetBufferAddress, {object}), 0u);
    EXPECT_EQ(pool_map().next_free, before);
    EXPECT_EQ(find_pool_by_gpu_address(before), nullptr);
    const uint64_t next = make_pool(storage_at(0), 0x10);
    // The refused pool used up no address space, so the next one starts exactly where it would
    // have.
    EXPECT_EQ(call(&MemoryPoolGetBufferAddress, {next}), before);
    call(&MemoryPoolFinalize, {object});
    call(&MemoryPoolFinalize, {next});
}

// One element of the array handed to MemoryPoolMapVirtual, 40 bytes without holes. A physical pool
// of 0 takes away the mapping at the virtual offset.
struct MapRequest {
    uint64_t physical_pool, physical_offset, virtual_offset, size;
    uint32_t storage_class, padding;
};

TEST(MemoryPools, VirtualPoolsResolveThroughTheirMappings) {
    // Starts 0x20000 into the storage, so physical offset 0x1000 is storage offset 0x21000.
    const uint64_t physical = make_pool(storage_at(0x20000), 0x20000);
    const uint64_t virt = make_pool(0, 0x40000);
    // A virtual pool has no host memory of its own to return.
    EXPECT_EQ(call(&MemoryPoolMap, {virt}), 0u);
    // Virtual [0x10000, 0x20000) onto physical [0x1000, 0x11000).
    MapRequest map[] = {{physical, 0x1000, 0x10000, 0x10000, 3, 0}};
    CaptureStderr();
    EXPECT_EQ(call(&MemoryPoolMapVirtual, {virt, 1, reinterpret_cast<uintptr_t>(map)}), 1u);
    const std::string lines = GetCapturedStderr();
    EXPECT_NE(lines.find("nvn: map virtual " +
                         [&] {
                             char text[32];
                             std::snprintf(text, sizeof text, "%llx",
                                           static_cast<unsigned long long>(virt));
                             return std::string(text);
                         }() +
                         ": phys pool"),
              std::string::npos)
        << lines;

    MemoryPool* pool = find_memory_pool(virt);
    // Offsets in the virtual pool with the host address and remaining bytes expected. 0x10800 is
    // 0x800 into the mapping, so it lands at physical 0x1800 with 0x10000 - 0x800 = 0xF800 bytes
    // left.
    const struct {
        uint64_t offset, host, left;
    } cases[] = {
        {0x10800, storage_at(0x20000 + 0x1800), 0xF800},
        {0x10000, storage_at(0x21000), 0x10000},
        {0x1FFFF, storage_at(0x20000 + 0x10FFF), 1},
        {0x20000, 0, 0}, // one past the mapping
        {0xFFFF, 0, 0},  // below it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pool_host_address(pool, c.offset), c.host) << std::hex << c.offset;
        EXPECT_EQ(pool_host_range(pool, c.offset).bytes_left, c.left) << std::hex << c.offset;
    }
    // A buffer in the virtual pool maps through it.
    const uint64_t buffer = make_buffer(virt, 0x10800, 0x100);
    EXPECT_EQ(call(&BufferMap, {buffer}), storage_at(0x21800));

    // A mapping running past its physical pool is only as long as the pool.
    MapRequest tail[] = {{physical, 0x1F000, 0x30000, 0x4000, 0, 0}};
    call(&MemoryPoolMapVirtual, {virt, 1, reinterpret_cast<uintptr_t>(tail)});
    // The pool ends at 0x20000, so from 0x1F000 only 0x1000 of the 0x4000 bytes asked for exist.
    EXPECT_EQ(pool_host_range(pool, 0x30000).bytes_left, 0x1000u);
    EXPECT_EQ(pool_host_range(pool, 0x31000).bytes_left, 0u);

    // Physical pool 0 with size 0: the virtual offset alone picks the mapping to drop.
    MapRequest remove[] = {{0, 0, 0x10000, 0, 0, 0}};
    call(&MemoryPoolMapVirtual, {virt, 1, reinterpret_cast<uintptr_t>(remove)});
    EXPECT_EQ(pool_host_address(pool, 0x10800), 0u);

    // An unreadable request array maps nothing and faults nothing.
    void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    // The page is reserved but not committed, so even the first request can't be read, whatever
    // the count says.
    call(&MemoryPoolMapVirtual, {virt, 0xFFFFFFFFu, reinterpret_cast<uintptr_t>(page)});
    EXPECT_EQ(pool->virtual_mappings.size(), 1u); // the tail mapping alone
    VirtualFree(page, 0, MEM_RELEASE);

    call(&BufferFinalize, {buffer});
    call(&MemoryPoolFinalize, {virt});
    call(&MemoryPoolFinalize, {physical});
}

// The pair lookup answers as two single lookups, also when it is asked the
// same question again (its thread's note answers then) after a pool left the
// map or a virtual pool's mapping moved, neither of which the note may hide.
TEST(MemoryPools, PairLookupsAnswerAsSingleLookupsAfterChanges) {
    const uint64_t a = make_pool(storage_at(0), 0x10000);
    const uint64_t b = make_pool(storage_at(0x10000), 0x10000);
    const uint64_t ga = call(&MemoryPoolGetBufferAddress, {a});
    const uint64_t gb = call(&MemoryPoolGetBufferAddress, {b});
    // Compares a pair lookup with two single ones. The second address counts only when the first
    // resolved and the second isn't 0; otherwise its range must be empty.
    const auto same_as_singles = [](uint64_t first, uint64_t second) {
        const HostRangePair pair = gpu_address_pair_to_host_ranges(first, second);
        const HostRange one = gpu_address_to_host_range(first);
        const HostRange two = one.host && second ? gpu_address_to_host_range(second) : HostRange{};
        EXPECT_EQ(pair.first.host, one.host) << std::hex << first;
        EXPECT_EQ(pair.first.bytes_left, one.bytes_left) << std::hex << first;
        EXPECT_EQ(pair.second.host, two.host) << std::hex << second;
        EXPECT_EQ(pair.second.bytes_left, two.bytes_left) << std::hex << second;
        return pair;
    };
    // Each question is put twice in a row so that the second answer can come from the thread's
    // note.
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(same_as_singles(ga + 0x10000, gb).first.host, 0u); // the gap
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(same_as_singles(ga + 0x10, 0).second.host, 0u);
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(same_as_singles(ga + 0x10, gb + 0x20).second.host, storage_at(0x10020));
    // The question just answered is asked again after its second pool is gone, so a stale note
    // would show here.
    call(&MemoryPoolFinalize, {b});
    EXPECT_EQ(same_as_singles(ga + 0x10, gb + 0x20).second.host, 0u);

    const uint64_t virt = make_pool(0, 0x40000);
    const uint64_t gv = call(&MemoryPoolGetBufferAddress, {virt});
    // The virtual address is tried on both sides of the pair, since a moved mapping has to be
    // noticed for either one.
    for (const bool virtual_first : {false, true}) {
        const uint64_t first = virtual_first ? gv + 0x10800 : ga + 0x10;
        const uint64_t second = virtual_first ? ga + 0x10 : gv + 0x10800;
        const auto virtual_host = [&] {
            const HostRangePair pair = same_as_singles(first, second);
            return virtual_first ? pair.first.host : pair.second.host;
        };
        // 0x10800 is 0x800 into this mapping, so it resolves to 0x1000 + 0x800 = 0x1800 of pool a.
        MapRequest map[] = {{a, 0x1000, 0x10000, 0x1000, 3, 0}};
        CaptureStderr();
        call(&MemoryPoolMapVirtual, {virt, 1, reinterpret_cast<uintptr_t>(map)});
        EXPECT_EQ(virtual_host(), storage_at(0x1800));
        EXPECT_EQ(virtual_host(), storage_at(0x1800));
        // The same virtual offset now leads to 0x4000, giving 0x4800. No pool enters or leaves the
        // map in between, so the mapping change alone has to defeat the note.
        MapRequest moved[] = {{a, 0x4000, 0x10000, 0x1000, 3, 0}};
        call(&MemoryPoolMapVirtual, {virt, 1, reinterpret_cast<uintptr_t>(moved)});
        GetCapturedStderr();
        EXPECT_EQ(virtual_host(), storage_at(0x4800)) << virtual_first;
    }
    call(&MemoryPoolFinalize, {virt});
    call(&MemoryPoolFinalize, {a});
}

TEST(Buffers, TakeTheirPoolsAddressesOrNone) {
    const uint64_t pool = make_pool(storage_at(0), 0x10000);
    const uint64_t gpu = call(&MemoryPoolGetBufferAddress, {pool});
    const uint64_t buffer = make_buffer(pool, 0x400, 0x200);
    EXPECT_EQ(call(&BufferMap, {buffer}), storage_at(0x400));
    EXPECT_EQ(call(&BufferGetAddress, {buffer}), gpu + 0x400);
    EXPECT_EQ(call(&BufferGetSize, {buffer}), 0x200u);
    EXPECT_EQ(call(&BufferGetMemoryPool, {buffer}), pool);
    EXPECT_EQ(call(&BufferGetMemoryOffset, {buffer}), 0x400u);
    EXPECT_EQ(buffer_gpu_address(buffer), gpu + 0x400);

    // No pool was ever made at this address; next_object would reach it only after more than a
    // million calls.
    const uint64_t orphan = make_buffer(0x7611111100, 0x400, 0x200);
    EXPECT_EQ(call(&BufferMap, {orphan}), 0u);
    EXPECT_EQ(call(&BufferGetAddress, {orphan}), 0u);
    // The size is the buffer's own and doesn't depend on finding a pool.
    EXPECT_EQ(call(&BufferGetSize, {orphan}), 0x200u);

    call(&BufferFinalize, {buffer});
    EXPECT_EQ(call(&BufferMap, {buffer}), 0u);
    EXPECT_EQ(call(&BufferGetSize, {buffer}), 0u);
    call(&BufferFinalize, {orphan});
    call(&MemoryPoolFinalize, {pool});
}

TEST(Buffers, ComparedMapRequestsReportAtTheFirstAndEveryHundredThousandth) {
    const uint64_t pool = make_pool(storage_at(0), 0x10000);
    const uint64_t buffer = make_buffer(pool, 0x40, 0x40);
    // The totals below are absolute, so a counted request made earlier in the process would shift
    // the reporting points.
    ASSERT_EQ(buffer_map_counters().requests, 0u);
    CaptureStderr();
    EXPECT_EQ(buffer_map_pointer(buffer, true), storage_at(0x40));
    std::string lines = GetCapturedStderr();
    EXPECT_NE(lines.find("Native shared buffer-map requests: 1 comparisons: 1 mismatches: 0 "
                         "concurrent-change skips: 0"),
              std::string::npos)
        << lines;
    CaptureStderr();
    // Requests 2 to 99999 must stay silent; the next counted one is the 100000th.
    for (int k = 2; k < 100000; ++k) buffer_map_pointer(buffer, true);
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    buffer_map_pointer(buffer, true);
    buffer_map_pointer(buffer, false); // not counted
    lines = GetCapturedStderr();
    EXPECT_NE(lines.find("requests: 100000 comparisons: 100000 mismatches: 0"), std::string::npos)
        << lines;
    EXPECT_EQ(buffer_map_counters().requests, 100000u);
    call(&BufferFinalize, {buffer});
    call(&MemoryPoolFinalize, {pool});
}

// A texture is marked when it has an image and its bytes overlap the half-open flushed range. With
// [0x400, 0x1000) flushed, a texture at 0xFFF shares one byte and one at 0x1000 shares none.
TEST(MemoryPools, FlushMarksOnlyOverlappingTexturesWithImages) {
    const uint64_t pool = make_pool(storage_at(0), 0x10000);
    struct Case {
        const char* what;
        uint64_t texture_offset, texture_size;
        bool has_image;
        bool marked;
    } cases[] = {
        {"ends at the texture", 0x1000, 0x100, true, false},
        {"starts at the range's last byte", 0x0FFF, 0x100, true, true},
        {"inside", 0x0800, 0x10, true, true},
        {"no image yet", 0x0800, 0x10, false, false},
        {"past the range", 0x2000, 0x100, true, false},
    };
    std::vector<uint64_t> keys;
    for (const Case& c : cases) {
        const uint64_t key = next_object();
        // The texture is put straight into the registry with just its place in the pool, its size
        // and perhaps an image, without a texture builder.
        Texture* t = initialize_object<Texture>(key);
        t->memory_offset = c.texture_offset;
        t->storage_size = c.texture_size;
        // The flush only asks whether an image exists; none is made here.
        static int stand_in;
        if (c.has_image)
            t->image = std::shared_ptr<GpuImage>(std::make_shared<int>(0),
                                                 reinterpret_cast<GpuImage*>(&stand_in));
        // Held while the index of textures by pool changes, and released at the end of each round,
        // before the flushes below.
        ExclusiveRegistryLock lock;
        textures_by_pool()[pool].insert(key);
        keys.push_back(key);
    }
    // A pool without textures returns before the exclusive lock.
    const uint64_t bare = make_pool(storage_at(0), 0x100);
    // Compared as a difference, since other flushes in the process may have raised the counter.
    const uint64_t early = flushes_without_textures();
    call(&MemoryPoolFlushMappedRange, {bare, 0, 0x100});
    EXPECT_EQ(flushes_without_textures(), early + 1);

    // The last argument is a length, not an end: 0x400 + 0xC00 = 0x1000.
    call(&MemoryPoolFlushMappedRange, {pool, 0x0400, 0x0C00}); // [0x400, 0x1000)
    for (size_t k = 0; k < keys.size(); ++k)
        EXPECT_EQ(find_texture(keys[k])->written_by_cpu.load() != 0, cases[k].marked)
            << cases[k].what;
    {
        ExclusiveRegistryLock lock;
        // The index holds bare keys, so the pool's entry goes before the textures they name.
        textures_by_pool().erase(pool);
    }
    for (uint64_t key : keys) destroy_object(key);
    call(&MemoryPoolFinalize, {bare});
    call(&MemoryPoolFinalize, {pool});
}

// Four threads make and finalise pools while one sweeps the GPU addresses handed out since the
// test began. A lookup may find nothing at any moment, but a pool it returns must contain the
// address and give the right offset.
TEST(MemoryPoolsStress, LookupsSeeNullOrAPoolHoldingTheAddress) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> low{pool_map().next_free};
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; ++t) {
        makers.emplace_back([&] {
            for (int round = 0; round < 300; ++round) {
                // Sizes cycle from 0x1000 to 0x3000. The pools all share the same host bytes,
                // which doesn't matter because only GPU addresses are looked up.
                const uint64_t pool = make_pool(storage_at(0), 0x1000 + 0x800 * (round % 5));
                call(&MemoryPoolFinalize, {pool});
            }
        });
    }
    // Plain integers suffice: only the resolver writes them, and they are read after it has been
    // joined.
    uint64_t checked = 0, found = 0, wrong = 0;
    // At least one sweep even when the makers finish before this thread runs
    // (a loaded machine), so that the check never passes vacuously.
    std::thread resolver([&] {
        bool last = false;
        while (!last) {
            // Read before the sweep, not after, so that one full sweep still follows once the
            // makers are done.
            last = stop.load();
            const uint64_t top = pool_map().next_free;
            // The step is smaller than the smallest pool, 0x1000, so every range made here is
            // probed at least twice in a sweep that covers it.
            for (uint64_t a = low.load(); a < top; a += 0x700) {
                uint64_t offset = 0;
                MemoryPool* pool = find_pool_by_gpu_address(a, &offset);
                ++checked;
                // Null is a right answer for a gap and for a pool already finalised. For a pool
                // that is found, the unsigned difference below also catches an address before its
                // start, which wraps to a huge value.
                if (!pool) continue;
                ++found;
                // Retired pools stay readable: nothing reclaims here.
                if (a - pool->gpu_address >= pool->size || offset != a - pool->gpu_address) ++wrong;
            }
        }
    });
    // The makers are joined before the flag is set, so the resolver's last sweep sees the final
    // next_free.
    for (std::thread& t : makers) t.join();
    stop = true;
    resolver.join();
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(wrong, 0u);
    // Recorded rather than checked: timing may leave no live pool under the sweep, and that isn't
    // a failure.
    RecordProperty("found", std::to_string(found));
}

} // namespace
