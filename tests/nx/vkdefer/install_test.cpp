// The deferral layer's installation, its statistics and its drain and queue
// wrappers, over the generated fake driver. The installation happens once
// per process, so each switch setting and each submit count is a child run.
#include "nx/vkdefer/install.h"

#include "nx/core/host_thread_state.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_function_table.h"
#include "nx/vkdefer/layer.h"
#include "nx/vkdefer/wrappers.h"
#include "tests/nx/vkdefer/fake_driver.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nx::vkdefer;
namespace fake = nx::vkdefer::fake;

PFN_vkVoidFunction slot_value(PFN_vkVoidFunction* slot) {
    // The slot is a plain pointer variable, so atomic_ref supplies the atomic load without a
    // change to its declared type.
    return std::atomic_ref<PFN_vkVoidFunction>(*slot).load(std::memory_order_acquire);
}

// Finds the wrapper by the slot's address, compared as void* because the slots have differing
// function pointer types. A command that is not in kWrappedSlots gives null, which the
// installation test expects for vkCreateBuffer.
template <typename Pfn> PFN_vkVoidFunction wrapper_for(Pfn* slot) {
    for (const WrappedSlot& w : kWrappedSlots)
        if (static_cast<void*>(w.slot) == static_cast<void*>(slot)) return w.wrapper;
    return nullptr;
}

// The wrapper is tested first, so an unwrapped command whose slot is null does not pass by
// comparing null with null.
template <typename Pfn> bool holds_wrapper(Pfn* slot) {
    const PFN_vkVoidFunction wrapper = wrapper_for(slot);
    return wrapper && slot_value(reinterpret_cast<PFN_vkVoidFunction*>(slot)) == wrapper;
}

// The fake in every slot but a drained, a deferred and a bounded one, which a
// driver without those entries leaves null (lavapipe lacks descriptor
// buffers); then the first submit.
void first_submit() {
    // The static's initializer runs once per process, however many tests call this function. The
    // thread that gets here first makes the first submit and so becomes the deferring one; the
    // fixture relies on its tests running on that same thread.
    static const bool done = [] {
        fake::fill_table();
        ::vkCmdBlitImage2 = nullptr;
        ::vkCmdTraceRaysNV = nullptr;
        ::vkCmdBindDescriptorBuffersEXT = nullptr;
        // Set ahead of the submit that installs the wrappers, so that a later
        // resolve_vulkan_functions replaces the entry behind a wrapper and not the wrapper in the
        // slot.
        nx::nvn::set_vulkan_slot_refill(refill_behind_wrapper);
        on_submit();
        return true;
    }();
    (void)done;
}

void set_flag(bool on) {
    nx::host_thread_state().vk_deferring = on ? 1 : 0;
}

// A record that logs itself into the fake's log as "record N".
struct TestRecord {
    uint64_t n;
};
// While this is true a record's thunk spins, which holds up the thread that runs it. A test must
// set it back to false before it drains, or the drain would wait for good.
std::atomic<bool> hold_records{false};

// Logs through the fake's own begin_call and end_call, so records and driver calls land in one log
// and their order can be compared. A payload of 3 is logged as "record 3".
void test_record_thunk(void* payload, uint32_t) {
    while (hold_records.load(std::memory_order_acquire)) Sleep(1);
    TestRecord record;
    std::memcpy(&record, payload, sizeof record);
    fake::end_call(fake::begin_call(("record " + std::to_string(record.n)).c_str()));
}

// Builds one 32-byte record by hand: the header at offset 0 and n at offset 16, where the thunk's
// payload begins. The header repeats the reserved size. It needs an installed layer, since the
// ring pointer is dereferenced without a check.
void write_test_record(uint64_t n) {
    DeferralRing& ring = *deferral_ring();
    const Reservation r = ring.reserve(32);
    const RecordHeader header{test_record_thunk, 32, 0};
    std::memcpy(r.record, &header, sizeof header);
    std::memcpy(r.record + 16, &n, sizeof n);
    ring.commit(r.end);
}

