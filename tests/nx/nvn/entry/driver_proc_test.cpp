// Name resolution: registered names, the guest driver's families and the
// traced placeholder, the per-thread cache of driver answers, the trace file
// and its exit report, and resolution from many threads at once.
#include "guest/guest_driver.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/entry_checks.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/native_getters.h"
#include "tests/nx/nvn/entry/driver_test_support.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nx::CPU;
using nx::GuestContext;
using namespace nx::test::driver;
using nx::fixture::kGuestDriverLoader;

// In-process traces go to a folder of their own, not beside the executable.
struct TraceFolder : ::testing::Environment {
    // Belongs to the environment object, which googletest owns once it is registered, so the path
    // stays valid through every test.
    nx::test::ScratchFolder folder{L"nvn-trace"};
    void SetUp() override {
        // With no buffer and size 0 the call returns the length needed, or 0 when the variable is
        // not set. A child started with its own NX_DATA_ROOT must keep it, because the parent test
        // reads the trace back from that folder.
        if (!GetEnvironmentVariableW(L"NX_DATA_ROOT", nullptr, 0)) // children get the parent's
            SetEnvironmentVariableW(L"NX_DATA_ROOT", folder.path().c_str());
    }
};
::testing::Environment* const trace_folder = ::testing::AddGlobalTestEnvironment(new TraceFolder);

// Tells placeholders apart by their shared host function, since each has its own address and name.
// An address without a stub record, such as a guest driver function, gives false.
bool is_placeholder(uint64_t address) {
    const nx::nvn::StubRecord* record = nx::nvn::find_stub_record(address);
    return record && record->host_function == &nx::nvn::traced_proc_stub;
}

// Resolves a name the way the guest does: the loader gets the name's pointer in X0 and returns the
// address there. Unlike resolve_nvn_proc it needs no BridgedScope, as call_guest brings its own
// context. A null name is allowed and used below.
uint64_t bootstrap(const char* name) {
    return call_guest(kGuestDriverLoader, {reinterpret_cast<uintptr_t>(name)}).x[0];
}

// The trace is a text file: lines end in CR LF here.
std::string read_trace(const nx::test::ScratchFolder& folder) {
    std::string text = nx::test::read_file(folder.file(L"nvn_trace.txt"));
    // Dropping every CR lets the tests search for text with plain "\n" in it.
    std::erase(text, '\r');
    return text;
}

// Splits at line feeds. A final line feed adds no empty last line, while blank lines inside the
// text are kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// ---- The resolution order ---------------------------------------------------------------

TEST(DriverProc, ResolvesEachNameByItsKind) {
    // Resolving a driver name runs the guest loader on the calling thread's bridged context, so
    // the scope has to exist before the first resolution.
    BridgedScope call;
    const uint64_t registered = nx::nvn::resolve_nvn_proc(call.cpu, "nvnDeviceGetInteger");
    EXPECT_EQ(registered, nx::nvn::graphics_proc_address("nvnDeviceGetInteger"));
    // Stubs sit at the base plus a whole number of strides, so a remainder of 0 means the address
    // is the start of a stub.
    EXPECT_EQ((registered - nx::nvn::kGraphicsStubBase) % nx::nvn::kGraphicsStubStride, 0u);
    EXPECT_NE(nx::nvn::find_stub_record(registered)->host_function, &nx::nvn::traced_proc_stub);

    // Driver names resolve to the guest function's own address, with no stub in between.
    EXPECT_EQ(nx::nvn::resolve_nvn_proc(call.cpu, "nvnTextureBuilderGetFlags"), 0x7005427760u);
    EXPECT_EQ(nx::nvn::resolve_nvn_proc(call.cpu, "nvnTextureViewGetLevels"), 0x7005427ca0u);
    // The pattern matches whole names only, and the driver's 0 is no answer.
    for (const char* name : {"xnvnTextureViewGetLevels", "nvnCommandBufferSetSampleMask",
                             "nvnTextureBuilderGetNothing"})
        EXPECT_TRUE(is_placeholder(nx::nvn::resolve_nvn_proc(call.cpu, name))) << name;
    // The empty name is the one case here that gets neither a function nor a placeholder.
    EXPECT_EQ(nx::nvn::resolve_nvn_proc(call.cpu, ""), 0u);
    // The guest sees the same through both entries.
    EXPECT_EQ(bootstrap("nvnTextureBuilderGetFlags"), 0x7005427760u);
    // This entry takes the name in X1, behind the device in X0, whereas the loader takes it in X0.
    // The string is a named local so that its pointer outlives the call.
    const std::string name = "nvnTextureViewGetFormat";
    EXPECT_EQ(call_guest(nx::nvn::graphics_proc_address("nvnDeviceGetProcAddress"),
                         {0x1234, reinterpret_cast<uintptr_t>(name.c_str())})
                  .x[0],
              0x7005427ce0u);
}

