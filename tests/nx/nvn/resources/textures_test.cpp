// Textures through the guest driver fixture: initialisation from a builder,
// the getters as entries, packaged layouts, queued texel writes with their
// size and readability checks, kept textures on a test clock, and writers
// racing a finaliser.
#include "guest/guest_driver.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/driver_getters.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture_view.h"
#include "nx/nvn/resources/textures.h"
#include "tests/nx/nvn/entry/driver_test_support.h"
#include "tests/nx/nvn/resources/guest_builder.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {

// No GPU images exist at this layer yet; the hand-off only moves references.
class GpuImage {};

namespace {

using nx::test::driver::BridgedScope;

// The stand-in driver's texture builder layout.
using Builder = nx::test::GuestBuilder;

// The pool's object address, its GPU base and the host memory behind it. A texture at offset 0x400
// has to report both bases plus 0x400, so the two are kept far apart and cannot be mistaken for
// each other.
constexpr uint64_t kPool = 0x6000;
constexpr uint64_t kPoolGpu = 0x50000000;
alignas(4096) uint8_t g_pool_memory[65536];

// Fills the fields that initialisation reads by byte offset: pool at 16, offset in the pool at 24,
// target at 36, width and height at 40 and 44, format at 56, and four swizzles from 64. Tests
// overwrite single fields afterwards, for example 36 for a cube map.
Builder texture_builder(uint32_t format, uint32_t width, uint32_t height) {
    Builder b;
    b.set32(32, 0x15).set32(36, 1).set32(40, width).set32(44, height).set32(48, 1);
    b.set32(52, 1).set32(56, format).set32(60, 1).set32(80, 0).set32(100, 0);
    b.set64(16, kPool).set64(24, 0x400);
    // Four different values, so that a swapped or repeated component is noticed.
    b.set32(64, 2).set32(68, 3).set32(72, 4).set32(76, 5);
    return b;
}

// The clock in nanoseconds. Tests move it by hand to either side of a deadline, so no test has to
// sleep.
std::atomic<uint64_t> g_now{0};
uint64_t test_clock() {
    return g_now.load();
}

// Calls the registered driver entries the way a guest does, with arguments in registers, and looks
// at the objects they leave in the registry. Those objects outlive a test, so the tests use object
// addresses of their own, such as 0x10000 and 0x11000, to keep queued writes and log counts apart.
class Textures : public ::testing::Test {
protected:
    // Runs once per suite, and again for the suite derived from this one. The pool gets its fields
    // before any texture is made, because initialisation works out a texture's addresses from
    // them.
    static void SetUpTestSuite() {
        nx::fixture::install_guest_format_table();
        MemoryPool* pool = initialize_object<MemoryPool>(kPool);
        pool->gpu_address = kPoolGpu;
        pool->size = sizeof g_pool_memory;
        pool->memory = reinterpret_cast<uintptr_t>(g_pool_memory);
    }
    // Puts the arguments in x0 to x5, with zero for those not given, so nothing is left over from
    // the previous call. The result comes back in x0, so for an entry without a result the return
    // value means nothing.
    uint64_t entry(const char* name, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0,
                   uint64_t x4 = 0, uint64_t x5 = 0) {
        const HostEntryFunction f = registered_host_function(name);
        EXPECT_NE(f, nullptr) << name;
        call.cpu.x[0] = x0;
        call.cpu.x[1] = x1;
        call.cpu.x[2] = x2;
        call.cpu.x[3] = x3;
        call.cpu.x[4] = x4;
        call.cpu.x[5] = x5;
        // An unregistered name has already failed the expectation above. The check keeps the test
        // from calling a null pointer as well.
        if (f) f(call.cpu);
        return call.cpu.x[0];
    }
    // The builder lives only as long as this call, and initialisation has to take what it needs
    // from it. The result is the registry's own object, or null when the address names no texture.
    Texture* make(uint64_t object, uint32_t format, uint32_t width, uint32_t height) {
        Builder b = texture_builder(format, width, height);
        EXPECT_EQ(entry("nvnTextureInitialize", object, b.address()), 1u);
        return find_texture(object);
    }
    BridgedScope call;
};

TEST_F(Textures, InitialiseFillsTheRecordAndTheGettersAnswer) {
    Texture* t = make(0x10000, nx::fixture::kFormatRgba8, 64, 32);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->host_address, reinterpret_cast<uintptr_t>(g_pool_memory) + 0x400);
    EXPECT_EQ(t->gpu_address, kPoolGpu + 0x400);
    EXPECT_EQ(t->block_height, 0u); // no packaged layout
    // The swizzles are stored as one byte each, in builder order. The explicit length of 4
    // compares exactly those bytes, which have no terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t->swizzle), 4), std::string("\2\3\4\5", 4));
    struct Getter {
        const char* name;
        uint64_t value;
    };
    for (const Getter g : {Getter{"nvnTextureGetWidth", 64},
                           {"nvnTextureGetHeight", 32},
                           {"nvnTextureGetDepth", 1},
                           {"nvnTextureGetFormat", 37},
                           {"nvnTextureGetTarget", 1},
                           {"nvnTextureGetLevels", 1},
                           {"nvnTextureGetSamples", 1},
                           {"nvnTextureGetFlags", 0x15},
                           {"nvnTextureGetStride", 0},
                           {"nvnTextureGetMemoryPool", kPool},
                           {"nvnTextureGetMemoryOffset", 0x400},
                           {"nvnTextureGetStorageSize", 64 * 4 * 32},
                           {"nvnTextureGetDepthStencilMode", 0}}) {
        EXPECT_EQ(entry(g.name, 0x10000), g.value) << g.name;
        // Address 0x10008 holds no texture, and the getters must answer 0 for it rather than fail.
        EXPECT_EQ(entry(g.name, 0x10008), 0u) << g.name << " of an unknown texture";
    }
    Builder b = texture_builder(nx::fixture::kFormatRgba8, 64, 32);
    // 64 x 32 texels of 4 bytes are 8192 bytes, the same size the finished texture reports above,
    // here asked of a builder before any texture exists.
    EXPECT_EQ(entry("nvnTextureBuilderGetStorageSize", b.address()), 8192u);
    EXPECT_EQ(entry("nvnTextureBuilderGetStorageAlignment", b.address()), 2048u);
    EXPECT_EQ(entry("nvnTextureBuilderGetStorageClass", b.address()), 0u);
    EXPECT_EQ(entry("nvnTextureBuilderGetRawStorageClass", b.address()), 0u);
    // Swizzles past 5 are stored as 5; the texture sits in its pool's index.
    b.set32(64, 9);
    entry("nvnTextureInitialize", 0x10000, b.address());
    // Looked up afresh, because the texture at this address has just been initialised a second
    // time and the pointer from the start of the test may no longer be current.
    EXPECT_EQ(find_texture(0x10000)->swizzle[0], 5u);
    ExclusiveRegistryLock lock;
    // The index goes from pool address to texture address. After two initialisations the texture
    // still counts once.
    EXPECT_EQ(textures_by_pool()[kPool].count(0x10000), 1u);
}

