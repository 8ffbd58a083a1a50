// The dispatcher: module tables behind the per-thread cache, interceptors in
// their order, the loader's magic addresses and the missing-target failures.
// ctest runs this executable with VORELIN_GUEST_LOOKUP_CACHE unset, "0", "00"
// and "1"; NX_TEST_EXPECT_LOOKUP_CACHE names the state each case expects.
#include "guest/guest_functions.h"
#include "nx/core/contract_switches.h"
#include "nx/core/dispatch.h"
#include "nx/core/guest_addresses.h"
#include "nx/core/host_thread_state.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using nx::GuestContext;
using nx::fixture::call_indirect;

// Guest functions, each a few lines following the contract.
constexpr uint64_t kAddPair = 0x7000001000;       // x0 += x1
constexpr uint64_t kAddPairTwin = 0x7000002000;   // same cache index as kAddPair
constexpr uint64_t kCallThroughX8 = 0x7000001100; // blr x8; add x0, x0, #100
constexpr uint64_t kTailToX9 = 0x7000001200;      // br x9
constexpr uint64_t kImportStub = 0x7000001300;    // adrp x16, got; ldr x17, [x16]; br x17
constexpr uint64_t kSubsdk0Function = 0x7003e00400;
constexpr uint64_t kSubsdk1Function = 0x7004800400;
constexpr uint64_t kSdkFunction = 0x7005000400;
constexpr uint64_t kCodecConstructor = 0x7004820db0;
constexpr uint64_t kCoreMaskSetter = nx::kGuestThreadCoreMaskSetter;
constexpr uint64_t kMissing = 0x7000009990;
constexpr uint64_t kAboveMagic = 0x7200001000; // above every magic address, like the stubs

// Its address, not just its value, matters to the tests: the stub leaves the slot's address in x16
// and the loaded target in x17.
uint64_t import_slot = kAddPair; // the GOT slot the stub loads

void add_pair(GuestContext* ctx) {
    ctx->x[0] += ctx->x[1];
}
// Doubling x1 makes the twin tell itself apart from add_pair. With x0 = 0 and x1 = 1 the result is
// 2 here and 1 there, so a wrong cache hit shows in x0.
void add_pair_twin(GuestContext* ctx) {
    ctx->x[0] += 2 * ctx->x[1];
}
void call_through_x8(GuestContext* ctx) {
    // The second argument is the target and the third the return address, which the callee finds
    // in x30. The call comes back here, so the 100 is added after the whole chain behind x8 has
    // run.
    call_indirect(ctx, ctx->x[8], kCallThroughX8 + 4);
    ctx->x[0] += 100;
}
void tail_to_x9(GuestContext* ctx) {
    nx::fixture::branch_indirect(ctx, ctx->x[9]);
}
void import_stub(GuestContext* ctx) {
    nx::fixture::branch_import(ctx, reinterpret_cast<uint64_t>(&import_slot));
}
// Leaves a number in x7 that names the function that ran. Contexts start zeroed, so x7 == 0
// afterwards means none of the marking functions was reached.
void mark(GuestContext* ctx, uint64_t module) {
    ctx->x[7] = module;
}
void subsdk0_function(GuestContext* ctx) {
    mark(ctx, 1);
}
void subsdk1_function(GuestContext* ctx) {
    mark(ctx, 2);
}
void sdk_function(GuestContext* ctx) {
    mark(ctx, 3);
}
void above_magic_function(GuestContext* ctx) {
    mark(ctx, 4);
}
void codec_constructor(GuestContext* ctx) {
    ctx->x[0] = 0xc0dec;
}
// Overwrites x0 with 0, so a test that enters with x0 = 1 can tell that the guest function really
// ran after the trace.
void core_mask_setter(GuestContext* ctx) {
    ctx->x[0] = 0;
}

// The four module initialisers note their turn and clobber X30 like real code.
std::vector<uint64_t> initializer_order;
// One function serves all four initialiser addresses, so ctx->pc is what tells them apart. The
// count in x5 shows whether they share one context.
void initializer(GuestContext* ctx) {
    initializer_order.push_back(ctx->pc);
    ctx->x[5] += 1;
    ctx->x[30] = 0xdead;
}

