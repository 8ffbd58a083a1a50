/*
 * Drives the IPC layer with hand-laid 64-word messages and checks the reply words, the fatal lines
 * and the session state left behind. Most tests use send or reply_of, which call
 * serve_sync_request directly and return its outcome, so a fatal result can be compared as text.
 * The others enter through handle_ipc_svc, where a fatal outcome ends the process with code 4 and
 * so needs a death test. Domain flags, clone handles and registered services outlive a single
 * request, so the fixture resets before each test, and tests that swap a service put the old entry
 * back.
 */
#include "ipc_test_messages.h"

#include "nx/core/svc_numbers.h"
#include "nx/hle/ipc.h"
#include "nx/hle/ipc_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

namespace nx::hle::test {
namespace {

using ::testing::ExitedWithCode;

constexpr uint32_t kSfco = kCmifOutputMagic;

// A TLS message that ends where a no-access page begins, so any read or write
// past its 256 bytes faults.
struct GuardedMessage {
    void put(const MessageWords& words) const { pages.message() = words; }
    MessageWords get() const { return pages.message(); }
    unsigned char* message() const { return reinterpret_cast<unsigned char*>(&pages.message()); }
    GuardedPages pages;
};

// The handler finds the message through tpidrro_el0, so tls must outlive the call. For a send, x0
// carries the session handle and is then overwritten by the result, so build a new context for
// each request.
GuestContext context_for(const GuardedMessage& tls, uint64_t x0, uint64_t x1 = 0) {
    GuestContext ctx{};
    ctx.tpidrro_el0 = reinterpret_cast<uint64_t>(tls.message());
    ctx.x[0] = x0;
    ctx.x[1] = x1;
    return ctx;
}

// The tests expect 1 when the IPC layer served the call and 0 when it left the call alone, as for
// handle 200.
int svc_call(uint32_t number, GuestContext& ctx) {
    return handle_ipc_svc(&ctx, number, 0x7000001000);
}

// The reset makes clone numbering start at 40 again, which several tests rely on.
class IpcStage : public ::testing::Test {
protected:
    void SetUp() override { reset_ipc_state_for_testing(); }
};

// ---- framing -------------------------------------------------------------

struct MalformedCase {
    const char* name;
    // Must match the number in line, because the fatal text names the handle.
    uint32_t handle;
    // When set, the session is converted before the send, so that the parser looks for a domain
    // header in front of the CMIF header.
    bool domain;
    MessageWords words;
    // Compared whole, including the newline at its end.
    const char* line;
};

// Unlisted words are zero and a repeated index keeps its last value. Indexes must stay below 64.
MessageWords raw(std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
    MessageWords m{};
    for (const auto& [i, v] : words) m[i] = v;
    return m;
}

// Word 0 has the type in its low 16 bits and descriptor counts in 4-bit fields from bit 16; word 1
// has the raw data size in its low 10 bits. The handles-and-pointers case misses by one word: 2
// header words, 1 handle word, 2 for the PID, 30 handles and 15 two-word pointers make 65.
TEST_F(IpcStage, MalformedFramingEndsWithTheMalformedLine) {
    const MalformedCase cases[] = {
        {"raw data past word 64", 2, false, raw({{0, 4}, {1, 63}, {4, kCmifInputMagic}}),
         "Malformed IPC request, handle 2 type 4\n"},
        {"raw size at its maximum", 3, false, raw({{0, 4}, {1, 0x3FF}}),
         "Malformed IPC request, handle 3 type 4\n"},
        {"descriptors past the message", 15, false,
         raw({{0, 4 | (15u << 20) | (15u << 24) | (15u << 28)}, {1, 8}}),
         "Malformed IPC request, handle 15 type 4\n"},
        {"handles and pointers past the message", 30, false,
         raw({{0, 4 | (15u << 16)}, {1, 0x80000000u}, {2, 1 | (15u << 1) | (15u << 5)}}),
         "Malformed IPC request, handle 30 type 4\n"},
        {"CMIF header cut short", 5, false, raw({{0, 4}, {1, 3}}),
         "Malformed IPC request, handle 5 type 4\n"},
        {"no raw data", 17, false, raw({{0, 6}, {1, 0}}),
         "Malformed IPC request, handle 17 type 6\n"},
        {"TIPC arguments past the message", 2, false, raw({{0, 17}, {1, 64}}),
         "Malformed IPC request, handle 2 type 17\n"},
        {"unknown domain command", 14, true,
         raw({{0, 4}, {1, 16}, {4, 3}, {5, 1}, {8, kCmifInputMagic}}),
         "Malformed IPC request, handle 14 type 4\n"},
        {"domain message without SFCI", 14, true, raw({{0, 4}, {1, 16}, {4, 1}, {5, 1}}),
         "Malformed IPC request, handle 14 type 4\n"},
        {"request without SFCI", 16, false, raw({{0, 4}, {1, 8}, {6, 1}}),
         "Malformed IPC request, handle 16 type 4\n"},
        {"control request without SFCI", 16, false, raw({{0, 5}, {1, 8}, {4, 0x49434654}}),
         "Malformed IPC request, handle 16 type 5\n"},
        {"domain header cut short", 14, true, raw({{0, 4}, {1, 5}, {4, 1}, {5, 1}}),
         "Malformed IPC request, handle 14 type 4\n"},
    };
    for (const MalformedCase& c : cases) {
        // The fixture resets once per test, not per case, so without this a domain made for one
        // case would still be there for the next.
        reset_ipc_state_for_testing();
        if (c.domain) make_domain(c.handle);
        const Sent sent = send(c.handle, c.words);
        EXPECT_EQ(sent.outcome.kind, IpcOutcome::Fatal) << c.name;
        EXPECT_EQ(sent.outcome.fatal_line, c.line) << c.name;
        // The request is served in place on sent.reply, so equality with the input shows that
        // nothing was written before the message was rejected.
        EXPECT_EQ(sent.reply, c.words) << c.name << ": the message is left alone";
    }
}

TEST_F(IpcStage, SixtyFourWordsAreAcceptedSixtyFiveAreNot) {
    // Header words 0..1, raw data 2..63: the service manager's Initialize
    // with padding at the end.
    MessageWords full = raw({{0, 4}, {1, 62}, {4, kCmifInputMagic}, {6, 0}});
    EXPECT_EQ(send(2, full).outcome.kind, IpcOutcome::Replied);
    // Two header words and 63 raw words make 65. Nothing else changes, so the length alone turns
    // the reply into a fatal outcome.
    full[1] = 63;
    EXPECT_EQ(send(2, full).outcome.fatal_line, "Malformed IPC request, handle 2 type 4\n");
}

TEST_F(IpcStage, CloneHandlesShowTheirServiceInTheMalformedLine) {
    // Word 3 of a clone reply holds the new handle, and the first one after a reset is 40.
    const uint32_t clone = reply_of(16, Request::control(2))[3];
    ASSERT_EQ(clone, 40u);
    // The message goes to handle 40, yet the line must name 16, the service the clone came from.
    EXPECT_EQ(send(clone, raw({{0, 4}, {1, 63}})).outcome.fatal_line,
              "Malformed IPC request, handle 16 type 4\n");
}

// The values set the top bit of each split field. In the buffer address, bits 32 to 35 are 2 and
// the 22 bits from 36 up are all ones; the size has F in bits 32 to 35. A shift or mask that is
// off by one therefore changes the result.
TEST_F(IpcStage, DescriptorsDecodeEveryAddressAndSizeBit) {
    const GuestBuffer b =
        decode_buffer_descriptor(buffer_words(0x03FFFFF23456789A, 0xF0000ABCD)[0],
                                 buffer_words(0x03FFFFF23456789A, 0xF0000ABCD)[1],
                                 buffer_words(0x03FFFFF23456789A, 0xF0000ABCD)[2] | 2);
    EXPECT_EQ(b.address, 0x03FFFFF23456789Au);
    EXPECT_EQ(b.size, 0xF0000ABCDu);
    EXPECT_EQ(b.mode, 2u);
    // A pointer descriptor holds 39 address bits. Here bits 32 to 35 are F and bits 36 to 38 are
    // 7, so both split fields are full.
    const auto x = pointer_words(0x7F12345678, 0x1234);
    const GuestBuffer p = decode_pointer_descriptor(x[0], x[1]);
    EXPECT_EQ(p.address, 0x7F12345678u);
    EXPECT_EQ(p.size, 0x1234u);
    // The second word shares its halves: the low 16 bits, 0x1234, are address bits 32 to 47, and
    // the high 16 bits, 0x00D0, are the size.
    const GuestBuffer e = decode_receive_entry(0x89ABCDEF, 0x00D01234);
    EXPECT_EQ(e.address, 0x123489ABCDEFu);
    EXPECT_EQ(e.size, 0xD0u);
}

TEST_F(IpcStage, ParserFindsArgumentsAfterHandlesAndDescriptors) {
    const MessageWords words = Request::cmif(7)
                                   .pid(0x1122334455667788)
                                   .copy_handles({5, 6})
                                   .x(0x5000, 16)
                                   .b(0x6000, 0x20)
                                   .u64(0xAABBCCDDEEFF0011)
                                   .receive(0x7000, 0x40)
                                   .words();
    // The header, handle word, PID, two handles, X and B descriptors take 2 + 1 + 2 + 2 + 2 + 3 =
    // 12 words, so raw data starts at word 12 and needs no padding. The CMIF header fills words 12
    // to 15, the argument 16 and 17, and the receive entry 18 and 19.
    IpcMessage m;
    ASSERT_EQ(parse_ipc_message(words, false, m), ParseResult::Ok);
    EXPECT_EQ(m.command, 7u);
    EXPECT_TRUE(m.has_pid);
    EXPECT_EQ(m.pid, 0x1122334455667788u);
    EXPECT_EQ(m.copy_count, 2u);
    EXPECT_EQ(m.handles[1], 6u);
    EXPECT_EQ(m.x[0].address, 0x5000u);
    EXPECT_EQ(m.b[0].size, 0x20u);
    EXPECT_EQ(m.arg_u64(0), 0xAABBCCDDEEFF0011u);
    // The offset is in bytes, and this request carries only eight bytes of arguments.
    EXPECT_EQ(m.arg_u64(8), 0u) << "bytes past the arguments read as zero";
    ASSERT_TRUE(m.has_receive_entry);
    EXPECT_EQ(m.receive.address, 0x7000u);
    EXPECT_EQ(m.receive.size, 0x40u);
}

// The real kernel-call path ends the process; the message sits right before
// a no-access page, so a read past its 256 bytes would fault instead.
TEST_F(IpcStage, SendSyncRequestEndsTheProcessOnMalformedFraming) {
    // The statement runs in a child process, so the guarded pages and the context are made inside
    // it. The text is matched against what the child writes to stderr.
    EXPECT_EXIT(
        {
            GuardedMessage tls;
            tls.put(raw({{0, 4}, {1, 63}}));
            GuestContext ctx = context_for(tls, 2);
            svc_call(svc::kSendSyncRequest, ctx);
        },
        ExitedWithCode(4), "Malformed IPC request, handle 2 type 4");
}

TEST_F(IpcStage, SendSyncRequestRepliesInPlaceAtTheEndOfAPage) {
    GuardedMessage tls;
    tls.put(Request::cmif(1).u64(name_arg("hid")).words());
    GuestContext ctx = context_for(tls, 2);
    ctx.x[0] = 2;
    ASSERT_EQ(svc_call(svc::kSendSyncRequest, ctx), 1);
    EXPECT_EQ(ctx.x[0], 0u);
    // Bit 31 of word 1 announces a handle word, and the 9 counts raw words 4 to 12. In word 2,
    // 0x20 is one move handle (1 << 5), and word 3 is that handle.
    EXPECT_EQ(tls.get(), expected_words({{1, 0x80000009}, {2, 0x20}, {3, 30}, {4, kSfco}}));
}

// ---- sessions ----------------------------------------------------------

TEST_F(IpcStage, ClonesRunFromFortyToNinetyNineAndKeepTheirSource) {
    make_domain(14);
    // The first pass clones 14 and each later one clones the handle just issued, so the source and
    // the domain flag must survive a chain of 60 clones.
    for (uint32_t expected = 40; expected <= 99; ++expected) {
        const MessageWords reply =
            reply_of(expected == 40 ? 14 : expected - 1, Request::control(4));
        ASSERT_EQ(reply, expected_words({{1, 0x80000009}, {2, 0x20}, {3, expected}, {4, kSfco}}));
        EXPECT_TRUE(session_is_domain(expected)) << "the domain flag is copied";
    }
    EXPECT_EQ(last_clone_handle(), 99u);
    // A clone speaks for the source's service.
    EXPECT_EQ(reply_of(99, Request::cmif(3).domain(1))[12], 5u);
    // Handles 40 to 99 are used up, so the next clone must fail. This asks with control command 2
    // where the loop used 4, as both clone.
    const Sent next = send(14, Request::control(2));
    EXPECT_EQ(next.outcome.kind, IpcOutcome::Fatal);
    EXPECT_EQ(next.outcome.fatal_line, "Out of clone handles cloning handle 14 service 14\n");
}

TEST_F(IpcStage, CloneBeyondNinetyNineEndsTheProcess) {
    // Sixty passes use up handles 40 to 99 and the 61st must end the process inside svc_call. A
    // wrong handle leaves with code 1 instead, which cannot be mistaken for the expected 4.
    EXPECT_EXIT(
        {
            GuardedMessage tls;
            for (int i = 0; i < 61; ++i) {
                // The reply overwrites the request in place, so the request is written again on
                // each pass.
                tls.put(Request::control(2).words());
                GuestContext ctx = context_for(tls, 3);
                svc_call(svc::kSendSyncRequest, ctx);
                if (tls.get()[3] != static_cast<uint32_t>(40 + i)) std::_Exit(1);
            }
        },
        ExitedWithCode(4), "Out of clone handles");
}

TEST_F(IpcStage, OnlyIssuedCloneHandlesAreSessions) {
    GuardedMessage tls;
    // Handle 40 lies in the clone range but has not been issued yet, so it is refused here and
    // accepted after the clone below.
    for (uint32_t handle : {1u, 38u, 39u, 40u, 100u, 200u}) {
        tls.put(Request::cmif(0).words());
        GuestContext ctx = context_for(tls, handle);
        EXPECT_EQ(svc_call(svc::kSendSyncRequest, ctx), 0) << handle;
    }
    // Issues handle 40, the first clone after the reset.
    reply_of(3, Request::control(2));
    tls.put(Request::cmif(0).words());
    GuestContext ctx = context_for(tls, 40);
    EXPECT_EQ(svc_call(svc::kSendSyncRequest, ctx), 1);
    EXPECT_EQ(tls.get()[3], 4u) << "clone of lm opens the logger";
}

TEST_F(IpcStage, ControlRequestsConvertAndQuery) {
    // Without handles, raw data starts at word 2 and counts 11 words. The output header starts at
    // word 4, and the first data word is word 8. This query must leave the session plain.
    EXPECT_EQ(reply_of(16, Request::control(3)),
              expected_words({{1, 11}, {4, kSfco}, {8, 0x8000}}));
    EXPECT_FALSE(session_is_domain(16));
    EXPECT_EQ(reply_of(16, Request::control(0)), expected_words({{1, 11}, {4, kSfco}, {8, 1}}));
    EXPECT_TRUE(session_is_domain(16));
    // The service manager never becomes a domain: command 0 is its Initialize.
    EXPECT_EQ(reply_of(2, Request::control(0)), expected_words({{1, 11}, {4, kSfco}}));
    EXPECT_FALSE(session_is_domain(2));
}

// Puts 1 in word 8 of the reply when the request was parsed as a domain message and 0 otherwise,
// so a test can see from outside how the session was treated.
IpcStatus probe_service(IpcCall& call) {
    const uint32_t seen = call.request.domain ? 1 : 0;
    call.reply.plain(0, &seen, sizeof seen);
    return IpcStatus::Replied;
}

TEST_F(IpcStage, ClosingADomainSessionMakesItPlainAgain) {
    // Kept so that the real service can be registered again at the end; later tests send to handle
    // 16 too.
    const ServiceEntry previous = service_entry(16);
    register_service(16, {probe_service, nullptr});
    make_domain(16);
    EXPECT_EQ(reply_of(16, Request::cmif(1).domain(1))[8], 1u);
    // CloseHandle needs only the handle in x0, so no message is set up.
    GuestContext ctx{};
    ctx.x[0] = 16;
    ASSERT_EQ(svc_call(svc::kCloseHandle, ctx), 1);
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_FALSE(session_is_domain(16));
    EXPECT_EQ(reply_of(16, Request::cmif(1))[8], 0u);

    // A close message does the same and writes no reply.
    make_domain(16);
    const Sent closed = send(16, Request::close());
    EXPECT_EQ(closed.outcome.kind, IpcOutcome::NoReply);
    // The words are still those of the request, so the close left the buffer untouched.
    EXPECT_EQ(closed.reply, Request::close().words());
    EXPECT_FALSE(session_is_domain(16));
    MessageWords alternate{};
    // Type 15 in word 0 closes the session as kTypeClose does.
    alternate[0] = 15;
    make_domain(16);
    EXPECT_EQ(send(16, alternate).outcome.kind, IpcOutcome::NoReply);
    EXPECT_FALSE(session_is_domain(16));
    register_service(16, previous);
}

TEST_F(IpcStage, DomainCloseOfAnObjectReachesItsService) {
    // Static so that the lambda below can reach it without a capture. It is cleared on the next
    // line because a static keeps its value when the test is repeated in one process.
    static uint32_t closed_object = 0;
    closed_object = 0;
    const ServiceEntry previous = service_entry(16);
    register_service(16,
                     {probe_service, [](uint32_t, uint32_t object) { closed_object = object; }});
    make_domain(16);
    // The object id goes to the second callback and not to probe_service, which would have put 1
    // in word 8; the expected reply has zero there.
    EXPECT_EQ(reply_of(16, Request::cmif(0).domain(1003, kDomainCloseObject)),
              expected_words({{1, 11}, {4, kSfco}}));
    EXPECT_EQ(closed_object, 1003u);
    register_service(16, previous);
}

TEST_F(IpcStage, CloseHandleServesSessionsAndEvents) {
    // Closing is looser than sending: 99 is accepted although this test has issued no clone. The
    // refused handles below include 1 and 108, just outside the accepted ranges.
    for (uint32_t handle : {2u, 37u, 99u, 100u, 107u}) {
        GuestContext ctx{};
        ctx.x[0] = handle;
        EXPECT_EQ(svc_call(svc::kCloseHandle, ctx), 1) << handle;
        EXPECT_EQ(ctx.x[0], 0u);
    }
    for (uint32_t handle : {1u, 108u, 200u, 400u}) {
        GuestContext ctx{};
        ctx.x[0] = handle;
        EXPECT_EQ(svc_call(svc::kCloseHandle, ctx), 0) << handle;
    }
}

TEST_F(IpcStage, HostEventsStartInTheirStatesAndReset) {
    GuestContext first{};
    svc_call(0x7F, first); // any call makes the events
    // 100 and 105 start set, 101..104 clear; all are manual reset, so a
    // wait leaves a set event set.
    const bool initially_set[] = {true, false, false, false, false, true};
    for (uint32_t handle = 100; handle <= 105; ++handle) {
        void* event = ipc_host_event(handle);
        ASSERT_NE(event, nullptr) << handle;
        const DWORD expected = initially_set[handle - 100] ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        // A zero timeout only polls the event. The second poll would time out if the first had
        // consumed the signal.
        EXPECT_EQ(WaitForSingleObject(event, 0), expected) << handle;
        EXPECT_EQ(WaitForSingleObject(event, 0), expected) << handle;
    }
    void* event = ipc_host_event(105);
    // Each call starts from a set event, so the timeout afterwards shows that this call cleared
    // it.
    for (uint32_t number : {svc::kClearEvent, svc::kResetSignal}) {
        SetEvent(event);
        GuestContext ctx{};
        ctx.x[0] = 105;
        ASSERT_EQ(svc_call(number, ctx), 1);
        EXPECT_EQ(ctx.x[0], 0u);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    }
    GuestContext other{};
    // 99 is a session handle, so the event call must leave it alone.
    other.x[0] = 99;
    EXPECT_EQ(svc_call(svc::kClearEvent, other), 0);
    SetEvent(ipc_host_event(100));
}

// ---- the service manager -------------------------------------------------

TEST_F(IpcStage, ConnectToNamedPortOpensOnlyTheServiceManager) {
    // The name is passed by address in x1, and the session handle comes back in the same register,
    // with the result in x0.
    char name[16] = "sm:";
    GuestContext ctx{};
    ctx.x[1] = reinterpret_cast<uint64_t>(name);
    ASSERT_EQ(svc_call(svc::kConnectToNamedPort, ctx), 1);
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], 2u);
    // The name begins with the accepted one, so matching only the first three characters would
    // wrongly let it through.
    EXPECT_EXIT(
        {
            char other[16] = "sm:x";
            GuestContext c{};
            c.x[1] = reinterpret_cast<uint64_t>(other);
            svc_call(svc::kConnectToNamedPort, c);
        },
        ExitedWithCode(4), "Unknown port sm:x");
}