TEST_F(Textures, PackagedLayoutSetsTheBlockHeight) {
    // The thresholds apply to three times the rows: 30 → 1, 33 → 2.
    struct Case {
        uint32_t format, height, expected;
    };
    // Rows are counted in blocks: BC1 at 44 texels has 11 block rows, and 3 x 11 = 33 gives 2,
    // just like 11 rows of RGBA8. For the larger ones, 85 gives 255 and 8, and 200 gives 600 and
    // 16.
    for (const Case c : {Case{nx::fixture::kFormatRgba8, 10, 1},
                         {nx::fixture::kFormatRgba8, 11, 2},
                         {nx::fixture::kFormatRgba8, 85, 8},
                         {nx::fixture::kFormatRgba8, 200, 16},
                         {nx::fixture::kFormatBc1, 44, 2}}) {
        Builder b = texture_builder(c.format, 16, c.height);
        // Byte 96 is what makes the difference: the builder leaves it unset, and the block height
        // then stays 0, as the first test checks.
        b.bytes[96] = 0x31; // a packaged layout
        entry("nvnTextureInitialize", 0x11000, b.address());
        EXPECT_EQ(find_texture(0x11000)->block_height, c.expected) << c.height;
    }
}

TEST_F(Textures, WritesQueuePackedTexels) {
    Texture* t = make(0x12000, nx::fixture::kFormatBc3, 64, 64);
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> data(0x200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    // The six words are x, y, z, width, height and depth. 4 x 4 texels of BC3 are one block, so 16
    // bytes are queued, and the depth of 0 is stored as 1.
    const uint32_t region[6] = {4, 8, 0, 4, 4, 0}; // depth 0 is one slice
    const uint64_t r = reinterpret_cast<uintptr_t>(region);
    const uint64_t d = reinterpret_cast<uintptr_t>(data.data());
    entry("nvnTextureWriteTexels", 0x12000, 0, r, d);
    ASSERT_EQ(t->pending_writes.size(), 1u);
    EXPECT_EQ(t->pending_writes[0].bytes.size(), 16u);
    EXPECT_EQ(t->pending_writes[0].depth, 1u);
    EXPECT_EQ(t->pending_writes[0].x, 4u);
    EXPECT_EQ(t->writes_pending, 1u);
    // An 8 × 8 region with row stride 0x40: the second block row starts 0x40 in.
    const uint32_t two_rows[6] = {0, 0, 0, 8, 8, 1};
    // 8 x 8 texels are two rows of two blocks, 32 bytes a row. The queue keeps them packed, 64
    // bytes in all, so the 32 bytes of padding after the first source row are left out.
    entry("nvnTextureWriteTexelsStrided", 0x12000, 0, reinterpret_cast<uintptr_t>(two_rows), d,
          0x40, 0);
    ASSERT_EQ(t->pending_writes.size(), 2u);
    const std::vector<uint8_t>& w = t->pending_writes[1].bytes;
    ASSERT_EQ(w.size(), 64u);
    EXPECT_EQ(0, std::memcmp(w.data(), data.data(), 32));
    EXPECT_EQ(0, std::memcmp(w.data() + 32, data.data() + 0x40, 32));
    // Nothing happens without data, region or texture.
    entry("nvnTextureWriteTexels", 0x12000, 0, 0, d);
    entry("nvnTextureWriteTexels", 0x12000, 0, r, 0);
    entry("nvnTextureWriteTexels", 0x12008, 0, r, d);
    // A missing region, missing data and an unknown texture are each ignored, so the count is
    // still the two writes from before.
    EXPECT_EQ(t->pending_writes.size(), 2u);
}

TEST_F(Textures, WriteLogAtTheFirstHundredthAndThousandth) {
    make(0x13000, nx::fixture::kFormatRgba8, 8, 8);
    const uint32_t region[6] = {0, 0, 0, 1, 1, 1};
    const uint32_t texel = 0;
    auto write = [&] {
        entry("nvnTextureWriteTexels", 0x13000, 0, reinterpret_cast<uintptr_t>(region),
              reinterpret_cast<uintptr_t>(&texel));
    };
    ::testing::internal::CaptureStderr();
    // Of these 99 writes the first must print its line, with the texture's address and format in
    // hex. The hundredth is then captured alone, and the one after it must print nothing.
    for (int i = 0; i < 99; ++i) write();
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("nvn: WriteTexels #1 into 13000 (8x8 fmt 0x25): 1x1x1 at 0,0,0 level 0"),
              std::string::npos)
        << out;
    ::testing::internal::CaptureStderr();
    write();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("WriteTexels #100 "),
              std::string::npos);
    ::testing::internal::CaptureStderr();
    write();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Textures, OversizedOrUnreadableWritesAreDropped) {
    Texture* t = make(0x14000, nx::fixture::kFormatRgba8, 16, 16);
    ASSERT_NE(t, nullptr);
    // Two pages are reserved and only the first is committed, so a read at page + 4096 or beyond
    // faults. That gives an exact edge between readable and unreadable source data.
    uint8_t* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(page, 4096, MEM_COMMIT, PAGE_READWRITE);
    const uint64_t d = reinterpret_cast<uintptr_t>(page);
    struct Case {
        const char* what;
        uint32_t region[6];
        uint64_t row_stride, image_stride;
    };
    // 8192 x 8193 x 4 bytes is 32768 over 256 MiB. With a stride of 4096 the second row already
    // starts on the unreadable page. In the last case slice 2 starts at 2 x 2^63, which wraps to
    // 0, so a careless span would seem to fit.
    const Case cases[] = {
        // 0x80000000² texels × 4 slices × 4 bytes wraps 64 bits to 0.
        {"wrapping total", {0, 0, 0, 0x80000000u, 0x80000000u, 4}, 0, 0},
        {"over 256 MiB", {0, 0, 0, 8192, 8193, 1}, 0, 0},
        {"source span past the data", {0, 0, 0, 16, 16, 1}, 4096, 0},
        {"slices past the data", {0, 0, 0, 4, 4, 2}, 0, 8192},
        {"wrapping source span", {0, 0, 0, 4, 4, 3}, 0, 0x8000000000000000ull},
    };
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        entry("nvnTextureWriteTexelsStrided", 0x14000, 0, reinterpret_cast<uintptr_t>(c.region), d,
              c.row_stride, c.image_stride);
        EXPECT_TRUE(t->pending_writes.empty()) << c.what;
    }
    // An unreadable region is dropped too.
    entry("nvnTextureWriteTexels", 0x14000, 0, d + 4096, d);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(t->pending_writes.empty());
    const std::string line = "nvn: texel write from unreadable memory dropped (";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // First and last occurrence are the same position, so the line was printed once although
    // several writes were dropped for this reason.
    EXPECT_EQ(out.find(line), out.rfind(line)) << "said once";
    // The last readable bytes still make a write.
    const uint32_t region[6] = {0, 0, 0, 16, 16, 1};
    // 16 x 16 x 4 = 1024 bytes from offset 3072 end exactly at the page's end, so a check that is
    // off by one byte would drop this valid write.
    entry("nvnTextureWriteTexels", 0x14000, 0, reinterpret_cast<uintptr_t>(region),
          d + 4096 - 16 * 16 * 4);
    EXPECT_EQ(t->pending_writes.size(), 1u);
    // MEM_RELEASE needs a size of 0 and frees the whole reservation, both pages.
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(Textures, WritersRaceAFinaliser) {
    make(0x15000, nx::fixture::kFormatRgba8, 16, 16);
    std::atomic<bool> stop{false};
    // This thread keeps making, finalising and reclaiming four other textures, so the registry
    // changes while the writers look up theirs. The texture at 0x15000 itself is never finalised.
    std::thread finaliser([&] {
        BridgedScope own;
        Builder b = texture_builder(nx::fixture::kFormatRgba8, 8, 8);
        const HostEntryFunction init = registered_host_function("nvnTextureInitialize");
        const HostEntryFunction fin = registered_host_function("nvnTextureFinalize");
        for (uint64_t i = 0; !stop.load(); ++i) {
            own.cpu.x[0] = 0x16000 + 8 * (i % 4);
            own.cpu.x[1] = b.address();
            init(own.cpu);
            // The entry put its result in x0, so the object address has to be set again before the
            // finaliser is called.
            own.cpu.x[0] = 0x16000 + 8 * (i % 4);
            fin(own.cpu);
            if (i % 64 == 0) reclaim_retired_objects();
        }
    });
    constexpr int kWrites = 500;
    std::vector<std::thread> writers;
    const uint32_t region[6] = {0, 0, 0, 2, 2, 1};
    const uint32_t texels[4] = {1, 2, 3, 4};
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
            const HostEntryFunction write = registered_host_function("nvnTextureWriteTexels");
            // Each writer has a CPU of its own, and the registers are filled again for every call
            // because the entry may change them.
            CPU cpu{};
            for (int i = 0; i < kWrites; ++i) {
                cpu.x[0] = 0x15000;
                cpu.x[1] = 0;
                cpu.x[2] = reinterpret_cast<uintptr_t>(region);
                cpu.x[3] = reinterpret_cast<uintptr_t>(texels);
                write(cpu);
            }
        });
    }
    // The writers are joined before stop is set, so the finaliser is not told to end while a write
    // is still to come.
    for (std::thread& t : writers) t.join();
    stop = true;
    finaliser.join();
    Texture* t = find_texture(0x15000);
    ASSERT_NE(t, nullptr);
    // Four threads with 500 writes each must leave 2000 entries. The writes are identical, so this
    // also shows that equal ones are not merged. The loop below then checks that each holds its 2
    // x 2 x 4 = 16 bytes unmixed.
    EXPECT_EQ(t->pending_writes.size(), 4u * kWrites);
    for (const PendingTexelWrite& w : t->pending_writes) {
        ASSERT_EQ(w.bytes.size(), 16u);
        ASSERT_EQ(0, std::memcmp(w.bytes.data(), texels, 16));
    }
}

