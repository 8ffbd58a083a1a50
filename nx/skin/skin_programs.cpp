/*
 * Holds the table of skin and morph programs and decides whether a shader record is one of them. A
 * caller walks a table through its span and passes an entry's key, digest and memo to the matcher,
 * which tries the cheap checks first and hashes the words last. The layout check is a separate
 * question about bindings, asked of the record's reflection. Entries are mutable because each
 * carries its own memo.
 */
#include "nx/skin/skin_programs.h"

#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/shader/shader_reflection.h"

namespace nx::nvn::replay {

namespace {

// Replay thread only, like the memos in them.
RecognisedSkinProgram game_skin_programs[] = {
    {"01c7cddd0aab2b5c", 0x1b818c23fea4dab9ull, true, "NX_CPU_SKIN_NAN_TANGENTS", {}},
    {"eb49fe48c6f84ebf", 0xda83f468f5fb7ec9ull, false, "NX_CPU_SKIN_NAN_POSITIONS", {}},
};

RecognisedMorphProgram game_morph_programs[] = {
    {"9ae85fe23552c4e8", 0x5ea09c80344d0893ull, 32, 0, {}},
    {"4843060eb5a152ba", 0x9a32ed01ed2b13f7ull, 64, 0, {}},
    {"69a4a203a4c2fb60", 0x87f112eb3ab225b4ull, 32, 1, {}},
    {"70053e80370597a3", 0xf2fb1ddce4be5062ull, 64, 1, {}},
};

// Accessors hand out these spans, not the arrays, so a test can swap the whole table and an empty
// span can bring it back.
std::span<RecognisedSkinProgram> skin_programs{game_skin_programs};
std::span<RecognisedMorphProgram> morph_programs{game_morph_programs};

bool storage_from_slot(const ShaderBinding* b, uint32_t slot) {
    return b && b->role == BindingKind::storage_buffer && b->slot == static_cast<int32_t>(slot);
}

} // namespace

uint64_t spirv_word_digest(const uint32_t* words, size_t count) {
    uint64_t hash = 0xcbf29ce484222325ull;
    // One step folds in a whole 32-bit word, so the result differs from bytewise FNV-1a over the
    // same memory. No words gives the starting constant.
    for (size_t i = 0; i < count; ++i) {
        hash ^= words[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool match_recognised_program(const ShaderRecord* program, const char* key, uint64_t digest,
                              ProgramMemo& memo) {
    if (!program) return false;
    if (program->key != key) return false;
    if (program->local_size[0] != 64 || program->local_size[1] != 1 || program->local_size[2] != 1)
        return false;
    // A null program has already returned, so the null in a fresh memo cannot match here.
    if (memo.program == program) return memo.verdict;
    memo.program = program;
    memo.verdict = spirv_word_digest(program->words.data(), program->words.size()) == digest;
    return memo.verdict;
}

std::span<RecognisedSkinProgram> recognised_skin_programs() {
    return skin_programs;
}

std::span<RecognisedMorphProgram> recognised_morph_programs() {
    return morph_programs;
}

void set_recognised_morph_programs_for_testing(std::span<RecognisedMorphProgram> programs) {
    morph_programs =
        programs.empty() ? std::span<RecognisedMorphProgram>{game_morph_programs} : programs;
}

void set_recognised_skin_programs_for_testing(std::span<RecognisedSkinProgram> programs) {
    skin_programs =
        programs.empty() ? std::span<RecognisedSkinProgram>{game_skin_programs} : programs;
}

bool program_storage_layout_matches(const ShaderRecord* program, uint32_t a, uint32_t b,
                                    uint32_t c) {
    // The bound on c keeps the shift of written_mask below 64, where it is defined.
    if (!program || c > 63) return false;
    const ShaderReflection& r = program->reflection;
    const ShaderBinding* arguments = find_shader_binding(r, 0, 4);
    if (!arguments || arguments->role != BindingKind::uniform_block || arguments->slot != 0)
        return false;
    return storage_from_slot(find_shader_binding(r, 1, 0), a) &&
           storage_from_slot(find_shader_binding(r, 1, 1), b) &&
           storage_from_slot(find_shader_binding(r, 1, c), c) && (program->written_mask >> c & 1);
}

} // namespace nx::nvn::replay
