/*
 * Builds and fills the memory that stands for a character's drawn matrices, then passes it to the
 * motion hooks. build_render must run first, since draw and the writers use the addresses in its
 * RenderSet. The pattern functions are deterministic, so a test can recompute what was written and
 * compare it with what the hooks left.
 */
#include "render_fixture.h"

#include "nx/pace/actor_smoother.h"
#include "nx/pace/actor_snapshot.h"

#include <cmath>
#include <cstring>

namespace nx::pace::fixture {

namespace {

using namespace actor_layout;

// Addresses are plain integers that refer to this process's own memory; memcpy avoids alignment
// and aliasing trouble.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, sizeof value);
}

void* host(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

} // namespace

// A nonzero count sizes the palettes only. The bone table is still filled for the bone count
// stored in its first four bytes, with 8-byte entries from offset 8: bone 2 gets 0x5102 at offset
// 24.
RenderSet build_render(ActorWorld& world, const Character& c, uint32_t count) {
    uint32_t bones = 0;
    std::memcpy(&bones, host(c.bones), sizeof bones);
    RenderSet r{};
    r.count = count ? count : bones;
    for (uint64_t& p : r.palettes) p = world.allocate(64 * size_t{r.count});
    for (uint32_t i = 0; i < bones; ++i) put<uint64_t>(c.bones + 8 + 8 * i, 0x5100 + i);
    r.mesh = world.allocate(0x1c8);
    r.rigid = world.allocate(3 * 64);
    put<uint32_t>(r.mesh + 0x20, 0);
    put<uint64_t>(r.mesh + 0x1b8, r.rigid);
    put<uint64_t>(r.mesh + 0x1c0, c.parent);
    return r;
}

void model_position(const Character& c, float out[3]) {
    std::memcpy(out, host(c.model + kModelPosition), 12);
}

// The slot must be below the bone count to reach an entry that build_render filled.
uint64_t table_entry(const Character& c, int slot) {
    uint64_t v = 0;
    std::memcpy(&v, host(c.bones + 8 + 8 * static_cast<uint64_t>(slot)), sizeof v);
    return v;
}

void write_node_at(const Character& c, float x, float y, float z, double yaw) {
    // Column-major, a turn by -yaw about +y: atan2(m[2], m[0]) gives yaw.
    const float cs = static_cast<float>(std::cos(yaw)), sn = static_cast<float>(std::sin(yaw));
    float m[16] = {cs, 0, sn, 0, 0, 1, 0, 0, -sn, 0, cs, 0, x, y, z, 1};
    std::memcpy(host(c.node + 0x20), m, sizeof m);
}

void write_node(const Character& c) {
    float p[3];
    model_position(c, p);
    write_node_at(c, p[0], p[1], p[2]);
}

// Row-major, so the translation overwrites elements 3, 7 and 11 of the pattern. Matrix 8 sits at
// +1, +1, -3 from the position, because 8 % 7 is 1 and 8 % 5 is 3.
void palette_matrix(int m, const float at[3], float out[16]) {
    for (int e = 0; e < 16; ++e) out[e] = 0.125f * static_cast<float>((m * 16 + e) % 29) - 1.0f;
    out[3] = at[0] + static_cast<float>(m % 7);
    out[7] = at[1] + 1.0f;
    out[11] = at[2] - static_cast<float>(m % 5);
}

// Column-major, so the translation is in elements 12 to 14; slot 2 sits at +2, -2, +0.5.
void rigid_matrix(int slot, const float at[3], float out[16]) {
    for (int e = 0; e < 16; ++e) out[e] = 0.25f * static_cast<float>((slot * 16 + e) % 11) + 0.5f;
    out[12] = at[0] + 2.0f;
    out[13] = at[1] - static_cast<float>(slot);
    out[14] = at[2] + 0.5f;
}

void write_palette(const RenderSet& r, int slot, const float at[3]) {
    for (uint32_t m = 0; m < r.count; ++m) {
        float matrix[16];
        palette_matrix(static_cast<int>(m), at, matrix);
        std::memcpy(host(r.palettes[slot] + 64 * uint64_t{m}), matrix, sizeof matrix);
    }
}

void write_rigid(const RenderSet& r, int slot, const float at[3]) {
    float matrix[16];
    rigid_matrix(slot, at, matrix);
    std::memcpy(host(r.rigid + 64 * static_cast<uint64_t>(slot)), matrix, sizeof matrix);
}

// The position is read once, so the node and all three slots agree. Each slot's matrices must be
// written before their hook is called, as the hook is handed their address.
void draw(const Character& c, const RenderSet& r, double yaw) {
    float at[3];
    model_position(c, at);
    write_node_at(c, at[0], at[1], at[2], yaw);
    for (int slot = 0; slot < 3; ++slot) {
        write_palette(r, slot, at);
        motion_hooks_palette(c.parent, static_cast<uint32_t>(slot), r.palettes[slot], r.count);
        write_rigid(r, slot, at);
        motion_hooks_rigid(r.mesh, static_cast<uint32_t>(slot), r.rigid + 64 * uint64_t(slot));
    }
}

} // namespace nx::pace::fixture
