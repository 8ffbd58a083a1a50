// The pipeline cache file on the software driver (lavapipe's blob is its
// 32-byte header and never grows) in a scratch data root: names, loading,
// the tenth-report save, rejected and foreign blobs, the switch, and two
// processes saving into one data root at once.
#include "nx/nvn/shader/pipeline_cache.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn;
using nx::test::ScratchFolder;

// Checks when the pipeline cache file is loaded, saved, replaced or left alone, by reading the
// printed lines, the cache state and the files in a scratch folder. Each fixture test points the
// data root at a new folder and resets the cache, so the next get_pipeline_cache behaves like a
// new process; repeated statistics reports then drive the saving. Two tests swap entries of the
// Vulkan function table to force a failure or to supply growing data. The last test starts this
// program twice and reads the shared file while both children save.
std::string utf8(const std::wstring& text) {
    // A UTF-16 unit needs at most three bytes in UTF-8, so this buffer is large enough for the
    // whole text.
    std::string out(text.size() * 3, '\0');
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(),
                                      int(out.size()), nullptr, nullptr);
    // Cuts the buffer to the bytes written. A failed call returns 0, as does empty input, and both
    // give an empty string.
    out.resize(n > 0 ? n : 0);
    return out;
}

// True as soon as the variable exists, whatever its value. It splits the tests: such a run skips
// those that need the cache and runs the one that expects it to be off.
bool off_run() {
    return std::getenv("NX_PIPELINE_CACHE_TEST_OFF") != nullptr;
}

// Set only for processes started by the two-process test; the value is the writer's number.
bool child_run() {
    return std::getenv("NX_PIPELINE_CACHE_CHILD") != nullptr;
}

// Each call counts as one report over 60 frames. Saving hangs on the number of reports, so tests
// reach it by count, without waiting.
void report(int times) {
    for (int i = 0; i < times; ++i) print_creation_statistics(60);
}

// Opens the file with read and write sharing so that the look does not block other users. A file
// that cannot be opened gives a zero time.
FILETIME write_time(const std::wstring& path) {
    FILETIME t{};
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        GetFileTime(f, nullptr, nullptr, &t);
        CloseHandle(f);
    }
    return t;
}