// Tests the predicate alone, with no loader call, so a failure here points to the pattern and not
// to the driver's answers.
TEST(DriverProc, PatternNeedsTheWholeName) {
    const struct {
        const char* name;
        bool matches;
    } cases[] = {
        {"nvnTextureViewGetLevels", true},
        {"nvnSamplerBuilderGetLodBias", true},
        {"nvnDepthStencilStateGetDepthFunc", true},
        {"nvnChannelMaskStateGetChannelMask", true},
        {"nvnTextureView", false},           // nothing after the family word
        {"xnvnTextureViewGetLevels", false}, // a character in front
        {"nvnTextureViewGetLevels ", false}, // one behind
        {"nvnQueueStateGetX", false},        // not one of the state families
        {"nvnCommandBufferSetSampleMask", false},
        {"nvnBuilderGetX", false}, // \w+ before Builder needs a character
    };
    for (const auto& c : cases)
        EXPECT_EQ(nx::nvn::is_guest_driver_name(c.name), c.matches) << c.name;
}

TEST(DriverProc, NoDriverSwitchIsReadAtEveryResolution) {
    BridgedScope call;
    EXPECT_EQ(nx::nvn::resolve_nvn_proc(call.cpu, "nvnTextureBuilderGetFlags"), 0x7005427760u);
    // The name was resolved just before, so its driver answer is already cached. Getting a
    // placeholder now shows that the switch takes precedence over the cache.
    SetEnvironmentVariableA("NX_NVN_NO_DRIVER", "1");
    EXPECT_TRUE(is_placeholder(nx::nvn::resolve_nvn_proc(call.cpu, "nvnTextureBuilderGetFlags")));
    // A null value removes the variable. It is process-wide, so leaving it set would turn driver
    // names into placeholders in later tests too. The last check shows that the placeholder handed
    // out meanwhile does not stick to the name.
    SetEnvironmentVariableA("NX_NVN_NO_DRIVER", nullptr);
    EXPECT_EQ(nx::nvn::resolve_nvn_proc(call.cpu, "nvnTextureBuilderGetFlags"), 0x7005427760u);
}

TEST(DriverProc, OverlongNamesNeverReachTheLoader) {
    BridgedScope call;
    // The prefix has 14 characters, so 14 + 4082 = 4096. With its terminator the name needs 4097
    // bytes.
    const std::string name = "nvnTextureView" + std::string(4096 - 14, 'x');
    ASSERT_EQ(name.size(), 4096u);
    EXPECT_EQ(nx::nvn::resolve_driver_proc(call.cpu, name.c_str()), 0u);
    // A refused name and a name unknown to the driver both resolve to 0; only the run count tells
    // them apart.
    EXPECT_EQ(nx::fixture::guest_driver_loader_runs(name.c_str()), 0u);
    // One character less still fits the request page.
    const std::string fits = name.substr(1);
    // Cutting the first character leaves 4095, or 4096 bytes with the terminator. It also breaks
    // the "nvn" prefix, yet the loader still runs: resolve_driver_proc does not apply the family
    // pattern itself.
    EXPECT_EQ(nx::nvn::resolve_driver_proc(call.cpu, fits.c_str()), 0u);
    EXPECT_EQ(nx::fixture::guest_driver_loader_runs(fits.c_str()), 1u);
}

