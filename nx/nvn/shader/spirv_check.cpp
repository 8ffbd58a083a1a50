/*
 * Walks a module once from front to back and refuses it at the first structural error. The header
 * comes first because the id bound it holds is needed for each later id test. Every instruction
 * then has its extent checked before its operands are read, and an InstructionWalk moves a
 * position through those operands as the grammar tables direct. Imports of extended instruction
 * sets are remembered on the way, since they decide whether the operands of a later OpExtInst can
 * be checked as ids.
 */
#include "nx/nvn/shader/spirv_check.h"

#include "nx/nvn/shader/spirv_grammar_table.h"
#include "nx/nvn/shader/spirv_ops.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace nx::nvn {
namespace {

namespace g = spirv_grammar;

// The SPIR-V magic with its four bytes reversed, recognised so that a module of the other byte
// order gets its own text.
constexpr uint32_t kSwappedMagic = 0x03022307;

// next: the operand was read, go on. stop: the words ran out or the grammar cannot size what
// follows, which ends this instruction's check without an error. fault: the error text is set and
// the module is refused.
enum class Step { next, stop, fault };

// One instruction's operands against the grammar.
struct InstructionWalk {
    // The caller has already made sure that all the instruction's words lie inside the module.
    const uint32_t* in; // the instruction, its first word the opcode
    uint32_t words;     // its word count
    uint32_t bound;
    size_t at; // its word offset in the module, for the texts
    // The next word to read; word 0 holds the opcode and word count, so operands begin at 1.
    uint32_t pos = 1;
    std::string* error;

    // The arguments are passed in a fixed order (word offset, opcode, value, bound), so a format
    // may use the first few and leave out the rest, but cannot reorder them.
    Step fault(const char* what, uint32_t value = 0) {
        char text[160];
        std::snprintf(text, sizeof text, what, at, unsigned(in[0] & 0xFFFF), unsigned(value),
                      unsigned(bound));
        *error = text;
        return Step::fault;
    }

    // Id 0 gets here because 0 - 1 wraps to 0xFFFFFFFF in good_id, which is never below bound - 1.
    Step bad_id(uint32_t v) {
        if (v == 0) return fault("instruction at word %zu (opcode %u): id 0");
        return fault("instruction at word %zu (opcode %u): id %u not below the bound %u", v);
    }

    // Ids are 1 to bound - 1: one unsigned comparison.
    bool good_id(uint32_t v) const { return v - 1 < bound - 1; }

    // Running out of words gives stop, not fault: an instruction shorter than its grammar is not
    // refused for that.
    Step id() {
        if (pos >= words) return Step::stop;
        const uint32_t v = in[pos++];
        return good_id(v) ? Step::next : bad_id(v);
    }

    // The leading one-word operands: the ids among them by the mask.
    Step simple(const g::Instruction& i) {
        // Bit k of id_mask stands for word k of the instruction: a mask of binary 110 tests words
        // 1 and 2. Clearing the lowest set bit each round visits the words in rising order.
        const uint32_t end = std::min<uint32_t>(words, 1u + i.simple);
        for (uint32_t mask = i.id_mask; mask; mask &= mask - 1) {
            const uint32_t k = uint32_t(__builtin_ctz(mask));
            // The bits rise, so once one lies past the end the others do too.
            if (k >= end) break;
            if (!good_id(in[k])) return bad_id(in[k]);
        }
        // The instruction ended within its leading operands, so nothing is left for the operand
        // walk.
        if (words <= i.simple) return Step::stop;
        pos = 1u + i.simple;
        return Step::next;
    }

    // The literal ends in the first word that contains a zero byte. "main" fills one word without
    // any, so its terminator takes a second word, and the position ends up after both.
    Step string() {
        for (; pos < words; ++pos) {
            const uint32_t w = in[pos];
            if (!(w & 0xFF) || !(w & 0xFF00) || !(w & 0xFF0000) || !(w & 0xFF000000)) {
                ++pos;
                return Step::next;
            }
        }
        return fault("instruction at word %zu (opcode %u): literal string without its end");
    }

    // Finds the first enumerant not below the value by halving the kind's slice of the table, so
    // each slice must be sorted by value. Gives null when the value is not there.
    const g::Enumerant* enumerant(uint16_t kind, uint32_t value) const {
        const g::EnumKind& k = g::enum_kinds[kind];
        size_t lo = k.first_enumerant, hi = k.first_enumerant + k.enumerant_count;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (g::enumerants[mid].value < value)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < k.first_enumerant + k.enumerant_count && g::enumerants[lo].value == value
                   ? &g::enumerants[lo]
                   : nullptr;
    }

    // Reads the operands that an enumerant brings with it. An unknown one may bring any number of
    // them, so the place of the next operand is lost and the instruction's check stops.
    Step parameters(const g::Enumerant* e) {
        if (!e) return Step::stop; // a value this grammar does not know
        for (uint32_t p = 0; p < e->parameter_count; ++p) {
            const Step s = one(g::parameters[e->first_parameter + p]);
            if (s != Step::next) return s;
        }
        return Step::next;
    }

