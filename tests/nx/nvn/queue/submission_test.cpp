// Submission replay on the software driver with validation: empty and
// recorded submissions reach the GPU, the periodic frame lines, the split of
// a submission whose uploads would overrun the buffer, and the hang rules in
// child processes (a swallowed submit, a failing fence wait).
#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/submit_serials.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/write_back.h"
#include "tests/support/child_process.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags wanted) {
    const VkPhysicalDeviceMemoryProperties& m = vk_memory_properties();
    for (uint32_t i = 0; i < m.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (m.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    return UINT32_MAX;
}

// A host-visible buffer the GPU copies into.
struct Readback {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* bytes = nullptr;
    explicit Readback(uint64_t size) {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        vkCreateBuffer(vk_device(), &info, nullptr, &buffer);
        VkMemoryRequirements r;
        vkGetBufferMemoryRequirements(vk_device(), buffer, &r);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = r.size;
        alloc.memoryTypeIndex =
            memory_type(r.memoryTypeBits,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        vkAllocateMemory(vk_device(), &alloc, nullptr, &memory);
        vkBindBufferMemory(vk_device(), buffer, memory, 0);
        void* p = nullptr;
        vkMapMemory(vk_device(), memory, 0, VK_WHOLE_SIZE, 0, &p);
        bytes = static_cast<uint8_t*>(p);
        std::memset(bytes, 0, size);
    }
    ~Readback() {
        vkDestroyBuffer(vk_device(), buffer, nullptr);
        vkFreeMemory(vk_device(), memory, nullptr);
    }
};

// A 4×4 colour image the clear record clears and copies out.
struct ClearTarget {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    Readback readback{4 * 4 * 4};
    ClearTarget() {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {4, 4, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        vkCreateImage(vk_device(), &info, nullptr, &image);
        VkMemoryRequirements r;
        vkGetImageMemoryRequirements(vk_device(), image, &r);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = r.size;
        alloc.memoryTypeIndex = memory_type(r.memoryTypeBits, 0);
        vkAllocateMemory(vk_device(), &alloc, nullptr, &memory);
        vkBindImageMemory(vk_device(), image, memory, 0);
    }
    ~ClearTarget() {
        vkDestroyImage(vk_device(), image, nullptr);
        vkFreeMemory(vk_device(), memory, nullptr);
    }
};

void image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkAccessFlags src, VkAccessFlags dst) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
}

// What the test records do, set per test.
ClearTarget* clear_target = nullptr;
Readback* upload_readback = nullptr;
std::vector<uint64_t>* upload_offsets = nullptr;
constexpr uint64_t kSmallUpload = 4096;
constexpr uint64_t kBigUpload = 48ull << 20;
constexpr uint64_t kProbe = 4096; // bytes read back from each end of an upload

// Guest bytes a CPU kernel and a GPU writer write through compute-written
// copies, made by the BindProgram record.
constexpr uint64_t kWrittenBytes = 4096;
std::vector<uint8_t>* cpu_written_guest = nullptr;
std::vector<uint8_t>* gpu_written_guest = nullptr;

void make_compute_written_copies(VkCommandBuffer cb) {
    replay::ShadowRecord record = nullptr;
    uint8_t* shadow = nullptr;
    if (replay::claim_destination_range(cpu_written_guest->data(), kWrittenBytes, record))
        shadow = replay::open_destination_shadow(cpu_written_guest->data(), kWrittenBytes, record);
    if (!shadow) {
        ADD_FAILURE() << "no destination shadow";
        return;
    }
    std::memset(shadow, 0xA1, kWrittenBytes);
    const replay::RangeBinding b = replay::resolve_range_for_graphics(cb, gpu_written_guest->data(),
                                                                      kWrittenBytes, kWrittenBytes);
    if (!b.buffer) {
        ADD_FAILURE() << "no GPU-written copy";
        return;
    }
    vkCmdFillBuffer(cb, b.buffer, b.offset, kWrittenBytes, 0xB2B2B2B2u);
}

// ClearColor: clears the target to the record's colour and copies it out.
// UpdateUniformBuffer: fills 48 MiB of upload bytes with the byte a0 and
// copies both ends of them to slot a1 of the readback.
VkCommandBuffer test_record(const Cmd& cmd, const CmdList&, VkCommandBuffer cb) {
    if (cmd.op == static_cast<uint8_t>(CmdOp::ClearColor) && clear_target) {
        image_barrier(cb, clear_target->image, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
        VkClearColorValue colour{};
        std::memcpy(colour.float32, cmd.f, sizeof colour.float32);
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, clear_target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour,
                             1, &range);
        image_barrier(cb, clear_target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_ACCESS_TRANSFER_READ_BIT);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {4, 4, 1};
        vkCmdCopyImageToBuffer(cb, clear_target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               clear_target->readback.buffer, 1, &copy);
    }
    if (cmd.op == static_cast<uint8_t>(CmdOp::BindProgram) && cpu_written_guest)
        make_compute_written_copies(cb);
    if (cmd.op == static_cast<uint8_t>(CmdOp::UpdateUniformBuffer) && upload_offsets) {
        const UploadAllocation a = upload_alloc(kSmallUpload, 256);
        std::memset(a.host, 0x3C, kSmallUpload);
        upload_offsets->push_back(a.offset);
    }
    if (cmd.op == static_cast<uint8_t>(CmdOp::UpdateUniformBuffer) && upload_readback) {
        const UploadAllocation a = upload_alloc(kBigUpload, 256);
        std::memset(a.host, static_cast<int>(cmd.a0), kBigUpload);
        const VkBufferCopy copies[2] = {
            {a.offset, cmd.a1 * 2 * kProbe, kProbe},
            {a.offset + kBigUpload - kProbe, cmd.a1 * 2 * kProbe + kProbe, kProbe}};
        vkCmdCopyBuffer(cb, a.buffer, upload_readback->buffer, 2, copies);
    }
    return cb;
}

// DispatchCompute: three scratch requests of the slot (asynchronous only).
std::vector<ScratchAllocation> scratch_seen;

VkCommandBuffer scratch_record(const Cmd& cmd, const CmdList& list, VkCommandBuffer cb) {
    if (cmd.op != static_cast<uint8_t>(CmdOp::DispatchCompute)) return test_record(cmd, list, cb);
    scratch_seen.push_back(async_upload_alloc(1000));
    scratch_seen.push_back(async_upload_alloc(3ull << 20));  // a chunk of its own: 4 MiB
    scratch_seen.push_back(async_upload_alloc(65ull << 20)); // above the limit
    return cb;
}

CmdListRef list_of(std::vector<Cmd> commands) {
    auto list = std::make_shared<CmdList>();
    list->commands = std::move(commands);
    return list;
}

// Waits until the GPU has finished every submission so far (asynchronous
// submits retire here; synchronous ones are done already).
void finish() {
    if (pipelined_submits()) {
        // Pipelined submits are never waited for by serial: retire them all.
        VulkanLock lock;
        drain_async_submits();
        return;
    }
    wait_submit_serial(last_submitted_serial());
}

// What device creation printed: the submit mode's lines.
std::string& creation_log() {
    static std::string log;
    return log;
}

class Submission : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_window_handle_source(nullptr);
        set_cmd_record_hook(&scratch_record);
        CaptureStderr();
        {
            VulkanLock lock;
            create_vulkan_device();
        }
        creation_log() = GetCapturedStderr();
    }
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        VulkanLock lock;
        ASSERT_TRUE(create_vulkan_device());
    }
    void TearDown() override {
        clear_target = nullptr;
        upload_readback = nullptr;
        upload_offsets = nullptr;
        cpu_written_guest = gpu_written_guest = nullptr;
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
};

