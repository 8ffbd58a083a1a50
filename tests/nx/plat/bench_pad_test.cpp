/*
 * Drives the pads through a named shared-memory block and checks what input polling makes of it.
 * For the other side of the block the tests start this same executable again, with one of the
 * DISABLED_ tests as the tool; it finds the block by the parent's process id. The parent must have
 * made the block before the child starts, and polls after the child has written. Other tests hold
 * a key and move the mouse through the block, look at who may open it, and refuse one that was
 * there first. Block and settings belong to the whole process, so tests clear the block and apply
 * their own settings.
 */
#include "nx/plat/bench_pad.h"
#include "nx/plat/input_activity.h"
#include "nx/plat/pad.h"
#include "nx/settings/settings.h"
#include "tests/nx/plat/plat_test_support.h"
#include "tests/support/child_process.h"

#include <aclapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace nx::plat {
namespace {

// The child's side: a test tool that opens the parent's block by name.
BenchPadBlock* open_parent_block() {
    // run_tool() puts the parent's process id here. The block's name is built from that id, so the
    // child's own id would lead to another name.
    const std::wstring pid = nx::test::environment_variable(L"BENCH_PAD_PARENT");
    wchar_t name[64];
    bench_pad_name(static_cast<DWORD>(std::wcstoul(pid.c_str(), nullptr, 10)), name, 64);
    const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
    if (!mapping) return nullptr;
    return static_cast<BenchPadBlock*>(
        MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(BenchPadBlock)));
}

// The prefix keeps GoogleTest from running this in a normal run, where there is no parent block;
// run_tool() asks for it by name.
TEST(BenchPadTool, DISABLED_Write) {
    BenchPadBlock* b = open_parent_block();
    ASSERT_NE(b, nullptr);
    // Layout 7 is there to be replaced: the parent expects to read it back as 1.
    bench_store(b->pad1_layout, 7u);
    bench_store(b->pad2_buttons, uint64_t(1) << kPadX);
    bench_store(b->pad2_layout, 2u);
    bench_store(b->pad2_present, 1u);
    bench_store(b->pad1_buttons, uint64_t(0x2));
}

TEST(BenchPadTool, DISABLED_Read) {
    BenchPadBlock* b = open_parent_block();
    ASSERT_NE(b, nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(b);
    uint64_t p1 = 0;
    uint32_t p2_connected = 0, p1_connected = 0;
    // Fixed byte offsets are used instead of the struct's fields, as a tool without the header
    // would do. Moving a field in BenchPadBlock breaks this test even though everything compiles.
    std::memcpy(&p1, bytes + 48, 8);
    std::memcpy(&p2_connected, bytes + 160, 4);
    std::memcpy(&p1_connected, bytes + 164, 4);
    std::printf("bench: p1=%llx p2c=%u p1c=%u\n", static_cast<unsigned long long>(p1), p2_connected,
                p1_connected);
}

// Runs one tool test to its end in a child process and catches its output, which
// DrivenAndReadFromASecondProcess searches for the printed line.
nx::test::ChildResult run_tool(const wchar_t* scenario) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"BENCH_PAD_PARENT", std::to_wstring(GetCurrentProcessId())}};
    return nx::test::run_this_test(std::wstring(L"BenchPadTool.DISABLED_") + scenario, options);
}

TEST(BenchPad, DrivenAndReadFromASecondProcess) {
    testing::clear_bench_pad();
    testing::use_test_foreground(true);
    nx::settings::Settings s;
    s.P1Device = "qa:controller-1";
    s.P2Device = "qa:controller-2";
    testing::apply_in_memory(s);
    // The block has to exist here, or the child would find no mapping under this process's name.
    ASSERT_NE(bench_pad_block(), nullptr);

    const nx::test::ChildResult write = run_tool(L"Write");
    ASSERT_EQ(write.exit_code, 0u) << write.output;

    TwoPlayerPadState state;
    poll_input(state);
    // The tool stored 0x2 for pad 1 and the poll gives 0x1.
    EXPECT_EQ(state.pads[0].buttons, 0x1u) << "B arrives as A";
    EXPECT_EQ(state.connected[1], 1);
    EXPECT_EQ(state.pads[1].buttons, uint64_t(1) << kPadX);
    const std::vector<DeviceEntry> list = device_list_copy();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Xbox Controller (QA)");
    EXPECT_EQ(list[0].layout, kLayoutXbox) << "layout 7 counts as 1";
    EXPECT_EQ(list[1].name, "DualSense 2 (QA)");
    EXPECT_EQ(list[1].layout, kLayoutDualSense);

    const nx::test::ChildResult read = run_tool(L"Read");
    ASSERT_EQ(read.exit_code, 0u) << read.output;
    // p1 is 1, the polled value, and not the 2 that the tool wrote: the poll puts its result and
    // both connected flags back into the block.
    EXPECT_NE(read.output.find("bench: p1=1 p2c=1 p1c=1"), std::string::npos) << read.output;
    testing::clear_bench_pad();
}

