// The dispatch replay on the software driver: a storage write read back
// through a copy recorded after the dispatch's barrier, the dispatches that
// are skipped (zero groups, past the device's limit, argument blocks not
// inside one pool), typed and indirect group counts, the CPU's first chance
// (a double of CPU skinning), an open pass sending the dispatch to the GPU,
// and written indirect arguments taken from their device copy. The dispatch,
// bind and barrier commands are counted on their way to the driver;
// validation errors fail the tests.
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/dispatch_replay.h"
#include "nx/nvn/draw/draw_statistics.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/shader/shader_reflection.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/cpu_dispatch.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/replay_ranges.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/nvn/vulkan/host_buffer.h"
#include "tests/nx/skin/compute_written.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using nx::test::images::OneShot;

// The pool's 64 KiB are shared out by offset: argument blocks at 0x100, 0x200 and 0x300, the
// shader's storage at 0x8000 to 0x8FFF, and the last 8 bytes for the block that runs past the end.
// A new test must keep clear of the ranges it does not mean to change.
constexpr size_t kPoolBytes = 1 << 16;
alignas(4096) uint8_t g_memory[kPoolBytes];

// The static local installs the pool on the first call and hands out the same address afterwards.
// A guest address is this base plus an offset into g_memory, so pool_base() + 0x100 names the
// bytes at g_memory + 0x100.
uint64_t pool_base() {
    static const uint64_t gpu = nx::test::install_host_pool(0x7310000000, g_memory);
    return gpu;
}

// The driver's entry points, saved before the wrappers replace them, beside what the wrappers saw.
// The wrappers push first and then forward, so a command is both counted and really recorded.
struct Recorded {
    PFN_vkCmdDispatch dispatch = nullptr;
    PFN_vkCmdDispatchIndirect indirect = nullptr;
    PFN_vkCmdPipelineBarrier barrier = nullptr;
    PFN_vkCmdBindPipeline bind = nullptr;
    std::vector<std::vector<uint32_t>> dispatches;
    uint32_t indirect_dispatches = 0, binds = 0;
    std::vector<VkMemoryBarrier> barriers;
    // One entry for each barrier call, while `barriers` gets one for each memory barrier in it.
    // The two lists share indices as long as every call carries exactly one memory barrier.
    std::vector<std::pair<VkPipelineStageFlags, VkPipelineStageFlags>> stages;
    // The sum the tests compare with zero to show that nothing was recorded. It takes in direct
    // and indirect dispatches, memory barriers and pipeline binds; `stages` stays out, as it would
    // count the same barrier calls twice.
    uint32_t commands() const {
        return static_cast<uint32_t>(dispatches.size() + barriers.size()) + indirect_dispatches +
               binds;
    }
    // The four saved driver pointers stay as they are: the wrappers forward through them, and the
    // suite fills them in just once.
    void clear() {
        dispatches.clear();
        barriers.clear();
        stages.clear();
        indirect_dispatches = binds = 0;
    }
};
// Vulkan's entry points carry no user data, so the wrappers reach their log through this one
// static object.
Recorded& recorded() {
    static Recorded r;
    return r;
}

VKAPI_ATTR void VKAPI_CALL counted_dispatch(VkCommandBuffer cb, uint32_t x, uint32_t y,
                                            uint32_t z) {
    // The call goes on through the saved pointer. The global vkCmdDispatch now points at this
    // wrapper, and calling it here would recurse without end.
    recorded().dispatches.push_back({x, y, z});
    recorded().dispatch(cb, x, y, z);
}
VKAPI_ATTR void VKAPI_CALL counted_indirect(VkCommandBuffer cb, VkBuffer buffer,
                                            VkDeviceSize offset) {
    ++recorded().indirect_dispatches;
    recorded().indirect(cb, buffer, offset);
}
VKAPI_ATTR void VKAPI_CALL counted_barrier(VkCommandBuffer cb, VkPipelineStageFlags src,
                                           VkPipelineStageFlags dst, VkDependencyFlags flags,
                                           uint32_t memory_count, const VkMemoryBarrier* memory,
                                           uint32_t buffer_count,
                                           const VkBufferMemoryBarrier* buffers,
                                           uint32_t image_count,
                                           const VkImageMemoryBarrier* images) {
    // A call with three memory barriers adds three entries here and one stage pair below.
    for (uint32_t i = 0; i < memory_count; ++i) recorded().barriers.push_back(memory[i]);
    recorded().stages.push_back({src, dst});
    recorded().barrier(cb, src, dst, flags, memory_count, memory, buffer_count, buffers,
                       image_count, images);
}
VKAPI_ATTR void VKAPI_CALL counted_bind(VkCommandBuffer cb, VkPipelineBindPoint point,
                                        VkPipeline pipeline) {
    ++recorded().binds;
    recorded().bind(cb, point, pipeline);
}

