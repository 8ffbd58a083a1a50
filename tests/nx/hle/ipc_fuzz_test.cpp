// Random request words thrown at the request path: every outcome must be a
// reply, a close, a refusal of the handle, or one of the fatal lines the
// stage and its services define. The message sits right before a no-access
// page, so a read or write past its 256 bytes faults.
#include "ipc_test_messages.h"

#include "nx/hle/ipc.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <string>

namespace nx::hle::test {
namespace {

const std::regex& fatal_lines() {
    static const std::regex lines("Malformed IPC request, handle \\d+ type \\d+\n"
                                  "|Unhandled IPC handle \\d+ object \\d+ command \\d+ type \\d+\n"
                                  "|Out of clone handles cloning handle \\d+ service \\d+\n"
                                  "|Unhandled parental-control object \\d+ command \\d+\n"
                                  "|NV driver client setup before initialization\n"
                                  "|Unhandled account command \\d+\n"
                                  "|Unhandled account domain command \\d+\n"
                                  "|Unhandled friend call\n"
                                  "|Unhandled NIFM general command \\d+\n"
                                  "|Unhandled NIFM request command \\d+\n");
    return lines;
}

bool is_defined_fatal(const std::string& line) {
    // The service name is up to 8 guest bytes, whatever they are.
    const std::string requested = "Requested service ";
    if (line.compare(0, requested.size(), requested) == 0)
        return line.size() <= requested.size() + 9 && line.back() == '\n';
    return std::regex_match(line, fatal_lines());
}

// Commands the services serve, so that random messages reach them often.
constexpr uint32_t kCommands[] = {0,   1,   2,   3,   4,   5,   8,   13,  20,  100,
                                  101, 102, 121, 140, 141, 203, 205, 400, 1010};
constexpr uint32_t kHandles[] = {1,  2,  3,  4,  5,  6,  8,  9,  12, 13, 14,  15,
                                 16, 17, 18, 19, 20, 21, 26, 27, 30, 31, 32,  33,
                                 34, 35, 36, 37, 38, 40, 41, 42, 60, 99, 100, 107};

class Fuzzer {
public:
    explicit Fuzzer(uint32_t seed) : random_(seed) {}

    uint32_t word() { return static_cast<uint32_t>(random_()); }
    uint32_t below(uint32_t n) { return word() % n; }

    uint32_t handle() { return kHandles[below(sizeof kHandles / sizeof kHandles[0])]; }

    void message(MessageWords& m, uint32_t handle) {
        for (uint32_t& w : m) w = below(4) == 0 ? word() : below(8);
        const uint32_t kind = below(8);
        uint32_t type = kind < 4 ? 4 : kind == 4 ? 5 : kind == 5 ? 16 + below(4) : below(32);
        if (below(16) == 0) type = word() & 0xFFFF;
        // Mostly few descriptors; sometimes any count.
        const uint32_t counts = below(4) == 0 ? word() & 0xFFFF0000u
                                              : (below(2) << 16) | (below(2) << 24) |
                                                    (below(8) == 0 ? below(16) << 20 : 0);
        m[0] = type | counts;
        const uint32_t raw = below(4) == 0 ? below(1024) : below(70);
        m[1] = raw | (below(4) == 0 ? below(16) << 10 : 0) | (below(4) == 0 ? 0x80000000u : 0);
        const uint32_t service = session_service(handle);
        if (service == 14 || service == 15 || service == 32) {
            // These services write guest buffers; keep their writes away from
            // the test's own memory.
            m[0] &= ~(0xFu << 24);
            m[1] &= ~(0xFu << 10);
        }
        const uint32_t start = 4 + 4 * below(3);
        if (start + 3 < kMessageWords) {
            if (below(8) != 0) m[start] = below(2) ? kCmifInputMagic : 1;
            if (below(4) == 0) m[start + 4] = kCmifInputMagic;
            m[start + 2] = kCommands[below(sizeof kCommands / sizeof kCommands[0])];
            m[start + 1] = below(6);
        }
        if (below(8) == 0) {
            const char* names[] = {"lm", "hid", "nifm:u", "lm:", "time:u", "sm:"};
            const uint64_t name = name_arg(names[below(6)]);
            const uint32_t at = 2 + below(14);
            m[at] = static_cast<uint32_t>(name);
            m[at + 1] = static_cast<uint32_t>(name >> 32);
        }
    }

private:
    std::mt19937 random_;
};

TEST(IpcFuzz, RandomRequestsEndInDefinedOutcomesOnly) {
    GuardedPages page;
    std::map<IpcOutcome::Kind, uint32_t> seen;
    std::map<std::string, uint32_t> fatal_kinds;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        Fuzzer fuzz(seed);
        reset_ipc_state_for_testing();
        for (uint32_t i = 0; i < 5000; ++i) {
            if (fuzz.below(500) == 0) reset_ipc_state_for_testing();
            if (fuzz.below(64) == 0) make_domain(3 + fuzz.below(35));
            const uint32_t handle = fuzz.handle();
            MessageWords& m = page.message();
            fuzz.message(m, handle);
            const IpcOutcome outcome = serve_sync_request(handle, m);
            ++seen[outcome.kind];
            if (outcome.kind == IpcOutcome::Fatal) {
                ASSERT_TRUE(is_defined_fatal(outcome.fatal_line))
                    << "seed " << seed << " step " << i << ": " << outcome.fatal_line;
                ++fatal_kinds[outcome.fatal_line.substr(0, 12)];
            }
            if (outcome.kind == IpcOutcome::Replied) {
                // Every reply is one of the templates: a raw size that fits.
                ASSERT_LE(m[1] & 0x3FF, kMessageWords) << "seed " << seed << " step " << i;
            }
        }
    }
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_GT(seen[IpcOutcome::Replied], 100u);
    EXPECT_GT(seen[IpcOutcome::NoReply], 0u);
    EXPECT_GT(seen[IpcOutcome::NotServed], 0u);
    EXPECT_GT(fatal_kinds["Malformed IP"], 100u);
    EXPECT_GT(fatal_kinds["Unhandled IP"], 100u);
    EXPECT_GT(fatal_kinds.size(), 3u);
}

} // namespace
} // namespace nx::hle::test
