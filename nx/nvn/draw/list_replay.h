// The command-list replay driver: walks one submitted list on the replay
// thread and decides for each command what happens. Producer packets update
// the replay's producer state, typed draws and dispatches go straight to the
// draw path, clears, transfers and target changes are handled here,
// CallCommands replays the called list (eight levels deep), and everything
// else is the draw path's replay_command. In verification modes the typed
// and producer packets are checked against the commands they shadow.
//
// A library of its own above the draw path's replay state; the submission
// calls it through its list replayer (replay_submitted_list), and the driver
// reaches the submission's splits through its hooks.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

// Replays the list into the command buffer with the current target set (the
// draw path's); returns the buffer to go on with, which a split of the
// submission may have changed. Depth 0 for a submitted list.
VkCommandBuffer replay_cmd_list(VkCommandBuffer cb, TargetSet& targets, const CmdList& list,
                                int depth);

// The list a CallCommands names: from the call table of this submission, or
// the handle table (put into the call table then); empty when the handle
// names no list. NX_CALL_TABLE beginning with "0" asks the handle table every
// time.
CmdListRef lookup_called_list(uint64_t handle);
// Empties the call table; the lists it kept alive may go.
void clear_call_table();
size_t call_table_size();

// The render-target set a SetRenderTargets describes by its plain fields:
// colour a0..a7 (the first `n`, at most 8), depth a8, and the view record of
// a 46-byte payload, or of a 176-byte "TGT1" one.
void legacy_target_set(TargetSet& out, const Cmd& cmd, const CmdList& list);

// What the driver needs of units built beside it. Each member may be null:
// the lazy-pass, pass and profile hooks then do nothing, the clears and
// transfers are skipped, typed draws and dispatches go to replay_command.
struct ListReplayHooks {
    // Before ops 1 and 2, and before ops 28, 39 and 40: the pass state made
    // ready (a pending deferred clear may be flushed).
    void (*lazy_pass_before_clear)(VkCommandBuffer cb, const TargetSet& targets, const Cmd& cmd);
    void (*lazy_pass_before_transfer)(VkCommandBuffer cb, const Cmd& cmd);
    bool (*pass_is_open)();
    // Ends the open pass (the reason counted) and flushes a pending clear.
    void (*close_pass)(VkCommandBuffer cb, uint32_t reason);
    // The clear request: the 40 bytes of the clear packet's layout.
    void (*execute_clear)(VkCommandBuffer cb, const TargetSet& targets, const void* request);
    void (*replay_clear_command)(VkCommandBuffer cb, const TargetSet& targets, const Cmd& cmd);
    // The request the plain arguments of op 1 or 2 give (null: the recording
    // side's rule), for clear mode 2.
    void (*legacy_clear_request)(const Cmd& cmd, void* request);
    // Ops 28, 39 and 40, once the pass is closed.
    void (*replay_transfer)(VkCommandBuffer cb, const Cmd& cmd, const CmdList& list);
    // Whether two sets name the same targets (null: every byte equal).
    bool (*same_clear_targets)(const TargetSet& a, const TargetSet& b);
    // The typed draw ("ENGVKIDX" indexed, "EGKVARRY" not) and dispatch
    // ("EVKDSPCH").
    void (*draw)(VkCommandBuffer cb, TargetSet& targets, uint32_t mode, bool indexed,
                 const Cmd& cmd);
    void (*dispatch_compute)(VkCommandBuffer cb, const Cmd& cmd);
    // GPU profiling zones (only called while profiling is on).
    bool (*gpu_profile_enabled)();
    void (*gpu_profile_mark)(VkCommandBuffer cb, const char* zone);
    // The submit audit's counts (each a no-op while it is closed).
    void (*count_audit_call)();
    void (*count_audit_buffer_copy)();
    // The submission's splits, which return the buffer to go on with (null:
    // the same one): before every command, with the submission's draws so
    // far and whether a pass is open, and after every dispatch.
    VkCommandBuffer (*maybe_split_submit)(VkCommandBuffer cb, uint64_t draws, bool pass_open);
    VkCommandBuffer (*split_submit_after_commands)(VkCommandBuffer cb);
};
void set_list_replay_hooks(const ListReplayHooks& hooks);
const ListReplayHooks& list_replay_hooks();

// What a submission starts with: an empty call table (the lists it kept
// alive may go), no draws, no targets. The draw path's submit start calls it.
void begin_list_replay_submission();
// Sets the draw path's render passes as the pass hooks, its dispatch replay
// for typed dispatches and the replay-side clears and transfers as theirs.
void install_list_replay();
// The submission's list replayer: replay_cmd_list with the submission's
// target set.
void replay_submitted_list(const CmdList& list, VkCommandBuffer cb);

// Switches, read once.
bool call_table_enabled();      // NX_CALL_TABLE does not begin with "0"
uint64_t trace_commands_from(); // NX_TRACE_CMDS as a decimal number; 0 unset
bool trace_commands_enabled();  // NX_TRACE_CMDS set
bool targets_break_enabled();   // NX_TARGETS_BREAK set

// Draws replayed by the driver in the process, typed and plain.
uint64_t replayed_draws();

} // namespace nx::nvn
