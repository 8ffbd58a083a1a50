/*
 * Sends requests to each service's session and compares the whole reply, or the exact fatal line,
 * with the expected one. Most tests feed a table to run(), which first puts the session into plain
 * or domain form, sends the request and checks all words of the answer. expect_fatal() does the
 * same for requests that must be refused. Service state is reset before each test but carries over
 * between the rows of a table, so row order matters wherever one command prepares another. Tests
 * of guest buffers and host events also look at memory and event state after the call.
 */
#include "ipc_test_messages.h"

#include "nx/core/thread.h"
#include "nx/hle/ipc.h"
#include "nx/hle/time_calendar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace nx::hle::test {
namespace {

// The magic sits at word 4 of a plain reply. In a domain reply the four-word domain header comes
// first, which moves it to word 8.
constexpr uint32_t kSfco = kCmifOutputMagic;

// One request and its full answer. The name appears only in failure messages.
struct Golden {
    const char* name;
    uint32_t handle;
    bool domain; // the session is made a domain first
    Request request;
    // Pairs of word index and value. expected_words() turns them into a whole message, so the
    // comparison isn't limited to the words listed here.
    Words reply;
};

// Reply that hands over one handle. The top bit of word 1 announces a handle descriptor and its
// low ten bits give a raw size of 9 words. The descriptor in word 2 counts moved handles from bit
// 5, so 0x20 means one.
Words move(uint32_t h) {
    return {{1, 0x80000009}, {2, 0x20}, {3, h}, {4, kSfco}};
}
// As move(), but the descriptor counts copied handles from bit 1: 2 is one handle, and 4, used for
// the NIFM events, is two.
Words copy(uint32_t h) {
    return {{1, 0x80000009}, {2, 2}, {3, h}, {4, kSfco}};
}
// Plain reply without handles: the magic at word 4, the result at word 6 and the first data word
// at 8. The raw size stays 11 even when the command returns no data.
Words plain(uint32_t w8 = 0) {
    return {{1, 11}, {4, kSfco}, {8, w8}};
}
// Plain reply that carries an error code in word 6. It is still a reply and not a fatal outcome,
// so run() accepts it.
Words plain_result(uint32_t result) {
    return {{1, 11}, {4, kSfco}, {6, result}};
}
// Domain reply that returns an object. Word 4, in the domain header, counts one object, and its id
// follows the 12 words before the data, which makes the raw size 13.
Words object(uint32_t o) {
    return {{1, 13}, {4, 1}, {8, kSfco}, {12, o}};
}
// Domain reply with the given number of data words: domain_data(1, 1) has raw size 13 and 1 in
// word 12, while domain_data(0, 0, 116) has size 12 and the result 116 in word 10.
Words domain_data(uint32_t words, uint32_t w12 = 0, uint32_t result = 0) {
    return {{1, 12 + words}, {8, kSfco}, {10, result}, {12, w12}};
}

class IpcServices : public ::testing::Test {
protected:
    // Sessions turned into domains, stored values and the driver's initialized state would
    // otherwise leak from one test into the next.
    void SetUp() override { reset_ipc_state_for_testing(); }

    // Runs the rows in order on shared state. A failed ASSERT returns from this function only, so
    // the remaining rows are skipped but the calling test goes on.
    void run(const std::vector<Golden>& table) {
        for (const Golden& g : table) {
            // Converting only when needed keeps a session that is already a domain as it is
            // between rows.
            if (g.domain && !session_is_domain(g.handle)) make_domain(g.handle);
            // A close request is what turns a domain session back into a plain one here; the
            // handle number can be used again right after it.
            if (!g.domain && session_is_domain(g.handle)) send(g.handle, Request::close());
            const Sent sent = send(g.handle, g.request);
            ASSERT_EQ(sent.outcome.kind, IpcOutcome::Replied)
                << g.name << ": " << sent.outcome.fatal_line;
            EXPECT_EQ(sent.reply, expected_words(g.reply)) << g.name;
        }
    }

