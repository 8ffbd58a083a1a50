#include "nx/core/boot.h"
#include "nx/core/call_trace.h"
#include "nx/core/guest_layout.h"
#include "nx/core/host_thread_state.h"
#include "nx/core/process_exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

TEST(MainGuestContext, HoldsTheLoaderRegisters) {
    nx::GuestContext ctx;
    std::memset(&ctx, 0xCD, sizeof ctx);
    nx::make_main_guest_context(&ctx);
    EXPECT_EQ(ctx.x[0], 1u);
    EXPECT_EQ(ctx.x[1], 0u);
    EXPECT_EQ(ctx.x[2], 0x7100000010u);
    EXPECT_EQ(ctx.x[3], 0x7100000020u);
    EXPECT_EQ(ctx.pc, 0x700529d9e0u);
    EXPECT_EQ(ctx.sp, 0x3000100000u);
    EXPECT_EQ(ctx.tpidr_el0, 0x3100000000u);
    EXPECT_EQ(ctx.tpidrro_el0, 0x3100000000u);
    EXPECT_EQ(ctx.owner_thread, nullptr);
    // Everything else is zero, the exclusive monitor included.
    nx::GuestContext expected;
    std::memset(&expected, 0, sizeof expected);
    expected.x[0] = 1;
    expected.x[2] = 0x7100000010;
    expected.x[3] = 0x7100000020;
    expected.pc = 0x700529d9e0;
    expected.sp = 0x3000100000;
    expected.tpidr_el0 = expected.tpidrro_el0 = 0x3100000000;
    EXPECT_EQ(std::memcmp(&ctx, &expected, sizeof ctx), 0);
}

// Image loading without a pack: the test runs in a private folder, and the
// executable's folder must not hold a pack of its own.
struct LooseImages : ::testing::Test {
    fs::path old;
    fs::path work;
    void SetUp() override {
        wchar_t exe[MAX_PATH];
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        if (fs::exists(fs::path(exe).parent_path() / "assets.pak"))
            GTEST_SKIP() << "a pack beside the test executable";
        old = fs::current_path();
        // Named by the test alone: a death test's child runs SetUp again and
        // ends without TearDown, so it must reuse its parent's folder.
        work = fs::temp_directory_path() /
               (std::string("vorelin-boot-test-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::error_code ignored;
        fs::remove_all(work, ignored);
        fs::create_directories(work / "assets");
        fs::current_path(work);
    }
    void TearDown() override {
        if (work.empty()) return;
        fs::current_path(old);
        std::error_code ignored;
        fs::remove_all(work, ignored);
    }
};

TEST_F(LooseImages, MissingImageEndsTheStartWithStatus2) {
    EXPECT_EXIT(nx::load_module_image("assets/sdk.image", 0x7005000000, 0xcfb000),
                ExitedWithCode(2), HasSubstr("Could not load assets/sdk.image\n"));
}

TEST_F(LooseImages, ShortImageEndsTheStartWithStatus2) {
    { std::ofstream("assets/subsdk1.image", std::ios::binary) << std::string(0x1000, 'x'); }
    EXPECT_EXIT(nx::load_module_image("assets/subsdk1.image", 0x7004800000, 0x715000),
                ExitedWithCode(2), HasSubstr("Could not load assets/subsdk1.image\n"));
}

TEST_F(LooseImages, ImageFillsItsRangeExactly) {
    const uint64_t size = 0x715000;
    std::vector<char> bytes(size, 0);
    bytes[0] = 0x11;
    bytes[size - 1] = 0x22;
    {
        std::ofstream out("assets/subsdk1.image", std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    nx::load_module_image("assets/subsdk1.image", 0x7004800000, size);
    auto* image = reinterpret_cast<unsigned char*>(0x7004800000ull);
    EXPECT_EQ(image[0], 0x11);
    EXPECT_EQ(image[size - 1], 0x22);
    VirtualFree(image, 0, MEM_RELEASE);
}

TEST(GuestFaultFilter, ReportsTheFaultAndEndsWithTheExceptionCode) {
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(nx::guest_fault_filter);
            nx::host_thread_state().last_guest_function = 0x7000001234;
            nx::call_trace().caller_lr[0] = 0x7000005678;
            nx::call_trace().x0[0] = 0x42;
            volatile uintptr_t where = 0x18;
            *reinterpret_cast<volatile int*>(where) = 1;
        },
        ExitedWithCode(static_cast<int>(0xC0000005)),
        AllOf(HasSubstr("Fault 0xc0000005 at guest 0x7000001234, address 0x18 lr 0x7000005678 "
                        "x0 0x42 slot 0\n"),
              ContainsRegex("Fault site: host 0x\\w+ in nx_core_boot_test\\.exe\n")));
}

// A call through a null target on a thread that never ran guest code: the
// guest fields say nothing, the site line says the jump went nowhere.
TEST(GuestFaultFilter, NamesTheSiteOfAFaultOutsideGuestCode) {
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(nx::guest_fault_filter);
            nx::host_thread_state().last_guest_function = 0;
            void (*volatile target)() = nullptr;
            target();
        },
        ExitedWithCode(static_cast<int>(0xC0000005)),
        AllOf(HasSubstr("Fault 0xc0000005 at guest 0, address 0 "),
              HasSubstr("Fault site: host 0 outside every module\n")));
}

// The program's end with threads busy in the heap: the exit handlers (the
// call trace's report) still run and the status is kept.
TEST(ProcessEnd, FinishingRunsTheExitHandlersWhileThreadsRun) {
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("exit handler ran\n", stderr); });
            for (int t = 0; t < 4; ++t)
                std::thread([] {
                    for (;;) {
                        void* volatile block = std::malloc(64);
                        std::free(block);
                    }
                }).detach();
            Sleep(10);
            nx::finish_process(9);
        },
        ExitedWithCode(9), HasSubstr("exit handler ran\n"));
}

TEST(ThreadPositionMonitor, ListsEverySlotUpToTheHighestInUse) {
    // No guest thread was created here: the main thread's slot alone.
    nx::CallTrace& trace = nx::call_trace();
    trace.entry[0] = 0x7000000100;
    trace.caller_lr[0] = 0x7000000200;
    trace.x0[0] = 5;
    trace.entry[2] = 0x7005000040;
    EXPECT_EQ(nx::format_thread_positions(),
              "Guest thread positions: 0=0x7000000100/0x7000000200/x0:0x5\n");
    for (uint32_t slot = 0; slot < 3; ++slot) nx::clear_call_trace_slot(slot);
    EXPECT_EQ(nx::format_thread_positions(), "Guest thread positions: 0=0/0/x0:0\n");
}

} // namespace
