// The reflection against spirv-cross's own on compiled fixtures, the naming
// rules of the translator, the failure texts and the support buffer.

#include "nx/nvn/shader/shader_reflection.h"
#include "nx/nvn/shader/spirv_ops.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace nx::nvn {
namespace {

using test::SpirvBuilder;
using namespace spv;

// Blank lines are dropped, so a trailing newline or an empty separator in a fixture file makes no
// difference to the comparisons.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The result is compared as whole text with a line of the .expected file, so the order of the
// fields and the single spaces are part of that format. The component offset is not in it, which
// is why the next test looks at that field by itself. int() makes the kind print as a number; a
// byte-sized kind would stream as a character.
std::string row(const char* what, const ShaderInterfaceVar& v) {
    std::ostringstream out;
    out << what << ' ' << v.location << ' ' << int(v.component_kind) << ' ' << v.components << ' '
        << v.array_length;
    return out.str();
}

TEST(Reflection, AgreesWithSpirvCrossOnEveryFixture) {
    const std::vector<std::string> names = lines_of(test::fixture_text("reflected.txt"));
    // An empty list would let the loop pass without checking anything.
    ASSERT_FALSE(names.empty()) << "no fixtures in " << test::fixture_folder();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::vector<uint32_t> words = test::fixture_words(name);
        ShaderReflection r;
        std::string error;
        ASSERT_TRUE(ReflectSpirv(words.data(), words.size(), r, error)) << error;
        std::vector<std::string> expected = lines_of(test::fixture_text(name + ".expected"));
        std::vector<std::string> head, bindings, interface;
        for (const std::string& line : expected) {
            // rfind with position 0 can match at the start of the line and nowhere else, so this
            // is a prefix test. A line with neither a binding nor an interface prefix lands in
            // head, so an unknown kind of line fails the head comparison instead of being skipped.
            if (line.rfind("binding ", 0) == 0) {
                bindings.push_back(line);
            } else if (line.rfind("input ", 0) == 0 || line.rfind("output ", 0) == 0) {
                interface.push_back(line);
            } else {
                head.push_back(line);
            }
        }
        std::ostringstream h;
        h << "stage " << int(r.stage) << "\nentry " << r.entry_name << "\nlocal " << r.local_size[0]
          << ' ' << r.local_size[1] << ' ' << r.local_size[2];
        EXPECT_EQ(lines_of(h.str()), head);
        // This must be an ASSERT, because the loop below uses the index of the expected list on
        // r.bindings. Bindings are compared position by position, so their order in the .expected
        // file has to be the order the reflection gives.
        ASSERT_EQ(r.bindings.size(), bindings.size());
        for (size_t i = 0; i < bindings.size(); ++i) {
            std::istringstream in(bindings[i]);
            std::string word, expected_name;
            uint32_t set, binding, type, count;
            in >> word >> set >> binding >> type >> count >> expected_name;
            const ShaderBinding& b = r.bindings[i];
            EXPECT_EQ(b.set, set) << bindings[i];
            EXPECT_EQ(b.binding, binding) << bindings[i];
            EXPECT_EQ(b.descriptor_type, type) << bindings[i];
            EXPECT_EQ(b.count, count) << bindings[i];
            // A "*" in the .expected file means that the name is not compared; set, binding, type
            // and count still are.
            if (expected_name != "*") {
                EXPECT_EQ(b.name, expected_name) << bindings[i];
            }
        }
        std::vector<std::string> have;
        for (const auto& v : r.inputs) have.push_back(row("input", v));
        for (const auto& v : r.outputs) have.push_back(row("output", v));
        // Unlike bindings, inputs and outputs may come in a different order on the two sides. Both
        // lists are sorted as text before comparing, and duplicates stay, so a variable reported
        // twice still fails.
        std::sort(have.begin(), have.end());
        std::sort(interface.begin(), interface.end());
        EXPECT_EQ(have, interface);
    }
}