// The textures whose image went back to the GPU images, as a dying
// texture's does.
std::vector<const Texture*> g_given_back;
// Stands in for the hand-back to the GPU images: it notes which texture came and drops that
// texture's reference.
void note_given_back(Texture& texture) {
    g_given_back.push_back(&texture);
    texture.image.reset();
}

TEST_F(Textures, CubeSlotCopiesBorrowTheImageForTwoSecondsThenGiveItBack) {
    set_texture_clock(&test_clock);
    set_texture_image_release(&note_given_back);
    g_given_back.clear();
    g_now = 5'000'000'000;
    const uint64_t copy_key = kSlotCopyKeys | 1, flat_copy_key = kSlotCopyKeys | 2;
    Builder cube = texture_builder(nx::fixture::kFormatRgba8, 4, 4);
    // Field 36 is the target. The cube map and the flat texture get the same image and one copy
    // each, so the target is what sets their results apart.
    cube.set32(36, 8); // a cube map
    entry("nvnTextureInitialize", 0x1A000, cube.address());
    make(0x1B000, nx::fixture::kFormatRgba8, 4, 4); // not a cube map
    const auto image = std::make_shared<GpuImage>();
    {
        ExclusiveRegistryLock lock;
        dynamic_cast<Texture*>(object_registry_slot(0x1A000).get())->image = image;
        dynamic_cast<Texture*>(object_registry_slot(0x1B000).get())->image = image;
        // The copies are placed in the registry directly, empty and without an image, so an image
        // found in one later must have been lent by its source texture.
        object_registry_slot(copy_key) = std::make_unique<Texture>();
        object_registry_slot(flat_copy_key) = std::make_unique<Texture>();
        add_slot_copy(0x1A000, copy_key);
        add_slot_copy(0x1B000, flat_copy_key);
    }
    auto copy_image = [](uint64_t key) {
        ExclusiveRegistryLock lock;
        return dynamic_cast<Texture*>(object_registry_slot(key).get())->image;
    };
    // Initialising the cube map again ends its old self just as finalising does, so its image
    // moves to the copy. The flat texture is finalised, and its copy stays without one.
    entry("nvnTextureInitialize", 0x1A000, cube.address()); // re-initialised
    entry("nvnTextureFinalize", 0x1B000);
    EXPECT_EQ(copy_image(copy_key), image);
    EXPECT_EQ(copy_image(flat_copy_key), nullptr);
    // The queue is walked when another texture with copies changes.
    auto touch_other = [&] {
        // Makes a texture that has a copy registered, so that finalising it walks the queue. It is
        // called again for the second walk because the first one was finalised.
        make(0x1C000, nx::fixture::kFormatRgba8, 4, 4);
        ExclusiveRegistryLock lock;
        add_slot_copy(0x1C000, kSlotCopyKeys | 3);
    };
    touch_other();
    // One nanosecond short of two seconds: the walk below must leave the image with the copy. The
    // single nanosecond added later reaches the limit exactly, and the image goes.
    g_now += 1'999'999'999;
    entry("nvnTextureFinalize", 0x1C000);
    EXPECT_EQ(copy_image(copy_key), image);
    const Texture* copy = [&] {
        ExclusiveRegistryLock lock;
        return dynamic_cast<Texture*>(object_registry_slot(copy_key).get());
    }();
    // Counts this copy alone, because other textures may have been given back by now.
    EXPECT_EQ(std::count(g_given_back.begin(), g_given_back.end(), copy), 0);
    touch_other();
    g_now += 1;
    entry("nvnTextureFinalize", 0x1C000);
    EXPECT_EQ(copy_image(copy_key), nullptr);
    // Its reference may be the image's last: it goes back, not just away.
    EXPECT_EQ(std::count(g_given_back.begin(), g_given_back.end(), copy), 1);
    // Both hooks are process-wide, so they are put back to null for the tests that follow.
    set_texture_image_release(nullptr);
    set_texture_clock(nullptr);
}

