// Background instances in guest memory for the handlers' tests, benchmark and
// probe: the game's instance groups and draw functions (guest/instance_game.h)
// over a puzzle stage, whose globals hold the engine's graphics state.
#pragma once

#include "guest/instance_game.h"
#include "tests/nx/fast/puzzle_scene.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace nx::test {

// The game's rigid matrix write, matrix load, constant upload and uniform
// block 0's draw.
inline constexpr uint64_t kRigidDrawFunction = fixture::instances::kRigidDraw;
inline constexpr uint64_t kModelBeginFunction = fixture::instances::kModelBegin;
inline constexpr uint64_t kConstantsFunction = fixture::instances::kConstants;
inline constexpr uint64_t kDrawBlockFunction = fixture::instances::kDrawBlock;

using fixture::instances::BindRoad;
using fixture::instances::RigidObject;
using fixture::instances::write_matrix;

class InstanceWorld {
public:
    explicit InstanceWorld(PuzzleScene& scene) : scene_(scene) {}

    // A group of `count` objects of one class, each with its own sub-object
    // and three matrices; object i's matrix k is turned by 20 * i + 5 * k
    // degrees about z at the translation (10, 20, 30).
    std::vector<RigidObject> make_group(uint32_t count, uint32_t class_number = 7);
    uint64_t allocate(uint64_t bytes) { return scene_.allocate(bytes); }

    // The engine's graphics state and, in it, the command buffer it draws into.
    uint64_t graphics_state() const;
    void set_current_command_buffer(uint64_t command_buffer);

    // The chain of one draw, called as the game calls its functions; the bound
    // address is the buffer offset plus the draw offset. Answers the draw's
    // flush.
    struct Draw {
        uint64_t command_buffer, upload, buffer, buffer_offset, draw_offset;
        uint32_t index = 0;
        BindRoad road = BindRoad::single;
    };
    int run_chain(const RigidObject& o, const Draw& d);

private:
    PuzzleScene& scene_;
};

void call_guest_function(uint64_t address, std::initializer_list<uint64_t> x);

} // namespace nx::test