TEST(DriverProc, LoaderCallLeavesTheCallersRegisters) {
    BridgedScope call;
    // A different value in each of X0 to X30 makes a lost, swapped or overwritten register show up
    // in the comparison. The loader itself uses X0 for its argument and result, so the caller's
    // values have to be kept apart from that call.
    for (int i = 0; i < 31; ++i) call.cpu.x[i] = 0x5000 + i;
    const CPU before = call.cpu;
    EXPECT_EQ(nx::nvn::resolve_driver_proc(call.cpu, "nvnSamplerBuilderGetCompare"), 0x7005425860u);
    EXPECT_EQ(std::memcmp(call.cpu.x, before.x, sizeof before.x), 0);
}

// ---- The per-thread cache ----------------------------------------------------------------

TEST(DriverProc, NamesSharingACacheSlotKeepTheirOwnAnswers) {
    const char* flags = "nvnTextureBuilderGetFlags";
    const char* depth_stencil = "nvnTextureBuilderGetDepthStencilMode";
    // The test depends on this collision. If the index function changes, choose two other names
    // that share a slot, or the loop below no longer tests anything about sharing.
    EXPECT_EQ(nx::nvn::driver_proc_cache_index(flags, std::strlen(flags)), 103u);
    EXPECT_EQ(nx::nvn::driver_proc_cache_index(depth_stencil, std::strlen(depth_stencil)), 103u);
    EXPECT_LT(nx::nvn::driver_proc_cache_index("", 0), 256u);

    BridgedScope call;
    // Alternating the names is the hard case: if one simply evicted the other, each would reach
    // the loader in all 6 rounds. The expected count of 1 means both answers survive.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(nx::nvn::resolve_driver_proc(call.cpu, flags), 0x7005427760u);
        EXPECT_EQ(nx::nvn::resolve_driver_proc(call.cpu, depth_stencil), 0x7005427810u);
    }
    EXPECT_EQ(nx::fixture::guest_driver_loader_runs(flags), 1u);
    EXPECT_EQ(nx::fixture::guest_driver_loader_runs(depth_stencil), 1u);
}

// ---- Entry checks of the placeholder toggles ----------------------------------------------

TEST(DriverProc, PlaceholderTogglesAreRecognised) {
    BridgedScope call;
    const uint64_t sample_mask =
        nx::nvn::resolve_nvn_proc(call.cpu, "nvnCommandBufferSetSampleMask");
    const uint64_t conservative =
        nx::nvn::resolve_nvn_proc(call.cpu, "nvnCommandBufferSetConservativeRasterEnable");
    // The answer depends on the target and not on the slot: sample mask gives 1 and conservative
    // raster gives 4 at each of the four slots.
    for (uint32_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(nx::nvn::classify_raster_toggle_target(slot, sample_mask), 1);
        EXPECT_EQ(nx::nvn::classify_raster_toggle_target(slot, conservative), 4);
    }
    EXPECT_TRUE(nx::nvn::is_traced_ignored_entry(&nx::nvn::traced_proc_stub,
                                                 "nvnCommandBufferSetSampleMask"));
    // Both conditions must hold. This call has the placeholder's function but a name that is not
    // ignored; the next has an ignored name but a real entry's function.
    EXPECT_FALSE(nx::nvn::is_traced_ignored_entry(&nx::nvn::traced_proc_stub,
                                                  "nvnCommandBufferSetDepthClamp"));
    EXPECT_FALSE(nx::nvn::is_traced_ignored_entry(
        nx::nvn::registered_host_function("nvnDeviceGetInteger"), "nvnCommandBufferSetSampleMask"));
    // All placeholders share one host function, so the check has to look at the name as well. A
    // placeholder with any other name gets 0.
    const uint64_t other = nx::nvn::resolve_nvn_proc(call.cpu, "nvnCommandBufferSetWhatever");
    EXPECT_EQ(nx::nvn::classify_raster_toggle_target(0, other), 0);
}

