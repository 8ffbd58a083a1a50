/*
 * Builds a small imitation of the game's memory, with globals at a fixed address and actors,
 * models and lists in an arena, linked by raw addresses as the smoothers will follow them.
 * Characters are built first; the write functions then replay one position or rotation update,
 * calling the smoothers' hooks around the change to the model. The feed functions separately
 * advance the shared frame clock and return its pacing word. Arena memory is handed out in order
 * and released only with the world.
 */
#include "actor_fixture.h"

#include "nx/pace/actor_smoother.h"
#include "nx/pace/actor_snapshot.h"
#include "nx/pace/clock.h"
#include "nx/pace/motion_subject.h"

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nx::pace::fixture {

namespace {

using namespace actor_layout;

// The range is requested at exactly this address because the root pointers and the pause word are
// written at absolute addresses. Two worlds therefore cannot exist at once in a process: the
// second reservation would fail and abort.
constexpr uint64_t kGlobalsBase = 0x7000cc0000;
constexpr size_t kGlobalsSize = 0x50000; // up to past the pause word
constexpr size_t kArenaSize = 4 << 20;

// Copies exactly sizeof(T) bytes, so callers name T to fix the field's width: a bare 8 would write
// four bytes where a pointer field needs eight.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, sizeof value);
}

int high_rate() {
    return 1;
}
int normal_rate() {
    return 0;
}

} // namespace