TEST_F(Textures, ATextureInAVirtualPoolLiesWhereItsMappingPoints) {
    constexpr uint64_t kVirtualPool = 0x6100;
    MemoryPool* pool = initialize_object<MemoryPool>(kVirtualPool);
    pool->gpu_address = kPoolGpu + 0x100000;
    pool->size = 0x40000;
    {
        ExclusiveRegistryLock lock;
        // Virtual bytes 0x10000 up to 0x20000 lie on the first pool from its offset 0x1000, so
        // 0x10800 becomes 0x1800 there. 0x20000 is the first byte past the mapping and 0x800 lies
        // before it, so both have host address 0.
        pool->virtual_mappings[0x10000] = {kPool, 0x1000, 0x10000};
    }
    struct Case {
        uint64_t offset;
        uint64_t host; // from the pool's memory, or 0
    };
    const uint64_t memory = reinterpret_cast<uintptr_t>(g_pool_memory);
    for (const Case c : {Case{0x10800, memory + 0x1800}, Case{0x10000, memory + 0x1000},
                         Case{0x20000, 0}, Case{0x800, 0}}) {
        Builder b = texture_builder(nx::fixture::kFormatRgba8, 4, 4);
        b.set64(16, kVirtualPool).set64(24, c.offset);
        ASSERT_EQ(entry("nvnTextureInitialize", 0x1D000, b.address()), 1u);
        const Texture* t = find_texture(0x1D000);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->host_address, c.host) << std::hex << c.offset;
        // The GPU address is the pool's base plus the offset even where nothing is mapped, and
        // initialisation still returns 1.
        EXPECT_EQ(t->gpu_address, pool->gpu_address + c.offset);
    }
    entry("nvnTextureFinalize", 0x1D000);
}