TEST_F(Submission, AnEmptySubmissionSubmitsOneCommandBufferAndCounts) {
    const uint64_t serial = last_submitted_serial();
    const uint64_t submissions = frame_statistics().submissions;
    const uint64_t submit_ns = submit_tick_counters()->submit_ns;
    replay_submission({});
    EXPECT_EQ(last_submitted_serial(), serial + 1);
    finish();
    EXPECT_EQ(completed_serial(), serial + 1);
    EXPECT_EQ(frame_statistics().submissions, submissions + 1);
    EXPECT_GT(submit_tick_counters()->submit_ns, submit_ns);
    wait_submit_serial(serial + 1); // completed: returns at once
}

TEST_F(Submission, ARecordedClearReachesTheGpu) {
    ClearTarget target;
    clear_target = &target;
    Cmd clear{};
    clear.op = static_cast<uint8_t>(CmdOp::ClearColor);
    clear.f[0] = 1.0f;
    clear.f[2] = 0.5f;
    clear.f[3] = 1.0f;
    replay_submission({{list_of({clear})}, nullptr});
    finish();
    for (int pixel = 0; pixel < 16; ++pixel) {
        const uint8_t* p = target.readback.bytes + 4 * pixel;
        EXPECT_EQ(p[0], 255);
        EXPECT_EQ(p[1], 0);
        EXPECT_NEAR(p[2], 128, 1);
        EXPECT_EQ(p[3], 255);
    }
}

