// The shared texture watch over textures of host bytes in a memory pool:
// the word hash's values, what is watched, how often, and what a change
// does. Frames are the presented frames, which the test counts itself.
#include "nx/core/os.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/presented_frames.h"
#include "nx/nvn/resources/shared_texture_watch.h"
#include "nx/nvn/resources/texture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <vector>

namespace nx::nvn {
namespace {

TEST(HashWords, GoldenValuesAndTrailingBytesIgnored) {
    std::vector<uint8_t> zeros(20, 0);
    EXPECT_EQ(hash_words(zeros.data(), 20), 0x589962913f198223ull);
    EXPECT_EQ(hash_words(zeros.data(), 16), 0x589962913f198223ull);
    std::vector<uint8_t> counting(40);
    std::iota(counting.begin(), counting.end(), uint8_t{0});
    EXPECT_EQ(hash_words(counting.data(), 40), 0xee535d08a5284e8full);
    std::vector<uint8_t> ones(20);
    std::iota(ones.begin(), ones.end(), uint8_t{1});
    EXPECT_EQ(hash_words(ones.data(), 20), 0x5965c4522a7fab71ull);
}

// Textures over one pool of host bytes; `offset` into it.
struct Fixture {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4u << 20);
    MemoryPool* pool;
    Fixture() {
        pool = initialize_object<MemoryPool>(0x1310000000);
        pool->memory = reinterpret_cast<uintptr_t>(bytes.data());
        pool->size = bytes.size();
        pool->gpu_address = 0x7800000000;
        register_pool_gpu_range(pool);
    }
    std::unique_ptr<Texture> texture(uint64_t offset, uint64_t size, uint32_t stride) {
        auto t = std::make_unique<Texture>();
        t->width = 64;
        t->height = 64;
        t->format = 0x25;
        t->stride = stride;
        t->storage_size = size;
        t->host_address = pool->memory + offset;
        t->gpu_address = pool->gpu_address + offset;
        t->image = std::make_shared<GpuImage>();
        return t;
    }
};
Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

std::atomic<uint64_t> g_presented{0};
uint64_t presented() {
    return g_presented.load();
}

void present() {
    set_presented_frames_source(&presented);
    g_presented += 1;
}

TEST(SharedTextureWatch, TheFirstCheckRecordsAndALaterChangeSetsTheFlag) {
    Fixture& f = fixture();
    auto t = f.texture(0, 4096, 256);
    shared_texture_watch(*t);
    EXPECT_NE(t->watch_hash, 0u);
    EXPECT_EQ(t->written_by_cpu.load(), 0);
    f.bytes[100] ^= 0xFF;
    // Small textures are looked at once every four frames.
    for (int i = 0; i < 3; ++i) {
        present();
        shared_texture_watch(*t);
        EXPECT_EQ(t->written_by_cpu.load(), 0) << i;
    }
    present();
    shared_texture_watch(*t);
    EXPECT_EQ(t->written_by_cpu.load(), 1);
    f.bytes[100] ^= 0xFF;
}

TEST(SharedTextureWatch, FramesArePresentedFramesNotWindowPresents) {
    Fixture& f = fixture();
    set_presented_frames_source(&presented);
    auto t = f.texture(8192, 4096, 256);
    shared_texture_watch(*t);
    ASSERT_NE(t->watch_hash, 0u);
    f.bytes[8192 + 100] ^= 0xFF;
    // Presents to a window (none in a headless run, none while minimised)
    // are not frames.
    for (int i = 0; i < 8; ++i) nx::os::count_present();
    shared_texture_watch(*t);
    EXPECT_EQ(t->written_by_cpu.load(), 0);
    g_presented += 4;
    shared_texture_watch(*t);
    EXPECT_EQ(t->written_by_cpu.load(), 1);
    f.bytes[8192 + 100] ^= 0xFF;
}

TEST(SharedTextureWatch, LargeLinearTexturesAreCheckedEveryFrame) {
    Fixture& f = fixture();
    auto t = f.texture(0x100000, 0x100000, 4096);
    shared_texture_watch(*t);
    const uint64_t first = t->watch_hash;
    ASSERT_NE(first, 0u);
    f.bytes[0x100010] ^= 0x5A;
    present();
    shared_texture_watch(*t); // not in the write-watched heap: hashed
    EXPECT_EQ(t->written_by_cpu.load(), 1);
    EXPECT_NE(t->watch_hash, first);
    EXPECT_GT(shared_texture_watch_counters().unsupported, 0u);
    f.bytes[0x100010] ^= 0x5A;
}

TEST(SharedTextureWatch, WhatIsNeverWatched) {
    Fixture& f = fixture();
    const uint64_t hashes = shared_texture_watch_counters().hashes;
    // Block-linear without NX_HASH_SMALL.
    auto block_linear = f.texture(0, 65536, 0);
    shared_texture_watch(*block_linear);
    // Written on the GPU.
    auto rendered = f.texture(0, 4096, 256);
    rendered->image->gpu_written = 1;
    shared_texture_watch(*rendered);
    // No image yet.
    auto imageless = f.texture(0, 4096, 256);
    imageless->image.reset();
    shared_texture_watch(*imageless);
    // Storage running past its pool's end.
    auto past = f.texture(f.bytes.size() - 1024, 4096, 256);
    shared_texture_watch(*past);
    EXPECT_EQ(shared_texture_watch_counters().hashes, hashes);
    EXPECT_EQ(past->watch_hash, 0u);
}

// Run with NX_HASH_SMALL=65536.
TEST(SharedTextureWatch, SmallBlockLinearTexturesAreWatchedUpToTheSwitch) {
    if (!std::getenv("NX_HASH_SMALL")) GTEST_SKIP() << "needs NX_HASH_SMALL=65536";
    Fixture& f = fixture();
    auto fits = f.texture(0, 65536, 0);
    auto over = f.texture(0, 65537, 0);
    shared_texture_watch(*fits);
    shared_texture_watch(*over);
    EXPECT_NE(fits->watch_hash, 0u);
    EXPECT_EQ(over->watch_hash, 0u);
}

} // namespace
} // namespace nx::nvn
