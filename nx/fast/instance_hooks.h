// Background instances found on the game's own threads. At rates above 30 Hz
// the game's transforms step at the tick; a rigid model the game draws as one
// of an instance group, with a sibling of its class at the same place but
// turned differently, is an instance whose transform the replay may smooth.
// These handlers follow one such transform from the game's matrix write to
// its uniform bind (the instance registry links the addresses) and tell the
// bind so; puzzle objects' rigid draws, which their own registry describes,
// ride the same road.
//
// One process-wide lock guards the tables, the flags and the registry; the
// published flags and a copy of "match live" are bytes the bind's and the
// flush's early tests read without it. Every read of the game's structures
// is a guarded one: a stale pointer fails a test, never the process.
#pragma once

#include "nx/fast/instance_registry.h"

#include <cstddef>
#include <cstdint>

namespace nx::fast {

// The handlers at the end of the motion fan-outs, called from the game's
// object resets, its rigid matrix write, its matrix load, its constant upload,
// its uniform block's draw and its question whether to bind that block again.
void instance_object_reset(uint64_t object);
void instance_rigid_draw(uint64_t object, uint32_t matrix_index, uint64_t matrix_address);
void instance_model_begin(uint64_t matrix_address);
void instance_constants(uint64_t upload_address, uint64_t buffer, uint64_t buffer_offset);
void instance_draw(uint64_t buffer, uint64_t draw_offset);
// 1 when the game must bind its uniform block 0 again.
int instance_flush();

// An identified background instance, as its identity table keeps it: the
// header every record and description of it carries.
using InstanceIdentity = InstanceIdentityHeader;

// A drawn object whose identification failed after its group checked out:
// tried again once when unchanged two ticks later, then left alone.
struct InstanceCandidate {
    uint64_t sub_object;
    uint64_t owner_word;
    uint32_t tick;
    uint8_t retried;
    float matrix[16];
};

// Whether tracking is live (called without the lock, which it takes only to
// tear down): tears down background state at the first call
// without a fast frame, and puzzle state once the puzzle registry is empty.
bool instance_paths_active();
// The checks below read the identity table: callers hold the instance lock
// (they are the registry's check functions).
// The light check: the identity table still holds the record's id (a
// puzzle record: its registry still holds it).
bool instance_record_current(const InstanceDescription& record);
// The full check of an identity against the game's structures now.
bool instance_identity_valid(const InstanceIdentity& identity);
bool instance_record_valid(const InstanceDescription& record);

// Makes the one state of the process (its tables, sets and registry), kept
// for the life of the process: game threads run the handlers until it ends.
void init_instance_state();

// What the state holds now, for the probe and the checks of its rules.
struct InstanceStateView {
    uint8_t background_published, puzzle_published, match_live, match_live_copy;
    size_t identities, candidates, matched_buffers, puzzle_models;
    size_t records, pending, bound;
    uint64_t last_command_buffer;
    bool has_identity, has_candidate; // of the object asked about
    InstanceIdentity identity;
    InstanceCandidate candidate;
};
InstanceStateView instance_state_view(uint64_t object = 0);
// The calling thread's capture (zero when it has none).
InstanceCapture instance_thread_capture();

// Empties every table, set and flag; tests and the probe only.
void clear_instance_state_for_testing();

} // namespace nx::fast
