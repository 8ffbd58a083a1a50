// The descriptor sets of the material writes on the software driver: reuse
// within a submission, new sets in the next, runs of bound sets with their
// dynamic offsets, the insertion limit, a failed allocation and the
// statistics lines; and a compute program linked, bound and dispatched, whose
// output shows what every binding read. The set, update and bind commands
// are counted on their way to the driver; validation errors fail the tests.
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_memo.h"
#include "nx/nvn/draw/material_plans.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/shader/compute_pipeline.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/replay_ranges.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/nvn/vulkan/host_buffer.h"
#include "tests/support/child_process.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using nx::test::images::OneShot;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Backs the guest addresses the tests bind: guest address g_gpu_base + x is the byte g_memory[x].
// The array holds 256 KiB (0x40000), and the highest range a test maps in it ends at 0x9000.
alignas(4096) uint8_t g_memory[1 << 18];
uint64_t g_gpu_base = 0;

void install_pool() {
    // The static initialiser installs the pool on the first call only, so each later SetUp gets
    // the same base address back.
    static const uint64_t gpu = nx::test::install_host_pool(0x7300000000, g_memory);
    g_gpu_base = gpu;
}

// The counted commands.
struct Calls {
    // The driver's own entry points, which the counting functions forward to. A non-null allocate
    // also tells SetUpTestSuite that the counting functions are already in place.
    PFN_vkAllocateDescriptorSets allocate = nullptr;
    PFN_vkUpdateDescriptorSets update = nullptr;
    PFN_vkCmdBindDescriptorSets bind = nullptr;
    // Counts calls, including those made to fail, and not the number of sets a call asks for.
    uint32_t allocations = 0;
    bool fail_allocations = false;
    // One entry per update call, holding its write count: {3} is one call with three writes, not
    // three calls.
    std::vector<uint32_t> update_sizes;
    // Shallow copies of the writes. Their pBufferInfo still points into the caller's storage, so a
    // test has to read it right after the draw, before that storage is reused.
    std::vector<VkWriteDescriptorSet> updated;
    struct Bind {
        uint32_t first, count, dynamic;
    };
    // The bind calls in the order they were recorded, each with its first set, its set count and
    // its number of dynamic offsets.
    std::vector<Bind> binds;
    // Resets the counts but leaves the three function pointers alone; without them the counting
    // functions would have nothing to forward to.
    void clear() {
        allocations = 0;
        fail_allocations = false;
        update_sizes.clear();
        updated.clear();
        binds.clear();
    }
};
Calls& calls() {
    static Calls c;
    return c;
}

VKAPI_ATTR VkResult VKAPI_CALL counted_allocate(VkDevice device,
                                                const VkDescriptorSetAllocateInfo* info,
                                                VkDescriptorSet* sets) {
    ++calls().allocations;
    // Leaves the output handles untouched, as a caller must not use them after an error. Making
    // the call fail here needs no real exhaustion of the pool.
    if (calls().fail_allocations) return VK_ERROR_OUT_OF_POOL_MEMORY;
    return calls().allocate(device, info, sets);
}
VKAPI_ATTR void VKAPI_CALL counted_update(VkDevice device, uint32_t count,
                                          const VkWriteDescriptorSet* writes, uint32_t copies,
                                          const VkCopyDescriptorSet* copy) {
    // The write count is logged before the driver runs; copies are passed on but not counted.
    calls().update_sizes.push_back(count);
    calls().updated.insert(calls().updated.end(), writes, writes + count);
    calls().update(device, count, writes, copies, copy);
}
VKAPI_ATTR void VKAPI_CALL counted_bind(VkCommandBuffer cb, VkPipelineBindPoint point,
                                        VkPipelineLayout layout, uint32_t first, uint32_t count,
                                        const VkDescriptorSet* sets, uint32_t dynamic,
                                        const uint32_t* offsets) {
    calls().binds.push_back({first, count, dynamic});
    calls().bind(cb, point, layout, first, count, sets, dynamic, offsets);
}

// Builds one reflected binding. Slot stays -1 for roles that are not tied to a guest slot, such as
// the support buffer.
ShaderBinding binding(uint32_t set, uint32_t number, uint32_t type, BindingKind role,
                      int32_t slot = -1) {
    ShaderBinding b;
    b.set = set;
    b.binding = number;
    b.descriptor_type = type;
    b.role = role;
    b.slot = slot;
    return b;
}

