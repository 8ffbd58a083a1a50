#pragma once
// A deterministic fuzz loop over the shader parsers, the reflection, the
// rewrites and the masks: fixed seeds, mutated modules and texts, each input
// placed so that it ends where readable memory ends. Free of Windows headers
// and of the test framework: the Windows tests and the native sanitizer build
// both run it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nx::nvn::fuzz {

// Copies `size` bytes so that they end right before memory that cannot be
// read, and returns where they start.
using PlaceFn = const void* (*)(const void* data, size_t size);

struct FuzzResult {
    uint64_t inputs = 0;
    uint64_t patched = 0; // rewrites that produced a module
    std::string failure;  // empty when every check held
};

// Runs `rounds` mutations of every seed module and seed text.
FuzzResult run_shader_fuzz(const std::vector<std::vector<uint32_t>>& modules, uint64_t seed,
                           int rounds, PlaceFn place);

} // namespace nx::nvn::fuzz
