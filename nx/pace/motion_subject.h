// The motion subject: the actor whose update runs on this thread right now.
// The game's actor-update loop sets it around each actor's update, so gates
// and smoothing hooks deep inside that update can tell whose motion they see.
// Per thread: each thread answers for itself only.
#pragma once

#include <cstdint>

namespace nx::pace {

// Makes `actor` (a guest address) the subject and answers the one before.
uint64_t exchange_motion_subject(uint64_t actor);
// Restores the subject `exchange_motion_subject` answered.
void set_motion_subject(uint64_t actor);
// 1 when `actor` is non-zero and is this thread's subject, else 0.
uint32_t is_motion_subject(uint64_t actor);
uint64_t current_motion_subject();

} // namespace nx::pace
