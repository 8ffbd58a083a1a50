// The memo's two steps in the dispatch replay: before a recognised morph,
// whether its input is a memoised output; after any dispatch, the storage its
// program wrote, and the output when memoisable.
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/shader/shader_reflection.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/skin_output_memo.h"
#include "nx/skin/skin_programs.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn::replay {

namespace {

constexpr uint64_t kMostOutputBytes = 0x1000000; // 16 MiB

// The program as the memo sees it, by key alone: the digest decides whether
// the CPU may run it, not whether its output is what it claims to be.
struct MemoProgram {
    bool known = false;
    bool skin = false;
    uint32_t element = 0;     // bytes per output element
    uint32_t output_slot = 0; // storage slot of the output
    uint32_t input_slot = 0;  // morphs: the range the memo is asked about
    uint32_t input_element = 0;
};

MemoProgram classify(const ShaderRecord* program) {
    MemoProgram p;
    if (!program || program->key.size() != 16) return p;
    for (const RecognisedSkinProgram& s : recognised_skin_programs())
        if (program->key == s.key) {
            p.known = p.skin = true;
            p.element = s.tangents ? 48 : 32;
            p.output_slot = 2;
            return p;
        }
    for (const RecognisedMorphProgram& m : recognised_morph_programs())
        if (program->key == m.key) {
            p.known = true;
            p.element = m.destination_stride;
            p.output_slot = m.mode == 1 ? 2 : 1;
            // A separate base is read in 16-byte elements; in place, the
            // destination is the input.
            p.input_slot = m.mode == 1 ? 0 : 1;
            p.input_element = m.mode == 1 ? 16 : m.destination_stride;
            return p;
        }
    return p;
}

const ShaderRecord* bound_program() {
    const SkinDispatchHooks& h = skin_dispatch_hooks();
    return h.compute_program ? h.compute_program() : nullptr;
}

uint64_t storage_address(uint32_t slot) {
    const SkinDispatchHooks& h = skin_dispatch_hooks();
    return h.compute_storage ? h.compute_storage(slot).address : 0;
}

uint32_t word_at(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

} // namespace

void query_memo_for_dispatch() {
    const ShaderRecord* program = bound_program();
    const MemoProgram p = classify(program);
    if (!p.known || p.skin) return;
    const DispatchHostBinding arguments = dispatch_uniform_host(0);
    const DispatchHostBinding range = dispatch_storage_host(p.input_slot);
    if (!arguments.host || arguments.size < 4 || !range.host) return;
    // A shadow the GPU may write holds an element count nobody can read yet.
    const uint8_t* word = settled_range_bytes(arguments.host, 4);
    if (!word) return;
    const uint64_t e = word_at(word);
    const uint64_t bytes = e * p.input_element;
    if (bytes > std::min(range.size, kMostOutputBytes)) return;
    const uint64_t start = reinterpret_cast<uintptr_t>(range.host);
    if (e == 0 || start + bytes < start) return;
    SkinDispatchMarks& marks = skin_dispatch_marks();
    marks.memo_hit = find_memo_output(range.host, e, p.input_element);
    if (!marks.memo_hit) compact_skin_output_memo();
}

void note_memo_dispatch_outputs(const ShaderRecord* program, uint32_t x, bool written_args) {
    if (!program) return;
    const MemoProgram p = classify(program);
    const DispatchHostBinding output =
        p.known ? dispatch_storage_host(p.output_slot) : DispatchHostBinding{};
    bool valid = false;
    uint64_t bytes = 0;
    if (p.known && !written_args && output.host) {
        const DispatchHostBinding arguments = dispatch_uniform_host(0);
        const uint8_t* word =
            arguments.host && arguments.size >= 4 ? cpu_readable_bytes(arguments.host, 4) : nullptr;
        if (word) {
            const uint64_t n = std::min<uint64_t>(64ull * x, word_at(word));
            bytes = n * p.element;
            valid = bytes <= std::min(output.size, kMostOutputBytes);
        }
    }
    for (const ShaderBinding& b : program->reflection.bindings) {
        if (b.set > 1 || b.role != BindingKind::storage_buffer || b.binding > 63) continue;
        if (!(program->written_mask >> b.binding & 1)) continue;
        if (b.slot < 0 || b.slot > 15) continue;
        const uint32_t slot = static_cast<uint32_t>(b.slot);
        if (!storage_address(slot)) continue;
        const DispatchHostBinding written = dispatch_storage_host(slot);
        if (!written.host) continue;
        const bool extent = p.known && slot == p.output_slot && valid;
        note_memo_range_written(written.host, extent ? bytes : written.size);
    }
    if (!valid || bytes == 0) return;
    const SkinDispatchMarks& marks = skin_dispatch_marks();
    if (!(p.skin ? marks.substitution : marks.memo_hit)) return;
    add_memo_output(output.host, bytes / p.element, p.element,
                    settled_range_bytes(output.host, bytes));
}

} // namespace nx::nvn::replay
