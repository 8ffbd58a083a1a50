// nvnDeviceGetInteger through its stub, as the game calls it: the fixed table,
// unknown queries logged and answered 0, a null output left alone; and the
// display entries that need no window.
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/sdk_functions.h"
#include "tests/nx/nvn/entry/driver_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace nx::test::driver;

int32_t query(uint32_t q, bool with_output = true) {
    int32_t value = 0x5EED;
    const uint64_t stub = nx::nvn::graphics_proc_address("nvnDeviceGetInteger");
    const nx::GuestContext after =
        call_guest(stub, {0xDE1, q, with_output ? reinterpret_cast<uintptr_t>(&value) : 0});
    EXPECT_EQ(after.x[0], 0xDE1u); // X0 is left alone
    return value;
}

TEST(DeviceGetInteger, AnswersFromTheTable) {
    const struct {
        uint32_t query;
        int32_t value;
    } cases[] = {{0, 55}, {3, 65536},   {26, 131072}, {36, 1048576}, {45, 0},
                 {70, 5}, {85, 262144}, {96, 65535},  {97, 1},       {98, 0}};
    for (const auto& c : cases) EXPECT_EQ(query(c.query), c.value) << c.query;
    EXPECT_EQ(query(0, false), 0x5EED); // nothing stored without an output
    EXPECT_EQ(nx::nvn::device_integer(99), std::nullopt);
}

TEST(DeviceChild, DISABLED_AsksUnknownQueries) {
    EXPECT_EQ(query(98), 0);
    EXPECT_EQ(query(99), 0);
    EXPECT_EQ(query(0xFFFFFFFF, false), 0x5EED);
}

TEST(DeviceGetInteger, UnknownQueriesAreLoggedEachTime) {
    const nx::test::ChildResult r = run_scenario(L"DeviceChild.DISABLED_AsksUnknownQueries");
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(count_of(r.output, "nvn: nvnDeviceGetInteger(99) unknown -> 0 (lr 0x7000040004)\n"),
              1u)
        << r.output;
    EXPECT_EQ(count_of(r.output, "nvnDeviceGetInteger(4294967295) unknown -> 0"), 1u);
    EXPECT_EQ(count_of(r.output, "(98)"), 0u);
}

TEST(DisplayEntries, DisplayAndSetupAnswerWithoutAWindow) {
    uint64_t display = 0;
    nx::GuestContext after = call_guest(0x70053b64d0, {reinterpret_cast<uintptr_t>(&display)});
    EXPECT_EQ(display, 1u);
    EXPECT_EQ(after.x[0], 0u);
    for (uint64_t sdk : {0x70053af430ull, 0x70053b9c60ull})
        EXPECT_EQ(call_guest(sdk, {77, 5}).x[0], 0u) << std::hex << sdk;
    // The nv setup entries change nothing.
    for (uint64_t sdk : {0x70053d0a00ull, 0x70053d0c10ull, 0x7005454e70ull}) {
        after = call_guest(sdk, {11, 22, 33});
        EXPECT_EQ(after.x[0], 11u);
        EXPECT_EQ(after.x[2], 33u);
    }
}

} // namespace
