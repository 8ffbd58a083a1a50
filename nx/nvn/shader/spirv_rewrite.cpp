/*
 * Parses a SPIR-V module into a flat instruction list and patches it for the NVN shader path. The
 * rewriting functions all take the same route: borrow reusable buffers, parse the words, check
 * that the module has a shape they can follow, record edits against instruction indexes, then
 * build the new module in one pass. The caller's words change only in that last step, so a false
 * return leaves them as they were. New ids come from the module's bound, which has to reach the
 * build after the last id is taken. The mask query shares the parsing but writes nothing.
 */
#include "nx/nvn/shader/spirv_rewrite.h"

#include "nx/nvn/shader/spirv_ops.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

namespace nx::nvn {
namespace {

using namespace spv;

// One instruction of the module. `offset` counts words from the start of the module, header
// included, and `count` covers the first word too, so operand k sits at `offset + k` for k from 1
// to `count - 1`.
struct Inst {
    uint32_t offset;
    uint16_t opcode;
    uint16_t count; // word counts are 16 bits
};

// One recorded change. `index` names an instruction of the unedited module, so edits made earlier
// do not shift the ones made later; `size` is in words and is 0 for a dropped instruction.
struct Edit {
    uint32_t index;
    uint32_t kind;
    uint32_t begin; // in the pool
    uint32_t size;
};

// The buffers of one rewrite, kept for the next: they grow with the module,
// and a block that large comes fresh from the system on Windows, where
// touching its pages costs more than the rewrite itself.
struct Scratch {
    std::vector<Inst> insts;
    std::vector<uint32_t> ids[4]; // dense id indexes
    std::vector<Edit> edits;
    std::vector<uint32_t> pool; // inserted and replacing words
    std::vector<uint32_t> out;  // the new module, swapped with the old one's words
    std::vector<uint32_t> list; // instruction indexes
    // Capacity rather than size is counted, since cleared vectors keep their memory and that
    // memory is what the pool would hold on to.
    size_t bytes() const {
        size_t total = insts.capacity() * sizeof(Inst) + edits.capacity() * sizeof(Edit);
        for (const auto& v : ids) total += v.capacity() * 4;
        return total + (pool.capacity() + out.capacity() + list.capacity()) * 4;
    }
};

// A few scratches for the threads that rewrite at the same time; a scratch
// grown past a large module's needs is freed rather than kept.
class ScratchPool {
public:
    // Hands out a kept scratch if there is one, with the contents of its last use still in it;
    // users clear or overwrite the buffers they need. The lock covers only the array, so a new
    // scratch is allocated outside it.
    std::unique_ptr<Scratch> take() {
        {
            std::lock_guard lock(mutex_);
            if (count_) return std::move(free_[--count_]);
        }
        return std::make_unique<Scratch>();
    }
    void give(std::unique_ptr<Scratch> scratch) {
        // The caller has given up ownership by now, so the size can be read without the lock.
        // Returning here frees the buffers, as does finding both slots taken below.
        if (scratch->bytes() > kKeepBytes) return;
        std::lock_guard lock(mutex_);
        if (count_ < kKeep) free_[count_++] = std::move(scratch);
    }

private:
    static constexpr size_t kKeep = 2;
    // 32 MiB per scratch, so the idle pool holds at most 64 MiB.
    static constexpr size_t kKeepBytes = size_t{32} << 20;
    std::mutex mutex_;
    std::unique_ptr<Scratch> free_[kKeep];
    size_t count_ = 0;
};

// Never destroyed: a rewrite on another thread may outlive static destruction.
ScratchPool& scratch_pool() {
    static ScratchPool* pool = new ScratchPool;
    return *pool;
}

// Returns the scratch to the pool on every way out of a rewrite, including the many early `return
// false`. Declare it before the Module, IdIndex and Edits that refer to its vectors, so that it is
// destroyed after them.
class ScratchLease {
public:
    ScratchLease() : scratch_(scratch_pool().take()) {}
    ~ScratchLease() { scratch_pool().give(std::move(scratch_)); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& operator*() const { return *scratch_; }
    Scratch* operator->() const { return scratch_.get(); }

private:
    std::unique_ptr<Scratch> scratch_;
};

// Id -> value, dense while the module's bound is modest for its size, else
// hashed, so that a huge bound in a malformed header costs no memory.
class IdIndex {
public:
    // Borrows its dense storage, so two indexes alive at the same time need different vectors; the
    // callers keep to `ids[0]` for the module and higher slots for their own.
    explicit IdIndex(std::vector<uint32_t>& storage) : values_(storage) {}
    void reset(uint32_t bound, size_t words) {
        // A module of 1000 words stays dense up to a bound of 8096 ids. Above that limit only ids
        // really stored cost memory.
        dense_ = bound <= words * 4 + 4096;
        if (dense_)
            values_.assign(bound, kNone);
        else
            values_.clear();
        hashed_.clear();
    }
    // Marks an absent id in both modes, so it cannot be stored as a value: an id set to it would
    // read back as missing.
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    // False for an id at or past the module's bound, which a dense index
    // cannot hold (and a valid module does not use).
    bool set(uint32_t id, uint32_t value) {
        if (!dense_) {
            hashed_[id] = value;
        } else if (id < values_.size()) {
            values_[id] = value;
        } else {
            return false;
        }
        return true;
    }
    // Answers 0 or 1 like the `count` of a standard set, which lets `names_any` take an IdIndex as
    // its id set.
    size_t count(uint32_t id) const { return get(id) != kNone ? 1 : 0; }
    uint32_t get(uint32_t id) const {
        if (dense_) return id < values_.size() ? values_[id] : kNone;
        auto it = hashed_.find(id);
        return it == hashed_.end() ? kNone : it->second;
    }

private:
    bool dense_ = true;
    std::vector<uint32_t>& values_;
    std::unordered_map<uint32_t, uint32_t> hashed_;
};

bool is_type_opcode(uint32_t op) {
    return op >= OpTypeVoid && op <= 39; // OpTypeVoid .. OpTypeForwardPointer
}

// The instruction list of a module, and where each type, constant and
// variable is declared.
struct Module {
    // A view of the caller's vector, not a copy. The vector must not be resized while the Module
    // is in use; only `Edits::build` replaces it, as the last step.
    std::span<const uint32_t> w;
    Scratch& scratch;
    std::vector<Inst>& insts;
    IdIndex def; // id -> instruction index of its type, constant or variable declaration
    uint32_t bound = 0;
    size_t first_function = SIZE_MAX; // instruction index

    // Id indexes beyond `def` take scratch.ids[1..].
    Module(std::span<const uint32_t> words, Scratch& s)
        : w(words), scratch(s), insts(s.insts), def(s.ids[0]) {}

