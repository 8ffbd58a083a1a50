// The fuzz loop under Wine, every input ending at a no-access page.

#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/nvn/shader/shader_fuzz.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

namespace nx::nvn {
namespace {

// Mutates the fixture modules with three fixed seeds and places inputs directly before a protected
// page, so that an overread faults at once.
constexpr size_t kArena = 1 << 20;

// A readable arena followed by a no-access page.
uint8_t* guarded_arena() {
    // Made on first use and kept for the whole process, so all inputs share it and each overwrites
    // the one before.
    static uint8_t* arena = [] {
        auto* p = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, kArena + 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        // VirtualProtect fails without a place to store the old protection, even though it is not
        // used here.
        DWORD old;
        VirtualProtect(p + kArena, 4096, PAGE_NOACCESS, &old);
        return p;
    }();
    return arena;
}

const void* place_before_guard(const void* data, size_t size) {
    if (size > kArena) size = kArena;
    uint8_t* at = guarded_arena() + kArena - size;
    std::memcpy(at, data, size);
    return at;
}

std::vector<std::vector<uint32_t>> seed_modules() {
    std::vector<std::vector<uint32_t>> modules;
    for (const char* name : {"stages_1_0", "resources_1_3", "compute_1_5", "interfaces_1_1",
                             "shared_1_0", "unwritten_1_5", "integer_attribute_1_0",
                             "uniform_index_1_6", "parameter_store", "clip_1_0", "clip_direct"})
        modules.push_back(test::fixture_words(name));
    return modules;
}

TEST(ShaderFuzz, MutatedInputsNeitherFaultNorCorrupt) {
    const auto modules = seed_modules();
    // An empty module means that its fixture could not be loaded.
    for (const auto& m : modules) ASSERT_FALSE(m.empty());
    for (uint64_t seed : {1u, 2u, 3u}) {
        fuzz::FuzzResult result = fuzz::run_shader_fuzz(modules, seed, 200, place_before_guard);
        EXPECT_EQ(result.failure, "") << "seed " << seed;
        // Without this check, a run whose inputs were all rejected early would pass without
        // testing the patching.
        EXPECT_GT(result.patched, 0u) << "seed " << seed;
    }
}

} // namespace
} // namespace nx::nvn
