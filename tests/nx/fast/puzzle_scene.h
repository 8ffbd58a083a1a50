// A puzzle stage in guest memory for the registry's tests, benchmark and
// probe: the game's globals at their fixed addresses, puzzle objects with
// their models, sub-objects, palette headers and transforms in an arena, the
// engine's palette buffer, and the game's skinning-packet and palette-writer
// functions as guest fixtures calling the hooks where the game's do.
#pragma once

#include "nx/fast/puzzle_objects.h"

#include <atomic>
#include <cstdint>

namespace nx::test {

struct PuzzleObject {
    uint64_t object, model, sub_object, header, transform;
    uint64_t palette[3]; // guest address of each slot's palette
};

class PuzzleScene {
public:
    // Commits the globals; the arena is `arena_bytes` of fresh pages.
    explicit PuzzleScene(uint64_t arena_bytes = 48u << 20);
    ~PuzzleScene();
    PuzzleScene(const PuzzleScene&) = delete;
    PuzzleScene& operator=(const PuzzleScene&) = delete;
    bool ok() const { return ok_; }

    // An object of the kind and variant with the game's model name for it,
    // ended by `name_end`; a model shared with `share` when given (its
    // object then owns the same slots). One thread at a time.
    PuzzleObject make(uint32_t kind, uint32_t variant, char name_end = 0,
                      const PuzzleObject* share = nullptr);
    uint64_t allocate(uint64_t bytes);

    void set_flag(bool on);
    // The kind-1 game state: the save value (at the alternate offset when
    // `alternate`) and the game-state word.
    void set_kind_one_state(uint16_t save_value, uint32_t state_word, bool alternate = false);

    // The game's palette writer for the object's slot: writes `count`
    // matrices and calls the palette fan-out.
    void write_palette(const PuzzleObject& o, uint32_t slot, uint32_t count = 15);
    // A skinning packet of the object's slot.
    uint64_t packet(const PuzzleObject& o, uint32_t slot, uint32_t count, uint64_t size);
    // The game's skinning-packet handler on the packet: capture, the
    // dispatch's palette binding on `command_buffer` (none when 0), clear.
    // `bind_offset` moves the bound address away from the palette.
    void run_skinning_packet(uint64_t packet, uint64_t command_buffer, int64_t bind_offset = 0);
    uint64_t palette_address(const PuzzleObject& o, uint32_t slot) const;

private:
    bool ok_ = false;
    uint8_t* arena_ = nullptr;
    uint64_t arena_size_ = 0;
    std::atomic<uint64_t> used_{0};
    uint64_t palette_base_ = 0, palette_used_ = 0;
    void* globals_ = nullptr;
    void* flags_ = nullptr;
};

// The presentation flag and pacing word the registry sees.
void set_high_rate(bool on);
void set_pacing(uint32_t tick, bool fast_frame);

} // namespace nx::test
