// acc:u0 and friend:u: one local user (id 1), no friends, no network.
#include "nx/hle/builtin_services.h"
#include "nx/hle/ipc_guest_buffer.h"
#include "nx/hle/service_names.h"

#include <initializer_list>

namespace nx::hle {

namespace {

// Written as 8 raw bytes by the list commands, so it must stay a 64-bit value.
constexpr uint64_t kUserId = 1;
// Twice the 8 bytes of kUserId, so a list of 8 to 15 bytes is left alone although the id itself
// would fit.
constexpr uint64_t kUserListMinimum = 16;

bool is_one_of(uint32_t value, std::initializer_list<uint32_t> set) {
    for (uint32_t item : set)
        if (item == value) return true;
    return false;
}

// The first matching test wins, and several of them ignore the object, so the order of the tests
// is part of the result.
IpcStatus serve_account_domain(IpcCall& call) {
    const IpcMessage& q = call.request;
    IpcReply& r = call.reply;
    ipc_trace("Account domain object %u command %u\n", q.object, q.command);
    if (is_one_of(q.command, {100, 140, 150}) || (q.object == 1 && q.command == 101)) {
        r.domain_object(2);
        return IpcStatus::Replied;
    }
    if (q.object == 1 && q.command == 5) {
        r.domain_object(3);
        return IpcStatus::Replied;
    }
    // Must stay ahead of the test for commands 0 and 1 below, which takes any object and would
    // answer a 32-bit 1 instead of this single zero byte.
    if (q.object == 2 && q.command == 0) {
        const uint8_t none = 0;
        r.domain(0, &none, 1);
        return IpcStatus::Replied;
    }
    if (is_one_of(q.command, {2, 3, 141})) {
        // The user list: the one user, then empty entries.
        // Lists under 16 bytes, and ones the guest cannot write, stay
        // untouched; the count is the same.
        const GuestBuffer out = q.output_buffer();
        if (out.size >= kUserListMinimum) fill_guest_buffer(out, &kUserId, sizeof kUserId);
        const uint32_t count = 1;
        r.domain(0, &count, sizeof count);
        return IpcStatus::Replied;
    }
    if (q.command == 0 || q.command == 1) {
        const uint32_t one = 1;
        r.domain(0, &one, sizeof one);
        return IpcStatus::Replied;
    }
    return call.fail("Unhandled account domain command %u\n", q.command);
}

} // namespace

// Domain messages go to serve_account_domain. On a plain session command 100 gets a bare success
// with no object, while the domain form of it hands out object 2.
IpcStatus serve_account(IpcCall& call) {
    const IpcMessage& q = call.request;
    if (q.domain) return serve_account_domain(call);
    ipc_trace("Account command %u\n", q.command);
    if (q.command == 100) {
        call.reply.ok(q);
        return IpcStatus::Replied;
    }
    if (q.command == 0 || q.command == 1) {
        call.reply.ok_u32(q, 1);
        return IpcStatus::Replied;
    }
    return call.fail("Unhandled account command %u\n", q.command);
}

IpcStatus serve_friend(IpcCall& call) {
    const IpcMessage& q = call.request;
    ipc_trace("Friend object %u cmd %u domain %u\n", q.object, q.command,
              call.domain_session ? 1u : 0u);
    // Commands 0 to 2 become object ids 2 to 4, so command 1 opens object 3. The test reads the
    // message's own domain flag, while the trace above prints the session's.
    if (q.domain && q.object == 1 && q.command <= 2) {
        call.reply.domain_object(q.command + 2);
        return IpcStatus::Replied;
    }
    return call.fail("Unhandled friend call\n");
}

} // namespace nx::hle