// A running total for the process, so tests compare a value taken before with one taken after.
uint64_t drains() {
    uint64_t deferred, drain_count, fallbacks;
    read_counters(&deferred, &drain_count, &fallbacks);
    return drain_count;
}

// --- installation, one child per setting ---------------------------------

TEST(DeferralInstallation, DISABLED_Child_FirstSubmit) {
    const bool expect = std::string(std::getenv("NX_TEST_EXPECT_INSTALLED")) == "1";
    // The child's own environment holds the empty value: a child's block
    // cannot carry one.
    if (const char* empty = std::getenv("NX_TEST_PARALLEL86_EMPTY"); empty && *empty == '1')
        SetEnvironmentVariableA("VORELIN_PARALLEL86", "");
    // Holds only in a process where nothing has submitted yet, which is why each setting gets a
    // child of its own.
    EXPECT_FALSE(setup_done());
    first_submit();
    EXPECT_TRUE(setup_done());
    EXPECT_EQ(deferral_ring() != nullptr, expect);
    EXPECT_EQ(recorder_thread_id() != 0, expect);
    // The thread that submits first becomes the deferring one; with the layer off the id stays 0.
    EXPECT_EQ(deferring_thread_id(), expect ? GetCurrentThreadId() : 0u);
    EXPECT_EQ(holds_wrapper(&::vkCmdCopyBufferToImage), expect);
    EXPECT_EQ(holds_wrapper(&::vkQueueSubmit), expect);
    EXPECT_EQ(holds_wrapper(&::vkDestroyBuffer), expect);
    EXPECT_EQ(holds_wrapper(&::vkCmdDraw), expect);
    EXPECT_EQ(holds_wrapper(&::vkCmdBeginRendering), expect);
    // Untouched: the null slots, which a caller that tests for an entry
    // still finds null, and a command the layer does not wrap.
    EXPECT_EQ(::vkCmdBlitImage2, nullptr);
    EXPECT_EQ(::vkCmdTraceRaysNV, nullptr);
    EXPECT_EQ(::vkCmdBindDescriptorBuffersEXT, nullptr);
    EXPECT_EQ(wrapper_for(&::vkCreateBuffer), nullptr);
    EXPECT_EQ(nx::host_thread_state().vk_deferring, expect ? 1 : 0);
    // Later submits: one thread, and the statistics stay silent.
    on_submit();
    EXPECT_EQ(setup_done(), true);
}

