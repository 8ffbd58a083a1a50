// Throughput of the reflection, the module check and each rewrite on a
// generated 1 MiB module (a vertex and a fragment entry over one long
// function of loads, dynamic uniform indices and workgroup accesses), beside
// an instruction walk that reads every word of the same module, measured in
// the same run.
#include "bench/bench_clock.h"
#include "nx/nvn/shader/shader_reflection.h"
#include "nx/nvn/shader/spirv_check.h"
#include "nx/nvn/shader/spirv_ops.h"
#include "nx/nvn/shader/spirv_rewrite.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn;
using namespace nx::nvn::spv;

// Best-of-nine: best_ns keeps the fastest round, so a round slowed by other work on the machine
// does not reach the figures.
constexpr int kRounds = 9;

using nx::bench::now_ns;

// Builds a SPIR-V module as a flat word vector that starts with the five-word header. Word 3, the
// id bound, stays zero until generated_module fills it in. Fresh ids start at 100, so they cannot
// collide with the hand-picked ids below, which run up to 33.
struct Module {
    std::vector<uint32_t> w{magic, 0x00010000, 0, 0, 0};
    uint32_t next = 100;
    void op(uint32_t opcode, std::initializer_list<uint32_t> operands) {
        // The first word of an instruction holds its total length, this word included, in the high
        // half and the opcode in the low half. Three operands therefore give a count of 4.
        w.push_back(uint32_t(operands.size() + 1) << 16 | opcode);
        w.insert(w.end(), operands);
    }
    void op_string(uint32_t opcode, std::initializer_list<uint32_t> before, const char* text,
                   std::initializer_list<uint32_t> after) {
        // Adding 4 before dividing leaves room for the terminating null even when the text fills
        // its last word: "main" has 4 characters and takes (4 + 4) / 4 = 2 words, the second all
        // zero. The zero fill supplies the null and the padding.
        std::vector<uint32_t> literal((std::strlen(text) + 4) / 4, 0);
        std::memcpy(literal.data(), text, std::strlen(text));
        w.push_back(uint32_t(1 + before.size() + literal.size() + after.size()) << 16 | opcode);
        w.insert(w.end(), before);
        w.insert(w.end(), literal.begin(), literal.end());
        w.insert(w.end(), after);
    }
};

std::vector<uint32_t> generated_module(size_t bytes) {
    Module m;
    m.op(OpCapability, {1});
    m.op_string(OpExtInstImport, {1}, "GLSL.std.450", {});
    m.op(OpMemoryModel, {0, 1});
    m.op_string(OpEntryPoint, {Vertex, 30}, "main", {9, 10, 21});
    m.op_string(OpEntryPoint, {Fragment, 31}, "frag", {9, 10});
    m.op(OpDecorate, {9, Location, 0});
    // Location 3 corresponds to the bit 1 << 3 = 0x8, the mask main hands to
    // patch_unwritten_inputs.
    m.op(OpDecorate, {10, Location, 3});
    m.op(OpDecorate, {17, DescriptorSet, 0});
    m.op(OpDecorate, {17, Binding, 5});
    m.op(OpDecorate, {15, Block});
    m.op(OpDecorate, {21, BuiltIn, BuiltInPosition});
    m.op(OpTypeVoid, {2});
    m.op(OpTypeFunction, {3, 2});
    m.op(OpTypeFloat, {4, 32});
    m.op(OpTypeVector, {5, 4, 4});
    m.op(OpTypeInt, {6, 32, 1});
    m.op(OpTypeInt, {7, 32, 0});
    m.op(OpTypePointer, {8, Input, 5});
    // Length of the uniform array: 4096 vectors of four floats, 65536 bytes when tightly packed.
    m.op(OpConstant, {7, 14, 4096});
    m.op(OpConstant, {6, 12, 0});
    m.op(OpConstant, {7, 22, 12288});
    m.op(OpTypeArray, {13, 5, 14});
    m.op(OpTypeStruct, {15, 13});
    m.op(OpTypePointer, {16, Uniform, 15});
    m.op(OpTypePointer, {18, Uniform, 5});
    m.op(OpTypePointer, {20, Output, 5});
    m.op(OpTypeArray, {23, 7, 22});
    m.op(OpTypePointer, {24, Workgroup, 23});
    m.op(OpTypePointer, {26, Workgroup, 7});
    m.op(OpVariable, {8, 9, Input});
    m.op(OpVariable, {8, 10, Input});
    m.op(OpVariable, {16, 17, Uniform});
    m.op(OpVariable, {20, 21, Output});
    m.op(OpVariable, {24, 25, Workgroup});
    m.op(OpFunction, {2, 30, 0, 3});
    m.op(OpLabel, {32});
    const size_t words = bytes / 4;
    // The 64 spare words cover one more pass, at most 43 words, and the 11 words that close this
    // function and add the fragment entry, so the module never outgrows the requested size.
    while (m.w.size() + 64 < words) {
        const uint32_t a = m.next++, f = m.next++, n = m.next++, p = m.next++, u = m.next++,
                       s = m.next++, q = m.next++, b = m.next++;
        m.op(OpLoad, {5, a, 9});
        m.op(OpCompositeExtract, {4, f, a, 0});
        m.op(110 /* OpConvertFToS */, {6, n, f});
        // The constant 12 (value 0) picks the block's single member; n then indexes the array.
        // Because n comes from a shader input, its value cannot be known from the module.
        m.op(OpAccessChain, {18, p, 17, 12, n});
        m.op(OpLoad, {5, u, p});
        m.op(OpFAdd, {5, s, a, u});
        m.op(OpAccessChain, {26, q, 25, n});
        m.op(OpStore, {21, s});
        m.op(OpLoad, {5, b, 10});
        // Splits the function into blocks now and then. A pass adds 40 words and a split 3, so
        // after one split the next comes 46 passes later (3 + 46 * 40 = 1843 = 19 * 97). No id
        // made in a pass is used in another, so a split cuts no dependency.
        if (m.w.size() % 97 == 0) m.op(OpReturn, {}), m.op(OpLabel, {m.next++});
    }
    m.op(OpReturn, {});
    m.op(OpFunctionEnd, {});
    m.op(OpFunction, {2, 31, 0, 3});
    m.op(OpLabel, {33});
    m.op(OpReturn, {});
    m.op(OpFunctionEnd, {});
    // The bound must exceed every id in the module; next is one past the last id handed out.
    m.w[3] = m.next;
    return m.w;
}

