/*
 * Translates destination ids into the codes used to start them. Some groups are recognised by
 * fixed id ranges, others by the kind the catalogue gives, so those answers follow a replaced
 * table.
 */
#include "nx/dev/destination_codes.h"

#include "nx/dev/catalogue.h"

namespace nx::dev {
namespace {

constexpr uint32_t kFirstNightStage = 40001;
constexpr uint32_t kFirstEvent = 100'000'000;

bool is_kelderix(uint32_t id) {
    return destination_kind_of(id) == static_cast<int32_t>(DestinationKind::KelderixFloor);
}

} // namespace

bool is_single_zikkar(uint32_t id) {
    return id >= 20001 && id <= 20004;
}
bool is_pair_zikkar(uint32_t id) {
    return id >= 20101 && id <= 20104;
}
bool is_vasternum(uint32_t id) {
    return id >= 21001 && id <= 21011;
}
bool is_movie_or_event(uint32_t id) {
    // Left out whatever its catalogue kind, so scene_request_code passes this id on to mode_code.
    return id != kFirstNightStage &&
           destination_kind_of(id) == static_cast<int32_t>(DestinationKind::MovieOrEvent);
}

SceneRequestCode mode_code(uint32_t id) {
    if (is_single_zikkar(id) || is_pair_zikkar(id)) return SceneRequestCode::Zikkar;
    if (is_vasternum(id)) return SceneRequestCode::Vasternum;
    if (is_kelderix(id)) return SceneRequestCode::Kelderix;
    return SceneRequestCode::Story;
}

int32_t arcade_code(uint32_t id) {
    if (id >= 22001 && id <= 22256) return static_cast<int32_t>(id - 22001);
    if (id >= 22301 && id <= 22316) {
        const uint32_t i = id - 22301;
        // The low two bits of i go to bits 2 and 3, its high two to bits 6 and 7, and 0x33 sets
        // the rest. For 22302, i is 1: 0x14 | 0x33 = 0x37, so the script floor is 56 and the scene
        // floor 66.
        return static_cast<int32_t>(((i * 16) + ((i % 4) * 4)) | 0x33) & 0xff;
    }
    return -1;
}

uint32_t arcade_script_floor(uint32_t id) {
    const int32_t code = arcade_code(id);
    return code < 0 ? 0 : static_cast<uint32_t>(code & 0x3f) + 1;
}

uint32_t arcade_scene_floor(uint32_t id) {
    if (id >= 22301 && id <= 22316) return 65 + (id - 22301) % 4;
    return arcade_script_floor(id);
}

SceneRequestCode scene_request_code(uint32_t id) {
    if (is_movie_or_event(id))
        return id >= kFirstEvent ? SceneRequestCode::Event : SceneRequestCode::Movie;
    return mode_code(id);
}

} // namespace nx::dev
