// The graphics call bridge: the register file both ways, the targets it
// serves and turns away, direct variants and their mode switch, guest
// callbacks from host entries, exit while threads call, and a bounded stress.
// ctest also runs this executable with VORELIN_FAST_DISPATCH=0, where every
// case takes the uncached path.
#include "tests/nx/nvn/entry/bridge_fixture.h"

#include "nx/core/dispatch.h"
#include "nx/core/process_exit.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/graphics_thread_state.h"
#include "nx/nvn/entry/switches.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using nx::CPU;
using nx::GuestContext;
using nx::fixture::call_indirect;
using namespace nx::test::bridge;

// The return address handed to the calls; the tests expect it in x30 afterwards.
constexpr uint64_t kReturn = 0x7000030004;

// The search resumes one character after a match, so overlapping matches count too: aa occurs
// twice in aaa.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs one DISABLED_ test of this executable in a process of its own, for scenarios that end the
// process, need a chosen environment or rely on an unused stub table. Output is captured so that
// the parent can search it.
nx::test::ChildResult run_child(const wchar_t* scenario,
                                std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = std::move(env);
    // The shared runner retries a start Wine refuses and reports a run that fails to start
    // or to end; a run is never retried.
    return nx::test::run_this_test(scenario, options);
}

// ---- The register file both ways --------------------------------------------------------

// What the round-trip entry saw, and what it writes back.
struct RoundTrip {
    CPU seen;
    CPU write;
    bool keep_flags; // leave the flag bytes as they came in
} round_trip;

// Records the registers before replacing them all, and saves the four flags first because the
// assignment overwrites them too. It talks to the test through the global round_trip, so two
// threads may not call it at once.
void round_trip_entry(CPU& cpu) {
    round_trip.seen = cpu;
    const uint8_t flags[4] = {cpu.flag_n, cpu.flag_z, cpu.flag_c, cpu.flag_v};
    cpu = round_trip.write;
    if (round_trip.keep_flags) {
        cpu.flag_n = flags[0];
        cpu.flag_z = flags[1];
        cpu.flag_c = flags[2];
        cpu.flag_v = flags[3];
    }
}

// The direct twin's counterpart entries: both move SP and set every flag,
// each in its own form.
constexpr uint64_t kMovedSp = 0x10fff0;
void moving_entry(CPU& cpu) {
    cpu.sp = kMovedSp;
    cpu.flag_n = cpu.flag_z = cpu.flag_c = cpu.flag_v = 1;
}
void moving_direct(GuestContext* ctx) {
    ctx->sp = kMovedSp;
    // The low four bits do not belong to the flags; BothPathsLeaveTheSameContextShape expects
    // 0xF0000000 once the call returns.
    ctx->nzcv = 0xF000000F;
}

const nx::nvn::GraphicsEntryRegistration test_entries{
    {"nvnTestRoundTrip", &round_trip_entry},
    {"nvnTestMovingDirect", &moving_entry, &moving_direct},
    {"nvnTestMovingConverted", &moving_entry},
};

// Gives the fields distinct values derived from the seed, so a swapped or stale field shows: seed
// 3 puts 3005 in x[5]. nzcv, pc, sp_copy, owner_thread and reserved are left alone.
void fill_context(GuestContext& ctx, uint64_t seed) {
    for (int i = 0; i < 31; ++i) ctx.x[i] = seed * 1000 + i;
    ctx.sp = seed * 0x10000 + 0x8000;
    for (int i = 0; i < 32; ++i) ctx.v[i] = {seed * 0x100 + i, ~(seed * 0x100 + i)};
    ctx.fpcr = seed + 0x03000000;
    ctx.fpsr = seed + 0x11;
    ctx.tpidr_el0 = seed + 0x20000;
    ctx.tpidrro_el0 = seed + 0x30000;
    ctx.exclusive_address = seed + 0x40000;
    ctx.exclusive_value = seed + 0x50000;
    ctx.system_word = seed + 0x60000;
}

