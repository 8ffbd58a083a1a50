// Background instances in guest memory for the handlers' tests, benchmark and
// probe: rigid-draw objects with their sub-objects, palette headers, instance
// groups, member arrays, class records and matrices, over a puzzle stage
// (whose globals hold the engine's graphics state), and the game's four draw
// functions as guest fixtures calling the motion fan-outs where the game's do.
#pragma once

#include "tests/nx/fast/puzzle_scene.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace nx::test {

// The game's rigid matrix write (X0 object, W1 matrix index), its matrix load
// (X0 matrix address), its constant upload (X0 upload address, X1 buffer, X2
// buffer offset: the loaded matrix transposed) and its uniform block 0's draw
// (X1 buffer, X2 draw offset, X3 bound address, W4 road, X5 command buffer;
// X0 the flush's answer).
inline constexpr uint64_t kRigidDrawFunction = 0x7000327ae0;
inline constexpr uint64_t kModelBeginFunction = 0x7000306ce0;
inline constexpr uint64_t kConstantsFunction = 0x700030e8f0;
inline constexpr uint64_t kDrawBlockFunction = 0x700030ff00;

// The road of the uniform bind the draw takes.
enum class BindRoad : uint32_t { single, array, direct, typed };

struct RigidObject {
    uint64_t object, sub_object, header, group, members, class_record, matrices;
};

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

// A matrix turned by `degrees` about z at (x, y, z), as the game keeps it.
void write_matrix(uint64_t address, float degrees, float x = 10, float y = 20, float z = 30);
void call_guest_function(uint64_t address, std::initializer_list<uint64_t> x);

} // namespace nx::test
