// A memory pool over host bytes of the test's own, registered at a GPU range
// of its own, for tests that bind guest ranges. Make it once per process
// (call it from a function-local static).
#pragma once

#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/resource_objects.h"

#include <cstddef>
#include <cstdint>

namespace nx::test {

// `Bytes` is the test's own static array; answers its GPU address.
template <size_t Size> uint64_t install_host_pool(uint64_t guest_object, uint8_t (&bytes)[Size]) {
    static const uint64_t gpu = [&] {
        nvn::MemoryPool* pool = nvn::initialize_object<nvn::MemoryPool>(guest_object);
        pool->memory = reinterpret_cast<uintptr_t>(bytes);
        pool->size = Size;
        pool->gpu_address = nvn::allocate_gpu_range(Size);
        nvn::register_pool_gpu_range(pool);
        return pool->gpu_address;
    }();
    return gpu;
}

} // namespace nx::test