// Passes a filled context through the bridge's own conversion, which spares a second list of CPU
// fields. nzcv is zero here, so a case that wants flags sets them afterwards.
CPU pattern_cpu(uint64_t seed) {
    GuestContext ctx{};
    fill_context(ctx, seed);
    CPU cpu;
    nx::nvn::guest_context_to_cpu(&ctx, cpu);
    return cpu;
}

// Marks fields that fill_context leaves alone. owner_thread and reserved must survive a call,
// whereas sp_copy must be replaced by the new SP, which is why expect_poison_kept leaves it out.
void poison(GuestContext& ctx) {
    ctx.owner_thread = reinterpret_cast<nx::GuestThreadSlot*>(uintptr_t{0x5A5A5A5A5A5A5A5A});
    std::memset(ctx.reserved, 0xA5, sizeof ctx.reserved);
    ctx.sp_copy = 0x5A5A;
}

void expect_poison_kept(const GuestContext& ctx) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx.owner_thread), uintptr_t{0x5A5A5A5A5A5A5A5A});
    for (uint8_t byte : ctx.reserved) ASSERT_EQ(byte, 0xA5);
}

struct FlagCase {
    const char* what;
    uint64_t nzcv_in;
    uint8_t seen[4]; // N Z C V as the entry must see them
    // Empty when the entry is to leave the flags as they came.
    std::optional<std::array<uint8_t, 4>> write;
    uint64_t nzcv_out;
};

TEST(GraphicsBridge, RegisterFileGoesBothWays) {
    // N, Z, C and V sit in bits 31 to 28, so 0x90000000 is N and V. On the way back a non-zero
    // byte counts as set: 7, 0, 0xFF, 2 gives N, C and V, 0xB0000000. Bits below 28 are dropped.
    const FlagCase cases[] = {
        {"N and V", 0x90000000, {1, 0, 0, 1}, std::nullopt, 0x90000000},
        {"Z and V", 0x50000000, {0, 1, 0, 1}, std::nullopt, 0x50000000},
        {"only C left", 0xF000000F, {1, 1, 1, 1}, std::array<uint8_t, 4>{0, 0, 1, 0}, 0x20000000},
        {"non-zero bytes", 0, {0, 0, 0, 0}, std::array<uint8_t, 4>{7, 0, 0xFF, 2}, 0xB0000000},
        {"low bits dropped", 0x0FFFFFFF, {0, 0, 0, 0}, std::nullopt, 0},
    };
    const uint64_t stub = nx::nvn::graphics_proc_address("nvnTestRoundTrip");
    uint64_t seed = 1;
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.what);
        GuestContext ctx{};
        fill_context(ctx, seed);
        poison(ctx);
        ctx.nzcv = c.nzcv_in;
        // The written pattern uses another seed than the context, so an unchanged register cannot
        // pass: the first case has 1000 in x[0] going in and 51000 coming out.
        round_trip.write = pattern_cpu(seed + 50);
        round_trip.keep_flags = !c.write;
        if (c.write) {
            round_trip.write.flag_n = (*c.write)[0];
            round_trip.write.flag_z = (*c.write)[1];
            round_trip.write.flag_c = (*c.write)[2];
            round_trip.write.flag_v = (*c.write)[3];
        }
        // Taken after the setup and before the call, since the call itself sets x30 and pc.
        const GuestContext before = ctx;
        call_indirect(&ctx, stub, kReturn);

        // In: every field the CPU has, from the context as the call site left it.
        const CPU& seen = round_trip.seen;
        for (int i = 0; i < 30; ++i) EXPECT_EQ(seen.x[i], before.x[i]) << "X" << i;
        EXPECT_EQ(seen.x[30], kReturn);
        EXPECT_EQ(seen.sp, before.sp);
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(seen.v[i].lo, before.v[i].lo) << "V" << i;
            EXPECT_EQ(seen.v[i].hi, before.v[i].hi) << "V" << i;
        }
        EXPECT_EQ((std::array<uint8_t, 4>{seen.flag_n, seen.flag_z, seen.flag_c, seen.flag_v}),
                  (std::array<uint8_t, 4>{c.seen[0], c.seen[1], c.seen[2], c.seen[3]}));
        EXPECT_EQ(seen.fpcr, before.fpcr);
        EXPECT_EQ(seen.fpsr, before.fpsr);
        EXPECT_EQ(seen.tpidr_el0, before.tpidr_el0);
        EXPECT_EQ(seen.tpidrro_el0, before.tpidrro_el0);
        EXPECT_EQ(seen.exclusive_address, before.exclusive_address);
        EXPECT_EQ(seen.exclusive_value, before.exclusive_value);
        EXPECT_EQ(seen.system_word, before.system_word);

        // Out: every field the entry wrote.
        const CPU& w = round_trip.write;
        for (int i = 0; i < 31; ++i) EXPECT_EQ(ctx.x[i], w.x[i]) << "X" << i;
        EXPECT_EQ(ctx.sp, w.sp);
        EXPECT_EQ(ctx.sp_copy, w.sp);
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(ctx.v[i].lo, w.v[i].lo) << "V" << i;
            EXPECT_EQ(ctx.v[i].hi, w.v[i].hi) << "V" << i;
        }
        EXPECT_EQ(ctx.nzcv, c.nzcv_out);
        EXPECT_EQ(ctx.fpcr, w.fpcr);
        EXPECT_EQ(ctx.fpsr, w.fpsr);
        EXPECT_EQ(ctx.tpidr_el0, w.tpidr_el0);
        EXPECT_EQ(ctx.tpidrro_el0, w.tpidrro_el0);
        EXPECT_EQ(ctx.exclusive_address, w.exclusive_address);
        EXPECT_EQ(ctx.exclusive_value, w.exclusive_value);
        EXPECT_EQ(ctx.system_word, w.system_word);
        EXPECT_EQ(ctx.pc, stub); // as the call site set it
        expect_poison_kept(ctx);
        ++seed;
    }
}

