// The two smoothed characters built in memory at the game's own addresses:
// player 1 through the player table, the companion through its list chain,
// with the pause word beside them, and the game-tick clock fed at 120 Hz.
// Shared by the smoothing tests and paceprobe's smooth script.
#pragma once

#include "nx/core/pacing_word.h"

#include <cstddef>
#include <cstdint>

namespace nx::pace::fixture {

struct Character {
    uint64_t actor;
    uint64_t object; // companion only: the object at actor +24
    uint64_t model;
    uint64_t parent;
    uint64_t bones;
    uint64_t node;
    uint64_t source; // a position record the game's write copies from (+16)
};

class ActorWorld {
public:
    // Commits the game's globals page range and an arena for the objects.
    ActorWorld();
    ~ActorWorld();
    ActorWorld(const ActorWorld&) = delete;
    ActorWorld& operator=(const ActorWorld&) = delete;

    // A fresh chunk of zeroed arena memory.
    uint64_t allocate(size_t size);

    // Player 1 (variant 10, 89 bones) in the player table.
    Character build_player();
    // A character's model and what hangs off it.
    uint64_t build_model(int32_t kind, int32_t variant, uint32_t bones, Character& c);
    // The companion (kind 4, 144 bones) on its list, after `others` other
    // entries of their own characters.
    Character build_companion(int others = 1);
    uint64_t list_head() const { return head_; }
    // The entry holding the companion.
    uint64_t companion_entry() const { return companion_entry_; }

    static void set_pause(bool paused);
    static void set_position(uint64_t model, float x, float y, float z);
    static void set_source(const Character& c, float x, float y, float z);
    // The game's position write with its hooks around it, from the tick's
    // call site: answers the publication's comparator result.
    static int write_position(const Character& c, float x, float y, float z, bool companion);

    // The quaternion of heading `yaw` (a turn by -yaw about +y), and the
    // game's rotation write of `q` with the facing hooks around it;
    // `between` runs after the write and before the closing hook, as another
    // writer or update would.
    static void quaternion(double yaw, float out[4]);
    static void set_rotation(uint64_t model, const float q[4]);
    static void write_rotation(const Character& c, const float q[4], bool companion,
                               void (*between)(const Character&) = nullptr);
    static void write_yaw(const Character& c, double yaw, bool companion);

    // A page that faults: unmapped, or committed with PAGE_GUARD.
    uint64_t unmapped_page() const { return unmapped_; }
    uint64_t guard_page() const { return guard_; }
    static bool still_guarded(uint64_t page);

private:
    uint8_t* globals_ = nullptr;
    uint8_t* arena_ = nullptr;
    size_t used_ = 0;
    uint64_t head_ = 0;
    uint64_t companion_entry_ = 0;
    uint64_t unmapped_ = 0;
    uint64_t guard_ = 0;
};

// The clock, as the game's main loop feeds it.
void set_high_frame_rate(bool on);
// One frame at 120 Hz (a snapshot marked each tick); answers the word.
PacingWord feed_frame_120();
// Frames at 120 Hz until the next tick frame.
PacingWord feed_to_next_tick();
// One 30 Hz frame with presentation at 30 Hz.
PacingWord feed_frame_30();

} // namespace nx::pace::fixture