// Makes a shader record from bindings alone, without code, for tests that link and bind but never
// build a pipeline from it. The deque keeps earlier records at their addresses as it grows, so the
// returned pointers stay valid for the whole process. All of these records carry the same key.
const ShaderRecord* shader(ShaderStage stage, std::vector<ShaderBinding> bindings) {
    static std::deque<ShaderRecord> records;
    ShaderRecord& r = records.emplace_back();
    r.key = "5e75e75e75e75e75";
    r.stage = stage;
    r.reflection.stage = stage;
    r.reflection.bindings = std::move(bindings);
    r.complete = true;
    return &r;
}

constexpr uint32_t kUbo = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
constexpr uint32_t kSsbo = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;

// Four one-binding set layouts (set 0's binding 0 optionally dynamic), set
// 3's left out on request, and their pipeline layout.
struct TestLayout {
    DescriptorLayoutRecord record;
};
// Each call creates new Vulkan layouts and keeps them until the process ends. The deque keeps the
// returned record pointers valid while further layouts are added.
const DescriptorLayoutRecord* test_layout(bool dynamic, bool with_set3) {
    static std::deque<TestLayout> layouts;
    TestLayout& l = layouts.emplace_back();
    // Indexed by set number: set 0 matches the support buffer, set 1 the storage slot, and sets 2
    // and 3 the writes that test_image_stage adds. The types must agree with those writes or the
    // validation layer reports them.
    const uint32_t types[4] = {dynamic ? uint32_t{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC} : kUbo,
                               kSsbo, kUbo, kUbo};
    std::vector<VkDescriptorSetLayout> sets;
    for (uint32_t s = 0; s < (with_set3 ? 4u : 3u); ++s) {
        // Lives on the stack, which is enough because Vulkan reads pBindings only during the
        // create call below.
        const VkDescriptorSetLayoutBinding b{0, VkDescriptorType(types[s]), 1, VK_SHADER_STAGE_ALL,
                                             nullptr};
        auto info = vk_struct<VkDescriptorSetLayoutCreateInfo>(
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        info.bindingCount = 1;
        info.pBindings = &b;
        EXPECT_EQ(
            vkCreateDescriptorSetLayout(vk_device(), &info, nullptr, &l.record.set_layouts[s]),
            VK_SUCCESS);
        sets.push_back(l.record.set_layouts[s]);
    }
    auto info =
        vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    info.setLayoutCount = uint32_t(sets.size());
    info.pSetLayouts = sets.data();
    EXPECT_EQ(vkCreatePipelineLayout(vk_device(), &info, nullptr, &l.record.layout), VK_SUCCESS);
    // The mask has one bit per binding number; the only dynamic binding here is number 0, hence
    // the value 1.
    l.record.dynamic_ubo_mask = dynamic ? 1 : 0;
    return &l.record;
}

// The writes the gather would add: a set-2 buffer at a chosen offset and,
// on request, one of set 3.
struct ExtraWrites {
    VkBuffer buffer = VK_NULL_HANDLE;
    int64_t set2_offset = 0; // negative: none
    bool set3 = false;
};
ExtraWrites& extra() {
    static ExtraWrites e;
    return e;
}
// Stands where the image stage is called while materials are linked. It ignores its arguments and
// reads extra() at the time of the call, so a test changes the next draw's writes by setting
// extra() before it links.
void test_image_stage(VkCommandBuffer, const std::vector<const ShaderRecord*>&,
                      const DescriptorLayoutRecord*) {
    const ExtraWrites& e = extra();
    // Offset 0 is a real offset, so absence is marked by a negative value and has to be tested
    // before the cast to unsigned.
    if (e.set2_offset >= 0)
        emit_material_buffer_write(kUbo, 2, 0, {e.buffer, uint64_t(e.set2_offset), 256});
    if (e.set3) emit_material_buffer_write(kUbo, 3, 0, {e.buffer, 0, 256});
}

using OwnBuffer = nx::test::HostBuffer;

class MaterialSets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(nx::test::images::make_context());
        // The swap must happen once per process. A second pass would save the counting functions
        // as the driver's own, and each would then call itself without end.
        if (!calls().allocate) {
            calls().allocate = ::vkAllocateDescriptorSets;
            calls().update = ::vkUpdateDescriptorSets;
            calls().bind = ::vkCmdBindDescriptorSets;
            ::vkAllocateDescriptorSets = &counted_allocate;
            ::vkUpdateDescriptorSets = &counted_update;
            ::vkCmdBindDescriptorSets = &counted_bind;
        }
    }
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        install_pool();
        // Held from here until TearDown, so the whole test body runs under the Vulkan lock. The
        // mutex is recursive, so code called by the test can take it again on this thread.
        lock_ = std::unique_lock(vulkan_mutex());
        // 1 MiB leaves room for the largest range a test binds, 256 bytes at offset 0x80000.
        buffer_ = std::make_unique<OwnBuffer>(1 << 20, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
        // Starts with no extra writes: -1 turns off set 2 and false turns off set 3.
        extra() = {buffer_->buffer, -1, false};
        set_material_image_stage(test_image_stage);
        // Drops the guest bindings, upload space, upload reuse and descriptor sets of the previous
        // test. Beginning a new submission afterwards keeps sets cached earlier from being handed
        // out again.
        replay_state() = ReplayState{};
        reset_upload_bump();
        forget_upload_reuse();
        reset_context_descriptor_pool();
        begin_submit_materials();
        // Comes last so that commands issued by the setup itself are not counted for the test.
        calls().clear();
    }
    void TearDown() override {
        // Unregisters the stage before its buffer is destroyed, so no later link can write a
        // descriptor for a dead buffer.
        set_material_image_stage(nullptr);
        buffer_.reset();
        lock_.unlock();
        // Taking the errors also empties the log, so a message counts against the test that caused
        // it. Each message becomes a failure of its own.
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
    // A support buffer in set 0 and a storage slot in set 1.
    std::vector<const ShaderRecord*> program() {
        // Static, so each draw of every test links the same shader record.
        static const std::vector<const ShaderRecord*> p = {
            shader(ShaderStage::vertex, {binding(0, 0, kUbo, BindingKind::support_buffer),
                                         binding(1, 0, kSsbo, BindingKind::storage_buffer, 0)})};
        return p;
    }
    // One graphics draw as far as its descriptors go: the link gathers the writes, then they are
    // turned into sets and bound. It returns false when a set could not be made.
    bool draw(OneShot& shot, const DescriptorLayoutRecord* layout) {
        LinkNativeMaterials(shot.cb(), program(), layout);
        return write_and_bind_material_sets(shot.cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, layout);
    }
    std::unique_ptr<OwnBuffer> buffer_;
    std::unique_lock<std::recursive_mutex> lock_;
};