// ---- The placeholder and the trace (child processes) --------------------------------------

TEST(DriverChild, DISABLED_CallsPlaceholders) {
    // The DISABLED_ prefix keeps this out of normal runs; run_scenario starts it by name in a
    // child process, whose log and trace the parent test then inspects.
    const uint64_t mask = bootstrap("nvnCommandBufferSetSampleMask");
    ASSERT_TRUE(is_placeholder(mask));
    // 40 calls go past the 32 that are traced per name, so the parent can tell the trace limit
    // from the full count. X0 changes with each call, and 0xabc shows that arguments are printed
    // in hexadecimal.
    for (uint64_t i = 0; i < 40; ++i) {
        const GuestContext after = call_guest(mask, {i, 1, 2, 3, 4, 0xabc});
        EXPECT_EQ(after.x[0], 0u);
    }
    alignas(16) GuestContext ctx{};
    for (int i = 0; i < 31; ++i) ctx.x[i] = 0x9000 + i;
    ctx.v[3] = {7, 8};
    const GuestContext before = ctx;
    // Called directly and not through call_guest, which starts from a zeroed context and could not
    // show whether registers are kept.
    nx::fixture::call_indirect(&ctx, bootstrap("nvnTestInitializeDevice"), kReturn);
    EXPECT_EQ(ctx.x[0], 1u);
    // X0 carries the result, and X30 and pc change with the call itself. With these three put
    // back, comparing the whole context proves that everything else is untouched, vector registers
    // included.
    ctx.x[0] = before.x[0];
    ctx.x[30] = before.x[30];
    ctx.pc = before.pc;
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    const uint64_t null_name = call_guest(kGuestDriverLoader, {0}).x[0];
    ASSERT_TRUE(is_placeholder(null_name));
    EXPECT_EQ(nx::nvn::find_stub_record(null_name)->name, "(null)");
}

TEST(DriverProc, PlaceholdersAreTracedCountedAndReported) {
    nx::test::ScratchFolder folder{L"nvn-trace-child"};
    const nx::test::ChildResult r =
        run_scenario(L"DriverChild.DISABLED_CallsPlaceholders", {{L"NX_DATA_ROOT", folder.path()}});
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    // Logged for the first of the 40 calls only.
    EXPECT_EQ(
        count_of(r.output, "nvn: first call of nvnCommandBufferSetSampleMask (lr 0x7000040004)"),
        1u)
        << r.output;
    EXPECT_EQ(count_of(r.output, "nvnBootstrapLoader((null))"), 1u) << r.output;

    const std::string trace = read_trace(folder);
    // Up to seven spaces and then digits allow for a right-aligned number at the start. The
    // expression must match the whole line, so extra text on either side would not count.
    const std::regex call_line(
        R"( {0,7}\d+ nvnCommandBufferSetSampleMask\(([0-9a-f]+), 1, 2, 3, 4, abc\) lr 0x7000040004)");
    size_t calls = 0;
    for (const std::string& line : lines_of(trace)) calls += std::regex_match(line, call_line);
    EXPECT_EQ(calls, 32u) << trace;
    EXPECT_NE(trace.find("# nvnBootstrapLoader(nvnCommandBufferSetSampleMask)\n"),
              std::string::npos);
    EXPECT_NE(trace.find("# nvnBootstrapLoader((null))\n"), std::string::npos);
    // The report counts all 40 calls, not just the 32 traced. The "(null)" placeholder was
    // resolved but never called, so it has no row. The comparison runs to the end of the file, so
    // nothing may follow the report.
    const std::string report = "\n# calls per proc\n";
    ASSERT_NE(trace.find(report), std::string::npos) << trace;
    // In name order, after every trace line.
    EXPECT_EQ(trace.substr(trace.find(report) + report.size()),
              "        40 nvnCommandBufferSetSampleMask\n"
              "         1 nvnTestInitializeDevice\n");
}