// Whichever form of entry runs, the caller must see SP and its copy moved together, flags without
// low bits, and untouched registers as they were: x[5] is 9 * 1000 + 5.
TEST(GraphicsBridge, BothPathsLeaveTheSameContextShape) {
    for (const char* name : {"nvnTestMovingDirect", "nvnTestMovingConverted"}) {
        SCOPED_TRACE(name);
        GuestContext ctx{};
        fill_context(ctx, 9);
        poison(ctx);
        ctx.nzcv = 0x0000000F;
        const uint64_t stub = nx::nvn::graphics_proc_address(name);
        call_indirect(&ctx, stub, kReturn);
        EXPECT_EQ(ctx.sp, kMovedSp);
        EXPECT_EQ(ctx.sp_copy, kMovedSp);
        EXPECT_EQ(ctx.nzcv, 0xF0000000u);
        EXPECT_EQ(ctx.x[5], 9005u);
        EXPECT_EQ(ctx.pc, stub);
        expect_poison_kept(ctx);
    }
}

// ---- Targets ------------------------------------------------------------------------------

TEST(GraphicsBridge, GuestFunctionsOutsideTheStubsAreLeftToTheTables) {
    // A module function, and one inside the replaced SDK functions' range
    // that is not one of them.
    for (auto [target, marker] :
         {std::pair{kModuleFunction, 0x1300}, std::pair{kSdkNeighbour, 0x440}}) {
        GuestContext ctx{};
        call_indirect(&ctx, target, kReturn);
        EXPECT_EQ(ctx.x[7], uint64_t(marker)) << std::hex << target;
    }
}

TEST(BridgeChild, DISABLED_BranchesTo) {
    const uint64_t target =
        std::stoull(nx::test::environment_variable(L"NX_TEST_TARGET"), nullptr, 16);
    GuestContext ctx{};
    call_indirect(&ctx, target, kReturn);
    // Printed once control comes back, which the parent takes as a failure.
    std::fprintf(stderr, "returned\n");
}