TEST_F(MaterialSets, EqualSetsAreReusedWithinASubmission) {
    if (!descriptor_set_cache_enabled()) GTEST_SKIP() << "set cache off";
    const DescriptorLayoutRecord* layout = test_layout(false, true);
    replay_state().storage[0][0] = {g_gpu_base, 256};
    OneShot shot;
    extra().set2_offset = 0;
    ASSERT_TRUE(draw(shot, layout));
    // Sets 0, 1 and 2 have writes and are made one by one; set 3 is in the layout but has none.
    // All three writes go to the driver in one update.
    EXPECT_EQ(calls().allocations, 3u);
    ASSERT_EQ(calls().update_sizes, (std::vector<uint32_t>{3}));
    calls().clear();
    // Moves only the set-2 write, from offset 0 to 256. Sets 0 and 1 come out equal to those of
    // the first draw and are taken from the cache.
    extra().set2_offset = 256;
    ASSERT_TRUE(draw(shot, layout));
    EXPECT_EQ(calls().allocations, 1u) << "set 2 alone is made";
    ASSERT_EQ(calls().update_sizes, (std::vector<uint32_t>{1}));
    EXPECT_EQ(calls().updated[0].pBufferInfo->offset, 256u);
    calls().clear();
    // The next submission makes its own sets.
    begin_submit_materials();
    // The writes are the same as in the draw before, with set 2 still at 256, so the three new
    // allocations come from the new submission alone.
    ASSERT_TRUE(draw(shot, layout));
    EXPECT_EQ(calls().allocations, 3u);
    shot.submit();
}

