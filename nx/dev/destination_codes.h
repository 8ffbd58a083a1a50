// How the game names a destination when it starts one: the scene request's
// code, and the arcade floors' one-byte code.
#pragma once

#include <cstdint>

namespace nx::dev {

// The value in X0 of the game's scene request.
enum class SceneRequestCode : uint32_t {
    MainMenu = 2,
    Event = 6,
    Story = 11,
    Movie = 13,
    Kelderix = 16,
    Zikkar = 18,
    Vasternum = 19,
};

// The one-byte form of a KelderixFloor id: the floor minus 1 in bits 0 to 5,
// the Extra variant in bit 6, the Remix variant in bit 7; -1 for another id.
int32_t arcade_code(uint32_t id);
// The floor the game's scene reports for a KelderixFloor id (1 to 64, and 65
// to 68 for the alternate layouts), and the floor its script plays (bits 0
// to 5 plus 1); 0 for another id.
uint32_t arcade_scene_floor(uint32_t id);
uint32_t arcade_script_floor(uint32_t id);

// The scene request that starts destination d.
SceneRequestCode scene_request_code(uint32_t id);

// Destinations by their ranges.
bool is_single_zikkar(uint32_t id);
bool is_pair_zikkar(uint32_t id);
bool is_vasternum(uint32_t id);
// A movie or an authored event (the first night stage is a checkpoint start).
bool is_movie_or_event(uint32_t id);
// The mode a destination prepares: Zikkar, Vasternum, Kelderix or Story.
SceneRequestCode mode_code(uint32_t id);

} // namespace nx::dev
