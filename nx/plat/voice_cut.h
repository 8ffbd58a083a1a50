// The tutorial voice-over cut: seven tutorial messages come with a spoken line
// that names a console button. When the player's binding makes that name
// wrong, the name is cut out of the decoded samples while the game's own
// audio decoder runs, with short fades on both sides.
#pragma once

#include "nx/plat/tutorial.h"

#include <cstdint>
#include <span>

namespace nx::plat {

// One range of a voice file to cut: the action whose button is spoken, the
// spoken name and where it lies, in ms from the start of the file.
struct VoiceCutRange {
    uint32_t action;
    const char* spoken;
    uint32_t start_ms;
    uint32_t end_ms;
};

// A known voice file, recognised by the FNV-1a 64 of its first 96 bytes.
struct VoiceCutRecord {
    uint32_t family;
    uint64_t digest;
    VoiceCutRange range1;
    bool has_range2;
    VoiceCutRange range2;
};

// The game's seven voice files.
std::span<const VoiceCutRecord> game_voice_cut_records();

inline constexpr uint32_t kVoiceCutSlots = 64;
inline constexpr uint32_t kVoiceCutMaxRecords = 16;
// 48 samples per ms; range bounds fall on 128-sample block edges.
constexpr uint32_t voice_cut_sample_of(uint32_t ms) {
    return (ms * 48 + 64) / 128 * 128;
}

// Sets the cut flags of the given family's voice files from the bindings a
// rebuilt message was made from.
void arm_voice_cut(int family, const TutorialBindings& bindings);

// At the entry of the guest decoder's feed (0x70003b9100, with its X0, X1,
// W2, X3, W4): the bytes it is given, in two pieces, the second following
// the first. A recognised voice file with flags set takes a stream slot; any
// HCA header ends the previous stream on the handle.
void voice_cut_note_stream(uint64_t handle, const uint8_t* first, int32_t first_length,
                           const uint8_t* second, int32_t second_length);

// After each decoded block of the same guest function: rewrites the first
// channel of a cut stream and returns the block's new sample count.
uint32_t voice_cut_process(uint64_t handle, float* const* channels, uint32_t count);

// FNV-1a 64 (prime 0x100000001B3) from `basis`.
uint64_t fnv1a64(const uint8_t* bytes, size_t size, uint64_t basis = 0xCBF29CE484222325ull);

// For tests: the records in use (the game's by default; an empty span
// restores them), cleared flags and slots, and what the state holds.
void set_voice_cut_records(std::span<const VoiceCutRecord> records);
void reset_voice_cut();
uint32_t voice_cut_flags(uint32_t record);
uint32_t voice_cut_active_streams();
// The record index the stream on `handle` cuts, or -1 without a slot.
int voice_cut_stream_record(uint64_t handle);

} // namespace nx::plat