// A sync wait may answer from the timeline, or return at once, only for
// serials that hold no write-back still to land. (Before the split test
// below, which turns timeline waits off.)
TEST_F(Submission, ASyncWaitOnAPendingWriteBackLandsItFirst) {
    if (!timeline_sync_wait_enabled()) GTEST_SKIP() << "runs with timeline sync waits";
    finish();
    auto source = std::make_shared<std::vector<uint8_t>>(64, 0xA5);
    std::vector<uint8_t> guest(64, 0);
    replay::queue_write_back_region(
        {source->data(), reinterpret_cast<uint64_t>(guest.data()), 64, source, nullptr, 0});
    replay_submission({});
    const uint64_t with_regions = last_submitted_serial();
    EXPECT_LT(write_back_free_serial(), with_regions);
    EXPECT_TRUE(wait_sync_serial(with_regions));
    EXPECT_EQ(guest, *source);
    EXPECT_GE(write_back_free_serial(), with_regions);

    replay_submission({});
    const uint64_t without = last_submitted_serial();
    EXPECT_GE(write_back_free_serial(), without);
    wait_sync_serial(without);
    finish();
}

// Six 48 MiB uploads in one submission overrun the 256 MiB buffer: the
// submission is split past 192 MiB, so every upload reads back its own byte.
TEST_F(Submission, UploadsPastTheSplitSizeGoToANewSubmitAndKeepTheirBytes) {
    Readback readback(6 * 2 * kProbe);
    upload_readback = &readback;
    std::vector<Cmd> commands;
    for (uint64_t i = 0; i < 6; ++i) {
        Cmd c{};
        c.op = static_cast<uint8_t>(CmdOp::UpdateUniformBuffer);
        c.a0 = 0x10 + i;
        c.a1 = i;
        commands.push_back(c);
    }
    const uint64_t serial = last_submitted_serial();
    const bool timeline_before = timeline_sync_wait_enabled();
    CaptureStderr();
    replay_submission({{list_of(commands)}, nullptr});
    finish();
    const std::string log = GetCapturedStderr();
    // One split: a second submit, or a second part of the same one.
    EXPECT_EQ(last_submitted_serial(), serial + (asynchronous_submits() ? 1 : 2));
    const std::string disabled =
        "nvn/vk: timeline SyncWait disabled (multipart submit); using submit fences\n";
    if (timeline_before) {
        EXPECT_NE(log.find(disabled), std::string::npos) << log;
        EXPECT_FALSE(timeline_sync_wait_enabled());
    } else {
        EXPECT_EQ(log.find(disabled), std::string::npos) << log;
    }
    for (uint64_t i = 0; i < 6; ++i)
        for (uint64_t k = 0; k < 2 * kProbe; k += 512)
            ASSERT_EQ(readback.bytes[i * 2 * kProbe + k], 0x10 + i)
                << "upload " << i << " byte " << k;
}

// Copies a CPU kernel and a GPU writer filled at a submission's start, then
// six 48 MiB uploads, a draw after each: the last upload takes the copies'
// place in the ring, after a part boundary past the split size or (queued
// in parts of one draw) after the parts before it were done, so both must
// be back in guest memory by then.
TEST_F(Submission, WriteBacksOfCopiesInReusedUploadBytesLandFirst) {
    finish();
    Readback readback(6 * 2 * kProbe);
    upload_readback = &readback;
    std::vector<uint8_t> cpu_guest(kWrittenBytes, 0x11), gpu_guest(kWrittenBytes, 0x22);
    cpu_written_guest = &cpu_guest;
    gpu_written_guest = &gpu_guest;
    Cmd program{};
    program.op = static_cast<uint8_t>(CmdOp::BindProgram);
    std::vector<Cmd> commands{program};
    for (uint64_t i = 0; i < 6; ++i) {
        Cmd c{};
        c.op = static_cast<uint8_t>(CmdOp::UpdateUniformBuffer);
        c.a0 = 0x10 + i;
        c.a1 = i;
        commands.push_back(c);
        Cmd draw{};
        draw.op = static_cast<uint8_t>(CmdOp::DrawArrays);
        commands.push_back(draw);
    }
    CaptureStderr();
    replay_submission({{list_of(commands)}, nullptr});
    finish();
    GetCapturedStderr();
    EXPECT_EQ(cpu_guest, std::vector<uint8_t>(kWrittenBytes, 0xA1));
    EXPECT_EQ(gpu_guest, std::vector<uint8_t>(kWrittenBytes, 0xB2));
    for (uint64_t i = 0; i < 6; ++i)
        ASSERT_EQ(readback.bytes[i * 2 * kProbe], 0x10 + i) << "upload " << i;
}

