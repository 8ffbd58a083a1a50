// Puts compute-written ranges into the process's map the way a CPU dispatch
// does (a destination shadow of the guest bytes in upload memory), for tests
// of the renderer's paths that must see them.
#pragma once

#include "nx/nvn/vulkan/context.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/shadow_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace nx::test {

// The shadow holds the guest bytes as they are now. Without the renderer's
// upload buffer (no device) its bytes live on the heap, with no GPU buffer.
inline void insert_compute_written(const void* host, uint64_t length) {
    nvn::replay::ShadowRecord record = nullptr;
    ASSERT_TRUE(nvn::replay::claim_destination_range(host, length, record));
    if (nvn::vulkan_context().upload.mapped) {
        ASSERT_NE(nvn::replay::open_destination_shadow(host, length, record), nullptr);
        return;
    }
    static auto* const kept = new std::vector<std::unique_ptr<uint8_t[]>>;
    kept->push_back(std::make_unique<uint8_t[]>(length + 16));
    nvn::replay::ShadowRange r;
    r.size = length;
    r.capacity = length + 16;
    r.copy.host = kept->back().get();
    std::memcpy(r.copy.host, host, length);
    nvn::replay::shadow_ranges().insert(reinterpret_cast<uintptr_t>(host), std::move(r));
    nvn::replay::mark_written_pages(host, length);
}

inline void clear_compute_written() {
    nvn::replay::reset_compute_ranges();
}

} // namespace nx::test