TEST(GraphicsBridge, UnservedTargetsEndWithTheirLines) {
    // Stubs are 16 bytes apart from 0x7200000000, so the first target would be slot 1000, which
    // the child has not handed out. The second has a different status and message, though both
    // must end the process before the call returns.
    const struct {
        const wchar_t* target;
        DWORD status;
        const char* line;
    } cases[] = {
        {L"7200003e80", 3, "Missing dispatch 0x7200003e80 from"},
        {L"70053af430", 4, "Unimplemented graphics call _ZN2nn2vi10InitializeEv\n"},
    };
    for (const auto& c : cases) {
        const nx::test::ChildResult r =
            run_child(L"BridgeChild.DISABLED_BranchesTo", {{L"NX_TEST_TARGET", c.target}});
        EXPECT_EQ(r.exit_code, c.status) << r.output;
        EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("returned"), std::string::npos) << r.output;
    }
}

// The loader's replacement calls the guest's own loader, as a host
// replacement falling back to the guest code does.
constexpr uint64_t kBootstrapLoader = 0x7005454d90;
void guest_bootstrap_loader(GuestContext* ctx) {
    ctx->x[0] = ctx->x[0] * 2 + 1;
}
const nx::fixture::GuestFunctions sdk_functions{{kBootstrapLoader, &guest_bootstrap_loader}};
// The callback goes to the very address this entry replaces. It must reach the guest function and
// not the entry again, or the call would recurse without end. An x0 of 5 gives 2 * 5 + 1 = 11 and
// then 0x100B.
void bootstrap_loader_entry(CPU& cpu) {
    cpu.x[0] = 0x1000 + nx::nvn::call_guest_u64(cpu, kBootstrapLoader, {cpu.x[0]});
}
const nx::nvn::GraphicsEntryRegistration sdk_entries{
    {"nvnBootstrapLoader", &bootstrap_loader_entry}};

TEST(GraphicsBridge, ReplacedSdkFunctionReachesItsEntryWhoseCallbackRunsTheGuestCode) {
    for (uint64_t x0 : {5, 6}) { // the second call is served from the cache
        GuestContext ctx{};
        ctx.x[0] = x0;
        call_indirect(&ctx, kBootstrapLoader, kReturn);
        EXPECT_EQ(ctx.x[0], 0x1000 + 2 * x0 + 1);
        EXPECT_STREQ(nx::nvn::current_graphics_call_name(), "nvnBootstrapLoader");
    }
    const nx::nvn::StubRecord* record =
        nx::nvn::find_stub_record(nx::nvn::graphics_proc_address("nvnBootstrapLoader"));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->host_function, &bootstrap_loader_entry);
}

void share_a(CPU& cpu) {
    cpu.x[0] = 0xA;
}
void share_b(CPU& cpu) {
    cpu.x[0] = 0xB;
}
const nx::nvn::GraphicsEntryRegistration share_entries{
    {"nvnTestShareA", &share_a},
    {"nvnTestShareB", &share_b},
};

// Run first thing in a fresh process, so that the stubs start at the base.
TEST(BridgeChild, DISABLED_StubsSharingACacheEntry) {
    // A takes slot 0, the 256 fillers take 1 to 256 and B gets slot 257, at 257 * 16 = 0x1010. The
    // fillers have no registered entry; the name alone claims a stub. The asserts on both cache
    // indices stop the test if the two no longer collide.
    ASSERT_EQ(nx::nvn::graphics_proc_address("nvnTestShareA"), 0x7200000000u);
    for (int i = 1; i < 257; ++i)
        nx::nvn::graphics_proc_address(("nvnTestFiller" + std::to_string(i)).c_str());
    ASSERT_EQ(nx::nvn::graphics_proc_address("nvnTestShareB"), 0x7200001010u);
    ASSERT_EQ(nx::nvn::dispatch_cache_index(0x7200000000), 0u);
    ASSERT_EQ(nx::nvn::dispatch_cache_index(0x7200001010), 0u);
    // Alternating makes the two compete for one cache entry on each turn, so a hit that did not
    // compare the full target would run the wrong function.
    for (int i = 0; i < 6; ++i) {
        GuestContext ctx{};
        const bool a = i % 2 == 0;
        call_indirect(&ctx, a ? 0x7200000000 : 0x7200001010, kReturn);
        EXPECT_EQ(ctx.x[0], a ? 0xAu : 0xBu) << i;
    }
}

