// The made-up code of one of the sample's shaders, as the asset script writes
// it (its SPIR-V is filed under this code's key), and its control section:
// 0x100 bytes, a marker naming the shader, the last 16 bytes constant data.
#pragma once

#include <cstdint>
#include <string>

namespace nx::sample {

inline constexpr uint32_t kShaderCodeSize = 0x100, kShaderConstantData = 16,
                          kShaderControlSize = 2176;

// Writes the shader's code at the guest address `code` and its control
// section at `control`; answers the key its record is filed under.
std::string write_sample_shader(uint64_t code, uint64_t control, const char* shader);

} // namespace nx::sample
