/*
 * Finds how far into each uniform block a SPIR-V shader can read by scanning its words twice. The
 * first scan, up to the first function, records definitions, decorations and variables; blocks of
 * one exact layout are then matched to the reflection's bindings. The second scan walks the
 * function bodies, raising a binding's extent for each access chain with constant indexes and
 * giving up on the binding at any use it cannot follow. Doubt always ends in 0, meaning no limit.
 * Padding an extent to a staging size is a separate step that uses no shader words.
 */
#include "nx/nvn/draw/uniform_extents.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace nx::nvn {

namespace {

namespace op {
constexpr uint32_t type_int = 21, type_float = 22, type_vector = 23, type_array = 28,
                   type_struct = 30, type_pointer = 32, constant = 43, constant_null = 46,
                   function = 54, variable = 59, load = 61, access_chain = 65,
                   in_bounds_access_chain = 66, decorate = 71, member_decorate = 72;
} // namespace op
namespace decoration {
constexpr uint32_t block = 2, array_stride = 6, binding = 33, descriptor_set = 34, offset = 35;
}
constexpr uint32_t kUniformClass = 2;
constexpr uint32_t kMaxBound = 1u << 20;
constexpr uint32_t kArrayLength = 4096;
// Doubles as "no id" and "not a constant". It fails every upper-bound test here, so one range
// check rejects it along with values that are too large.
constexpr uint32_t kNone = ~0u;

struct Decorations {
    uint32_t set = kNone, binding = kNone, array_stride = 0, member0_offset = kNone;
    bool block = false;
};

bool is_type(uint32_t opcode) {
    return opcode >= op::type_int && opcode <= op::type_pointer;
}

} // namespace

uint32_t spirv_constant_index(const uint32_t* words, const uint32_t* defs, uint32_t bound,
                              uint32_t id) {
    // Offset 0 can mean "undefined" because it lies in the module header, where no instruction
    // starts.
    if (id >= bound || !defs[id]) return kNone;
    const uint32_t* c = words + defs[id];
    const uint32_t opcode = c[0] & 0xFFFF, count = c[0] >> 16;
    const uint32_t type = c[1];
    if (type >= bound || !defs[type]) return kNone;
    const uint32_t* t = words + defs[type];
    if ((t[0] & 0xFFFF) != op::type_int || (t[0] >> 16) < 3 || t[2] != 32) return kNone;
    // The words are opcode with count, type, result id and value, so the value is c[3]. A constant
    // of all ones looks the same as a failure; the index checks in the analysis reject both.
    if (opcode == op::constant && count == 4) return c[3];
    if (opcode == op::constant_null && count == 3) return 0;
    return kNone;
}

UniformExtents analyze_uniform_static_extents(const ShaderRecord& shader) {
    return analyze_uniform_static_extents(shader.words.data(), shader.words.size(),
                                          shader.reflection);
}

