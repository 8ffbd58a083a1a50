// The draw path's cached shader-scope test. Replaying thread only.
#pragma once

#include <cstdint>

namespace nx::nvn {

struct ShaderRecord;

// The shader has no memory side effects (null is in scope), answered from a
// 256-entry cache (two ways under NX_SHADER_SCOPE_TWO_WAY) in front of the
// reflection test. Records live for the process, so an address names one.
bool shader_scope_cached(const ShaderRecord* shader);

namespace testing {
// The test applied on a cache miss (null: the reflection test), and the
// cache emptied.
void set_shader_scope_test(bool (*test)(const ShaderRecord*));
} // namespace testing

} // namespace nx::nvn