// Built during static initialisation, before main runs a test, because the tables refuse
// definitions after their first lookup. kMissing is left out on purpose: the failure cases need an
// address without a function.
const nx::fixture::GuestFunctions functions{
    {kAddPair, &add_pair},
    {kAddPairTwin, &add_pair_twin},
    {kCallThroughX8, &call_through_x8},
    {kTailToX9, &tail_to_x9},
    {kImportStub, &import_stub},
    {kSubsdk0Function, &subsdk0_function},
    {kSubsdk1Function, &subsdk1_function},
    {kSdkFunction, &sdk_function},
    {kCodecConstructor, &codec_constructor},
    {kAboveMagic, &above_magic_function},
    {kCoreMaskSetter, &core_mask_setter},
    {0x7005000030, &initializer},
    {0x7004800030, &initializer},
    {0x7003e00030, &initializer},
    {0x7000000030, &initializer},
};

// An unset variable counts as "cache on". Only the first character is examined, so "0" and "00"
// both mean off and "1" means on.
bool expected_cache() {
    const char* value = std::getenv("NX_TEST_EXPECT_LOOKUP_CACHE");
    return !value || value[0] != '0';
}

// Two bytes are enough because the value itself is not wanted: when it doesn't fit, the call
// returns the size it needs, which is not zero. A zero return can also mean a present but empty
// variable, so the error code decides that case.
bool environment_has(const char* name) {
    char value[2];
    return GetEnvironmentVariableA(name, value, 2) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

// Picks the calling thread's entry by index alone. Addresses with the same index share the entry,
// so callers must compare its address field to learn whose target it holds.
const nx::GuestLookupCache::Entry& cache_entry(uint64_t address) {
    return nx::host_thread_state().lookup_cache.entries[nx::GuestLookupCache::index_of(address)];
}

class Dispatch : public testing::Test {
protected:
    // Runs once before the first test of a suite, so the switches are in force before any dispatch
    // here. The death test suite is an alias of this class and gets the same setup.
    static void SetUpTestSuite() { nx::apply_contract_switches(); }
    // An installed interceptor outlives the test that set it. Left in place, it would claim
    // kAddPair in later tests and add to their offered list.
    void TearDown() override { nx::set_graphics_dispatch(nullptr); }

    // All registers but pc start at zero. Tests rely on this when they expect 0 in a register that
    // no guest function wrote.
    static GuestContext context(uint64_t pc) {
        GuestContext ctx{};
        ctx.pc = pc;
        return ctx;
    }
};

TEST_F(Dispatch, SwitchFollowsTheEnvironment) {
    EXPECT_EQ(expected_cache() ? 1u : 0u, nx::lookup_cache_enabled);
}

TEST_F(Dispatch, RunsTheGuestFunctionAtPc) {
    GuestContext ctx = context(kAddPair);
    ctx.x[0] = 40;
    ctx.x[1] = 2;
    nx::dispatch(&ctx);
    EXPECT_EQ(42u, ctx.x[0]);
}

// Follows one chain through all the ways of leaving a function: call to kTailToX9, branch to
// kImportStub, branch through the slot to kAddPair. That gives 1 + 2 = 3, and the return to the
// caller adds 100, hence 103. The two branches leave x30 as the call set it, and pc stays at the
// last function entered.
TEST_F(Dispatch, IndirectCallTailBranchAndImportStub) {
    GuestContext ctx = context(kCallThroughX8);
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    ctx.x[8] = kTailToX9;
    ctx.x[9] = kImportStub;
    nx::dispatch(&ctx);
    EXPECT_EQ(103u, ctx.x[0]);
    EXPECT_EQ(kCallThroughX8 + 4, ctx.x[30]);
    EXPECT_EQ(reinterpret_cast<uint64_t>(&import_slot), ctx.x[16]);
    EXPECT_EQ(kAddPair, ctx.x[17]);
    EXPECT_EQ(kAddPair, ctx.pc);
}

// A lookup returns 1 and fills in the function, or returns 0. The cases take one function from
// each module, then addresses that must not be found.
TEST_F(Dispatch, LooksUpEveryModule) {
    struct Case {
        uint64_t address;
        int found;
        nx::GuestFunction function;
    };
    // kAddPair + 4 lies just past an entry point, so near matches don't count. Address 0 must come
    // back as not found although an unused cache entry also holds address 0.
    const Case cases[] = {
        {kAddPair, 1, &add_pair},
        {kSubsdk0Function, 1, &subsdk0_function},
        {kSubsdk1Function, 1, &subsdk1_function},
        {kSdkFunction, 1, &sdk_function},
        {kMissing, 0, nullptr},
        {kAddPair + 4, 0, nullptr},
        {0, 0, nullptr},
        {~uint64_t{0}, 0, nullptr},
    };
    for (int round = 0; round < 2; ++round) // the second round may come from the cache
        for (const Case& c : cases) {
            // Cleared for each case, so a pointer left from the previous one can't pass for this
            // one's result.
            nx::GuestFunction function = nullptr;
            EXPECT_EQ(c.found, nx::lookup_guest_function(c.address, &function))
                << std::hex << c.address;
            if (c.found) {
                EXPECT_EQ(c.function, function);
            }
        }
}

// The two targets take turns in one shared entry, so each dispatch must notice that the entry
// belongs to the other address and replace it. Trusting the index alone would run the wrong
// function and give 1 instead of 2, or the reverse.
TEST_F(Dispatch, CacheHoldsTheLastTargetOfEachIndex) {
    // The rest of the test means nothing unless the two addresses collide, so a change to the
    // index function stops it here.
    ASSERT_EQ(nx::GuestLookupCache::index_of(kAddPair),
              nx::GuestLookupCache::index_of(kAddPairTwin));
    for (int round = 0; round < 3; ++round) {
        GuestContext ctx = context(kAddPair);
        ctx.x[1] = 1;
        nx::dispatch(&ctx);
        EXPECT_EQ(1u, ctx.x[0]);
        if (expected_cache()) {
            EXPECT_EQ(kAddPair, cache_entry(kAddPair).address);
            EXPECT_EQ(&add_pair, cache_entry(kAddPair).function);
        }
        ctx = context(kAddPairTwin);
        ctx.x[1] = 1;
        nx::dispatch(&ctx);
        EXPECT_EQ(2u, ctx.x[0]);
        if (expected_cache()) {
            // Reads the entry through kAddPair's index on purpose: the twin has to have displaced
            // it there.
            EXPECT_EQ(kAddPairTwin, cache_entry(kAddPair).address);
            EXPECT_EQ(&add_pair_twin, cache_entry(kAddPair).function);
        }
    }
    // With the cache off, no dispatch or lookup on this thread may have written an entry, so the
    // whole array must still be zero.
    if (!expected_cache())
        for (const auto& entry : nx::host_thread_state().lookup_cache.entries) {
            EXPECT_EQ(0u, entry.address);
            EXPECT_EQ(nullptr, entry.function);
        }
}

TEST_F(Dispatch, ModuleInitializersRunInOrderAndKeepX30) {
    initializer_order.clear();
    GuestContext ctx = context(nx::kModuleInitializerRunner);
    // A recognisable return address. Each initialiser overwrites x30 with 0xdead, so finding this
    // value at the end shows that the runner put it back.
    ctx.x[30] = 0x7005290000;
    testing::internal::CaptureStdout();
    nx::dispatch(&ctx);
    // Pushes buffered stdio output into the capture before it is read.
    std::fflush(stdout);
    EXPECT_EQ("Initializer 0x7005000030\nInitializer 0x7004800030\nInitializer 0x7003e00030\n"
              "Initializer 0x7000000030\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ((std::vector<uint64_t>{0x7005000030, 0x7004800030, 0x7003e00030, 0x7000000030}),
              initializer_order);
    EXPECT_EQ(4u, ctx.x[5]); // registers carry over from one initialiser to the next
    EXPECT_EQ(0x7005290000u, ctx.x[30]);
}

// No guest function is defined for this address, so falling through to the tables would end the
// process as a missing target. The unchanged x0 shows that the callback leaves its argument alone.
TEST_F(Dispatch, LoaderCallbackOnlyReports) {
    GuestContext ctx = context(nx::kLoaderCallback);
    ctx.x[0] = 5;
    testing::internal::CaptureStdout();
    nx::dispatch(&ctx);
    std::fflush(stdout);
    EXPECT_EQ("Loader callback reached\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(5u, ctx.x[0]);
}

std::vector<uint64_t> offered;
// Returning 1 means the target was served and the guest function must not run, while 0 declines
// and lets dispatch go on. Targets are recorded before that choice, so the list also shows the
// declined ones.
int graphics_serves_add_pair(GuestContext* ctx, uint64_t target) {
    offered.push_back(target);
    if (target != kAddPair) return 0;
    ctx->x[0] = 0x6fa;
    return 1;
}

// For kAddPair with x1 = 1 the guest function would leave 1 in x0, so 0x6fa proves that the
// interceptor answered instead.
TEST_F(Dispatch, GraphicsInterceptorComesBeforeMagicAddressesAndTables) {
    offered.clear();
    nx::set_graphics_dispatch(&graphics_serves_add_pair);
    GuestContext ctx = context(kAddPair);
    ctx.x[1] = 1;
    nx::dispatch(&ctx);
    EXPECT_EQ(0x6fau, ctx.x[0]);

    // The codec stub declines the codec's own addresses: the guest code runs.
    ctx = context(kCodecConstructor);
    nx::dispatch(&ctx);
    EXPECT_EQ(0xc0decu, ctx.x[0]);

    // The initialiser messages are captured just to keep them out of the test output.
    testing::internal::CaptureStdout();
    ctx = context(nx::kModuleInitializerRunner);
    nx::dispatch(&ctx);
    testing::internal::GetCapturedStdout();
    // The runner's own address is offered first, and each initialiser it starts is offered in
    // turn. The order of this list is therefore also the order of dispatch.
    EXPECT_EQ((std::vector<uint64_t>{kAddPair, kCodecConstructor, nx::kModuleInitializerRunner,
                                     0x7005000030, 0x7004800030, 0x7003e00030, 0x7000000030}),
              offered);
}

TEST_F(Dispatch, NarrowedGraphicsTargetsTurnOthersAwayBeforeTheInterceptor) {
    offered.clear();
    // The interceptor has to be installed before the targets are narrowed, since installing one
    // widens the offer to all targets again.
    nx::set_graphics_dispatch(&graphics_serves_add_pair);
    // Offered: from kSdkFunction up, and kAddPair alone below it.
    nx::set_graphics_targets(kSdkFunction, kAddPair, kAddPair);
    // kAddPairTwin and kSubsdk0Function lie between kAddPair and kSdkFunction, so they fall in the
    // gap and must not reach the interceptor.
    for (uint64_t target : {kAddPair, kAddPairTwin, kSubsdk0Function, kSdkFunction}) {
        GuestContext ctx = context(target);
        nx::dispatch(&ctx);
    }
    EXPECT_EQ((std::vector<uint64_t>{kAddPair, kSdkFunction}), offered);

    // Installing an interceptor offers every target again.
    offered.clear();
    nx::set_graphics_dispatch(&graphics_serves_add_pair);
    GuestContext ctx = context(kSubsdk0Function);
    nx::dispatch(&ctx);
    EXPECT_EQ((std::vector<uint64_t>{kSubsdk0Function}), offered);
}

// Above the magic addresses the interceptor is asked first, on the short
// way: asked once whether it serves or declines, and a declined target still
// reaches the tables, with every target offered or only a narrowed range.
TEST_F(Dispatch, TargetsAboveTheMagicAddressesAreOfferedOnce) {
    // Captures nothing, so it converts to the plain function pointer that the interceptor type
    // needs. It can still record, because the list is at namespace scope.
    auto serves_above_magic = [](GuestContext* ctx, uint64_t target) {
        offered.push_back(target);
        if (target != kAboveMagic) return 0;
        ctx->x[0] = 0x6fa;
        return 1;
    };
    // x0 and x7 are the values expected after dispatch. A declined target runs the guest function
    // and gives 0 and 4; a served one gives 0x6fa and leaves x7 at 0.
    struct Case {
        const char* what;
        nx::GraphicsDispatch interceptor;
        bool narrowed;
        uint64_t x0, x7;
    };
    const Case cases[] = {
        {"every target, declined", &graphics_serves_add_pair, false, 0, 4},
        {"narrowed, declined", &graphics_serves_add_pair, true, 0, 4},
        {"every target, served", serves_above_magic, false, 0x6fa, 0},
        {"narrowed, served", serves_above_magic, true, 0x6fa, 0},
    };
    for (const Case& c : cases) {
        // Installing again for each case also drops the range a narrowed case left behind.
        nx::set_graphics_dispatch(c.interceptor);
        if (c.narrowed) nx::set_graphics_targets(kSdkFunction, kAddPair, kAddPair);
        // Had the first round cached the target, the second would hit the cache and skip the
        // interceptor, leaving the offered list empty.
        for (int round = 0; round < 2; ++round) {
            offered.clear();
            GuestContext ctx = context(kAboveMagic);
            nx::dispatch(&ctx);
            EXPECT_EQ((std::vector<uint64_t>{kAboveMagic}), offered) << c.what;
            EXPECT_EQ(c.x0, ctx.x[0]) << c.what;
            EXPECT_EQ(c.x7, ctx.x[7]) << c.what;
        }
        EXPECT_NE(kAboveMagic, cache_entry(kAboveMagic).address) << c.what;
    }
}

// A cache hit skips every interceptor, so what they may claim is never
// cached, and a target cached before a claim covered it is offered again.
TEST_F(Dispatch, ClaimedTargetsNeverReachTheCache) {
    nx::set_graphics_dispatch(&graphics_serves_add_pair);
    nx::set_graphics_targets(kSdkFunction, kAddPair, kAddPair);
    struct Case {
        const char* what;
        uint64_t target;
    };
    // kCodecConstructor lies below kSdkFunction and is not kAddPair, so graphics is not offered
    // it; its claim comes from the codec interceptor. The last two are inside the range set above.
    const Case claimed[] = {{"codec entry point", kCodecConstructor},
                            {"traced core-mask setter", kCoreMaskSetter},
                            {"offered to graphics, declined", kSdkFunction},
                            {"offered to graphics, served", kAddPair}};
    for (const Case& c : claimed) {
        for (int round = 0; round < 2; ++round) {
            GuestContext ctx = context(c.target);
            // The core-mask setter may write a trace line to stderr, depending on the environment.
            // Capturing keeps it out of the test output.
            testing::internal::CaptureStderr();
            nx::dispatch(&ctx);
            testing::internal::GetCapturedStderr();
        }
        EXPECT_NE(c.target, cache_entry(c.target).address) << c.what;
        nx::GuestFunction function = nullptr;
        // A lookup finds a claimed target like any other but must not store it, or the next
        // dispatch would hit the cache and pass the interceptor by.
        EXPECT_EQ(1, nx::lookup_guest_function(c.target, &function)) << c.what;
        EXPECT_NE(c.target, cache_entry(c.target).address) << c.what << ", after a lookup";
    }

    // Cached while unclaimed, then claimed: the interceptor sees it again.
    GuestContext ctx = context(kSubsdk0Function);
    nx::dispatch(&ctx);
    nx::dispatch(&ctx);
    if (expected_cache()) {
        EXPECT_EQ(kSubsdk0Function, cache_entry(kSubsdk0Function).address);
    }
    offered.clear();
    // Moves the single low target from kAddPair to the address just cached. An entry still
    // honoured from before would leave the offered list empty.
    nx::set_graphics_targets(kSdkFunction, kSubsdk0Function, kSubsdk0Function);
    nx::dispatch(&ctx);
    EXPECT_EQ((std::vector<uint64_t>{kSubsdk0Function}), offered);
    EXPECT_EQ(1u, ctx.x[7]) << "declined, so the guest function ran";
}

// The context starts with pc at 0, so the final pc shows that the call sets it. The sum 1 + 2 = 3
// instead of 0x6fa shows that the interceptor was passed by.
TEST_F(Dispatch, CallOriginalBypassesInterceptors) {
    offered.clear();
    nx::set_graphics_dispatch(&graphics_serves_add_pair);
    GuestContext ctx{};
    ctx.x[0] = 1;
    ctx.x[1] = 2;
    nx::call_original_guest_function(&ctx, kAddPair);
    EXPECT_EQ(3u, ctx.x[0]);
    EXPECT_EQ(kAddPair, ctx.pc);
    EXPECT_TRUE(offered.empty());
}

TEST_F(Dispatch, CoreMaskSetterIsTracedThenRuns) {
    // Guest addresses are host addresses here, so local arrays can serve as guest memory. One
    // thread object is both the target and the current thread, which is why both handles in the
    // expected line are 0xd2.
    alignas(16) uint8_t thread_type[0x200] = {};
    alignas(16) uint8_t tls[0x400] = {};
    const auto type_address = reinterpret_cast<uint64_t>(thread_type);
    *reinterpret_cast<uint32_t*>(thread_type + 0x1B0) = 0xd2;
    *reinterpret_cast<uint64_t*>(tls + 0x1F8) = type_address;
    GuestContext ctx = context(kCoreMaskSetter);
    // Not zero at the start, so the 0 checked below must come from the guest function. x1, x2 and
    // x3 appear in the trace as target, core and mask.
    ctx.x[0] = 1;
    ctx.x[1] = type_address;
    ctx.x[2] = 2;
    ctx.x[3] = 4;
    ctx.x[29] = 0x3000000ff0;
    ctx.x[30] = 0x7000000080;
    ctx.sp = 0x3000000fe0;
    ctx.tpidrro_el0 = reinterpret_cast<uint64_t>(tls);
    testing::internal::CaptureStderr();
    nx::dispatch(&ctx);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, ctx.x[0]);

    char line[512];
    // Built at run time because the arrays' addresses differ from run to run.
    std::snprintf(line, sizeof line,
                  "THREAD_AFFINITY target=%#llx handle=0xd2 core=2 mask=0x4 lr=0x7000000080 "
                  "fp=0x3000000ff0 sp=0x3000000fe0 tls=%#llx current_type=%#llx "
                  "current_handle=0xd2 slot=0\n",
                  static_cast<unsigned long long>(type_address),
                  static_cast<unsigned long long>(ctx.tpidrro_el0),
                  static_cast<unsigned long long>(type_address));
    EXPECT_EQ(environment_has("VORELIN_TRACE_THREAD_AFFINITY") ? std::string(line) : "", out);

    // Unreadable guest words print as all ones.
    ctx = context(kCoreMaskSetter);
    testing::internal::CaptureStderr();
    nx::dispatch(&ctx);
    const std::string empty = testing::internal::GetCapturedStderr();
    // With everything zero, neither handle can be read and both print as 0xffffffff, while
    // current_type prints as 0. The # flag adds no 0x to a zero, hence "target=0".
    if (environment_has("VORELIN_TRACE_THREAD_AFFINITY")) {
        EXPECT_NE(std::string::npos,
                  empty.find("target=0 handle=0xffffffff core=0 mask=0 lr=0 fp=0 sp=0 tls=0 "
                             "current_type=0 current_handle=0xffffffff slot=0\n"));
    }
}

using DispatchDeathTest = Dispatch;

// The message names the target and the link register. In the second case 0x7000001000 + 0x3000 =
// 0x7000004000 has the index of the cached kAddPair, so a hit must depend on the full address.
TEST_F(DispatchDeathTest, MissingTargetEndsWithStatus3) {
    EXPECT_EXIT(
        {
            GuestContext ctx = context(kMissing);
            ctx.x[30] = 0x7000001234;
            nx::dispatch(&ctx);
        },
        testing::ExitedWithCode(3), "^Missing dispatch 0x7000009990 from 0 LR 0x7000001234\n$");
    // Also once the cache holds a neighbour of the same index.
    EXPECT_EXIT(
        {
            GuestContext ctx = context(kAddPair);
            nx::dispatch(&ctx);
            ctx = context(kAddPair + 0x3000);
            nx::dispatch(&ctx);
        },
        testing::ExitedWithCode(3), "Missing dispatch 0x7000004000 from 0 LR 0\n$");
}

// The direct call has its own message but shares exit status 3 with a failed dispatch. It must
// fail as well, since it has no other function to fall back on.
TEST_F(DispatchDeathTest, MissingOriginalEndsWithStatus3) {
    EXPECT_EXIT(
        {
            GuestContext ctx{};
            nx::call_original_guest_function(&ctx, kMissing);
        },
        testing::ExitedWithCode(3), "^Missing original guest function 0x7000009990\n$");
}

} // namespace

namespace {

// The stand-in tables take definitions only before their first lookup, and
// each address once; a death test's child starts with unsealed tables.
void define_twice() {
    nx::fixture::GuestFunctions again{{kAddPair, &add_pair_twin}};
    nx::GuestFunction function = nullptr;
    nx::lookup_guest_function(kAddPair, &function);
}

void define_late() {
    nx::GuestFunction function = nullptr;
    nx::lookup_guest_function(kAddPair, &function);
    // A fresh address, so the refusal can only be about timing and not about a duplicate. The
    // lookup above has sealed the tables.
    nx::fixture::GuestFunctions late{{0x7000008000, &add_pair}};
}

// Each statement runs in a child process of its own, so its failed definitions leave this
// process's tables as they were.
TEST(GuestFixtureDeathTest, RefusesDuplicatesAndLateDefinitions) {
    EXPECT_EXIT(define_twice(), testing::ExitedWithCode(3),
                "^Guest function 0x7000001000 defined twice\n$");
    EXPECT_EXIT(define_late(), testing::ExitedWithCode(3),
                "^Guest function 0x7000008000 defined after the tables were sealed\n$");
}

} // namespace
