/*
 * Throws mutated modules and texts at the shader parsers, the reflection and the rewrites, and
 * stops at the first broken rule with a text in the result. Each round mutates a fresh copy of
 * every seed, places it through the caller's function and runs the code under test on the placed
 * bytes. The rewrites work on vector copies of the same words instead. One random engine feeds
 * every choice, so an added seed or an extra draw changes all mutations after it.
 */
#include "tests/nx/nvn/shader/shader_fuzz.h"

#include "nx/nvn/shader/resources_record.h"
#include "nx/nvn/shader/shader_reflection.h"
#include "nx/nvn/shader/spirv_check.h"
#include "nx/nvn/shader/spirv_rewrite.h"

#include <cstring>
#include <random>
#include <string_view>

namespace nx::nvn::fuzz {
namespace {

// Raw engine output only: distributions differ between standard libraries.
struct Random {
    std::mt19937_64 engine;
    uint64_t next() { return engine(); }
    // Zero gives 0 without a draw, which is no valid index into an empty container; callers must
    // rule that out themselves.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

constexpr uint32_t kOpcodes[] = {
    5,  11, 14, 15, 16, 17, 20, 21, 22, 23, 24, 25, 26, 27,  28,  29,  30,  32,  43,  44,   54,  55,
    56, 57, 59, 61, 62, 63, 65, 66, 67, 71, 72, 83, 99, 124, 228, 229, 242, 248, 253, 5614, 6035};

void mutate_module(std::vector<uint32_t>& w, Random& r) {
    const int steps = 1 + int(r.below(4));
    // One to four mutations are stacked on the same module. The loop ends early once a step has
    // emptied it, because every case but the truncation and the insertion would touch a word that
    // is not there.
    for (int s = 0; s < steps && !w.empty(); ++s) {
        const size_t at = size_t(r.below(w.size()));
        switch (r.below(8)) {
        case 0:
            w[at] ^= 1u << r.below(32);
            break;
        case 1: {
            // The whole list is built before one value is picked, so the draw for the small number
            // happens even when another entry wins. The last entry is the module's own id bound,
            // if the header still reaches that far.
            const uint32_t values[] = {0,
                                       1,
                                       2,
                                       3,
                                       4,
                                       12,
                                       0xFFFFFFFFu,
                                       0x7FFFFFFFu,
                                       0x10000u,
                                       uint32_t(r.below(64)),
                                       w.size() > 3 ? w[3] : 0};
            w[at] = values[r.below(std::size(values))];
            break;
        }
        case 2:
            // The new length runs from 0 to the present size, so the module may become empty or
            // stay whole.
            w.resize(size_t(r.below(w.size() + 1)));
            break;
        case 3: // another instruction's shape at this word
            w[at] = uint32_t(r.below(9)) << 16 | kOpcodes[r.below(std::size(kOpcodes))];
            break;
        case 4: // an id from elsewhere: self-references and type cycles
            w[at] = w[size_t(r.below(w.size()))];
            break;
        case 5:
            w.insert(w.begin() + long(at), uint32_t(r.next()));
            break;
        case 6:
            w.erase(w.begin() + long(at));
            break;
        default:
            // Keeps the opcode in the low half and replaces only the word count, with 0 to 11:
            // 0x00040047 may become 0x00090047, which swallows the instructions behind it.
            w[at] = (w[at] & 0xFFFF) | uint32_t(r.below(12)) << 16;
            break;
        }
    }
}

const char kAlphabet[] = "cbsxtexigm[]=:+-0123456789abcdefABCDEF \t\r\n?|_";

void mutate_text(std::string& text, Random& r) {
    const int steps = 1 + int(r.below(4));
    for (int s = 0; s < steps; ++s) {
        // The position may equal the size, which lets an insertion append. Erasing and overwriting
        // do nothing there, so an empty text can only grow.
        const size_t at = size_t(r.below(text.size() + 1));
        // The subtraction leaves out the array's closing zero, so that byte is never drawn.
        const char c = kAlphabet[r.below(sizeof kAlphabet - 1)];
        switch (r.below(3)) {
        case 0:
            text.insert(text.begin() + long(at), c);
            break;
        case 1:
            if (at < text.size()) text.erase(text.begin() + long(at));
            break;
        default:
            if (at < text.size()) text[at] = c;
            break;
        }
    }
}

// A module the instruction walk can read from the header to its end.
bool walks(const std::vector<uint32_t>& w) {
    if (w.size() < 5) return false;
    size_t at = 5;
    while (at < w.size()) {
        const uint32_t n = w[at] >> 16;
        // A count of 0 would loop forever. Comparing with the words left keeps the position from
        // passing the end: in a module of 7 words, a count of 3 at word 5 fails because only 2 are
        // left.
        if (n == 0 || n > w.size() - at) return false;
        at += n;
    }
    return at == w.size();
}

const char* const kRecords[] = {
    "cb3=s0b4 sb[c0+0x84]=s1b0  texTexture2D|Array[c2:10x4]=s0b9",
    "tex[c-1:8]=s0b2 img?[c2:72]=s2b1 sb[c0+0xc4]=s1b1",
    "cb1=s0b1",
};
// Between them the tables hold both line endings, a row with empty fields and a header without a
// hash column.
const char* const kTables[] = {
    "hash\tgroup\tresources\n0123456789abcdef\tg\tcb3=s0b4\r\nfedcba9876543210\t\t\n",
    "resources\n\tx\n0123456789abcdef\n",
};

} // namespace

FuzzResult run_shader_fuzz(const std::vector<std::vector<uint32_t>>& modules, uint64_t seed,
                           int rounds, PlaceFn place) {
    FuzzResult result;
    Random r{std::mt19937_64(seed)};
    std::vector<ShaderReflection> reflections;
    // Only seeds that reflect are kept, unmutated, as partners for the resource texts further
    // down.
    for (const auto& m : modules) {
        ShaderReflection reflection;
        std::string error;
        if (ReflectSpirv(m.data(), m.size(), reflection, error))
            reflections.push_back(std::move(reflection));
    }
    // A round adds one input for each module and one for each of the five texts: 20 modules over
    // 10 rounds make 250 inputs.
    for (int round = 0; round < rounds; ++round) {
        for (const auto& seed_module : modules) {
            std::vector<uint32_t> w = seed_module;
            mutate_module(w, r);
            ++result.inputs;
            // Nothing reads a placed input after the next call of place, so that function may
            // reuse one buffer.
            const auto* placed = static_cast<const uint32_t*>(place(w.data(), w.size() * 4));
            std::string checked;
            const bool passes = check_spirv_module(placed, w.size(), checked);
            // A refused module is an expected outcome here; only a refusal without a text counts
            // as a failure.
            if (!passes && checked.empty()) {
                result.failure = "module check failed without a text";
                return result;
            }
            ShaderReflection reflection;
            std::string error;
            if (ReflectSpirv(placed, w.size(), reflection, error)) {
                spirv_is_read_only_graphics(reflection, placed, w.size());
            } else if (error.empty()) {
                result.failure = "reflection failed without a text";
                return result;
            }
            // Runs even on modules that the check or the reflection refused, and its result is
            // dropped: what matters is that it stays within the placed words.
            spirv_written_binding_mask(placed, w.size());
            uint8_t classes[16];
            for (uint8_t& c : classes) c = uint8_t(r.below(3));
            const uint32_t mask = uint32_t(r.next());
            // One time in four the size is any 32-bit number, otherwise it is below 60000.
            const uint32_t bytes =
                uint32_t(r.below(4)) == 0 ? uint32_t(r.next()) : uint32_t(r.below(60000));
            for (int which = 0; which < 5; ++which) {
                // Each rewrite starts from the same mutated words, so a failure names one rewrite
                // and not a chain of them.
                std::vector<uint32_t> copy = w;
                uint64_t clamp_mask = 0;
                bool patched = false;
                switch (which) {
                case 0:
                    patched = patch_vertex_input_types(copy, classes);
                    break;
                case 1:
                    patched = patch_shared_memory_size(copy, bytes);
                    break;
                case 2:
                    patched = patch_unwritten_inputs(copy, mask);
                    break;
                case 3:
                    patched = clamp_uniform_indices(copy, &clamp_mask);
                    break;
                default:
                    patched = patch_clip_z(copy);
                    break;
                }
                // A rewrite that returns false must leave its input exactly as it was.
                if (!patched && copy != w) {
                    result.failure =
                        "rewrite " + std::to_string(which) + " changed a module it did not patch";
                    return result;
                }
                if (patched) {
                    ++result.patched;
                    if (!walks(copy)) {
                        result.failure = "rewrite " + std::to_string(which) +
                                         " produced a module that does not walk (round " +
                                         std::to_string(round) + ")";
                        return result;
                    }
                    // New ids come from the bound: a checked module stays
                    // one unless the rewrite had to raise the bound too far.
                    std::string why;
                    // The walk above has proved at least five words, so reading the bound at word
                    // 3 is within range. A module that failed the check before its rewrite only
                    // has to walk.
                    if (passes && copy[3] <= kSpirvMaxIdBound &&
                        !check_spirv_module(copy.data(), copy.size(), why)) {
                        result.failure = "rewrite " + std::to_string(which) + " broke a checked " +
                                         "module (round " + std::to_string(round) + "): " + why;
                        return result;
                    }
                }
            }
        }
        for (const char* base : kRecords) {
            std::string text = base;
            mutate_text(text, r);
            ++result.inputs;
            const char* placed = static_cast<const char*>(place(text.data(), text.size()));
            std::vector<ResourceEntry> entries;
            // Without any reflected seed the pairing is skipped, since there would be no element
            // to pick.
            if (ParseResourcesRecord(std::string_view(placed, text.size()), entries) &&
                !reflections.empty()) {
                // A copy, so that nothing done to it carries over to later rounds.
                ShaderReflection reflection = reflections[r.below(reflections.size())];
                check_resources_record(reflection, entries);
            }
        }
        for (const char* base : kTables) {
            std::string text = base;
            mutate_text(text, r);
            ++result.inputs;
            const char* placed = static_cast<const char*>(place(text.data(), text.size()));
            ShaderResourcesMap map;
            ParseShaderResults(std::string_view(placed, text.size()), map);
        }
    }
    return result;
}

} // namespace nx::nvn::fuzz
