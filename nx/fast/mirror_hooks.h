// The host hooks the game's own code calls to keep the model object table
// and the character-model mirror in step with its objects: when a model
// instance is made, reset or destroyed, when a character loads a model file
// or is attached, when the instances are walked each frame, and when the
// facing update runs. No hook reports an error to the game: every mismatch
// drops what the mirror kept (purge and restamp, or a release) and the
// game's own value passes through.
//
// Every hook takes the mirror lock, except forget_scene_object, which
// touches only the calling thread's records.
#pragma once

#include <cstdint>

namespace nx::fast {

void mirror_track_object(uint64_t instance);
void mirror_forget_object(uint64_t instance);
void mirror_restamp_object(uint64_t instance);
// X0 points 16 bytes into the instance.
void mirror_restamp_member_owner(uint64_t inner);
void mirror_release_owner(uint64_t owner);
void mirror_bind_gfs_file(uint64_t object, uint64_t resource, uint64_t name_address, int32_t number,
                          int32_t variant, int32_t form);
// The object's second-kind token, 0 when unbound.
uint64_t mirror_bind_gmd_file(uint64_t object, uint64_t name_address);
void mirror_attach_to_model(uint64_t object, uint64_t attachment, uint64_t token);
uint64_t mirror_matches_attachment(uint64_t object, uint64_t word16, uint64_t word1120,
                                   uint64_t word1072);
void mirror_update_attachment(uint64_t object, uint64_t resource, uint64_t token, uint64_t word16,
                              uint64_t word1120, uint64_t word1072);
void mirror_link_objects(uint64_t owner, uint64_t instance, uint64_t node, uint64_t list_end);
// The float bits of the facing angle the game is to store.
uint32_t mirror_refresh_object(uint64_t instance, uint64_t owner, uint64_t kind_address,
                               uint64_t word, uint32_t target, uint32_t current, uint32_t factor,
                               uint32_t paused, uint32_t high_rate, uint32_t frame_time);
void forget_scene_object(uint64_t object);
void mirror_purge_by_pair(int32_t code, uint64_t object);
void mirror_purge_by_triple(uint64_t first, uint64_t second, uint64_t third);

} // namespace nx::fast
