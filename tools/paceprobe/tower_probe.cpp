/*
 * Runs a script of frames, node moves and lookups against one climber, to show which matrix the
 * tower mode answers with for a bone. tower() puts the climber in the player table, places a
 * separate bone node and advances to a tick before the first step. Steps share the clock, the
 * current climber and the bone, so their order matters; an unknown step stops the run with 2.
 */
#include "tower_probe.h"

#include "nx/pace/actor_snapshot.h"
#include "nx/pace/clock.h"
#include "nx/pace/tower_mode.h"
#include "tests/nx/pace/actor_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace paceprobe {

const char kTowerHelp[] =
    "  tower STEP...   one climber (kind 5, variant 30, 249 bones, nodes in world\n"
    "                  space) in the player table's first entry and one bone\n"
    "                  node, presentation at 120 Hz; with VORELIN_TRACE_ZIKKAR_NODES\n"
    "                  set the tower mode's trace goes to that file. STEP is:\n"
    "        frame       one 120 Hz frame\n"
    "        tick        frames until the next tick\n"
    "        bones=N     the climber rebuilt with N bones (a count off its row is\n"
    "                    never tracked)\n"
    "        node=X      the bone node moved to (X, 0, 0)\n"
    "        lookup      prints tracked=0|1 shown=own or shown=X, the x the\n"
    "                    palette would read for the bone\n";

namespace {

using namespace nx::pace;
using fixture::ActorWorld;
using fixture::Character;

template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

// Writes an identity matrix moved by x. The translation sits in element 12, the element the lookup
// step prints.
void place(uint64_t node, float x) {
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, 0, 0, 1};
    std::memcpy(reinterpret_cast<void*>(node + tower_layout::kNodeMatrix), m, sizeof m);
}

// build_model() has to run before the flag and node writes, because c starts zeroed and they use
// the addresses it fills in. The table entry is written last, once the character is complete.
Character climber(ActorWorld& world, uint64_t table, uint32_t bones) {
    Character c{};
    c.actor = world.allocate(0x40);
    put<uint64_t>(c.actor, actor_layout::kPlayerClass);
    put<uint64_t>(c.actor + actor_layout::kActorModel, world.build_model(5, 30, bones, c));
    put<uint8_t>(c.model + tower_layout::kModelWorldFlags, 0x80);
    place(c.node, 0);
    put<uint64_t>(table, c.actor);
    return c;
}

} // namespace

int tower(int argc, char** argv) {
    ActorWorld world;
    fixture::set_high_frame_rate(true);
    const uint64_t table = world.allocate(0x20);
    put<uint64_t>(actor_layout::kPlayerTable, table);
    Character c = climber(world, table, 249);
    const uint64_t bone = world.allocate(0x60);
    place(bone, 0);
    fixture::feed_to_next_tick();
    for (int i = 0; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "frame") {
            fixture::feed_frame_120();
        } else if (step == "tick") {
            fixture::feed_to_next_tick();
        } else if (step.rfind("bones=", 0) == 0) {
            // Builds a whole new climber and points the table at it, while the bone keeps its
            // place. Text that is not a number reads as 0 bones.
            c = climber(world, table, uint32_t(std::strtoul(step.c_str() + 6, nullptr, 10)));
        } else if (step.rfind("node=", 0) == 0) {
            place(bone, std::strtof(step.c_str() + 5, nullptr));
        } else if (step == "lookup") {
            const int tracked = zikkar_node_tracked(c.parent);
            const uint64_t answer = zikkar_node_lookup(c.parent, bone);
            // Addresses are compared, not values, so a substitute matrix with the same x still
            // prints as shown=X.
            if (answer == bone + tower_layout::kNodeMatrix)
                std::printf("tracked=%d shown=own\n", tracked);
            else
                std::printf("tracked=%d shown=%.9g\n", tracked,
                            reinterpret_cast<const float*>(answer)[12]);
        } else {
            std::fprintf(stderr, "paceprobe tower: not a step: %s\n", argv[i]);
            return 2;
        }
    }
    std::fflush(stdout);
    return 0;
}

} // namespace paceprobe
