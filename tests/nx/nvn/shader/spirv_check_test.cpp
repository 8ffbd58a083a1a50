// The module check against compiled fixtures (all accepted), a table of
// hostile modules made from one (each refused with its text), and operands
// only the grammar sizes. The refused and the accepted modules are written
// to "shader-hostile" beside the executables for the step that asks spirv-val
// for its verdict on each.

#include "nx/nvn/shader/spirv_check.h"
#include "nx/nvn/shader/spirv_ops.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/support/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace nx::nvn {
namespace {

using test::SpirvBuilder;
using ::testing::HasSubstr;
using namespace spv;

namespace fs = std::filesystem;

void write_for_validator(const std::string& name, const std::vector<uint32_t>& words) {
    const fs::path folder = nx::test::executable_folder() / "shader-hostile";
    fs::create_directories(folder);
    std::ofstream out(folder / (name + ".spv"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
}

// The word offset of the first instruction with the opcode (0 for none).
size_t find_op(const std::vector<uint32_t>& w, uint32_t opcode) {
    // Each step adds the word count from the high half. A count of 0 ends the search, which would
    // otherwise stay on one word forever. Since the header comes first, no instruction can sit at
    // offset 0, which frees that value to mean none.
    for (size_t at = header_words; at < w.size() && (w[at] >> 16) != 0; at += w[at] >> 16)
        if ((w[at] & 0xFFFF) == opcode) return at;
    return 0;
}

TEST(SpirvCheck, AcceptsEveryCompiledFixture) {
    size_t checked = 0;
    for (const auto& entry : fs::directory_iterator(test::fixture_folder())) {
        if (entry.path().extension() != ".spv") continue;
        SCOPED_TRACE(entry.path().filename().string());
        // The stem goes in without its extension because fixture_words adds ".spv" itself.
        const std::vector<uint32_t> words = test::fixture_words(entry.path().stem().string());
        std::string error;
        EXPECT_TRUE(check_spirv_module(words.data(), words.size(), error)) << error;
        ++checked;
    }
    // Without a minimum, a folder with no modules in it would let the test pass with nothing
    // checked.
    EXPECT_GE(checked, 20u) << test::fixture_folder();
}

// Says whether the expected text must equal the error or only occur in it.
enum class Text { whole, part };
enum class Validator { agrees, reads_it }; // reads_it: spirv-val takes this module

// One broken module: the mutation edits a copy of the compiled original in place, and the check
// must then refuse it with the given text.
struct Hostile {
    const char* name;
    std::function<void(std::vector<uint32_t>&)> mutate;
    std::string text;
    Text match;
    Validator validator;
};

TEST(SpirvCheck, RefusesHostileModules) {
    const std::vector<uint32_t> original = test::fixture_words("uniform_index_1_0");
    // An unreadable fixture gives no words at all, so this stops the test before the header is
    // indexed below.
    ASSERT_GT(original.size(), 20u);
    const uint32_t bound = original[3];
    // The string case needs a debug name to damage, so a fixture compiled without names stops the
    // test here.
    const size_t name_at = find_op(original, OpName);
    ASSERT_NE(name_at, 0u);
    // The word after this offset is the decoration's target id, which the id_zero case sets to 0.
    const size_t decorate_at = find_op(original, OpDecorate);
    ASSERT_NE(decorate_at, 0u);
    // The texts that name word 5 and opcode 17 hold because the fixture's first instruction, right
    // after the five header words, is an OpCapability. Another fixture must begin the same way.
    const Hostile cases[] = {
        {"bound_ffffffff", [](auto& w) { w[3] = 0xFFFFFFFF; },
         "id bound 4294967295 outside 1 to 4194303", Text::whole, Validator::agrees},
        {"bound_100_million", [](auto& w) { w[3] = 100'000'000; },
         "id bound 100000000 outside 1 to 4194303", Text::whole, Validator::agrees},
        {"bound_past_the_limit", [](auto& w) { w[3] = kSpirvMaxIdBound + 1; },
         "id bound 4194304 outside 1 to 4194303", Text::whole, Validator::agrees},
        {"bound_zero", [](auto& w) { w[3] = 0; }, "id bound 0 outside 1 to 4194303", Text::whole,
         Validator::agrees},
        // The compiler's bound is one past its largest id.
        {"id_at_the_bound", [](auto& w) { --w[3]; },
         "not below the bound " + std::to_string(bound - 1), Text::part, Validator::agrees},
        {"id_zero", [&](auto& w) { w[decorate_at + 1] = 0; },
         "instruction at word " + std::to_string(decorate_at) + " (opcode 71): id 0", Text::whole,
         Validator::agrees},
        {"count_past_the_end",
         [](auto& w) { w[header_words] = 0xFFFF0000 | (w[header_words] & 0xFFFF); },
         "instruction at word 5 (opcode 17) runs past the end: 65535 words, " +
             std::to_string(original.size() - header_words) + " left",
         Text::whole, Validator::agrees},
        {"count_zero", [](auto& w) { w[header_words] &= 0xFFFF; },
         "instruction at word 5 (opcode 17) has word count 0", Text::whole, Validator::agrees},
        {"header_only", [](auto& w) { w.resize(4); }, "SPIR-V header incomplete (4 words)",
         Text::whole, Validator::agrees},
        {"magic", [](auto& w) { w[0] = 0x12345678; }, "not a SPIR-V module (magic 12345678)",
         Text::whole, Validator::agrees},
        {"version_1_7", [](auto& w) { w[1] = 0x00010700; }, "unknown SPIR-V version word 0x10700",
         Text::whole, Validator::agrees},
        {"version_2_0", [](auto& w) { w[1] = 0x00020000; }, "unknown SPIR-V version word 0x20000",
         Text::whole, Validator::agrees},
        {"string_without_its_end",
         [&](auto& w) {
             // Word 0 of the instruction holds count and opcode and word 1 the target id, so the
             // name starts at word 2. Filling it with the letter A leaves no zero byte before the
             // instruction ends.
             for (size_t k = 2; k < (w[name_at] >> 16); ++k) w[name_at + k] = 0x41414141;
         },
         "instruction at word " + std::to_string(name_at) +
             " (opcode 5): literal string without its end",
         Text::whole, Validator::agrees},
        // The validator reads either byte order; the runtime, like the
        // drivers it feeds, only its own.
        {"byte_swapped",
         [](auto& w) {
             // The magic number 0x07230203 becomes 0x03022307, which is how the check can tell
             // this case from a wrong magic number.
             for (uint32_t& v : w) v = __builtin_bswap32(v);
         },
         "byte-swapped SPIR-V module", Text::whole, Validator::reads_it},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the offsets found in the original valid, even though
        // some mutations shorten the module.
        std::vector<uint32_t> w = original;
        c.mutate(w);
        std::string error;
        EXPECT_FALSE(check_spirv_module(w.data(), w.size(), error));
        if (c.match == Text::whole) {
            EXPECT_EQ(error, c.text);
        } else {
            // Only id_at_the_bound comes here: which instruction uses the largest id first depends
            // on the compiled fixture, so its word offset is left out of the expected text.
            EXPECT_THAT(error, HasSubstr(c.text));
        }
        // The byte-swapped module is not written, since spirv-val would accept a file whose name
        // says it is refused.
        if (c.validator == Validator::agrees)
            write_for_validator(std::string("refused_") + c.name, w);
    }
    // The largest bound the validator allows is allowed.
    std::vector<uint32_t> w = original;
    // This is 4194303; one more, 4194304, is refused in the table above.
    w[3] = kSpirvMaxIdBound;
    std::string error;
    EXPECT_TRUE(check_spirv_module(w.data(), w.size(), error)) << error;
    write_for_validator("accepted_bound_at_the_limit", w);
    write_for_validator("accepted_original", original);
}

// Ids inside enumerants' operands and extended instructions are checked;
// operands the grammar cannot size end the check of their instruction only.
TEST(SpirvCheck, OperandsAsTheGrammarSizesThem) {
    // The expected texts spell this number out, so they change with it.
    constexpr uint32_t kBound = 100;
    auto module = [](const std::function<void(SpirvBuilder&)>& body) {
        SpirvBuilder b;
        b.words[3] = kBound;
        // Five header words and the two of this instruction put the first instruction of each body
        // at word 7, the offset in most of the texts below.
        b.op(OpCapability, {1});
        body(b);
        return b.done();
    };
    struct Case {
        const char* name;
        std::function<void(SpirvBuilder&)> body;
        const char* refused; // null: accepted
    };
    const Case cases[] = {
        {"decoration literal",
         [](auto& b) {
             // 5000 lies far above the bound but is a location number, so it must not be taken for
             // an id.
             b.op(OpDecorate, {5, Location, 5000});
         },
         nullptr},
        {"decoration id operand",
         [](auto& b) {
             b.op(332 /* OpDecorateId */, {5, 27 /* UniformId */, 500});
         },
         "instruction at word 7 (opcode 332): id 500 not below the bound 100"},
        {"unknown decoration",
         [](auto& b) {
             // Nothing tells whether 500 is an id or a literal after a decoration the grammar does
             // not know, so the module passes.
             b.op(OpDecorate, {5, 0x7FFF0000, 500});
         },
         nullptr},
        {"constant value",
         [](auto& b) {
             // Both words after the result id belong to the constant's value and may exceed the
             // bound.
             b.op(OpConstant, {3, 4, 0xFFFFFFFF, 500});
         },
         nullptr},
        {"constant result",
         [](auto& b) {
             // The counterpart of the case above: here the result id itself, 400, is too large.
             b.op(OpConstant, {3, 400, 7});
         },
         "instruction at word 7 (opcode 43): id 400 not below the bound 100"},
        {"image operand id",
         [](auto& b) {
             // OpImageSampleExplicitLod: type, result, image, coordinate,
             // operands Lod with its id.
             b.op(88, {3, 10, 11, 12, 2 /* Lod */, 300});
         },
         "instruction at word 7 (opcode 88): id 300 not below the bound 100"},
        {"GLSL.std.450 operand",
         [](auto& b) {
             // The name has 12 characters and takes 4 words, so the import is 1 + 1 + 4 = 6 words
             // long and the next instruction starts at word 13.
             b.op_string(OpExtInstImport, {20}, "GLSL.std.450");
             // The set is known, so the operands after the instruction number 38 are checked as
             // ids: 22 passes and 777 does not.
             b.op(OpExtInst, {3, 21, 20, 38 /* UMin */, 22, 777});
         },
         "instruction at word 13 (opcode 12): id 777 not below the bound 100"},
        {"other set's literal",
         [](auto& b) {
             b.op_string(OpExtInstImport, {20}, "OpenCL.DebugInfo.100");
             // The same shape with a set whose operands may be literals: 0xFFFF passes although it
             // is above the bound.
             b.op(OpExtInst, {3, 21, 20, 2, 0xFFFF});
         },
         nullptr},
        {"switch literals",
         [](auto& b) {
             // 0xFFFFFFFF is a case value between the default 6 and its label 7, not an id.
             b.op(251 /* OpSwitch */, {5, 6, 0xFFFFFFFF, 7});
         },
         nullptr},
        {"switch default",
         [](auto& b) {
             // With no case pairs at all, the default label is still checked.
             b.op(251 /* OpSwitch */, {5, 600});
         },
         "instruction at word 7 (opcode 251): id 600 not below the bound 100"},
        {"unknown opcode", [](auto& b) { b.op(0x7FFF, {0xFFFFFFFF}); }, nullptr},
        {"loop control parameter",
         [](auto& b) {
             // The mask bit 0x8 brings a parameter of its own, and that parameter is a literal.
             b.op(OpLoopMerge, {5, 6, 0x8 /* DependencyLength */, 0xFFFF});
         },
         nullptr},
        {"entry point interface",
         [](auto& b) {
             // The interface ids follow the name, so 999 is only found if the check steps over the
             // two words of "main" correctly.
             b.op_string(OpEntryPoint, {Fragment, 1}, "main", {2, 3, 999});
         },
         "instruction at word 7 (opcode 15): id 999 not below the bound 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> w = module(c.body);
        std::string error;
        const bool accepted = check_spirv_module(w.data(), w.size(), error);
        EXPECT_EQ(accepted, c.refused == nullptr) << error;
        if (c.refused) {
            // The whole text must match, so the word offset and the opcode are tested along with
            // the id.
            EXPECT_EQ(error, c.refused);
        }
    }
}

} // namespace
} // namespace nx::nvn