// With NX_KEEP_TEXTURES: a texture a pool slot still names outlives its
// finalisation under a kept key.
class KeptTextures : public Textures {
protected:
    void SetUp() override {
        if (!std::getenv("NX_KEEP_TEXTURES")) GTEST_SKIP() << "runs with NX_KEEP_TEXTURES";
        set_texture_clock(&test_clock);
    }
    void TearDown() override { set_texture_clock(nullptr); }
    // A texture registered in slot 3 of a texture pool, then finalised.
    uint64_t keep(uint64_t object, uint64_t pool_address) {
        make(object, nx::fixture::kFormatRgba8, 4, 4);
        {
            ExclusiveRegistryLock lock;
            auto pool = std::make_unique<DescriptorPool>();
            // The link is made in both directions, slot to texture here and texture to slot below.
            // It must exist before the finalisation, which decides by it whether the texture is
            // kept.
            pool->registered_textures[3] = object;
            object_registry_slot(pool_address) = std::move(pool);
            add_texture_registration(object, pool_address, 3);
        }
        entry("nvnTextureFinalize", object);
        ExclusiveRegistryLock lock;
        const auto* pool = dynamic_cast<DescriptorPool*>(object_registry_slot(pool_address).get());
        // Finalising has replaced the texture's address in the slot with its kept key, and that is
        // what is returned. at() throws if the slot was dropped instead.
        return pool->registered_textures.at(3);
    }
    bool alive(uint64_t key) {
        ExclusiveRegistryLock lock;
        // An empty slot and an object of another type both give null, so either counts as not
        // alive.
        return dynamic_cast<Texture*>(object_registry_slot(key).get()) != nullptr;
    }
    // Moving the clock releases nothing by itself. The kept textures are looked at when some
    // texture is finalised, so this makes one for the purpose.
    void finalise_other() {
        make(0x1F000, nx::fixture::kFormatRgba8, 4, 4);
        entry("nvnTextureFinalize", 0x1F000);
    }
};