TEST(DeferralInstallation, FollowsTheSwitch) {
    struct Case {
        const wchar_t* value; // null: unset
        bool installed;
    };
    // A value that starts with 0 turns the layer off, even "05"; unset, empty and "1" leave it on.
    const Case cases[] = {
        {L"0", false}, {L"05", false}, {nullptr, true}, {L"", true}, {L"1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string(c.value, c.value + wcslen(c.value)) : "unset");
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        const bool empty = c.value && !*c.value;
        // Unset and empty both pass an empty string here, and the second variable tells them
        // apart: for the empty case it is "1", and the child then sets the empty value itself.
        options.environment = {{L"VORELIN_PARALLEL86", c.value ? c.value : L""},
                               {L"NX_TEST_PARALLEL86_EMPTY", empty ? L"1" : L""},
                               {L"NX_TEST_EXPECT_INSTALLED", c.installed ? L"1" : L"0"}};
        const nx::test::ChildResult r =
            nx::test::run_this_test(L"DeferralInstallation.DISABLED_Child_FirstSubmit", options);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        // The child makes two submits, far below the 600 that a statistics line takes, so its
        // output must not hold one.
        EXPECT_EQ(r.output.find("cmdthread86:"), std::string::npos) << r.output;
    }
}

// Other threads call through wrapped slots while the first submit redirects
// them: each call reaches the driver exactly once.
TEST(DeferralInstallation, DISABLED_Child_CallsDuringInstallation) {
    // Fills the table without first_submit, because the callers have to be running through the
    // bare entries before the layer is installed.
    fake::fill_table();
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> callers;
    // Sized before the threads start, so each thread writes its own element and no vector
    // reallocates under them. The elements are read after the joins.
    std::vector<uint64_t> made(8, 0);
    std::vector<DWORD> ids(8, 0);
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            ids[t] = GetCurrentThreadId();
            while (!go.load()) Sleep(0);
            // Goes on until stop is set and at least 2000 calls are made. With two calls a pass
            // that is 1000 passes or more, so calls fall before, during and after the redirection.
            do {
                ::vkCmdCopyBufferToImage(nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                         VK_IMAGE_LAYOUT_GENERAL, 0, nullptr);
                ::vkResetFences(nullptr, 0, nullptr);
                made[t] += 2;
            } while (!stop.load() || made[t] < 2000);
        });
    }
    go.store(true);
    Sleep(2);
    on_submit();
    ASSERT_TRUE(holds_wrapper(&::vkCmdCopyBufferToImage));
    stop.store(true);
    for (std::thread& c : callers) c.join();
    const std::vector<fake::FakeCall> calls = fake::log();
    for (int t = 0; t < 8; ++t) {
        // These threads do not defer, so their calls reach the fake on the calling thread and can
        // be counted by its id. A lost call makes the count smaller than made, a doubled one
        // larger.
        const auto reached =
            std::count_if(calls.begin(), calls.end(),
                          [&](const fake::FakeCall& c) { return c.thread == ids[t]; });
        EXPECT_EQ(static_cast<uint64_t>(reached), made[t]) << "thread " << t;
    }
}

TEST(DeferralInstallation, CallsDuringInstallationReachTheDriverOnce) {
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"DeferralInstallation.DISABLED_Child_CallsDuringInstallation");
    EXPECT_EQ(r.exit_code, 0u);
}

// --- the statistics line ---------------------------------------------------

TEST(DeferralStatistics, DISABLED_Child_Submits) {
    first_submit();
    const int submits = std::atoi(std::getenv("NX_TEST_SUBMITS"));
    // A drain with records pending, so the line names its entry.
    write_test_record(1);
    ::vkCmdCopyBufferToImage(nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, 0,
                             nullptr);
    // These come on top of the submit inside first_submit, which does not count towards a line:
    // 599 here print nothing and 600 print the first line.
    for (int i = 0; i < submits; ++i) on_submit();
    // Another thread's submits neither print nor count.
    std::thread([] {
        // Enough to print a line by themselves: if they counted, the 599 case would reach 1199 and
        // print one line where the parent expects none.
        for (int i = 0; i < 600; ++i) on_submit();
    }).join();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(DeferralStatistics, LineEvery600CountedSubmits) {
    struct Case {
        const wchar_t* submits;
        size_t lines;
    };
    // Each pair sits on both sides of a multiple of 600, so a line that comes one submit early or
    // late changes the number of lines.
    for (const Case c : {Case{L"599", 0}, Case{L"600", 1}, Case{L"1199", 1}, Case{L"1200", 2}}) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        options.environment = {{L"NX_TEST_SUBMITS", c.submits}};
        const nx::test::ChildResult r =
            nx::test::run_this_test(L"DeferralStatistics.DISABLED_Child_Submits", options);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        EXPECT_EQ(count_of(r.output, "cmdthread86: "), c.lines) << r.output;
        if (c.lines) {
            // The one deferred record is the child's test record, and the one drain is the copy
            // that follows it.
            EXPECT_NE(r.output.find("cmdthread86: 600 submits, 1 deferred, 1 drains, 0 fallbacks; "
                                    "ticks/submit: replay waiting in drains "),
                      std::string::npos)
                << r.output;
            EXPECT_NE(r.output.find("; drains by: vkCmdCopyBufferToImage=1\n"), std::string::npos)
                << r.output;
        }
        // The submit total runs on from line to line and is not reset after printing.
        if (c.lines == 2) {
            EXPECT_NE(r.output.find("cmdthread86: 1200 submits, "), std::string::npos) << r.output;
        }
    }
}

