// nifm:u: a network that is never available. The request's two events let
// the guest wait for an answer that always comes at once.
#include "nx/hle/builtin_services.h"
#include "nx/hle/ipc.h"
#include "nx/hle/service_names.h"

#include <windows.h>

namespace nx::hle {

namespace {

constexpr uint32_t kRequestEvent = 106;      // auto reset
constexpr uint32_t kRequestStateEvent = 107; // manual reset
// These ids name the sub-interfaces inside a domain. The ids handed to sub_interface and the cases
// in interface_of have to agree.
constexpr uint32_t kGeneralObject = 2;
constexpr uint32_t kRequestObject = 3;

constexpr uint32_t kResultNoInternetConnection = 0xD46E;
constexpr uint32_t kResultRequestPending = 0xE06E;
constexpr uint32_t kResultNetworkUnavailable = 0x1686E;

enum class NifmInterface { Root, General, Request, None };

// The session handle decides first, and the object id counts only for domain messages on the
// kNifmU session. Object 3 there and a message on the kNifmRequest session both end at Request.
NifmInterface interface_of(const IpcCall& call) {
    if (call.service == kNifmGeneral) return NifmInterface::General;
    if (call.service == kNifmRequest) return NifmInterface::Request;
    if (call.service != kNifmU) return NifmInterface::None;
    if (!call.request.domain) return NifmInterface::Root;
    switch (call.request.object) {
    case 0:
    case 1:
        return NifmInterface::Root;
    case kGeneralObject:
        return NifmInterface::General;
    case kRequestObject:
        return NifmInterface::Request;
    default:
        return NifmInterface::None;
    }
}

// The two events always change together and are shared by all requests, as their handles are
// constants.
void set_request_events(bool signalled) {
    ensure_request_events();
    for (uint32_t handle : {kRequestEvent, kRequestStateEvent}) {
        void* event = ipc_host_event(handle);
        if (signalled)
            SetEvent(event);
        else
            ResetEvent(event);
    }
}

IpcStatus serve_general(IpcCall& call) {
    const IpcMessage& q = call.request;
    IpcReply& r = call.reply;
    switch (q.command) {
    case 1:
        r.ok_u32(q, 1);
        return IpcStatus::Replied;
    case 4:
        // Clears what an earlier request left signalled, so that a wait on the new one does not
        // end before command 3 or 4. This also clears the events for any request still open.
        set_request_events(false);
        r.sub_interface(q, kRequestObject, kNifmRequest);
        return IpcStatus::Replied;
    case 12:
    case 18:
        r.result(q, kResultNoInternetConnection);
        return IpcStatus::Replied;
    case 16:
    case 17:
    case 21:
        r.ok_u8(q, 0);
        return IpcStatus::Replied;
    default:
        return call.fail("Unhandled NIFM general command %u\n", q.command);
    }
}

IpcStatus serve_request(IpcCall& call) {
    const IpcMessage& q = call.request;
    IpcReply& r = call.reply;
    switch (q.command) {
    case 0:
        r.ok_u32(q, 1);
        return IpcStatus::Replied;
    case 1:
        r.result(q, kResultRequestPending);
        return IpcStatus::Replied;
    // The reply is built word by word. In a domain the output magic moves from word 8 to word 12,
    // and the size in word 1 grows from 12 to 15. The clear comes first because only five words
    // are set here.
    case 2: {
        ensure_request_events();
        const uint32_t magic_word = q.domain ? 12 : 8;
        r.clear();
        r.set(1, kHandleDescriptorBit | (q.domain ? 15 : 12));
        r.set(2, 4); // two copy handles
        r.set(3, kRequestEvent);
        r.set(4, kRequestStateEvent);
        r.set(magic_word, kCmifOutputMagic);
        return IpcStatus::Replied;
    }
    case 3:
    case 4:
        // No work is started, so both events can be signalled before the reply. The manual-reset
        // one then stays signalled until general command 4 resets it, while the auto-reset one
        // lets a single waiter through.
        set_request_events(true);
        r.ok(q);
        return IpcStatus::Replied;
    case 5:
    case 6:
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 17:
    case 23:
        r.ok(q);
        return IpcStatus::Replied;
    case 21:
        r.result(q, kResultNetworkUnavailable);
        return IpcStatus::Replied;
    default:
        return call.fail("Unhandled NIFM request command %u\n", q.command);
    }
}

} // namespace

// Only commands 4 and 5 work on the root. sub_interface gets both an object id and a session
// handle, matching the two ways in which interface_of recognises an interface. Unknown root
// commands return Unhandled without the message that the other two interfaces give.
IpcStatus serve_nifm(IpcCall& call) {
    switch (interface_of(call)) {
    case NifmInterface::Root:
        if (call.request.command != 4 && call.request.command != 5) return IpcStatus::Unhandled;
        call.reply.sub_interface(call.request, kGeneralObject, kNifmGeneral);
        return IpcStatus::Replied;
    case NifmInterface::General:
        return serve_general(call);
    case NifmInterface::Request:
        return serve_request(call);
    case NifmInterface::None:
        break;
    }
    return IpcStatus::Unhandled;
}

} // namespace nx::hle
