// The puzzle draw capture as it crosses the layers: the fast paths fill it
// when the game's skinning packet runs, the storage binds record it beside
// the palette binding, and the replay takes it back out of the payload. One
// layout for all three, so a field read at record time is the field the
// replay reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

struct PuzzleDrawRecord {
    uint64_t set; // 1 when filled
    uint64_t object;
    uint64_t check_word; // the object's u32 at +372
    uint64_t sequence;   // the object's registration, never 0
    uint64_t model;
    uint64_t sub_object;
    uint64_t palette_header;
    uint64_t slot;            // the palette slot's guest address
    uint64_t slot_value;      // the offset read from the slot
    uint64_t palette_address; // of the draw; 0 in a stored capture
    uint64_t transform_object;
    uint64_t pacing_word; // when the record was made
    uint32_t kind, variant;
    uint32_t extra[2];
    float matrix[16];
};
static_assert(sizeof(PuzzleDrawRecord) == 176);
static_assert(offsetof(PuzzleDrawRecord, object) == 8);
static_assert(offsetof(PuzzleDrawRecord, check_word) == 16);
static_assert(offsetof(PuzzleDrawRecord, sequence) == 24);
static_assert(offsetof(PuzzleDrawRecord, model) == 32);
static_assert(offsetof(PuzzleDrawRecord, sub_object) == 40);
static_assert(offsetof(PuzzleDrawRecord, palette_header) == 48);
static_assert(offsetof(PuzzleDrawRecord, slot) == 56);
static_assert(offsetof(PuzzleDrawRecord, slot_value) == 64);
static_assert(offsetof(PuzzleDrawRecord, palette_address) == 72);
static_assert(offsetof(PuzzleDrawRecord, transform_object) == 80);
static_assert(offsetof(PuzzleDrawRecord, pacing_word) == 88);
static_assert(offsetof(PuzzleDrawRecord, kind) == 96);
static_assert(offsetof(PuzzleDrawRecord, variant) == 100);
static_assert(offsetof(PuzzleDrawRecord, extra) == 104);
static_assert(offsetof(PuzzleDrawRecord, matrix) == 112);

inline constexpr size_t kPuzzlePaletteBytes = 960; // 15 matrices

// A stored palette capture handed to a draw: its record carries the draw's
// palette address.
struct PuzzlePaletteBlock {
    PuzzleDrawRecord record;
    uint64_t capture_number;  // never 0 in a stored capture
    uint64_t palette_address; // where the palette was copied from
    uint8_t palette[kPuzzlePaletteBytes];
};
static_assert(sizeof(PuzzlePaletteBlock) == 1152);
static_assert(offsetof(PuzzlePaletteBlock, capture_number) == 176);
static_assert(offsetof(PuzzlePaletteBlock, palette_address) == 184);
static_assert(offsetof(PuzzlePaletteBlock, palette) == 192);

// The bind payloads: the record, the bind's address and size, then (for the
// palette tag) the whole block.
struct PuzzleBindWords {
    uint64_t address;
    uint64_t size;
};
inline constexpr size_t kPuzzleRecordPayloadBytes =
    sizeof(PuzzleDrawRecord) + sizeof(PuzzleBindWords); // 192
inline constexpr size_t kPuzzlePalettePayloadBytes =
    kPuzzleRecordPayloadBytes + sizeof(PuzzlePaletteBlock); // 1,344
static_assert(kPuzzleRecordPayloadBytes == 192 && kPuzzlePalettePayloadBytes == 1344);

// Kind 1 objects carry their class in the variant.
constexpr bool puzzle_kind_is(const PuzzleDrawRecord& r, uint32_t a, uint32_t b) {
    return r.kind == a || r.kind == b || (r.kind == 1 && (r.variant == a || r.variant == b));
}

} // namespace nx::nvn
