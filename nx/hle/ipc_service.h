// What a service sees of one request, and the table that routes requests to
// services by service id. Built-in services are installed with the table;
// services of other units add themselves with register_service before the
// guest runs.
#pragma once

#include "nx/hle/ipc_message.h"
#include "nx/hle/ipc_reply.h"

#include <cstdint>
#include <string>

namespace nx::hle {

enum class IpcStatus {
    Replied,   // the reply is written
    Unhandled, // the stage prints "Unhandled IPC handle ..." and ends the process
    Fatal,     // the service's own fatal line is in the call; the process ends
};

struct IpcCall {
    uint32_t handle = 0;  // the session handle the request came on
    uint32_t service = 0; // its service id (the source's for clone handles)
    bool domain_session = false;
    const IpcMessage& request;
    IpcReply& reply;
    std::string fatal_line; // set by fail()

    // Records a fatal line (printf format) and returns IpcStatus::Fatal.
    IpcStatus fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

using ServiceHandler = IpcStatus (*)(IpcCall& call);
// A domain close of one of the service's objects (optional).
using DomainCloseHandler = void (*)(uint32_t service, uint32_t object);

struct ServiceEntry {
    ServiceHandler request = nullptr;
    DomainCloseHandler close_object = nullptr;
};

// Service ids are the session handles 3..37 of the fixed-handle table.
inline constexpr uint32_t kFirstServiceId = 3;
inline constexpr uint32_t kLastServiceId = 37;

// Replaces the entry of one service id (3..37); other ids are ignored.
void register_service(uint32_t service_id, ServiceEntry entry);
ServiceEntry service_entry(uint32_t service_id);

// A diagnostic line of a service to standard error.
void ipc_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace nx::hle
