// The host object of one guest shader: its SPIR-V module, reflection with
// binding roles, the control-section words the draw path needs and the two
// binding masks. Built once per key and never changed after publication.
#pragma once

#include "nx/nvn/shader/shader_reflection.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nx::nvn {

// The control section the game's SDK writes beside the shader code.
namespace control_section {
inline constexpr uint32_t magic_value = 0x98761234;
inline constexpr size_t size = 2176;
inline constexpr size_t magic = 0x000;
inline constexpr size_t word_6f8 = 0x6F8;
inline constexpr size_t constant_data_size = 0x6FC;
inline constexpr size_t constant_data_offset = 0x700;
inline constexpr size_t code_size = 0x704;
inline constexpr size_t word_708 = 0x708;
inline constexpr size_t local_size_x = 0x748;
inline constexpr size_t local_size_y = 0x74C;
inline constexpr size_t local_size_z = 0x750;
inline constexpr size_t shared_memory_size = 0x754;
inline constexpr uint32_t max_code_size = 0x1000000;
} // namespace control_section

// An answer a higher layer keeps with a record: its bits, the generation of
// that layer's tables it was taken in (0: none) and the key it was taken
// for, as its length and its first and last 8 bytes (keys of 8 to 16 bytes;
// any other length is asked again each time).
struct RecordAnswer {
    uint64_t generation = 0;
    uint64_t head = 0, tail = 0;
    uint32_t size = 0;
    uint32_t bits = 0;
};

struct ShaderRecord {
    std::string key;
    ShaderStage stage = ShaderStage::other;
    std::vector<uint32_t> words;
    ShaderReflection reflection;
    bool control_valid = false;
    uint32_t control_words[4] = {}; // 0x6F8..0x707
    uint32_t control_word_708 = 0;
    uint32_t control_local_xy[2] = {};
    uint32_t control_local_z = 0;
    uint32_t shared_memory_bytes = 0;
    std::vector<uint8_t> constant_data; // c[1] of the shader
    uint32_t local_size[3] = {1, 1, 1};
    bool complete = false;
    uint64_t rewrite_mask = 0;
    uint64_t written_mask = 0;
    // The rigid shader table's answers for the key (nx/fast), asked on every
    // vertex-c3 draw.
    mutable RecordAnswer rigid_answer;
};

// The draw path's read-only test of a graphics shader (false for null).
bool shader_is_read_only_graphics(const ShaderRecord* record);

} // namespace nx::nvn