// The filling shader with its storage binding named as the translator names
// storage slot 0.
const ShaderRecord* fill_shader() {
    static const ShaderRecord* made = [] {
        // Built on the first call and shared by all tests after that. The binding is rewritten
        // inside the same initializer, so no caller sees the record with its fixture name alone.
        ShaderRecord* r =
            test::fixture_shader("dispatch_fill", ShaderStage::compute, "d15da7c4d15da7c4");
        for (ShaderBinding& b : r->reflection.bindings) {
            if (b.name == "cp_s0") {
                b.role = BindingKind::storage_buffer;
                b.slot = 0;
                // Marks the binding as one the shader writes. The 1 is widened to 64 bits before
                // the shift: binding 3 gives the mask 8, and a binding of 32 or more still lands
                // in the mask.
                r->written_mask |= uint64_t{1} << b.binding;
            }
        }
        return r;
    }();
    return made;
}

// What the hooks and the CPU double saw.
struct Seen {
    // One letter for each call of the perf hook. The tests expect "c" after a dispatch that the
    // GPU runs and "s" after one that the CPU takes.
    std::string perf;
    uint32_t flushes = 0, epochs = 0;
    // The answer the CPU double will give; it stays false unless a test sets it, so the dispatch
    // goes on to the GPU.
    bool cpu_takes = false;
    uint32_t cpu_tries = 0;
    std::vector<bool> outputs; // the indirect flag of each note
    // Set together with written_block to arm the indirect double. While it is null, that double
    // answers false.
    VkBuffer device_arguments = VK_NULL_HANDLE;
    const void* written_block = nullptr;
};
Seen& seen() {
    static Seen s;
    return s;
}

// Fills both hook tables from zeroed structs, so an entry not named here stays null. The lambdas
// capture nothing because the tables hold plain functions; what they see goes into seen().
void install_doubles() {
    DispatchHooks h{};
    h.flush_block_batches = [](VkCommandBuffer) { ++seen().flushes; };
    h.change_batching_epoch = [] { ++seen().epochs; };
    h.append_perf_sequence = [](char kind) { seen().perf += kind; };
    set_dispatch_hooks(h);
    replay::CpuDispatchServices cpu{};
    cpu.try_cpu_skin_dispatch = [](const ShaderRecord*, uint32_t, uint32_t, uint32_t) {
        ++seen().cpu_tries;
        return seen().cpu_takes;
    };
    cpu.note_dispatch_outputs = [](const ShaderRecord*, uint32_t, bool indirect) {
        seen().outputs.push_back(indirect);
    };
    cpu.dispatch_indirect_from_written_args = [](VkCommandBuffer cb, const void* block) {
        // Both conditions are needed: a buffer to dispatch from, and the very block the test
        // armed. Another block gets false, which tells the caller that nothing was recorded.
        if (!seen().device_arguments || block != seen().written_block) return false;
        // The call goes through the replaced entry point, so counted_indirect sees it as it would
        // see one from the replay itself.
        vkCmdDispatchIndirect(cb, seen().device_arguments, 0);
        return true;
    };
    replay::set_cpu_dispatch_services(cpu);
}

// The plain form of the command: the counts sit in i[0] to i[2], and n stays 0.
Cmd direct(int32_t x, int32_t y, int32_t z) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DispatchCompute);
    c.i[0] = x;
    c.i[1] = y;
    c.i[2] = z;
    return c;
}

// The indirect form: n is 1 and a0 holds the guest address of three 32-bit counts, 12 bytes in
// all.
Cmd indirect(uint64_t gpu_address) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DispatchCompute);
    c.n = 1;
    c.a0 = gpu_address;
    return c;
}

// A running total that SetUp does not reset, so the tests take its value first and check the
// difference.
uint64_t dispatches_counted() {
    return draw_statistics().dispatches.load();
}

class DispatchReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(nx::test::images::make_context());
        Recorded& r = recorded();
        // The guard keeps a second run of the suite in one process from saving the wrappers as the
        // driver's functions; each wrapper would then forward to itself.
        if (!r.dispatch) {
            r.dispatch = ::vkCmdDispatch;
            r.indirect = ::vkCmdDispatchIndirect;
            r.barrier = ::vkCmdPipelineBarrier;
            r.bind = ::vkCmdBindPipeline;
            ::vkCmdDispatch = &counted_dispatch;
            ::vkCmdDispatchIndirect = &counted_indirect;
            ::vkCmdPipelineBarrier = &counted_barrier;
            ::vkCmdBindPipeline = &counted_bind;
        }
    }
    void SetUp() override {
        // TearDown turns validation messages into failures. Without a configured log it would have
        // none to report, so the test stops here.
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_FALSE(fill_shader()->words.empty());
        // Held from here to TearDown, across the whole test body. The mutex is recursive, so code
        // called on this thread may lock it again.
        lock_ = std::unique_lock(vulkan_mutex());
        pool_base();
        // Zeroed guest memory is what the tests rely on when they expect 0 in the words past the
        // shader's output.
        std::memset(g_memory, 0, sizeof g_memory);
        replay_state() = ReplayState{};
        replay_state().compute = fill_shader();
        // Storage slot 0 covers 0x1000 bytes at pool offset 0x8000, room for 1,024 words; the
        // largest dispatch that runs here writes 64 of them.
        replay_state().storage[5][0] = {pool_base() + 0x8000, 0x1000};
        // Uploads, reuse records, descriptor sets and pass state outlive a single test, so they
        // are reset before the next one records anything.
        reset_upload_bump();
        forget_upload_reuse();
        reset_context_descriptor_pool();
        begin_submit_materials();
        testing::reset_render_pass_state();
        seen() = Seen{};
        install_doubles();
        // Cleared last, so that commands from the steps above cannot show up in a test's counts.
        recorded().clear();
    }
    void TearDown() override {
        // The doubles are taken out and the shadows cleared while the lock is still held, so that
        // the next test starts without them.
        set_dispatch_hooks({});
        replay::set_cpu_dispatch_services({});
        nx::test::clear_compute_written();
        testing::reset_render_pass_state();
        lock_.unlock();
        // Each logged message becomes a failure of its own, and it counts against the test even if
        // all its expectations held.
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
    // The staged copy of storage slot 0 that the dispatch bound.
    static VkDescriptorBufferInfo output_binding() {
        const MaterialWrites& w = material_writes();
        // With no buffer written, the result has a null buffer, which dispatch_and_read checks
        // before it copies.
        return w.buffer_infos.empty() ? VkDescriptorBufferInfo{} : w.buffer_infos.front();
    }
    // Replays the dispatch, copies its output after the barrier into a
    // buffer of the test's own and returns the first `words` of it.
    std::vector<uint32_t> dispatch_and_read(const Cmd& cmd, size_t words) {
        nx::test::HostBuffer copy(words * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        // The filler makes a copy that did not happen visible: such a word reads 0xEEEEEEEE, which
        // is none of the values the tests expect.
        std::memset(copy.mapped, 0xEE, words * 4);
        OneShot shot;
        dispatch_compute(shot.cb(), cmd);
        const VkDescriptorBufferInfo out = output_binding();
        EXPECT_NE(out.buffer, VK_NULL_HANDLE);
        // EXPECT_NE reports and carries on, so the copy needs this check of its own.
        if (out.buffer) {
            // The output lies at some offset inside a larger buffer, while the copy starts at 0.
            // For 40 words the region is 160 bytes.
            const VkBufferCopy region{out.offset, 0, words * 4};
            // The test records no barrier of its own between dispatch and copy. The right words
            // arrive because the dispatch's own barrier makes the shader's writes visible to the
            // transfer.
            vkCmdCopyBuffer(shot.cb(), out.buffer, copy.buffer, 1, &region);
        }
        shot.submit();
        std::vector<uint32_t> result(words);
        std::memcpy(result.data(), copy.mapped, words * 4);
        return result;
    }
    std::unique_lock<std::recursive_mutex> lock_;
};

TEST_F(DispatchReplay, AStorageWriteReadsBackAfterTheBarrier) {
    const uint64_t before = dispatches_counted();
    // Two groups write 32 words, and 8 more are read to see where the writing ends. The last
    // written word, number 31, holds 0x11F.
    const std::vector<uint32_t> words = dispatch_and_read(direct(2, 1, 1), 40);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(words[i], 0x100 + i) << i;
    // Two groups of 16: the words past them are the staged guest bytes.
    for (uint32_t i = 32; i < 40; ++i) EXPECT_EQ(words[i], 0u) << i;
    EXPECT_EQ(dispatches_counted(), before + 1);
    ASSERT_EQ(recorded().dispatches, (std::vector<std::vector<uint32_t>>{{2, 1, 1}}));
    EXPECT_EQ(recorded().binds, 1u);
    // One barrier serves everything that follows: it waits for the compute stage's shader writes
    // and covers all memory access of all later commands, the test's copy among them.
    ASSERT_EQ(recorded().barriers.size(), 1u);
    EXPECT_EQ(recorded().barriers[0].srcAccessMask, uint32_t{VK_ACCESS_SHADER_WRITE_BIT});
    EXPECT_EQ(recorded().barriers[0].dstAccessMask,
              uint32_t{VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT});
    EXPECT_EQ(recorded().stages[0].first, uint32_t{VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT});
    EXPECT_EQ(recorded().stages[0].second, uint32_t{VK_PIPELINE_STAGE_ALL_COMMANDS_BIT});
    EXPECT_EQ(seen().perf, "c");
    EXPECT_EQ(seen().cpu_tries, 1u) << "the CPU was asked first";
    EXPECT_EQ(seen().outputs, std::vector<bool>{false});
    EXPECT_EQ(seen().flushes, 1u);
    EXPECT_EQ(seen().epochs, 1u);
}

TEST_F(DispatchReplay, GroupCountsComeFromTypedWordsAndHostArgumentBlocks) {
    // A typed packet carries its counts in its words, not in i0..i2.
    Cmd typed = direct(9, 9, 9);
    typed.a5 = kDispatchTag;
    // x sits in the low half of a6 and y in the high half, so this packs x = 3 and y = 1; a7
    // carries z = 1. Had the tag been ignored, the 9s would show up in the recorded counts.
    typed.a6 = (uint64_t{1} << 32) | 3;
    typed.a7 = 1;
    // An indirect block read from the pool's host bytes.
    const uint32_t block[3] = {2, 1, 1};
    std::memcpy(g_memory + 0x100, block, sizeof block);
    OneShot shot;
    dispatch_compute(shot.cb(), typed);
    dispatch_compute(shot.cb(), indirect(pool_base() + 0x100));
    shot.submit();
    // The second entry shows that an indirect block with readable guest bytes becomes a direct
    // dispatch with its counts, here 2, 1, 1.
    EXPECT_EQ(recorded().dispatches, (std::vector<std::vector<uint32_t>>{{3, 1, 1}, {2, 1, 1}}));
    EXPECT_EQ(seen().cpu_tries, 1u) << "an indirect dispatch never goes to the CPU";
    // Groups read from guest bytes are known: only arguments that compute
    // wrote hide the output's extent.
    EXPECT_EQ(seen().outputs, (std::vector<bool>{false, false}));
}

TEST_F(DispatchReplay, SkippedDispatchesRecordAndCountNothing) {
    // These limit cases need a device that allows fewer than 65,536 groups in x. On one that
    // allows more, the dispatch would be recorded and the test would fail.
    const uint32_t limit[3] = {65536, 1, 1};
    std::memcpy(g_memory + 0x200, limit, sizeof limit);
    const uint32_t fine[3] = {1, 1, 1};
    // The block starts at 0xFFF8 and would end at 0x10004, four bytes past the pool, so just x and
    // y fit. Both are 1, which rules out a zero count or the limit as the reason for the skip.
    std::memcpy(g_memory + kPoolBytes - 8, fine, 8); // the block runs past the pool
    struct Case {
        const char* what;
        Cmd cmd;
        // The default lets the other cases leave this out; just the last one clears it.
        bool bound = true;
    };
    const Case cases[] = {
        {"x of 0", direct(0, 1, 1)},
        {"z of 0", direct(1, 1, 0)},
        {"x of 65,536", direct(65536, 1, 1)},
        {"y past the limit", direct(1, 1 << 20, 1)},
        {"indirect x of 65,536", indirect(pool_base() + 0x200)},
        {"block across the pool end", indirect(pool_base() + kPoolBytes - 8)},
        {"unmapped block", indirect(0x123400)},
        {"no compute shader", direct(1, 1, 1), false},
    };
    OneShot shot;
    for (const Case& c : cases) {
        // Set again in each round, so that a case without a shader cannot affect one added after
        // it.
        replay_state().compute = c.bound ? fill_shader() : nullptr;
        const uint64_t before = dispatches_counted();
        // Cleared for each case, so that a failure names the case which recorded the command.
        recorded().clear();
        dispatch_compute(shot.cb(), c.cmd);
        EXPECT_EQ(recorded().commands(), 0u) << c.what;
        EXPECT_EQ(dispatches_counted(), before) << c.what;
    }
    shot.submit();
    // The skips are decided before the CPU is asked, so its double saw none of the eight
    // dispatches.
    EXPECT_EQ(seen().cpu_tries, 0u);
    EXPECT_EQ(seen().flushes, std::size(cases)) << "batches are flushed before any test";
    const DispatchCounters counters = dispatch_counters();
    // Lower bounds, since the test takes no starting values of these counters. The two are the
    // block across the pool's end and the unmapped one; the three over the limit are x direct, y
    // direct and x indirect.
    EXPECT_GE(counters.unmapped_arguments, 2u);
    EXPECT_GE(counters.over_limit, 3u);
}

TEST_F(DispatchReplay, ACpuTakenDispatchCountsAndRecordsNothing) {
    seen().cpu_takes = true;
    const uint64_t before = dispatches_counted();
    // A copy, so that the values from before the dispatch survive for the last check.
    const RenderPassCounters passes = render_pass_counters();
    OneShot shot;
    dispatch_compute(shot.cb(), direct(4, 1, 1));
    shot.submit();
    // Neither a bind nor a barrier is recorded when the CPU takes the dispatch, yet the statistics
    // still count it as one.
    EXPECT_EQ(recorded().commands(), 0u);
    EXPECT_EQ(dispatches_counted(), before + 1);
    EXPECT_EQ(seen().perf, "s");
    EXPECT_EQ(seen().outputs, std::vector<bool>{false});
    EXPECT_EQ(render_pass_counters().ends[pass_end::dispatch], passes.ends[pass_end::dispatch]);
}

// A 64x64 colour target the pass code finds at its address.
std::shared_ptr<GpuImage> target() {
    // Made once and kept in the static pointer, so each pass in this process gets the same image.
    static const std::shared_ptr<GpuImage> image = [] {
        auto image = std::make_shared<GpuImage>();
        auto info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {64, 64, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        EXPECT_EQ(vkCreateImage(vk_device(), &info, nullptr, &image->image), VK_SUCCESS);
        VkMemoryRequirements needs{};
        vkGetImageMemoryRequirements(vk_device(), image->image, &needs);
        auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        allocate.allocationSize = needs.size;
        // No property flags are asked for, so any memory type that the image allows will do.
        allocate.memoryTypeIndex = find_memory_type(needs.memoryTypeBits, 0);
        EXPECT_EQ(vkAllocateMemory(vk_device(), &allocate, nullptr, &image->memory), VK_SUCCESS);
        vkBindImageMemory(vk_device(), image->image, image->memory, 0);
        auto view = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        view.image = image->image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = info.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        EXPECT_EQ(vkCreateImageView(vk_device(), &view, nullptr, &image->default_view), VK_SUCCESS);
        // These fields repeat the create info by hand. A change of size, format or sample count
        // above must be made here too.
        image->format = info.format;
        image->aspect_mask = VK_IMAGE_ASPECT_COLOR_BIT;
        image->width = image->height = 64;
        image->view_type = VK_IMAGE_VIEW_TYPE_2D;
        image->sample_count = 1;
        return image;
    }();
    return image;
}

TEST_F(DispatchReplay, WithAPassOpenTheDispatchGoesToTheGpuAndEndsThePass) {
    RenderPassHooks hooks{};
    // Just one address resolves; all others get an empty pointer, as if no image lay there.
    hooks.target_image = [](uint64_t address) {
        return address == 0x51000 ? target() : std::shared_ptr<GpuImage>{};
    };
    hooks.retire_companion = [](std::shared_ptr<GpuImage>) {};
    set_render_pass_hooks(hooks);
    seen().cpu_takes = true; // it would, were no pass open
    TargetSet targets{};
    targets.color[0] = 0x51000;
    targets.color_count = 1;
    const uint64_t ends = render_pass_counters().ends[pass_end::dispatch];
    const uint64_t before = dispatches_counted();
    OneShot shot;
    begin_pass_for_targets(shot.cb(), targets);
    // Without this check the later test for a closed pass would also succeed if the pass had never
    // opened.
    ASSERT_TRUE(pass_is_open());
    dispatch_compute(shot.cb(), direct(1, 1, 1));
    EXPECT_FALSE(pass_is_open());
    shot.submit();
    set_render_pass_hooks({});
    EXPECT_EQ(render_pass_counters().ends[pass_end::dispatch], ends + 1);
    // The CPU double was set to accept, so zero tries shows that the open pass alone kept the
    // dispatch from it.
    EXPECT_EQ(seen().cpu_tries, 0u);
    EXPECT_EQ(seen().perf, "c");
    EXPECT_EQ(recorded().dispatches.size(), 1u);
    EXPECT_EQ(dispatches_counted(), before + 1);
}

TEST_F(DispatchReplay, WrittenIndirectArgumentsUseTheDeviceCopy) {
    // The host block is stale: read, its counts would be skipped as too large.
    const uint32_t stale[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    std::memcpy(g_memory + 0x300, stale, sizeof stale);
    // Marks the 12 bytes of the block as written by compute, so the replay must not trust the
    // guest's copy of them.
    nx::test::insert_compute_written(g_memory + 0x300, 12);
    nx::test::HostBuffer arguments(12, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT);
    const uint32_t device[3] = {3, 1, 1};
    std::memcpy(arguments.mapped, device, sizeof device);
    // Arms the double: for this block it dispatches from `arguments`, whose counts are 3, 1, 1.
    // That buffer lives to the end of the test, past the submit that reads it.
    seen().device_arguments = arguments.buffer;
    seen().written_block = g_memory + 0x300;
    // Three groups of 16 write 48 words; the last 8 of the 56 must still be the guest's zeros.
    const std::vector<uint32_t> words = dispatch_and_read(indirect(pool_base() + 0x300), 56);
    for (uint32_t i = 0; i < 48; ++i) EXPECT_EQ(words[i], 0x100 + i) << i;
    for (uint32_t i = 48; i < 56; ++i) EXPECT_EQ(words[i], 0u) << i;
    EXPECT_EQ(recorded().indirect_dispatches, 1u);
    EXPECT_TRUE(recorded().dispatches.empty());
    EXPECT_EQ(recorded().barriers.size(), 1u);
    // The counts are known to the GPU alone, so the note of the outputs carries the indirect flag.
    EXPECT_EQ(seen().outputs, std::vector<bool>{true});
}

// Run with NX_NO_COMPUTE set.
// The real answers of CPU skinning in place of the doubles: the dispatch's
// storage and argument blocks come from the compute-written shadows.
void use_the_shadows() {
    // Zeroed here because the tests that follow expect exact values, such as one merge or one
    // indirect dispatch.
    replay::range_statistics() = {};
    // Replaces the whole table from SetUp. Only the note of outputs is a double now; the other two
    // entries are null, so cpu_tries and device_arguments play no part in these tests.
    replay::CpuDispatchServices cpu{};
    cpu.note_dispatch_outputs = [](const ShaderRecord*, uint32_t, bool indirect) {
        seen().outputs.push_back(indirect);
    };
    replay::set_cpu_dispatch_services(cpu);
}

// What a CPU dispatch would have written into the shadow of [host, +n).
void write_shadow(uint8_t* host, uint64_t n, uint8_t fill) {
    nx::test::insert_compute_written(host, n);
    const replay::ShadowRecord r = replay::find_shadow_at(host);
    // This leaves just the helper, not the test. The callers therefore wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_NE(r, nullptr);
    // The fill goes into the shadow's copy while the guest bytes stay as they were, so the words
    // read back tell which of the two was bound.
    std::memset(r->second.copy.host, fill, n);
}

TEST_F(DispatchReplay, AnIndirectBlockInACpuWrittenShadowDispatchesFromTheCopy) {
    use_the_shadows();
    const uint32_t stale[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    std::memcpy(g_memory + 0x300, stale, sizeof stale);
    // The fill only creates the shadow; the counts are written over it next. Guest and copy now
    // disagree, and the guest's counts are far too large to be dispatched.
    ASSERT_NO_FATAL_FAILURE(write_shadow(g_memory + 0x300, 12, 0));
    const uint32_t counts[3] = {3, 1, 1};
    std::memcpy(replay::find_shadow_at(g_memory + 0x300)->second.copy.host, counts, 12);
    const std::vector<uint32_t> words = dispatch_and_read(indirect(pool_base() + 0x300), 56);
    for (uint32_t i = 0; i < 48; ++i) EXPECT_EQ(words[i], 0x100 + i) << i;
    for (uint32_t i = 48; i < 56; ++i) EXPECT_EQ(words[i], 0u) << i;
    EXPECT_EQ(recorded().indirect_dispatches, 1u);
    EXPECT_TRUE(recorded().dispatches.empty());
    EXPECT_EQ(replay::range_statistics().indirect, 1u);
}

// The dispatch's storage is the shadow's copy: the words the shader leaves
// are the CPU's, not the guest's.
TEST_F(DispatchReplay, StorageInAShadowIsBoundFromItsCopy) {
    use_the_shadows();
    // The guest range still holds zeros from SetUp. Words 32 to 39 reading 0xABABABAB therefore
    // come from the shadow.
    ASSERT_NO_FATAL_FAILURE(write_shadow(g_memory + 0x8000, 0x1000, 0xAB));
    const std::vector<uint32_t> words = dispatch_and_read(direct(2, 1, 1), 40);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(words[i], 0x100 + i) << i;
    for (uint32_t i = 32; i < 40; ++i) EXPECT_EQ(words[i], 0xABABABABu) << i;
    const replay::ShadowRecord r = replay::find_shadow_at(g_memory + 0x8000);
    ASSERT_NE(r, nullptr);
    // Same buffer and same offset: the shader wrote straight into the shadow's copy, not into a
    // fresh upload of it.
    EXPECT_EQ(output_binding().buffer, r->second.copy.buffer);
    EXPECT_EQ(output_binding().offset, r->second.copy.offset);
    EXPECT_TRUE(r->second.gpu_writer);
}

// Storage over two shadows gets one home, composed on the GPU: each
// shadow's bytes where it lay, the guest's between them.
TEST_F(DispatchReplay, StorageOverTwoShadowsIsMergedIntoOneHome) {
    use_the_shadows();
    std::memset(g_memory + 0x8000, 0x11, 0x1000);
    // Offset 0x80 is word 32, so this shadow covers words 32 to 35. The one at 0xC0 covers words
    // 48 to 51. Both lie past the 32 words that the shader overwrites.
    ASSERT_NO_FATAL_FAILURE(write_shadow(g_memory + 0x8080, 16, 0xA1));
    ASSERT_NO_FATAL_FAILURE(write_shadow(g_memory + 0x80C0, 16, 0xB2));
    const std::vector<uint32_t> words = dispatch_and_read(direct(2, 1, 1), 56);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(words[i], 0x100 + i) << i;
    for (uint32_t i = 32; i < 56; ++i) {
        // Words 36 to 47 and 52 to 55 lie in no shadow and must show the guest's 0x11 fill.
        const uint32_t want = i < 36 ? 0xA1A1A1A1u : i >= 48 && i < 52 ? 0xB2B2B2B2u : 0x11111111u;
        EXPECT_EQ(words[i], want) << i;
    }
    EXPECT_EQ(replay::range_statistics().merged, 1u);
    // The two small shadows are gone, replaced by a single one that starts at the storage's own
    // address.
    ASSERT_EQ(replay::shadow_ranges().size(), 1u);
    EXPECT_EQ(replay::shadow_ranges().begin()->first,
              reinterpret_cast<uintptr_t>(g_memory + 0x8000));
}

TEST_F(DispatchReplay, NoComputeDropsEveryDispatchYetFlushesTheBatches) {
    // The switch belongs to the process's environment, so this test does its work just in a run
    // started with it.
    if (!compute_disabled()) GTEST_SKIP() << "NX_NO_COMPUTE is not set";
    const uint64_t before = dispatches_counted();
    OneShot shot;
    dispatch_compute(shot.cb(), direct(1, 1, 1));
    dispatch_compute(shot.cb(), indirect(pool_base()));
    shot.submit();
    EXPECT_EQ(recorded().commands(), 0u);
    EXPECT_EQ(dispatches_counted(), before);
    // One flush and one epoch change for each of the two dispatches, although neither was recorded
    // or counted.
    EXPECT_EQ(seen().flushes, 2u);
    EXPECT_EQ(seen().epochs, 2u);
    EXPECT_EQ(seen().cpu_tries, 0u);
}

} // namespace
} // namespace nx::nvn
