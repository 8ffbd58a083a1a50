/*
 * Sends applet requests to the service as a guest would and compares the reply words, fatal lines
 * and traces. Objects live in one domain and are named by number: a request to one object answers
 * with the number of the next, so a test walks from the launcher to a storage, from there to an
 * accessor, and reads or writes bytes through that. The fixture resets the service and opens the
 * domain before each test. It also keeps stderr captured, so a test that takes the trace must
 * start a new capture before it ends.
 */
#include "nx/hle/applet.h"
#include "nx/hle/ipc.h"
#include "nx/hle/service_names.h"

#include "ipc_test_messages.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace nx::hle {
namespace {

using test::expected_words;
using test::reply_of;
using test::Request;
using test::send;

constexpr uint32_t kSfco = kCmifOutputMagic;

// Read through test_players when the service asks, so a test can change the number between two
// requests.
uint32_t g_players = 1;
uint32_t test_players() {
    return g_players;
}

// The helpers build on one another: on() addresses an object of the domain, ask() returns the
// reply words, and new_object() takes the object number that the next request is sent to.
class Applet : public ::testing::Test {
protected:
    // The states are reset before the service is installed and the domain made, so storage and
    // accessor numbers start afresh and tests can expect exact values such as 200 and 300.
    void SetUp() override {
        reset_ipc_state_for_testing();
        reset_applet_state_for_testing();
        install_applet_service();
        set_connected_players_source(test_players);
        g_players = 1;
        test::make_domain(kAppletOE);
        ::testing::internal::CaptureStderr(); // the applet's traces
    }
    // Ends the capture that is open at this point, be it SetUp's or the one a test started after
    // reading the trace.
    void TearDown() override { ::testing::internal::GetCapturedStderr(); }

    static Request on(uint32_t object, uint32_t command) {
        return Request::cmif(command).domain(object);
    }
    static MessageWords ask(const Request& request) { return reply_of(kAppletOE, request); }
    // Expects the request to end fatally and returns the line. Callers that care only about the
    // refusal check that it is not empty.
    static std::string fatal_of(const Request& request) {
        const test::Sent sent = send(kAppletOE, request);
        EXPECT_EQ(sent.outcome.kind, IpcOutcome::Fatal);
        return sent.outcome.fatal_line;
    }

    // The new object of a reply with one.
    static uint32_t new_object(const MessageWords& reply) {
        // Word 4 is the count of objects in the reply and word 12 the number of the first. Without
        // the count check, plain output data in word 12 could pass for an object.
        EXPECT_EQ(reply[4], 1u);
        return reply[12];
    }

    // Opens a new accessor each time and reads from offset 0. The buffer starts as 0xEE, so bytes
    // the service failed to write would show up in the comparison.
    std::vector<uint8_t> read_storage(uint32_t storage, size_t size) {
        const uint32_t accessor = new_object(ask(on(storage, 0)));
        std::vector<uint8_t> out(size, 0xEE);
        EXPECT_EQ(ask(on(accessor, 11).b(reinterpret_cast<uint64_t>(out.data()), size).u64(0)),
                  expected_words({{1, 12}, {8, kSfco}}));
        return out;
    }

