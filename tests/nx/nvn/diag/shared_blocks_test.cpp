// The capture and audit blocks as outside tools see them: opened by name from
// a second process, their publication order, their security and their
// refusal of a name someone else made first. Each switch is read once per
// process, so each setting is a run of its own (see diag.cmake).
#include "nx/core/env_switch.h"
#include "nx/core/private_mapping.h"
#include "nx/nvn/diag/perf_capture.h"
#include "nx/nvn/diag/submit_audit.h"
#include "tests/nx/nvn/diag/shared_block_reading.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <windows.h>

#include <cstring>
#include <string>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::string read_block(const char* kind) {
    return nx::test::read_shared_block(kind);
}

// An unset switch and one set to nothing both come back as an empty string, so the tests compare
// plain text.
std::string expected_switch(const char* name) {
    const auto v = nx::env::value(name);
    return v ? *v : std::string();
}

// The one ACE of the mapping is for the token's user.
void expect_owner_only(const wchar_t* name) {
    // READ_CONTROL is the right that reading the security descriptor needs; the view itself is not
    // mapped here.
    const HANDLE mapping = OpenFileMappingW(READ_CONTROL, FALSE, name);
    ASSERT_NE(mapping, nullptr);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(mapping, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // A null DACL would grant everyone full access, so it has to be ruled out before the entries
    // are counted.
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // The call writes a TOKEN_USER followed by the SID it points to. A SID takes at most 68 bytes,
    // so 256 holds both.
    unsigned char user[256];
    DWORD size = sizeof user;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, size, &size));
    CloseHandle(token);
    EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                         reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
    // dacl and ace point into this one allocation, so it is freed only after EqualSid has read
    // them.
    LocalFree(descriptor);
    CloseHandle(mapping);
}

TEST(PerfCapture, OnlyTheExactSwitchMakesABlockThatAnotherProcessReadsWhole) {
    // The whole value must equal "1"; a value such as "10" expects no block.
    const bool wanted = expected_switch("VORELIN_PERF_CAPTURE") == "1";
    PerfCaptureHeader* header = open_perf_capture();
    ASSERT_EQ(header != nullptr, wanted);
    if (!wanted) {
        perf_capture_record(1, 0); // a no-op
        EXPECT_EQ(read_block("capture"), "absent\n");
        return;
    }
    EXPECT_EQ(header->version, 1u);
    EXPECT_EQ(header->record_size, 32u);
    EXPECT_EQ(header->capacity, 131072u);
    EXPECT_EQ(header->process_id, GetCurrentProcessId());
    EXPECT_GT(header->frequency, 0);
    // Presents 101 to 103 are recorded, and only the second gets a result of -4, so a record
    // stored in the wrong slot shows up below.
    for (uint64_t n = 1; n <= 3; ++n) perf_capture_record(100 + n, n == 2 ? -4 : 0);
    EXPECT_EQ(read_block("capture"), "capture VORCAPF1 records 3 complete 3\n");
    // The records start directly behind the header, where the reader process looks for them at
    // offset 64.
    const auto* records = reinterpret_cast<const PerfCaptureRecord*>(header + 1);
    EXPECT_EQ(records[1].present, 102u);
    EXPECT_EQ(records[1].result, -4);
    EXPECT_EQ(records[1].thread_id, GetCurrentThreadId());

    wchar_t name[96];
    perf_capture_name(GetCurrentProcessId(), name, 96);
    expect_owner_only(name);

    // Full: later records are dropped, nothing wraps.
    for (uint32_t i = 3; i < kPerfCaptureRecords + 5; ++i) perf_capture_record(i, 0);
    // Three records came before the loop and it adds kPerfCaptureRecords + 2, so five are over
    // capacity. The published count must stop at the capacity.
    EXPECT_EQ(header->records, kPerfCaptureRecords);
    // The first record past the end would land in slot 0 if the index wrapped; 101 is still the
    // first call's value.
    EXPECT_EQ(records[0].present, 101u);
    EXPECT_EQ(read_block("capture"), "capture VORCAPF1 records 131072 complete 131072\n");
}

// Run with the switch on and the name taken before the first record.
TEST(PerfCapture, DISABLED_ANameMadeBeforehandIsNeverAttached) {
    wchar_t name[96];
    perf_capture_name(GetCurrentProcessId(), name, 96);
    const HANDLE squatter =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
    // The handle stays open until the end, because the name lives only as long as something refers
    // to the mapping.
    ASSERT_NE(squatter, nullptr);
    EXPECT_EQ(open_perf_capture(), nullptr);
    // Recording after a refused open must do nothing harmful, as the renderer may still call it.
    perf_capture_record(1, 0);
    CloseHandle(squatter);
}

