// The vertex shaders whose draws may be folded into instanced batches, and
// the instanced variant of each: the same module reading the per-draw
// transform of instance i from the i-th 64-byte element of its uniform block
// (set 0, binding 4). A variant is made only for a shader whose module is,
// word for word, the one the table expects. Free of Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nx::nvn {

struct ShaderRecord;

// One candidate. The module words are the game's translated shaders: empty
// words mean the row is not filled in, and such a row makes no variant. An
// empty variant is derived from the expected module by the instancing
// rewrite.
struct BatchCandidate {
    std::string_view key;
    uint32_t expected_words;
    uint32_t variant_words;
    std::span<const uint32_t> expected;
    std::span<const uint32_t> variant;
};

// The six known candidates (the table to fill with the game's modules).
std::span<const BatchCandidate> known_batch_candidates();

// Its key is 16 characters long and one of the candidates' keys.
bool is_batch_candidate_shader(const ShaderRecord* vertex);

// The instanced variant of the shader, made and remembered on the first
// request (null remembered too): null when the shader is no candidate or
// its module is not the expected one. The record lives for the process.
const ShaderRecord* instanced_variant(const ShaderRecord* vertex);

// The instancing rewrite: declares a gl_InstanceIndex input and turns every
// index r into the block at set 0, binding 4 into 4 x gl_InstanceIndex + r.
// False, with the words untouched, for a module without such reads or one it
// cannot handle.
bool rewrite_for_instancing(std::vector<uint32_t>& words);

namespace testing {
// Adds a candidate of the test's own, copying the key and words (variant
// derived by the rewrite). Call before the first lookup of that shader.
void add_batch_candidate(std::string_view key, const std::vector<uint32_t>& expected);
} // namespace testing

} // namespace nx::nvn