TEST_F(MaterialSets, RunsOfSetsAreBoundWithDynamicOffsetsInSetZeroOnly) {
    if (draw_slow_has(kDrawSlowEager)) GTEST_SKIP() << "one bind of every set";
    const DescriptorLayoutRecord* layout = test_layout(true, true);
    OneShot shot;
    extra().set3 = true; // set 2 has no writes
    replay_state().storage[0][0] = {g_gpu_base, 256};
    // The counters run on across tests, so the test compares the change and not the value.
    const uint64_t empty = descriptor_set_counters().empty_sets.load();
    ASSERT_TRUE(draw(shot, layout));
    // Sets 0 and 1 are neighbours and share a bind. Set 2 has no writes and breaks the run, so set
    // 3 needs a second bind starting at 3.
    ASSERT_EQ(calls().binds.size(), 2u);
    EXPECT_EQ(calls().binds[0].first, 0u);
    EXPECT_EQ(calls().binds[0].count, 2u);
    // The one dynamic offset belongs to set 0. Passing it with the bind of set 3 as well would be
    // invalid, because that layout has no dynamic binding.
    EXPECT_EQ(calls().binds[0].dynamic, 1u);
    EXPECT_EQ(calls().binds[1].first, 3u);
    EXPECT_EQ(calls().binds[1].count, 1u);
    EXPECT_EQ(calls().binds[1].dynamic, 0u);
    EXPECT_EQ(descriptor_set_counters().empty_sets.load() - empty, 1u);
    // The dynamic binding was written at offset 0 with its offset kept.
    const MaterialWrites& out = material_writes();
    EXPECT_EQ(out.dynamic_present, 1u);
    shot.submit();
}

TEST_F(MaterialSets, NoReuseOnceASubmissionInsertedItsLimit) {
    if (!descriptor_set_cache_enabled()) GTEST_SKIP() << "set cache off";
    const DescriptorLayoutRecord* layout = test_layout(false, false);
    OneShot shot;
    // One set per draw: nothing but set 2.
    static const std::vector<const ShaderRecord*> none = {shader(ShaderStage::vertex, {})};
    // Links a program without bindings, so the set-2 write is the only one and each draw needs
    // exactly one set.
    auto draw_set2 = [&](int64_t offset) {
        extra().set2_offset = offset;
        LinkNativeMaterials(shot.cb(), none, layout);
        return write_and_bind_material_sets(shot.cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, layout);
    };
    // Gives each draw a different offset so that each inserts a new set: i = 2047 gives 0x7FF00, i
    // = 2048 gives 16 and i = 2049 gives 272. The offsets stay below 0x80000 and distinct for
    // limits up to 32768.
    for (uint32_t i = 0; i < kSetCacheInsertLimit; ++i)
        ASSERT_TRUE(draw_set2(256 * (i % 2048) + (i / 2048) * 16));
    const uint64_t reused = descriptor_set_counters().reused.load();
    ASSERT_TRUE(draw_set2(0)); // the first one: cached
    EXPECT_EQ(descriptor_set_counters().reused.load() - reused, 1u);
    const uint32_t made = calls().allocations;
    // 0x80000 was not used by the loop. Drawing it twice needs two allocations, since the first of
    // the two sets was not entered in the full cache.
    ASSERT_TRUE(draw_set2(0x80000));
    ASSERT_TRUE(draw_set2(0x80000));
    EXPECT_EQ(calls().allocations - made, 2u) << "past the limit nothing new is cached";
    shot.submit();
    // The sets of the first submission come from this pool, so it is reset only after the buffer
    // that binds them has been submitted.
    reset_context_descriptor_pool();
    begin_submit_materials();
    OneShot next;
    extra().set2_offset = 0x80000;
    LinkNativeMaterials(next.cb(), none, layout);
    ASSERT_TRUE(write_and_bind_material_sets(next.cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, layout));
    LinkNativeMaterials(next.cb(), none, layout);
    ASSERT_TRUE(write_and_bind_material_sets(next.cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, layout));
    // Still measured from the value taken before the cached draw: one reuse there, and one by the
    // second draw here. The insertion count therefore started again with the new submission.
    EXPECT_EQ(descriptor_set_counters().reused.load() - reused, 2u);
    next.submit();
}

TEST_F(MaterialSets, AFailedAllocationSkipsTheDrawWithOneLine) {
    const DescriptorLayoutRecord* layout = test_layout(false, true);
    OneShot shot;
    calls().fail_allocations = true;
    CaptureStderr();
    EXPECT_FALSE(draw(shot, layout));
    // The second failing draw checks that the message is not repeated.
    EXPECT_FALSE(draw(shot, layout));
    const std::string text = GetCapturedStderr();
    const std::string line = "nvn: draw skipped: descriptor set 0 could not be allocated\n";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    // Searches on from just past the first match. If there was no match, npos + 1 wraps to 0 and
    // the search simply covers the whole text again.
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
    EXPECT_TRUE(calls().update_sizes.empty()) << "nothing written to a set never made";
    shot.submit();
}