TEST(DriverChild, DISABLED_ResolvesForTheTrace) {
    // Two rounds make six resolutions of three names, so a line written per resolution would show
    // up as six instead of three.
    for (int round = 0; round < 2; ++round)
        for (const char* name :
             {"nvnDeviceGetInteger", "nvnTextureBuilderGetWidth", "nvnCommandBufferSetSampleMask"})
            bootstrap(name);
}

TEST(DriverProc, RealSwitchTracesEachNameOnce) {
    nx::test::ScratchFolder folder{L"nvn-trace-real"};
    const nx::test::ChildResult r =
        run_scenario(L"DriverChild.DISABLED_ResolvesForTheTrace",
                     {{L"NX_DATA_ROOT", folder.path()}, {L"NX_NVN_REAL", L"1"}});
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    const std::string trace = read_trace(folder);
    // The line gives the guest driver's own answer, whatever the name resolves to for the game. A
    // registered entry and a placeholder therefore both show 0, and only the driver's getter shows
    // an address.
    EXPECT_EQ(count_of(trace, "# real "), 3u) << trace;
    EXPECT_EQ(count_of(trace, "# real nvnDeviceGetInteger = 0\n"), 1u) << trace;
    EXPECT_EQ(count_of(trace, "# real nvnTextureBuilderGetWidth = 0x7005427780\n"), 1u) << trace;
    EXPECT_EQ(count_of(trace, "# real nvnCommandBufferSetSampleMask = 0\n"), 1u) << trace;
}

// A global, because an atexit handler takes no arguments.
uint64_t late_stub = 0;
void call_placeholder_late() {
    call_guest(late_stub, {});
}

TEST(DriverChild, DISABLED_CallsAPlaceholderAfterTheReport) {
    // Exit handlers run in reverse order of registration, so this line has to stay above the first
    // bootstrap call.
    std::atexit(&call_placeholder_late); // before the trace opens: runs after its report
    late_stub = bootstrap("nvnTestLateCall");
    for (int i = 0; i < 3; ++i) call_guest(late_stub, {});
}

TEST(DriverProc, PlaceholderCalledAfterTheReportKeepsTheTrace) {
    nx::test::ScratchFolder folder{L"nvn-trace-late"};
    const nx::test::ChildResult r =
        run_scenario(L"DriverChild.DISABLED_CallsAPlaceholderAfterTheReport",
                     {{L"NX_DATA_ROOT", folder.path()}});
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    const std::string trace = read_trace(folder);
    // Searching backwards from position 0 can match only at the start. The first line still being
    // there shows that the late call did not begin the file anew.
    EXPECT_EQ(trace.rfind("# nvnBootstrapLoader(nvnTestLateCall)\n", 0), 0u) << trace;
    // Four calls are made in all, but the one from the exit handler comes after the report, so it
    // adds neither a line nor a count.
    EXPECT_EQ(count_of(trace, " nvnTestLateCall("), 3u) << trace;
    const std::string tail = "\n# calls per proc\n         3 nvnTestLateCall\n";
    ASSERT_GE(trace.size(), tail.size());
    EXPECT_EQ(trace.substr(trace.size() - tail.size()), tail) << trace;
}