TEST(Reflection, InterfaceDetailsBeyondSpirvCross) {
    std::vector<uint32_t> words = test::fixture_words("interfaces_1_1");
    ShaderReflection r;
    std::string error;
    ASSERT_TRUE(ReflectSpirv(words.data(), words.size(), r, error)) << error;
    // Two inputs of this fixture share location 9 and differ in their component, 0 and 2. Both
    // must survive as separate entries, in this order.
    std::vector<int> components;
    for (const auto& v : r.inputs)
        if (v.location == 9) components.push_back(v.component);
    EXPECT_EQ(components, (std::vector<int>{0, 2}));
    // FragCoord (15) and SampleMask (20) in, FragDepth (22) out, once each.
    EXPECT_EQ(r.input_builtins, (std::vector<uint32_t>{15, 20}));
    EXPECT_EQ(r.output_builtins, (std::vector<uint32_t>{22}));
    words = test::fixture_words("stages_1_0");
    // The same r is filled a second time. The exact match on input_builtins below holds only if
    // the call drops the 15 and 20 left by the first module.
    ASSERT_TRUE(ReflectSpirv(words.data(), words.size(), r, error)) << error;
    // The per-vertex block's members, gl_VertexIndex in.
    EXPECT_EQ(r.input_builtins, (std::vector<uint32_t>{42}));
    // 0 is Position. It is searched for, not compared as a whole list, because the per-vertex
    // block can bring further members with it.
    EXPECT_NE(std::find(r.output_builtins.begin(), r.output_builtins.end(), 0u),
              r.output_builtins.end());
    EXPECT_EQ(r.bindings[2].image.dim, 0); // a block has no image
}

// Nothing specialises a module, so a specialisation constant stands for its
// default; SPIR-V 1.6 names the workgroup size by constants.
TEST(Reflection, ConstantsNamedByIdGiveTheirValues) {
    // Both fixtures must give the same answers, whichever way the module states its sizes: a
    // workgroup of 8 x 4 x 2 and an array of 4 textures.
    for (const char* name : {"constant_sized_1_5", "constant_sized_1_6"}) {
        SCOPED_TRACE(name);
        const std::vector<uint32_t> words = test::fixture_words(name);
        ShaderReflection r;
        std::string error;
        ASSERT_TRUE(ReflectSpirv(words.data(), words.size(), r, error)) << error;
        EXPECT_EQ(r.local_size[0], 8u);
        EXPECT_EQ(r.local_size[1], 4u);
        EXPECT_EQ(r.local_size[2], 2u);
        const ShaderBinding* textures = find_shader_binding(r, 0, 2);
        // The lookup gives null when no binding has this set and number, so the test has to stop
        // here before the pointer is used.
        ASSERT_NE(textures, nullptr);
        EXPECT_EQ(textures->descriptor_type, descriptor::combined_image_sampler);
        EXPECT_EQ(textures->count, 4u);
    }
}

TEST(Reflection, ImageInfoOfTheResourceFixture) {
    const std::vector<uint32_t> words = test::fixture_words("resources_1_3");
    ShaderReflection r;
    std::string error;
    ASSERT_TRUE(ReflectSpirv(words.data(), words.size(), r, error)) << error;
    // The values are SPIR-V's own operands of OpTypeImage, except kind, which is the reflection's
    // component kind: in these rows 1 goes with float, 2 with signed and 3 with unsigned texels.
    // For example, samplerCubeArray expects dim 3 with arrayed 1, and the storage images differ
    // from the sampled ones by sampled 2 and a format.
    struct Case {
        uint32_t set, binding;
        uint8_t dim, depth, arrayed, multisampled, sampled, kind;
        uint32_t format;
    } cases[] = {
        {2, 2, 1, 1, 0, 0, 1, 1, 0},  // sampler2DShadow
        {2, 5, 3, 0, 1, 0, 1, 1, 0},  // samplerCubeArray
        {2, 6, 5, 0, 0, 0, 1, 1, 0},  // samplerBuffer
        {2, 7, 2, 0, 0, 0, 1, 3, 0},  // usampler3D
        {2, 9, 1, 0, 0, 1, 1, 2, 0},  // isampler2DMS
        {3, 0, 1, 0, 0, 0, 2, 1, 4},  // rgba8 image2D
        {3, 1, 5, 0, 0, 0, 2, 3, 33}, // r32ui uimageBuffer
    };
    for (const Case& c : cases) {
        const ShaderBinding* b = find_shader_binding(r, c.set, c.binding);
        ASSERT_NE(b, nullptr) << c.set << "/" << c.binding;
        EXPECT_EQ(b->image.dim, c.dim) << c.binding;
        EXPECT_EQ(b->image.depth, c.depth) << c.binding;
        EXPECT_EQ(b->image.arrayed, c.arrayed) << c.binding;
        EXPECT_EQ(b->image.multisampled, c.multisampled) << c.binding;
        EXPECT_EQ(b->image.sampled, c.sampled) << c.binding;
        EXPECT_EQ(b->image.component_kind, c.kind) << c.binding;
        EXPECT_EQ(b->image.image_format, c.format) << c.binding;
    }
}

