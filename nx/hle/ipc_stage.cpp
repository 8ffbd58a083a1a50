// Sessions, the generic control requests, the service manager and the
// kernel-call entry of the IPC stage.
#include "nx/hle/ipc.h"

#include "nx/core/process_exit.h"
#include "nx/core/quiet_read.h"
#include "nx/core/svc_numbers.h"
#include "nx/core/thread.h"
#include "nx/hle/builtin_services.h"
#include "nx/hle/hid_memory.h"
#include "nx/hle/ipc_service.h"
#include "nx/hle/service_names.h"

#include <windows.h>

#include "nx/core/console.h"
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace nx::hle {

namespace {

// The tables are indexed by the handle itself, so 100 slots cover handles 0..99 without an offset.
constexpr uint32_t kSessionSlots = kLastCloneHandle + 1;
constexpr uint32_t kPointerBufferSize = 0x8000;

enum ControlCommand : uint32_t {
    kConvertCurrentObjectToDomain = 0,
    kCloneCurrentObject = 2,
    kQueryPointerBufferSize = 3,
    kCloneCurrentObjectEx = 4,
};

// Session flags and clone records are bytes the guest never touches from two
// threads for one session; atomics keep them tear-free anyway.
struct SessionTable {
    // Set by a convert request, copied to clones, and cleared by a close message or CloseHandle.
    // It decides whether the next request is parsed with a domain header.
    std::atomic<uint8_t> domain[kSessionSlots]{};
    // Service id behind each clone. service_of reads it only for handles from 40 on, and ids end
    // at 37, so a byte is enough.
    std::atomic<uint8_t> clone_service[kSessionSlots]{};
    // Starting at 39 means that no clone handle is valid yet and that the first one issued is 40.
    std::atomic<uint32_t> last_clone{kFirstCloneHandle - 1};
};

SessionTable& sessions() {
    static SessionTable table;
    return table;
}

// Handlers by service id. A null request handler makes route report the request as unhandled; a
// null close handler just means there is nothing to do on an object close.
struct ServiceTable {
    std::atomic<ServiceHandler> request[kLastServiceId + 1]{};
    std::atomic<DomainCloseHandler> close_object[kLastServiceId + 1]{};

    // Runs inside the static's one-time initialisation, which other threads wait for, so relaxed
    // stores are enough. It also puts the built-in entries in place before register_service can
    // replace one.
    ServiceTable() {
        size_t count = 0;
        const BuiltinService* builtins = builtin_services(count);
        for (size_t i = 0; i < count; ++i) {
            request[builtins[i].id].store(builtins[i].entry.request, std::memory_order_relaxed);
            close_object[builtins[i].id].store(builtins[i].entry.close_object,
                                               std::memory_order_relaxed);
        }
    }
};

ServiceTable& services() {
    static ServiceTable table;
    return table;
}

// Events are created once and then stay. The flag gives callers a cheap exit, the once_flag guards
// 100..105, and the mutex guards 106 and 107, which are made later and separately.
struct HostEvents {
    std::once_flag first_events;
    std::atomic<bool> first_events_made{false};
    std::mutex request_events_lock;
    std::atomic<void*> events[kLastHostEvent - kFirstHostEvent + 1]{};
};

HostEvents& host_events() {
    static HostEvents events;
    return events;
}

std::string format_line(const char* format, va_list args) {
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    // vsnprintf returns the length the full text would need, which can exceed the buffer, so the
    // length is capped at 511 characters.
    if (n < 0) return std::string();
    return std::string(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                  : sizeof line - 1);
}

std::string line_of(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line_of(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = format_line(format, args);
    va_end(args);
    return line;
}

// Callers have no path for continuing afterwards, so this must not return.
[[noreturn]] void fatal(const std::string& line) {
    nx::print(stderr, "%s", line.c_str());
    end_process(kExitRuntime);
}

void make_event(uint32_t handle, bool manual_reset, bool initially_set) {
    HostEvents& state = host_events();
    void* event =
        CreateEventW(nullptr, manual_reset ? TRUE : FALSE, initially_set ? TRUE : FALSE, nullptr);
    if (event == nullptr)
        fatal(line_of("Host event %u could not be made (Windows error %lu)\n", handle,
                      GetLastError()));
    // Handle 100 is slot 0. The release store pairs with the acquire load in ipc_host_event.
    state.events[handle - kFirstHostEvent].store(event, std::memory_order_release);
    set_host_event_for_handle(handle, event);
}

// A session handle of this stage: the service manager, the fixed handles, and
// clone handles already issued.
bool is_session_handle(uint32_t handle) {
    // Handles 38 and 39 belong to neither range and are refused, as is a clone number above the
    // last one issued.
    if (handle < kServiceManagerHandle || handle > kLastCloneHandle) return false;
    if (handle <= kLastServiceId) return true;
    return handle >= kFirstCloneHandle &&
           handle <= sessions().last_clone.load(std::memory_order_acquire);
}

// Expects a handle that passed is_session_handle. The fixed handles are their own service ids.
uint32_t service_of(uint32_t handle) {
    if (handle >= kFirstCloneHandle)
        return sessions().clone_service[handle].load(std::memory_order_relaxed);
    return handle;
}

// Takes the next clone number and lets it speak for the same service. A clone of a clone works
// alike, because call.service is already resolved to the original service id.
IpcStatus clone_session(IpcCall& call) {
    SessionTable& table = sessions();
    uint32_t last = table.last_clone.load(std::memory_order_relaxed);
    uint32_t next = 0;
    // A failed exchange reloads last, so the limit is tested again on every round and two threads
    // cannot take the same number. Numbers 40..99 allow 60 clones; with last at 99 the request is
    // fatal.
    do {
        if (last >= kLastCloneHandle)
            return call.fail("Out of clone handles cloning handle %u service %u\n", call.handle,
                             call.service);
        next = last + 1;
    } while (!table.last_clone.compare_exchange_weak(last, next, std::memory_order_acq_rel));
    table.clone_service[next].store(static_cast<uint8_t>(call.service), std::memory_order_relaxed);
    // The clone starts in the source's mode. Without this, requests with a domain header on a
    // clone of a domain session would be parsed as plain CMIF.
    table.domain[next].store(table.domain[call.handle].load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
    call.reply.move_handle(next);
    return IpcStatus::Replied;
}

// Control requests served for every session; Unhandled when the command is
// not one of them (the request then goes on to the service).
bool serve_control(IpcCall& call, IpcStatus& status) {
    switch (call.request.command) {
    case kConvertCurrentObjectToDomain: {
        // The service manager never becomes a domain; its request goes on to serve_service_manager
        // instead.
        if (call.service == kServiceManagerHandle) return false;
        // This request has already been parsed as plain; the flag takes effect from the session's
        // next message.
        sessions().domain[call.handle].store(1, std::memory_order_relaxed);
        // The session itself is object 1 of its domain.
        const uint32_t self_object = 1;
        call.reply.plain(0, &self_object, sizeof self_object);
        status = IpcStatus::Replied;
        return true;
    }
    case kCloneCurrentObject:
    case kCloneCurrentObjectEx:
        status = clone_session(call);
        return true;
    case kQueryPointerBufferSize: {
        const uint32_t size = kPointerBufferSize;
        call.reply.plain(0, &size, sizeof size);
        status = IpcStatus::Replied;
        return true;
    }
    default:
        return false;
    }
}

IpcStatus serve_service_manager(IpcCall& call) {
    const IpcMessage& request = call.request;
    switch (request.command) {
    case 0:
        nx::print(stdout, "%s", "Service manager initialized\n");
        std::fflush(stdout);
        if (request.tipc)
            call.reply.tipc(0);
        else
            call.reply.plain(0);
        return IpcStatus::Replied;
    case 1: {
        // Eight name bytes and a terminator. Shorter names are padded with zeros, and the bytes
        // are then compared as one little-endian number: "hid" becomes 0x646968.
        char name[9] = {};
        request.copy_args(0, name, 8);
        uint64_t value = 0;
        std::memcpy(&value, name, 8);
        const uint32_t handle = service_handle_for_name(value);
        // Zero means that no service has this name. The request ends as fatal with the name in the
        // line, rather than as an error code to the guest.
        if (handle == 0) return call.fail("Requested service %.8s\n", name);
        if (request.tipc)
            call.reply.tipc_handle(kMoveOneHandle, handle);
        else
            call.reply.move_handle(handle);
        return IpcStatus::Replied;
    }
    default:
        return IpcStatus::Unhandled;
    }
}

// The order matters: object closes first, then control requests, then the service manager, and
// last the service table. Each step relies on the earlier ones having taken their requests out.
IpcStatus route(IpcCall& call) {
    const IpcMessage& request = call.request;
    // A close has no CMIF command, so its command field is still 0 and it would otherwise reach
    // the service as command 0.
    if (request.domain && request.domain_command == kDomainCloseObject) {
        if (call.service <= kLastServiceId) {
            const DomainCloseHandler close =
                services().close_object[call.service].load(std::memory_order_acquire);
            if (close != nullptr) close(call.service, request.object);
        }
        call.reply.plain(0);
        return IpcStatus::Replied;
    }
    if (request.control) {
        IpcStatus status = IpcStatus::Unhandled;
        if (serve_control(call, status)) return status;
    }
    if (call.service == kServiceManagerHandle) return serve_service_manager(call);
    // A control command that serve_control left alone stops here; service handlers do not see
    // control requests. The range check also protects the table index.
    if (request.control || call.service < kFirstServiceId || call.service > kLastServiceId)
        return IpcStatus::Unhandled;
    const ServiceHandler handler = services().request[call.service].load(std::memory_order_acquire);
    if (handler == nullptr) return IpcStatus::Unhandled;
    return handler(call);
}

int connect_to_named_port(GuestContext& ctx) {
    char name[13] = {};
    const uint64_t address = ctx.x[1];
    // The name may end close to an unreadable page, so only the readable part is copied. The
    // zeroed array supplies the terminator.
    const size_t readable = readable_guest_bytes(address, 12);
    if (readable > 0) read_guest_quietly(address, name, readable);
    // The comparison includes the terminator of "sm:", so a longer name with that prefix does not
    // match.
    if (std::strncmp(name, "sm:", 12) != 0) fatal(line_of("Unknown port %.12s\n", name));
    ctx.x[0] = 0;
    ctx.x[1] = kServiceManagerHandle;
    return 1;
}

// Returns 0 when the call is not for this stage, leaving registers and message untouched.
// Otherwise the message is copied out, served, and copied back only when there is a reply.
int send_sync_request(GuestContext& ctx) {
    const uint32_t handle = static_cast<uint32_t>(ctx.x[0]);
    if (!is_session_handle(handle) || ctx.tpidrro_el0 == 0) return 0;
    void* tls = reinterpret_cast<void*>(static_cast<uintptr_t>(ctx.tpidrro_el0));
    MessageWords message;
    std::memcpy(message.data(), tls, kMessageBytes);
    IpcOutcome outcome = serve_sync_request(handle, message);
    switch (outcome.kind) {
    case IpcOutcome::Replied:
        std::memcpy(tls, message.data(), kMessageBytes);
        break;
    case IpcOutcome::NoReply:
        break;
    case IpcOutcome::NotServed:
        return 0;
    case IpcOutcome::Fatal:
        fatal(outcome.fatal_line);
    }
    // This says that the kernel call succeeded. A service's own error code travels in the reply
    // message.
    ctx.x[0] = 0;
    return 1;
}

// Closing resets only the domain flag. A clone keeps its number and service, the number is not
// issued again, and host events remain open.
int close_handle(GuestContext& ctx) {
    const uint32_t handle = static_cast<uint32_t>(ctx.x[0]);
    if (handle < kServiceManagerHandle || handle > kLastHostEvent) return 0;
    // Host event handles 100..107 lie beyond the session table, so they must not index it.
    if (handle < kFirstHostEvent) sessions().domain[handle].store(0, std::memory_order_relaxed);
    ctx.x[0] = 0;
    return 1;
}

int reset_event(GuestContext& ctx) {
    const uint32_t handle = static_cast<uint32_t>(ctx.x[0]);
    void* event = ipc_host_event(handle);
    // Covers handles outside 100..107 as well as 106 and 107 before ensure_request_events has made
    // them.
    if (event == nullptr) return 0;
    ResetEvent(event);
    ctx.x[0] = 0;
    return 1;
}

} // namespace

IpcStatus IpcCall::fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fatal_line = format_line(format, args);
    va_end(args);
    return IpcStatus::Fatal;
}

void ipc_trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    nx::vprint(stderr, format, args);
    va_end(args);
}

void register_service(uint32_t service_id, ServiceEntry entry) {
    if (service_id < kFirstServiceId || service_id > kLastServiceId) return;
    ServiceTable& table = services();
    // The close handler is stored first: a reader that acquires the new request handler then also
    // sees its close handler. service_entry loads the two in the opposite order for the same
    // reason.
    table.close_object[service_id].store(entry.close_object, std::memory_order_release);
    table.request[service_id].store(entry.request, std::memory_order_release);
}

ServiceEntry service_entry(uint32_t service_id) {
    if (service_id < kFirstServiceId || service_id > kLastServiceId) return {};
    ServiceTable& table = services();
    return {table.request[service_id].load(std::memory_order_acquire),
            table.close_object[service_id].load(std::memory_order_acquire)};
}

void ensure_host_events() {
    // Every kernel call passes here first, so the settled case is one load.
    HostEvents& state = host_events();
    if (state.first_events_made.load(std::memory_order_acquire)) return;
    // Threads that arrive together wait here until one of them has made all six events.
    std::call_once(state.first_events, [&state] {
        // Events 100 and 105 start signalled, 101..104 unsignalled. All six are manual-reset, so
        // they stay signalled until something resets them.
        make_event(100, true, true);
        for (uint32_t handle = 101; handle <= 104; ++handle) make_event(handle, true, false);
        make_event(105, true, true);
        // Set last, so a thread that takes the early return finds every event in place.
        state.first_events_made.store(true, std::memory_order_release);
    });
}

void ensure_request_events() {
    HostEvents& state = host_events();
    // The null checks run under the lock, so repeated or simultaneous calls keep the existing
    // events instead of replacing them.
    std::lock_guard<std::mutex> lock(state.request_events_lock);
    if (state.events[106 - kFirstHostEvent].load(std::memory_order_acquire) == nullptr)
        make_event(106, false, false);
    if (state.events[107 - kFirstHostEvent].load(std::memory_order_acquire) == nullptr)
        make_event(107, true, false);
}

void* ipc_host_event(uint32_t handle) {
    if (handle < kFirstHostEvent || handle > kLastHostEvent) return nullptr;
    return host_events().events[handle - kFirstHostEvent].load(std::memory_order_acquire);
}

bool session_is_domain(uint32_t handle) {
    return handle < kSessionSlots && sessions().domain[handle].load(std::memory_order_relaxed);
}

uint32_t session_service(uint32_t handle) {
    return is_session_handle(handle) ? service_of(handle) : 0;
}

uint32_t last_clone_handle() {
    return sessions().last_clone.load(std::memory_order_acquire);
}

IpcOutcome serve_sync_request(uint32_t handle, MessageWords& message) {
    IpcOutcome outcome;
    if (!is_session_handle(handle)) return outcome;
    ensure_host_events();
    // For a clone this is the source's id, and the fatal lines below print it in place of the
    // handle: clone 41 of service 5 is reported as 5.
    const uint32_t service = service_of(handle);
    const uint32_t type = message[0] & 0xFFFF;
    // Closes are answered before parsing, which would reject a close message that carries no CMIF
    // header.
    if (type == kTypeClose || type == kTypeCloseAlternate) {
        sessions().domain[handle].store(0, std::memory_order_relaxed);
        outcome.kind = IpcOutcome::NoReply;
        return outcome;
    }
    IpcMessage request;
    if (parse_ipc_message(message, session_is_domain(handle), request) != ParseResult::Ok) {
        outcome.kind = IpcOutcome::Fatal;
        outcome.fatal_line = line_of("Malformed IPC request, handle %u type %u\n", service, type);
        return outcome;
    }
    IpcReply reply;
    // The call holds references to request and reply, both local to this function, so a handler
    // must not keep the call after it returns.
    IpcCall call{handle, service, session_is_domain(handle), request, reply, {}};
    switch (route(call)) {
    case IpcStatus::Replied:
        // The only place where the caller's message changes; the other outcomes leave the request
        // readable.
        message = reply.words();
        outcome.kind = IpcOutcome::Replied;
        return outcome;
    case IpcStatus::Unhandled:
        outcome.kind = IpcOutcome::Fatal;
        outcome.fatal_line = line_of("Unhandled IPC handle %u object %u command %u type %u\n",
                                     service, request.object, request.command, type);
        return outcome;
    case IpcStatus::Fatal:
        break;
    }
    outcome.kind = IpcOutcome::Fatal;
    outcome.fatal_line = std::move(call.fatal_line);
    return outcome;
}

// Handlers added with register_service stay installed, like the events. Clone numbering starts
// again at 40.
void reset_ipc_state_for_testing() {
    SessionTable& table = sessions();
    for (uint32_t i = 0; i < kSessionSlots; ++i) {
        table.domain[i].store(0, std::memory_order_relaxed);
        table.clone_service[i].store(0, std::memory_order_relaxed);
    }
    table.last_clone.store(kFirstCloneHandle - 1, std::memory_order_release);
    reset_builtin_service_state();
}

SvcStageHooks svc_stages() {
    return {&handle_ipc_svc, &svc_map_input_shared_memory};
}

} // namespace nx::hle

namespace nx {

int handle_ipc_svc(GuestContext* ctx, uint32_t number, uint64_t /*address*/) {
    // Runs before the switch, even for calls this stage declines, so events 100..105 exist before
    // any call is handled here.
    hle::ensure_host_events();
    switch (number) {
    case svc::kConnectToNamedPort:
        return hle::connect_to_named_port(*ctx);
    case svc::kSendSyncRequest:
        return hle::send_sync_request(*ctx);
    case svc::kCloseHandle:
        return hle::close_handle(*ctx);
    case svc::kClearEvent:
    case svc::kResetSignal:
        return hle::reset_event(*ctx);
    default:
        // Zero leaves the call to the rest of the router.
        return 0;
    }
}

} // namespace nx