TEST(DeferralStatistics, DrainsByInNameOrderAndCutAfterTheEntryCrossing900) {
    first_submit();
    const DeferralRing& ring = *deferral_ring();
    // The test passes counts of its own, so calls made by other tests in the process cannot alter
    // the expected text.
    uint64_t counts[kWrappedCount] = {};
    counts[k_vkWaitForFences] = 3;
    counts[k_vkCmdBlitImage] = 7;
    counts[k_vkQueueSubmit] = 1;
    char line[kStatisticsLineBytes];
    size_t length = format_statistics(ring, counts, line);
    ASSERT_EQ(length, std::strlen(line));
    const std::string text(line);
    // The counts were set in another order than this, and the entries left at zero do not appear.
    EXPECT_NE(text.find("; drains by: vkCmdBlitImage=7 vkQueueSubmit=1 vkWaitForFences=3"),
              std::string::npos)
        << text;
    // "vkWaitForFences=3" is 17 characters, so nothing may follow the last entry.
    EXPECT_EQ(text.substr(text.size() - 17), "vkWaitForFences=3");

    // The largest 64-bit value has 20 digits, which makes each entry as long as it can be and
    // drives the list past the 900-character limit.
    std::fill(std::begin(counts), std::end(counts), 18446744073709551615ull);
    length = format_statistics(ring, counts, line);
    ASSERT_EQ(length, std::strlen(line));
    ASSERT_LT(length, kStatisticsLineBytes);
    EXPECT_GE(length, 900u);
    // The last entry began before 900 characters, and ends the line whole.
    const std::string cut(line);
    // Entries are parted by single spaces, so the last space stands right before the last entry.
    // It must lie below 900 while the whole line reaches 900 or more: the entry that crosses the
    // limit is kept and the next one is left out.
    const size_t last = cut.rfind(' ');
    EXPECT_LT(last, 900u);
    const std::string entry = cut.substr(last + 1);
    const std::string name = entry.substr(0, entry.find('='));
    EXPECT_EQ(entry, name + "=18446744073709551615");
    // The name must be one of the wrapped commands in full, which a name cut in the middle would
    // not be.
    EXPECT_NE(std::find_if(std::begin(kWrappedNames), std::end(kWrappedNames),
                           [&](const char* n) { return name == n; }),
              std::end(kWrappedNames));
}

TEST(DeferralStatistics, SecondThreadIsClearedAndNotCounted) {
    first_submit();
    const uint64_t before = deferral_ring()->submit_count;
    std::thread([] {
        // The flag is set by hand on a thread that is not the deferring one; its submit must clear
        // it again and leave the count alone.
        set_flag(true);
        on_submit();
        EXPECT_EQ(nx::host_thread_state().vk_deferring, 0);
    }).join();
    EXPECT_EQ(deferral_ring()->submit_count, before);
    on_submit();
    EXPECT_EQ(deferral_ring()->submit_count, before + 1);
    EXPECT_EQ(nx::host_thread_state().vk_deferring, 1);
}

// --- the wrappers ----------------------------------------------------------

class DeferralWrappers : public ::testing::Test {
protected:
    // The ring, the counters and the fake's log outlive a test. The drain comes before clear_log
    // because records left over from an earlier test would log themselves while they are drained.
    void SetUp() override {
        first_submit();
        ASSERT_NE(deferral_ring(), nullptr);
        ASSERT_EQ(nx::host_thread_state().vk_deferring, 1);
        drain();
        fake::clear_log();
    }
};

