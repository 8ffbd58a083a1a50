// Static uniform extents: GLSL fixtures compiled at build time and modules
// built word by word for the shapes no compiler writes; the staged sizes
// they give and the switch.
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/uniform_extents.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

// Reads a compiled shader from the extent-fixtures folder under the executable's folder. A missing
// file gives an empty vector rather than an error, which the first test asserts against; a tail
// shorter than four bytes is dropped.
std::vector<uint32_t> fixture(const std::string& name) {
    const auto path = nx::test::executable_folder() / "extent-fixtures" / (name + ".spv");
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// A reflection failure is reported without ending the test, and the record comes back either way,
// with its own copy of the words.
ShaderRecord record_of(const std::vector<uint32_t>& words) {
    ShaderRecord r;
    r.words = words;
    std::string error;
    EXPECT_TRUE(ReflectSpirv(words.data(), words.size(), r.reflection, error)) << error;
    return r;
}

TEST(UniformExtents, CompiledShadersAreBoundedByTheirConstantIndices) {
    struct Case {
        const char* name;
        uint32_t extent, staged;
    };
    // Extent 0 means no static bound and stages 4096 bytes. An extent of 96 is six 16-byte vectors
    // and is staged as 128.
    for (const Case c : {Case{"extent_constant", 96, 128}, Case{"extent_dynamic", 0, 4096},
                         Case{"extent_4095", 0, 4096}}) {
        const std::vector<uint32_t> words = fixture(c.name);
        ASSERT_FALSE(words.empty()) << c.name;
        const ShaderRecord r = record_of(words);
        const ShaderBinding* b = find_shader_binding(r.reflection, 0, 4);
        ASSERT_NE(b, nullptr) << c.name;
        ASSERT_EQ(b->role, BindingKind::uniform_block) << c.name;
        const UniformExtents extents = analyze_uniform_static_extents(r);
        EXPECT_EQ(extents[4], c.extent) << c.name;
        EXPECT_EQ(uniform_padded_size(false, extents[4], 0, false), c.staged) << c.name;
        for (uint32_t i = 0; i < kExtentBindings; ++i) {
            if (i == 4) continue;
            EXPECT_EQ(extents[i], 0u) << c.name << " " << i;
        }
    }
}

// The translator's block at set 0, binding 4 (ids 1 to 15), then a function
// whose body is given.
std::vector<uint32_t> module(std::initializer_list<std::initializer_list<uint32_t>> body,
                             uint32_t bound = 64) {
    // The five-word SPIR-V header: magic, version 1.0, generator, id bound, schema. The bound must
    // lie above the ids in use, which 64 does for the bodies below, whose highest is 40.
    std::vector<uint32_t> w{0x07230203, 0x00010000, 0, bound, 0};
    auto op_range = [&](uint32_t opcode, const uint32_t* begin, const uint32_t* end) {
        // An instruction's first word holds its length in the high half, counting that word
        // itself, and the opcode in the low half: three operands under opcode 71 give 4 << 16 |
        // 71.
        w.push_back(uint32_t(end - begin + 1) << 16 | opcode);
        w.insert(w.end(), begin, end);
    };
    auto op = [&](uint32_t opcode, std::initializer_list<uint32_t> operands) {
        op_range(opcode, operands.begin(), operands.end());
    };
    op(71, {8, 34, 0});    // DescriptorSet 0
    op(71, {8, 33, 4});    // Binding 4
    // Stride 16 and member offset 0 turn an index into bytes: c[2] starts at 32 and ends at 48.
    op(71, {5, 6, 16});    // ArrayStride 16
    op(71, {6, 2});        // Block
    op(72, {6, 0, 35, 0}); // member 0 Offset 0
    op(21, {1, 32, 0});    // uint
    op(22, {2, 32});       // float
    op(23, {3, 2, 4});     // vec4
    op(43, {1, 4, 4096});
    op(28, {5, 3, 4}); // vec4[4096]
    op(30, {6, 5});    // block
    op(32, {7, 2, 6}); // Uniform pointer to the block
    op(59, {7, 8, 2}); // the variable
    // Operands run type, result id, value, so ids 10, 11 and 13 are the indices 0, 2 and 4 used by
    // the bodies. Id 12 has no value word and must count as 0.
    op(43, {1, 10, 0});
    op(43, {1, 11, 2});
    op(46, {1, 12}); // null
    op(43, {1, 13, 4});
    op(32, {14, 2, 3}); // Uniform pointer to vec4
    op(32, {15, 2, 2}); // Uniform pointer to float
    op(19, {20});       // void
    op(33, {21, 20});
    op(54, {20, 22, 0, 21});
    op(248, {23});
    for (const auto& i : body) {
        op_range(*i.begin(), i.begin() + 1, i.end());
    }
    // Return and function end take no operands and are one word apiece; the malformed-module
    // checks below rely on these two closing the vector.
    op(253, {});
    op(56, {});
    return w;
}

ShaderReflection block_reflection() {
    ShaderReflection r;
    ShaderBinding b;
    b.set = 0;
    b.binding = 4;
    b.descriptor_type = descriptor::uniform_buffer;
    b.role = BindingKind::uniform_block;
    b.cbuf = 3;
    b.slot = 0;
    r.bindings.push_back(b);
    return r;
}

TEST(UniformExtents, HandBuiltModulesShowWhatEscapesAndWhatIsRead) {
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        uint32_t extent;
    };
    // Opcode 65 forms an access chain, 61 loads, 57 calls. Component 2 of c[2] ends at byte 44,
    // yet the whole vector counts, giving 48. A vec4 has components 0 to 3, so a third index of 4
    // leaves the block unbounded, as does handing a pointer to a call. The last case has no load:
    // the chain alone counts.
    const Case cases[] = {
        {"c[2] loaded", module({{65, 14, 30, 8, 10, 11}, {61, 3, 31, 30}}), 48},
        {"a null index", module({{65, 14, 30, 8, 10, 12}, {61, 3, 31, 30}}), 16},
        {"component 2 of c[2]", module({{65, 15, 30, 8, 10, 11, 11}, {61, 2, 31, 30}}), 48},
        {"a third index of 4", module({{65, 15, 30, 8, 10, 11, 13}, {61, 2, 31, 30}}), 0},
        {"a chain passed to a function", module({{65, 14, 30, 8, 10, 11}, {57, 20, 32, 40, 30}}),
         0},
        {"the variable passed on", module({{57, 20, 32, 40, 8}}), 0},
        {"an id bound of 1,048,577", module({{65, 14, 30, 8, 10, 11}}, 1048577), 0},
        {"an id bound of 1,048,576", module({{65, 14, 30, 8, 10, 11}}, 1048576), 48},
    };
    const ShaderReflection reflection = block_reflection();
    for (const Case& c : cases)
        EXPECT_EQ(analyze_uniform_static_extents(c.words.data(), c.words.size(), reflection)[4],
                  c.extent)
            << c.what;
    // A cut instruction, or one of zero words, bounds nothing anywhere.
    std::vector<uint32_t> cut = cases[0].words;
    // Dropping the function end leaves the return last; its new length of 9 words then runs past
    // the end.
    cut.pop_back();
    cut.back() = 9u << 16 | 253;
    EXPECT_EQ(analyze_uniform_static_extents(cut.data(), cut.size(), reflection)[4], 0u);
    std::vector<uint32_t> zero = cases[0].words;
    zero[zero.size() - 2] = 0; // the OpReturn
    EXPECT_EQ(analyze_uniform_static_extents(zero.data(), zero.size(), reflection)[4], 0u);
    EXPECT_EQ(analyze_uniform_static_extents(zero.data(), 4, reflection)[4], 0u);
}

