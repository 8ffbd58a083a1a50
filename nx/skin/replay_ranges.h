// What the draw path asks of CPU skinning about the ranges it stages besides
// the compute-written ranges themselves (nx/skin/shadow_ranges.h): the
// skin-output memo and the known-uniform substitutions of the two skinning
// shaders, which are not built yet (nothing is memoised or substituted), and
// an observer that sees the calls.
#pragma once

#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/skin/shadow_ranges.h"

#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

bool skin_output_memo_hit(const void* source, uint32_t units);
const void* substitute_known_uniforms_4160_1792(const void* source, uint64_t length,
                                                const ShaderRecord* shader);
const void* substitute_known_uniforms_192(const void* source, uint64_t length,
                                          const ShaderRecord* shader);
const void* substitute_known_uniforms_1280_960(const void* source, uint64_t length,
                                               const ShaderRecord* shader);
// NX_COMPUTE_SEPARATE is set.
bool compute_separate_enabled();

using RangeCallObserver = void (*)(const char* call, const void* source, uint64_t length);
void set_range_call_observer(RangeCallObserver observer);
void observe_range_call(const char* call, const void* source, uint64_t length);

} // namespace nx::nvn::replay
