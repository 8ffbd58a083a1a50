// The per-pipeline rewrites and the binding masks on compiled fixtures. Every
// patched module is also written out for the spirv-val step that follows.

#include "nx/nvn/shader/shader_masks.h"
#include "nx/nvn/shader/spirv_ops.h"
#include "nx/nvn/shader/spirv_rewrite.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace nx::nvn {
namespace {

using namespace spv;

// Runs the SPIR-V rewrites on compiled fixture modules and inspects the resulting words directly.
// `record_of` loads and reflects a fixture, `patch_shader_for_pipeline` or a single rewrite
// returns or edits a word vector, and the small walkers below count opcodes or follow ids to check
// the change. Expected log lines are compared in full, so the shared key in them matters. A
// rewrite that does not apply has to leave the words untouched, and the tests check that as
// closely as the changes. Binding masks, location masks and format classes are checked as plain
// numbers.
const char* const kKey = "0123456789abcdef";

// Fills the record as the rewrites need it: words, reflection and the stage taken from that
// reflection. With the default of 0, no shared memory size is requested.
ShaderRecord record_of(const std::string& fixture, uint32_t shared_bytes = 0) {
    ShaderRecord r;
    r.key = kKey;
    r.words = test::fixture_words(fixture);
    std::string error;
    EXPECT_TRUE(ReflectSpirv(r.words.data(), r.words.size(), r.reflection, error))
        << fixture << ": " << error;
    r.stage = r.reflection.stage;
    r.shared_memory_bytes = shared_bytes;
    return r;
}

// Calls `visit` with every instruction's first word offset.
void each_instruction(const std::vector<uint32_t>& w, const std::function<void(size_t)>& visit) {
    // A SPIR-V module has a five-word header, and the high half of an instruction's first word is
    // its length. Stopping at a zero length keeps the walk from looping forever.
    for (size_t at = 5; at < w.size() && (w[at] >> 16) != 0; at += w[at] >> 16) visit(at);
}

size_t count_opcode(const std::vector<uint32_t>& w, uint32_t opcode) {
    size_t n = 0;
    // The low half of the first word is the opcode.
    each_instruction(w, [&](size_t at) { n += (w[at] & 0xFFFF) == opcode; });
    return n;
}

// The declared length of the Workgroup array.
uint32_t shared_length(const std::vector<uint32_t>& w) {
    // Maps a result id to the offset of its instruction. Types keep their id in word 1, but
    // constants have their type there and the id in word 2.
    std::unordered_map<uint32_t, size_t> def;
    uint32_t var_type = 0;
    each_instruction(w, [&](size_t at) {
        const uint32_t op = w[at] & 0xFFFF;
        if (op == OpTypePointer || op == OpTypeArray) def[w[at + 1]] = at;
        if (op == OpConstant) def[w[at + 2]] = at;
        if (op == OpVariable && w[at + 3] == Workgroup) var_type = w[at + 1];
    });
    // Follows the ids from variable type to pointer, to pointed-to array, to length constant. `at`
    // throws if one of them is not declared.
    const size_t pointer = def.at(var_type), array = def.at(w[pointer + 3]);
    return w[def.at(w[array + 3]) + 3];
}

bool reflect(const std::vector<uint32_t>& w, ShaderReflection& r) {
    std::string error;
    return ReflectSpirv(w.data(), w.size(), r, error);
}

TEST(SharedMemory, ShrinksToTheControlSectionSize) {
    for (const char* fixture : {"shared_1_0", "shared_1_5"}) {
        SCOPED_TRACE(fixture);
        ShaderRecord r = record_of(fixture, 100);
        // 12288 elements of 4 bytes are 49152 bytes, the size that the refused values below start
        // from.
        ASSERT_EQ(shared_length(r.words), 12288u);
        test::StderrCapture err;
        std::vector<uint32_t> out = patch_shader_for_pipeline(r, nullptr, 0, nullptr);
        // 100 bytes / 4 = 25 elements.
        EXPECT_EQ(shared_length(out), 25u);
        EXPECT_EQ(err.text(), "nvn/vk: shader 0123456789abcdef: shared memory declared as 100 "
                              "bytes\n");
        test::write_patched(std::string(fixture) + "_shared_100", out);
        // The rewrite only shrinks: 49152 is the declared size and 60000 is larger. The last two
        // would wrap to a tiny size if rounded up to a multiple of 4 in 32 bits, as 0xFFFFFFFD + 3
        // becomes 0.
        for (uint32_t bytes : {49152u, 60000u, 0xFFFFFFFDu, 0xFFFFFFFFu}) {
            std::vector<uint32_t> words = r.words;
            EXPECT_FALSE(patch_shared_memory_size(words, bytes)) << bytes;
            EXPECT_EQ(words, r.words);
        }
        std::vector<uint32_t> words = r.words;
        // 49148 / 4 = 12287, one element below the declared length.
        EXPECT_TRUE(patch_shared_memory_size(words, 49148));
        EXPECT_EQ(shared_length(words), 12287u);
    }
    // Not a compute record: no rewrite, no line.
    ShaderRecord fragment = record_of("unwritten_1_0", 100);
    test::StderrCapture err;
    EXPECT_EQ(patch_shader_for_pipeline(fragment, nullptr, 0, nullptr), fragment.words);
    EXPECT_EQ(err.text(), "");
}

TEST(UnwrittenInputs, BecomePrivateConstants) {
    for (const char* fixture : {"unwritten_1_0", "unwritten_1_5"}) {
        SCOPED_TRACE(fixture);
        ShaderRecord r = record_of(fixture);
        test::StderrCapture err;
        // The mask has one bit per location, so 0x8 names location 3.
        std::vector<uint32_t> out = patch_shader_for_pipeline(r, nullptr, 0x8, nullptr);
        EXPECT_EQ(err.text(), "nvn/vk: shader 0123456789abcdef: inputs 0x8 not written by the "
                              "vertex stage read (0, 0, 0, 1)\n");
        ShaderReflection after;
        ASSERT_TRUE(reflect(out, after));
        ASSERT_EQ(after.inputs.size(), 1u); // location 0 stays an input
        EXPECT_EQ(after.inputs[0].location, 0);
        // One Private vec2 initialised with (0, 0).
        std::unordered_map<uint32_t, size_t> def;
        // Constants are collected in a first pass so that the initialiser ids can be looked up in
        // the second.
        each_instruction(out, [&](size_t at) {
            const uint32_t op = out[at] & 0xFFFF;
            if (op == OpConstant || op == OpConstantComposite) def[out[at + 2]] = at;
        });
        size_t privates = 0;
        each_instruction(out, [&](size_t at) {
            if ((out[at] & 0xFFFF) != OpVariable || out[at + 3] != Private) return;
            ++privates;
            // A variable has four words without an initialiser and five with one.
            ASSERT_EQ(out[at] >> 16, 5u);
            const size_t init = def.at(out[at + 4]);
            // Five words are opcode, type, id and two constituents, hence a vec2. It takes the
            // first two values of (0, 0, 0, 1).
            ASSERT_EQ(out[init], uint32_t(5u << 16 | OpConstantComposite));
            for (int c = 0; c < 2; ++c) {
                const size_t component = def.at(out[init + 3 + c]);
                EXPECT_EQ(out[component] & 0xFFFF, uint32_t(OpConstant));
                // The zero word is the bit pattern of 0.0f.
                EXPECT_EQ(out[component + 3], 0u);
            }
        });
        EXPECT_EQ(privates, 1u);
        test::write_patched(std::string(fixture) + "_unwritten", out);
    }
    ShaderRecord matrix = record_of("unwritten_matrix");
    test::StderrCapture err;
    // This input is not converted, so the words stay the same and the log says so instead of
    // claiming the default value.
    EXPECT_EQ(patch_shader_for_pipeline(matrix, nullptr, 0x8, nullptr), matrix.words);
    EXPECT_EQ(err.text(), "nvn/vk: shader 0123456789abcdef: inputs 0x8 not written by the "
                          "vertex stage, left as they are\n");
    // Bits of locations without inputs change nothing.
    std::vector<uint32_t> words = record_of("unwritten_1_0").words;
    // These are bits 2 and 31.
    EXPECT_FALSE(patch_unwritten_inputs(words, 0x80000004u));
    // Only fragment shaders.
    words = record_of("integer_attribute_1_0").words;
    // Even with each location bit set, a module of another stage is refused.
    EXPECT_FALSE(patch_unwritten_inputs(words, ~0u));
}

TEST(UnwrittenInputs, TheInterfaceListKeepsThemFromSpirv14) {
    for (const char* fixture : {"unwritten_1_0", "unwritten_1_5"}) {
        ShaderRecord r = record_of(fixture);
        std::vector<uint32_t> out = r.words;
        ASSERT_TRUE(patch_unwritten_inputs(out, 0x8));
        size_t before = 0, after = 0;
        each_instruction(r.words, [&](size_t at) {
            // The entry point's word count stands for the length of its interface list, because
            // each listed variable takes one word.
            if ((r.words[at] & 0xFFFF) == OpEntryPoint) before = r.words[at] >> 16;
        });
        each_instruction(out, [&](size_t at) {
            if ((out[at] & 0xFFFF) == OpEntryPoint) after = out[at] >> 16;
        });
        // The version word is 0x10400 for SPIR-V 1.4. From there on the interface lists all global
        // variables used, so the variable stays listed after it becomes Private. Before 1.4 only
        // Input and Output variables may appear, so one word has to go.
        const bool keeps = r.words[1] > 0x103FF;
        EXPECT_EQ(after, keeps ? before : before - 1) << fixture;
    }
}

TEST(VertexInputs, IntegerAttributesLoadAndBitcast) {
    // Indexed by location: location 0 is class 2, signed, and the remaining zeros mean float.
    uint8_t classes[16] = {2};
    for (const char* fixture : {"integer_attribute_1_0", "integer_attribute_1_6"}) {
        SCOPED_TRACE(fixture);
        ShaderRecord r = record_of(fixture);
        bool patched = false;
        std::vector<uint32_t> out = patch_shader_for_pipeline(r, classes, 0, &patched);
        EXPECT_TRUE(patched);
        ShaderReflection after;
        ASSERT_TRUE(reflect(out, after));
        // Both inputs survive; only the component kind of location 0 changes.
        ASSERT_EQ(after.inputs.size(), 2u);
        EXPECT_EQ(after.inputs[0].component_kind, uint8_t(ComponentKind::signed_integer));
        EXPECT_EQ(after.inputs[0].components, 4u);
        EXPECT_EQ(after.inputs[1].component_kind, uint8_t(ComponentKind::floating));
        // The bitcasts turn the loaded integers back into the floats that the rest of the shader
        // works on.
        EXPECT_EQ(count_opcode(out, OpBitcast), count_opcode(r.words, OpBitcast) + 2);
        test::write_patched(std::string(fixture) + "_int2", out);
        uint8_t unsigned_classes[16] = {1, 1};
        out = patch_shader_for_pipeline(r, unsigned_classes, 0, &patched);
        EXPECT_TRUE(patched);
        test::write_patched(std::string(fixture) + "_uint01", out);
        // All classes float means there is nothing to do. The flag was true after the call before,
        // so the false below shows that each call sets it.
        uint8_t floats[16] = {};
        EXPECT_EQ(patch_shader_for_pipeline(r, floats, 0, &patched), r.words);
        EXPECT_FALSE(patched);
    }
    // The integer types it needs are declared after the attribute.
    ShaderRecord late = record_of("integer_attribute_late");
    // Starts as true so that the check proves the refused rewrite clears it.
    bool late_patched = true;
    EXPECT_EQ(patch_shader_for_pipeline(late, classes, 0, &late_patched), late.words);
    EXPECT_FALSE(late_patched);
    ShaderRecord call = record_of("attribute_call");
    bool patched = true;
    EXPECT_EQ(patch_shader_for_pipeline(call, classes, 0, &patched), call.words);
    EXPECT_FALSE(patched);
}

TEST(UniformIndices, DynamicIndicesAreClampedAndMasked) {
    for (const char* fixture : {"uniform_index_1_0", "uniform_index_1_6"}) {
        SCOPED_TRACE(fixture);
        ShaderRecord r = record_of(fixture);
        // Bit 5 stands for binding 5, the one indexed dynamically.
        EXPECT_EQ(shader_rewrite_binding_mask(r), 1ull << 5);
        std::vector<uint32_t> out = patch_shader_for_pipeline(r, nullptr, 0, nullptr);
        EXPECT_EQ(count_opcode(out, OpExtInst), count_opcode(r.words, OpExtInst) + 1);
        // UMin(i, 4095) feeds the dynamic chain's index.
        std::unordered_map<uint32_t, size_t> constant_at;
        uint32_t clamped = 0;
        each_instruction(out, [&](size_t at) {
            const uint32_t op = out[at] & 0xFFFF;
            if (op == OpConstant) constant_at[out[at + 2]] = at;
            if (op == OpExtInst) {
                // Word 4 is the extended instruction number and words 5 and 6 are its operands.
                // The check runs on each OpExtInst in the module, so the fixture must contain no
                // other kind.
                EXPECT_EQ(out[at + 4], 38u); // UMin
                // Constants are declared before function bodies, so the id is already in the map
                // here. With this bound an index of 5000 becomes 4095 and 7 stays 7.
                EXPECT_EQ(out[constant_at.at(out[at + 6]) + 3], 4095u);
                clamped = out[at + 2];
            }
        });
        size_t chains_on_clamped = 0;
        each_instruction(out, [&](size_t at) {
            // Word 3 is the base and indices begin at word 4, so word 5 is the second index. The
            // length test comes first because a chain with one index has no such word.
            if ((out[at] & 0xFFFF) == OpAccessChain && (out[at] >> 16) >= 6 &&
                out[at + 5] == clamped)
                ++chains_on_clamped;
        });
        EXPECT_EQ(chains_on_clamped, 1u);
        // The chain is edited in place, not duplicated.
        EXPECT_EQ(count_opcode(out, OpAccessChain), count_opcode(r.words, OpAccessChain));
        test::write_patched(std::string(fixture) + "_clamped", out);
        // The mask alone leaves the words as they are.
        std::vector<uint32_t> words = r.words;
        uint64_t mask = 0;
        // With false as the last argument the call only reports the mask, and returns false
        // because nothing was rewritten.
        EXPECT_FALSE(clamp_uniform_indices(words, &mask, false));
        EXPECT_EQ(mask, 1ull << 5);
        EXPECT_EQ(words, r.words);
    }
    // No dynamic uniform index anywhere: nothing to clamp.
    ShaderRecord r = record_of("resources_1_3");
    EXPECT_EQ(shader_rewrite_binding_mask(r), 0u);
    EXPECT_EQ(patch_shader_for_pipeline(r, nullptr, 0, nullptr), r.words);
}

TEST(WrittenMask, StoresAtomicsAndUnknownPointers) {
    // Bits are binding numbers. When a store cannot be traced to a binding, the mask claims all 64
    // instead of missing one.
    struct Case {
        const char* fixture;
        uint64_t mask;
    } cases[] = {
        {"storage_write", (1ull << 3) | (1ull << 7)},
        {"parameter_store", ~0ull},
        {"uniform_index_1_0", 0},
        {"compute_1_5", 1ull << 1}, // an image store is no store
    };
    for (const Case& c : cases) {
        ShaderRecord r = record_of(c.fixture);
        EXPECT_EQ(shader_written_binding_mask(r), c.mask) << c.fixture;
        EXPECT_EQ(shader_written_binding_mask(r), c.mask) << c.fixture; // a lookup now
        // The records of this loop share one key, so what was remembered for this one is dropped
        // before the next.
        forget_pending_masks(r);
    }
    ShaderRecord published = record_of("storage_write");
    published.complete = true;
    // The words alone would give 0x88, bits 3 and 7. Getting 0x55 back shows that a complete
    // record answers from its stored mask.
    published.written_mask = 0x55;
    EXPECT_EQ(shader_written_binding_mask(published), 0x55u);
}

TEST(ClipZ, EveryReturnOfTheVertexEntryGetsTheDepthMapping) {
    for (const char* fixture : {"clip_1_0", "clip_1_4", "clip_direct"}) {
        SCOPED_TRACE(fixture);
        ShaderRecord r = record_of(fixture);
        std::vector<uint32_t> out = r.words;
        test::StderrCapture err;
        maybe_patch_clip_z(r, out);
        EXPECT_EQ(err.text(), "");
        const size_t returns = count_opcode(r.words, OpReturn);
        // With no returns the two counts below would hold even if nothing was patched.
        ASSERT_GT(returns, 0u);
        // One multiply and one insert are expected per OpReturn in the whole module, so a fixture
        // must not have returns that the rewrite skips.
        EXPECT_EQ(count_opcode(out, OpFMul), count_opcode(r.words, OpFMul) + returns);
        EXPECT_EQ(count_opcode(out, OpCompositeInsert),
                  count_opcode(r.words, OpCompositeInsert) + returns);
        test::write_patched(std::string(fixture) + "_clip_z", out);
    }
    ShaderRecord none = record_of("clip_no_return");
    std::vector<uint32_t> out = none.words;
    test::StderrCapture err;
    maybe_patch_clip_z(none, out);
    // Failure is reported in the log only; the shader is still usable with its old words.
    EXPECT_EQ(out, none.words);
    EXPECT_EQ(err.text(),
              "nvn/vk: shader 0123456789abcdef: clip z not patched (no gl_Position found)\n");
    // A fragment shader has no vertex entry.
    std::vector<uint32_t> fragment = record_of("unwritten_1_0").words;
    EXPECT_FALSE(patch_clip_z(fragment));
}

// Takes pairs of location and array length. Only the reflection is filled, since the mask needs no
// words.
ShaderRecord with_interface(std::vector<std::pair<int, uint32_t>> inputs,
                            std::vector<std::pair<int, uint32_t>> outputs) {
    ShaderRecord r;
    for (auto [location, length] : inputs) {
        ShaderInterfaceVar v;
        v.location = location;
        v.array_length = length;
        r.reflection.inputs.push_back(v);
    }
    for (auto [location, length] : outputs) {
        ShaderInterfaceVar v;
        v.location = location;
        v.array_length = length;
        r.reflection.outputs.push_back(v);
    }
    return r;
}

TEST(UnwrittenInputMask, LocationRangesOfBothStages) {
    ShaderRecord fragment = with_interface({{0, 1}, {1, 1}, {4, 2}}, {});
    ShaderRecord vertex = with_interface({}, {{0, 1}});
    // The fragment reads locations 0, 1, 4 and 5, the last two from the array of length 2.
    // Location 0 is written, which leaves 2 + 16 + 32 = 0x32.
    EXPECT_EQ(unwritten_input_mask(&vertex, &fragment), 0x32u);
    // With either stage absent there is nothing to compare, so no input is reported.
    EXPECT_EQ(unwritten_input_mask(nullptr, &fragment), 0u);
    EXPECT_EQ(unwritten_input_mask(&vertex, nullptr), 0u);
    ShaderRecord high = with_interface({{30, 4}, {32, 1}, {40, 2}}, {});
    ShaderRecord writes = with_interface({}, {{4, 2}, {31, 1}});
    // The array at 30 reaches 33, but the mask has 32 bits, so only 30 and 31 count. Location 31
    // is written, which leaves bit 30.
    EXPECT_EQ(unwritten_input_mask(&writes, &high), 0x40000000u);
}

TEST(VertexFormats, IntegerClasses) {
    // Class 0 is read as float, 1 as unsigned and 2 as signed integer. A number such as 200 falls
    // back to 0.
    struct Case {
        uint32_t format;
        uint8_t cls;
    } cases[] = {
        {3, 1},  {4, 2},   {1, 0},   {8, 1},   {9, 2},   {11, 1},  {12, 2},  {15, 1},
        {23, 1}, {24, 2},  {27, 1},  {36, 2},  {39, 1},  {40, 2},  {44, 1},  {47, 1},
        {48, 2}, {46, 0},  {62, 1},  {61, 0},  {81, 0},  {85, 0},  {86, 0},  {91, 0},
        {98, 0}, {103, 0}, {104, 0}, {105, 0}, {106, 2}, {108, 0}, {200, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(vertex_format_int_class(c.format), c.cls) << c.format;
}

TEST(Rewrites, MalformedModulesStayAsTheyAre) {
    std::vector<uint32_t> good = record_of("unwritten_1_0").words;
    // The cuts give a module shorter than its header, one with a header and no instructions, and
    // one missing its last word whose first instruction also has length 0.
    for (size_t cut : {size_t(4), size_t(5), good.size() - 1}) {
        std::vector<uint32_t> words(good.begin(), good.begin() + long(cut));
        if (cut > 5) words[5] = 0; // a zero word count
        const std::vector<uint32_t> before = words;
        uint8_t classes[16] = {1, 1, 1, 1};
        // Starts nonzero, so the zero expected below shows that the mask is written even when the
        // module is refused.
        uint64_t mask = 7;
        EXPECT_FALSE(patch_vertex_input_types(words, classes));
        EXPECT_FALSE(patch_shared_memory_size(words, 4));
        EXPECT_FALSE(patch_unwritten_inputs(words, ~0u));
        EXPECT_FALSE(clamp_uniform_indices(words, &mask));
        EXPECT_EQ(mask, 0u);
        EXPECT_FALSE(patch_clip_z(words));
        EXPECT_EQ(words, before) << cut;
    }
}

// The rewrites reuse their buffers between calls: calls on several threads at
// once, and a small module after a large one, give the words a lone call gives.
TEST(Rewrites, ConcurrentAndRepeatedCallsAgreeWithALoneCall) {
    const std::vector<uint32_t> modules[] = {record_of("uniform_index_1_6").words,
                                             record_of("unwritten_1_0").words,
                                             record_of("uniform_index_1_0").words};
    // Takes the words by value, which keeps `modules` unchanged for the threads. The mask is
    // appended so that one comparison covers it as well.
    auto rewrite = [](std::vector<uint32_t> words) {
        uint64_t mask = 0;
        clamp_uniform_indices(words, &mask);
        patch_unwritten_inputs(words, ~0u);
        words.push_back(uint32_t(mask));
        return words;
    };
    std::vector<std::vector<uint32_t>> expected;
    // The reference results are made on this thread before the others start.
    for (const auto& m : modules) expected.push_back(rewrite(m));
    ASSERT_NE(expected[0], modules[0]);
    ASSERT_NE(expected[1], modules[1]);
    // One counter per thread, so no two threads write the same element and no lock is needed.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round) {
                // Each thread starts at another module: thread 0 goes 0, 1, 2 and thread 1 goes 1,
                // 2, 0. Modules of different sizes therefore follow each other on one thread and
                // overlap across threads.
                const size_t k = size_t(round + t) % 3;
                if (rewrite(modules[k]) != expected[k]) ++wrong[t];
            }
        });
    // The counters may be read only after all threads are joined.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
} // namespace nx::nvn
