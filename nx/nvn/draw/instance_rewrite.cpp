// The instancing rewrite of a batch-candidate vertex shader: the transform of
// a block draw is element r (r = 0..3) of the vec4 array in the uniform block
// at set 0, binding 4; instance i of a batch finds its transform at element
// 4 x i + r of the batch's instance buffer. Free of Windows headers.
#include "nx/nvn/draw/batch_candidates.h"
#include "nx/nvn/shader/spirv_ops.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace nx::nvn {
namespace {

constexpr uint32_t OpTypeInt = 21, OpTypeVector = 23, OpTypeFloat = 22, OpTypeArray = 28,
                   OpTypeRuntimeArray = 29, OpTypeStruct = 30, OpTypePointer = 32, OpConstant = 43,
                   OpVariable = 59, OpLoad = 61, OpAccessChain = 65, OpInBoundsAccessChain = 66,
                   OpPtrAccessChain = 67, OpCopyObject = 83, OpDecorate = 71, OpEntryPoint = 15,
                   OpFunction = 54, OpIAdd = 128, OpIMul = 132, OpBitcast = 124, OpFunctionEnd = 56;
constexpr uint32_t BuiltInInstanceIndex = 43;
constexpr uint32_t DecorationBuiltIn = 11, DecorationBinding = 33, DecorationDescriptorSet = 34;

// Positions are word indices into the module, so an instruction's operands are read as words[at +
// 1] onwards.
struct Inst {
    size_t at;      // first word
    uint32_t count; // words
    uint32_t op;
};

// Instructions inside a function body that produce no typed result; for
// every other body instruction word 1 is the result type and word 2 the id.
bool body_has_no_typed_result(uint32_t op) {
    // An opcode that reaches the default has its word 2 recorded as a result id of type word 1, so
    // instructions laid out differently must be listed here.
    switch (op) {
    case 0:    // OpNop
    case 8:    // OpLine
    case 62:   // OpStore
    case 63:   // OpCopyMemory
    case 64:   // OpCopyMemorySized
    case 99:   // OpImageWrite
    case 218:  // OpEmitVertex
    case 219:  // OpEndPrimitive
    case 224:  // OpControlBarrier
    case 225:  // OpMemoryBarrier
    case 228:  // OpAtomicStore
    case 246:  // OpLoopMerge
    case 247:  // OpSelectionMerge
    case 248:  // OpLabel
    case 249:  // OpBranch
    case 250:  // OpBranchConditional
    case 251:  // OpSwitch
    case 252:  // OpKill
    case 253:  // OpReturn
    case 254:  // OpReturnValue
    case 255:  // OpUnreachable
    case 256:  // OpLifetimeStart
    case 257:  // OpLifetimeStop
    case 317:  // OpNoLine
    case 4416: // OpTerminateInvocation
    case 56:   // OpFunctionEnd
    case 55:   // OpFunctionParameter has a type, but never an index
        return true;
    default:
        return false;
    }
}

// Types (19 to 39), constants (41 to 52), OpVariable and OpUndef (1). The first of them outside a
// function marks the end of the decorations, which is where a new decoration may still go.
bool is_global_declaration(uint32_t op) {
    return (op >= 19 && op <= 39) || (op >= 41 && op <= 52) || op == OpVariable || op == 1;
}

} // namespace