TEST_F(IpcStage, ServiceManagerInitializesInBothForms) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(reply_of(2, Request::cmif(0)), expected_words({{1, 11}, {4, kSfco}}));
    // A TIPC reply has no output header: word 1 counts a single raw word, and that word is zero on
    // success.
    EXPECT_EQ(reply_of(2, Request::tipc(0)), expected_words({{1, 1}}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Service manager initialized\nService manager initialized\n");
}

TEST_F(IpcStage, ServiceManagerOpensEveryNamedService) {
    const std::pair<const char*, uint32_t> names[] = {
        {"lm", 3},        {"apm", 5},       {"appletOE", 7},  {"aoc:u", 8},    {"pctl", 9},
        {"pctl:s", 10},   {"pctl:a", 11},   {"pctl:r", 12},   {"ectx:aw", 13}, {"time:u", 14},
        {"set", 15},      {"fsp-srv", 16},  {"nvdrv", 17},    {"vi:m", 18},    {"vi:s", 19},
        {"vi:u", 20},     {"audren:u", 26}, {"audout:u", 28}, {"hid", 30},     {"acc:u0", 32},
        {"friend:u", 34}, {"nifm:u", 35},
    };
    // Both forms must give the same handle. The CMIF reply counts 9 raw words and carries the
    // output magic, while the TIPC reply counts 1 and has no magic.
    for (const auto& [name, handle] : names) {
        EXPECT_EQ(reply_of(2, Request::cmif(1).u64(name_arg(name))),
                  expected_words({{1, 0x80000009}, {2, 0x20}, {3, handle}, {4, kSfco}}))
            << name;
        EXPECT_EQ(reply_of(2, Request::tipc(1).u64(name_arg(name))),
                  expected_words({{1, 0x80000001}, {2, 0x20}, {3, handle}}))
            << name;
    }
}

TEST_F(IpcStage, ServiceManagerRefusesUnknownNames) {
    // These are near misses: an extra character, the wrong case, a known name with a suffix.
    // "fsp-srv2" fills all eight bytes, so no zero byte ends it and the printed name has to stop
    // at eight.
    for (const char* name : {"lm:", "LM", "fsp-srv2", "", "hid:dbg"}) {
        const Sent sent = send(2, Request::cmif(1).u64(name_arg(name)));
        EXPECT_EQ(sent.outcome.kind, IpcOutcome::Fatal) << name;
        EXPECT_EQ(sent.outcome.fatal_line,
                  std::string("Requested service ") + std::string(name).substr(0, 8) + "\n");
    }
    EXPECT_EQ(send(2, Request::cmif(2)).outcome.fatal_line,
              "Unhandled IPC handle 2 object 0 command 2 type 4\n");
    // The TIPC form must fail with the same text, this time through the kernel-call path.
    EXPECT_EXIT(
        {
            GuardedMessage tls;
            tls.put(Request::tipc(1).u64(name_arg("lm:")).words());
            GuestContext ctx = context_for(tls, 2);
            svc_call(svc::kSendSyncRequest, ctx);
        },
        ExitedWithCode(4), "Requested service lm:");
}

// A plain session reports object 0 and a domain reports the object addressed. A TIPC request
// carries its command in the type, so command 4 is printed with type 20.
TEST_F(IpcStage, UnservedRequestsNameHandleObjectCommandAndType) {
    make_domain(14);
    EXPECT_EQ(send(13, Request::cmif(5)).outcome.fatal_line,
              "Unhandled IPC handle 13 object 0 command 5 type 4\n");
    EXPECT_EQ(send(14, Request::cmif(77, 6).domain(9)).outcome.fatal_line,
              "Unhandled IPC handle 14 object 9 command 77 type 6\n");
    EXPECT_EQ(send(30, Request::tipc(4)).outcome.fatal_line,
              "Unhandled IPC handle 30 object 0 command 4 type 20\n");
    EXPECT_EQ(send(3, Request::control(1)).outcome.fatal_line,
              "Unhandled IPC handle 3 object 0 command 1 type 5\n");
}

} // namespace
} // namespace nx::hle::test