// A module with one descriptor variable (id 20) of the given kind.
enum class Kind { uniform_block, storage_block, texture, image };

// An empty name leaves out the OpName altogether, so the reflection has to work from set and
// binding alone. The ids are fixed: 2 float, 3 vec4, 4 the block, 7 and 8 the sampled image, 9 the
// storage image, 10 the pointer and 20 the variable. All types are declared for every kind; the
// kind picks what the pointer refers to, the block's decoration and the storage class.
std::vector<uint32_t> one_binding(uint32_t model, Kind kind, const std::string& name, uint32_t set,
                                  uint32_t binding) {
    SpirvBuilder b;
    b.op(OpCapability, {1}).op(OpMemoryModel, {0, 1});
    b.op_string(OpEntryPoint, {model, 1}, "main");
    if (!name.empty()) b.op_string(OpName, {20}, name);
    b.op(OpDecorate, {20, DescriptorSet, set}).op(OpDecorate, {20, Binding, binding});
    // A storage block here is a struct decorated BufferBlock in the Uniform storage class, the
    // older SPIR-V form. The decoration is thus the one thing that tells it from a uniform block.
    b.op(OpDecorate, {4, kind == Kind::storage_block ? BufferBlock : Block});
    b.op(OpTypeFloat, {2, 32}).op(OpTypeVector, {3, 2, 4}).op(OpTypeStruct, {4, 3});
    b.op(OpTypeImage, {7, 2, 1, 0, 0, 0, 1, 0}).op(OpTypeSampledImage, {8, 7});
    b.op(OpTypeImage, {9, 2, 1, 0, 0, 0, 2, 1});
    switch (kind) {
    case Kind::uniform_block:
    case Kind::storage_block:
        b.op(OpTypePointer, {10, Uniform, 4});
        break;
    case Kind::texture:
        b.op(OpTypePointer, {10, UniformConstant, 8});
        break;
    case Kind::image:
        b.op(OpTypePointer, {10, UniformConstant, 9});
        break;
    }
    // The storage class must agree with the one in the pointer type above: 0 is UniformConstant, 2
    // is Uniform.
    b.op(OpVariable, {10, 20, kind == Kind::texture || kind == Kind::image ? 0u : 2u});
    return b.done();
}

// The checks are EXPECTs because gtest's ASSERT macros need a function returning void. With no
// binding found, a default one is returned, so the caller's own checks still run.
ShaderBinding reflect_one(const std::vector<uint32_t>& words) {
    ShaderReflection r;
    std::string error;
    EXPECT_TRUE(ReflectSpirv(words.data(), words.size(), r, error)) << error;
    EXPECT_EQ(r.bindings.size(), 1u);
    return r.bindings.empty() ? ShaderBinding{} : r.bindings[0];
}