    // The controller-support applet asked with the given limits; its answer.
    std::vector<uint8_t> controller_answer(uint8_t min, uint8_t max, uint8_t single) {
        // The limits are bytes 0, 1 and 5 of a 1072-byte argument block, written into a storage
        // the guest creates. The answer is then fetched from object 40 as a second storage of 12
        // bytes.
        EXPECT_EQ(new_object(ask(on(21, 0).u32(kControllerSupportApplet).u32(0))), 40u);
        const uint32_t storage = new_object(ask(on(21, 10).u64(1072)));
        const uint32_t accessor = new_object(ask(on(storage, 0)));
        std::vector<uint8_t> arguments(1072, 0);
        arguments[0] = min;
        arguments[1] = max;
        arguments[5] = single;
        EXPECT_EQ(ask(on(accessor, 10)
                          .a(reinterpret_cast<uint64_t>(arguments.data()), arguments.size())
                          .u64(0)),
                  expected_words({{1, 12}, {8, kSfco}}));
        return read_storage(new_object(ask(on(40, 101))), 12);
    }
};

// These requests need no set-up beyond the domain. On object 2 the new object's number is the
// command plus 10: command 11 gives 21 and command 1000 gives 1010. Command 0 on object 10 hands
// out handle 100, the event that MessagesArriveInOrderOnce waits on.
TEST_F(Applet, FixedAnswers) {
    const struct {
        uint32_t object, command;
        test::Words reply;
    } cases[] = {
        {1, 0, {{1, 13}, {4, 1}, {8, kSfco}, {12, 2}}},
        {2, 0, {{1, 13}, {4, 1}, {8, kSfco}, {12, 10}}},
        {2, 8, {{1, 13}, {4, 1}, {8, kSfco}, {12, 18}}},
        {2, 11, {{1, 13}, {4, 1}, {8, kSfco}, {12, 21}}},
        {2, 20, {{1, 13}, {4, 1}, {8, kSfco}, {12, 30}}},
        {2, 1000, {{1, 13}, {4, 1}, {8, kSfco}, {12, 1010}}},
        {10, 0, {{1, 0x8000000C}, {2, 2}, {3, 100}, {8, kSfco}}},
        {10, 5, {{1, 13}, {8, kSfco}}},
        {10, 6, {{1, 13}, {8, kSfco}}},
        {10, 9, {{1, 13}, {8, kSfco}, {12, 1}}},
        {11, 1, {{1, 12}, {8, kSfco}}},
        {11, 2, {{1, 12}, {8, kSfco}}},
        {11, 10, {{1, 12}, {8, kSfco}}},
        {11, 14, {{1, 12}, {8, kSfco}}},
        {11, 16, {{1, 12}, {8, kSfco}}},
        {12, 10, {{1, 12}, {8, kSfco}}},
        {30, 22, {{1, 12}, {8, kSfco}}},
        {40, 10, {{1, 12}, {8, kSfco}}},
        {40, 30, {{1, 12}, {8, kSfco}}},
        {11, 9, {{1, 0x8000000C}, {2, 2}, {3, 105}, {8, kSfco}}},
        {11, 40, {{1, 14}, {8, kSfco}, {12, 1}}},
        {11, 90, {{1, 14}, {8, kSfco}}},
        {11, 91, {{1, 0x8000000C}, {2, 2}, {3, 101}, {8, kSfco}}},
        {12, 1, {{1, 14}, {8, kSfco}, {12, 1}}},
        {30, 20, {{1, 14}, {8, kSfco}}},
        {30, 21, {{1, 14}, {8, kSfco}, {12, 0x552D6E65}, {13, 0x53}}},
        {30, 67, {{1, 12}, {8, kSfco}}},
        {30, 130, {{1, 0x8000000C}, {2, 2}, {3, 102}, {8, kSfco}}},
        {40, 0, {{1, 0x8000000C}, {2, 2}, {3, 105}, {8, kSfco}}},
        {40, 1, {{1, 13}, {8, kSfco}, {12, 1}}},
        {40, 100, {{1, 12}, {8, kSfco}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask(on(c.object, c.command)), expected_words(c.reply))
            << "object " << c.object << " command " << c.command;
}

// The three messages 15, 30 and 31 come out one per request, and after them each request gets the
// result 0x680. The event stays set while a message is left and is reset by the request that takes
// the last one.
TEST_F(Applet, MessagesArriveInOrderOnce) {
    ensure_host_events();
    void* event = ipc_host_event(100);
    ASSERT_NE(event, nullptr);
    SetEvent(event);
    EXPECT_EQ(ask(on(10, 1)), expected_words({{1, 13}, {8, kSfco}, {12, 15}}));
    EXPECT_EQ(ask(on(10, 1)), expected_words({{1, 13}, {8, kSfco}, {12, 30}}));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ask(on(10, 1)), expected_words({{1, 13}, {8, kSfco}, {12, 31}}));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ask(on(10, 1)), expected_words({{1, 12}, {8, kSfco}, {10, 0x680}}));
    EXPECT_EQ(ask(on(10, 1)), expected_words({{1, 12}, {8, kSfco}, {10, 0x680}}));
}

// Kind 1 is refused with 0x480, while kind 2 gives a storage. Being the first of their sort after
// the reset, the storage is 200 and its accessor 300.
TEST_F(Applet, LaunchParameterNamesTheFirstUser) {
    EXPECT_EQ(ask(on(30, 1).u32(1)), expected_words({{1, 12}, {8, kSfco}, {10, 0x480}}));
    const uint32_t storage = new_object(ask(on(30, 1).u32(2)));
    EXPECT_EQ(storage, 200u);
    const uint32_t accessor = new_object(ask(on(storage, 0)));
    EXPECT_EQ(accessor, 300u);
    EXPECT_EQ(ask(on(accessor, 0)), expected_words({{1, 14}, {8, kSfco}, {12, 136}}));
    std::vector<uint8_t> expected(136, 0);
    const uint32_t magic = 0xC79497CA;
    std::memcpy(expected.data(), &magic, 4);
    expected[4] = 1;
    expected[8] = 1;
    EXPECT_EQ(read_storage(storage, 136), expected);
    // Reading the trace ends the fixture's capture, so another is started below for TearDown to
    // close.
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("Applet object 30 cmd 1 header 0x4 payloadarg 0x2\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Storage read 136 offset 0 address "), std::string::npos) << trace;
    ::testing::internal::CaptureStderr();
}

