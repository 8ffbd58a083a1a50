// The game's renderer as live resolution sees it, built at the game's
// addresses and offsets: the renderer object, its eight main targets, the
// format table, a render heap of 512 MiB of which only the start is
// committed (nothing touches the blocks), the game's allocator and free over
// it with a capacity the test sets, the size, alignment and descriptor
// functions, the heap allocation of the renderer's initialisation and the
// render-target rebuild. The main loop's passes are driven by the test.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>
#include <vector>

namespace nx::test {

// Ways the fixture's game departs from what was reserved.
enum class Departure {
    none,
    alignment_register, // X28 of one main target's allocation
    return_address,     // X30 of one main target's allocation
    descriptor_format,  // descriptor byte +12
    descriptor_bytes_10_11,
    tenth_allocation,    // one more block than the nine
    game_block_returned, // the allocator hands out a block the game still uses
    wrong_auxiliary,     // the rebuild leaves the auxiliary target changed
};

struct RenderFixture {
    uint64_t capacity = 0; // bytes that may be live in the render heap
    uint64_t live_bytes = 0;
    uint32_t rebuilds = 0;
    uint32_t allocator_calls = 0;
    uint32_t redirected = 0; // allocator calls the contract check served
    Departure departure = Departure::none;
    uint32_t departure_role = 3;
    // What the renderer initialisation's heap allocation answers, per call;
    // empty: a block. Each asked size is kept.
    std::vector<uint64_t> block_answers;
    std::vector<uint64_t> block_sizes_asked;
    uint64_t role0_alignment = 0; // 0: the game's own
    uint64_t target_alignment = 0;
    void (*on_allocate)() = nullptr; // told at each allocator call, before it answers
    bool gpu_idle = true;
    uint32_t faults = 0; // what the fixture's game could not live with, each also on stderr
    uint32_t gpu_idle_calls = 0;
    uint64_t rebuild_x0 = 0; // the last rebuild's arguments
    uint64_t rebuild_x1 = 0;
};
RenderFixture& render_fixture();

// The game's main targets on a real renderer: the size and alignment the
// game's functions compute for a main target's block (its texture's storage
// there), and what the game does with each main target's block once a build
// placed it: makes the target's texture in it. Kept across reset_renderer;
// unset members leave the fixture's own small blocks and no texture.
struct TargetRoad {
    uint64_t (*block_size)(uint32_t width, uint32_t height) = nullptr;
    uint64_t block_alignment = 0;
    // Role 1 to 8, the game's texture object, the block's address.
    void (*place_target)(uint32_t role, uint64_t texture, uint64_t block, uint32_t width,
                         uint32_t height) = nullptr;
};
void set_target_road(const TargetRoad& road);
// The game's texture object of main target `role` (1 to 8).
uint64_t target_texture(uint32_t role);

// Lays out the renderer at `height` (one of the four) and clears the knobs;
// capacity becomes ample.
void reset_renderer(uint32_t height);
// What the blocks of one height take in the heap, all nine, and what one
// role (0 to 8) computes and asks for.
uint64_t blocks_bytes(uint32_t height);
uint64_t role_size(uint32_t height, uint32_t role);
uint64_t role_request(uint32_t height, uint32_t role);

uint64_t renderer();
uint64_t render_heap();
uint32_t renderer_height();
uint32_t renderer_width();
// The guest record of role 0 to 8 the renderer uses now.
uint64_t current_record(uint32_t role);
uint64_t heap_record_size();
void set_heap_record_size(uint64_t size);

// One pass of the game's main loop: with `message` a popped message (30, 16
// or another code), else a message-free pass that may claim. Returns whether
// the rebuild ran.
bool main_loop_pass(GuestContext* ctx, uint32_t message = 0);

} // namespace nx::test
