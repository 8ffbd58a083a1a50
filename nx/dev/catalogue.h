// The destinations a developer launch can start: story floors, rooms,
// landings and earned checkpoints, the optional modes' stages, the arcade
// floors, movies and authored events, each named by its destination id. The
// table is fixed at build time (nx/dev/destinations.tsv); its order is the
// order the pickers show.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::dev {

enum class DestinationKind : int32_t {
    DirectPuzzle = 1,
    Room = 2,
    EarnedLanding = 3,
    Cinematic = 4,
    EarnedCheckpoint = 5,
    ZikkarStage = 6,
    VasternumStage = 7,
    KelderixFloor = 8,
    MovieOrEvent = 9,
};

// DestinationFlags.
inline constexpr uint32_t kStartable = 1u << 0;
inline constexpr uint32_t kStandingOverride = 1u << 1;
inline constexpr uint32_t kDifficultyOverride = 1u << 2;
inline constexpr uint32_t kReportIdentity = 1u << 4; // the puzzle entry is told the id

// What a destination offers to anyone who lists it: everything but where its
// checkpoint comes from.
struct DestinationRecord {
    int32_t version; // 1
    int32_t destination_id;
    int32_t kind; // DestinationKind
    uint32_t flags;
    int32_t checkpoint_slot; // 0..19, -1 none
    int32_t day;
    int32_t stage;
    int32_t floor;
    int32_t reserved[2];   // -1
    char title[128];       // UTF-8
    char description[256]; // UTF-8
};
static_assert(sizeof(DestinationRecord) == 424);
static_assert(offsetof(DestinationRecord, checkpoint_slot) == 16);
static_assert(offsetof(DestinationRecord, title) == 40);
static_assert(offsetof(DestinationRecord, description) == 168);

// One line of the catalogue. The references are null when there is none.
struct CatalogueRow {
    int32_t destination_id;
    int32_t kind;
    uint32_t flags;
    int32_t checkpoint_slot;
    int32_t day;
    int32_t stage;
    int32_t floor;
    const char* title;
    const char* description;
    const char* authoring_source;  // informational: never read at run time
    const char* checkpoint_entry;  // its name in dev-checkpoints.pak
    const char* checkpoint_digest; // SHA-256 of the entry, 64 upper-case hex digits
};

size_t destination_count();
// Copies the public part of row `index`; false (nothing written) for an index
// past the end or a null out.
bool copy_destination(size_t index, DestinationRecord* out);
// The kind (1..9) of the first row with that id; 0 when there is none.
int32_t destination_kind_of(uint32_t id);
// The first row with that id, with its references; false when there is none.
bool find_destination(uint32_t id, CatalogueRow* out);

// Test seams. The first puts `rows` in place of the built-in table (null:
// the built-in table again); the rows must outlive their use. The second
// gives the row of `id` these references instead of its own until it is
// called again (a null id: none).
void replace_catalogue_for_test(const CatalogueRow* rows, size_t count);
void override_references_for_test(uint32_t id, const char* authoring_source,
                                  const char* checkpoint_entry, const char* checkpoint_digest);

} // namespace nx::dev