// A stage-prefixed name decides the number whatever the set and binding: fp_c5 at binding 20 gives
// 5. Without one, set 0 counts from the stage's first binding, 19 for fragment and 1 for vertex,
// so fragment binding 23 gives 23 - 19 = 4. Another set or binding 0 gives -1. The number then
// gives the role: 0 driver constants, 1 constant data, 3 and up a uniform block whose slot is the
// number less 3, so vp_c12 has slot 9.
TEST(Reflection, UniformBlockRolesFromNames) {
    struct Case {
        uint32_t model;
        const char* name;
        uint32_t set, binding;
        int cbuf;
        BindingKind role;
        int slot;
    } cases[] = {
        {Fragment, "fp_c5", 0, 20, 5, BindingKind::uniform_block, 2},
        {Fragment, "", 0, 20, 1, BindingKind::constant_data, -1},
        {Fragment, "", 0, 19, 0, BindingKind::driver_constants, -1},
        {Fragment, "", 0, 21, 2, BindingKind::none, -1},
        {Fragment, "", 1, 20, -1, BindingKind::none, -1}, // not set 0
        {Fragment, "", 0, 0, -1, BindingKind::none, -1},  // binding 0
        {Fragment, "", 0, 5, -14, BindingKind::none, -1},
        {Vertex, "", 0, 1, 0, BindingKind::driver_constants, -1},
        {Vertex, "", 0, 4, 3, BindingKind::uniform_block, 0},
        {Vertex, "vp_c12", 3, 0, 12, BindingKind::uniform_block, 9},
        {GLCompute, "cp_c1", 0, 7, 1, BindingKind::constant_data, -1},
        {Fragment, "c", 0, 23, 4, BindingKind::uniform_block, 1},     // "c" alone is no number
        {Fragment, "xx_c5", 0, 22, 3, BindingKind::uniform_block, 0}, // not a stage prefix
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.binding));
        ShaderBinding b =
            reflect_one(one_binding(c.model, Kind::uniform_block, c.name, c.set, c.binding));
        EXPECT_EQ(b.descriptor_type, 6u);
        EXPECT_EQ(b.cbuf, c.cbuf);
        EXPECT_EQ(b.role, c.role);
        EXPECT_EQ(b.slot, c.slot);
    }
}

TEST(Reflection, SupportBufferAndStorageNumbers) {
    std::vector<uint32_t> words =
        one_binding(Fragment, Kind::uniform_block, "support_buffer", 0, 20);
    ShaderReflection r;
    std::string error;
    ASSERT_TRUE(ReflectSpirv(words.data(), words.size(), r, error));
    EXPECT_EQ(r.bindings[0].role, BindingKind::support_buffer);
    EXPECT_EQ(r.bindings[0].cbuf, -1);
    EXPECT_TRUE(r.uses_support_buffer);

    // Storage numbers work like the uniform ones, but the binding counts in set 1, from 16 for
    // fragment and 0 for vertex: fragment binding 18 gives 2, vertex binding 5 gives 5. A bare "s"
    // holds no number, so its binding decides: 17 - 16 = 1. An unnamed block in set 0 gets -1.
    struct Case {
        uint32_t model;
        const char* name;
        uint32_t set, binding;
        int number;
    } cases[] = {
        {Fragment, "fp_s3", 0, 0, 3}, {Fragment, "", 1, 18, 2},  {Vertex, "", 1, 5, 5},
        {Vertex, "", 0, 5, -1},       {Fragment, "s", 1, 17, 1},
    };
    for (const Case& c : cases) {
        ShaderBinding b =
            reflect_one(one_binding(c.model, Kind::storage_block, c.name, c.set, c.binding));
        EXPECT_EQ(b.descriptor_type, 7u);
        EXPECT_EQ(b.storage_buffer_number, c.number) << c.name << " " << c.binding;
        EXPECT_EQ(b.role, BindingKind::none);
    }
}