// A submission that starts with nothing in flight takes its upload bytes
// from the buffer's start again, as a synchronous one does: a light load
// keeps reusing the same bytes. One that starts while an earlier submission
// still holds bytes takes them after those.
TEST_F(Submission, ASubmissionWithNothingInFlightUploadsFromTheBufferStart) {
    std::vector<uint64_t> offsets;
    upload_offsets = &offsets;
    Cmd upload{};
    upload.op = static_cast<uint8_t>(CmdOp::UpdateUniformBuffer);
    finish();
    for (int i = 0; i < 3; ++i) {
        replay_submission({{list_of({upload})}, nullptr});
        finish();
    }
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 0, 0}));
    if (!asynchronous_submits()) return;
    offsets.clear();
    replay_submission({{list_of({upload})}, nullptr});
    replay_submission({{list_of({upload})}, nullptr});
    finish();
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_GE(offsets[1], offsets[0] + kSmallUpload);
}

TEST_F(Submission, WriteBacksLandAfterTheSubmit) {
    auto source = std::make_shared<std::vector<uint8_t>>(64, 0x5A);
    std::vector<uint8_t> guest(64, 0);
    replay::queue_write_back_region(
        {source->data(), reinterpret_cast<uint64_t>(guest.data()), 64, source, nullptr, 0});
    replay_submission({});
    if (asynchronous_submits() && !pipelined_submits()) {
        // Nothing lands before the submit's fence has signalled.
        EXPECT_EQ(guest, std::vector<uint8_t>(64, 0));
        finish();
    }
    EXPECT_EQ(guest, *source);
}

// A region the CPU finished lands before the guest can see its submission
// complete, whichever path writes it: at submit, in the background (owned
// by the submission's serial until the next replay finishes it), or at the
// fence.
TEST_F(Submission, AHostReadyRegionLandsBeforeItsSubmissionIsComplete) {
    finish();
    const bool background = cpu_async_compute_enabled() && replay::async_write_backs_enabled();
    if (nx::env::present("NX_TEST_EXPECT_BACKGROUND_WRITE_BACK")) {
        ASSERT_TRUE(background);
    }
    constexpr size_t kBytes = 1u << 20;
    auto source = std::make_shared<std::vector<uint8_t>>(kBytes, 0x5A);
    std::vector<uint8_t> guest(kBytes, 0);
    const replay::WriteBackRegion region{
        source->data(), reinterpret_cast<uint64_t>(guest.data()), kBytes, source, nullptr, 1};
    replay::queue_write_back_region(region);
    replay_submission({});
    const uint64_t serial = last_submitted_serial();
    if (background) {
        EXPECT_EQ(replay::async_write_back_owner(), serial);
    }
    finish();
    EXPECT_EQ(guest, *source);
    replay_submission({}); // its replay starts by finishing the background job
    EXPECT_EQ(replay::async_write_back_owner(), 0u);
    finish();
}

// The write-back steps of submissions, recorded at the CPU-skinning hooks the
// replay calls: each step's name, with the count it handled or the region's
// tag (its first source byte).
std::vector<std::string>* steps = nullptr;
replay::CpuSkinningHooks real_skin;

