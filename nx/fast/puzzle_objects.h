// The game's live puzzle objects, the last palette each animated one wrote,
// and the per-thread capture that tells the palette binding of a skinning
// dispatch which object it belongs to. Fed by hooks the translator placed in
// the game's object, palette and skinning-packet code; read by the storage
// binds while they record the dispatch's palette binding. Nothing here
// changes what the game draws: a failed check leaves the capture empty and
// the binding is recorded plainly.
#pragma once

#include "nx/nvn/cmd/puzzle_draw_record.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nx::fast {

using nvn::PuzzleDrawRecord;
using nvn::PuzzlePaletteBlock;

// Guest addresses of this game.
inline constexpr uint64_t kPuzzleSkinningHandler = 0x70002fb6b0; // the skinning packet's handler
inline constexpr uint64_t kPuzzlePaletteWriter = 0x7000328dc0;
inline constexpr uint64_t kAnimatedPuzzleType = 0x7000ac0c40;
inline constexpr uint64_t kEngineSingletonPointer = 0x7000cc9498;
inline constexpr uint64_t kSaveBufferPointer = 0x7000cc9f60;
inline constexpr uint64_t kGameStatePointer = 0x7000cca5d8;
inline constexpr uint64_t kPuzzleGameFlagByte = 0x7000d06360;

inline constexpr size_t kMaxPuzzleObjects = 2048;
inline constexpr size_t kMaxPaletteCaptures = 6144;

struct PuzzleObjectRecord {
    uint64_t object;
    uint64_t check_word;
    uint64_t sequence;
    uint64_t model;
    uint64_t sub_object;
    uint64_t palette_header;
    uint64_t transform_object;
    uint32_t kind, variant, object_class;

    // The record still describes its object as it is now in guest memory.
    bool still_valid() const;
    // Counted in the active count: the animated objects the background
    // instances smooth.
    bool counts_active() const { return object_class == 9 || (object_class == 12 && kind == 1); }
    uint64_t slot(uint32_t index) const { return palette_header + 8 + 8 * uint64_t{index}; }
};

// A stored palette capture is the block a draw hands the binds, bar the
// draw's palette address in its record: one copy serves the draw.
using PaletteCapture = PuzzlePaletteBlock;

// The class the registry gives the object (0: not one it keeps).
uint32_t classify_puzzle_object(uint64_t object, uint64_t model);
// The model's file name is the one the game uses for (kind, variant).
bool puzzle_model_name_matches(uint64_t model, uint32_t kind, uint32_t variant);

// What the registry holds and whether its tables agree with each other:
// every slot names only registered owners of that slot, the active count is
// the counted records, each stored capture's slot has one owner (the
// capture's object), and the tables are within their bounds.
struct PuzzleRegistryCheck {
    size_t objects, slots, removed, captures;
    uint32_t active;
    bool consistent;
};

class PuzzleObjectRegistry {
public:
    PuzzleObjectRegistry();

    void register_object(uint64_t object);
    void reregister_object(uint64_t object);
    void unregister_object(uint64_t object);
    void palette_written(uint64_t sub_object, uint32_t slot_index, uint64_t palette_address,
                         uint32_t count);
    // Fills the thread's record (a rigid draw) or block (an animated one,
    // whose record is the block's) from the packet; false leaves them as
    // they were.
    bool capture_draw(uint64_t packet, uint64_t palette_address, PuzzleDrawRecord& record,
                      PuzzlePaletteBlock& block);
    bool record_current(const PuzzleDrawRecord& record);
    bool describe_rigid_draw(uint64_t object, uint32_t index, uint64_t matrix_address,
                             PuzzleDrawRecord& out);
    uint32_t active() const { return active_.load(std::memory_order_relaxed); }

    PuzzleRegistryCheck check();
    // Empties every table and restarts the numbers (tests and the probe).
    void reset();

private:
    template <typename Read>
    bool capture_locked(const Read& read, uint64_t packet, uint64_t palette_address,
                        PuzzleDrawRecord& record, PuzzlePaletteBlock& block);
    bool unregister_locked(uint64_t object);
    void register_locked(uint64_t object);
    void add_slot_owner(uint64_t slot, uint64_t object);
    void erase_capture(uint64_t slot);
    void erase_overlapping(uint64_t start, uint64_t length);
    const PuzzleObjectRecord* sole_owner(uint64_t slot) const;
    bool drop_if_flagged(const PuzzleObjectRecord& record);
    uint64_t next_sequence();
    uint64_t next_capture_number();

    std::mutex mutex_; // plain: operations that unregister inside another do not retake it
    std::unordered_map<uint64_t, PuzzleObjectRecord> objects_;
    std::unordered_map<uint64_t, std::vector<uint64_t>> slots_;
    std::unordered_set<uint64_t> removed_;
    // A stored capture with its slot's one owner, whose record stays put
    // until it is erased (the table's nodes do not move), and whose erasure
    // erases the capture first.
    struct StoredCapture {
        PaletteCapture block;
        const PuzzleObjectRecord* owner;
    };
    std::map<uint64_t, StoredCapture> captures_;
    // The stored palettes by their guest address, for the overlap erase.
    std::set<std::pair<uint64_t, uint64_t>> captures_by_palette_;
    std::atomic<uint32_t> active_{0};
    std::atomic<size_t> capture_count_{0};
    uint64_t sequence_ = 0;
    uint64_t capture_number_ = 0;
};

// The one registry of the process, made before the game starts and kept
// until the process ends: guest threads still run its hooks while the
// process exits.
PuzzleObjectRegistry& puzzle_object_registry();

// The hooks the game's translated functions call.
void puzzle_object_register(uint64_t object);
void puzzle_object_reregister(uint64_t object);
void puzzle_object_unregister(uint64_t object);
void capture_puzzle_object_draw(uint64_t packet, uint64_t palette_address);
void clear_puzzle_draw_capture();
// The palette fan-out's handler, after the game wrote count matrices for the
// sub-object's slot.
void puzzle_object_palette(uint64_t sub_object, uint32_t slot_index, uint64_t palette_address,
                           uint32_t count);

// The thread's capture, as the storage binds read it: null when not set,
// else valid until the thread's next capture or clear. A palette capture's
// record is its block's.
const PuzzleDrawRecord* read_puzzle_draw_record();
const PuzzlePaletteBlock* read_puzzle_draw_matrices();

// For the background instances.
int puzzle_objects_active();
bool puzzle_record_current(const PuzzleDrawRecord& record);
int describe_puzzle_rigid_draw(uint64_t object, uint32_t matrix_index, uint64_t matrix_address,
                               PuzzleDrawRecord* out);

} // namespace nx::fast