// Works in three steps: index the module's ids, prove that each access to the block has a form it
// can follow, then copy the module with the new index arithmetic. Each refusal returns false
// before the final swap, so the caller's words are then unchanged.
bool rewrite_for_instancing(std::vector<uint32_t>& words) {
    if (words.size() < spv::header_words || words[0] != spv::magic) return false;
    std::vector<Inst> insts;
    for (size_t at = spv::header_words; at < words.size();) {
        const uint32_t count = spv::word_count_of(words[at]);
        // A zero length would keep the loop in place forever, and an overlong one would let later
        // operand reads run past the module.
        if (count == 0 || at + count > words.size()) return false;
        insts.push_back({at, count, spv::opcode_of(words[at])});
        at += count;
    }
    // Each id in the module is below the bound, so bound++ yields a fresh one. With a bound of 100
    // and nothing to reuse, the int type becomes 100, the constant four 101, the pointer type 102
    // and the instance variable 103.
    uint32_t bound = words[3];

    std::unordered_map<uint32_t, uint32_t> set_of, binding_of;
    std::unordered_set<uint32_t> instance_builtins;
    std::unordered_map<uint32_t, const Inst*> type_of_id; // type declarations
    std::unordered_map<uint32_t, uint32_t> value_type;    // result id -> type id
    std::unordered_map<uint32_t, uint32_t> constant_value;
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>>
        variables; // id -> (ptr type, class)
    size_t first_declaration = insts.size(), first_function = insts.size();
    bool in_function = false;
    for (size_t k = 0; k < insts.size(); ++k) {
        const Inst& i = insts[k];
        const uint32_t* w = &words[i.at];
        if (i.op == OpDecorate && i.count >= 3) {
            if (w[2] == DecorationDescriptorSet && i.count >= 4) set_of[w[1]] = w[3];
            if (w[2] == DecorationBinding && i.count >= 4) binding_of[w[1]] = w[3];
            if (w[2] == DecorationBuiltIn && i.count >= 4 && w[3] == BuiltInInstanceIndex)
                instance_builtins.insert(w[1]);
        }
        if (!in_function && is_global_declaration(i.op) && first_declaration == insts.size())
            first_declaration = k;
        if (i.op == OpFunction) {
            in_function = true;
            if (first_function == insts.size()) first_function = k;
        }
        if (i.op == OpFunctionEnd) in_function = false;
        // Keeping the address of an element is valid because insts no longer grows after the
        // parsing loop.
        if (!in_function && i.op >= 19 && i.op <= 39 && i.count >= 2) type_of_id[w[1]] = &i;
        if (i.op == OpConstant && i.count >= 4) {
            value_type[w[2]] = w[1];
            // Only the low word of a constant is kept. The search for the constant four therefore
            // compares the type as well as the value.
            constant_value[w[2]] = w[3];
        }
        if (i.op == OpVariable && i.count >= 4) {
            variables[w[2]] = {w[1], w[3]};
            value_type[w[2]] = w[1];
        }
        // Recorded so that the type of a computed index can be looked up later, when deciding
        // whether it is a 32-bit integer and needs a bitcast.
        if (in_function && i.op != OpFunction && !body_has_no_typed_result(i.op) && i.count >= 3)
            value_type[w[2]] = w[1];
    }
    // Both insertion points must exist and be in order. Without a global declaration
    // first_declaration stays at insts.size(), which also fails here.
    if (first_function == insts.size() || first_declaration > first_function) return false;

    auto type_inst = [&](uint32_t id) -> const uint32_t* {
        auto it = type_of_id.find(id);
        return it == type_of_id.end() ? nullptr : &words[it->second->at];
    };
    auto is_int32 = [&](uint32_t type, int signedness) {
        const uint32_t* t = type_inst(type);
        return t && spv::opcode_of(t[0]) == OpTypeInt && t[2] == 32 &&
               (signedness < 0 || t[3] == uint32_t(signedness));
    };
    // The block: a Uniform variable at set 0, binding 4 whose struct's first
    // member is an array of 32-bit four-component vectors.
    uint32_t block = 0;
    // Variables elsewhere are skipped, but one at set 0, binding 4 with an unexpected shape
    // refuses the whole shader. The walk goes from pointer to struct, first member, array element
    // and vector component, following the type operand at each step.
    for (const auto& [id, v] : variables) {
        if (v.second != spv::Uniform) continue;
        auto s = set_of.find(id);
        auto b = binding_of.find(id);
        if (s == set_of.end() || b == binding_of.end() || s->second != 0 || b->second != 4)
            continue;
        const uint32_t* ptr = type_inst(v.first);
        if (!ptr || spv::opcode_of(ptr[0]) != OpTypePointer) return false;
        const uint32_t* st = type_inst(ptr[3]);
        if (!st || spv::opcode_of(st[0]) != OpTypeStruct || spv::word_count_of(st[0]) < 3)
            return false;
        const uint32_t* array = type_inst(st[2]);
        if (!array || (spv::opcode_of(array[0]) != OpTypeArray &&
                       spv::opcode_of(array[0]) != OpTypeRuntimeArray))
            return false;
        const uint32_t* vec = type_inst(array[2]);
        if (!vec || spv::opcode_of(vec[0]) != OpTypeVector || vec[3] != 4) return false;
        const uint32_t* component = type_inst(vec[2]);
        if (!component ||
            (spv::opcode_of(component[0]) != OpTypeFloat &&
             spv::opcode_of(component[0]) != OpTypeInt) ||
            component[2] != 32)
            return false;
        block = id;
    }
    if (!block) return false;

    // Pointers to the block's vector array: chains that stop at member 0.
    std::unordered_set<uint32_t> array_pointers;
    struct Site {
        size_t inst;
        uint32_t operand; // word offset of the index to replace
    };
    std::vector<Site> sites;
    for (size_t k = first_function; k < insts.size(); ++k) {
        const Inst& i = insts[k];
        const uint32_t* w = &words[i.at];
        // A copy of an array pointer counts as the array pointer itself; otherwise accesses
        // through the copy would be missed and keep reading the first instance's transform.
        if (i.op == OpCopyObject && i.count == 4 && array_pointers.count(w[3]))
            array_pointers.insert(w[2]);
        if (i.op == OpPtrAccessChain && i.count >= 4 &&
            (w[3] == block || array_pointers.count(w[3])))
            return false; // an element offset we do not follow
        if (i.op != OpAccessChain && i.op != OpInBoundsAccessChain) continue;
        // Four words are the opcode, result type, result id and base, so a shorter chain than five
        // has no index to replace.
        if (i.count < 5) continue;
        if (w[3] == block) {
            auto member = constant_value.find(w[4]);
            // The member index must be a known constant 0. Another member, or an index that is not
            // in the constant table, cannot be mapped to the instance buffer's array.
            if (member == constant_value.end() || member->second != 0) return false;
            // With one index the chain stops at the array and its result is remembered for later
            // chains. With more, word 4 selects member 0 and word 5 is the vector element r, the
            // one to replace.
            if (i.count == 5)
                array_pointers.insert(w[2]);
            else
                sites.push_back({k, 5});
        } else if (array_pointers.count(w[3])) {
            // The base already points at the array, so the first index, word 4, is the element r.
            sites.push_back({k, 4});
        }
    }
    if (sites.empty()) return false;
    for (const Site& s : sites) {
        // The index goes into 32-bit integer arithmetic, so either signedness is accepted (-1) but
        // other widths and ids of unknown type are refused.
        const uint32_t index = words[insts[s.inst].at + s.operand];
        auto t = value_type.find(index);
        if (t == value_type.end() || !is_int32(t->second, -1)) return false;
    }

    // The declarations the rewrite needs, found or made.
    std::vector<uint32_t> declarations;
    uint32_t int_type = 0;
    // The maps iterate in no fixed order, so taking the lowest id makes the same input give the
    // same output. The searches for the constant and the pointer type do likewise.
    for (const auto& [id, inst] : type_of_id)
        if (is_int32(id, 1) && (!int_type || id < int_type)) int_type = id;
    // Made only when absent, because SPIR-V does not allow the same integer type to be declared
    // twice.
    if (!int_type) {
        int_type = bound++;
        declarations.insert(declarations.end(), {spv::first_word(OpTypeInt, 4), int_type, 32, 1});
    }
    uint32_t four = 0;
    for (const auto& [id, value] : constant_value)
        if (value == 4 && value_type[id] == int_type && (!four || id < four)) four = id;
    if (!four) {
        four = bound++;
        declarations.insert(declarations.end(),
                            {spv::first_word(OpConstant, 4), int_type, four, 4});
    }
    uint32_t instance = 0;
    // An instance index the shader already declares is reused, provided it is an Input variable
    // pointing to a signed 32-bit integer, since the loads below use int_type as their result
    // type.
    for (uint32_t id : instance_builtins) {
        auto v = variables.find(id);
        if (v == variables.end() || v->second.second != spv::Input) return false;
        const uint32_t* ptr = type_inst(v->second.first);
        if (!ptr || !is_int32(ptr[3], 1)) return false;
        instance = id;
    }
    std::vector<uint32_t> decoration;
    const bool new_instance = instance == 0;
    if (new_instance) {
        uint32_t pointer = 0;
        for (const auto& [id, inst] : type_of_id) {
            const uint32_t* t = &words[inst->at];
            if (spv::opcode_of(t[0]) == OpTypePointer && t[2] == spv::Input && t[3] == int_type &&
                (!pointer || id < pointer))
                pointer = id;
        }
        if (!pointer) {
            pointer = bound++;
            declarations.insert(declarations.end(),
                                {spv::first_word(OpTypePointer, 4), pointer, spv::Input, int_type});
        }
        instance = bound++;
        // Appended last because a declaration may only use ids declared before it: the integer
        // type comes first, then the constant, the pointer type and this variable.
        declarations.insert(declarations.end(),
                            {spv::first_word(OpVariable, 4), pointer, instance, spv::Input});
        decoration = {spv::first_word(OpDecorate, 4), instance, DecorationBuiltIn,
                      BuiltInInstanceIndex};
    }

    std::vector<uint32_t> out(words.begin(), words.begin() + spv::header_words);
    out.reserve(words.size() + declarations.size() + sites.size() * 5 + 8);
    size_t next_site = 0;
    for (size_t k = 0; k < insts.size(); ++k) {
        const Inst& i = insts[k];
        const uint32_t* w = &words[i.at];
        // SPIR-V fixes the section order: decorations come before types, constants and global
        // variables, and those come before functions. Hence the two separate insertion points.
        if (k == first_declaration) out.insert(out.end(), decoration.begin(), decoration.end());
        if (k == first_function) out.insert(out.end(), declarations.begin(), declarations.end());
        // The interface list is the tail of OpEntryPoint, so a new input variable is added by
        // appending its id and raising the word count by one. A reused variable needs no change
        // here.
        if (i.op == OpEntryPoint && new_instance && i.count >= 3 && w[1] == spv::Vertex) {
            out.push_back(spv::first_word(OpEntryPoint, i.count + 1));
            out.insert(out.end(), w + 1, w + i.count);
            out.push_back(instance);
            continue;
        }
        // Sites were collected in instruction order, so a single cursor finds them all in this
        // pass.
        if (next_site < sites.size() && sites[next_site].inst == k) {
            const uint32_t operand = sites[next_site].operand;
            uint32_t index = w[operand];
            // Fresh ids for each site, computed right before the chain that uses them, so the sum
            // is defined on whatever path reaches it. For instance 3 and r = 2 the sequence gives
            // 3 x 4 + 2 = element 14; for instance 0 it gives r itself.
            const uint32_t loaded = bound++, scaled = bound++, sum = bound++;
            out.insert(out.end(), {spv::first_word(OpLoad, 4), int_type, loaded, instance});
            out.insert(out.end(), {spv::first_word(OpIMul, 5), int_type, scaled, loaded, four});
            // An unsigned index is reinterpreted as signed first, so that the addition has
            // int_type for both operands and its result. The bits do not change.
            if (value_type[index] != int_type) {
                const uint32_t cast = bound++;
                out.insert(out.end(), {spv::first_word(OpBitcast, 4), int_type, cast, index});
                index = cast;
            }
            out.insert(out.end(), {spv::first_word(OpIAdd, 5), int_type, sum, scaled, index});
            const size_t start = out.size();
            out.insert(out.end(), w, w + i.count);
            // The chain is copied whole and only its element index is swapped, so the member index
            // before it and any component index after it stay as they were.
            out[start + operand] = sum;
            ++next_site;
            continue;
        }
        out.insert(out.end(), w, w + i.count);
    }
    // The header's bound must exceed each id in use, including those made for the declarations and
    // at the sites.
    out[3] = bound;
    words.swap(out);
    return true;
}

} // namespace nx::nvn
