// A plain SHA-1 (FIPS 180-4). Shader keys are the first 16 hexadecimal digits
// of the digest of a shader's code; art digests use all 40.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nx::nvn {

class Sha1 {
public:
    Sha1();
    void update(const void* data, size_t size);
    // The digest; the object is spent afterwards.
    std::array<uint8_t, 20> finish();

private:
    void block(const uint8_t* bytes);

    uint32_t state_[5];
    uint64_t length_ = 0; // bytes
    uint8_t buffer_[64];
    size_t used_ = 0;
};

// All 40 lower-case hexadecimal digits of the digest.
std::string sha1_hex(const void* data, size_t size);
// The first 16 of them: the shader key.
std::string shader_key(const void* data, size_t size);

} // namespace nx::nvn
