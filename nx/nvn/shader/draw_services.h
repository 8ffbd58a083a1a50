// Small per-draw services of the draw path: the cached shader-scope test
// and the draw/dispatch sequence trace. Replaying thread only.
#pragma once

#include <cstdint>
#include <string>

namespace nx::nvn {

struct ShaderRecord;

// The shader has no memory side effects (null is in scope), answered from a
// 256-entry cache (two ways under NX_SHADER_SCOPE_TWO_WAY) in front of the
// reflection test. Records live for the process, so an address names one.
bool shader_scope_cached(const ShaderRecord* shader);

// Under VORELIN_TRACE_SEQ of 1 or more, appends one letter to the calling
// thread's sequence: "D" a draw, "m" and "s" dispatches run by CPU morph and
// skinning, "c" a GPU dispatch.
void trace_seq_append(char letter);
// The calling thread's sequence so far, emptied.
std::string take_trace_seq();

namespace testing {
// The test applied on a cache miss (null: the reflection test), and the
// cache emptied.
void set_shader_scope_test(bool (*test)(const ShaderRecord*));
} // namespace testing

} // namespace nx::nvn