void step(const std::string& name) {
    if (steps) steps->push_back(name);
}
void recorded_reset() {
    step("reset");
    real_skin.reset_for_submit();
}
void recorded_join() {
    step("join");
    real_skin.join_async_jobs_at_submit();
}
void recorded_collect(replay::WriteBackRegions& out) {
    const size_t before = out.size();
    real_skin.collect_write_back_regions(out);
    step("collect " + std::to_string(out.size() - before));
}
size_t recorded_list(replay::WriteBackRegions& regions) {
    const size_t n = real_skin.write_back_regions(regions);
    step("list " + std::to_string(n));
    return n;
}
size_t recorded_start(replay::WriteBackRegions& regions, uint64_t owner) {
    const size_t n = real_skin.start_async_write_backs(regions, owner);
    step("start " + std::to_string(n));
    return n;
}
void recorded_finish() {
    step("finish");
    real_skin.finish_async_write_backs();
}
void recorded_region(const replay::WriteBackRegion& r) {
    step(std::string("region ") + static_cast<char>(*static_cast<const uint8_t*>(r.source)));
    real_skin.write_back_traced_region(r);
}

struct RecordedSteps {
    std::vector<std::string> log;
    explicit RecordedSteps() {
        real_skin = replay::cpu_skinning();
        replay::CpuSkinningHooks h = real_skin;
        h.reset_for_submit = recorded_reset;
        h.join_async_jobs_at_submit = recorded_join;
        h.collect_write_back_regions = recorded_collect;
        h.write_back_regions = recorded_list;
        h.start_async_write_backs = recorded_start;
        h.finish_async_write_backs = recorded_finish;
        h.write_back_traced_region = recorded_region;
        replay::set_cpu_skinning_hooks(h);
        steps = &log;
    }
    ~RecordedSteps() {
        steps = nullptr;
        replay::set_cpu_skinning_hooks(real_skin);
    }
    std::vector<std::string> take() { return std::exchange(log, {}); }
};

using Steps = std::vector<std::string>;

// One host-ready region between two GPU writers' (tagged h, a, b), then an
// empty submission: the steps in the order each submit mode takes them, the
// GPU writers' regions in their order after the fence, the host-ready one
// at submit (in the background with helpers) and the background one finished
// before the next submission's first step.
TEST_F(Submission, TheWriteBackStepsComeInTheirOrderOnEveryPath) {
    finish();
    replay_submission({}); // finishes any background write-back left
    finish();
    auto bytes = [](char tag) { return std::make_shared<std::vector<uint8_t>>(64, tag); };
    const auto a = bytes('a'), h = bytes('h'), b = bytes('b');
    std::vector<uint8_t> guest(3 * 64, 0);
    auto region = [&](const std::shared_ptr<std::vector<uint8_t>>& source, int k, uint8_t ready) {
        return replay::WriteBackRegion{
            source->data(), reinterpret_cast<uint64_t>(guest.data() + 64 * k), 64, source, nullptr,
            ready};
    };
    RecordedSteps recorded;
    replay::queue_write_back_region(region(a, 0, 0));
    replay::queue_write_back_region(region(h, 1, 1));
    replay::queue_write_back_region(region(b, 2, 0));
    replay_submission({});
    const Steps submitted = recorded.take();
    finish();
    const Steps retired = recorded.take();
    replay_submission({});
    finish();
    const Steps empty = recorded.take();
    EXPECT_EQ(std::vector<uint8_t>(guest.begin(), guest.begin() + 64), *a);
    EXPECT_EQ(std::vector<uint8_t>(guest.begin() + 64, guest.begin() + 128), *h);
    EXPECT_EQ(std::vector<uint8_t>(guest.begin() + 128, guest.end()), *b);
    if (!asynchronous_submits()) {
        EXPECT_EQ(submitted,
                  (Steps{"reset", "join", "collect 3", "region a", "region h", "region b"}));
        EXPECT_EQ(retired, Steps{});
        EXPECT_EQ(empty, (Steps{"reset", "join", "collect 0"}));
        return;
    }
    if (!cpu_async_compute_enabled()) {
        // Every region waits for the fence; pipelined, the submit retires
        // it at once.
        const Steps at_fence{"region a", "region h", "region b"};
        Steps expected{"reset", "collect 3", "join"};
        if (pipelined_submits()) expected.insert(expected.end(), at_fence.begin(), at_fence.end());
        expected.push_back("collect 0");
        EXPECT_EQ(submitted, expected);
        EXPECT_EQ(retired, pipelined_submits() ? Steps{} : at_fence);
        EXPECT_EQ(empty, (Steps{"reset", "collect 0", "join", "collect 0"}));
        return;
    }
    const bool background = replay::async_write_backs_enabled();
    EXPECT_EQ(submitted, (Steps{"reset", "collect 3", "join", background ? "start 1" : "list 1",
                                "collect 0"}));
    EXPECT_EQ(retired, (Steps{"region a", "region b"}));
    Steps next{"reset", "collect 0", "join", background ? "start 0" : "list 0", "collect 0"};
    if (background) next.insert(next.begin(), "finish");
    EXPECT_EQ(empty, next);
    EXPECT_EQ(replay::async_write_back_owner(), 0u);
}

