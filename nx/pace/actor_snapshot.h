// Recognition of the two smoothed characters: the chain of guest objects
// from where the game keeps the character down to its model, bones and
// transform node, captured by value. A capture reads the whole chain twice
// and refuses unless both passes agree, so a chain that another guest thread
// rewrites while it is read is never taken for either its old or new shape.
#pragma once

#include "nx/core/pacing_word.h"

#include <cstdint>

namespace nx::pace {

struct ActorSnapshot {
    // Player 1: the player-table pointer first, the rest 0. Companion: the
    // five links down to its list head.
    uint64_t chain[5];
    uint64_t list_entry; // companion: the list entry that holds the actor
    uint64_t actor;
    uint64_t actor_object; // companion: the object at actor +24
    uint64_t model;
    uint64_t model_class;
    uint64_t parent;
    uint64_t bone_table;
    uint64_t node;
    int32_t kind[4];
    uint32_t bone_count;

    bool operator==(const ActorSnapshot&) const = default;
};

// Guest addresses and offsets the recognition follows.
namespace actor_layout {
inline constexpr uint64_t kPlayerTable = 0x7000ccadf0;
inline constexpr uint64_t kCompanionListRoot = 0x7000ccac90;
inline constexpr uint64_t kPauseWord = 0x7000d06360;
inline constexpr uint64_t kPlayerClass = 0x7000abff90;
inline constexpr uint64_t kCompanionClass = 0x7000ac5800;
inline constexpr uint64_t kModelClass = 0x70009f5a10;
inline constexpr uint64_t kActorModel = 32;
inline constexpr uint64_t kActorObject = 24;
inline constexpr uint64_t kActorState = 0xe0;  // companion: 8
inline constexpr uint64_t kActorRole = 0x8918; // companion: 7
inline constexpr uint64_t kObjectTag = 0x140;  // companion's object: 121
inline constexpr uint64_t kObjectModel = 24;
inline constexpr uint64_t kModelKind = 0x5a0;
inline constexpr uint64_t kModelPosition = 0x5d0;
inline constexpr uint64_t kModelRotation = 0x5f0;
inline constexpr uint64_t kModelParent = 0x468;
inline constexpr uint64_t kModelNode = 0x4a8;
inline constexpr uint64_t kParentBones = 0x138;
inline constexpr uint64_t kListLink1 = 0x78260; // q + this holds r
inline constexpr uint64_t kListLink2 = 8;       // r + this holds s
inline constexpr uint64_t kListHead = 0x1c8;    // s + this holds the head
inline constexpr uint64_t kEntryObject = 0x18;
inline constexpr uint64_t kEntryNext = 0x30;
inline constexpr uint32_t kMaxListEntries = 128;
inline constexpr uint64_t kPositionCallSite = 0x70001bf350; // return address of the tick's write
} // namespace actor_layout

// Player 1, from the player table.
bool capture_player(ActorSnapshot* out);
// The companion `actor` (the thread's motion subject), with the companion
// list on both passes.
bool capture_companion(uint64_t actor, ActorSnapshot* out);

// What a thread keeps between the game's position write and its end: the
// write the publication is about to judge.
struct ActorBindRecord {
    ActorSnapshot snapshot;
    float old_position[3];
    float requested[3];
    uint64_t lifetime;
    PacingWord word;
    uint8_t valid;
};

// What a thread keeps between the game's rotation write and its end.
struct ActorPublishRecord {
    ActorSnapshot snapshot;
    uint64_t lifetime;
    PacingWord word;
    double yaw_before;
    double requested_yaw;
    uint8_t valid;
};

} // namespace nx::pace
