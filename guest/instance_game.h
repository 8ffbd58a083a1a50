// The game's draw of a rigid model as its background-instance hooks see it:
// the rigid-draw objects of an instance group in guest memory (sub-objects,
// palette headers, the group and its member array, class records, matrix
// arrays) and the game's functions that call the motion fan-outs where the
// game's do: its object reset, its rigid matrix write, its matrix load, its
// constant upload and its uniform block 0's draw. The built-in sample draws
// its background instance through them; the handlers' tests, benchmark and
// probe build their worlds with them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace nx::fixture::instances {

// The player object's step: each step marks the tick snapshot, which tells
// the renderer the game's ticks are live.
inline constexpr uint64_t kPlayerStep = 0x70001410e0;
// X0 an array of X1 actors, X2 the game's update of one actor (X0 the actor;
// 0: none): held at its entry between ticks (X0 out 1); otherwise each actor
// is the motion subject while it is updated, and is registered with the
// puzzle objects after it.
inline constexpr uint64_t kActorUpdate = 0x70001b6f30;
// X0 parent, W1 slot, X2 the palette in upload memory, W3 its matrix count,
// X4 where the palette's matrices come from: 0 for the parent's bones (each
// node's matrix transposed, through the tower's node lookup when the parent
// is a tracked climber), else `count` matrices laid out as the palette holds
// them, copied in.
inline constexpr uint64_t kPaletteWrite = 0x7000328dc0;
// X0 an object whose word at +32 names what is reset.
inline constexpr uint64_t kObjectReset = 0x7000133fd0;
// X0 object, W1 matrix index: the matrix is already computed into the
// object's array (the tower mode's node smoothing may then rewrite it).
inline constexpr uint64_t kRigidDraw = 0x7000327ae0;
// X0 matrix address (0: the game's default matrix), loaded into the engine's
// graphics state.
inline constexpr uint64_t kModelBegin = 0x7000306ce0;
// X0 upload address, X1 buffer, X2 buffer offset, W3 1 when the binding's
// offset may be used as it stands (its descriptor's word at 88 is not 0, or
// the offset is 0): the loaded matrix transposed into the constant block.
inline constexpr uint64_t kConstants = 0x700030e8f0;
// X1 buffer, X2 draw offset, X3 bound address, W4 road, X5 command buffer,
// X6 the driver's entry for the driver road, W7 1 when the block is not yet
// bound in this list (bound then whatever the flush answers). X0 out: the
// flush's answer; X1 out: 1 when the block was bound.
inline constexpr uint64_t kDrawBlock = 0x700030ff00;

// The road of the uniform bind the draw takes: the host entries the driver's
// names lead to, or (driver) the address the driver gave for
// nvnCommandBufferBindUniformBuffer, called as the game calls it.
enum class BindRoad : uint32_t { single, array, direct, typed, driver };

struct RigidObject {
    uint64_t object, sub_object, header, group, members, class_record, matrices;
};

// A group of `count` objects of one class, each with its own sub-object
// and three matrices; object i's matrix k is turned by 20 * i + 5 * k
// degrees about z at the translation (10, 20, 30). `allocate` hands out
// zeroed guest bytes.
std::vector<RigidObject> make_group(const std::function<uint64_t(uint64_t)>& allocate,
                                    uint32_t count, uint32_t class_number = 7);

// A matrix turned by `degrees` about z at (x, y, z), as the game keeps it.
void write_matrix(uint64_t address, float degrees, float x = 10, float y = 20, float z = 30);

} // namespace nx::fixture::instances
