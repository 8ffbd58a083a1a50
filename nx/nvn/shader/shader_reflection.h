// What a SPIR-V module of a shader record declares: stage, entry point,
// descriptor bindings with the guest resource each one is fed from (its role),
// stage inputs and outputs, built-ins. Pipelines, descriptor layouts and
// materials all work from this. Free of Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nx::nvn {

enum class ShaderStage : uint8_t { other = 0, vertex = 1, fragment = 2, compute = 3 };

enum class ComponentKind : uint8_t {
    unknown = 0,
    floating = 1,
    signed_integer = 2,
    unsigned_integer = 3,
    boolean = 4,
};

// Where the guest supplies a binding's resource.
enum class BindingKind : uint8_t {
    none = 0,
    support_buffer = 1,
    driver_constants = 2,         // uniform buffer of c[0]
    constant_data = 3,            // uniform buffer of c[1]
    uniform_block = 4,            // uniform buffer of c[N], N >= 3; slot N - 3
    storage_buffer = 5,           // descriptor in a storage range of c[0]; slot 0..15
    uniform_block_as_storage = 6, // compute: descriptor in the uniform range of c[0]
    sampler_binding = 7,          // texture handle in c[2]; slot 0..31
    image_binding = 8,            // image handle in c[2]; slot 0..31
    handle_in_uniform_block = 9,  // texture handle in c[N], N >= 3; slot N - 3
};

// Vulkan's VkDescriptorType numbering, as the reflection reports it.
namespace descriptor {
inline constexpr uint32_t sampler = 0;
inline constexpr uint32_t combined_image_sampler = 1;
inline constexpr uint32_t sampled_image = 2;
inline constexpr uint32_t storage_image = 3;
inline constexpr uint32_t uniform_texel_buffer = 4;
inline constexpr uint32_t storage_texel_buffer = 5;
inline constexpr uint32_t uniform_buffer = 6;
inline constexpr uint32_t storage_buffer = 7;
} // namespace descriptor

struct ShaderImageInfo {
    uint8_t dim = 0; // SPIR-V Dim: 0 1D, 1 2D, 2 3D, 3 Cube, 4 Rect, 5 Buffer
    uint8_t depth = 0;
    uint8_t arrayed = 0;
    uint8_t multisampled = 0;
    uint8_t sampled = 0; // 1 with a sampler, 2 storage
    uint32_t image_format = 0;
    uint8_t component_kind = 0; // ComponentKind of the sampled type
};

struct ShaderBinding {
    uint32_t set = 0;
    uint32_t binding = 0;
    uint32_t descriptor_type = 0;
    uint32_t count = 1; // 0 for a runtime array
    std::string name;
    ShaderImageInfo image;
    BindingKind role = BindingKind::none;
    int32_t slot = -1;
    int32_t cbuf = -1;
    int32_t handle_offset = -1;
    int32_t storage_buffer_number = -1;
    int32_t storage_buffer_offset = -1; // bytes into c[0]
    bool handle_buffer_unknown = false;
};

struct ShaderInterfaceVar {
    int32_t location = -1;
    int32_t component = 0;
    uint8_t component_kind = 0;
    uint32_t components = 1;
    uint32_t array_length = 1;
};

struct ShaderReflection {
    ShaderStage stage = ShaderStage::other;
    std::string entry_name;
    uint32_t local_size[3] = {0, 0, 0};
    std::vector<ShaderBinding> bindings;     // by (set, binding)
    std::vector<ShaderInterfaceVar> inputs;  // by (location, component)
    std::vector<ShaderInterfaceVar> outputs; // by (location, component)
    std::vector<uint32_t> input_builtins;
    std::vector<uint32_t> output_builtins;
    bool uses_support_buffer = false;
};

// Fills `reflection` from the module; false with one of the texts "not a
// SPIR-V module", "truncated instruction", "no OpEntryPoint", "descriptor of
// unknown type", "descriptor of unexpected type" in `error`.
bool ReflectSpirv(const uint32_t* words, size_t word_count, ShaderReflection& reflection,
                  std::string& error);

// The translator's naming rules: roles, constant buffers and handle offsets
// from a binding's variable name.
void classify_binding_by_name(ShaderBinding& binding, ShaderStage stage);

// The first binding with that set and binding, or null.
const ShaderBinding* find_shader_binding(const ShaderReflection& reflection, uint32_t set,
                                         uint32_t binding);

const char* binding_kind_name(BindingKind role);
const char* shader_stage_name(ShaderStage stage);

// Bytes of the literal string from `words[begin]`, low byte first, up to the
// first zero byte or `end`.
std::string spirv_literal_string(const uint32_t* words, size_t begin, size_t end);

// A graphics module that cannot write memory: vertex or fragment, only
// read-only descriptor types, logical addressing, no transform feedback,
// physical pointers, image writes or storage buffers of any kind.
bool spirv_is_read_only_graphics(const ShaderReflection& reflection, const uint32_t* words,
                                 size_t word_count);

// The 1,392-byte block that translated shaders read as "support_buffer".
struct SupportBuffer {
    uint32_t words[348];
};
static_assert(sizeof(SupportBuffer) == 1392);

// All zeros but 1.0 in the first float of each of the 73 16-byte entries from
// byte 192.
void default_support_buffer(SupportBuffer& block);
// Bytes 144..159: (2 / width, 2 / height, 1, flag ? 1 : 0), each quotient 0
// for a zero divisor; bytes 160..175: (width, |height|, 1, 0).
void set_support_buffer_viewport(SupportBuffer& block, float width, float height, bool flag);

} // namespace nx::nvn
