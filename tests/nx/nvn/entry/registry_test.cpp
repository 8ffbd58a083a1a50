// The graphics entry registry: stub addresses in first-request order, first
// records kept, concurrent requests, registrations reaching the registry from
// linked units, and the end of a call to a name nobody registered.
#include "guest/guest_functions.h"
#include "nx/core/dispatch.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using nx::nvn::EntryRegistry;
using nx::nvn::kGraphicsStubBase;

// The three functions store different values in x[0], so a linker that folds identical bodies
// cannot give two of them one address; the pointer comparisons below depend on that.
void first_fallback(nx::CPU& cpu) {
    cpu.x[0] = 1;
}
void second_fallback(nx::CPU& cpu) {
    cpu.x[0] = 2;
}
void registered_entry(nx::CPU& cpu) {
    cpu.x[0] = 3;
}

TEST(EntryRegistry, StubsFollowFirstRequestsAndKeepTheirFirstRecord) {
    EntryRegistry registry;
    // Registering hands out no stub address: the first name requested below still gets the base,
    // and the count ends at 2.
    registry.register_entry("nvnRegistered", &registered_entry);

    EXPECT_EQ(registry.stub_for("nvnFirst", &first_fallback), kGraphicsStubBase);
    EXPECT_EQ(registry.stub_for("nvnRegistered", &first_fallback), kGraphicsStubBase + 16);
    // A repeated request returns the address already given, ignores its new fallback and leaves
    // the count alone.
    EXPECT_EQ(registry.stub_for("nvnFirst", &second_fallback), kGraphicsStubBase);
    EXPECT_EQ(registry.stub_count(), 2u);

    const nx::nvn::StubRecord* first = registry.find_stub(kGraphicsStubBase);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "nvnFirst");
    EXPECT_EQ(first->host_function, &first_fallback); // not the later fallback
    const nx::nvn::StubRecord* second = registry.find_stub(kGraphicsStubBase + 16);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->host_function, &registered_entry); // registered beats the fallback

    // Between stubs, past the last one and below the region there is no record.
    for (uint64_t address : {kGraphicsStubBase + 8, kGraphicsStubBase + 32, kGraphicsStubBase - 16,
                             uint64_t{0x7000001000}})
        EXPECT_EQ(registry.find_stub(address), nullptr) << std::hex << address;
}

TEST(EntryRegistry, ConcurrentRequestsGetOneDenseAddressPerName) {
    constexpr int kNames = 64;
    constexpr int kThreads = 8;
    for (int round = 0; round < 5; ++round) {
        EntryRegistry registry;
        // One map per thread, all created before the threads start, so each thread writes only its
        // own element without a lock. The maps are read after the joins.
        std::vector<std::map<std::string, uint64_t>> seen(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Each thread asks for an overlapping share of the names in
                // its own order, some more than once.
                std::vector<int> order;
                // Thread 0 asks for all 64 names, which makes the expected count certain. The
                // others skip a third: thread 1 leaves out 2, 5, 8 and so on.
                for (int i = 0; i < kNames; ++i)
                    if ((i + t) % 3 != 0 || t == 0) order.push_back(i);
                // Every fifth name is added once more. For thread 1, name 0 becomes a repeat,
                // while name 5, skipped above, is requested here for the first time.
                for (int i = 0; i < kNames; i += 5) order.push_back(i);
                // The seed depends only on round and thread, so the request orders are
                // reproducible; only the interleaving of the threads varies.
                std::shuffle(order.begin(), order.end(), std::mt19937(round * 31 + t));
                for (int i : order) {
                    const std::string name = "nvnName" + std::to_string(i);
                    seen[t][name] = registry.stub_for(name, &first_fallback);
                }
            });
        for (std::thread& thread : threads) thread.join();

        ASSERT_EQ(registry.stub_count(), uint64_t{kNames});
        std::map<std::string, uint64_t> agreed;
        for (const auto& answers : seen)
            for (const auto& [name, stub] : answers) {
                // The first thread's answer for a name stays in the map, and every later thread's
                // answer is compared with it.
                auto [it, inserted] = agreed.emplace(name, stub);
                EXPECT_EQ(it->second, stub) << name;
            }
        std::vector<uint64_t> stubs;
        for (const auto& [name, stub] : agreed) {
            stubs.push_back(stub);
            ASSERT_NE(registry.find_stub(stub), nullptr);
            EXPECT_EQ(registry.find_stub(stub)->name, name);
        }
        std::sort(stubs.begin(), stubs.end());
        // Sorted, the 64 addresses must run from the base to base + 1008 in steps of 16, so a gap
        // or an address shared by two names fails here.
        for (int k = 0; k < kNames; ++k) EXPECT_EQ(stubs[k], kGraphicsStubBase + 16 * k);
    }
}

TEST(EntryRegistry, LinkedRegisteringUnitsReachTheProcessRegistryOnce) {
    EXPECT_NE(nx::nvn::registered_host_function("nvnTestLinkedEntry"), nullptr);
    EXPECT_NE(nx::nvn::registered_host_function("nvnTestLinkedTwinEntry"), nullptr);
    EXPECT_EQ(nx::nvn::registered_host_function("nvnNeverRegistered"), nullptr);
    const EntryRegistry& registry = nx::nvn::graphics_entry_registry();
    EXPECT_EQ(registry.registrations(), registry.entry_count()) << "a name was registered twice";

    // The bridge's own registering unit is in front of the dispatcher: a
    // guest branch to the stub reaches the linked entry without any set-up.
    nx::GuestContext ctx{};
    nx::fixture::call_indirect(&ctx, nx::nvn::graphics_proc_address("nvnTestLinkedEntry"), 0x40);
    // The context started zeroed, so the value was put there during the call.
    EXPECT_EQ(ctx.x[0], 0x11u);
}

TEST(EntryRegistry, NoCurrentEntryBeforeTheFirstGraphicsCall) {
    std::string name = "unset";
    // A new thread has made no graphics call, whatever earlier tests did on this one. The initial
    // "unset" shows that the assignment really ran.
    std::thread([&] { name = nx::nvn::current_graphics_call_name(); }).join();
    EXPECT_EQ(name, "");
}

// The call is expected to end the process, so the DISABLED_ prefix keeps this out of normal runs;
// the next test starts it by name in a child process.
TEST(EntryRegistryChild, DISABLED_CallsAnUnregisteredName) {
    nx::GuestContext ctx{};
    nx::fixture::call_indirect(&ctx, nx::nvn::graphics_proc_address("nvnFooBar"), 0x40);
    std::fprintf(stderr, "returned\n");
}

TEST(EntryRegistry, UnregisteredNameEndsTheProcessWithItsName) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"EntryRegistryChild.DISABLED_CallsAnUnregisteredName", options);
    // A googletest run returns 0 or 1, so 4 cannot be mistaken for the child merely passing or
    // failing.
    EXPECT_EQ(r.exit_code, 4u) << r.output;
    EXPECT_NE(r.output.find("Unimplemented graphics call nvnFooBar\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("returned"), std::string::npos) << r.output;
}

} // namespace