TEST_F(DeferralWrappers, DrainedCallComesAfterPendingRecordsAndCountsOnce) {
    // Both counters are read first and compared as differences, since earlier tests in the process
    // have already raised them.
    const uint64_t by = drains_by[k_vkCmdCopyBufferToImage];
    const uint64_t before = drains();
    for (uint64_t n = 1; n <= 3; ++n) write_test_record(n);
    ::vkCmdCopyBufferToImage(nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, 0,
                             nullptr);
    EXPECT_EQ(fake::names(), (std::vector<std::string>{"record 1", "record 2", "record 3",
                                                       "vkCmdCopyBufferToImage"}));
    EXPECT_EQ(drains_by[k_vkCmdCopyBufferToImage], by + 1);
    EXPECT_EQ(drains(), before + 1);
    // Nothing pending now: the drain still runs and counts, the entry does not.
    ::vkCmdCopyBufferToImage(nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, 0,
                             nullptr);
    EXPECT_EQ(drains_by[k_vkCmdCopyBufferToImage], by + 1);
    EXPECT_EQ(drains(), before + 2);
}

TEST_F(DeferralWrappers, ArgumentsReachTheDriverUnchanged) {
    // The fields mostly hold different numbers, so a swapped or shifted one would show in the byte
    // comparison below.
    const VkBufferImageCopy regions[2] = {{4, 5, 6, {}, {1, 2, 3}, {7, 8, 9}},
                                          {10, 0, 0, {}, {}, {1, 1, 1}}};
    ::vkCmdCopyBufferToImage(reinterpret_cast<VkCommandBuffer>(0x1234),
                             reinterpret_cast<VkBuffer>(0x55), reinterpret_cast<VkImage>(0x66),
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, regions);
    const std::vector<fake::FakeCall> calls = fake::log();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, GetCurrentThreadId());
    // The fake widens each argument to 64 bits: handles and pointers as addresses, the layout and
    // the count as numbers. The regions pointer must be the caller's own and not a copy's.
    EXPECT_EQ(calls[0].arguments,
              (std::vector<uint64_t>{0x1234, 0x55, 0x66, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2,
                                     reinterpret_cast<uintptr_t>(regions)}));
    ASSERT_EQ(calls[0].arrays.size(), 1u);
    EXPECT_EQ(calls[0].arrays[0].size(), sizeof regions);
    EXPECT_EQ(std::memcmp(calls[0].arrays[0].data(), regions, sizeof regions), 0);
}

TEST_F(DeferralWrappers, EndCommandBufferDrainsFirst) {
    write_test_record(9);
    EXPECT_EQ(::vkEndCommandBuffer(nullptr), VK_SUCCESS);
    EXPECT_EQ(fake::names(), (std::vector<std::string>{"record 9", "vkEndCommandBuffer"}));
}

TEST_F(DeferralWrappers, AnotherThreadGoesStraightThroughWhileRecordsPend) {
    const uint64_t by = drains_by[k_vkCmdBlitImage];
    const uint64_t before = drains();
    // Held before the record is published, so the record cannot log itself ahead of the other
    // thread's call.
    hold_records.store(true);
    write_test_record(1);
    publish();
    std::thread([] {
        ::vkCmdBlitImage(nullptr, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, VK_NULL_HANDLE,
                         VK_IMAGE_LAYOUT_GENERAL, 0, nullptr, VK_FILTER_NEAREST);
    }).join();
    // The other thread has been joined while the record is still held, so its call cannot have
    // waited for the record.
    EXPECT_EQ(fake::names(), (std::vector<std::string>{"vkCmdBlitImage"}));
    EXPECT_EQ(drains_by[k_vkCmdBlitImage], by);
    EXPECT_EQ(drains(), before);
    hold_records.store(false);
    drain();
    EXPECT_EQ(fake::names(), (std::vector<std::string>{"vkCmdBlitImage", "record 1"}));
}