TEST(GraphicsBridge, StubsSharingACacheEntryReachTheirOwnEntries) {
    const nx::test::ChildResult r = run_child(L"BridgeChild.DISABLED_StubsSharingACacheEntry");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

// ---- Direct variants and their switch -----------------------------------------------------

constexpr int kDirectEntries = 33;

// A template gives a separate function for each number, which matters because a direct variant is
// registered against its host function and not against a name.
template <int I> void numbered_host(CPU& cpu) {
    ++tally().converted_runs;
    cpu.x[0] = I;
}
template <int I> void numbered_direct(GuestContext* ctx) {
    ++tally().direct_runs;
    ctx->x[0] = I;
}

template <int... I> bool register_numbered_entries(std::integer_sequence<int, I...>) {
    static const nx::nvn::HostEntryFunction hosts[] = {&numbered_host<I>...};
    static const nx::nvn::DirectEntryFunction directs[] = {&numbered_direct<I>...};
    for (int i = 0; i < kDirectEntries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "nvnTestDirect%02d", i);
        nx::nvn::register_graphics_entry(hosts, name, hosts[i]);
        nx::nvn::register_direct_graphics_function(hosts[i], directs[i]);
    }
    return true;
}
const bool numbered_entries_registered =
    register_numbered_entries(std::make_integer_sequence<int, kDirectEntries>());

uint64_t numbered_stub(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "nvnTestDirect%02d", i);
    return nx::nvn::graphics_proc_address(name);
}

bool call_numbered(int i) {
    GuestContext ctx{};
    call_indirect(&ctx, numbered_stub(i), kReturn);
    return ctx.x[0] == static_cast<uint64_t>(i);
}

TEST(BridgeChild, DISABLED_CallsDirectEntries) {
    bool all_right = true;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kDirectEntries; ++i) all_right &= call_numbered(i);
    // The tally belongs to the thread, so this line covers the main thread's 66 calls and not the
    // three made below.
    std::printf("main direct=%u converted=%u\n", tally().direct_runs, tally().converted_runs);
    std::fflush(stdout);
    // A second thread calls 0, 1 and 0 again: two distinct entries, so two more log lines if
    // logging is on.
    std::thread([&] {
        all_right &= call_numbered(0) && call_numbered(1) && call_numbered(0);
    }).join();
    EXPECT_TRUE(all_right);
}

TEST(GraphicsBridge, DirectModeSwitch) {
    constexpr int kCalls = 2 * kDirectEntries;
    // A value of 2 calls the direct variants and logs them, 0 or text without a number sends the
    // calls through the converted form, and the other numbers here call direct variants silently,
    // 3abc being read as 3.
    const struct {
        const wchar_t* value; // null: unset
        bool direct;
        bool logs;
    } cases[] = {
        {L"2", true, true},     {L"0", false, false}, {L"x", false, false},
        {nullptr, true, false}, {L"1", true, false},  {L"3abc", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "VORELIN_DIRECT_GRAPHICS=" << (c.value ? c.value : L"(unset)"));
        const nx::test::ChildResult r =
            run_child(L"BridgeChild.DISABLED_CallsDirectEntries",
                      {{L"VORELIN_DIRECT_GRAPHICS", c.value ? c.value : L""}});
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        char expected[64];
        std::snprintf(expected, sizeof expected, "main direct=%d converted=%d\n",
                      c.direct ? kCalls : 0, c.direct ? 0 : kCalls);
        EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
        const std::string line = "native renderer recording: nvnTestDirect";
        if (!c.logs) {
            EXPECT_EQ(count_of(r.output, line), 0u) << r.output;
            continue;
        }
        // 32 distinct entries on the main thread, then the second thread's own.
        EXPECT_EQ(count_of(r.output, line), 34u) << r.output;
        // The main thread logs entries 00 to 31 and stays silent on the 33rd, entry 32. The second
        // thread logs 00 and 01 itself, so those appear twice. The newline in the searched name
        // pins its end.
        for (int i = 0; i < kDirectEntries; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s%02d\n", line.c_str(), i);
            EXPECT_EQ(count_of(r.output, name), i < 2 ? 2u : i < 32 ? 1u : 0u) << name;
        }
    }
}