TEST(DriverChild, DISABLED_ExitsWhileAThreadHoldsTheTrace) {
    // Puts a line in the trace first, so that the exit has something to write out and the parent
    // something to find.
    call_guest(bootstrap("nvnTestHeldTrace"), {});
    std::thread([] {
        // Never unlocked: the thread keeps the mutex until the process ends. It is detached
        // because a join would wait forever.
        nx::nvn::nvn_trace_mutex().lock();
        Sleep(INFINITE);
    }).detach();
    // Gives the thread time to take the mutex before the test returns and the process begins to
    // exit.
    Sleep(20);
}

TEST(DriverProc, ExitWhileAThreadHoldsTheTraceDoesNotHang) {
    nx::test::ScratchFolder folder{L"nvn-trace-held"};
    const nx::test::ChildResult r = run_scenario(
        L"DriverChild.DISABLED_ExitsWhileAThreadHoldsTheTrace", {{L"NX_DATA_ROOT", folder.path()}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(read_trace(folder).find(" nvnTestHeldTrace("), std::string::npos);
}

// ---- Many threads -----------------------------------------------------------------------

TEST(DriverProc, StressThreadsResolveAndCallGettersAtOnce) {
    nx::fixture::install_guest_format_table();
    constexpr int kThreads = 8;
    constexpr uint64_t kCallsPerPlaceholder = 5;
    std::vector<std::string> names;
    for (const nx::nvn::GuestGetter& getter : nx::nvn::kTextureBuilderScalarGetters)
        names.push_back(getter.name);
    names.push_back("nvnBlendStateGetBlendFunc");
    names.push_back("nvnWindowBuilderGetTexture");
    for (int i = 0; i < 20; ++i) names.push_back("nvnTestStressPlaceholder" + std::to_string(i));
    // 22 names are added by hand, so this also fixes the getter table at 18 entries.
    ASSERT_EQ(names.size(), 40u);

    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Each thread shuffles its own copy, seeded with its number, so the orders differ
            // between threads but repeat from run to run.
            std::vector<std::string> order = names;
            std::shuffle(order.begin(), order.end(), std::mt19937(t));
            BridgedScope call;
            for (const std::string& name : order) {
                const uint64_t address = nx::nvn::resolve_nvn_proc(call.cpu, name);
                // The fixture's answer is 0 for the stress names and, in that case, a placeholder
                // is the right result; otherwise the address must match exactly.
                const uint64_t expected = nx::fixture::guest_driver_function(name.c_str());
                if (expected ? address != expected : !is_placeholder(address)) ++failures;
                if (!expected)
                    for (uint64_t k = 0; k < kCallsPerPlaceholder; ++k) call_guest(address, {k});
            }
            alignas(8) uint8_t builder[104];
            // Fills the builder with a pattern that differs per thread and wraps at 256: i = 40 in
            // thread 1 gives 281, stored as 25.
            for (int i = 0; i < 104; ++i) builder[i] = static_cast<uint8_t>(i * 7 + t);
            for (uint32_t kind = 0; kind < nx::nvn::kTextureBuilderScalarKinds; ++kind) {
                const uint64_t address = nx::nvn::resolve_driver_proc(
                    call.cpu, nx::nvn::kTextureBuilderScalarGetters[kind].name);
                uint64_t result = 0;
                if (!nx::nvn::native_texture_builder_scalar(&call.cpu, kind, address,
                                                            reinterpret_cast<uintptr_t>(builder),
                                                            true, &result))
                    ++failures;
            }
        });
    go.store(true);
    // The counts below are final only after every thread has ended.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(nx::fixture::guest_driver_loader_reentries(), 0u);
    for (const std::string& name : names) {
        if (nx::fixture::guest_driver_function(name.c_str()))
            EXPECT_EQ(nx::fixture::guest_driver_loader_runs(name.c_str()), 1u) << name;
        else
            EXPECT_EQ(nx::nvn::placeholder_call_count(name.c_str()),
                      kThreads * kCallsPerPlaceholder)
                << name;
    }
}

} // namespace
