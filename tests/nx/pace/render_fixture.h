// What the game draws of a smoothed character, in the fixture's memory: three
// skinning palettes (one per bone-table slot) and a mesh object with three
// rigid matrices, written at the character's position the way the game writes
// them after each tick, with the transform node's world matrix beside them.
// Shared by the render-side tests, paceprobe's smooth script and the bench.
#pragma once

#include "actor_fixture.h"

#include <cstdint>

namespace nx::pace::fixture {

struct RenderSet {
    uint64_t palettes[3];
    uint32_t count; // matrices per palette
    uint64_t mesh;  // +0x20 flags, +0x1b8 rigid table, +0x1c0 parent
    uint64_t rigid; // the mesh's table: three 64-byte matrices
};

// Palettes of `count` matrices (the character's bone count when 0); fills
// the character's bone table with distinct entries.
RenderSet build_render(ActorWorld& world, const Character& c, uint32_t count = 0);

// The node's world matrix at the model's position.
void write_node(const Character& c);
void write_node_at(const Character& c, float x, float y, float z, double yaw = 0);
// One slot's palette (row-major) or rigid matrix (column-major) at `at`:
// matrix m's translation is at + offset(m), its basis a fixed pattern.
void write_palette(const RenderSet& r, int slot, const float at[3]);
void write_rigid(const RenderSet& r, int slot, const float at[3]);
// The game's frame: node, every palette and rigid matrix at the model's
// position, each followed by its hook (both characters, as the fan-out calls).
// `yaw`: the heading the node's matrix shows.
void draw(const Character& c, const RenderSet& r, double yaw = 0);

// The expected matrices, for comparing what the hooks left.
void palette_matrix(int m, const float at[3], float out[16]);
void rigid_matrix(int slot, const float at[3], float out[16]);
void model_position(const Character& c, float out[3]);
uint64_t table_entry(const Character& c, int slot);

} // namespace nx::pace::fixture