TEST(BenchPad, HeldKeyAndMouseDeltasFeedTheKeyboardPad) {
    testing::clear_bench_pad();
    testing::use_test_clock();
    nx::settings::Settings s;
    s.P1Device = "keyboard";
    testing::apply_in_memory(s);
    BenchPadBlock* b = bench_pad_block();
    ASSERT_NE(b, nullptr);
    // The counter belongs to the process and may not be zero, so the test compares with its value
    // before the key goes down.
    const uint64_t key_presses = input_activity().key_button_count.load();

    bench_store(b->held_key, uint32_t('W')); // move up in the default preset
    TwoPlayerPadState state;
    testing::advance_ms(16);
    poll_input(state);
    EXPECT_EQ(state.pads[0].buttons, uint64_t(1) << kPadUp);
    EXPECT_EQ(state.pads[0].axes[kLeftY], kAxisMax);
    EXPECT_EQ(bench_load(b->last_input_code), uint32_t('W'));
    // The second poll sees the same key still down. It must not count as a new press, or a held
    // key would look like repeated input.
    testing::advance_ms(16);
    poll_input(state);
    EXPECT_EQ(input_activity().key_button_count.load(), key_presses + 1) << "one press, held";

    // The delta is stored before the sequence number, so a reader that goes by the number finds
    // the movement already in place.
    bench_store(b->mouse_dx, 40);
    bench_store(b->mouse_sequence, 1u);
    testing::advance_ms(16);
    poll_input(state);
    EXPECT_GT(state.pads[0].axes[kRightX], 0);
    testing::clear_bench_pad();
}

TEST(BenchPad, OnlyTheCurrentUserMayOpenTheBlock) {
    const HANDLE mapping = bench_pad_mapping();
    ASSERT_NE(mapping, nullptr);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(mapping, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "a null DACL would grant everyone";
    // One entry, of the allow type and for this user's SID, leaves nobody else with access through
    // the list.
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // The first call has no buffer and is expected to fail; it is made for the size, which depends
    // on the length of the SID.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    // The SID lies inside the entry and begins at SidStart, so the address of that field is the
    // SID.
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart),
                         reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
    // The list and its entry point into the descriptor's memory, so it is freed after the last
    // look at them.
    LocalFree(descriptor);
}

} // namespace
} // namespace nx::plat

namespace nx::plat {
namespace {

// Someone made the block first, open to everyone: the poll must not use it.
TEST(BenchPadTool, DISABLED_MadeByAnotherFirst) {
    wchar_t name[64];
    // The name is made from this process's own id, the one that bench_pad_block() will try below.
    bench_pad_name(GetCurrentProcessId(), name, 64);
    SECURITY_DESCRIPTOR open_to_all;
    InitializeSecurityDescriptor(&open_to_all, SECURITY_DESCRIPTOR_REVISION);
    // TRUE with a null list means a list that is present and empty of limits: everyone gets
    // access.
    SetSecurityDescriptorDacl(&open_to_all, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &open_to_all, FALSE};
    const HANDLE squatter = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                               sizeof(BenchPadBlock), name);
    ASSERT_NE(squatter, nullptr);
    auto* block = static_cast<BenchPadBlock*>(
        MapViewOfFile(squatter, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(BenchPadBlock)));
    ASSERT_NE(block, nullptr);
    // A button is set on purpose: a poll that read this block would report it, and the check for 0
    // below would fail.
    bench_store(block->pad1_buttons, uint64_t(1) << kPadX);

    EXPECT_EQ(bench_pad_block(), nullptr);
    nx::settings::Settings s;
    s.P1Device = "qa:controller-1";
    testing::apply_in_memory(s);
    TwoPlayerPadState state;
    poll_input(state);
    EXPECT_EQ(state.pads[0].buttons, 0u);
    EXPECT_TRUE(device_list_copy().empty());
    EXPECT_EQ(bench_load(block->player1_connected), 0u) << "nothing is written there";
}

TEST(BenchPad, ABlockMadeByAnotherProcessFirstIsNotUsed) {
    // A new process is needed because the block must be made under a name not yet in use, and
    // earlier tests in this process may already have their own.
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult child =
        nx::test::run_this_test(L"BenchPadTool.DISABLED_MadeByAnotherFirst", options);
    EXPECT_EQ(child.exit_code, 0u) << child.output;
}

} // namespace
} // namespace nx::plat