    // Fills the list once per Module: `first_function` is not reset, so a second call would keep
    // the old value. Fails on fewer than five words, a wrong magic number or an instruction that
    // does not fit; modules that parse may still be invalid in other ways.
    bool parse() {
        insts.clear();
        if (w.size() <= 4 || w[0] != magic) return false;
        bound = w[3];
        def.reset(bound, w.size());
        // Room for an average of four words per instruction; a denser module merely makes the list
        // grow.
        insts.reserve(w.size() / 4);
        for (size_t at = header_words; at < w.size();) {
            const uint32_t n = word_count_of(w[at]);
            // A zero count would keep the loop at the same word forever, and a count past the
            // remaining words would let later operand reads leave the module. The subtraction
            // cannot wrap, because `at` is below the size here.
            if (n == 0 || n > w.size() - at) return false;
            const uint32_t op = opcode_of(w[at]);
            const uint32_t index = uint32_t(insts.size());
            insts.push_back({uint32_t(at), uint16_t(op), uint16_t(n)});
            // Types carry their result id in word 1, constants and variables in word 2 behind
            // their type. OpTypeForwardPointer names the pointer type in word 1 as well, and the
            // real OpTypePointer that follows overwrites its entry. An id past a dense index is
            // simply not recorded and later looks undeclared.
            if (is_type_opcode(op) && n >= 2)
                def.set(w[at + 1], index);
            else if ((op == OpConstant || op == OpConstantComposite || op == OpVariable) && n >= 3)
                def.set(w[at + 2], index);
            else if (op == OpFunction && first_function == SIZE_MAX)
                first_function = index;
            at += n;
        }
        return true;
    }

    const uint32_t* at(const Inst& i) const { return w.data() + i.offset; }
    // Operands past the instruction's end read as 0, which is not a valid SPIR-V id, so a short
    // instruction tends to fail the lookup that follows instead of reading its neighbour's words.
    uint32_t word(const Inst& i, uint32_t k) const { return k < i.count ? w[i.offset + k] : 0; }
    // The declaration of `id`, or null.
    const Inst* decl(uint32_t id) const {
        // The pointer returned stays good for the Module's lifetime, as `insts` does not grow
        // after parsing.
        uint32_t index = def.get(id);
        return index == IdIndex::kNone ? nullptr : &insts[index];
    }
    size_t decl_index(uint32_t id) const {
        uint32_t index = def.get(id);
        // SIZE_MAX for an unknown id makes the test "declared after the insertion point" reject
        // undeclared ids as well.
        return index == IdIndex::kNone ? SIZE_MAX : index;
    }
    bool is_type(uint32_t id, uint32_t opcode) const {
        const Inst* d = decl(id);
        return d && d->opcode == opcode;
    }
    // Accepts signed and unsigned alike; the signedness is in word 3 and callers that care compare
    // it themselves.
    bool is_int32(uint32_t id) const {
        const Inst* d = decl(id);
        return d && d->opcode == OpTypeInt && d->count >= 4 && word(*d, 2) == 32;
    }
    bool is_float32(uint32_t id) const {
        const Inst* d = decl(id);
        return d && d->opcode == OpTypeFloat && d->count >= 3 && word(*d, 2) == 32;
    }
    // The pointee of a pointer type (0 when `id` is none).
    uint32_t pointee(uint32_t pointer, uint32_t* storage = nullptr) const {
        const Inst* d = decl(pointer);
        if (!d || d->opcode != OpTypePointer || d->count != 4) return 0;
        // Written only when the type really is a pointer; otherwise the caller's value stays.
        if (storage) *storage = word(*d, 2);
        return word(*d, 3);
    }
    // The first type declaration with exactly these words after the result id.
    uint32_t find_type(uint32_t opcode, std::initializer_list<uint32_t> operands,
                       size_t* index = nullptr) const {
        // Types live before the first function, so the search stops there. With no function,
        // `first_function` is SIZE_MAX and the list's own size ends the loop.
        for (size_t k = 0; k < insts.size() && k < first_function; ++k) {
            const Inst& i = insts[k];
            // The two extra words are the first word and the result id. Comparing the count as
            // well keeps a longer declaration with the same leading operands from matching.
            if (i.opcode != opcode || i.count != operands.size() + 2) continue;
            if (std::equal(operands.begin(), operands.end(), at(i) + 2)) {
                if (index) *index = k;
                return w[i.offset + 1];
            }
        }
        return 0;
    }
    // Compares raw bits of one-word constants only: `count == 4` leaves out 64-bit values, which
    // take a fifth word. Returns 0 when there is none.
    uint32_t find_constant(uint32_t type, uint32_t value) const {
        for (size_t k = 0; k < insts.size() && k < first_function; ++k) {
            const Inst& i = insts[k];
            if (i.opcode == OpConstant && i.count == 4 && word(i, 1) == type && word(i, 3) == value)
                return word(i, 2);
        }
        return 0;
    }
    // The bound is one past the highest id, so it is itself the next free one. A dense IdIndex
    // reset before this call was sized for the old bound and cannot hold the new id.
    uint32_t new_id() { return bound++; }
};

// The decorations of interest per target.
struct DecorationIndex {
    std::unordered_map<uint32_t, uint32_t> location, binding, set, builtin;
    // struct id -> member index decorated BuiltIn Position
    std::unordered_map<uint32_t, uint32_t> position_member;
    // Collects everything in one walk. For whole variables a repeated decoration overwrites the
    // earlier one, while for Position the first member found in a struct is kept.
    void read(const Module& m) {
        for (const Inst& i : m.insts) {
            if (i.opcode == OpDecorate && i.count >= 4) {
                const uint32_t target = m.word(i, 1), value = m.word(i, 3);
                switch (m.word(i, 2)) {
                case Location:
                    location[target] = value;
                    break;
                case Binding:
                    binding[target] = value;
                    break;
                case DescriptorSet:
                    set[target] = value;
                    break;
                case BuiltIn:
                    builtin[target] = value;
                    break;
                default:
                    break;
                }
            } else if (i.opcode == OpMemberDecorate && i.count >= 5 && m.word(i, 3) == BuiltIn &&
                       m.word(i, 4) == BuiltInPosition) {
                position_member.emplace(m.word(i, 1), m.word(i, 2));
            } else if (i.opcode == OpFunction) {
                break; // decorations precede every function
            }
        }
    }
    // Leaves `out` alone when the id has no entry, so a caller can put a default in it first.
    static bool get(const std::unordered_map<uint32_t, uint32_t>& map, uint32_t id, uint32_t& out) {
        auto it = map.find(id);
        if (it == map.end()) return false;
        out = it->second;
        return true;
    }
};

// What goes into the new module: words inserted before an instruction, an
// instruction replaced (or dropped, with an empty replacement). Slots are
// per instruction so that building the module costs no lookups.
class Edits {
public:
    // Clears the edit list but not the pool: `used_` starts at 0 and the old pool words are
    // overwritten as edits arrive. Only one Edits may be active on a scratch.
    explicit Edits(const Module& m) : m_(m), edits_(m.scratch.edits), pool_(m.scratch.pool) {
        edits_.clear();
    }