TEST(PerfCapture, TheSequenceLinePrintsAtTheFirstPresentAndEveryThousandth) {
    const std::string first = expected_switch("VORELIN_TRACE_SEQ");
    CaptureStderr();
    for (int present = 1; present <= 2005; ++present) {
        trace_perf22_sequence();
        trace_seq_append('D');
        // Odd presents append "Dc" and even ones "D", so a line printed one present early or late
        // would differ from the expected text.
        if (present % 2) trace_seq_append('c');
    }
    trace_perf22_sequence(); // the 2006th
    const std::string err = GetCapturedStderr();
    // Only the value 5 is expected to print, first at present 5 and then at each thousandth after
    // it.
    if (first != "5") {
        EXPECT_EQ(err, "");
        return;
    }
    // Presents 5, 1005 and 2005 print what was replayed since 4, 1004, 2004
    // (even: one draw); the 2006th nothing.
    EXPECT_EQ(err, "perf22 seq: D\nperf22 seq: D\nperf22 seq: D\n");
}

TEST(SubmitAudit, TheSwitchDecidesOnceAndTheBlockCarriesItsHeader) {
    const std::string v = expected_switch("VORELIN_SUBMIT_AUDIT");
    // Only the first character decides here, so "10" turns auditing on, unlike the capture switch.
    const bool wanted = !v.empty() && v[0] == '1';
    unsigned char* block = open_submit_audit();
    ASSERT_EQ(block != nullptr, wanted);
    if (!wanted) {
        audit_add(AuditWord::Submits, 1); // a no-op
        EXPECT_EQ(read_block("audit"), "absent\n");
        return;
    }
    audit_add(AuditWord::Submits, 2);
    audit_add(AuditWord::QueueLatencyNs, 7);
    audit_count_buffer_to_texture_copy();
    audit_count_call_commands();
    audit_count_call_commands();
    audit_replayed_submission(50);
    // The words run from offset 64 in steps of 8: 2 submits come first and the latency of 7 last.
    // The replayed submission leaves a 1 and its 50, the copy the other 1, and the two
    // call-commands counts the 2 in the seventh word.
    EXPECT_EQ(read_block("audit"), "audit SAUDIT29 version 1 pid " +
                                       std::to_string(GetCurrentProcessId()) +
                                       " words 2 0 0 1 50 1 2 0 0 0 7\n");
    wchar_t name[128];
    // A name that did not fit would give -1, and the check after it would open the wrong mapping.
    ASSERT_GT(format_wide(name, 128, L"Local\\VorelinSubmitAudit29-%lu",
                          static_cast<unsigned long>(GetCurrentProcessId())),
              0);
    expect_owner_only(name);
}

TEST(SubmitAudit, DISABLED_ANameMadeBeforehandLeavesAuditingOff) {
    wchar_t name[128];
    format_wide(name, 128, L"Local\\VorelinSubmitAudit29-%lu",
                static_cast<unsigned long>(GetCurrentProcessId()));
    const HANDLE squatter =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 320, name);
    ASSERT_NE(squatter, nullptr);
    EXPECT_EQ(open_submit_audit(), nullptr);
    CloseHandle(squatter);
}

// Both switches are read once per process, so the refusal needs a child that starts with them on.
// The colon joins two gtest filter patterns; the two tests can share one child because they take
// different names.
TEST(SharedBlocks, TheSquattedNamesAreRefusedInFreshProcesses) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"VORELIN_PERF_CAPTURE", L"1"}, {L"VORELIN_SUBMIT_AUDIT", L"1"}};
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"PerfCapture.DISABLED_ANameMadeBeforehandIsNeverAttached:"
                                L"SubmitAudit.DISABLED_ANameMadeBeforehandLeavesAuditingOff",
                                options);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

TEST(FormatWide, AnswersTheLengthOrMinusOne) {
    wchar_t buffer[8];
    // The answer counts characters without the terminator: "ab12" gives 4.
    EXPECT_EQ(format_wide(buffer, 8, L"ab%d", 12), 4);
    EXPECT_STREQ(buffer, L"ab12");
    // Seven characters and a terminator do not fit in 4, so the answer is -1 rather than a
    // shortened length.
    EXPECT_EQ(format_wide(buffer, 4, L"%ls", L"toolong"), -1);
}

} // namespace
} // namespace nx::nvn