TEST_F(MaterialSets, StatisticsLinesAndTheirReset) {
    const DescriptorLayoutRecord* layout = test_layout(false, true);
    OneShot shot;
    extra().set2_offset = 0;
    replay_state().storage[0][0] = {g_gpu_base, 256};
    // Printing resets the counts, so this call, made before the capture starts, leaves only the
    // two draws below to be reported.
    print_descriptor_set_stats(); // earlier tests' counts
    ASSERT_TRUE(draw(shot, layout));
    ASSERT_TRUE(draw(shot, layout));
    CaptureStderr();
    print_descriptor_set_stats();
    // The second print finds nothing counted since the first and must add no text.
    print_descriptor_set_stats();
    const std::string text = GetCapturedStderr();
    if (draw_slow_has(kDrawSlowEager))
        EXPECT_EQ(text, "") << "one bind, no set cache";
    else if (descriptor_set_cache_enabled())
        EXPECT_EQ(text, "nvn: texture handles: 0 from the submit's cache, 0 looked up; 2 empty "
                        "descriptor sets skipped\n"
                        "nvn: descriptor sets: 3 reused from the submit's cache, 3 made\n");
    else
        EXPECT_EQ(text, "nvn: texture handles: 0 from the submit's cache, 0 looked up; 2 empty "
                        "descriptor sets skipped\n");
    shot.submit();
}

TEST_F(MaterialSets, EagerSetsAreAllocatedBeforeAnyWrite) {
    if (!draw_slow_has(kDrawSlowEager)) GTEST_SKIP() << "needs NX_DRAW_SLOW=e";
    EXPECT_FALSE(descriptor_set_cache_enabled());
    OneShot shot;
    static const std::vector<const ShaderRecord*> set0_only = {
        shader(ShaderStage::vertex, {binding(0, 0, kUbo, BindingKind::support_buffer)})};
    for (const bool with_set3 : {true, false}) {
        calls().clear();
        const DescriptorLayoutRecord* layout = test_layout(false, with_set3);
        LinkNativeMaterials(shot.cb(), set0_only, layout);
        // Checked between the link and the bind: the sets exist already, one for each set of the
        // layout, although the program writes set 0 alone.
        EXPECT_EQ(calls().allocations, with_set3 ? 4u : 3u);
        ASSERT_TRUE(
            write_and_bind_material_sets(shot.cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, layout));
        // Every set is bound in a single call here, empty ones included, where the other mode
        // would leave gaps.
        ASSERT_EQ(calls().binds.size(), 1u);
        EXPECT_EQ(calls().binds[0].count, with_set3 ? 4u : 3u);
    }
    shot.submit();
}

// --- A compute program end to end ---

// The compute shader copies what each of its bindings reads into its output
// buffer; its bindings' roles are set as the translator's names give them.
const ShaderRecord* copy_shader() {
    // The fixture's record is altered in place, once; later calls return the same pointer.
    static const ShaderRecord* made = [] {
        ShaderRecord& r =
            *test::fixture_shader("material_copy", ShaderStage::compute, "c0c0ffeec0c0ffee");
        for (ShaderBinding& b : r.reflection.bindings) {
            if (b.name == "support_buffer") b.role = BindingKind::support_buffer;
            if (b.name == "cp_c0") b.role = BindingKind::driver_constants;
            if (b.name == "cp_c1") b.role = BindingKind::constant_data;
            if (b.name == "cp_c4") {
                // The slot numbers pair with the replay_state() entries of the test below: uniform
                // slot 1 and storage slots 0, 1 and 2.
                b.role = BindingKind::uniform_block;
                b.slot = 1;
            }
            if (b.name == "cp_s0") {
                b.role = BindingKind::storage_buffer;
                b.slot = 0;
            }
            if (b.name == "cp_s1") {
                b.role = BindingKind::storage_buffer;
                b.slot = 1;
            }
            if (b.name == "cp_out") {
                b.role = BindingKind::storage_buffer;
                b.slot = 2;
            }
        }
        // One bit per binding number, set for cp_out alone, so the other storage buffers count as
        // read only.
        r.written_mask = 0;
        for (const ShaderBinding& b : r.reflection.bindings)
            if (b.name == "cp_out") r.written_mask |= uint64_t{1} << b.binding;
        // The bytes run from 0xC0 to 0xFF, so the first word read back is 0xC3C2C1C0 in
        // little-endian order.
        r.constant_data.resize(64);
        for (size_t i = 0; i < 64; ++i) r.constant_data[i] = uint8_t(0xC0 + i);
        return &r;
    }();
    return made;
}