    // Reads one operand and leaves the position after it, including any parameters its enumerant
    // calls for.
    Step one(const g::Operand& o) {
        if (pos >= words) return Step::stop;
        switch (o.kind) {
        case g::Kind::id:
            return id();
        case g::Kind::word:
            ++pos;
            return Step::next;
        case g::Kind::string:
            return string();
        case g::Kind::value_enum:
            return parameters(enumerant(o.enum_kind, in[pos++]));
        // Parameters follow the mask word in order of bits, lowest first: a mask of 3 is followed
        // by those of bit 0, then those of bit 1. A mask of 0 has none.
        case g::Kind::bit_enum: {
            const uint32_t mask = in[pos++];
            for (uint32_t bit = 0; bit < 32; ++bit) {
                if (!(mask >> bit & 1)) continue;
                const Step s = parameters(enumerant(o.enum_kind, 1u << bit));
                if (s != Step::next) return s;
            }
            return Step::next;
        }
        // The second word of the pair is plain data, so it is skipped and not tested as an id.
        case g::Kind::pair_id_word: {
            const Step s = id();
            if (s != Step::next) return s;
            if (pos >= words) return Step::stop;
            ++pos;
            return Step::next;
        }
        case g::Kind::pair_id_id: {
            const Step s = id();
            return s == Step::next ? id() : s;
        }
        case g::Kind::rest:
            break;
        }
        return Step::stop;
    }

    // An operand that may repeat any number of times loops until one() or the end of the words
    // stops it. Each round that gives next has consumed at least one word, so the loop ends.
    Step operands(uint32_t first, uint32_t count) {
        for (uint32_t k = 0; k < count; ++k) {
            const g::Operand& o = g::operands[first + k];
            do {
                if (pos >= words) return Step::stop;
                const Step s = one(o);
                if (s != Step::next) return s;
            } while (o.count == g::Count::any);
        }
        return Step::next;
    }
};

// Extended instruction sets whose operands are all ids: GLSL.std.450 and,
// by the rule of their extension, the non-semantic sets.
bool operands_are_ids(std::string_view set) {
    // 12 is the length of "NonSemantic."; substr gives a shorter view for a shorter name, which
    // then fails the comparison.
    return set == "GLSL.std.450" || set.substr(0, 12) == "NonSemantic.";
}

// The scan is limited to the instruction, so a missing terminator cannot lead it further. The view
// points into the module's words and must not outlive them; `from` must not exceed `words`.
std::string_view literal_at(const uint32_t* in, uint32_t from, uint32_t words) {
    const char* begin = reinterpret_cast<const char*>(in + from);
    const size_t bytes = size_t(words - from) * 4;
    size_t n = 0;
    while (n < bytes && begin[n]) ++n;
    return {begin, n};
}

// Always returns false, so a failing check can set its text and leave in one statement.
bool fail(std::string& error, const char* format, unsigned a = 0, unsigned b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    error = text;
    return false;
}

} // namespace

bool check_spirv_module(const uint32_t* words, size_t count, std::string& error) {
    if (!words || count < spv::header_words)
        return fail(error, "SPIR-V header incomplete (%u words)", unsigned(words ? count : 0));
    if (words[0] == kSwappedMagic) return fail(error, "byte-swapped SPIR-V module");
    if (words[0] != spv::magic) return fail(error, "not a SPIR-V module (magic %08x)", words[0]);
    const uint32_t version = words[1];
    // The version word holds major and minor in its two middle bytes: 0x00010300 is 1.3. The outer
    // bytes must be zero, the major 1 and the minor at most 6.
    if ((version & 0xFF0000FF) != 0 || (version >> 16) != 1 || ((version >> 8) & 0xFF) > 6)
        return fail(error, "unknown SPIR-V version word %#x", version);
    const uint32_t bound = words[3];
    // good_id depends on this: with a bound of 0, bound - 1 would wrap and let nearly any id
    // through.
    if (bound == 0 || bound > kSpirvMaxIdBound)
        return fail(error, "id bound %u outside 1 to %u", bound, kSpirvMaxIdBound);

    // Remembers an imported set's result id and whether its instructions take nothing but ids.
    struct Import {
        uint32_t id;
        bool ids;
    };
    std::vector<Import> imports;
    for (size_t at = spv::header_words; at < count;) {
        const uint32_t n = words[at] >> 16;
        const uint32_t opcode = words[at] & 0xFFFF;
        // A count of 0 would leave the position where it is and loop forever.
        if (n == 0)
            return fail(error, "instruction at word %u (opcode %u) has word count 0", unsigned(at),
                        opcode);
        // Compared with the words left, not as at + n, so the test cannot overflow.
        if (n > count - at) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "instruction at word %zu (opcode %u) runs past the end: %u words, %zu "
                          "left",
                          at, unsigned(opcode), unsigned(n), count - at);
            error = text;
            return false;
        }
        const uint32_t* in = words + at;
        InstructionWalk walk{in, n, bound, at, 1, &error};
        // An operand count of 0xFF marks an opcode the table does not describe; such instructions,
        // and those above max_opcode, have just their extent checked.
        if (opcode <= g::max_opcode && g::instructions[opcode].operand_count != 0xFF) {
            const g::Instruction& i = g::instructions[opcode];
            Step s;
            if (opcode == spv::OpExtInst) {
                // Result type, result, set and the set's instruction number;
                // the operands after them are ids only in the sets that say so.
                s = walk.operands(i.first_operand, 3);
                // Word 4 is the set's instruction number, so the set's own operands start at word
                // 5. An instruction of five words has none.
                if (s == Step::next && n > 5) {
                    bool ids = false;
                    for (const Import& import : imports)
                        if (import.id == in[3]) ids = import.ids;
                    // Steps over the instruction number, which is a literal and not an id.
                    walk.pos = 5;
                    while (ids && s == Step::next && walk.pos < n) s = walk.id();
                }
            } else {
                s = walk.simple(i);
                if (s == Step::next)
                    s = walk.operands(i.first_operand + i.simple, i.operand_count - i.simple);
            }
            if (s == Step::fault) return false;
            // Recorded as the walk passes it; a set not yet seen when an OpExtInst uses it counts
            // as one whose operands are not known to be ids.
            if (opcode == spv::OpExtInstImport && n >= 3)
                imports.push_back({in[1], operands_are_ids(literal_at(in, 2, n))});
        }
        at += n;
    }
    return true;
}

} // namespace nx::nvn
