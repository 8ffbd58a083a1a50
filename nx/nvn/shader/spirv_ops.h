// SPIR-V numbers (opcodes, decorations, storage classes, execution models)
// the shader code reads and writes, under their SPIR-V names.
#pragma once

#include <cstdint>

namespace nx::nvn::spv {

// The first word of a module, as it reads when the byte order matches the host's.
inline constexpr uint32_t magic = 0x07230203;
// Magic, version, generator, id bound and a reserved word; the first instruction starts at word 5.
inline constexpr uint32_t header_words = 5;

// These values are the binary encoding and cannot be renumbered. The reflection also tests for
// type declarations with a range from OpTypeBool to OpTypeStruct.
enum Op : uint32_t {
    OpNop = 0,
    OpName = 5,
    OpExtInstImport = 11,
    OpExtInst = 12,
    OpMemoryModel = 14,
    OpEntryPoint = 15,
    OpExecutionMode = 16,
    OpCapability = 17,
    OpTypeVoid = 19,
    OpTypeBool = 20,
    OpTypeInt = 21,
    OpTypeFloat = 22,
    OpTypeVector = 23,
    OpTypeMatrix = 24,
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeSampledImage = 27,
    OpTypeArray = 28,
    OpTypeRuntimeArray = 29,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpTypeFunction = 33,
    OpConstant = 43,
    OpConstantComposite = 44,
    OpSpecConstant = 50,
    OpFunction = 54,
    OpFunctionParameter = 55,
    OpFunctionEnd = 56,
    OpFunctionCall = 57,
    OpVariable = 59,
    OpLoad = 61,
    OpStore = 62,
    OpCopyMemory = 63,
    OpAccessChain = 65,
    OpInBoundsAccessChain = 66,
    OpPtrAccessChain = 67,
    OpDecorate = 71,
    OpMemberDecorate = 72,
    OpCopyObject = 83,
    OpCompositeInsert = 82,
    OpCompositeExtract = 81,
    OpImageWrite = 99,
    OpBitcast = 124,
    OpFAdd = 129,
    OpFMul = 133,
    OpAtomicStore = 228,
    OpAtomicExchange = 229,
    OpAtomicXor = 242,
    OpLoopMerge = 246,
    OpLifetimeStart = 256,
    OpLabel = 248,
    OpReturn = 253,
    OpExecutionModeId = 331,
    OpAtomicFMinEXT = 5614,
    OpAtomicFMaxEXT = 5615,
    OpAtomicFAddEXT = 6035,
};

enum Decoration : uint32_t {
    Block = 2,
    BufferBlock = 3,
    BuiltIn = 11,
    Location = 30,
    Component = 31,
    Binding = 33,
    DescriptorSet = 34,
};

// The reflection skips classes numbered above StorageBuffer, such as PhysicalStorageBuffer.
enum StorageClass : uint32_t {
    UniformConstant = 0,
    Input = 1,
    Uniform = 2,
    Output = 3,
    Workgroup = 4,
    CrossWorkgroup = 5,
    Private = 6,
    Function = 7,
    AtomicCounter = 10,
    StorageBuffer = 12,
    PhysicalStorageBuffer = 5349,
};

// Vertex is 0, so a zero model cannot stand for "none".
enum ExecutionModel : uint32_t { Vertex = 0, Fragment = 4, GLCompute = 5 };

// The constants below belong to separate SPIR-V numberings (execution modes, built-ins, image
// dimensions, capabilities), so equal numbers in different groups are unrelated.
inline constexpr uint32_t LocalSize = 17;
inline constexpr uint32_t LocalSizeId = 38;
inline constexpr uint32_t BuiltInPosition = 0;
inline constexpr uint32_t DimBuffer = 5;
inline constexpr uint32_t CapabilityTransformFeedback = 53;
inline constexpr uint32_t CapabilityPhysicalStorageBufferAddresses = 5347;

// An instruction's first word holds its length in the upper half, counting that word itself:
// 0x0004003B is four words long.
constexpr uint32_t word_count_of(uint32_t first) {
    return first >> 16;
}
// The lower half is the opcode: 0x0004003B gives 59, OpVariable.
constexpr uint32_t opcode_of(uint32_t first) {
    return first & 0xFFFF;
}
// Joins the two halves again: opcode 59 with count 4 gives 0x0004003B. Both must fit 16 bits, or
// they spill into each other.
constexpr uint32_t first_word(uint32_t opcode, uint32_t count) {
    return count << 16 | opcode;
}

// Type chains are followed at most this deep: a malformed module can make a
// type its own element.
inline constexpr int max_type_depth = 64;

} // namespace nx::nvn::spv
