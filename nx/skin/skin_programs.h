// The game's skinning and morph programs, recognised by their shader key,
// their 64 x 1 x 1 local size and a digest of their SPIR-V words, and the
// binding layout a CPU dispatch of one of them relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

// FNV-1a 64 over the words, each zero-extended to 64 bits before the XOR.
uint64_t spirv_word_digest(const uint32_t* words, size_t count);

// The last program object examined and what it was found to be: the same
// object again is checked by key and local size alone, without a digest.
struct ProgramMemo {
    const ShaderRecord* program = nullptr;
    bool verdict = false;
};

struct RecognisedSkinProgram {
    const char* key; // 16 lower-case hexadecimal characters
    uint64_t digest;
    bool tangents;          // 80-byte source, 48-byte destination; else 64 and 32
    const char* nan_switch; // which canonical-NaN acceptance applies
    ProgramMemo memo;
};

struct RecognisedMorphProgram {
    const char* key;
    uint64_t digest;
    uint32_t destination_stride; // bytes per element
    uint32_t mode;               // 0 in place, 1 from a separate base
    ProgramMemo memo;
};

// Key, local size and digest, the memo answering for the object it holds.
bool match_recognised_program(const ShaderRecord* program, const char* key, uint64_t digest,
                              ProgramMemo& memo);

// The skin and morph programs in the order they are tried: the game's, unless a test
// put its own in their place (an empty span restores the game's).
std::span<RecognisedSkinProgram> recognised_skin_programs();
std::span<RecognisedMorphProgram> recognised_morph_programs();
void set_recognised_skin_programs_for_testing(std::span<RecognisedSkinProgram> programs);
void set_recognised_morph_programs_for_testing(std::span<RecognisedMorphProgram> programs);

// Set 0 binding 4 the uniform block of slot 0; set 1 bindings 0 and 1 the
// storage buffers of slots a and b; set 1 binding c the storage buffer of
// slot c, which the program writes.
bool program_storage_layout_matches(const ShaderRecord* program, uint32_t a, uint32_t b,
                                    uint32_t c);

} // namespace nx::nvn::replay