TEST(UniformExtents, PaddedSizes) {
    struct Case {
        bool rewritten;
        uint32_t extent;
        uint64_t bound;
        bool compute_writes;
        uint32_t padded;
    };
    // A rewritten shader gets 65536 whatever its extent. The bound matters once compute writes are
    // flagged: 96 over a bound of 40 falls back to 4096, while 96 within 200 keeps 128.
    for (const Case c : {Case{false, 96, 0, false, 128}, Case{false, 0, 0, false, 4096},
                         Case{false, 96, 40, false, 128}, Case{false, 96, 40, true, 4096},
                         Case{false, 96, 200, true, 128}, Case{true, 96, 0, false, 65536},
                         Case{false, 16, 0, false, 16}, Case{false, 8192, 40, true, 4096},
                         Case{false, 4096, 40, true, 4096}})
        EXPECT_EQ(uniform_padded_size(c.rewritten, c.extent, c.bound, c.compute_writes), c.padded)
            << c.rewritten << " " << c.extent << " " << c.bound << " " << c.compute_writes;
}

TEST(UniformExtents, TheSwitchDecidesWhetherShadersGetExtents) {
    const char* value = std::getenv("NX_UNIFORM_STATIC_EXTENT");
    const char* slow = std::getenv("NX_DRAW_SLOW");
    // The switch is on for a set variable not starting with 0, the empty string included;
    // NX_DRAW_SLOW turns it off when empty or when it contains u.
    const bool expected = value && value[0] != '0' && !(slow && (std::strchr(slow, 'u') || !*slow));
    EXPECT_EQ(uniform_static_extent_enabled(), expected);
    const ShaderRecord r = record_of(fixture("extent_constant"));
    const UniformExtents* extents = uniform_static_extent(r);
    EXPECT_EQ(extents != nullptr, expected);
    const uint32_t extent = extents ? (*extents)[4] : 0;
    EXPECT_EQ(uniform_padded_size(false, extent, 0, false), expected ? 128u : 4096u);
    if (extents) {
        EXPECT_EQ(uniform_static_extent(r), extents); // computed once
    }
}

} // namespace
} // namespace nx::nvn