TEST_F(MaterialSets, AComputeProgramReadsWhatEachBindingGives) {
    const ShaderRecord* cs = copy_shader();
    ASSERT_FALSE(cs->words.empty());
    const std::vector<const ShaderRecord*> program = {cs};
    const DescriptorLayoutRecord* layout = get_pipeline_layout(program);
    ASSERT_NE(layout, nullptr);
    const VkPipeline pipeline = get_compute_pipeline(cs, layout->layout, false);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    // Guest bytes: a uniform block at slot 1, storage slot 0; slot 1 stays
    // unmapped, the output is storage slot 2.
    for (int i = 0; i < 64; ++i) g_memory[0x1000 + i] = uint8_t(0x40 + i);
    for (int i = 0; i < 64; ++i) g_memory[0x2000 + i] = uint8_t(0x80 + i);
    // Fills the output range with a non-zero pattern, so the zeros expected for the unmapped slot
    // must have been written by the shader.
    std::memset(g_memory + 0x8000, 0xEE, 0x1000);
    // Index 5 is the compute stage in both tables; the second index is the slot given in
    // copy_shader.
    replay_state().uniform[5][1] = {g_gpu_base + 0x1000, 64};
    replay_state().storage[5][0] = {g_gpu_base + 0x2000, 64};
    // Lies 2 GiB above a pool of 256 KiB, so no mapped memory backs it. The shader must then read
    // zeros.
    replay_state().storage[5][1] = {g_gpu_base + (1ull << 31), 4096};
    replay_state().storage[5][2] = {g_gpu_base + 0x8000, 0x1000};
    OneShot shot;
    // The writes have to be looked up after this call, since the link decides where slot 2 is
    // staged.
    LinkNativeMaterials(shot.cb(), program, layout);
    // The output binding: the staged copy of slot 2 the shader writes.
    VkDescriptorBufferInfo output{};
    for (size_t i = 0; i < material_writes().writes.size(); ++i)
        if (material_writes().writes[i].descriptorType == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
            for (const ShaderBinding& b : cs->reflection.bindings)
                if (b.name == "cp_out" && b.binding == material_writes().writes[i].dstBinding)
                    output = *material_writes().writes[i].pBufferInfo;
    ASSERT_NE(output.buffer, VK_NULL_HANDLE);
    ASSERT_TRUE(write_and_bind_material_sets(shot.cb(), VK_PIPELINE_BIND_POINT_COMPUTE, layout));
    vkCmdBindPipeline(shot.cb(), VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdDispatch(shot.cb(), 1, 1, 1);
    shot.submit();
    // The shader wrote to the staged copy in the upload buffer and not to g_memory, so the result
    // is read through the upload buffer's mapping.
    const uint8_t* out = vulkan_context().upload.mapped + output.offset;
    // Six blocks of 16 words, one per input, in this order: support buffer, constant data, uniform
    // block, storage slot 0, unmapped slot 1, driver constants. Block n starts at word 16 * n.
    uint32_t words[6 * 16];
    std::memcpy(words, out, sizeof words);
    // support: 2/width, 2/height at 144 for the default 1280 x 720.
    float inv[2];
    std::memcpy(inv, words + 0, 8);
    EXPECT_FLOAT_EQ(inv[0], 2.0f / 1280.0f);
    EXPECT_FLOAT_EQ(inv[1], 2.0f / 720.0f);
    // constant data, the uniform block, storage slot 0, the unmapped slot.
    EXPECT_EQ(words[16], 0xC3C2C1C0u);
    EXPECT_EQ(words[32], 0x43424140u);
    EXPECT_EQ(words[48], 0x83828180u);
    // Words 64 and 79 are the first and last of the unmapped slot's block.
    EXPECT_EQ(words[64], 0u);
    EXPECT_EQ(words[79], 0u);
    // driver constants: the storage address of slot 0 where the table keeps it.
    uint64_t slot0 = 0;
    std::memcpy(&slot0, words + 80, 8);
    // The table holds the guest address that was bound, not the address of a staged copy.
    EXPECT_EQ(slot0, g_gpu_base + 0x2000);
}

} // namespace
} // namespace nx::nvn