// The digits at the end of a name are a hexadecimal byte offset. In buffer 2 textures start at 8
// and take two bytes a slot, so 10 gives (16 - 8) / 2 = 4 and 46 gives 31, the last one. 48 is
// where the images begin: it is image slot 0 and no texture. A "tcb" name does not tell the
// buffer, so 2 is assumed and handle_buffer_unknown is set. Text after the digits is ignored,
// while missing digits leave cbuf and offset at -1.
TEST(Reflection, TextureAndImageRolesFromNames) {
    struct Case {
        Kind kind;
        const char* name;
        int cbuf, offset;
        bool unknown;
        BindingKind role;
        int slot;
    } cases[] = {
        {Kind::texture, "fp_tex_cb2_10", 2, 0x10, false, BindingKind::sampler_binding, 4},
        {Kind::texture, "fp_tex_tcb_49", 2, 0x49, true, BindingKind::none, -1},
        {Kind::texture, "fp_tex_tcb_8", 2, 8, true, BindingKind::sampler_binding, 0},
        {Kind::texture, "fp_tex_cb2_46", 2, 0x46, false, BindingKind::sampler_binding, 31},
        {Kind::texture, "fp_tex_cb2_48", 2, 0x48, false, BindingKind::none, -1},
        {Kind::texture, "tex_cb3_8", 3, 8, false, BindingKind::handle_in_uniform_block, 0},
        {Kind::texture, "fp_tex_cb2_8_more", 2, 8, false, BindingKind::sampler_binding, 0},
        {Kind::texture, "fp_tex_cb2_", -1, -1, false, BindingKind::none, -1},
        {Kind::texture, "fp_tex_cbx_8", -1, -1, false, BindingKind::none, -1},
        {Kind::texture, "fp_tex_other", -1, -1, false, BindingKind::none, -1},
        {Kind::texture, "plain", -1, -1, false, BindingKind::none, -1},
        {Kind::image, "fp_img_cb2_48", 2, 0x48, false, BindingKind::image_binding, 0},
        {Kind::image, "fp_img_tcb_8", 2, 8, true, BindingKind::none, -1},
        {Kind::image, "fp_img_cb4_48", 4, 0x48, false, BindingKind::none, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShaderBinding b = reflect_one(one_binding(Fragment, c.kind, c.name, 2, 0));
        EXPECT_EQ(b.descriptor_type, c.kind == Kind::image ? 3u : 1u);
        EXPECT_EQ(b.cbuf, c.cbuf);
        EXPECT_EQ(b.handle_offset, c.offset);
        EXPECT_EQ(b.handle_buffer_unknown, c.unknown);
        EXPECT_EQ(b.role, c.role);
        EXPECT_EQ(b.slot, c.slot);
    }
}

// A module that reflects successfully is itself a test failure here, apart from the comparison of
// the text.
std::string reflect_error(const std::vector<uint32_t>& words) {
    ShaderReflection r;
    std::string error;
    EXPECT_FALSE(ReflectSpirv(words.data(), words.size(), r, error));
    return error;
}

TEST(Reflection, FailureTexts) {
    SpirvBuilder header;
    // A SPIR-V header has five words, so four are too few even with the right magic number.
    EXPECT_EQ(reflect_error(std::vector<uint32_t>(header.words.begin(), header.words.begin() + 4)),
              "not a SPIR-V module");
    std::vector<uint32_t> bad_magic = header.words;
    // This is the magic number with its bytes reversed, so a module of the other byte order is
    // refused, not swapped.
    bad_magic[0] = 0x03022307;
    EXPECT_EQ(reflect_error(bad_magic), "not a SPIR-V module");
    EXPECT_EQ(reflect_error(header.words), "no OpEntryPoint");

    SpirvBuilder zero = header;
    // The upper half of an instruction's first word is its length in words. A length of 0 would
    // keep a walk over the module on the same spot for ever, so it has to be an error.
    zero.words.push_back(0); // a word count of 0
    EXPECT_EQ(reflect_error(zero.words), "truncated instruction");
    SpirvBuilder past = header;
    // The instruction claims three words, but the module ends after two.
    past.words.push_back(3u << 16 | OpCapability);
    past.words.push_back(1);
    EXPECT_EQ(reflect_error(past.words), "truncated instruction");

    // Builds a module that has an entry point and a decorated variable, so the types that declare
    // adds are the one thing left to fail on. The variable points to type 10, which each caller
    // has to declare.
    auto with_variable = [](auto&& declare) {
        SpirvBuilder b;
        b.op_string(OpEntryPoint, {Fragment, 1}, "main");
        b.op(OpDecorate, {20, DescriptorSet, 0}).op(OpDecorate, {20, Binding, 0});
        declare(b);
        b.op(OpVariable, {10, 20, UniformConstant});
        return b.done();
    };
    EXPECT_EQ(reflect_error(with_variable([](SpirvBuilder& b) {
                  b.op(OpTypePointer, {10, UniformConstant, 55}); // 55 never declared
              })),
              "descriptor of unknown type");
    EXPECT_EQ(reflect_error(with_variable([](SpirvBuilder& b) {
                  // The float is declared, so its type is known, but it is neither a block nor an
                  // image. That is a different text from the undeclared id above.
                  b.op(OpTypeFloat, {2, 32}).op(OpTypePointer, {10, UniformConstant, 2});
              })),
              "descriptor of unexpected type");
    // An array that is its own element: the walk must end.
    EXPECT_EQ(reflect_error(with_variable([](SpirvBuilder& b) {
                  // Constant 3 has the value 4, so the array's length is in order and its element
                  // type is the one odd thing.
                  b.op(OpTypeInt, {2, 32, 0}).op(OpConstant, {2, 3, 4});
                  b.op(OpTypeArray, {5, 5, 3}).op(OpTypePointer, {10, UniformConstant, 5});
              })),
              "descriptor of unexpected type");
}

TEST(Reflection, FirstEntryPointDecidesAndShortInstructionsAreIgnored) {
    SpirvBuilder b;
    b.op(OpName, {20}); // too short to name anything
    b.op_string(OpEntryPoint, {GLCompute, 1}, "first");
    b.op_string(OpEntryPoint, {Fragment, 2}, "second");
    // The mode names entry point 2 and comes before the one for entry point 1. Modes must
    // therefore be matched by the entry point's id; taking the first one found would give 9.
    b.op(OpExecutionMode, {2, LocalSize, 9, 9, 9});
    // Zeros are kept as they stand in the module, not raised to 1.
    b.op(OpExecutionMode, {1, LocalSize, 0, 4, 0});
    b.op(OpDecorate, {30, BuiltIn}); // no literal: BuiltIn 0 (Position)
    b.op(OpDecorate, {30, Location, 3});
    b.op(OpTypeFloat, {2, 32}).op(OpTypeVector, {3, 2, 3});
    b.op(OpTypePointer, {4, Input, 3}).op(OpVariable, {4, 30, Input});
    // Id 31 has the same type as 30 but no BuiltIn, so it is the one entry expected in r.inputs.
    b.op(OpDecorate, {31, Location, 2}).op(OpVariable, {4, 31, Input});
    ShaderReflection r;
    std::string error;
    ASSERT_TRUE(ReflectSpirv(b.words.data(), b.words.size(), r, error)) << error;
    EXPECT_EQ(r.stage, ShaderStage::compute);
    EXPECT_EQ(r.entry_name, "first");
    EXPECT_EQ(r.local_size[0], 0u);
    EXPECT_EQ(r.local_size[1], 4u);
    // A variable with both Location and BuiltIn is only a built-in.
    EXPECT_EQ(r.input_builtins, (std::vector<uint32_t>{0}));
    ASSERT_EQ(r.inputs.size(), 1u);
    EXPECT_EQ(r.inputs[0].location, 2);
    EXPECT_EQ(r.inputs[0].component_kind, uint8_t(ComponentKind::floating));
    EXPECT_EQ(r.inputs[0].components, 3u);
    EXPECT_EQ(r.inputs[0].array_length, 1u);
}

TEST(Reflection, NamesAndLiteralStrings) {
    SpirvBuilder b;
    b.op_string(OpName, {20}, "early");
    b.op_string(OpName, {20}, "fp_tex_cb2_c");
    const std::vector<uint32_t> words = b.words;
    // The header takes words 0 to 4, the instruction's first word is 5 and the id is 6. The text
    // and its zero byte fill words 7 and 8; the end, 9, is exclusive.
    EXPECT_EQ(spirv_literal_string(words.data(), 7, 9), "early");
    // Without a zero byte the instruction's end ends the text.
    const uint32_t unterminated[] = {0x64636261, 0x68676665};
    EXPECT_EQ(spirv_literal_string(unterminated, 0, 2), "abcdefgh");
    std::vector<uint32_t> m = one_binding(Fragment, Kind::texture, "first", 0, 1);
    // A later OpName of the same id replaces the earlier.
    SpirvBuilder again;
    // The builder's own header is replaced along with everything else, so the new OpName follows
    // the complete module, even after the variable it names.
    again.words = m;
    again.op_string(OpName, {20}, "fp_tex_cb2_c");
    ShaderBinding binding = reflect_one(again.words);
    EXPECT_EQ(binding.name, "fp_tex_cb2_c");
    // The slot shows that the naming rules ran on the later name: 0xc is 12, and (12 - 8) / 2 = 2.
    // "first" would have given no slot.
    EXPECT_EQ(binding.slot, 2);
    EXPECT_STREQ(binding_kind_name(BindingKind::image_binding), "image binding");
    // Values outside the enum have to come back as text too, so that a message can print any
    // number.
    EXPECT_STREQ(binding_kind_name(BindingKind(10)), "unknown");
    EXPECT_STREQ(shader_stage_name(ShaderStage::compute), "compute");
    EXPECT_STREQ(shader_stage_name(ShaderStage(7)), "unknown");
}

TEST(Reflection, ReadOnlyGraphics) {
    struct Case {
        const char* fixture;
        bool read_only;
    } cases[] = {
        {"interfaces_1_1", true}, {"uniform_index_1_0", true}, {"stages_1_0", false},
        {"resources_1_3", false}, {"compute_1_5", false},      {"modern_1_4", false},
    };
    for (const Case& c : cases) {
        const std::vector<uint32_t> words = test::fixture_words(c.fixture);
        ShaderReflection r;
        std::string error;
        ASSERT_TRUE(ReflectSpirv(words.data(), words.size(), r, error)) << c.fixture;
        // The check takes both the reflection and the words: the bindings and stage are in r, but
        // the module's instructions have to be walked again.
        EXPECT_EQ(spirv_is_read_only_graphics(r, words.data(), words.size()), c.read_only)
            << c.fixture;
    }
    // A second memory model, or a storage-buffer variable, breaks it.
    std::vector<uint32_t> words = test::fixture_words("interfaces_1_1");
    ShaderReflection r;
    std::string error;
    ASSERT_TRUE(ReflectSpirv(words.data(), words.size(), r, error));
    SpirvBuilder extra;
    extra.words = words;
    // r still describes the unchanged module, so the appended instruction can be noticed in the
    // words alone.
    extra.op(OpMemoryModel, {0, 1});
    EXPECT_FALSE(spirv_is_read_only_graphics(r, extra.words.data(), extra.words.size()));
    // Starting again from the plain words removes the second memory model, so the variable is
    // tested by itself.
    extra.words = words;
    extra.op(OpVariable, {1, 999, StorageBuffer});
    EXPECT_FALSE(spirv_is_read_only_graphics(r, extra.words.data(), extra.words.size()));
}

TEST(SupportBuffer, DefaultsAndViewport) {
    SupportBuffer block;
    // Filling the block with a nonzero pattern first makes every float that default_support_buffer
    // leaves unwritten show up below.
    std::memset(&block, 0xAB, sizeof block);
    default_support_buffer(block);
    // Reads by byte offset, not by member, so the test pins the layout that a shader sees. memcpy
    // avoids reading the block through a pointer of another type.
    auto f = [&](size_t byte) {
        float v;
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(&block) + byte, 4);
        return v;
    };
    for (size_t byte = 0; byte < sizeof block; byte += 4) {
        // From byte 192 on there are 73 groups of four floats, each 1, 0, 0, 0. The last starts at
        // 192 + 72 * 16 = 1344; every other float of the block is 0.
        const bool one = byte >= 192 && (byte - 192) % 16 == 0 && (byte - 192) / 16 < 73;
        ASSERT_EQ(f(byte), one ? 1.0f : 0.0f) << byte;
    }
    set_support_buffer_viewport(block, 1280.0f, 720.0f, false);
    // Two groups of four floats from byte 144: first 2 / width, 2 / height, 1 and the flag, then
    // width, height, 1 and 0.
    const float expected[8] = {2.0f / 1280, 2.0f / 720, 1, 0, 1280, 720, 1, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f(144 + 4 * i), expected[i]) << i;
    // The floats just before and just after those 32 bytes must keep their defaults.
    EXPECT_EQ(f(140), 0.0f);
    EXPECT_EQ(f(176), 0.0f);
    // A width of 0 gives a scale of 0, not an infinity from the division. A negative height keeps
    // its sign in the scale at 148, but the size at 164 is its absolute value. The flag turns the
    // float at 156 into 1.
    set_support_buffer_viewport(block, 0.0f, -720.0f, true);
    EXPECT_EQ(f(144), 0.0f);
    EXPECT_EQ(f(148), 2.0f / -720);
    EXPECT_EQ(f(156), 1.0f);
    EXPECT_EQ(f(164), 720.0f);
}

} // namespace
} // namespace nx::nvn