// The scan (the NaN trace) sees each region's words once, before they land,
// on whichever path writes them back.
struct ScannedRegion {
    const void* words;
    uint64_t destination, bytes;
    bool landed; // the guest bytes already held the region when scanned
};
std::vector<ScannedRegion> scanned;

TEST_F(Submission, EachWriteBackIsScannedOnceBeforeItLands) {
    finish();
    scanned.clear();
    replay::set_write_back_scan([](const void* words, uint64_t destination, uint64_t bytes) {
        const bool landed = std::memcmp(reinterpret_cast<const void*>(destination), words,
                                        static_cast<size_t>(bytes)) == 0;
        scanned.push_back({words, destination, bytes, landed});
    });
    auto source = std::make_shared<std::vector<uint8_t>>(64, 0x3C);
    std::vector<uint8_t> guest(64, 0);
    replay::queue_write_back_region(
        {source->data(), reinterpret_cast<uint64_t>(guest.data()), 64, source, nullptr, 0});
    replay_submission({});
    finish();
    replay::set_write_back_scan(nullptr);
    EXPECT_EQ(guest, *source);
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0].words, source->data());
    EXPECT_EQ(scanned[0].destination, reinterpret_cast<uint64_t>(guest.data()));
    EXPECT_EQ(scanned[0].bytes, 64u);
    EXPECT_FALSE(scanned[0].landed);
}