// The count is capped by the maximum: two players give 1 under a maximum of 1 and 2 under 4, and
// the single flag brings it down to 1. With no players a minimum of 1 sets byte 8 to 2, while a
// minimum of 0 accepts the empty answer.
TEST_F(Applet, ControllerSupportCountsConnectedPlayers) {
    g_players = 2;
    std::vector<uint8_t> answer = controller_answer(1, 1, 0);
    EXPECT_EQ(answer, std::vector<uint8_t>({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    answer = controller_answer(1, 4, 0);
    EXPECT_EQ(answer[0], 2);
    answer = controller_answer(1, 4, 1);
    EXPECT_EQ(answer[0], 1);
    g_players = 0;
    answer = controller_answer(1, 2, 0);
    EXPECT_EQ(answer, std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
    answer = controller_answer(0, 2, 1);
    EXPECT_EQ(answer[0], 0);
    EXPECT_EQ(answer[8], 0);
}

// One bad value discards the whole set. In {1, 1, 2} the maximum of 1 is fine by itself and would
// give 1, but the flag of 2 is not, so both players are counted.
TEST_F(Applet, InvalidControllerLimitsAreIgnored) {
    g_players = 2;
    for (const auto& limits : {std::vector<uint8_t>{9, 9, 0}, std::vector<uint8_t>{2, 1, 0},
                               std::vector<uint8_t>{1, 9, 0}, std::vector<uint8_t>{1, 1, 2}}) {
        const std::vector<uint8_t> answer = controller_answer(limits[0], limits[1], limits[2]);
        EXPECT_EQ(answer[0], 2) << int(limits[0]) << " " << int(limits[1]);
        EXPECT_EQ(answer[8], 0);
    }
}

TEST_F(Applet, OtherAppletsAnswerOne) {
    // With no players connected, an answer of 1 shows that this applet's reply does not depend on
    // the count.
    g_players = 0;
    EXPECT_EQ(new_object(ask(on(21, 0).u32(5).u32(0))), 40u);
    const std::vector<uint8_t> answer = read_storage(new_object(ask(on(40, 101))), 12);
    EXPECT_EQ(answer[0], 1);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("Requested library applet ID 0x5 mode 0\n"), std::string::npos) << trace;
    ::testing::internal::CaptureStderr();
}

TEST_F(Applet, StorageLimits) {
    // One byte above the 1 MiB limit. The refusal uses up no number, as the first storage made
    // afterwards is still 200.
    EXPECT_EQ(fatal_of(on(21, 10).u64(0x100001)).empty(), false);
    // Fills the table with storages 200 to 231, the first of exactly the largest size. With 32 in
    // place a further creation is refused, and so is a launch parameter, which needs a storage of
    // its own.
    for (uint32_t i = 0; i < 32; ++i)
        ASSERT_EQ(new_object(ask(on(21, 10).u64(i == 0 ? 0x100000 : 12))), 200u + i);
    EXPECT_FALSE(fatal_of(on(21, 10).u64(12)).empty());
    EXPECT_FALSE(fatal_of(on(30, 1).u32(2)).empty());
    EXPECT_FALSE(fatal_of(on(40, 101)).empty());
}

TEST_F(Applet, StorageBoundsAreChecked) {
    const uint32_t storage = new_object(ask(on(21, 10).u64(12)));
    const uint32_t accessor = new_object(ask(on(storage, 0)));
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint64_t at = reinterpret_cast<uint64_t>(data);
    // Four bytes at offset 10 would end at 14, past the 12. The next offset is the largest 64-bit
    // value, where offset plus size wraps round to 3, so a check on the plain sum would let it
    // through. Offset 8 ends exactly at 12 and is accepted.
    EXPECT_FALSE(fatal_of(on(accessor, 10).a(at, 4).u64(10)).empty());
    EXPECT_FALSE(fatal_of(on(accessor, 10).a(at, 4).u64(static_cast<uint64_t>(-1))).empty());
    EXPECT_FALSE(fatal_of(on(accessor, 10).u64(0)).empty());
    EXPECT_EQ(ask(on(accessor, 10).a(at, 4).u64(8)), expected_words({{1, 12}, {8, kSfco}}));
    EXPECT_FALSE(fatal_of(on(accessor, 11).b(at, 8).u64(8)).empty());
    EXPECT_EQ(ask(on(accessor, 11).b(at, 4).u64(8)), expected_words({{1, 12}, {8, kSfco}}));
    EXPECT_EQ(std::vector<uint8_t>(data, data + 4), std::vector<uint8_t>({1, 2, 3, 4}));
    // A zero-sized B descriptor hands over to the receive list.
    uint8_t out[12] = {};
    EXPECT_EQ(ask(on(accessor, 11).b(0, 0).u64(0).receive(reinterpret_cast<uint64_t>(out), 12)),
              expected_words({{1, 12}, {8, kSfco}}));
    // Bytes 8 to 11 hold the 1 to 4 written at offset 8, so the receive list got the whole
    // storage.
    EXPECT_EQ(out[8], 1);
    EXPECT_EQ(out[11], 4);
    // A buffer that runs into memory the guest cannot write is refused whole.
    test::GuardedPages pages;
    // Four writable bytes lie before the boundary and the read asks for eight. The 0xEE shows
    // afterwards that not even the writable part was touched.
    std::memset(pages.boundary() - 4, 0xEE, 4);
    EXPECT_FALSE(
        fatal_of(on(accessor, 11).b(reinterpret_cast<uint64_t>(pages.boundary() - 4), 8).u64(0))
            .empty());
    EXPECT_EQ(pages.boundary()[-1], 0xEE);
}

TEST_F(Applet, UnknownRequestsAreFatal) {
    EXPECT_EQ(fatal_of(on(10, 77)), "Unhandled applet object 10 command 77\n");
    EXPECT_EQ(fatal_of(on(2, 5)), "Unhandled applet object 2 command 5\n");
    // Number 200 is a valid storage number in other tests, but here no storage has been created,
    // so it is as unknown as 99.
    EXPECT_EQ(fatal_of(on(200, 0)), "Unhandled applet object 200 command 0\n");
    EXPECT_EQ(fatal_of(on(99, 0)), "Unhandled applet object 99 command 0\n");
    // The same service without a domain object in the request is refused as well.
    EXPECT_EQ(send(kAppletOE, Request::cmif(0)).outcome.kind, IpcOutcome::Fatal);
}

} // namespace
} // namespace nx::hle