    // Brings the session into the wanted form as run() does, then expects the fatal line to match
    // to the last character, newline included. The line comes back in the outcome, so the test
    // process survives.
    void expect_fatal(uint32_t handle, bool domain, const Request& request, const char* line) {
        if (domain && !session_is_domain(handle)) make_domain(handle);
        if (!domain && session_is_domain(handle)) send(handle, Request::close());
        const Sent sent = send(handle, request);
        EXPECT_EQ(sent.outcome.kind, IpcOutcome::Fatal) << line;
        EXPECT_EQ(sent.outcome.fatal_line, line);
    }
};

using R = Request;

// The same open command answers with object 2 in a domain and with handle 4 in a plain session.
// TIPC replies carry neither magic nor result, so their rows list only the header and handle
// words.
TEST_F(IpcServices, LogManager) {
    run({
        {"lm open logger (domain)",
         3,
         true,
         R::cmif(0).domain(1),
         {{1, 15}, {4, 1}, {8, kSfco}, {12, 2}}},
        {"logger log (domain)", 3, true, R::cmif(0).domain(2), {{1, 14}, {8, kSfco}}},
        {"logger destination (domain)", 3, true, R::cmif(1).domain(2), {{1, 14}, {8, kSfco}}},
        {"lm open logger", 3, false, R::cmif(0), move(4)},
        {"lm open logger (TIPC)", 3, false, R::tipc(0), {{1, 0x80000001}, {2, 0x20}, {3, 4}}},
        {"logger log", 4, false, R::cmif(0), plain()},
        {"logger destination", 4, false, R::cmif(1), plain()},
        {"logger (TIPC)", 4, false, R::tipc(1), {{1, 1}}},
    });
    // Command 1 is served by the logger, object 2, but not by object 1, the service itself.
    expect_fatal(3, true, R::cmif(1).domain(1),
                 "Unhandled IPC handle 3 object 1 command 1 type 4\n");
}

TEST_F(IpcServices, PerformanceAndAddOnContent) {
    // Handle 8 is used in both forms: the domain row converts it, and run() closes it again before
    // the plain row.
    run({
        {"apm open session", 5, false, R::cmif(0), move(6)},
        {"apm mode", 5, false, R::cmif(1), plain()},
        {"apm session", 6, false, R::cmif(0), plain()},
        {"aoc count (domain)", 8, true, R::cmif(2).domain(1), {{1, 13}, {8, kSfco}, {12, 0}}},
        {"aoc count", 8, false, R::cmif(2), plain(0)},
    });
    expect_fatal(8, false, R::cmif(1), "Unhandled IPC handle 8 object 0 command 1 type 4\n");
    expect_fatal(6, false, R::cmif(1), "Unhandled IPC handle 6 object 0 command 1 type 4\n");
}

TEST_F(IpcServices, ParentalControls) {
    std::vector<Golden> table;
    // Four handles must behave alike. Both create commands give object 2 on each of them, so ids
    // are fixed per kind of object and don't count up with each call.
    for (uint32_t handle = 9; handle <= 12; ++handle) {
        table.push_back({"create", handle, true, R::cmif(0).domain(1), object(2)});
        table.push_back({"create for system", handle, true, R::cmif(1).domain(1), object(2)});
        table.push_back({"initialize", handle, true, R::cmif(1).domain(2), {{1, 12}, {8, kSfco}}});
    }
    run(table);
    // This service has a fatal line of its own, which names no handle. A plain session reports
    // object 0.
    expect_fatal(9, true, R::cmif(0).domain(2), "Unhandled parental-control object 2 command 0\n");
    expect_fatal(12, false, R::cmif(1), "Unhandled parental-control object 0 command 1\n");
}

// A buffer gets the language code only if it is large enough, yet the reply is the same either
// way. The caller therefore can't tell from the answer that nothing was written.
TEST_F(IpcServices, SettingsWriteTheLanguageIntoLargeEnoughBuffers) {
    unsigned char b[16];
    std::memset(b, 0xEE, sizeof b);
    unsigned char receive[12];
    std::memset(receive, 0xEE, sizeof receive);
    unsigned char small[6];
    std::memset(small, 0xEE, sizeof small);
    const auto at = [](void* p) { return reinterpret_cast<uint64_t>(p); };
    // The second row passes an empty B descriptor, so the service has to take its buffer from the
    // receive list instead.
    run({
        {"language code", 15, false, R::cmif(1).b(at(b), sizeof b), plain(1)},
        {"language code, receive list", 15, false,
         R::cmif(5).b(0, 0).receive(at(receive), sizeof receive), plain(1)},
        {"six-byte buffer", 15, false, R::cmif(1).b(at(small), sizeof small), plain(1)},
        {"available languages 3", 15, false, R::cmif(3), plain(1)},
        {"available languages 6", 15, false, R::cmif(6), plain(1)},
    });
    // The elements not listed are zero, so the comparison also demands that the 0xEE fill behind
    // the five letters was overwritten, up to the end of the 16-byte buffer.
    const unsigned char language[16] = {'e', 'n', '-', 'U', 'S'};
    EXPECT_EQ(std::memcmp(b, language, sizeof b), 0);
    EXPECT_EQ(std::memcmp(receive, language, sizeof receive), 0);
    // Six bytes would hold the five letters and a terminator, but the service still treats the
    // buffer as too small.
    for (unsigned char c : small) EXPECT_EQ(c, 0xEE) << "a 6-byte buffer is left alone";
    expect_fatal(15, true, R::cmif(1).domain(1),
                 "Unhandled IPC handle 15 object 1 command 1 type 4\n");
}

// The first request relies on the fresh state from SetUp(): once command 3 has been served,
// command 8 is answered normally.
TEST_F(IpcServices, DriverSetupNeedsInitializeFirst) {
    expect_fatal(17, false, R::cmif(8), "NV driver client setup before initialization\n");
    run({
        {"initialize", 17, false, R::cmif(3), plain()},
        {"setup", 17, false, R::cmif(8), plain()},
        {"close", 17, false, R::cmif(13), plain()},
    });
    expect_fatal(17, false, R::cmif(1), "Unhandled IPC handle 17 object 0 command 1 type 4\n");
}

// Goes through the register entry point, where a fatal outcome ends the process instead of being
// returned. EXPECT_EXIT runs the block in a child process and checks both the exit code 4 and the
// text on stderr.
TEST_F(IpcServices, DriverSetupBeforeInitializeEndsTheProcess) {
    EXPECT_EXIT(
        {
            alignas(16) unsigned char tls[0x1000] = {};
            const MessageWords words = R::cmif(8).words();
            std::memcpy(tls, words.data(), kMessageBytes);
            GuestContext ctx{};
            ctx.tpidrro_el0 = reinterpret_cast<uint64_t>(tls);
            ctx.x[0] = 17;
            handle_ipc_svc(&ctx, 0x21, 0);
        },
        testing::ExitedWithCode(4), "NV driver client setup before initialization");
}

TEST_F(IpcServices, Display) {
    // Three services lead to the same handle 21, each by a different command. The open display
    // reply is one word longer than plain(), so it is written out.
    run({
        {"vi:m", 18, false, R::cmif(2), move(21)},
        {"vi:s", 19, false, R::cmif(1), move(21)},
        {"vi:u", 20, false, R::cmif(0), move(21)},
        {"relay", 21, false, R::cmif(100), move(22)},
        {"system", 21, false, R::cmif(101), move(23)},
        {"manager", 21, false, R::cmif(102), move(24)},
        {"indirect", 21, false, R::cmif(103), move(25)},
        {"open display", 21, false, R::cmif(1010), {{1, 12}, {4, kSfco}, {8, 1}}},
    });
    // Command 0 opens handle 21 on session 20 only; on session 18 it is refused, which shows that
    // the commands aren't shared between the three services.
    expect_fatal(18, false, R::cmif(0), "Unhandled IPC handle 18 object 0 command 0 type 4\n");
    expect_fatal(22, false, R::cmif(0), "Unhandled IPC handle 22 object 0 command 0 type 4\n");
}

TEST_F(IpcServices, AudioRenderer) {
    // All three event commands return the same handle 103. The domain row converts only session
    // 26, so the rows for session 27 are still plain.
    run({
        {"open renderer", 26, false, R::cmif(2), move(27)},
        {"open renderer 4", 26, false, R::cmif(4), move(27)},
        {"open renderer (domain)", 26, true, R::cmif(4).domain(1), object(2)},
        {"event 4", 27, false, R::cmif(4), copy(103)},
        {"event 11", 27, false, R::cmif(11), copy(103)},
        {"event 12", 27, false, R::cmif(12), copy(103)},
    });
}

TEST_F(IpcServices, HumanInterfaceDevices) {
    // The first five rows depend on their order. The style set reads 0 until command 100 stores
    // 0x1F, and a store without an argument is answered normally but leaves 0x1F in place.
    run({
        {"style set before any is stored", 30, false, R::cmif(101), plain(0)},
        {"store style set", 30, false, R::cmif(100).u32(0x1F), plain()},
        {"style set", 30, false, R::cmif(101), plain(0x1F)},
        {"store without argument", 30, false, R::cmif(100), plain()},
        {"style set kept", 30, false, R::cmif(101), plain(0x1F)},
        {"applet resource", 30, false, R::cmif(0), move(31)},
        {"102", 30, false, R::cmif(102), plain()},
        {"103", 30, false, R::cmif(103), plain()},
        {"104", 30, false, R::cmif(104), plain()},
        {"109", 30, false, R::cmif(109), plain()},
        {"120", 30, false, R::cmif(120), plain()},
        {"201", 30, false, R::cmif(201), plain()},
        {"206", 30, false, R::cmif(206), plain()},
        {"121", 30, false, R::cmif(121), {{1, 12}, {4, kSfco}}},
        {"vibration list", 30, false, R::cmif(203), move(33)},
        {"205", 30, false, R::cmif(205), plain(1)},
        {"shared memory", 31, false, R::cmif(0), copy(301)},
        {"vibration", 33, false, R::cmif(0), plain()},
    });
    expect_fatal(30, false, R::cmif(11), "Unhandled IPC handle 30 object 0 command 11 type 4\n");
    // Command 0 works on the plain session but not on object 1 of the domain form.
    expect_fatal(30, true, R::cmif(0).domain(1),
                 "Unhandled IPC handle 30 object 1 command 0 type 4\n");
}

TEST_F(IpcServices, TimeObjectsAndSharedMemory) {
    // The object id follows from the command: commands 0 to 4 give objects 2 to 6. In the shared
    // memory reply the handle descriptor and its one handle fill words 2 and 3, which are padding
    // otherwise, so the magic stays at word 8.
    run({
        {"user clock", 14, true, R::cmif(0).domain(1), object(2)},
        {"network clock", 14, true, R::cmif(1).domain(1), object(3)},
        {"steady clock", 14, true, R::cmif(2).domain(1), object(4)},
        {"time zone", 14, true, R::cmif(3).domain(1), object(5)},
        {"local clock", 14, true, R::cmif(4).domain(1), object(6)},
        {"shared memory",
         14,
         true,
         R::cmif(20).domain(1),
         {{1, 0x8000000C}, {2, 2}, {3, 300}, {8, kSfco}}},
    });
    expect_fatal(14, false, R::cmif(0), "Unhandled IPC handle 14 object 0 command 0 type 4\n");
}

TEST_F(IpcServices, CalendarOfTimeZeroIsTheEpoch) {
    // Object 5 is addressed without being opened by command 3 first. Word 12 packs the date in
    // little-endian order: 0x07B2 is 1970, followed by month 1 and day 1. Word 13 holds a time of
    // zero, word 14 weekday 4, and word 16 the letters UTC with a terminator.
    run({{"calendar of 0",
          14,
          true,
          R::cmif(101).domain(5).u64(0),
          {{1, 20}, {8, kSfco}, {12, 0x010107B2}, {14, 4}, {16, 0x00435455}}}});
    // Checks the same instant on the function itself, field by field, without the message layout.
    CalendarAnswer answer;
    ASSERT_TRUE(calendar_of_unix_time(0, answer));
    EXPECT_EQ(answer.time.year, 1970);
    EXPECT_EQ(answer.time.month, 1);
    EXPECT_EQ(answer.time.day, 1);
    EXPECT_EQ(answer.time.hour + answer.time.minute + answer.time.second, 0);
    EXPECT_EQ(answer.info.day_of_week, 4u);
    EXPECT_EQ(answer.info.day_of_year, 0u);
    EXPECT_STREQ(answer.info.time_zone, "UTC");
}

TEST_F(IpcServices, CalendarBreaksDownUtc) {
    // 2024-02-29 23:59:58 UTC, a Thursday, day 59 of a leap year.
    CalendarAnswer answer;
    // The value is 19782 days of 86400 seconds plus 86398, two seconds short of midnight.
    ASSERT_TRUE(calendar_of_unix_time(1709251198, answer));
    EXPECT_EQ(answer.time.year, 2024);
    EXPECT_EQ(answer.time.month, 2);
    EXPECT_EQ(answer.time.day, 29);
    EXPECT_EQ(answer.time.hour, 23);
    EXPECT_EQ(answer.time.minute, 59);
    EXPECT_EQ(answer.time.second, 58);
    // Weekdays count from Sunday as 0. Day 0 of the epoch was a Thursday, so (19782 + 4) % 7 gives
    // 4.
    EXPECT_EQ(answer.info.day_of_week, 4u);
    // Days of the year count from 0: 31 days of January and 28 of February come before this one.
    EXPECT_EQ(answer.info.day_of_year, 59u);
    // Times the C library cannot break down make the request malformed.
    expect_fatal(14, true, R::cmif(101).domain(5).u64(~uint64_t{0}),
                 "Malformed IPC request, handle 14 type 4\n");
    // Without its 8 argument bytes the command is not served.
    expect_fatal(14, true, R::cmif(101).domain(5).u32(0),
                 "Unhandled IPC handle 14 object 5 command 101 type 4\n");
}

TEST_F(IpcServices, ClockSnapshotNeedsAWritableReceiveBufferOf208Bytes) {
    // Larger than the 208 bytes the service writes, so a write past the end shows up in the 0xEE
    // fill.
    alignas(8) unsigned char buffer[256];
    std::memset(buffer, 0xEE, sizeof buffer);
    const auto at = reinterpret_cast<uint64_t>(buffer);
    // An unusable buffer yields an ordinary reply with result 116, not a fatal line, and both
    // replies have the same size.
    const Words unavailable = domain_data(0, 0, 116);
    const Words served = domain_data(0, 0, 0);
    // Each row breaks one condition on the receive buffer. In the last one, 0x7FFFFFFF40 plus 208
    // bytes ends at 0x8000000010, 16 bytes beyond the guest space, although the start lies inside
    // it.
    run({
        {"200-byte buffer", 14, true, R::cmif(400).domain(1).u32(1).receive(at, 200), unavailable},
        {"no receive list", 14, true, R::cmif(400).domain(1).u32(1), unavailable},
        {"null buffer", 14, true, R::cmif(400).domain(1).u32(1).receive(0, 208), unavailable},
        {"two receive-list entries", 14, true, R::cmif(400).domain(1).u32(1).receive(at, 208, 4),
         unavailable},
        {"beyond the guest space", 14, true,
         R::cmif(400).domain(1).u32(1).receive(0x7FFFFFFF40, 208), unavailable},
    });
    for (unsigned char c : buffer) ASSERT_EQ(c, 0xEE) << "nothing is written on failure";

    // The page can be read but not written, so the service has to find out about the protection
    // before it writes; a plain null or range check would let the write fault.
    void* read_only = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
    run({{"read-only buffer", 14, true,
          R::cmif(400).domain(1).receive(reinterpret_cast<uint64_t>(read_only), 208),
          unavailable}});
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    VirtualFree(read_only, 0, MEM_RELEASE);

    // The service reads the real clock, so the exact second can't be known. Reading it before and
    // after the call gives bounds that hold even if a second passes in between.
    const auto before = static_cast<int64_t>(std::time(nullptr));
    run({{"snapshot", 14, true, R::cmif(400).domain(1).u32(0x5A).receive(at, 208), served}});
    const auto after = static_cast<int64_t>(std::time(nullptr));
    ClockSnapshot snapshot;
    std::memcpy(&snapshot, buffer, sizeof snapshot);
    EXPECT_GE(snapshot.user_time, before);
    EXPECT_LE(snapshot.user_time, after);
    EXPECT_EQ(snapshot.network_time, snapshot.user_time);
    // A clock context stores an offset to the steady clock, so the offset plus the steady time
    // must give back the user time.
    EXPECT_EQ(snapshot.user_context.offset + snapshot.user_context.steady_seconds,
              snapshot.user_time);
    // The network clock mirrors the user clock in all 32 bytes of its context.
    EXPECT_EQ(std::memcmp(&snapshot.network_context, &snapshot.user_context, 32), 0);
    EXPECT_EQ(snapshot.steady_seconds, snapshot.user_context.steady_seconds);
    EXPECT_STREQ(snapshot.location_name, "UTC");
    EXPECT_EQ(snapshot.type, 0x5A);
    // Index 208 is the first byte behind the snapshot.
    EXPECT_EQ(buffer[208], 0xEE) << "nothing past the 208 bytes";
}

TEST_F(IpcServices, ClockSnapshotLayout) {
    ClockSnapshot s;
    // Fixed inputs make each field predictable: the time is 262861, the steady clock 100 and the
    // type 7, so the offset in both contexts is 262761.
    ASSERT_TRUE(make_clock_snapshot(86400 * 3 + 3661, 100, 7, s));
    unsigned char bytes[208];
    // The bytes are read at fixed offsets, so moving or resizing a field of the structure fails
    // here even if the code that uses its names still agrees with itself.
    std::memcpy(bytes, &s, sizeof bytes);
    const auto s64 = [&](size_t offset) {
        int64_t v;
        std::memcpy(&v, bytes + offset, 8);
        return v;
    };
    const auto u32 = [&](size_t offset) {
        uint32_t v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    };
    const int64_t now = 86400 * 3 + 3661;
    EXPECT_EQ(s64(0), now - 100);
    EXPECT_EQ(s64(8), 100);
    EXPECT_EQ(s64(32), now - 100);
    EXPECT_EQ(s64(40), 100);
    EXPECT_EQ(s64(64), now);
    EXPECT_EQ(s64(72), now);
    // 1970-01-04 01:01:01, a Sunday, day 3.
    for (size_t calendar : {80u, 88u}) {
        EXPECT_EQ(u32(calendar), 0x040107B2u);
        // 3661 seconds are one hour, one minute and one second, one byte each in that order.
        EXPECT_EQ(u32(calendar + 4), 0x00010101u);
    }
    for (size_t info : {96u, 120u}) {
        // Three days after a Thursday is a Sunday, weekday 0: (3 + 4) % 7.
        EXPECT_EQ(u32(info), 0u);
        EXPECT_EQ(u32(info + 4), 3u);
        EXPECT_EQ(u32(info + 8), 0x00435455u);
    }
    EXPECT_EQ(s64(144), 100);
    // The location name starts at offset 168, and its first four bytes are UTC and the terminator.
    EXPECT_EQ(u32(168), 0x00435455u);
    EXPECT_EQ(bytes[204], 0);
    EXPECT_EQ(bytes[205], 7);
}

TEST_F(IpcServices, AccountOfTheSingleUser) {
    alignas(8) unsigned char list[32];
    std::memset(list, 0xEE, sizeof list);
    const auto at = reinterpret_cast<uint64_t>(list);
    // The service logs each command to stderr. Capture has to start before the requests and end
    // before the next capture begins, since only one can be active.
    testing::internal::CaptureStderr();
    run({
        {"initialize", 32, false, R::cmif(100), plain()},
        {"user count", 32, false, R::cmif(0), plain(1)},
        {"user exists", 32, false, R::cmif(1), plain(1)},
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Account command 100\nAccount command 0\nAccount command 1\n");
    expect_fatal(32, false, R::cmif(7), "Unhandled account command 7\n");

    testing::internal::CaptureStderr();
    // Several commands are answered whatever object they name, but command 0 is not: on object 2
    // it is the profile and returns 0, on object 1 it is the user count and returns 1.
    run({
        {"100", 32, true, R::cmif(100).domain(4), object(2)},
        {"140", 32, true, R::cmif(140).domain(1), object(2)},
        {"150", 32, true, R::cmif(150).domain(7), object(2)},
        {"profile", 32, true, R::cmif(101).domain(1), object(2)},
        {"baas", 32, true, R::cmif(5).domain(1), object(3)},
        {"profile get", 32, true, R::cmif(0).domain(2), domain_data(1, 0)},
        {"user list", 32, true, R::cmif(2).domain(1).b(at, sizeof list), domain_data(1, 1)},
        {"user count", 32, true, R::cmif(0).domain(1), domain_data(1, 1)},
        {"user exists", 32, true, R::cmif(1).domain(3), domain_data(1, 1)},
    });
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("Account domain object 1 command 2\n"));
    // The one user has an id of 1 followed by zeros. Both 16-byte slots are compared, so the
    // unused second slot must have been cleared too.
    unsigned char expected[32] = {1};
    EXPECT_EQ(std::memcmp(list, expected, sizeof list), 0);
    expect_fatal(32, true, R::cmif(9).domain(3), "Unhandled account domain command 9\n");
}

// One user id takes 16 bytes. With 12 the list is left alone but the reply still reports one user,
// and a receive entry serves as well as a B descriptor.
TEST_F(IpcServices, AccountUserListsNeedSixteenBytes) {
    unsigned char small[12];
    std::memset(small, 0xEE, sizeof small);
    unsigned char receive[16];
    std::memset(receive, 0xEE, sizeof receive);
    testing::internal::CaptureStderr();
    run({
        {"small list", 32, true,
         R::cmif(3).domain(1).b(reinterpret_cast<uint64_t>(small), sizeof small),
         domain_data(1, 1)},
        {"list in the receive entry", 32, true,
         R::cmif(141).domain(1).receive(reinterpret_cast<uint64_t>(receive), sizeof receive),
         domain_data(1, 1)},
    });
    testing::internal::GetCapturedStderr();
    for (unsigned char c : small) EXPECT_EQ(c, 0xEE);
    const unsigned char one[16] = {1};
    EXPECT_EQ(std::memcmp(receive, one, sizeof receive), 0);
}

// set and acc:u0 write the buffer the guest names only when all of it is
// writable guest memory: otherwise nothing is written (no fault, no partly
// written buffer) and the answer stays the one of a too-small buffer.
TEST_F(IpcServices, AnswerBuffersTheGuestCannotWriteAreLeftAlone) {
    // boundary() is the first byte of the protected page, and the bytes just before it are
    // writable. A buffer can so be placed wholly inside the protected page or across its edge.
    GuardedPages read_only_tail(PAGE_READONLY);
    GuardedPages no_access_tail;
    std::memset(read_only_tail.boundary() - 64, 0xEE, 64);
    std::memset(no_access_tail.boundary() - 64, 0xEE, 64);
    const auto at = [](unsigned char* p) { return reinterpret_cast<uint64_t>(p); };
    struct Place {
        const char* name;
        uint64_t address;
        uint64_t size;
    };
    // The buffers that start 8 bytes before the edge would show a partial write in those bytes.
    // 0x7FFFFFFFF8 plus 16 crosses 0x8000000000 by 8 bytes, and the last entry begins in writable
    // memory but claims 60 GiB.
    const Place places[] = {
        {"read-only page", at(read_only_tail.boundary()), 16},
        {"no-access page", at(no_access_tail.boundary()), 16},
        {"runs into a read-only page", at(read_only_tail.boundary() - 8), 32},
        {"runs into a no-access page", at(no_access_tail.boundary() - 8), 32},
        {"null", 0, 16},
        {"past the guest address space", 0x7FFFFFFFF8, 16},
        {"sixty gigabytes from a writable page", at(no_access_tail.boundary() - 64), 0xF00000000},
    };
    struct Service {
        uint32_t handle;
        bool domain;
        // Builds the request for a given buffer, named either by a B descriptor or by a
        // receive-list entry. The lambdas below capture nothing, so they convert to this function
        // pointer.
        Request (*request)(uint64_t address, uint64_t size, bool receive_list);
        Words reply;
    };
    const Service services[] = {
        {15, false,
         [](uint64_t address, uint64_t size, bool receive_list) {
             return receive_list ? R::cmif(5).b(0, 0).receive(address, static_cast<uint16_t>(size))
                                 : R::cmif(1).b(address, size);
         },
         plain(1)},
        {32, true,
         [](uint64_t address, uint64_t size, bool receive_list) {
             return receive_list
                        ? R::cmif(141).domain(1).receive(address, static_cast<uint16_t>(size))
                        : R::cmif(2).domain(1).b(address, size);
         },
         domain_data(1, 1)},
    };
    testing::internal::CaptureStderr();
    for (const Service& service : services) {
        for (const Place& place : places) {
            for (bool receive_list : {false, true}) {
                // A receive entry takes a 16-bit size. The cast would turn 0xF00000000 into 0 and
                // so test an empty buffer instead of a huge one.
                if (receive_list && place.size > 0xFFFF) continue;
                run({{place.name, service.handle, service.domain,
                      service.request(place.address, place.size, receive_list), service.reply}});
            }
        }
    }
    testing::internal::GetCapturedStderr();
    // Walks from the first filled byte up to the last one before the protected page; negative
    // indexes reach back from boundary().
    for (int i = 64; i > 0; --i) {
        ASSERT_EQ(read_only_tail.boundary()[-i], 0xEE) << "byte " << -i;
        ASSERT_EQ(no_access_tail.boundary()[-i], 0xEE) << "byte " << -i;
    }
}

// The call is logged before it is decided whether it is served, so refused calls leave a line as
// well. Plain sessions log object 0 and domain 0.
TEST_F(IpcServices, Friends) {
    testing::internal::CaptureStderr();
    run({
        {"0", 34, true, R::cmif(0).domain(1), object(2)},
        {"1", 34, true, R::cmif(1).domain(1), object(3)},
        {"2", 34, true, R::cmif(2).domain(1), object(4)},
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Friend object 1 cmd 0 domain 1\nFriend object 1 cmd 1 domain 1\n"
              "Friend object 1 cmd 2 domain 1\n");
    testing::internal::CaptureStderr();
    expect_fatal(34, true, R::cmif(3).domain(1), "Unhandled friend call\n");
    expect_fatal(34, false, R::cmif(0), "Unhandled friend call\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Friend object 1 cmd 3 domain 1\nFriend object 0 cmd 0 domain 0\n");
}

TEST_F(IpcServices, NetworkInterfacePlainSessions) {
    // Error results such as 0xD46E come in normal replies. The system events reply carries two
    // handles, so descriptor and handles fill words 2 to 4; the payload must start on a four-word
    // boundary, which moves the magic from word 4 to 8.
    run({
        {"general", 35, false, R::cmif(4), move(36)},
        {"general 5", 35, false, R::cmif(5), move(36)},
        {"client id", 36, false, R::cmif(1), plain(1)},
        {"create request", 36, false, R::cmif(4), move(37)},
        {"12", 36, false, R::cmif(12), plain_result(0xD46E)},
        {"18", 36, false, R::cmif(18), plain_result(0xD46E)},
        {"16", 36, false, R::cmif(16), plain(0)},
        {"17", 36, false, R::cmif(17), plain(0)},
        {"21", 36, false, R::cmif(21), plain(0)},
        {"request state", 37, false, R::cmif(0), plain(1)},
        {"request result", 37, false, R::cmif(1), plain_result(0xE06E)},
        {"system events",
         37,
         false,
         R::cmif(2),
         {{1, 0x8000000C}, {2, 4}, {3, 106}, {4, 107}, {8, kSfco}}},
        {"submit", 37, false, R::cmif(4), plain()},
        {"21", 37, false, R::cmif(21), plain_result(0x1686E)},
    });
    // These commands are accepted and answered with an empty success reply. A table per command
    // keeps the list short.
    for (uint32_t command : {5u, 6u, 8u, 10u, 11u, 12u, 13u, 14u, 17u, 23u})
        run({{"no data", 37, false, R::cmif(command), plain()}});
    expect_fatal(36, false, R::cmif(2), "Unhandled NIFM general command 2\n");
    expect_fatal(37, false, R::cmif(7), "Unhandled NIFM request command 7\n");
    // Session 35 only opens the general service; its commands, such as the client id, are served
    // on handle 36.
    expect_fatal(35, false, R::cmif(1), "Unhandled IPC handle 35 object 0 command 1 type 4\n");
}

TEST_F(IpcServices, NetworkInterfaceDomainObjects) {
    // The sessions 36 and 37 of the plain form become objects 2 and 3 here, with the same answers
    // in domain layout. Object 0 is accepted in place of 1 for the service. With two copied
    // handles the domain header starts at word 8 and the magic lands at word 12.
    run({
        {"general", 35, true, R::cmif(5).domain(1), object(2)},
        {"general from object 0", 35, true, R::cmif(4).domain(0), object(2)},
        {"client id", 35, true, R::cmif(1).domain(2), domain_data(1, 1)},
        {"create request", 35, true, R::cmif(4).domain(2), object(3)},
        {"12", 35, true, R::cmif(12).domain(2), domain_data(0, 0, 0xD46E)},
        {"16", 35, true, R::cmif(16).domain(2), domain_data(1, 0)},
        {"request state", 35, true, R::cmif(0).domain(3), domain_data(1, 1)},
        {"request result", 35, true, R::cmif(1).domain(3), domain_data(0, 0, 0xE06E)},
        {"system events",
         35,
         true,
         R::cmif(2).domain(3),
         {{1, 0x8000000F}, {2, 4}, {3, 106}, {4, 107}, {12, kSfco}}},
        {"21", 35, true, R::cmif(21).domain(3), domain_data(0, 0, 0x1686E)},
    });
    expect_fatal(35, true, R::cmif(0).domain(4),
                 "Unhandled IPC handle 35 object 4 command 0 type 4\n");
}

TEST_F(IpcServices, RequestEventsAreSetByTheRequestAndResetByCreation) {
    // Creating the request makes the events available, so it has to come before they are looked
    // up.
    run({{"create request", 36, false, R::cmif(4), move(37)}});
    void* request = ipc_host_event(106);
    void* state = ipc_host_event(107);
    ASSERT_NE(request, nullptr);
    ASSERT_NE(state, nullptr);
    // The thread stage waits on the same events by guest handle.
    EXPECT_EQ(host_event_for_handle(106), request);
    EXPECT_EQ(host_event_for_handle(107), state);
    // A timeout of 0 only polls, and creation must leave both events unset.
    EXPECT_EQ(WaitForSingleObject(request, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(state, 0), WAIT_TIMEOUT);
    // Submitting sets both events at once. They differ in what a wait does: it takes the signal of
    // 106 but leaves 107 set.
    run({{"submit", 37, false, R::cmif(3), plain()}});
    EXPECT_EQ(WaitForSingleObject(request, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(request, 0), WAIT_TIMEOUT) << "auto reset: one wait takes it";
    EXPECT_EQ(WaitForSingleObject(state, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(state, 0), WAIT_OBJECT_0) << "manual reset stays set";
    run({{"create again", 36, false, R::cmif(4), move(37)}});
    EXPECT_EQ(ipc_host_event(106), request) << "made once";
    // Event 107 was still set before the second creation, so this shows the reset. Event 106 had
    // already been emptied by the waits above and could not show it.
    EXPECT_EQ(WaitForSingleObject(state, 0), WAIT_TIMEOUT);
}

// The session exists, but its requests end in the general fatal line, here with object 0 for a
// plain session.
TEST_F(IpcServices, ErrorContextServesNothing) {
    expect_fatal(13, false, R::cmif(0), "Unhandled IPC handle 13 object 0 command 0 type 4\n");
}

} // namespace
} // namespace nx::hle::test
