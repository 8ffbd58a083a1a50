/*
 * Turns a SPIR-V module into the reflection that the rest of the shader code works from. One pass
 * over the instructions gathers types, constants, names, decorations and variables by id; a second
 * step follows each variable through its pointer type and makes it a descriptor binding or a stage
 * input or output. A binding's descriptor type has to be known before its name is classified,
 * because the naming rules differ by type. The read-only test scans the words again on its own,
 * and the last two functions fill the support buffer block.
 */
#include "nx/nvn/shader/resources_record.h"
#include "nx/nvn/shader/shader_reflection.h"
#include "nx/nvn/shader/spirv_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace nx::nvn {
namespace {

using namespace spv;

// A remembered type declaration: its opcode and where its operands (the
// words after the result id) lie in the module.
struct TypeDecl {
    // The operands point into the caller's words and are not copied, so a declaration is good just
    // as long as the module is.
    uint32_t opcode = 0;
    const uint32_t* operands = nullptr;
    uint32_t operand_count = 0;
    // A missing operand reads as 0, which is no valid SPIR-V id, so a truncated declaration
    // usually ends in a failed lookup and not in a read past the instruction.
    uint32_t operand(uint32_t i) const { return i < operand_count ? operands[i] : 0; }
};

// The numbers are 64-bit so that -1 can mean "not decorated" while all 32-bit values stay
// possible.
struct Decorations {
    int64_t set = -1;
    int64_t binding = -1;
    int64_t location = -1;
    int64_t component = 0;
    int64_t builtin = -1;
    bool block = false;
    bool buffer_block = false;
    // Built-ins of a struct's members, kept under the id of the struct type and not of the
    // variable.
    std::vector<uint32_t> member_builtins;
};

struct Variable {
    uint32_t id;
    // The id of the variable's pointer type; the type it points to is one step further.
    uint32_t type;
    uint32_t storage;
};

// Lookup tables for one module, filled by the walk in ReflectSpirv. The lookups give null for an
// id that was never declared or decorated.
struct Module {
    std::unordered_map<uint32_t, TypeDecl> types;
    // The first literal word of each constant, which is the whole value for 32-bit integers such
    // as array lengths.
    std::unordered_map<uint32_t, uint32_t> constants;
    std::unordered_map<uint32_t, std::pair<size_t, size_t>> names; // [begin, end) of the literal
    std::unordered_map<uint32_t, Decorations> decorations;
    std::vector<Variable> variables;
    const TypeDecl* type(uint32_t id) const {
        auto it = types.find(id);
        return it == types.end() ? nullptr : &it->second;
    }
    const Decorations* decoration(uint32_t id) const {
        auto it = decorations.find(id);
        return it == decorations.end() ? nullptr : &it->second;
    }
};

struct ComponentInfo {
    uint8_t kind = 0;
    uint32_t count = 1;
};

// The kind ignores the width, so 16-bit and 32-bit floats give the same answer. For an integer,
// operand 0 is the width and operand 1 the signedness.
uint8_t scalar_kind(const TypeDecl* t) {
    if (!t) return 0;
    switch (t->opcode) {
    case OpTypeFloat:
        return uint8_t(ComponentKind::floating);
    case OpTypeInt:
        return uint8_t(t->operand(1) ? ComponentKind::signed_integer
                                     : ComponentKind::unsigned_integer);
    case OpTypeBool:
        return uint8_t(ComponentKind::boolean);
    default:
        return 0;
    }
}

// A vector gives its element's kind and its length, so a vector of three floats is floating with
// 3. Anything but a scalar or a vector ends up as kind 0 with count 1.
ComponentInfo component_kind(const Module& m, uint32_t type_id) {
    const TypeDecl* t = m.type(type_id);
    if (t && t->opcode == OpTypeVector) {
        ComponentInfo info;
        info.kind = scalar_kind(m.type(t->operand(0)));
        info.count = t->operand(1);
        return info;
    }
    ComponentInfo info;
    info.kind = scalar_kind(t);
    return info;
}

// The operands follow OpTypeImage's order: sampled type, dimension, depth, arrayed, multisampled,
// sampled, format. A depth of 2 means "not known" in SPIR-V and is reported as 0, like a colour
// image.
ShaderImageInfo image_info(const Module& m, const TypeDecl& t) {
    ShaderImageInfo info;
    info.dim = uint8_t(t.operand(1));
    info.depth = t.operand(2) == 1 ? 1 : 0;
    info.arrayed = uint8_t(t.operand(3));
    info.multisampled = uint8_t(t.operand(4));
    info.sampled = uint8_t(t.operand(5));
    info.image_format = t.operand(6);
    info.component_kind = component_kind(m, t.operand(0)).kind;
    return info;
}

ShaderStage stage_of_model(uint32_t model) {
    switch (model) {
    case Vertex:
        return ShaderStage::vertex;
    case Fragment:
        return ShaderStage::fragment;
    case GLCompute:
        return ShaderStage::compute;
    default:
        return ShaderStage::other;
    }
}

// Keeps the order of first appearance; the lists are short enough for a linear search.
void add_once(std::vector<uint32_t>& list, uint32_t value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

bool fail(std::string& error, const char* text) {
    error = text;
    return false;
}

// Descriptor: unwraps arrays, then decides the descriptor type. Returns the
// failure text or null.
const char* reflect_descriptor(const Module& m, uint32_t pointee, uint32_t storage,
                               ShaderBinding& b) {
    uint32_t id = pointee;
    for (int depth = 0;; ++depth) {
        // A malformed module can name an array type as its own element, which would never unwrap
        // to the end.
        if (depth == max_type_depth) return "descriptor of unexpected type";
        const TypeDecl* t = m.type(id);
        if (!t) return "descriptor of unknown type";
        // The count becomes 0 and stays 0, since any array inside multiplies it.
        if (t->opcode == OpTypeRuntimeArray) {
            b.count = 0;
            id = t->operand(0);
            continue;
        }
        // The length operand is the id of a constant. Nested arrays multiply: 2 arrays of 3 images
        // give 6 descriptors. A length that is not a recorded constant counts as 1.
        if (t->opcode == OpTypeArray) {
            auto c = m.constants.find(t->operand(1));
            b.count *= c != m.constants.end() ? c->second : 1;
            id = t->operand(0);
            continue;
        }
        switch (t->opcode) {
        case OpTypeImage:
            b.image = image_info(m, *t);
            // Images of dimension Buffer are texel buffers to Vulkan; `sampled` equal to 2 marks
            // the storage form in both cases.
            if (b.image.dim == DimBuffer)
                b.descriptor_type = b.image.sampled == 2 ? descriptor::storage_texel_buffer
                                                         : descriptor::uniform_texel_buffer;
            else
                b.descriptor_type =
                    b.image.sampled == 2 ? descriptor::storage_image : descriptor::sampled_image;
            return nullptr;
        case OpTypeSampler:
            b.descriptor_type = descriptor::sampler;
            return nullptr;
        // If the image type cannot be found, b.image keeps its defaults and the binding is taken
        // as a combined image sampler.
        case OpTypeSampledImage: {
            const TypeDecl* image = m.type(t->operand(0));
            if (image && image->opcode == OpTypeImage) b.image = image_info(m, *image);
            b.descriptor_type = b.image.dim == DimBuffer ? descriptor::uniform_texel_buffer
                                                         : descriptor::combined_image_sampler;
            return nullptr;
        }
        // Storage buffers come in two forms: the StorageBuffer class, or the older Uniform class
        // with BufferBlock on the struct. That decoration is looked up by the struct's id, which
        // is what `id` holds after the arrays are unwrapped.
        case OpTypeStruct: {
            const Decorations* d = m.decoration(id);
            b.descriptor_type = storage == StorageBuffer || (d && d->buffer_block)
                                    ? descriptor::storage_buffer
                                    : descriptor::uniform_buffer;
            return nullptr;
        }
        default:
            return "descriptor of unexpected type";
        }
    }
}

// Records the built-ins a variable carries, itself or through the members of its block, and adds
// an interface entry when it has a location of its own.
void reflect_interface(const Module& m, const Variable& v, uint32_t pointee, ShaderReflection& r) {
    const bool input = v.storage == Input;
    std::vector<uint32_t>& builtins = input ? r.input_builtins : r.output_builtins;
    const Decorations* d = m.decoration(v.id);
    if (d && d->builtin >= 0) add_once(builtins, uint32_t(d->builtin));
    uint32_t id = pointee;
    // Unwraps arrays to reach a struct whose members carry built-ins, as in an arrayed per-vertex
    // block. Any other type ends the search.
    for (int depth = 0; depth < max_type_depth; ++depth) {
        const TypeDecl* t = m.type(id);
        if (!t) break;
        if (t->opcode == OpTypeArray) {
            id = t->operand(0);
            continue;
        }
        if (t->opcode == OpTypeStruct) {
            if (const Decorations* sd = m.decoration(id))
                for (uint32_t b : sd->member_builtins) add_once(builtins, b);
        }
        break;
    }
    // Built-ins have no location to match between stages. Locations placed on block members are
    // not gathered, so such a block adds no entry.
    if (!d || d->location < 0 || d->builtin >= 0) return;
    ShaderInterfaceVar var;
    var.location = int32_t(d->location);
    var.component = int32_t(d->component);
    uint32_t examined = pointee;
    const TypeDecl* t = m.type(pointee);
    // Just the outermost array is unwrapped: an array of three two-component vectors at location 4
    // gives array length 3 and 2 components. An array inside that array would be reported as kind
    // 0.
    if (t && t->opcode == OpTypeArray && t->operand_count >= 2) {
        auto c = m.constants.find(t->operand(1));
        var.array_length = c != m.constants.end() ? c->second : 1;
        examined = t->operand(0);
    }
    ComponentInfo info = component_kind(m, examined);
    var.component_kind = info.kind;
    var.components = info.count;
    (input ? r.inputs : r.outputs).push_back(var);
}

// Matches one letter followed by a decimal number, such as "c3", which gives 3. The letter alone
// does not match.
bool decimal_name(std::string_view text, char letter, uint32_t& n) {
    return text.size() >= 2 && text[0] == letter && parse_unsigned_radix(text.substr(1), 10, n);
}

// Uniform texel buffers count as textures here, because their names follow the same handle rules.
bool is_texture_type(uint32_t t) {
    return t == descriptor::sampler || t == descriptor::combined_image_sampler ||
           t == descriptor::sampled_image || t == descriptor::uniform_texel_buffer;
}

bool is_image_type(uint32_t t) {
    return t == descriptor::storage_image || t == descriptor::storage_texel_buffer;
}

} // namespace

// Takes the bytes by shifting, so the result does not depend on the host's byte order.
std::string spirv_literal_string(const uint32_t* words, size_t begin, size_t end) {
    std::string out;
    for (size_t i = begin; i < end; ++i)
        for (int b = 0; b < 4; ++b) {
            char c = char(words[i] >> (8 * b));
            if (!c) return out;
            out.push_back(c);
        }
    return out;
}

// Derives role and slot from the constant buffer and offset a handle is read from. A negative cbuf
// means that the name did not say which buffer; it is then taken as c[2] and flagged.
void apply_handle_role(ShaderBinding& b, int64_t cbuf, uint32_t offset, bool image) {
    b.handle_buffer_unknown = cbuf < 0;
    b.cbuf = cbuf < 0 ? 2 : int32_t(cbuf);
    b.handle_offset = int32_t(offset);
    // Reset first, so a handle that fits none of the rules below ends without role or slot.
    b.slot = -1;
    b.role = BindingKind::none;
    if (b.cbuf == 2) {
        // Handles lie two offset units apart, textures from 8 and images from 72. A texture at 12
        // gets slot (12 - 8) / 2 = 2, and an image at 76 gets slot 2 as well.
        const uint32_t base = image ? 72 : 8;
        // The offset is compared with the base before subtracting, as the unsigned difference
        // would otherwise wrap. Even differences up to 62 give slots 0 to 31, so textures end at
        // 70, just below the first image.
        if (offset >= base && offset % 2 == 0 && offset - base <= 63) {
            b.role = image ? BindingKind::image_binding : BindingKind::sampler_binding;
            b.slot = int32_t((offset - base) / 2);
        }
    } else if (!image && b.cbuf >= 3) {
        // A texture handle in c[3] gets slot 0. Image handles outside c[2] stay without a role.
        b.role = BindingKind::handle_in_uniform_block;
        b.slot = b.cbuf - 3;
    }
}

// Expects name, set, binding and descriptor_type to be filled in. A name that fits no rule leaves
// the role as it was, which is none for a new binding.
void classify_binding_by_name(ShaderBinding& b, ShaderStage stage) {
    std::string_view name = b.name;
    // Tested on the full name, before a stage prefix is taken off.
    if (name == "support_buffer") {
        b.role = BindingKind::support_buffer;
        return;
    }
    // Takes off one known stage prefix, so "fp_c3" is read as "c3". With any other first part the
    // name stays whole.
    if (size_t cut = name.find('_'); cut != std::string_view::npos) {
        std::string_view prefix = name.substr(0, cut);
        if (prefix == "vp" || prefix == "tcp" || prefix == "tep" || prefix == "gp" ||
            prefix == "fp" || prefix == "cp")
            name = name.substr(cut + 1);
    }
    const bool fragment = stage == ShaderStage::fragment;
    const uint32_t type = b.descriptor_type;
    if (type == descriptor::uniform_buffer) {
        uint32_t digits = 0;
        int64_t n;
        // The name decides first. Failing that, the number is worked out from the binding in set
        // 0: binding 22 of a fragment shader is 22 - 19 = 3, and so is binding 4 of another stage
        // (4 - 1).
        if (decimal_name(name, 'c', digits))
            n = digits;
        else if (b.set == 0 && b.binding != 0)
            n = int64_t(b.binding) - (fragment ? 19 : 1);
        else
            return;
        // Kept even when no role follows, so a caller can still see the number.
        b.cbuf = int32_t(n);
        if (n == 0) {
            b.role = BindingKind::driver_constants;
        } else if (n == 1) {
            b.role = BindingKind::constant_data;
        } else if (n >= 3) {
            b.role = BindingKind::uniform_block;
            b.slot = int32_t(n - 3);
        } else {
            // Reached for c[2], and for negative numbers such as fragment binding 10 (10 - 19 =
            // -9).
            b.role = BindingKind::none;
            b.slot = -1;
        }
        return;
    }
    // Just the buffer's number is found here, from a name like "s2" or from the binding in set 1;
    // the role is left alone.
    if (type == descriptor::storage_buffer) {
        uint32_t digits = 0;
        if (decimal_name(name, 's', digits))
            b.storage_buffer_number = int32_t(digits);
        else if (b.set == 1)
            b.storage_buffer_number = int32_t(int64_t(b.binding) - (fragment ? 16 : 0));
        return;
    }
    const bool image = is_image_type(type);
    if (!image && !is_texture_type(type)) return;
    // The part before the first underscore is ignored; what follows says where the handle is.
    // "t_cb2_10" gives buffer 2 and offset 0x10, which is 16 and so texture slot 4.
    size_t cut = name.find('_');
    if (cut == std::string_view::npos) return;
    std::string_view rest = name.substr(cut + 1);
    int64_t cbuf;
    std::string_view offset_part;
    // This form names no buffer, and -1 passes that on to apply_handle_role.
    if (rest.substr(0, 4) == "tcb_") {
        cbuf = -1;
        offset_part = rest.substr(4);
    } else if (rest.substr(0, 2) == "cb") {
        // The search starts after "cb", so the buffer number is what lies between there and the
        // next underscore.
        size_t under = rest.find('_', 2);
        if (under == std::string_view::npos) return;
        uint32_t n = 0;
        if (!parse_unsigned_radix(rest.substr(2, under - 2), 10, n)) return;
        cbuf = n;
        offset_part = rest.substr(under + 1);
    } else {
        return;
    }
    // Drops anything after a further underscore; without one, find gives npos and substr keeps the
    // whole text.
    offset_part = offset_part.substr(0, offset_part.find('_'));
    uint32_t offset = 0;
    // Offsets in names are hexadecimal, unlike the buffer numbers, which are decimal.
    if (!parse_unsigned_radix(offset_part, 16, offset)) return;
    apply_handle_role(b, cbuf, offset, image);
}

// Walks the instructions once to fill the tables, then resolves the variables, because a variable
// needs types, constants, names and decorations that are looked up by id. After a failure `r` may
// be partly filled and should not be used.
bool ReflectSpirv(const uint32_t* words, size_t count, ShaderReflection& r, std::string& error) {
    r = ShaderReflection{};
    if (!words || count <= 4 || words[0] != magic) return fail(error, "not a SPIR-V module");
    Module m;
    bool have_entry = false;
    uint32_t entry_id = 0;
    bool local_size_ids = false;
    uint32_t local_size_id[3] = {};
    for (size_t at = header_words; at < count;) {
        const uint32_t n = word_count_of(words[at]);
        // Checked before any operand is read: a count of 0 would never advance, and one larger
        // than the rest would read past the words.
        if (n == 0 || n > count - at) return fail(error, "truncated instruction");
        const uint32_t* in = words + at;
        const uint32_t op = opcode_of(in[0]);
        switch (op) {
        case OpName:
            // Stores where the literal lies and decodes it later, just for variables that become
            // bindings.
            if (n >= 3) m.names[in[1]] = {at + 2, at + n};
            break;
        case OpEntryPoint:
            // The first entry point decides the stage; later ones, and execution modes that name
            // them, are ignored.
            if (n >= 4 && !have_entry) {
                have_entry = true;
                r.stage = stage_of_model(in[1]);
                entry_id = in[2];
                // Interface ids follow the name in the same instruction, so the end given here is
                // just a limit; the zero byte ends the string.
                r.entry_name = spirv_literal_string(words, at + 3, at + n);
            }
            break;
        case OpExecutionMode:
            if (n >= 6 && have_entry && in[1] == entry_id && in[2] == LocalSize) {
                r.local_size[0] = in[3];
                r.local_size[1] = in[4];
                r.local_size[2] = in[5];
                // When a module has both forms, the one that comes last counts.
                local_size_ids = false;
            }
            break;
        case OpExecutionModeId:
            // SPIR-V 1.2 and later may name the sizes by constants, which
            // come later in the module: read once the walk has seen them.
            if (n >= 6 && have_entry && in[1] == entry_id && in[2] == LocalSizeId) {
                local_size_id[0] = in[3];
                local_size_id[1] = in[4];
                local_size_id[2] = in[5];
                local_size_ids = true;
            }
            break;
        case OpConstant:
        case OpSpecConstant:
            // No specialisation is ever given: a specialisation constant
            // stands for its default, which sizes arrays like any constant.
            if (n >= 4) m.constants[in[2]] = in[3];
            break;
        case OpVariable:
            // Also takes variables inside functions; their storage class matches no case in the
            // second step, so they drop out there.
            if (n >= 4) m.variables.push_back({in[2], in[1], in[3]});
            break;
        case OpDecorate:
            if (n >= 3) {
                // Decorations such as Block carry no literal, so the instruction has just three
                // words and the value is unused.
                const uint32_t value = n > 3 ? in[3] : 0;
                Decorations& d = m.decorations[in[1]];
                switch (in[2]) {
                case Block:
                    d.block = true;
                    break;
                case BufferBlock:
                    d.buffer_block = true;
                    break;
                case BuiltIn:
                    d.builtin = value;
                    break;
                case Location:
                    d.location = value;
                    break;
                case Component:
                    d.component = value;
                    break;
                case Binding:
                    d.binding = value;
                    break;
                case DescriptorSet:
                    d.set = value;
                    break;
                default:
                    break;
                }
            }
            break;
        case OpMemberDecorate:
            // Word 2 is the member's index, which is not kept: the list tells which built-ins a
            // block has, not where.
            if (n >= 5 && in[3] == BuiltIn) m.decorations[in[1]].member_builtins.push_back(in[4]);
            break;
        default:
            // Relies on the type opcodes from OpTypeBool to OpTypeStruct being consecutive; the
            // pointer type lies outside that range and is named separately. Word 1 is the result
            // id, so the operands start at word 2.
            if (((op >= OpTypeBool && op <= OpTypeStruct) || op == OpTypePointer) && n >= 2)
                m.types[in[1]] = TypeDecl{op, in + 2, n - 2};
            break;
        }
        at += n;
    }
    if (!have_entry) return fail(error, "no OpEntryPoint");
    if (local_size_ids)
        for (int k = 0; k < 3; ++k) {
            // Read after the walk, when the constants are known; an id without a recorded constant
            // gives size 0.
            auto c = m.constants.find(local_size_id[k]);
            r.local_size[k] = c != m.constants.end() ? c->second : 0;
        }
    // An OpExecutionMode may come before a later OpEntryPoint only in a
    // malformed module; the walk above reads modes in module order, which is
    // where valid modules put them.
    for (const Variable& v : m.variables) {
        const TypeDecl* pointer = m.type(v.type);
        // A pointer type has two operands, the storage class and the type pointed to. A variable
        // whose type is anything else is skipped, not refused.
        if (!pointer || pointer->opcode != OpTypePointer || pointer->operand_count != 2) continue;
        const uint32_t pointee = pointer->operand(1);
        // 12 is StorageBuffer; the classes above it come from extensions.
        if (v.storage > 12) continue;
        if (v.storage == UniformConstant || v.storage == Uniform || v.storage == StorageBuffer) {
            const Decorations* d = m.decoration(v.id);
            // Without both a set and a binding there is no descriptor to bind, so such a variable
            // is left out.
            if (!d || d->set < 0 || d->binding < 0) continue;
            ShaderBinding b;
            b.set = uint32_t(d->set);
            b.binding = uint32_t(d->binding);
            b.descriptor_type = descriptor::uniform_buffer;
            if (auto name = m.names.find(v.id); name != m.names.end())
                b.name = spirv_literal_string(words, name->second.first, name->second.second);
            // Has to come before the classification, which chooses its rules by the descriptor
            // type set here.
            if (const char* why = reflect_descriptor(m, pointee, v.storage, b))
                return fail(error, why);
            classify_binding_by_name(b, r.stage);
            if (b.role == BindingKind::support_buffer) r.uses_support_buffer = true;
            r.bindings.push_back(std::move(b));
        } else if (v.storage == Input || v.storage == Output) {
            reflect_interface(m, v, pointee, r);
        }
    }
    // Stable, so bindings that share set and number keep the module's order, and
    // find_shader_binding returns the one declared first.
    std::stable_sort(r.bindings.begin(), r.bindings.end(), [](const auto& a, const auto& b) {
        return a.set != b.set ? a.set < b.set : a.binding < b.binding;
    });
    // Puts variables that share a location in order of their first component.
    auto by_location = [](const ShaderInterfaceVar& a, const ShaderInterfaceVar& b) {
        return a.location != b.location ? a.location < b.location : a.component < b.component;
    };
    std::stable_sort(r.inputs.begin(), r.inputs.end(), by_location);
    std::stable_sort(r.outputs.begin(), r.outputs.end(), by_location);
    return true;
}

// The pointer refers to an element of r.bindings and is good until that vector changes.
const ShaderBinding* find_shader_binding(const ShaderReflection& r, uint32_t set,
                                         uint32_t binding) {
    for (const ShaderBinding& b : r.bindings)
        if (b.set == set && b.binding == binding) return &b;
    return nullptr;
}

const char* binding_kind_name(BindingKind role) {
    switch (role) {
    case BindingKind::support_buffer:
        return "support buffer";
    case BindingKind::driver_constants:
        return "c[0] driver constants";
    case BindingKind::constant_data:
        return "c[1] constant data";
    case BindingKind::uniform_block:
        return "uniform block";
    case BindingKind::storage_buffer:
        return "storage buffer";
    case BindingKind::uniform_block_as_storage:
        return "uniform block (as storage)";
    case BindingKind::sampler_binding:
        return "sampler binding";
    case BindingKind::image_binding:
        return "image binding";
    case BindingKind::handle_in_uniform_block:
        return "handle in uniform block";
    default:
        return "unknown";
    }
}

const char* shader_stage_name(ShaderStage stage) {
    switch (stage) {
    case ShaderStage::vertex:
        return "vertex";
    case ShaderStage::fragment:
        return "fragment";
    case ShaderStage::compute:
        return "compute";
    default:
        return "unknown";
    }
}

// Answers true only if nothing on its list of refusals is found, and malformed words count as a
// refusal. The reflected bindings are tested first because that needs no scan of the module.
bool spirv_is_read_only_graphics(const ShaderReflection& r, const uint32_t* words, size_t count) {
    if (r.stage != ShaderStage::vertex && r.stage != ShaderStage::fragment) return false;
    for (const ShaderBinding& b : r.bindings) {
        const uint32_t t = b.descriptor_type;
        // In Vulkan's numbering these are the sampler, combined image sampler, sampled image,
        // uniform texel buffer and uniform buffer. The storage types 3, 5 and 7 are refused, as is
        // anything above 7.
        if (!(t == 0 || t == 1 || t == 2 || t == 4 || t == 6)) return false;
    }
    if (!words || count <= 5 || words[0] != magic) return false;
    int memory_models = 0;
    for (size_t at = header_words; at < count;) {
        const uint32_t n = word_count_of(words[at]);
        if (n == 0 || n > count - at) return false;
        const uint32_t* in = words + at;
        switch (opcode_of(in[0])) {
        case OpMemoryModel:
            // Exactly one memory model of three words is accepted, and its addressing model must
            // be 0, which is Logical.
            if (++memory_models > 1 || n != 3 || in[1] != 0) return false;
            break;
        case OpCapability:
            if (n != 2 || in[1] == CapabilityTransformFeedback ||
                in[1] == CapabilityPhysicalStorageBufferAddresses)
                return false;
            break;
        case OpImageWrite:
            return false;
        case OpDecorate:
            // A storage buffer of the older form lives in the Uniform class, so the storage class
            // test below would not notice it.
            if (n >= 3 && in[2] == BufferBlock) return false;
            break;
        case OpVariable:
            // Catches variables that the reflection skipped, for example a storage buffer without
            // set or binding, which the descriptor test above never sees.
            if (n < 4 || in[3] == CrossWorkgroup || in[3] == AtomicCounter ||
                in[3] == StorageBuffer || in[3] == PhysicalStorageBuffer)
                return false;
            break;
        default:
            break;
        }
        at += n;
    }
    // A module without a memory model is refused too.
    return memory_models == 1;
}

void default_support_buffer(SupportBuffer& block) {
    std::memset(&block, 0, sizeof block);
    const float one = 1.0f;
    // Entry i starts at byte 192 + 16 * i: the first float goes to word 48 and the last, for i =
    // 72, to word 336, inside the block's 348 words.
    for (int i = 0; i < 73; ++i) std::memcpy(&block.words[(192 + 16 * i) / 4], &one, 4);
}

// Fills words 36 to 43 and leaves the rest of the block alone. A negative height keeps its sign in
// the quotient but not in the stored size: 1280 by -720 gives 2 / 1280, 2 / -720 and later 1280,
// 720. Zero is tested first to keep infinities out of the block.
void set_support_buffer_viewport(SupportBuffer& block, float width, float height, bool flag) {
    const float values[8] = {width != 0.0f ? 2.0f / width : 0.0f,
                             height != 0.0f ? 2.0f / height : 0.0f,
                             1.0f,
                             flag ? 1.0f : 0.0f,
                             width,
                             std::fabs(height),
                             1.0f,
                             0.0f};
    std::memcpy(&block.words[144 / 4], values, sizeof values);
}

} // namespace nx::nvn