TEST(GraphicsBridge, DirectSwitchReading) {
    // Decimal digits are read after leading blanks and reading stops at the first other character,
    // so 0x10 gives 0 and 2x gives 2. No digits give 0, a null pointer gives 1, and a number too
    // large stops at 2147483647.
    const struct {
        const char* value;
        int mode;
    } cases[] = {{nullptr, 1}, {"", 0},   {"0", 0},   {"x", 0},    {"2", 2},
                 {"2x", 2},    {" 7", 7}, {"-1", -1}, {"0x10", 0}, {"99999999999", 2147483647}};
    for (const auto& c : cases)
        EXPECT_EQ(nx::nvn::parse_direct_graphics(c.value), c.mode) << (c.value ? c.value : "null");
}

// ---- Guest callbacks ----------------------------------------------------------------------

TEST(GraphicsBridge, CallbackReturnsGuestX0AndKeepsTheCallersRegisters) {
    GuestContext ctx{};
    fill_context(ctx, 3);
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    ctx.x[2] = 3;
    // The tally carries over between tests on this thread, so the check is for no increase rather
    // than for zero.
    const uint32_t faults = tally().callback_register_faults;
    call_indirect(&ctx, nx::nvn::graphics_proc_address(kCallback), kReturn);
    EXPECT_EQ(ctx.x[0], 123u);
    EXPECT_EQ(ctx.x[1], 2u);
    EXPECT_EQ(ctx.x[2], 3u);
    // guest_sum overwrites x1 to x17, so these values survive because the callback puts the
    // caller's registers back.
    for (int i = 3; i < 30; ++i) EXPECT_EQ(ctx.x[i], 3000u + i) << "X" << i;
    EXPECT_EQ(ctx.x[30], kReturn);
    EXPECT_EQ(tally().callback_register_faults, faults);
}

TEST(GraphicsBridge, FloatCallbackReturnsS0AndKeepsV0) {
    GuestContext ctx{};
    fill_context(ctx, 4);
    const uint32_t faults = tally().callback_register_faults;
    call_indirect(&ctx, nx::nvn::graphics_proc_address(kFloatCallback), kReturn);
    // The guest computes 1.5 * 4 = 6. Comparing the full 64-bit half also requires the bits above
    // the float to be zero.
    EXPECT_EQ(ctx.v[1].lo, __builtin_bit_cast(uint32_t, 6.0f));
    EXPECT_EQ(ctx.v[0].lo, 4u * 0x100);
    EXPECT_EQ(tally().callback_register_faults, faults);
}

TEST(GraphicsBridge, CallbackThroughAnotherStubRestoresTheOuterContext) {
    GuestContext ctx{};
    const uint32_t faults = tally().nested_context_faults;
    call_indirect(&ctx, nx::nvn::graphics_proc_address(kNestedCallback), kReturn);
    // The guest function calls mix(5, 6) = 21 through a stub inside the callback and adds 1000,
    // giving 1021.
    EXPECT_EQ(ctx.x[0], 3 * 5 + 6 + 1000u);
    EXPECT_EQ(ctx.x[1], 123u); // a callback after the nested call still finds its context
    EXPECT_EQ(tally().nested_context_faults, faults);
    // With the outermost call over, no context may stay behind for a later callback to find.
    EXPECT_EQ(nx::nvn::graphics_thread_state().bridged_context, nullptr);
}

TEST(BridgeChild, DISABLED_CallbackOutsideABridgedCall) {
    CPU cpu{};
    // The CPU is built here and no stub was entered, so there is no bridged context for the guest
    // call to run on.
    nx::nvn::call_guest_u64(cpu, kGuestSum, {1, 2, 3});
    std::fprintf(stderr, "returned\n");
}