ActorWorld::ActorWorld() {
    globals_ =
        static_cast<uint8_t*>(VirtualAlloc(reinterpret_cast<void*>(kGlobalsBase), kGlobalsSize,
                                           MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    // Fresh pages read as zero, so any field not written below is zero or null.
    arena_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kArenaSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!globals_ || !arena_) {
        std::fprintf(stderr, "actor world: could not commit its memory (%lu)\n", GetLastError());
        std::abort();
    }
    // The arena's last two pages: one released, one guarded.
    unmapped_ = reinterpret_cast<uint64_t>(arena_) + kArenaSize - 0x2000;
    // The arena ends with the decommitted page at end - 0x2000 and the guard page at end - 0x1000.
    guard_ = unmapped_ + 0x1000;
    // Decommitting keeps the addresses reserved, so no later allocation can land there and a read
    // is sure to fault.
    VirtualFree(reinterpret_cast<void*>(unmapped_), 0x1000, MEM_DECOMMIT);
    DWORD old = 0;
    // The first touch of a guard page raises an exception and clears PAGE_GUARD, which is how
    // still_guarded can tell whether anything read it.
    VirtualProtect(reinterpret_cast<void*>(guard_), 0x1000, PAGE_READWRITE | PAGE_GUARD, &old);
}

ActorWorld::~ActorWorld() {
    // MEM_RELEASE requires size 0 and frees the whole reservation, including the decommitted page.
    VirtualFree(globals_, 0, MEM_RELEASE);
    VirtualFree(arena_, 0, MEM_RELEASE);
}

// Rounds up to 64 bytes, so blocks stay 64-byte aligned: 720 bytes take 768. The last two pages
// are never handed out, and running out aborts.
uint64_t ActorWorld::allocate(size_t size) {
    size = (size + 63) & ~size_t{63};
    if (used_ + size > kArenaSize - 0x2000) std::abort();
    const uint64_t at = reinterpret_cast<uint64_t>(arena_) + used_;
    used_ += size;
    return at;
}

// Fills c's model fields and returns the model's address. The bone block is a count followed by
// one 8-byte slot per bone, left zero: 89 bones need 8 + 712 = 720 bytes.
uint64_t ActorWorld::build_model(int32_t kind, int32_t variant, uint32_t bones, Character& c) {
    c.model = allocate(0x600);
    c.parent = allocate(0x140);
    c.bones = allocate(8 + 8 * size_t{bones});
    c.node = allocate(0x60);
    c.source = allocate(0x20);
    put<uint64_t>(c.model, kModelClass);
    const int32_t record[4] = {kind, variant, 1, 0};
    std::memcpy(reinterpret_cast<void*>(c.model + kModelKind), record, sizeof record);
    put<uint64_t>(c.model + kModelParent, c.parent);
    put<uint64_t>(c.model + kModelNode, c.node);
    put<uint64_t>(c.parent + kParentBones, c.bones);
    put<uint32_t>(c.bones, bones);
    // The identity rotation; zeroed memory would be a quaternion of length zero.
    const float rotation[4] = {0, 0, 0, 1};
    std::memcpy(reinterpret_cast<void*>(c.model + kModelRotation), rotation, sizeof rotation);
    return c.model;
}

Character ActorWorld::build_player() {
    Character c{};
    c.actor = allocate(0x40);
    put<uint64_t>(c.actor, kPlayerClass);
    put<uint64_t>(c.actor + kActorModel, build_model(2, 10, 89, c));
    // The player is reached through two steps, global to table to actor. Building another player
    // repoints the global to the newer one.
    const uint64_t table = allocate(0x40);
    put<uint64_t>(table, c.actor);
    put<uint64_t>(kPlayerTable, table);
    return c;
}

Character ActorWorld::build_companion(int others) {
    Character c{};
    c.actor = allocate(kActorRole + 0x10);
    c.object = allocate(0x150);
    put<uint64_t>(c.actor, kCompanionClass);
    put<uint32_t>(c.actor + kActorState, 8);
    put<uint32_t>(c.actor + kActorRole, 7);
    put<uint64_t>(c.actor + kActorObject, c.object);
    put<uint64_t>(c.actor + kActorModel, build_model(4, 10, 144, c));
    put<uint32_t>(c.object + kObjectTag, 121);
    put<uint64_t>(c.object + kObjectModel, c.model);

    // A reader walks root, p, q, r, s and then the first entry, each step at its own offset, so
    // every link must be in place for the companion to be found.
    const uint64_t p = allocate(0x10), q = allocate(kListLink1 + 8), r = allocate(0x10),
                   s = allocate(kListHead + 8);
    put<uint64_t>(kCompanionListRoot, p);
    put<uint64_t>(p, q);
    put<uint64_t>(q + kListLink1, r);
    put<uint64_t>(r + kListLink2, s);
    // The list: other characters first, the companion last.
    uint64_t next = 0;
    companion_entry_ = allocate(0x40);
    put<uint64_t>(companion_entry_ + kEntryObject, c.actor);
    next = companion_entry_;
    // Each new entry goes in front. With others = 2 the list reads second, first, companion, and
    // the companion's zero next ends it.
    for (int i = 0; i < others; ++i) {
        Character other{};
        other.actor = allocate(0x40);
        // The same kind, variant and bone count as the companion, so the model alone does not tell
        // them apart.
        put<uint64_t>(other.actor + kActorModel, build_model(4, 10, 144, other));
        const uint64_t entry = allocate(0x40);
        put<uint64_t>(entry + kEntryObject, other.actor);
        put<uint64_t>(entry + kEntryNext, next);
        next = entry;
    }
    head_ = next;
    put<uint64_t>(s + kListHead, head_);
    return c;
}

void ActorWorld::set_pause(bool paused) {
    put<uint32_t>(kPauseWord, paused ? 1 : 0);
}

void ActorWorld::set_position(uint64_t model, float x, float y, float z) {
    const float v[3] = {x, y, z};
    std::memcpy(reinterpret_cast<void*>(model + kModelPosition), v, sizeof v);
}

// The vector sits 16 bytes into the source block, the same place write_rotation uses, so each
// write replaces the last one's value.
void ActorWorld::set_source(const Character& c, float x, float y, float z) {
    const float v[3] = {x, y, z};
    std::memcpy(reinterpret_cast<void*>(c.source + 16), v, sizeof v);
}

// Follows one update in order: source filled, bind called, model changed, publication called. The
// result is what on_publication returned, and the previous motion subject is put back afterwards.
int ActorWorld::write_position(const Character& c, float x, float y, float z, bool companion) {
    ActorSmoother& smoother = companion ? c04_smoother() : c02_smoother();
    // The companion is recognised only while its own update runs.
    const uint64_t subject = companion ? exchange_motion_subject(c.actor) : 0;
    set_source(c, x, y, z);
    smoother.on_bind(c.model, c.source, kPositionCallSite, 0);
    set_position(c.model, x, y, z);
    const int result = smoother.on_publication(c.model);
    if (companion) set_motion_subject(subject);
    return result;
}

// A turn about the y axis by -yaw, built from half angles. A yaw of pi/2 gives about (0, -0.707,
// 0, 0.707), and 0 gives the identity.
void ActorWorld::quaternion(double yaw, float out[4]) {
    out[0] = 0;
    out[1] = static_cast<float>(std::sin(-yaw / 2));
    out[2] = 0;
    out[3] = static_cast<float>(std::cos(-yaw / 2));
}

void ActorWorld::set_rotation(uint64_t model, const float q[4]) {
    std::memcpy(reinterpret_cast<void*>(model + kModelRotation), q, 16);
}

void ActorWorld::write_yaw(const Character& c, double yaw, bool companion) {
    float q[4];
    quaternion(yaw, q);
    write_rotation(c, q, companion);
}

// Both smoothers are told of every write, whichever character it is. The optional callback runs
// once the model holds the new rotation but before the facing is published, so a test can change
// state at that point.
void ActorWorld::write_rotation(const Character& c, const float q[4], bool companion,
                                void (*between)(const Character&)) {
    const uint64_t subject = companion ? exchange_motion_subject(c.actor) : 0;
    std::memcpy(reinterpret_cast<void*>(c.source + 16), q, 16);
    c02_publish_actor(c.model, c.source);
    c04_publish_actor(c.model, c.source);
    set_rotation(c.model, q);
    if (between) between(c);
    c02_publish_facing(c.model);
    c04_publish_facing(c.model);
    if (companion) set_motion_subject(subject);
}

bool ActorWorld::still_guarded(uint64_t page) {
    MEMORY_BASIC_INFORMATION info{};
    // VirtualQuery reads the page's protection without touching the page, so asking does not use
    // up the guard.
    return VirtualQuery(reinterpret_cast<void*>(page), &info, sizeof info) == sizeof info &&
           info.State == MEM_COMMIT && (info.Protect & PAGE_GUARD) != 0;
}

void set_high_frame_rate(bool on) {
    set_presentation_flag_for_testing(on ? &high_rate : &normal_rate);
}

PacingWord feed_frame_120() {
    accumulate_frame_time(0x3c088889); // 1/120 s
    // The snapshot is marked before the pacing word is read, so the returned word belongs to the
    // state after the tick.
    if (tick_due()) mark_tick_snapshot();
    return pacing_word();
}

// Stops at the first frame with a tick due, after at most 8 frames, or 1/15 s. If none came due,
// the last word is returned with no other sign of it.
PacingWord feed_to_next_tick() {
    for (int i = 0; i < 8; ++i) {
        const PacingWord word = feed_frame_120();
        if (tick_due()) return word;
    }
    return pacing_word();
}

PacingWord feed_frame_30() {
    // The rate stays off after this call, and no snapshot is marked here even if a tick is due.
    set_high_frame_rate(false);
    accumulate_frame_time(0x3d088889); // 1/30 s
    return pacing_word();
}

} // namespace nx::pace::fixture
