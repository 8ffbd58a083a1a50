// The IPC stage of the kernel-call router: session handles, the service
// manager, the generic control requests, the host events 100..107 and the
// routing of every other request to its service.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/core/svc.h"
#include "nx/hle/ipc_message.h"

#include <cstdint>
#include <string>

namespace nx {

// Serves ConnectToNamedPort (0x1F), SendSyncRequest (0x21) for session
// handles, CloseHandle (0x16) of handles 2..107 and ClearEvent (0x12) /
// ResetSignal (0x17) of the host events; non-zero when it served the call.
// Protocol errors print their line and end the process with status 4.
int handle_ipc_svc(GuestContext* ctx, uint32_t number, uint64_t address);

} // namespace nx

namespace nx::hle {

// What the services add to the kernel-call router: this stage, and the
// mapping of the input shared memory.
SvcStageHooks svc_stages();

} // namespace nx::hle

namespace nx::hle {

inline constexpr uint32_t kServiceManagerHandle = 2;
inline constexpr uint32_t kFirstCloneHandle = 40;
inline constexpr uint32_t kLastCloneHandle = 99;
inline constexpr uint32_t kFirstHostEvent = 100;
inline constexpr uint32_t kLastHostEvent = 107;

struct IpcOutcome {
    enum Kind {
        Replied,   // the reply replaced the message
        NoReply,   // a close message: nothing written
        NotServed, // not a session handle of this stage
        Fatal,     // fatal_line holds the line; the message is untouched
    } kind = NotServed;
    std::string fatal_line;
};

// One SendSyncRequest on `handle` with the message in `message`. This is the
// whole request path except the ending: a fatal condition is returned, not
// acted on, so that callers can observe it.
IpcOutcome serve_sync_request(uint32_t handle, MessageWords& message);

// Session state.
bool session_is_domain(uint32_t handle);
// The service id a session handle speaks for (a clone's source), 0 when the
// handle is not a session.
uint32_t session_service(uint32_t handle);
// Clone handles issued so far (the last one, or 39 before the first).
uint32_t last_clone_handle();

// The Windows event of a host event handle (100..107), or null when it is not
// made yet. Events 100..105 exist from the stage's first call on.
void* ipc_host_event(uint32_t handle);
// Events 106 and 107 of the nifm request, made on first use.
void ensure_request_events();
// Makes events 100..105 if they are not made yet; failing ends the process.
void ensure_host_events();

// Gives tests a fresh stage: domain flags, clones, service state. Events stay.
void reset_ipc_state_for_testing();

} // namespace nx::hle
