// Object-change marks: the current mark, advanced by every recorded change
// of a guest object, and the mark up to which replay has consumed commands.
// Replay resolves guest addresses as of a mark, so an object replaced after
// a list was recorded still answers for that list.
//
// This is the registry's view of the object history; the history itself
// (which object was at an address at which mark) is not kept yet, so a
// lookup at any mark gives the current object.
#pragma once

#include "nx/nvn/entry/graphics_object.h"

#include <cstdint>

namespace nx::nvn {

inline constexpr uint64_t kAllMarks = ~uint64_t{0};

// Starts at 1.
uint64_t current_mark();
// Moves the current mark on by one and returns the new value.
uint64_t advance_mark();
// Starts at all ones: everything consumed.
uint64_t replayed_mark();
void set_replayed_mark(uint64_t mark);

// Start of a replayed submission: fixes the replayed mark, reclaims retired
// objects and gives the calling thread its replay mark and a fresh serial.
void begin_replay_marks(const void* submission, uint64_t submit_mark);
void end_replay_marks();

// The object at the address at the mark (the registry lock held shared).
Object* lookup_object_at_mark(uint64_t guest_address, uint64_t mark);
// Drops history entries at or below the mark (lock held exclusively).
void prune_object_history(uint64_t mark);

} // namespace nx::nvn