TEST_F(KeptTextures, UnusedGoesAfterAQuarterSecondUsedAfterTwoSeconds) {
    g_now = 1'000'000'000;
    const uint64_t unused = keep(0x17000, 0x9000);
    EXPECT_EQ(unused & kKeptTextureKeys, kKeptTextureKeys);
    EXPECT_TRUE(alive(unused));
    EXPECT_EQ(find_texture(0x17000), nullptr);
    // 249,999,999 ns is one short of a quarter second and the texture stays. One more nanosecond
    // makes it 250,000,000, and it goes.
    g_now += 249'999'999;
    finalise_other();
    EXPECT_TRUE(alive(unused));
    g_now += 1;
    finalise_other();
    EXPECT_FALSE(alive(unused));

    const uint64_t used = keep(0x18000, 0x9100);
    ASSERT_NE(used, 0u);
    {
        ExclusiveRegistryLock lock;
        // The last use is set half a second after the finalisation. At 2,499,999,999 ns only
        // 1,999,999,999 have passed since that use, so the two seconds run from the last use and
        // not from the finalisation.
        dynamic_cast<Texture*>(object_registry_slot(used).get())->last_use = g_now + 500'000'000;
    }
    g_now += 2'499'999'999;
    finalise_other();
    EXPECT_TRUE(alive(used));
    g_now += 1;
    finalise_other();
    EXPECT_FALSE(alive(used));
    // A lower bound, because the count is not reset here and other tests may have added to it.
    // This test accounts for two.
    EXPECT_GE(texture_counts().released, 2u);
}

