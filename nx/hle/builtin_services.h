// The services this folder serves, installed with the service table.
#pragma once

#include "nx/hle/ipc_service.h"

#include <cstddef>
#include <cstdint>

namespace nx::hle {

struct BuiltinService {
    uint32_t id;
    ServiceEntry entry;
};

// Every built-in service id with its handler.
const BuiltinService* builtin_services(size_t& count);

// Back to the state at process start (the style set, the nvdrv flag).
void reset_builtin_service_state();

// Per-family handlers.
IpcStatus serve_lm(IpcCall& call);
IpcStatus serve_apm(IpcCall& call);
IpcStatus serve_aoc(IpcCall& call);
IpcStatus serve_pctl(IpcCall& call);
IpcStatus serve_set(IpcCall& call);
IpcStatus serve_nvdrv(IpcCall& call);
IpcStatus serve_vi(IpcCall& call);
IpcStatus serve_audren(IpcCall& call);
IpcStatus serve_hid(IpcCall& call);
IpcStatus serve_time(IpcCall& call);
IpcStatus serve_account(IpcCall& call);
IpcStatus serve_friend(IpcCall& call);
IpcStatus serve_nifm(IpcCall& call);

void reset_hid_state();
void reset_nvdrv_state();

} // namespace nx::hle