TEST(GraphicsBridge, CallbackOutsideABridgedCallEnds) {
    const nx::test::ChildResult r = run_child(L"BridgeChild.DISABLED_CallbackOutsideABridgedCall");
    EXPECT_EQ(r.exit_code, 4u) << r.output;
    EXPECT_NE(r.output.find("Graphics guest callback lacks CPU context\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("returned"), std::string::npos) << r.output;
}

// ---- Exit while other threads call through stubs ------------------------------------------

TEST(BridgeChild, DISABLED_ExitsWhileThreadsCall) {
    // The threads hold a reference to this local. It stays alive because finish_process ends the
    // process while the test body is still on the stack.
    std::atomic<int> running{0};
    for (int t = 0; t < 4; ++t)
        std::thread([&running, t] {
            running.fetch_add(1);
            for (uint64_t i = 0;; ++i) {
                // Cache hits, registry look-ups and new stubs, all the time.
                GuestContext ctx{};
                ctx.x[1] = i;
                call_indirect(&ctx, nx::nvn::graphics_proc_address(kAdd), kReturn);
                call_indirect(&ctx, nx::nvn::graphics_proc_address(kMix), kReturn);
                // The four threads walk the same 97 names from different offsets: new stubs are
                // made at first, and later rounds look up the same ones.
                nx::nvn::find_stub_record(nx::nvn::graphics_proc_address(
                    ("nvnTestExit" + std::to_string((i + t) % 97)).c_str()));
                nx::nvn::registered_host_function(kMix);
            }
        }).detach();
    while (running.load() < 4) Sleep(1);
    // A short run after all four threads are counted, so that exit meets them in mid-call.
    Sleep(20);
    nx::finish_process(7); // as the program ends when main returns 7
}

TEST(GraphicsBridge, ExitWhileThreadsCallKeepsTheExitStatus) {
    // Whether exit meets a thread at a bad moment depends on timing, so one passing run shows
    // little; the first failing one stops the loop.
    for (int run = 0; run < 20; ++run) {
        const nx::test::ChildResult r = run_child(L"BridgeChild.DISABLED_ExitsWhileThreadsCall");
        ASSERT_EQ(r.exit_code, 7u) << "run " << run << "\n" << r.output;
        // Under heap checking, a freed table touched at exit shows here too.
        ASSERT_EQ(r.output.find("warn:heap"), std::string::npos) << r.output;
    }
}

// ---- Stress -------------------------------------------------------------------------------

TEST(GraphicsBridge, ThreadsMixingConvertedDirectAndNestedCalls) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 100000;
    const uint64_t mix_stub = nx::nvn::graphics_proc_address(kMix);
    const uint64_t add_stub = nx::nvn::graphics_proc_address(kAdd);
    const uint64_t callback_stub = nx::nvn::graphics_proc_address(kCallback);
    std::atomic<uint64_t> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            uint64_t local_faults = 0;
            GuestContext ctx{};
            for (int i = 0; i < kCalls; ++i) {
                // Thread, iteration and register number fill separate bits, so a value from
                // another thread or an earlier round cannot match: thread 2, iteration 3, register
                // 5 gives 0x20000000305.
                const uint64_t seed = (uint64_t(t) << 40) | (uint64_t(i) << 8);
                for (int r = 0; r < 30; ++r) ctx.x[r] = seed + r;
                ctx.x[1] = i % 7;
                ctx.x[2] = t;
                uint64_t expected;
                // Three routes take turns. At i = 5 on thread 3 the callback gets x0 = 5, x1 = 5,
                // x2 = 3 and returns 553.
                switch (i % 3) {
                case 0:
                    call_indirect(&ctx, mix_stub, kReturn);
                    expected = 3 * (i % 7) + t;
                    break;
                case 1:
                    call_indirect(&ctx, add_stub, kReturn);
                    expected = seed + (i % 7);
                    break;
                default:
                    ctx.x[0] = i % 10;
                    call_indirect(&ctx, callback_stub, kReturn);
                    expected = 100 * (i % 10) + 10 * (i % 7) + t;
                    break;
                }
                bool right = ctx.x[0] == expected && ctx.x[1] == uint64_t(i % 7) &&
                             ctx.x[2] == uint64_t(t) && ctx.x[30] == kReturn;
                for (int r = 3; r < 30; ++r) right &= ctx.x[r] == seed + r;
                if (!right) ++local_faults;
            }
            // This thread's tally started at zero, so it can be added as it is. Faults are
            // gathered locally and reach the shared counter once, at the end.
            faults += local_faults + tally().callback_register_faults;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(faults.load(), 0u);
}

} // namespace