VKAPI_ATTR VkResult VKAPI_CALL refuse_submit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL refuse_end(VkCommandBuffer) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL refuse_fence_reset(VkDevice, uint32_t, const VkFence*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// A buffer that did not end, a fence that did not reset or a refused submit:
// logged, nothing reaches the GPU, and the submission takes no serial.
TEST_F(Submission, ASubmissionThatNeverReachedTheGpuTakesNoSerial) {
    struct Case {
        const char* line;
        void (*inject)();
        void (*restore)();
    };
    static PFN_vkQueueSubmit real_submit;
    static PFN_vkEndCommandBuffer real_end;
    static PFN_vkResetFences real_reset;
    real_submit = vkQueueSubmit;
    real_end = vkEndCommandBuffer;
    real_reset = vkResetFences;
    const Case cases[] = {
        {"nvn/vk: vkQueueSubmit failed (-1)", [] { vkQueueSubmit = &refuse_submit; },
         [] { vkQueueSubmit = real_submit; }},
        {"nvn/vk: vkEndCommandBuffer failed (-1)", [] { vkEndCommandBuffer = &refuse_end; },
         [] { vkEndCommandBuffer = real_end; }},
        {"nvn/vk: vkResetFences failed (-1)", [] { vkResetFences = &refuse_fence_reset; },
         [] { vkResetFences = real_reset; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        replay_submission({});
        finish();
        const uint64_t serial = last_submitted_serial();
        c.inject();
        CaptureStderr();
        replay_submission({});
        const std::string log = GetCapturedStderr();
        c.restore();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(last_submitted_serial(), serial);
        replay_submission({});
        EXPECT_EQ(last_submitted_serial(), serial + 1); // the next number
        finish();
        // Waits on completed serials return at once, whichever way they wait.
        EXPECT_FALSE(wait_sync_serial(serial + 1));
        EXPECT_FALSE(wait_async_serial(serial));
    }
}

std::atomic<int> queue_submits{0};
PFN_vkQueueSubmit real_queue_submit = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL counting_submit(VkQueue q, uint32_t n, const VkSubmitInfo* s,
                                               VkFence f) {
    ++queue_submits;
    return real_queue_submit(q, n, s, f);
}

// NX_SUBMIT_CHUNK_DRAWS = 10: 25 draws go to the GPU in three parts under
// one serial.
TEST_F(Submission, ChunkedSubmitsQueueEveryTenDraws) {
    if (!nx::env::present("NX_SUBMIT_CHUNK_DRAWS")) GTEST_SKIP() << "runs with chunking";
    std::vector<Cmd> draws(25);
    for (Cmd& c : draws) c.op = static_cast<uint8_t>(CmdOp::DrawArrays);
    const uint64_t serial = last_submitted_serial();
    real_queue_submit = vkQueueSubmit;
    vkQueueSubmit = &counting_submit;
    queue_submits = 0;
    replay_submission({{list_of(draws)}, nullptr});
    vkQueueSubmit = real_queue_submit;
    finish();
    EXPECT_EQ(queue_submits.load(), 3);
    EXPECT_EQ(last_submitted_serial(), serial + 1);
}

// Pipelined: a submission splits after its last dispatch, and its
// write-backs land as soon as that first part is done.
TEST_F(Submission, PipelinedWriteBacksFollowTheFirstPart) {
    if (!pipelined_submits()) GTEST_SKIP() << "runs pipelined";
    auto source = std::make_shared<std::vector<uint8_t>>(64, 0x3C);
    std::vector<uint8_t> guest(64, 0);
    replay::queue_write_back_region(
        {source->data(), reinterpret_cast<uint64_t>(guest.data()), 64, source, nullptr, 0});
    Cmd dispatch{}, draw{};
    dispatch.op = static_cast<uint8_t>(CmdOp::DispatchCompute);
    draw.op = static_cast<uint8_t>(CmdOp::DrawArrays);
    const CmdListRef first = list_of({dispatch, dispatch, draw});
    EXPECT_EQ(count_list_dispatches(*first), 2u);
    real_queue_submit = vkQueueSubmit;
    vkQueueSubmit = &counting_submit;
    queue_submits = 0;
    replay_submission({{first, list_of({draw})}, nullptr});
    vkQueueSubmit = real_queue_submit;
    EXPECT_EQ(queue_submits.load(), 2); // split after the second dispatch
    EXPECT_EQ(guest, *source);          // before the whole submit retired
    finish();
}

// The submit mode device creation chose, against what the run's switches
// should give (NX_TEST_EXPECT_FRAMES unset: synchronous).
TEST_F(Submission, TheSwitchesChooseTheSubmitMode) {
    const std::string& log = creation_log();
    const int64_t frames = nx::env::decimal("NX_TEST_EXPECT_FRAMES", 0, 0, 8);
    if (frames == 0) {
        EXPECT_FALSE(asynchronous_submits());
        EXPECT_EQ(log.find("nvn/vk: asynchronous submits"), std::string::npos) << log;
        EXPECT_EQ(log.find("nvn/vk: pipelined fences"), std::string::npos) << log;
        return;
    }
    EXPECT_TRUE(asynchronous_submits());
    const std::string line =
        nx::env::present("NX_TEST_EXPECT_PIPELINED")
            ? "nvn/vk: pipelined fences (NX_PIPELINED): " + std::to_string(frames) +
                  " submits in flight, " + std::to_string(2 * frames) + " slots\n"
            : "nvn/vk: asynchronous submits (NX_ASYNC_GPU): " + std::to_string(frames) +
                  " frames in flight, " + std::to_string(2 * frames) + " slots\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    const bool timeline = nx::env::present("NX_TEST_EXPECT_TIMELINE");
    EXPECT_EQ(log.find("nvn/vk: timeline SyncWait enabled\n") != std::string::npos, timeline)
        << log;
    EXPECT_EQ(timeline_sync_wanted(), timeline);
    if (nx::env::present("NX_SUBMIT_CHUNK_DRAWS")) {
        EXPECT_FALSE(cpu_async_compute_enabled());
        EXPECT_NE(
            log.find("nvn/vk: submits queued in parts every 10 draws (NX_SUBMIT_CHUNK_DRAWS)"),
            std::string::npos)
            << log;
    }
}

// The first line has no rate (no earlier line to measure from), the later
// ones have; pass and draw statistics every 60 frames up to 300, then every
// 300.
std::vector<uint64_t> statistics_frames;
void note_pass_draw_statistics() {
    statistics_frames.push_back(frame_statistics().frames);
}

TEST_F(Submission, HeadlessFramesPrintTheirLinesOnTheirRhythm) {
    const uint64_t start = frame_statistics().frames;
    ASSERT_EQ(start, 0u) << "this test counts from the process's first frame";
    SubmissionStageHooks hooks{};
    hooks.print_pass_draw_statistics = &note_pass_draw_statistics;
    set_submission_stage_hooks(hooks);
    CaptureStderr();
    for (int i = 0; i < 600; ++i) count_presented_frame(0);
    const std::string log = GetCapturedStderr();
    set_submission_stage_hooks({});
    EXPECT_EQ(statistics_frames, (std::vector<uint64_t>{60, 120, 180, 240, 300, 600}));
    ASSERT_EQ(log.find("nvn/vk: per frame over 60: "), 0u) << log;
    std::vector<bool> rates;
    for (size_t at = log.find("nvn/vk: per frame over 60:"); at != std::string::npos;
         at = log.find("nvn/vk: per frame over 60:", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        rates.push_back(line.find(" fps, ") != std::string::npos);
    }
    std::vector<bool> expected(10, true);
    expected[0] = false;
    EXPECT_EQ(rates, expected) << log;
}

// The children: the GPU never finishes a swallowed submit; a fence wait that
// fails leaves the submit's state unknown. Both stop with status 4, and
// nothing is written back.
VKAPI_ATTR VkResult VKAPI_CALL swallow_submit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fail_fence_wait(VkDevice, uint32_t, const VkFence*, VkBool32,
                                               uint64_t) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// The write-back destination lives in shared memory the parent reads after
// the child has gone.
uint8_t* shared_destination(const wchar_t* name) {
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
    return static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
}

std::wstring mapping_name() {
    return L"Local\\vorelin-submission-test-" + std::to_wstring(GetCurrentProcessId());
}

void child_submit_with_write_back() {
    wchar_t name[128] = {};
    GetEnvironmentVariableW(L"NX_TEST_MAPPING", name, 128);
    uint8_t* destination = shared_destination(name);
    set_window_handle_source(nullptr);
    {
        VulkanLock lock;
        if (!create_vulkan_device()) return;
    }
    static const uint8_t source[64] = {1, 2, 3, 4};
    replay::queue_write_back_region(
        {source, reinterpret_cast<uint64_t>(destination), 64, nullptr, nullptr, 0});
    replay_submission({});
    finish();
    std::printf("still running\n");
}

TEST(SubmissionChild, DISABLED_SwallowedSubmit) {
    {
        VulkanLock lock;
        set_window_handle_source(nullptr);
        ASSERT_TRUE(create_vulkan_device());
        vkQueueSubmit = &swallow_submit;
    }
    child_submit_with_write_back();
}

TEST(SubmissionChild, DISABLED_FailingFenceWait) {
    {
        VulkanLock lock;
        set_window_handle_source(nullptr);
        ASSERT_TRUE(create_vulkan_device());
        vkWaitForFences = &fail_fence_wait;
    }
    child_submit_with_write_back();
}

struct HangCase {
    const wchar_t* test;
    const char* lines[2];
};

TEST(SubmissionHang, StopsWithStatus4AndWritesNothingBack) {
    const HangCase cases[] = {
        {L"SubmissionChild.DISABLED_SwallowedSubmit",
         {"nvn/vk: GPU hang (a submit did not finish in 2 s): stopping\n", nullptr}},
        {L"SubmissionChild.DISABLED_FailingFenceWait",
         {"nvn/vk: vkWaitForFences failed (-1)\n",
          "nvn/vk: GPU hang (vkWaitForFences): stopping\n"}},
    };
    for (const HangCase& c : cases) {
        SCOPED_TRACE(std::string(c.lines[0]));
        const std::wstring name = mapping_name();
        uint8_t* destination = shared_destination(name.c_str());
        ASSERT_NE(destination, nullptr);
        std::memset(destination, 0, 64);
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        options.environment.push_back({L"NX_TEST_MAPPING", name});
        const nx::test::ChildResult result = nx::test::run_this_test(c.test, options);
        EXPECT_EQ(result.exit_code, 4u) << result.output;
        for (const char* line : c.lines)
            if (line) {
                EXPECT_NE(result.output.find(line), std::string::npos) << result.output;
            }
        EXPECT_EQ(result.output.find("still running"), std::string::npos) << result.output;
        for (int i = 0; i < 64; ++i) ASSERT_EQ(destination[i], 0) << "written back at " << i;
        UnmapViewOfFile(destination);
    }
}

} // namespace
} // namespace nx::nvn