UniformExtents analyze_uniform_static_extents(const uint32_t* words, size_t n,
                                              const ShaderReflection& reflection) {
    UniformExtents extents{};
    // Too short, a wrong magic word or an id bound above 1,048,576 gives all zeros. The bound also
    // sizes defs, so the limit caps that allocation.
    if (n <= 4 || words[0] != 0x07230203 || words[3] > kMaxBound) return extents;
    const uint32_t bound = words[3];
    std::vector<uint32_t> defs(bound, 0);
    std::unordered_map<uint32_t, Decorations> decorations;
    std::vector<uint32_t> variables;
    // Instructions start after the five header words.
    size_t i = 5;
    for (; i < n;) {
        const uint32_t opcode = words[i] & 0xFFFF, count = words[i] >> 16;
        // A zero count would loop forever and an overlong one would read past the end, so either
        // discards the whole result.
        if (count == 0 || i + count > n) return UniformExtents{};
        if (opcode == op::function) break;
        uint32_t result = kNone;
        // Types carry their result id in word 1, while constants and variables have a type there
        // and the id in word 2.
        if (is_type(opcode) && count >= 2) result = words[i + 1];
        if ((opcode == op::constant || opcode == op::constant_null || opcode == op::variable) &&
            count >= 3)
            result = words[i + 2];
        // An unset result is kNone, which is never below bound, so instructions that are not
        // tracked store nothing.
        if (result < bound) defs[result] = static_cast<uint32_t>(i);
        if (opcode == op::variable && count >= 3) variables.push_back(words[i + 2]);
        if (opcode == op::decorate && count >= 3) {
            Decorations& d = decorations[words[i + 1]];
            const uint32_t which = words[i + 2];
            const uint32_t value = count >= 4 ? words[i + 3] : 0;
            if (which == decoration::descriptor_set && count >= 4) d.set = value;
            if (which == decoration::binding && count >= 4) d.binding = value;
            if (which == decoration::array_stride && count >= 4) d.array_stride = value;
            if (which == decoration::block) d.block = true;
        }
        if (opcode == op::member_decorate && count >= 5 && words[i + 2] == 0 &&
            words[i + 3] == decoration::offset)
            decorations[words[i + 1]].member0_offset = words[i + 4];
        i += count;
    }
    const size_t body = i;

    // Returns a definition only when opcode and word count both match exactly, so the callers can
    // index its words freely.
    auto def = [&](uint32_t id, uint32_t opcode, uint32_t count) -> const uint32_t* {
        if (id >= bound || !defs[id]) return nullptr;
        const uint32_t* w = words + defs[id];
        if ((w[0] & 0xFFFF) != opcode || (w[0] >> 16) != count) return nullptr;
        return w;
    };
    auto decorated = [&](uint32_t id) -> const Decorations* {
        const auto it = decorations.find(id);
        return it == decorations.end() ? nullptr : &it->second;
    };
    // The one-member block of 4,096 four-component 32-bit vectors that the
    // translator declares for every constant buffer.
    auto accepted = [&](uint32_t variable) {
        const uint32_t* v = def(variable, op::variable, 4);
        // Each step follows one id down the type chain: pointer, struct with a single member at
        // offset 0, array with stride 16, vector of four. 4,096 elements of 16 bytes make 65,536
        // bytes, the largest extent possible.
        if (!v || v[3] != kUniformClass) return false;
        const uint32_t* pointer = def(v[1], op::type_pointer, 4);
        if (!pointer || pointer[2] != kUniformClass) return false;
        const uint32_t* block = def(pointer[3], op::type_struct, 3);
        const Decorations* bd = decorated(pointer[3]);
        if (!block || !bd || !bd->block || bd->member0_offset != 0) return false;
        const uint32_t* array = def(block[2], op::type_array, 4);
        const Decorations* ad = decorated(block[2]);
        if (!array || !ad || ad->array_stride != 16) return false;
        if (spirv_constant_index(words, defs.data(), bound, array[3]) != kArrayLength) return false;
        const uint32_t* vector = def(array[2], op::type_vector, 4);
        if (!vector || vector[3] != 4) return false;
        const uint32_t* component = def(vector[2], op::type_int, 4);
        if (!component) component = def(vector[2], op::type_float, 3);
        return component && component[2] == 32;
    };

    // Tracked ids: the block variables and the access chains into them, each
    // with its binding number; a binding that escapes loses its extent.
    std::unordered_map<uint32_t, uint32_t> tracked_variables, tracked_chains;
    bool bounded[kExtentBindings] = {};
    for (const ShaderBinding& b : reflection.bindings) {
        if (b.set != 0 || b.binding >= kExtentBindings || b.count != 1 ||
            b.role != BindingKind::uniform_block || b.descriptor_type != descriptor::uniform_buffer)
            continue;
        // Only the first variable found for the binding is judged; if its layout is not accepted,
        // the binding stays unbounded and ends as 0.
        for (const uint32_t variable : variables) {
            const Decorations* d = decorated(variable);
            if (!d || d->set != 0 || d->binding != b.binding) continue;
            if (!def(variable, op::variable, 4)) continue;
            if (accepted(variable)) {
                tracked_variables[variable] = b.binding;
                bounded[b.binding] = true;
            }
            break;
        }
    }
    if (tracked_variables.empty()) return extents;

    // Clears the bounded flag of the binding behind a tracked variable or chain; other ids are
    // ignored. The flag is never set again during the scan.
    auto escape = [&](uint32_t id) {
        if (const auto it = tracked_variables.find(id); it != tracked_variables.end())
            bounded[it->second] = false;
        else if (const auto c = tracked_chains.find(id); c != tracked_chains.end())
            bounded[c->second] = false;
    };
    for (i = body; i < n;) {
        const uint32_t opcode = words[i] & 0xFFFF, count = words[i] >> 16;
        if (count == 0 || i + count > n) return UniformExtents{};
        const uint32_t* w = words + i;
        i += count;
        // Word 2 is the chain's result, word 3 its base and the indexes start at word 4: member,
        // element and optionally component. A chain built on another chain is not handled here and
        // falls through to the general escape below.
        if ((opcode == op::access_chain || opcode == op::in_bounds_access_chain) && count >= 4) {
            const auto base = tracked_variables.find(w[3]);
            if (base != tracked_variables.end()) {
                const uint32_t binding = base->second;
                const uint32_t first =
                    count >= 5 ? spirv_constant_index(words, defs.data(), bound, w[4]) : kNone;
                const uint32_t element =
                    count >= 6 ? spirv_constant_index(words, defs.data(), bound, w[5]) : kNone;
                const uint32_t component =
                    count == 7 ? spirv_constant_index(words, defs.data(), bound, w[6]) : 0;
                if ((count == 6 || count == 7) && first == 0 && element < kArrayLength &&
                    component <= 3) {
                    // A whole 16-byte element counts even if one component is read: element 3
                    // gives 16 * 3 + 16 = 64 bytes, and the largest element seen wins.
                    extents[binding] = std::max(extents[binding], 16 * element + 16);
                    tracked_chains[w[2]] = binding;
                } else {
                    bounded[binding] = false;
                }
                for (uint32_t k = 4; k < count; ++k) escape(w[k]);
                continue;
            }
        }
        // Loading through a tracked chain is the one use that keeps the limit; words after the
        // pointer are still checked.
        if (opcode == op::load && count >= 4 && tracked_chains.count(w[3])) {
            for (uint32_t k = 4; k < count; ++k) escape(w[k]);
            continue;
        }
        // Every other instruction has all its words checked, literals too. A literal that happens
        // to equal a tracked id merely costs that binding its limit.
        for (uint32_t k = 1; k < count; ++k) escape(w[k]);
    }
    // Runs last because a binding may have gained an extent before a later instruction let it
    // escape.
    for (uint32_t b = 0; b < kExtentBindings; ++b)
        if (!bounded[b]) extents[b] = 0;
    return extents;
}

uint32_t uniform_padded_size(bool rewritten, uint32_t extent, uint64_t bound_length,
                             bool compute_writes) {
    if (rewritten) return 65536;
    if (extent == 0) return 4096;
    // Extent 80 steps through 16, 32 and 64 to 128. With 64 bytes bound and compute writes, the
    // same extent gives 4,096 instead. An extent of 6,000 stops at 4,096.
    uint32_t p = 16;
    while (p < extent && p < 4096) p <<= 1;
    if (bound_length != 0 && bound_length < extent && p < 4096 && compute_writes) return 4096;
    return p;
}

} // namespace nx::nvn
