// The stage shader records of guest programs, as the recording traces read
// them. No program is known until programs are built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nx::nvn {

struct ShaderResourceEntry {
    uint8_t bytes[20]; // the first u32 is the resource kind
};

struct StageShaderRecord {
    std::string key;
    uint8_t stage = 0;
    std::vector<ShaderResourceEntry> resources;
};

// The program's stage records, or null when the program is unknown.
const std::vector<StageShaderRecord>* find_program_shaders(uint64_t guest_program);

} // namespace nx::nvn