class PipelineCache : public ::testing::Test {
protected:
    // One device serves the whole suite and is created under the Vulkan mutex. A child needs none
    // and leaves at once.
    static void SetUpTestSuite() {
        if (child_run()) return;
        set_window_handle_source(nullptr);
        std::lock_guard hold(vulkan_mutex());
        ASSERT_TRUE(create_vulkan_device());
    }
    void SetUp() override {
        if (child_run()) GTEST_SKIP() << "a child of the two-process test";
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        // The order matters: the folder must exist and be the data root before the reset, since
        // the next load takes its path from there.
        folder = std::make_unique<ScratchFolder>(L"pipeline-cache");
        SetEnvironmentVariableW(L"NX_DATA_ROOT", folder->path().c_str());
        nx::nvn::testing::reset_pipeline_cache();
        // The name is vendor and device id in hex, here 0x10005 and 0 on the software driver.
        file = folder->file(L"pipelines_10005_0000.bin");
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped, so the child check is needed here
        // too.
        if (child_run()) return;
        // The cache is reset while its folder and the variable still exist. Validation errors are
        // taken last, so those raised by the reset count as well.
        nx::nvn::testing::reset_pipeline_cache();
        SetEnvironmentVariableW(L"NX_DATA_ROOT", nullptr);
        folder.reset();
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    // The load line of a fresh run.
    std::string load() {
        ::testing::internal::CaptureStderr();
        // Called for its message: the first call after a reset loads the file and prints the line.
        get_pipeline_cache();
        return ::testing::internal::GetCapturedStderr();
    }

    std::unique_ptr<ScratchFolder> folder;
    std::wstring file;
};

// Ids are padded to four hex digits but not cut: 0x1f becomes 001f, while 0x10005 keeps its five.
// The path in the state is checked only after get_pipeline_cache has run.
TEST_F(PipelineCache, TheFileIsNamedAfterTheGpu) {
    if (off_run()) GTEST_SKIP();
    const std::string root = utf8(folder->path());
    EXPECT_EQ(pipeline_cache_path(0x1234, 0xabcd), root + "/pipelines_1234_abcd.bin");
    EXPECT_EQ(pipeline_cache_path(0x10de, 0x1f), root + "/pipelines_10de_001f.bin");
    EXPECT_EQ(pipeline_cache_path(0x10005, 0), root + "/pipelines_10005_0000.bin");
    get_pipeline_cache();
    EXPECT_EQ(pipeline_cache_state().path, root + "/pipelines_10005_0000.bin")
        << "lavapipe is vendor 0x10005, device 0";
}

TEST_F(PipelineCache, SavedAtTheTenthReportAndLoadedByTheNextRun) {
    if (off_run()) GTEST_SKIP();
    const std::string first = load();
    EXPECT_NE(first.find("nvn/vk: pipeline cache " + utf8(folder->path()) +
                         "/pipelines_10005_0000.bin (0 bytes loaded)"),
              std::string::npos)
        << first;
    ASSERT_NE(get_pipeline_cache(), VK_NULL_HANDLE);
    // Nine reports must leave no file; the tenth writes it.
    report(9);
    EXPECT_FALSE(nx::test::file_exists(file));
    report(1);
    ASSERT_TRUE(nx::test::file_exists(file));
    const std::string blob = nx::test::read_file(file);
    EXPECT_EQ(blob.size(), 32u);
    EXPECT_TRUE(pipeline_cache_blob_matches(blob.data(), blob.size(), vulkan_context().properties));
    EXPECT_EQ(folder->list().size(), 1u) << "no temporary file left";

    // The next run loads it and, since the cache did not grow, keeps it.
    nx::nvn::testing::reset_pipeline_cache();
    const std::string second = load();
    EXPECT_NE(second.find("(32 bytes loaded)"), std::string::npos) << second;
    EXPECT_EQ(pipeline_cache_state().saved_size, 32u);
    const FILETIME before = write_time(file);
    // The pause makes a rewrite visible as a later write time. Twenty reports pass two saving
    // points, and the file must stay untouched at both, because the cache still has the 32 bytes
    // counted as saved.
    Sleep(30);
    report(20);
    const FILETIME after = write_time(file);
    EXPECT_EQ(CompareFileTime(&before, &after), 0);
}

TEST_F(PipelineCache, AForeignBlobIsLoadedButReplacedAtTheTenthReport) {
    if (off_run()) GTEST_SKIP();
    std::string noise(100, '\0');
    // A fixed pattern whose bytes begin 11, 84, 157, 230, so each run uses the same data and it is
    // no valid header.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = char(i * 73 + 11);
    nx::test::write_file(file, noise);
    const std::string line = load();
    EXPECT_NE(line.find("(100 bytes loaded)"), std::string::npos) << line;
    ASSERT_NE(get_pipeline_cache(), VK_NULL_HANDLE) << "lavapipe accepts foreign data";
    // The blob does not match this device, so nothing counts as saved. That is why the 32-byte
    // cache is written at the tenth report although the file on disk is larger.
    EXPECT_EQ(pipeline_cache_state().saved_size, 0u);
    report(10);
    const std::string blob = nx::test::read_file(file);
    EXPECT_EQ(blob.size(), 32u);
    EXPECT_TRUE(pipeline_cache_blob_matches(blob.data(), blob.size(), vulkan_context().properties));
}

// State of the hook below. A Vulkan entry point has no room for a user pointer, so it is reached
// through a static.
struct CacheCreations {
    PFN_vkCreatePipelineCache real = nullptr;
    std::vector<size_t> initial_sizes;
};
CacheCreations& cache_creations() {
    static CacheCreations c;
    return c;
}
VKAPI_ATTR VkResult VKAPI_CALL refuse_first(VkDevice device, const VkPipelineCacheCreateInfo* info,
                                            const VkAllocationCallbacks* allocator,
                                            VkPipelineCache* out) {
    CacheCreations& c = cache_creations();
    // Recorded before the decision, so a size of 1 means this is the first call. That call fails,
    // and later ones go to the real function.
    c.initial_sizes.push_back(info->initialDataSize);
    if (c.initial_sizes.size() == 1) return VK_ERROR_INITIALIZATION_FAILED;
    return c.real(device, info, allocator, out);
}

TEST_F(PipelineCache, ABlobTheDriverRefusesIsDropped) {
    if (off_run()) GTEST_SKIP();
    nx::test::write_file(file, std::string(48, 'x'));
    cache_creations() = {};
    // The real pointer is saved after the state is cleared and before the table entry is replaced;
    // in another order it would be lost or the hook would call itself.
    cache_creations().real = vkCreatePipelineCache;
    vkCreatePipelineCache = &refuse_first;
    ::testing::internal::CaptureStderr();
    const VkPipelineCache cache = get_pipeline_cache();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Put back before the checks and TearDown, so nothing later goes through the hook.
    vkCreatePipelineCache = cache_creations().real;
    EXPECT_NE(cache, VK_NULL_HANDLE);
    // Two calls are expected, first with the file's 48 bytes and then with none. The load line
    // still names 48.
    EXPECT_EQ(cache_creations().initial_sizes, (std::vector<size_t>{48, 0}));
    EXPECT_NE(log.find("nvn/vk: vkCreatePipelineCache failed (-3)"), std::string::npos) << log;
    EXPECT_NE(log.find("(48 bytes loaded)"), std::string::npos) << log;
}

// The first and third report have nothing to tell and print nothing, which also shows that the
// second one clears the totals. Times are given in nanoseconds: 2,500,000 + 1,000,000 prints as
// 3.5 ms.
TEST_F(PipelineCache, TheCreationLineOnlyWithSomethingToSay) {
    if (off_run()) GTEST_SKIP();
    const uint64_t reports = pipeline_cache_state().reports;
    ::testing::internal::CaptureStderr();
    print_creation_statistics(60);
    note_pipeline_creation(2'500'000);
    note_pipeline_creation(1'000'000);
    note_astc_decode(250'000);
    print_creation_statistics(60);
    print_creation_statistics(60);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "nvn/vk: created over 60 frames: 2 pipelines (3.5 ms), 1 ASTC textures decoded "
                   "(0.2 ms)\n");
    // Silent reports count too; otherwise saving would stall while no pipelines are made.
    EXPECT_EQ(pipeline_cache_state().reports, reports + 3);
}

TEST_F(PipelineCache, OffMeansNoLoadAndNoFile) {
    if (!off_run()) GTEST_SKIP() << "a run with NX_PIPELINE_CACHE=0";
    // A file is laid out first, so the silence shows that it was ignored and not merely missing.
    nx::test::write_file(file, std::string(32, 'x'));
    const std::string log = load();
    EXPECT_EQ(get_pipeline_cache(), VK_NULL_HANDLE);
    EXPECT_EQ(log.find("pipeline cache"), std::string::npos) << log;
    // Removed so that after ten reports an empty folder proves nothing was written.
    DeleteFileW(file.c_str());
    report(10);
    EXPECT_TRUE(folder->list().empty());
}

// Blobs of the child processes: a size word, the writer's id, a pattern of
// both and a closing sum, so a reader can tell a whole blob from a torn one.
std::string child_blob(uint32_t writer, uint32_t round) {
    // Each round adds 61 bytes, so the cache has grown at each save and is written again. Writer 1
    // starts at 263 bytes; writer 2 ends at 256 + 49 * 61 + 14 = 3259.
    const uint32_t size = 256 + round * 61 + writer * 7;
    std::string blob(size, '\0');
    std::memcpy(blob.data(), &size, 4);
    std::memcpy(blob.data() + 4, &writer, 4);
    uint32_t sum = 0;
    // Stops short of the last four bytes, which are kept for the sum.
    for (uint32_t i = 8; i + 4 < size; ++i) {
        blob[i] = char(i * 31 + writer * 17 + round);
        sum += uint8_t(blob[i]);
    }
    std::memcpy(blob.data() + size - 4, &sum, 4);
    return blob;
}

bool whole_blob(const std::string& blob) {
    // Two words and the sum make 12 bytes, the least a blob can have. An empty or shorter file
    // counts as torn.
    if (blob.size() < 12) return false;
    uint32_t size = 0, sum = 0, stored = 0;
    std::memcpy(&size, blob.data(), 4);
    // The size is checked before the loop uses it as a bound, so a damaged size word cannot lead
    // past the end.
    if (size != blob.size()) return false;
    for (uint32_t i = 8; i + 4 < size; ++i) sum += uint8_t(blob[i]);
    std::memcpy(&stored, blob.data() + size - 4, 4);
    return sum == stored;
}

// What the fake data call reports: the test moves round forward between saves, and both calls of
// one save see the same value.
struct ChildCache {
    uint32_t writer = 0;
    uint32_t round = 0;
};
ChildCache& child_cache() {
    static ChildCache c;
    return c;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_create_cache(VkDevice, const VkPipelineCacheCreateInfo*,
                                                 const VkAllocationCallbacks*,
                                                 VkPipelineCache* out) {
    *out = reinterpret_cast<VkPipelineCache>(uintptr_t(0x5150));
    // Success with a non-null handle is all the child needs; the handle is not looked into.
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_cache_data(VkDevice, VkPipelineCache, size_t* size,
                                               void* data) {
    const std::string blob = child_blob(child_cache().writer, child_cache().round);
    // Follows Vulkan's two-step query: without a buffer it gives the size, then it copies what
    // fits and returns VK_INCOMPLETE if the buffer was too small.
    if (!data) {
        *size = blob.size();
        return VK_SUCCESS;
    }
    std::memcpy(data, blob.data(), std::min(*size, blob.size()));
    return *size < blob.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// The child's part: fifty saves of a growing cache, no device needed.
TEST(PipelineCacheChild, SavesFiftyGrowingBlobs) {
    if (!child_run()) GTEST_SKIP() << "started by the two-process test";
    child_cache().writer = uint32_t(std::atoi(std::getenv("NX_PIPELINE_CACHE_CHILD")));
    // Both entries must be replaced before the first get_pipeline_cache, as this process has no
    // device behind them. They are not put back because the process ends after this test.
    vkCreatePipelineCache = &fake_create_cache;
    vkGetPipelineCacheData = &fake_cache_data;
    ASSERT_NE(get_pipeline_cache(), VK_NULL_HANDLE);
    for (uint32_t round = 0; round < 50; ++round) {
        child_cache().round = round;
        // Ten reports per round bring one saving point each, fifty in all.
        report(10);
    }
}

TEST_F(PipelineCache, TwoProcessesSavingIntoOneDataRootLeaveOneWholeFile) {
    if (off_run()) GTEST_SKIP();
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    nx::test::ChildProcess children[2];
    for (int i = 0; i < 2; ++i) {
        nx::test::ChildOptions options;
        options.environment = {{L"NX_PIPELINE_CACHE_CHILD", std::to_wstring(i + 1)},
                               {L"NX_DATA_ROOT", folder->path()},
                               {L"VK_INSTANCE_LAYERS", L""}};
        options.output = nx::test::ChildOutput::capture;
        // The filter picks only the child's suite, so the fixture and its device are left out
        // there.
        ASSERT_TRUE(children[i].start(self, L"--gtest_filter=PipelineCacheChild.*", options));
    }
    // Every read while they save must find a whole blob or no file yet.
    const std::wstring path = folder->file(L"pipelines_0000_0000.bin");
    int reads = 0, torn = 0;
    // A wait of zero only asks: a timeout means the child still runs. One running child is enough
    // to go on reading.
    auto running = [&] {
        for (auto& child : children)
            if (WaitForSingleObject(child.handle(), 0) == WAIT_TIMEOUT) return true;
        return false;
    };
    while (running()) {
        // Delete sharing lets a writer replace the file while this handle is open; without it the
        // reader itself would disturb the saves.
        HANDLE f = CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) continue;
        // 64 KiB is well above the largest blob of 3259 bytes, so one read takes in the whole
        // file.
        std::string bytes(1 << 16, '\0');
        DWORD got = 0;
        ReadFile(f, bytes.data(), DWORD(bytes.size()), &got, nullptr);
        CloseHandle(f);
        bytes.resize(got);
        ++reads;
        if (!whole_blob(bytes)) ++torn;
    }
    // Collects both exit codes, so a failed check inside a child fails this test and shows the
    // child's output.
    for (auto& child : children) {
        const nx::test::ChildResult result = child.wait();
        EXPECT_EQ(result.exit_code, 0u) << result.output;
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // Without at least one read, zero torn blobs would prove nothing.
    EXPECT_GT(reads, 0);
    RecordProperty("reads", reads);
    // Either writer may have saved last; it matters only that the file is whole and alone in the
    // folder.
    EXPECT_TRUE(whole_blob(nx::test::read_file(path)));
    EXPECT_EQ(folder->list(), std::vector<std::wstring>{L"pipelines_0000_0000.bin"})
        << "no temporary file left";
}

} // namespace