    void insert(size_t index, std::initializer_list<uint32_t> words) {
        add(index, kBefore, words.begin(), words.size());
    }
    void insert(size_t index, const std::vector<uint32_t>& words) {
        add(index, kBefore, words.data(), words.size());
    }
    // A replacement of the instruction, starting as a copy of it; valid until
    // the next edit. One replacement per instruction.
    uint32_t* replacement(size_t index) {
        const Inst& i = m_.insts[index];
        add(index, kReplace, m_.at(i), i.count);
        // Taken after the append, which may have moved the pool; this is also why the next edit
        // invalidates it.
        return pool_.data() + edits_.back().begin;
    }
    void replace_with(size_t index, const uint32_t* words, size_t count) {
        add(index, kReplace, words, count);
    }
    void replace_with(size_t index, std::initializer_list<uint32_t> words) {
        add(index, kReplace, words.begin(), words.size());
    }
    void drop(size_t index) { add(index, kReplace, nullptr, 0); }
    // More words at the end of the edit made last.
    void extend_last(std::initializer_list<uint32_t> words) {
        // Works because the last edit's words end exactly at `used_`, so the new ones follow them
        // without a gap. Another edit in between would take the words instead.
        append(words.begin(), words.size());
        edits_.back().size += uint32_t(words.size());
    }

    // The new module replaces `words` (the module's own), sized once and
    // filled in place; the old words stay behind in the scratch for reuse.
    void build(uint32_t bound, std::vector<uint32_t>& words) {
        // Inserts come before the replacement of the same instruction, each
        // kind in the order made.
        auto before = [](const Edit& a, const Edit& b) {
            return a.index != b.index ? a.index < b.index : a.kind < b.kind;
        };
        // Edits are mostly made in module order.
        if (!std::is_sorted(edits_.begin(), edits_.end(), before))
            std::stable_sort(edits_.begin(), edits_.end(), before);
        // The size the copy below comes to, walked the same way.
        size_t size = header_words, end = header_words;
        // With a 5-word header and 100 words in all, take 4 words inserted before the instruction
        // at offset 20 and that 4-word instruction replaced by 8. The size goes 5, 20 with the
        // unchanged run, 24, 32, and then 76 remaining words bring it to 108.
        for (const Edit& e : edits_) {
            const Inst& i = m_.insts[e.index];
            // Skipped for a second edit of the same instruction, whose preceding words have been
            // counted already.
            if (end < i.offset) size += i.offset - end, end = i.offset;
            size += e.size;
            // Only a replacement steps over the old instruction; after a plain insert it is still
            // to be copied with the next run.
            if (e.kind == kReplace) end = i.offset + i.count;
        }
        size += m_.w.size() - end;
        std::vector<uint32_t>& out = m_.scratch.out;
        out.resize(size); // every word is written below

        uint32_t* to = out.data();
        const uint32_t* from = m_.w.data();
        const uint32_t* pool = pool_.data();
        auto copy = [&to](const uint32_t* words, size_t count) {
            if (count) std::memcpy(to, words, count * 4);
            to += count;
        };
        copy(from, header_words);
        // Word 3 of the header is the bound. It must exceed every id in use, including those
        // handed out by `new_id` during the rewrite.
        out[3] = bound;
        size_t run = header_words; // start of unchanged words not yet copied
        for (const Edit& e : edits_) {
            const Inst& i = m_.insts[e.index];
            if (run < i.offset) {
                copy(from + run, i.offset - run);
                run = i.offset;
            }
            copy(pool + e.begin, e.size);
            if (e.kind == kReplace) run = i.offset + i.count;
        }
        copy(from + run, m_.w.size() - run);
        words.swap(out);
    }

private:
    // The order of the values matters: sorting by kind puts inserted words ahead of the
    // replacement of the same instruction, which may name ids they define.
    static constexpr uint32_t kBefore = 0, kReplace = 1;
    void add(size_t index, uint32_t kind, const uint32_t* words, size_t count) {
        // `used_` is recorded before the append moves it on, so it marks where this edit's words
        // begin.
        edits_.push_back({uint32_t(index), kind, uint32_t(used_), uint32_t(count)});
        append(words, count);
    }
    // The pool only grows (its size is its high-water mark), so that the few
    // words of an edit are a plain copy, not a range insert.
    void append(const uint32_t* words, size_t count) {
        if (!count) return;
        // Growing to at least twice the size keeps the number of reallocations low. `words` must
        // not point into the pool, since the resize may move it; callers pass module words or
        // their own buffers.
        if (pool_.size() - used_ < count) pool_.resize(std::max(used_ + count, 2 * pool_.size()));
        std::memcpy(pool_.data() + used_, words, count * 4);
        used_ += count;
    }

