/*
 * Lays out one sample shader's code block and control section in guest memory, then hashes the
 * finished code block into the key, which thus depends on the shader's name alone.
 */
#include "guest/sample_shader.h"

#include "nx/nvn/shader/sha1.h"

#include <cstring>

namespace nx::sample {

namespace {

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

} // namespace

std::string write_sample_shader(uint64_t code, uint64_t control, const char* shader) {
    std::memset(&at<uint8_t>(code), 0, kShaderCodeSize);
    // With its 22-character prefix the marker must end before the constant data at 0xF0, so the
    // name has room for 218 characters.
    const std::string marker = std::string("VORELIN SAMPLE SHADER ") + shader;
    std::memcpy(&at<char>(code), marker.data(), marker.size());
    for (uint32_t i = 0; i < kShaderConstantData; ++i)
        at<uint8_t>(code + kShaderCodeSize - kShaderConstantData + i) = uint8_t(i);
    std::memset(&at<uint8_t>(control), 0, kShaderControlSize);
    at<uint32_t>(control) = 0x98761234;
    at<uint32_t>(control + 0x6FC) = kShaderConstantData;
    at<uint32_t>(control + 0x700) = kShaderCodeSize - kShaderConstantData;
    at<uint32_t>(control + 0x704) = kShaderCodeSize;
    return nx::nvn::shader_key(&at<uint8_t>(code), kShaderCodeSize);
}

} // namespace nx::sample
