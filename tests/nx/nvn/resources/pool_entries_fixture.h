// What the tests of texture and sampler pools share: one memory pool of host
// bytes, the stand-in driver's texture and sampler builders, the host entries
// called as the game calls them, fresh object addresses and the publisher's
// record of a pool.
#pragma once

#include "guest/guest_driver.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/pool_publication.h"
#include "nx/nvn/resources/resource_objects.h"
#include "tests/nx/nvn/entry/driver_test_support.h"
#include "tests/nx/nvn/resources/guest_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace nx::nvn::pool_fixture {

using Builder = nx::test::GuestBuilder;

inline constexpr uint64_t kMemoryPool = 0x6000;
alignas(4096) inline uint8_t g_pool_memory[65536];

// Texture builder: flags at 32, target at 36, size at 40, levels at 52,
// format at 56, samples at 60, the pool and its offset at 16 and 24, the
// swizzle at 64.
inline Builder texture_builder(uint32_t width, uint32_t height, uint32_t format = 0,
                               uint64_t offset = 0x400) {
    Builder b;
    b.set32(32, 0x15).set32(36, 1).set32(40, width).set32(44, height).set32(48, 1);
    b.set32(52, 1).set32(56, format ? format : nx::fixture::kFormatRgba8).set32(60, 1);
    b.set64(16, kMemoryPool).set64(24, offset);
    b.set32(64, 2).set32(68, 3).set32(72, 4).set32(76, 5);
    return b;
}

// Sampler builder: filters at 8, wraps at 16, LOD clamp at 28, bias at 36,
// compare at 40, border at 48, anisotropy at 64, reduction at 68.
inline Builder sampler_builder(uint32_t min_filter, float bias) {
    Builder b;
    b.set32(8, min_filter).set32(12, 1).set32(16, 1).set32(20, 5).set32(24, 6);
    b.setf(28, 0.5f).setf(32, 8.0f).setf(36, bias).set32(40, 1).set32(44, 3);
    b.setf(48, 1.0f).setf(52, 1.0f).setf(56, 1.0f).setf(60, 1.0f);
    b.setf(64, 4.0f).set32(68, 2);
    return b;
}

// A host entry called with X0..X3 on a bridged thread; answers X0.
class Entries {
public:
    uint64_t operator()(const char* name, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0,
                        uint64_t x3 = 0) {
        const HostEntryFunction f = registered_host_function(name);
        EXPECT_NE(f, nullptr) << name;
        scope_.cpu.x[0] = x0;
        scope_.cpu.x[1] = x1;
        scope_.cpu.x[2] = x2;
        scope_.cpu.x[3] = x3;
        if (f) f(scope_.cpu);
        return scope_.cpu.x[0];
    }
    float s0() const { return s_register(scope_.cpu, 0); }

private:
    nx::test::driver::BridgedScope scope_;
};

inline void install_memory_pool() {
    static const bool done = [] {
        nx::fixture::install_guest_format_table();
        MemoryPool* pool = initialize_object<MemoryPool>(kMemoryPool);
        pool->gpu_address = 0x50000000;
        pool->size = sizeof g_pool_memory;
        pool->memory = reinterpret_cast<uintptr_t>(g_pool_memory);
        return true;
    }();
    (void)done;
}

inline uint64_t next_object() {
    static std::atomic<uint64_t> next{0x7700000000};
    return next.fetch_add(0x1000);
}

inline PoolPublication* publication(uint64_t address) {
    for (PoolPublication& r : pool_publisher().records)
        if (r.guest_pool == address) return &r;
    return nullptr;
}

} // namespace nx::nvn::pool_fixture
