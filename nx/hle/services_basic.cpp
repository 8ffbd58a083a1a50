// The services with fixed answers and almost no state: lm, apm, aoc:u, the
// parental controls, set, nvdrv, vi, audren:u and hid.
#include "nx/hle/builtin_services.h"
#include "nx/hle/ipc_guest_buffer.h"
#include "nx/hle/service_names.h"

#include <atomic>

namespace nx::hle {

namespace {

constexpr uint32_t kInputSharedMemoryHandle = 301;
constexpr uint32_t kAudioRendererEvent = 103;

struct HidState {
    // Relaxed access is enough throughout, as no other data is published through this value.
    std::atomic<uint32_t> supported_style_set{0};
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
HidState& hid_state() {
    static HidState state;
    return state;
}

// Set by command 3 of serve_nvdrv and required by its command 8, until reset_nvdrv_state clears
// it.
std::atomic<bool>& nvdrv_initialised() {
    static std::atomic<bool> flag{false};
    return flag;
}

constexpr uint32_t kDisplayId = 1;
constexpr uint64_t kLanguageBufferMinimum = 8;

} // namespace

void reset_hid_state() {
    hid_state().supported_style_set.store(0, std::memory_order_relaxed);
}
void reset_nvdrv_state() {
    nvdrv_initialised().store(false, std::memory_order_relaxed);
}

// On kLm, command 0 opens the logger, as object 2 in a domain or as the kLmLogger session
// otherwise. Any other handle is treated as the logger, so the caller must route only the lm
// handles here.
IpcStatus serve_lm(IpcCall& call) {
    const IpcMessage& q = call.request;
    IpcReply& r = call.reply;
    if (call.service == kLm) {
        if (q.domain) {
            if (q.object == 1 && q.command == 0) {
                r.domain_object(2);
                // Set after domain_object so that this value of word 1 is the one that stands. The
                // same order holds for the logger reply below.
                r.set(1, 15);
                return IpcStatus::Replied;
            }
            if (q.object == 2 && (q.command == 0 || q.command == 1)) {
                r.domain(0);
                r.set(1, 14);
                return IpcStatus::Replied;
            }
            return IpcStatus::Unhandled;
        }
        if (q.command != 0) return IpcStatus::Unhandled;
        r.move(q, kLmLogger);
        return IpcStatus::Replied;
    }
    if (q.command != 0 && q.command != 1) return IpcStatus::Unhandled;
    r.ok(q);
    return IpcStatus::Replied;
}

// The service is tested with the command because the numbers overlap: command 0 opens a session on
// kApm but is a plain success on kApmSession.
IpcStatus serve_apm(IpcCall& call) {
    const IpcMessage& q = call.request;
    if (call.service == kApm && q.command == 0) {
        call.reply.move(q, kApmSession);
        return IpcStatus::Replied;
    }
    if ((call.service == kApm && q.command == 1) ||
        (call.service == kApmSession && q.command == 0)) {
        call.reply.ok(q);
        return IpcStatus::Replied;
    }
    return IpcStatus::Unhandled;
}

IpcStatus serve_aoc(IpcCall& call) {
    if (call.request.command != 2) return IpcStatus::Unhandled;
    // No add-on content.
    call.reply.ok_u32(call.request, 0);
    return IpcStatus::Replied;
}

// Works in domains only: object 1 opens object 2, whose command 1 succeeds. A plain session always
// ends in the failure message.
IpcStatus serve_pctl(IpcCall& call) {
    const IpcMessage& q = call.request;
    if (q.domain) {
        if (q.object == 1 && (q.command == 0 || q.command == 1)) {
            call.reply.domain_object(2);
            return IpcStatus::Replied;
        }
        if (q.object == 2 && q.command == 1) {
            call.reply.domain(0);
            return IpcStatus::Replied;
        }
    }
    return call.fail("Unhandled parental-control object %u command %u\n", q.object, q.command);
}

IpcStatus serve_set(IpcCall& call) {
    const IpcMessage& q = call.request;
    if (q.domain) return IpcStatus::Unhandled;
    switch (q.command) {
    case 1:
    case 5: {
        // Buffers under 8 bytes, and ones the guest cannot write, stay
        // untouched; the answer is the same.
        const GuestBuffer out = q.output_buffer();
        // The length 5 leaves out the terminating zero of the literal.
        if (out.size >= kLanguageBufferMinimum) fill_guest_buffer(out, "en-US", 5);
        call.reply.ok_u32(q, 1);
        return IpcStatus::Replied;
    }
    case 3:
    case 6:
        call.reply.ok_u32(q, 1);
        return IpcStatus::Replied;
    default:
        return IpcStatus::Unhandled;
    }
}

IpcStatus serve_nvdrv(IpcCall& call) {
    const IpcMessage& q = call.request;
    switch (q.command) {
    case 3:
        // The release store pairs with the acquire load in command 8, so a thread that sees true
        // also sees what was written before the store.
        nvdrv_initialised().store(true, std::memory_order_release);
        break;
    case 8:
        // Command 8 depends on an earlier command 3. The flag is global, so it does not matter
        // which session sent that command.
        if (!nvdrv_initialised().load(std::memory_order_acquire))
            return call.fail("NV driver client setup before initialization\n");
        break;
    case 13:
        break;
    default:
        return IpcStatus::Unhandled;
    }
    call.reply.ok(q);
    return IpcStatus::Replied;
}

IpcStatus serve_vi(IpcCall& call) {
    const IpcMessage& q = call.request;
    IpcReply& r = call.reply;
    switch (call.service) {
    case kViM:
    case kViS:
    case kViU: {
        // Each root service has its own opening command: 2 for kViM, 1 for kViS and 0 for kViU.
        // All three lead to the same kDisplayService handle.
        const uint32_t opens = call.service == kViM ? 2 : call.service == kViS ? 1 : 0;
        if (q.command != opens) return IpcStatus::Unhandled;
        r.move(q, kDisplayService);
        return IpcStatus::Replied;
    }
    case kDisplayService:
        switch (q.command) {
        case 100:
        case 101:
        case 102:
        case 103:
            // Relies on the four handles from kDisplayRelay on being consecutive in the enum and
            // in command order. Command 102 gives 22 + 2 = 24, kDisplayManager.
            r.move(q, kDisplayRelay + (q.command - 100));
            return IpcStatus::Replied;
        case 1010:
            r.ok_u64(q, kDisplayId);
            return IpcStatus::Replied;
        default:
            return IpcStatus::Unhandled;
        }
    default:
        return IpcStatus::Unhandled;
    }
}

// Command 4 opens a renderer on kAudrenU but returns the event on kAudioRenderer, so the service
// must be part of both tests. The 2 is the object id passed along with the session handle.
IpcStatus serve_audren(IpcCall& call) {
    const IpcMessage& q = call.request;
    if (call.service == kAudrenU && (q.command == 2 || q.command == 4)) {
        call.reply.sub_interface(q, 2, kAudioRenderer);
        return IpcStatus::Replied;
    }
    if (call.service == kAudioRenderer && (q.command == 4 || q.command == 11 || q.command == 12)) {
        call.reply.copy(q, kAudioRendererEvent);
        return IpcStatus::Replied;
    }
    return IpcStatus::Unhandled;
}

IpcStatus serve_hid(IpcCall& call) {
    const IpcMessage& q = call.request;
    IpcReply& r = call.reply;
    if (q.domain) return IpcStatus::Unhandled;
    if (call.service == kHidAppletResource || call.service == kHidVibrationDeviceList) {
        if (q.command != 0) return IpcStatus::Unhandled;
        // Command 0 hands out the shared memory on the applet resource, while the vibration list
        // gets a bare success.
        if (call.service == kHidAppletResource)
            r.copy(q, kInputSharedMemoryHandle);
        else
            r.ok(q);
        return IpcStatus::Replied;
    }
    if (call.service != kHid) return IpcStatus::Unhandled;
    switch (q.command) {
    case 0:
        r.move(q, kHidAppletResource);
        return IpcStatus::Replied;
    case 100:
        // With no argument word the stored set is kept and the guest still gets success.
        if (q.args_words >= 1)
            hid_state().supported_style_set.store(q.arg_u32(0), std::memory_order_relaxed);
        r.ok(q);
        return IpcStatus::Replied;
    case 101:
        // Returns what command 100 last stored, or 0 if nothing was stored since reset_hid_state.
        r.ok_u32(q, hid_state().supported_style_set.load(std::memory_order_relaxed));
        return IpcStatus::Replied;
    case 102:
    case 103:
    case 104:
    case 109:
    case 120:
    case 201:
    case 206:
        r.ok(q);
        return IpcStatus::Replied;
    case 121:
        r.ok_u64(q, 0);
        return IpcStatus::Replied;
    case 203:
        r.move(q, kHidVibrationDeviceList);
        return IpcStatus::Replied;
    case 205:
        r.ok_u32(q, 1);
        return IpcStatus::Replied;
    default:
        return IpcStatus::Unhandled;
    }
}

} // namespace nx::hle