// The baseline: the instruction walk reading every word.
uint64_t walk(const std::vector<uint32_t>& w) {
    uint64_t sum = 0;
    // Starts past the five header words, which are not instructions.
    for (size_t at = 5; at < w.size();) {
        const uint32_t n = w[at] >> 16;
        // A zero length would never advance, and a length beyond the remaining words would read
        // past the end.
        if (n == 0 || n > w.size() - at) break;
        for (uint32_t k = 0; k < n; ++k) sum += w[at + k];
        at += n;
    }
    return sum;
}

// Best of the rounds, in nanoseconds.
double best_ns(const std::function<void()>& body) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double start = now_ns();
        body();
        best = std::min(best, now_ns() - start);
    }
    return best;
}

// Volatile, so storing a result here keeps the compiler from dropping the work that produced it.
volatile uint64_t sink;

} // namespace

int main() {
    const std::vector<uint32_t> module = generated_module(1 << 20);
    const double mib = double(module.size() * 4) / (1 << 20);
    const double walk_ns = best_ns([&] { sink = walk(module); });
    const double walk_mbs = mib / (walk_ns * 1e-9);
    std::printf("shader bench: %.2f MiB module; baseline walk %.0f MiB/s\n", mib, walk_mbs);
    struct Item {
        const char* name;
        // Wanted rate as a fraction of the walk's rate. It is printed beside the result and does
        // not affect the exit code.
        double aim;
        std::function<bool(std::vector<uint32_t>&)> run;
    };
    const uint8_t classes[16] = {2};
    const Item items[] = {
        {"reflection", 0.2,
         [](std::vector<uint32_t>& w) {
             ShaderReflection r;
             std::string error;
             return ReflectSpirv(w.data(), w.size(), r, error);
         }},
        {"module check", 0.2,
         [](std::vector<uint32_t>& w) {
             std::string error;
             return check_spirv_module(w.data(), w.size(), error);
         }},
        {"vertex input types", 0.1,
         [&](std::vector<uint32_t>& w) { return patch_vertex_input_types(w, classes); }},
        {"shared memory size", 0.1,
         [](std::vector<uint32_t>& w) { return patch_shared_memory_size(w, 100); }},
        {"unwritten inputs", 0.1,
         [](std::vector<uint32_t>& w) { return patch_unwritten_inputs(w, 0x8); }},
        {"uniform index clamp", 0.1,
         [](std::vector<uint32_t>& w) { return clamp_uniform_indices(w, nullptr); }},
        {"clip z", 0.1, [](std::vector<uint32_t>& w) { return patch_clip_z(w); }},
        {"written mask", 0.1,
         [](std::vector<uint32_t>& w) {
             // The mask query has no success result of its own, so it always reports as applied.
             sink = spirv_written_binding_mask(w.data(), w.size());
             return true;
         }},
    };
    for (const Item& item : items) {
        std::vector<uint32_t> copy;
        bool done = false;
        // The rewrites change the vector in place, so each round needs a fresh copy of the module.
        // The best copy time is measured alone and subtracted, leaving the item's own cost.
        const double copy_ns = best_ns([&] { copy = module; });
        const double ns = best_ns([&] {
                              copy = module;
                              done = item.run(copy);
                          }) -
                          copy_ns;
        const double mbs = mib / (ns * 1e-9);
        // The ratio is a rate against the walk's rate, so higher is better: 2500 MiB/s beside a
        // 10000 MiB/s walk prints 0.25x.
        std::printf("%.2fx  %-20s %8.0f MiB/s (aim %.1fx)%s\n", mbs / walk_mbs, item.name, mbs,
                    item.aim, done ? "" : "  [did not apply]");
    }
    return 0;
}