    const Module& m_;
    std::vector<Edit>& edits_;
    std::vector<uint32_t>& pool_; // every inserted and replacing word, up to used_
    size_t used_ = 0;
};

// The words of an instruction that can take a pointer and that the pointer
// rewrites cannot follow: the first word of its operand range, and the end
// (exclusive; 0 for the instruction's end).
inline bool unsafe_operand_range(uint32_t opcode, uint32_t& first, uint32_t& last,
                                 bool with_ext_inst) {
    // Loads and access chains are left out on purpose: the rewrites handle or allow those
    // themselves before asking here.
    switch (opcode) {
    // Word 5 is the first argument, after type, result, set and instruction number. Some extended
    // instructions, such as the GLSL interpolation functions, take a pointer there.
    case OpExtInst:
        if (!with_ext_inst) return false;
        first = 5, last = 0;
        return true;
    case OpFunctionCall:
        // The arguments start behind the type, the result and the function id. A callee's
        // parameter has a fixed pointer type, which a retyped argument would no longer match.
        first = 4, last = 0;
        return true;
    case OpStore:
    case OpCopyMemory:
        // Words 1 and 2 are the two operands, target and source; any memory operands after them
        // are literals or scopes and are not looked at.
        first = 1, last = 3;
        return true;
    case OpPtrAccessChain:
    case OpCopyObject:
        first = 3, last = 0;
        return true;
    default:
        return false;
    }
}

// Inlined: the rewrites ask it of nearly every instruction, and most answer
// at the opcode.
template <typename Set>
inline __attribute__((always_inline)) bool names_any(const Module& m, const Inst& i, const Set& ids,
                                                     bool with_ext_inst) {
    uint32_t first, last;
    if (!unsafe_operand_range(i.opcode, first, last, with_ext_inst)) return false;
    // The fixed end is capped by the instruction's own length, so a short one is not read past.
    const uint32_t end = last == 0 ? i.count : std::min<uint32_t>(last, i.count);
    for (uint32_t k = first; k < end; ++k)
        if (ids.count(m.word(i, k))) return true;
    return false;
}

// OpPtrAccessChain is not included: it has an extra element operand before the indexes, and
// `unsafe_operand_range` turns it down instead.
bool is_access_chain(uint32_t op) {
    return op == OpAccessChain || op == OpInBoundsAccessChain;
}

// A type declaration for the block inserted at `insert_at`: an existing one
// declared before that point, or a new one appended to `block`. False when the
// existing one lies after the point.
bool find_or_add_type(Module& m, std::vector<uint32_t>& block, size_t insert_at, uint32_t opcode,
                      std::initializer_list<uint32_t> operands, uint32_t& id) {
    // Types added earlier into the same block.
    for (size_t k = 0; k < block.size();) {
        // The block consists of whole instructions, so stepping by word count lands on each first
        // word. Finding a type added a moment ago avoids declaring it twice, which SPIR-V forbids
        // for non-aggregate types.
        const uint32_t n = word_count_of(block[k]);
        if (opcode_of(block[k]) == opcode && n == operands.size() + 2 &&
            std::equal(operands.begin(), operands.end(), block.begin() + k + 2)) {
            id = block[k + 1];
            return true;
        }
        k += n;
    }
    size_t index = 0;
    if (uint32_t found = m.find_type(opcode, operands, &index)) {
        // A type declared later cannot be named by the block, and a second declaration of it would
        // be a duplicate, so the caller has to give up. The insertion point is a variable or a
        // function, so the two indexes are not equal.
        if (index > insert_at) return false;
        id = found;
        return true;
    }
    // The caller's block order is the declaration order: operands that are ids must have been
    // declared or added before this call.
    id = m.new_id();
    block.push_back(first_word(opcode, uint32_t(operands.size() + 2)));
    block.push_back(id);
    block.insert(block.end(), operands);
    return true;
}

bool private_pointer_type(Module& m, std::vector<uint32_t>& block, size_t insert_at,
                          uint32_t pointee, uint32_t& id) {
    return find_or_add_type(m, block, insert_at, OpTypePointer, {Private, pointee}, id);
}

} // namespace

// Turns float vec4 vertex inputs into integer ones by location: class 1 makes them unsigned, class
// 2 signed, and other values leave them alone. Loads read the integer type and bitcast back under
// the old result id, so the shader body sees the same bits in the same float type. Returns false
// when no input qualifies or a use cannot be followed.
bool patch_vertex_input_types(std::vector<uint32_t>& words, const uint8_t classes[16]) {
    if (!classes) return false;
    ScratchLease scratch;
    Module m(words, *scratch);
    if (!m.parse()) return false;
    const uint32_t f32 = [&] {
        for (const Inst& i : m.insts)
            if (i.opcode == OpTypeFloat && i.count >= 3 && m.word(i, 2) == 32) return m.word(i, 1);
        return 0u;
    }();
    if (!f32) return false;
    const uint32_t vec4 = m.find_type(OpTypeVector, {f32, 4});
    if (!vec4) return false;
    // Without this exact pointer type no variable can have it, so there is nothing to change.
    // Inputs declared with another type are skipped further down.
    const uint32_t input_vec4 = m.find_type(OpTypePointer, {Input, vec4});
    if (!input_vec4) return false;
    DecorationIndex decorations;
    decorations.read(m);

    // Holds the class too, so that a load through a chain can find its integer type without
    // tracing back to the variable.
    IdIndex changed(scratch->ids[1]); // variable or chain -> class
    changed.reset(m.bound, m.w.size());
    size_t first_var = SIZE_MAX;
    bool used[3] = {};
    for (size_t k = 0; k < m.insts.size() && k < m.first_function; ++k) {
        const Inst& i = m.insts[k];
        if (i.opcode != OpVariable || i.count < 4 || m.word(i, 3) != Input ||
            m.word(i, 1) != input_vec4)
            continue;
        // Inputs without a location, such as built-ins, and those past the 16 entries of `classes`
        // keep their type.
        uint32_t location;
        if (!DecorationIndex::get(decorations.location, m.word(i, 2), location) || location > 15)
            continue;
        const uint8_t c = classes[location];
        if (c != 1 && c != 2) continue; // other bytes are not integer classes
        if (!changed.set(m.word(i, 2), c)) return false;
        used[c] = true;
        // The new types go in front of the earliest changed variable, where all the changed ones
        // can name them.
        first_var = std::min(first_var, k);
    }
    if (first_var == SIZE_MAX) return false;

    std::vector<uint32_t> block;
    uint32_t scalar[3] = {}, vector[3] = {}, ptr_scalar[3] = {}, ptr_vector[3] = {};
    // Each declaration names the one before it: scalar, vector, then the Input pointers to both.
    // The `||` chain runs them in that order, so `scalar[c]` is set before the vector uses it. For
    // class 2 this gives a signed 32-bit int and a vector of four of them.
    for (uint32_t c = 1; c <= 2; ++c) {
        if (!used[c]) continue;
        if (!find_or_add_type(m, block, first_var, OpTypeInt, {32, c == 2 ? 1u : 0u}, scalar[c]) ||
            !find_or_add_type(m, block, first_var, OpTypeVector, {scalar[c], 4}, vector[c]) ||
            !find_or_add_type(m, block, first_var, OpTypePointer, {Input, scalar[c]},
                              ptr_scalar[c]) ||
            !find_or_add_type(m, block, first_var, OpTypePointer, {Input, vector[c]},
                              ptr_vector[c]))
            return false;
    }
    Edits edits(m);
    if (!block.empty()) edits.insert(first_var, block);
    // One pass is enough because SPIR-V places a definition before the blocks it dominates, so a
    // chain's base is in `changed` before the chain is met.
    for (size_t k = 0; k < m.insts.size(); ++k) {
        const Inst& i = m.insts[k];
        if (i.opcode == OpVariable && i.count >= 4 && changed.count(m.word(i, 2))) {
            edits.replacement(k)[1] = ptr_vector[changed.get(m.word(i, 2))];
        } else if (is_access_chain(i.opcode) && i.count >= 4 && changed.count(m.word(i, 3))) {
            // Its result would point to the whole vector rather than to a component, and the
            // scalar pointer type below would be wrong for it.
            if (i.count == 4) return false; // a chain without an index
            const uint32_t c = changed.get(m.word(i, 3));
            // Recorded so that loads through the chain are converted as well.
            if (!changed.set(m.word(i, 2), c)) return false;
            edits.replacement(k)[1] = ptr_scalar[c];
        } else if (i.opcode == OpLoad && i.count >= 4 && changed.count(m.word(i, 3))) {
            // With unsigned class, `%7 = OpLoad %v4float %in` becomes `%90 = OpLoad %v4uint %in`
            // followed by `%7 = OpBitcast %v4float %90`. Keeping %7 for the bitcast means no later
            // use has to change. A load that does not yield the vec4 comes from a chain and takes
            // the scalar type.
            const uint32_t c = changed.get(m.word(i, 3));
            const uint32_t old_type = m.word(i, 1), old_id = m.word(i, 2);
            const uint32_t loaded = m.new_id();
            uint32_t* r = edits.replacement(k);
            r[1] = old_type == vec4 ? vector[c] : scalar[c];
            r[2] = loaded;
            // Must come straight after `replacement`: the words join that edit and so land behind
            // the load they read from.
            edits.extend_last({first_word(OpBitcast, 4), old_type, old_id, loaded});
        } else if (i.opcode != OpExtInst && names_any(m, i, changed, false)) {
            // A store, copy, call or pointer chain would still expect the float pointer type, so
            // the whole patch is abandoned; nothing has been written yet.
            return false;
        }
    }
    edits.build(m.bound, words);
    return true;
}

// Shrinks the module's single Workgroup variable, an array of 32-bit integers, to the words needed
// for `bytes`. Returns false if the array has another shape, is used as a whole, or would not get
// smaller.
bool patch_shared_memory_size(std::vector<uint32_t>& words, uint32_t bytes) {
    ScratchLease scratch;
    Module m(words, *scratch);
    if (!m.parse()) return false;
    size_t var_index = SIZE_MAX;
    for (size_t k = 0; k < m.insts.size(); ++k) {
        const Inst& i = m.insts[k];
        if (i.opcode == OpVariable && i.count >= 4 && m.word(i, 3) == Workgroup) {
            // With two shared variables it is unclear how the size divides between them.
            if (var_index != SIZE_MAX) return false;
            var_index = k;
        }
    }
    if (var_index == SIZE_MAX) return false;
    const Inst& var = m.insts[var_index];
    const uint32_t var_id = m.word(var, 2);
    // `pointee` gives 0 for anything but a pointer, and the lookup of 0 then normally comes back
    // null, so one test covers both cases.
    const Inst* array = m.decl(m.pointee(m.word(var, 1)));
    if (!array || array->opcode != OpTypeArray || array->count != 4) return false;
    const uint32_t element = m.word(*array, 2);
    // `is_type` has established that the element is declared, which makes the dereference in the
    // second half valid.
    if (!m.is_type(element, OpTypeInt) || m.word(*m.decl(element), 2) != 32) return false;
    // Only OpConstant is recorded among scalar constants, so a length set by a specialization
    // constant is not found and the patch stops.
    const Inst* length = m.decl(m.word(*array, 3));
    if (!length || length->opcode != OpConstant || length->count != 4) return false;
    const uint32_t length_type = m.word(*length, 1);
    if (!m.is_int32(length_type)) return false;
    // In 64 bits: sizes near 4 GiB must not wrap to an empty array.
    const uint64_t wanted = (uint64_t(bytes) + 3) / 4;
    // 10 bytes round up to 3 words. A request of 0 bytes would make an empty array, and 16384
    // bytes against a length of 4096 comes to 4096 words, which saves nothing; both are refused.
    if (wanted == 0 || wanted >= m.word(*length, 3)) return false;
    IdIndex ids(scratch->ids[1]);
    ids.reset(m.bound, m.w.size());
    if (!ids.set(var_id, 1)) return false;
    for (const Inst& i : m.insts) {
        // Loading the whole array yields the old array type, which would not match the new
        // pointer.
        if (i.opcode == OpLoad && i.count >= 4 && m.word(i, 3) == var_id) return false;
        // Only the variable itself is in the set. Access chains into it may stay as they are,
        // because an element pointer's type does not depend on the array's length.
        if (names_any(m, i, ids, true)) return false;
    }
    // Fresh declarations are used instead of changing the old ones, which other code may share.
    // They sit right before the variable; the element and length types are declared earlier, since
    // its old type is built on them.
    const uint32_t count_id = m.new_id(), array_id = m.new_id(), pointer_id = m.new_id();
    Edits edits(m);
    edits.insert(var_index, {first_word(OpConstant, 4), length_type, count_id, uint32_t(wanted),
                             first_word(OpTypeArray, 4), array_id, element, count_id,
                             first_word(OpTypePointer, 4), pointer_id, Workgroup, array_id});
    edits.replacement(var_index)[1] = pointer_id;
    edits.build(m.bound, words);
    return true;
}

// Turns fragment inputs whose location bit is set in `mask` into Private variables with a fixed
// initial value. A mask of 5 picks locations 0 and 2. The variables keep their ids, so loads need
// no change. One selected input of an unsupported type fails the whole patch.
bool patch_unwritten_inputs(std::vector<uint32_t>& words, uint32_t mask) {
    ScratchLease scratch;
    Module m(words, *scratch);
    if (!m.parse()) return false;
    bool fragment = false;
    for (const Inst& i : m.insts)
        if (i.opcode == OpEntryPoint && i.count >= 3 && m.word(i, 1) == Fragment) fragment = true;
    if (!fragment) return false;
    DecorationIndex decorations;
    decorations.read(m);

    struct Target {
        size_t index;
        uint32_t component; // component type
        uint32_t type;      // the variable's pointee
        uint32_t size;      // 1 for scalars
    };
    std::vector<Target> targets;
    for (size_t k = 0; k < m.insts.size() && k < m.first_function; ++k) {
        const Inst& i = m.insts[k];
        // Exactly four words means no initializer, which leaves the fifth word free for the one
        // added later.
        if (i.opcode != OpVariable || i.count != 4 || m.word(i, 3) != Input) continue;
        uint32_t location;
        // The range test comes before the shift, as shifting a 32-bit mask by 32 or more is
        // undefined.
        if (!DecorationIndex::get(decorations.location, m.word(i, 2), location) || location >= 32 ||
            !(mask >> location & 1))
            continue;
        const uint32_t type = m.pointee(m.word(i, 1));
        const Inst* t = m.decl(type);
        if (!t) return false;
        // Starts out as a scalar, its own component type with size 1; a vector overwrites both
        // below.
        Target target{k, type, type, 1};
        if (t->opcode == OpTypeVector && t->count == 4) {
            target.component = m.word(*t, 2);
            target.size = m.word(*t, 3);
        } else if (t->opcode != OpTypeInt && t->opcode != OpTypeFloat) {
            // Arrays, matrices and structs have no initial value prepared here.
            return false;
        }
        const Inst* c = m.decl(target.component);
        if (!c || (c->opcode != OpTypeInt && c->opcode != OpTypeFloat) || m.word(*c, 2) != 32)
            return false;
        // A scalar has size 1 and passes; only vectors are held to two to four components.
        if (target.size < 2 || target.size > 4) {
            if (t->opcode == OpTypeVector) return false;
        }
        targets.push_back(target);
    }
    if (targets.empty()) return false;
    // Targets were collected in module order, so the first is the earliest and the shared
    // declarations precede them all.
    const size_t insert_at = targets.front().index;
    std::vector<uint32_t> block;
    struct Replaced {
        uint32_t pointer;      // Private pointer to the variable's type
        uint32_t init;         // initial value
        uint32_t element_type; // component type
    };
    std::unordered_map<uint32_t, Replaced> replaced;   // variable id ->
    std::unordered_map<uint32_t, uint32_t> private_of; // pointee -> Private pointer
    for (const Target& t : targets) {
        // Every type these declarations name must already be declared.
        if (m.decl_index(t.type) > insert_at || m.decl_index(t.component) > insert_at) return false;
        // `composite` is used only for vectors. For a scalar its id stays unused, which SPIR-V
        // allows as long as it is below the bound.
        const uint32_t zero = m.new_id(), one = m.new_id(), composite = m.new_id();
        block.insert(block.end(), {first_word(OpConstant, 4), t.component, zero, 0u,
                                   first_word(OpConstant, 4), t.component, one, 0x3F800000u});
        uint32_t init = zero;
        if (t.type != t.component) {
            block.push_back(first_word(OpConstantComposite, 3 + t.size));
            block.push_back(t.type);
            block.push_back(composite);
            // Component 3 exists only in four-component vectors: these get zero, zero, zero, one,
            // while shorter vectors and scalars are all zero.
            for (uint32_t c = 0; c < t.size; ++c) block.push_back(c == 3 ? one : zero);
            init = composite;
        }
        uint32_t component_pointer, pointer;
        if (!private_pointer_type(m, block, insert_at, t.component, component_pointer) ||
            !private_pointer_type(m, block, insert_at, t.type, pointer))
            return false;
        // Both pointees are registered, since a chain into a vector yields a component pointer.
        // Targets that share a type find the same pointer again through the block.
        private_of[t.component] = component_pointer;
        private_of[t.type] = pointer;
        replaced[m.word(m.insts[t.index], 2)] = {pointer, init, t.component};
    }
    Edits edits(m);
    edits.insert(insert_at, block);
    // Header word 1 is the version with the major number in bits 16 to 23 and the minor in bits 8
    // to 15, so 1.3 is 0x10300 and 1.4 is 0x10400. From 1.4 on the interface lists Private
    // variables too, and the entry point can stay as it is.
    const bool old_interface = m.w[1] <= 0x103FF;
    IdIndex ids(scratch->ids[1]); // replaced variables and chains derived from them
    ids.reset(m.bound, m.w.size());
    for (auto& [id, r] : replaced)
        if (!ids.set(id, 1)) return false;
    for (size_t k = 0; k < m.insts.size(); ++k) {
        const Inst& i = m.insts[k];
        if (i.opcode == OpVariable && i.count == 4 && replaced.count(m.word(i, 2))) {
            const Replaced& r = replaced[m.word(i, 2)];
            edits.replace_with(
                k, {first_word(OpVariable, 5), r.pointer, m.word(i, 2), Private, r.init});
        } else if ((i.opcode == OpDecorate || i.opcode == 332 /* OpDecorateId */) && i.count >= 2 &&
                   replaced.count(m.word(i, 1))) {
            // Location and interpolation decorations belong to interface variables, and a Private
            // one may not carry them. This loop meets decorations before the variables, so
            // `replaced` had to be complete beforehand.
            edits.drop(k);
        } else if (i.opcode == OpEntryPoint && old_interface && i.count >= 4) {
            // Up to SPIR-V 1.3 the interface lists only Input and Output variables.
            std::vector<uint32_t> out(m.at(i), m.at(i) + i.count);
            // The name starts at word 3, after the execution model and the function id, and ends
            // with the first word that contains a zero byte. "main" fills word 3 and has its
            // terminator in word 4, so the interface ids begin at 5.
            size_t name_end = 3;
            while (name_end < i.count) {
                const uint32_t w = m.word(i, uint32_t(name_end++));
                if ((w & 0xFF000000u) == 0 || (w & 0xFF0000u) == 0 || (w & 0xFF00u) == 0 ||
                    (w & 0xFFu) == 0)
                    break;
            }
            std::vector<uint32_t> kept(out.begin(), out.begin() + long(name_end));
            for (size_t w = name_end; w < out.size(); ++w)
                if (!replaced.count(out[w])) kept.push_back(out[w]);
            // The word count is part of the first word and has changed with the ids left out.
            kept[0] = first_word(OpEntryPoint, uint32_t(kept.size()));
            edits.replace_with(k, kept.data(), kept.size());
        } else if (is_access_chain(i.opcode) && i.count >= 4 && ids.count(m.word(i, 3))) {
            uint32_t storage = 0;
            const uint32_t pointee = m.pointee(m.word(i, 1), &storage);
            // The chain's result type must be the Private pointer to the same pointee. A pointee
            // other than a replaced variable's type or its component has none prepared, and the
            // patch gives up.
            auto p = private_of.find(pointee);
            if (p == private_of.end()) return false;
            edits.replacement(k)[1] = p->second;
            if (!ids.set(m.word(i, 2), 1)) return false;
        } else if (names_any(m, i, ids, true)) {
            // Extended instructions count here, unlike in the vertex patch: interpolation
            // functions accept only Input pointers, so a replaced variable must not reach them.
            return false;
        }
    }
    edits.build(m.bound, words);
    return true;
}

// Finds dynamic indexes into Uniform blocks of descriptor set 0 and, when `rewrite` is set, limits
// them to 4095. `mask_out` receives the bindings concerned even if nothing is rewritten; the
// result is true only when the words changed.
bool clamp_uniform_indices(std::vector<uint32_t>& words, uint64_t* mask_out, bool rewrite) {
    // Set first, so that each early return reports no bindings.
    if (mask_out) *mask_out = 0;
    ScratchLease scratch;
    Module m(words, *scratch);
    if (!m.parse()) return false;
    uint32_t glsl = 0;
    for (const Inst& i : m.insts) {
        if (i.opcode == OpFunction) break;
        // The 13 bytes include the terminator, so a longer name with the same beginning does not
        // match. The minimum keeps the comparison inside a short instruction.
        if (i.opcode == OpExtInstImport && i.count >= 3 &&
            std::string_view(reinterpret_cast<const char*>(m.at(i) + 2),
                             std::min<size_t>(13, (i.count - 2) * 4)) ==
                std::string_view("GLSL.std.450\0", 13))
            glsl = m.word(i, 1);
    }
    // The clamp is an instruction of this set; without the import it cannot be expressed.
    if (!glsl) return false;
    DecorationIndex decorations;
    decorations.read(m);
    IdIndex uniform_vars(scratch->ids[1]), constants(scratch->ids[2]);
    uniform_vars.reset(m.bound, m.w.size());
    constants.reset(m.bound, m.w.size());
    std::unordered_map<uint32_t, uint32_t> clamp_constant; // int32 type -> its 4095
    std::vector<uint32_t> int_types;
    // Result id to type id for values made inside functions. The clamp instruction needs the
    // index's own integer type as its result type.
    IdIndex result_type(scratch->ids[3]);
    result_type.reset(m.bound, m.w.size());
    for (size_t k = 0; k < m.insts.size(); ++k) {
        const Inst& i = m.insts[k];
        const uint32_t op = i.opcode;
        if (k < m.first_function) {
            if (op == OpVariable && i.count >= 4 && m.word(i, 3) == Uniform)
                uniform_vars.set(m.word(i, 2), 1);
            else if (op == OpTypeInt && i.count >= 4 && m.word(i, 2) == 32)
                int_types.push_back(m.word(i, 1));
        } else if (op != OpFunction && op != OpStore && op != OpDecorate &&
                   !(op >= OpLoopMerge && op <= OpLifetimeStart) && i.count >= 3) {
            result_type.set(m.word(i, 2), m.word(i, 1));
        }
        if (op == OpConstant && i.count >= 4) {
            constants.set(m.word(i, 2), 1);
            // An existing 4095 is reused, one per integer type, since signed and unsigned
            // constants are different ids.
            if (m.word(i, 3) == 4095 && m.is_int32(m.word(i, 1)))
                clamp_constant.emplace(m.word(i, 1), m.word(i, 2));
        }
    }
    std::vector<uint32_t>& candidates = scratch->list;
    candidates.clear();
    uint64_t mask = 0;
    // 0 is not a valid id, so the first base is looked up; 64 stands for "no usable binding" and
    // fails the range test below.
    uint32_t last_base = 0, last_binding = 64;
    // Without a function the start is SIZE_MAX and the loop does not run, so there are no
    // candidates and the insertion at `first_function` below is not reached.
    for (size_t k = m.first_function; k < m.insts.size(); ++k) {
        const Inst& i = m.insts[k];
        // Six words mean a base in word 3 and at least two indexes. Word 4 picks the member and
        // word 5 the element within it, which is the index examined.
        if (!is_access_chain(i.opcode) || i.count < 6) continue;
        const uint32_t base = m.word(i, 3), index = m.word(i, 5);
        // A constant index is known when the shader is compiled and needs no clamp.
        if (!uniform_vars.count(base) || constants.count(index)) continue;
        // The same block is usually indexed many times in a row.
        if (base != last_base) {
            last_base = base;
            // A variable without a set decoration counts as set 0, since `get` leaves the default
            // in place. Blocks in other sets keep binding 64 and are skipped.
            uint32_t set = 0;
            DecorationIndex::get(decorations.set, base, set);
            last_binding = 64;
            if (set == 0 && !DecorationIndex::get(decorations.binding, base, last_binding))
                last_binding = 64;
        }
        const uint32_t binding = last_binding;
        if (binding > 63) continue;
        const uint32_t type = result_type.get(index);
        // The clamp works on 32-bit integers, so indexes of another or unknown type are left
        // alone.
        if (type == IdIndex::kNone || !m.is_int32(type)) continue;
        mask |= 1ull << binding;
        candidates.push_back(uint32_t(k));
    }
    if (mask_out) *mask_out = mask;
    if (candidates.empty() || !rewrite) return false;
    Edits edits(m);
    std::vector<uint32_t> block;
    // Adds the constant for each 32-bit integer type lacking one, so the lookup per candidate
    // below finds an entry.
    for (uint32_t type : int_types) {
        if (clamp_constant.count(type)) continue;
        const uint32_t id = m.new_id();
        block.insert(block.end(), {first_word(OpConstant, 4), type, id, 4095u});
        clamp_constant[type] = id;
    }
    // Directly before the first function all types are declared and the constants are visible to
    // all bodies.
    if (!block.empty()) edits.insert(m.first_function, block);
    uint32_t last_type = 0, last_constant = 0; // the indices share one or two types
    for (const uint32_t k : candidates) {
        const Inst& i = m.insts[k];
        const uint32_t index = m.word(i, 5), type = result_type.get(index);
        if (type != last_type || !last_constant) {
            last_type = type;
            last_constant = clamp_constant[type];
        }
        // `OpAccessChain %t %ubo %m %i` gets `%n = UMin %i %c4095` in front and then uses %n
        // instead of %i. The minimum is unsigned, so 5000 becomes 4095 and so does a signed -1,
        // whose bits read as 0xFFFFFFFF. Small indexes pass unchanged.
        const uint32_t clamped = m.new_id();
        edits.insert(k, {first_word(OpExtInst, 7), type, clamped, glsl, 38u /* UMin */, index,
                         last_constant});
        edits.replacement(k)[5] = clamped;
    }
    edits.build(m.bound, words);
    return true;
}

// Returns a bit for each binding from 0 to 63 that a store, memory copy or atomic may write.
// Descriptor sets are not told apart, so equal binding numbers share a bit. A module that does not
// parse gives 0.
uint64_t spirv_written_binding_mask(const uint32_t* data, size_t count) {
    ScratchLease scratch;
    Module m({data, count}, *scratch);
    if (!m.parse()) return 0;
    IdIndex root(scratch->ids[1]);
    root.reset(m.bound, m.w.size());
    std::unordered_map<uint32_t, uint32_t> binding;
    for (const Inst& i : m.insts) {
        if (i.opcode == OpVariable && i.count >= 3) {
            // A variable is its own root; chains inherit it below, so a chain built on another
            // chain still leads back to the variable.
            root.set(m.word(i, 2), m.word(i, 2));
        } else if (i.opcode >= OpAccessChain && i.opcode <= OpPtrAccessChain && i.count >= 4) {
            const uint32_t r = root.get(m.word(i, 3));
            // A chain on an untracked base, such as a function parameter, stays without a root and
            // is dealt with in `mark`.
            if (r != IdIndex::kNone) root.set(m.word(i, 2), r);
        } else if (i.opcode == OpDecorate && i.count >= 4 && m.word(i, 2) == Binding) {
            binding[m.word(i, 1)] = m.word(i, 3);
        }
    }
    uint64_t mask = 0;
    auto mark = [&](uint32_t pointer) {
        const uint32_t r = root.get(pointer);
        if (r == IdIndex::kNone) {
            // The pointer could lead anywhere, so all bindings count as written.
            mask = ~0ull;
            return;
        }
        auto b = binding.find(r);
        // Local variables and outputs have no binding and add nothing, and neither do bindings the
        // 64-bit mask cannot hold.
        if (b != binding.end() && b->second <= 63) mask |= 1ull << b->second;
    };
    for (const Inst& i : m.insts) {
        const uint32_t op = i.opcode;
        // These have no result, so the pointer is word 1. The atomics below return a value, and
        // their type and result id push the pointer to word 3.
        if ((op == OpStore || op == OpCopyMemory || op == OpAtomicStore) && i.count >= 3)
            mark(m.word(i, 1));
        else if (((op >= OpAtomicExchange && op <= OpAtomicXor) || op == OpAtomicFMinEXT ||
                  op == OpAtomicFMaxEXT || op == OpAtomicFAddEXT) &&
                 i.count >= 4)
            mark(m.word(i, 3));
    }
    return mask;
}

// Before each return of the vertex entry point, replaces the position's z with (z + w) / 2, which
// maps clip depth from -w..w to 0..w. With w = 2, a z of -2 becomes 0, 0 becomes 1 and 2 stays 2.
bool patch_clip_z(std::vector<uint32_t>& words) {
    ScratchLease scratch;
    Module m(words, *scratch);
    if (!m.parse() || m.first_function == SIZE_MAX) return false;
    uint32_t entry = 0;
    for (const Inst& i : m.insts)
        if (i.opcode == OpEntryPoint && i.count >= 3 && m.word(i, 1) == Vertex) {
            entry = m.word(i, 2);
            break;
        }
    if (!entry) return false;
    uint32_t f32 = 0;
    for (const Inst& i : m.insts)
        if (i.opcode == OpTypeFloat && i.count >= 3 && m.word(i, 2) == 32) {
            f32 = m.word(i, 1);
            break;
        }
    if (!f32) return false;
    const uint32_t vec4 = m.find_type(OpTypeVector, {f32, 4});
    if (!vec4) return false;
    DecorationIndex decorations;
    decorations.read(m);
    uint32_t position = 0;
    bool member = false;
    uint32_t member_index = 0;
    // Position is either a decorated variable of its own or a decorated member of an output
    // struct; the first match ends the search.
    for (size_t k = 0; k < m.first_function && !position; ++k) {
        const Inst& i = m.insts[k];
        if (i.opcode != OpVariable || i.count < 4 || m.word(i, 3) != Output) continue;
        const uint32_t id = m.word(i, 2), pointee = m.pointee(m.word(i, 1));
        uint32_t builtin;
        if (DecorationIndex::get(decorations.builtin, id, builtin) && builtin == BuiltInPosition &&
            pointee == vec4) {
            position = id;
        } else if (m.is_type(pointee, OpTypeStruct) &&
                   DecorationIndex::get(decorations.position_member, pointee, member_index)) {
            const Inst& s = *m.decl(pointee);
            // Member 0 of a struct is word 2, hence the offset. The sum is made in 64 bits, so a
            // huge member number cannot wrap around and pass the test.
            if (uint64_t(member_index) + 2 < s.count && m.word(s, member_index + 2) == vec4) {
                position = id;
                member = true;
            }
        }
    }
    if (!position) return false;
    // The entry function's returns.
    std::vector<size_t> returns;
    bool inside = false;
    for (size_t k = m.first_function; k < m.insts.size(); ++k) {
        const Inst& i = m.insts[k];
        // Returns of helper functions are skipped: the position may still change after them, and a
        // second remap would halve the depth again.
        if (i.opcode == OpFunction)
            inside = i.count >= 3 && m.word(i, 2) == entry;
        else if (i.opcode == OpFunctionEnd)
            inside = false;
        else if (inside && i.opcode == OpReturn)
            returns.push_back(k);
    }
    if (returns.empty()) return false;
    std::vector<uint32_t> block;
    // All global declarations lie before this point, so a type that exists is usable and
    // `find_or_add_type` does not fail over order here.
    const size_t at = m.first_function;
    uint32_t output_vec4, uint_type = 0, member_constant = 0;
    if (!find_or_add_type(m, block, at, OpTypePointer, {Output, vec4}, output_vec4)) return false;
    if (member) {
        if (!find_or_add_type(m, block, at, OpTypeInt, {32, 0}, uint_type)) return false;
        // Struct members must be picked by a constant id, not a literal. If the integer type was
        // only just added to the block, no constant of it exists and a new one follows it.
        member_constant = m.find_constant(uint_type, member_index);
        if (!member_constant) {
            member_constant = m.new_id();
            block.insert(block.end(),
                         {first_word(OpConstant, 4), uint_type, member_constant, member_index});
        }
    }
    const uint32_t half = m.new_id();
    block.insert(block.end(), {first_word(OpConstant, 4), f32, half, 0x3F000000u});
    Edits edits(m);
    edits.insert(at, block);
    // Each return gets its own copy of the code with fresh ids, as an id may be defined only once;
    // the types and constants are shared.
    for (size_t k : returns) {
        std::vector<uint32_t> code;
        uint32_t pointer = position;
        if (member) {
            // The remap needs a pointer to the vec4 itself, so the member is reached through a
            // chain made in the same block as its uses.
            pointer = m.new_id();
            code.insert(code.end(), {first_word(OpAccessChain, 5), output_vec4, pointer, position,
                                     member_constant});
        }
        const uint32_t v = m.new_id(), z = m.new_id(), w = m.new_id(), sum = m.new_id(),
                       product = m.new_id(), result = m.new_id();
        // Loads the vector, extracts z (component 2) and w (component 3), adds them, multiplies by
        // half, puts the result back at component 2 and stores the whole vector. x, y and w pass
        // through unchanged.
        code.insert(code.end(), {first_word(OpLoad, 4),
                                 vec4,
                                 v,
                                 pointer,
                                 first_word(OpCompositeExtract, 5),
                                 f32,
                                 z,
                                 v,
                                 2u,
                                 first_word(OpCompositeExtract, 5),
                                 f32,
                                 w,
                                 v,
                                 3u,
                                 first_word(OpFAdd, 5),
                                 f32,
                                 sum,
                                 z,
                                 w,
                                 first_word(OpFMul, 5),
                                 f32,
                                 product,
                                 sum,
                                 half,
                                 first_word(OpCompositeInsert, 6),
                                 vec4,
                                 result,
                                 product,
                                 v,
                                 2u,
                                 first_word(OpStore, 3),
                                 pointer,
                                 result});
        // Goes before the OpReturn, which has to remain the last instruction of its block; by then
        // the shader's own writes to the position are done.
        edits.insert(k, code);
    }
    edits.build(m.bound, words);
    return true;
}

} // namespace nx::nvn