TEST_F(DeferralWrappers, DriverResultsPassThrough) {
    fake::set_result("vkQueueSubmit", VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(::vkQueueSubmit(nullptr, 0, nullptr, VK_NULL_HANDLE), VK_ERROR_DEVICE_LOST);
    // Results stay set across clear_log, so each is put back to success for the tests that follow.
    fake::set_result("vkQueueSubmit", VK_SUCCESS);
    fake::set_result("vkWaitForFences", VK_TIMEOUT);
    EXPECT_EQ(::vkWaitForFences(nullptr, 0, nullptr, VK_TRUE, 0), VK_TIMEOUT);
    fake::set_result("vkWaitForFences", VK_SUCCESS);
}

TEST_F(DeferralWrappers, BlockedSubmitHoldsAnotherThreadsPresentWhichDoesNotDrain) {
    fake::block("vkQueueSubmit");
    std::thread submitter([] {
        set_flag(false); // a thread of its own, like the replay thread's peer
        EXPECT_EQ(::vkQueueSubmit(nullptr, 0, nullptr, VK_NULL_HANDLE), VK_SUCCESS);
    });
    // Returns once the submit is logged and inside the fake. From here until release() its wrapper
    // holds the queue mutex.
    fake::wait_until_entered("vkQueueSubmit");
    // Pending records of this (the deferring) thread: the present thread's
    // call must not run them.
    hold_records.store(true);
    write_test_record(5);
    publish();
    std::atomic<bool> presented{false};
    std::thread presenter([&] {
        EXPECT_EQ(::vkQueuePresentKHR(nullptr, nullptr), VK_SUCCESS);
        presented.store(true);
    });
    // The present can only be waiting on the queue mutex: it never reaches
    // the fake while the submit is inside it.
    for (int i = 0; i < 50 && !presented.load(); ++i) Sleep(1);
    EXPECT_FALSE(presented.load());
    // Neither the present nor record 5 is in the log, so the present is stuck ahead of the driver
    // and ran no record.
    EXPECT_EQ(fake::names(), (std::vector<std::string>{"vkQueueSubmit"}));
    // Must come before the joins: the submitter waits for this release, and the presenter waits
    // for the submitter.
    fake::release("vkQueueSubmit");
    submitter.join();
    presenter.join();
    EXPECT_EQ(fake::names(), (std::vector<std::string>{"vkQueueSubmit", "vkQueuePresentKHR"}));
    hold_records.store(false);
    drain();
}

TEST_F(DeferralWrappers, QueueMutexIsReleasedOnUnwind) {
    // The fake cannot throw through the C entry, so the guard is shown on
    // its own: a wrapper's lock is gone once the call returns.
    EXPECT_EQ(::vkQueueWaitIdle(nullptr), VK_SUCCESS);
    // Succeeds only if the wrapper has let go of the mutex; it is unlocked at once so that later
    // queue calls can take it.
    EXPECT_TRUE(queue_mutex.try_lock());
    queue_mutex.unlock();
}

std::atomic<int> refilled_calls{0};

// Counts its calls and does not log them, so a vkDestroyBuffer in the fake's log would mean that
// the old entry was still in use.
void VKAPI_CALL refilled_destroy_buffer(VkDevice, VkBuffer, const VkAllocationCallbacks*) {
    refilled_calls.fetch_add(1);
}

// Offers an entry for vkDestroyBuffer alone and null for any other name.
PFN_vkVoidFunction VKAPI_CALL refill_proc(VkInstance, const char* name) {
    if (std::strcmp(name, "vkDestroyBuffer") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&refilled_destroy_buffer);
    return nullptr;
}

TEST_F(DeferralWrappers, RefillKeepsTheWrapperAndReplacesTheEntryBehindIt) {
    // The instance is a dummy value that refill_proc ignores.
    nx::nvn::resolve_vulkan_functions(refill_proc, reinterpret_cast<VkInstance>(1));
    EXPECT_TRUE(holds_wrapper(&::vkDestroyBuffer));
    // Ordering still holds with the new entry.
    write_test_record(4);
    ::vkDestroyBuffer(nullptr, VK_NULL_HANDLE, nullptr);
    EXPECT_EQ(fake::names(), (std::vector<std::string>{"record 4"}));
    EXPECT_EQ(refilled_calls.load(), 1);
}

} // namespace