TEST_F(KeptTextures, ATextureNoSlotNamesGoesAtOnce) {
    make(0x19000, nx::fixture::kFormatRgba8, 4, 4);
    entry("nvnTextureFinalize", 0x19000);
    EXPECT_EQ(find_texture(0x19000), nullptr);
    ExclusiveRegistryLock lock;
    // Searches the sets of all pools, so the texture must be gone from the index as well as from
    // the registry.
    for (auto& [pool, keys] : textures_by_pool()) EXPECT_EQ(keys.count(0x19000), 0u);
}

// A getter's values count only when bit 0 of its NVN boolean is set; the
// rest of the register may hold anything.
uint64_t g_view_result = 0;
// Answers the four getters the view reader asks: kind 0 gives levels, 1 layers, 2 the swizzle and
// 3 the format. Outputs start at a[1], and put() skips a place beyond the argument count. The
// values are written even when the result says no, so a reader that ignores the result is caught.
bool answering_view(CPU&, uint32_t kind, const uint64_t* a, size_t count, uint64_t* result) {
    const auto put = [&](size_t k, uint32_t v) {
        if (k < count) std::memcpy(reinterpret_cast<void*>(a[k]), &v, 4);
    };
    const uint32_t values[4][4] = {{3, 4}, {5, 6}, {5, 4, 3, 2}, {37}};
    for (size_t k = 0; k < 4 && kind < 4; ++k) put(k + 1, values[kind][k]);
    *result = g_view_result;
    // Says that the call was made, which is separate from the getter's own yes or no in *result.
    return true;
}
void* view_scratch(CPU&, size_t) {
    // One static page serves all requests, which is enough while one view is read at a time.
    static uint8_t page[64];
    return page;
}

TEST(TextureViews, AGetterCountsOnlyWhenBitZeroOfItsResultIsSet) {
    set_driver_getters({&answering_view, nullptr, &view_scratch});
    const struct {
        uint64_t result;
        bool taken;
    } cases[] = {{0, false}, {1, true},           {2, false},
                 {3, true},  {0xFFFFFFFE, false}, {0x100000001ull, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        g_view_result = c.result;
        CPU cpu{};
        const TextureViewRecord r = read_texture_view(cpu, 0x1234000);
        EXPECT_EQ(r.base_level, c.taken ? 3u : 0u);
        EXPECT_EQ(r.level_count, c.taken ? 4u : 0u);
        EXPECT_EQ(r.first_layer, c.taken ? 5u : 0u);
        EXPECT_EQ(r.layer_count, c.taken ? 6u : 0u);
        // The components 5, 4, 3 and 2 are packed with the first in the lowest byte, which gives
        // 0x02030405.
        EXPECT_EQ(r.swizzle, c.taken ? 0x02030405u : 0u);
        EXPECT_EQ(r.format, c.taken ? 37u : 0u);
    }
    // The getters are process-wide, so they are emptied again to keep later tests from reaching
    // these answers.
    set_driver_getters({});
}

} // namespace
} // namespace nx::nvn
