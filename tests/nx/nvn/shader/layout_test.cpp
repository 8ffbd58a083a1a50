// Pipeline and descriptor-set layouts over the recording fake: set maps,
// dynamic uniform buffers, descriptor-buffer admission and offsets, and the
// fallbacks. NX_LAYOUT_TEST_MODE says which switch setting the run has.
#include "layout_fake.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/shader/shader_record.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace {

using nx::nvn::DescriptorLayoutRecord;
using nx::nvn::ShaderRecord;
using nx::nvn::ShaderStage;
using nx::nvn::test::fake_set_layout;
using nx::nvn::test::layout_fake;
using nx::nvn::test::ScopedLayoutFake;

// The tests compare this with "defaults", "dynamic" and "no_extended", and an unset variable
// counts as "defaults". It only tells the tests which expectations apply; the switches themselves
// have to be set to match by whoever starts the run.
std::string mode() {
    return nx::env::value("NX_LAYOUT_TEST_MODE").value_or("defaults");
}

// Filled by position, so the field order matters: {1, 3, kImage, 2} is set 1, binding 3, two
// combined image samplers.
struct B {
    uint32_t set, binding, type, count;
};

// Records live as long as the layouts that point at them: the process.
const ShaderRecord* record(ShaderStage stage, std::initializer_list<B> bindings,
                           const std::string& key = "0123456789abcdef") {
    // A deque does not move its elements when it grows at the end, so pointers returned earlier
    // stay valid. A vector would invalidate them.
    static std::deque<ShaderRecord> records;
    ShaderRecord& r = records.emplace_back();
    // Most records share the default key, so tests tell them apart by address and content; a test
    // passes its own key where the key itself changes the result.
    r.key = key;
    r.stage = stage;
    r.reflection.stage = stage;
    for (const B& b : bindings) {
        nx::nvn::ShaderBinding s;
        s.set = b.set;
        s.binding = b.binding;
        s.descriptor_type = b.type;
        s.count = b.count;
        r.reflection.bindings.push_back(s);
    }
    return &r;
}

// Looks up what was really passed to vkCreateDescriptorSetLayout, not what the layout record
// claims. Gives null for an unknown handle or an absent binding. The result points into the fake's
// list, so use it before more set layouts are made.
const VkDescriptorSetLayoutBinding* find(const DescriptorLayoutRecord& layout, uint32_t set,
                                         uint32_t binding) {
    const auto* fake = fake_set_layout(layout.set_layouts[set]);
    if (!fake) return nullptr;
    for (const auto& b : fake->bindings)
        if (b.binding == binding) return &b;
    return nullptr;
}

constexpr uint32_t kUbo = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
constexpr uint32_t kImage = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
// The fake's facts set a descriptor size for the two types above but none for this one, which
// makes it the unsized type.
constexpr uint32_t kTexelBuffer = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;

TEST(Layouts, ABindingSeveralStagesDeclareKeepsTheLargestCountAndEveryStage) {
    ScopedLayoutFake fake;
    struct Case {
        uint32_t first, second;
    };
    // Both orders are needed: 2 then 4 would catch code that keeps the first count, and 4 then 2
    // code that keeps the last.
    for (Case c : {Case{2, 4}, Case{4, 2}}) {
        const auto* vs = record(ShaderStage::vertex, {{1, 3, kImage, c.first}});
        const auto* fs = record(ShaderStage::fragment, {{1, 3, kImage, c.second}});
        const DescriptorLayoutRecord* layout = nx::nvn::get_pipeline_layout({vs, fs});
        ASSERT_NE(layout, nullptr);
        const auto* b = find(*layout, 1, 3);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->descriptorCount, 4u) << c.first << " then " << c.second;
        EXPECT_EQ(b->stageFlags, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT);
        // Arrays never go into descriptor buffers.
        EXPECT_FALSE(layout->uses_descriptor_buffers());
    }
}

TEST(Layouts, OneStageListIsOneRecordAndOnePipelineLayout) {
    ScopedLayoutFake fake;
    const auto* vs = record(ShaderStage::vertex, {{0, 0, kUbo, 1}});
    const auto* fs = record(ShaderStage::fragment, {{2, 1, kImage, 1}});
    const DescriptorLayoutRecord* a = nx::nvn::get_pipeline_layout({vs, fs});
    // Counted after the first request because the list also holds layouts from earlier tests,
    // which the fake's constructor keeps. An absolute number would depend on which tests ran
    // before.
    const size_t made = layout_fake().pipeline_layouts.size();
    const DescriptorLayoutRecord* other = nx::nvn::get_pipeline_layout({fs, vs});
    EXPECT_EQ(nx::nvn::get_pipeline_layout({vs, fs}), a);
    EXPECT_EQ(nx::nvn::get_pipeline_layout({fs, vs}), other);
    EXPECT_NE(a, other);
    // The swapped stage list is a record of its own and costs one more pipeline layout; the two
    // repeated requests cost none.
    EXPECT_EQ(layout_fake().pipeline_layouts.size(), made + 1);
    // Sets 0 and 2 alone have bindings, yet the pipeline layout names all four sets, with empty
    // set layouts filling the gaps.
    ASSERT_EQ(layout_fake().pipeline_layouts.back().size(), 4u);
}

TEST(Layouts, DefaultsBindNoUniformBufferDynamicallyAndUseDescriptorBuffers) {
    if (mode() != "defaults") GTEST_SKIP() << "a run with the default switches";
    ScopedLayoutFake fake;
    const auto* vs = record(ShaderStage::vertex, {{0, 0, kUbo, 1}, {0, 1, kUbo, 1}});
    const auto* fs = record(ShaderStage::fragment, {{0, 2, kUbo, 1}, {2, 0, kImage, 1}});
    const DescriptorLayoutRecord* layout = nx::nvn::get_pipeline_layout({vs, fs});
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->dynamic_ubo_mask, 0u);
    EXPECT_EQ(find(*layout, 0, 1)->descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    ASSERT_TRUE(layout->uses_descriptor_buffers());
    // Sets 1 and 3 are empty but must carry the flag and an offsets record too, since Vulkan does
    // not allow a pipeline layout to mix descriptor-buffer set layouts with ordinary ones.
    for (uint32_t s = 0; s < 4; ++s) {
        EXPECT_NE(layout->offsets[s], nullptr);
        EXPECT_TRUE(fake_set_layout(layout->set_layouts[s])->flags &
                    VK_DESCRIPTOR_SET_LAYOUT_CREATE_DESCRIPTOR_BUFFER_BIT_EXT);
    }
}

TEST(Layouts, ASetWithBindingsZeroAndFiveHasSixOffsets) {
    if (mode() == "dynamic") GTEST_SKIP() << "dynamic buffers keep descriptor buffers out";
    ScopedLayoutFake fake;
    const auto* fs = record(ShaderStage::fragment, {{2, 0, kImage, 1}, {2, 5, kImage, 1}});
    const DescriptorLayoutRecord* layout = nx::nvn::get_pipeline_layout({fs});
    ASSERT_TRUE(layout && layout->uses_descriptor_buffers());
    const auto* offsets = layout->offsets[2];
    // The table is indexed by binding number, so its length is the highest binding plus one, gaps
    // included. Images take 32 bytes each: binding 0 lies at 0, binding 5 at 32, and the set ends
    // at 64. Unused entries such as 3 hold 0, which looks the same as a real offset of 0.
    ASSERT_EQ(offsets->offsets.size(), 6u);
    EXPECT_EQ(offsets->offsets[0], 0u);
    EXPECT_EQ(offsets->offsets[5], 32u);
    EXPECT_EQ(offsets->offsets[3], 0u);
    EXPECT_EQ(offsets->size, 64u);
    // An empty set still has an offsets record, just with no entries; a null pointer would mean
    // that descriptor buffers are not used.
    EXPECT_TRUE(layout->offsets[0]->offsets.empty());
}

TEST(Layouts, ABindingOfAnUnsizedTypeStaysOrdinary) {
    ScopedLayoutFake fake;
    const auto* fs = record(ShaderStage::fragment, {{2, 0, kTexelBuffer, 1}});
    const DescriptorLayoutRecord* layout = nx::nvn::get_pipeline_layout({fs});
    ASSERT_NE(layout, nullptr);
    EXPECT_FALSE(layout->uses_descriptor_buffers());
    // No flags means the set layout was created without the descriptor-buffer bit, so the recorded
    // creation agrees with the layout record.
    EXPECT_EQ(fake_set_layout(layout->set_layouts[2])->flags, 0u);
}

TEST(Layouts, WithoutDescriptorBuffersEveryLayoutIsOrdinary) {
    // Default facts replace the fake's descriptor-buffer facts, while the layout commands are
    // still answered by the fake.
    ScopedLayoutFake fake(nx::nvn::LayoutDeviceFacts{});
    const auto* fs = record(ShaderStage::fragment, {{2, 0, kImage, 1}});
    const DescriptorLayoutRecord* layout = nx::nvn::get_pipeline_layout({fs});
    ASSERT_NE(layout, nullptr);
    EXPECT_FALSE(layout->uses_descriptor_buffers());
}

TEST(Layouts, BindingTwoHundredUsesDescriptorBuffersOnlyWithExtendedLayouts) {
    if (mode() == "dynamic") GTEST_SKIP() << "dynamic buffers keep descriptor buffers out";
    ScopedLayoutFake fake;
    // The statistics keep counting across tests, so only differences between two readings mean
    // anything.
    const auto before = nx::nvn::layout_statistics();
    const auto* fs = record(ShaderStage::fragment, {{2, 200, kImage, 1}, {0, 0, kUbo, 1}});
    const DescriptorLayoutRecord* layout = nx::nvn::get_pipeline_layout({fs});
    ASSERT_NE(layout, nullptr);
    const auto after = nx::nvn::layout_statistics();
    if (mode() == "no_extended") {
        EXPECT_FALSE(layout->uses_descriptor_buffers());
        // With extended layouts off, the binding is ruled out before it is even counted as a
        // candidate.
        EXPECT_EQ(after.candidates, before.candidates);
        return;
    }
    EXPECT_TRUE(layout->uses_descriptor_buffers());
    // Binding 200 needs entries 0 to 200, hence 201.
    EXPECT_EQ(layout->offsets[2]->offsets.size(), 201u);
    EXPECT_EQ(after.candidates, before.candidates + 1);
    EXPECT_EQ(after.admitted, before.admitted + 1);
    // Four queries match the four sets, although just sets 0 and 2 have bindings here.
    EXPECT_EQ(after.support_queries, before.support_queries + 4);
}

TEST(Layouts, ExtendedLayoutsFallBackWhereTheyCannotBeAdmitted) {
    if (mode() == "dynamic" || mode() == "no_extended") GTEST_SKIP() << "extended layouts on";
    // A row sets up one obstacle and names, through a pointer to member, the statistic that must
    // grow by one because of it.
    struct Case {
        const char* what;
        uint64_t extra_bytes;
        bool unsupported;
        bool refuse_pipeline;
        uint32_t count;
        uint64_t nx::nvn::LayoutStatistics::*counter;
    };
    // In the first row a set takes 0x50000 + 32 bytes, about 320 KiB, which is under 1 MiB alone;
    // the four together come to about 1.25 MiB. The refused row works because the fake turns down
    // flagged set layouts only, leaving the ordinary fallback to succeed. The array row puts a
    // count of 2 in set 0.
    const Case cases[] = {
        {"sets over 1 MiB", 0x50000, false, false, 1, &nx::nvn::LayoutStatistics::offsets},
        {"unsupported", 0, true, false, 1, &nx::nvn::LayoutStatistics::unsupported},
        {"refused pipeline layout", 0, false, true, 1, &nx::nvn::LayoutStatistics::pipeline},
        {"an array", 0, false, false, 2, &nx::nvn::LayoutStatistics::precheck},
    };
    // The loop variable has to be a reference: its address minus the start of the array gives the
    // row index used for the binding numbers.
    for (const Case& c : cases) {
        ScopedLayoutFake fake;
        // These must follow the construction of the fake, which resets them.
        layout_fake().extra_set_bytes = c.extra_bytes;
        layout_fake().unsupported = c.unsupported;
        layout_fake().refuse_descriptor_buffer_pipeline_layouts = c.refuse_pipeline;
        const auto before = nx::nvn::layout_statistics();
        // Bindings of their own in every set: each case makes its own set
        // layouts and offsets.
        const uint32_t b = 130 + 4 * uint32_t(&c - cases);
        // The first row uses bindings 130 to 133 and the last 142 to 145, one per set. Sharing
        // them could let a row pick up offsets cached by an earlier one, computed with other extra
        // bytes.
        const auto* fs = record(ShaderStage::fragment, {{0, b, kImage, c.count},
                                                        {1, b + 1, kImage, 1},
                                                        {2, b + 2, kImage, 1},
                                                        {3, b + 3, kImage, 1}});
        const DescriptorLayoutRecord* layout = nx::nvn::get_pipeline_layout({fs});
        ASSERT_NE(layout, nullptr) << c.what;
        EXPECT_FALSE(layout->uses_descriptor_buffers()) << c.what;
        EXPECT_EQ(layout->offsets[0], nullptr) << c.what;
        // Set 2 is checked even though the array sits in set 0: one unsuitable set sends the whole
        // pipeline layout back to ordinary set layouts.
        EXPECT_EQ(fake_set_layout(layout->set_layouts[2])->flags, 0u) << c.what;
        // Member access binds tighter than the pointer-to-member operator, so c.counter is read
        // first and then applied to the statistics.
        EXPECT_EQ(nx::nvn::layout_statistics().*c.counter, before.*c.counter + 1) << c.what;
        EXPECT_EQ(nx::nvn::layout_statistics().admitted, before.admitted) << c.what;
    }
}

TEST(Layouts, AFailedPipelineLayoutIsLoggedAndMadeAtTheNextRequest) {
    ScopedLayoutFake fake;
    // The fake fails one creation with VK_ERROR_OUT_OF_DEVICE_MEMORY, whose value is the -2
    // expected in the log, and then works again.
    layout_fake().fail_pipeline_layouts = 1;
    const auto* vs = record(ShaderStage::vertex, {{0, 0, kUbo, 1}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(nx::nvn::get_pipeline_layout({vs}), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("nvn/vk: vkCreatePipelineLayout failed (-2)"), std::string::npos) << log;
    // The same record now succeeds, which shows that a failure is not remembered; the last request
    // shows that a success is.
    const DescriptorLayoutRecord* layout = nx::nvn::get_pipeline_layout({vs});
    ASSERT_NE(layout, nullptr);
    EXPECT_NE(layout->layout, VK_NULL_HANDLE);
    EXPECT_EQ(nx::nvn::get_pipeline_layout({vs}), layout);
}

TEST(Layouts, AFailedSetLayoutIsMadeAtTheNextRequest) {
    ScopedLayoutFake fake;
    // No other test here uses a storage image. A binding list that was already cached would be
    // answered without reaching the fake, and the planned failure would not show.
    const std::vector<VkDescriptorSetLayoutBinding> bindings{
        {7, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    layout_fake().fail_set_layouts = 1;
    EXPECT_EQ(nx::nvn::get_descriptor_set_layout(bindings, false), VK_NULL_HANDLE);
    const VkDescriptorSetLayout made = nx::nvn::get_descriptor_set_layout(bindings, false);
    EXPECT_NE(made, VK_NULL_HANDLE);
    EXPECT_EQ(nx::nvn::get_descriptor_set_layout(bindings, false), made);
    // The second argument is part of a layout's identity: equal bindings with another value give
    // another handle.
    EXPECT_NE(nx::nvn::get_descriptor_set_layout(bindings, true), made);
}

TEST(Layouts, DynamicUniformBuffersExceptForTheTowerShaders) {
    if (mode() != "dynamic") GTEST_SKIP() << "a run with NX_DYNAMIC_UBO=1";
    ScopedLayoutFake fake;
    testing::internal::CaptureStderr();
    // The 8 comes from maxDescriptorSetUniformBuffersDynamic in the fake's facts. The call sits
    // inside the capture so that its message can be checked.
    EXPECT_EQ(nx::nvn::dynamic_ubo_limit(), 8u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("nvn/vk: uniform buffers bound with dynamic offsets (up to 8 per layout)"),
              std::string::npos)
        << log;

    // The key makes the difference here: the vertex record further down has the same two uniform
    // buffers under the default key, and those do become dynamic.
    const auto* tower =
        record(ShaderStage::vertex, {{0, 0, kUbo, 1}, {0, 1, kUbo, 1}}, "e16573779a2ed545");
    const DescriptorLayoutRecord* kept = nx::nvn::get_pipeline_layout({tower});
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->dynamic_ubo_mask, 0u);
    EXPECT_EQ(find(*kept, 0, 0)->descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);

    const auto* vs = record(ShaderStage::vertex, {{0, 0, kUbo, 1}, {0, 1, kUbo, 1}});
    const auto* fs = record(ShaderStage::fragment, {{0, 3, kUbo, 1}, {2, 0, kImage, 1}});
    const DescriptorLayoutRecord* layout = nx::nvn::get_pipeline_layout({vs, fs});
    ASSERT_NE(layout, nullptr);
    // Each bit is a binding number in set 0: 0 and 1 come from the vertex stage and 3 from the
    // fragment stage, while bit 2 stays clear because nothing is bound there.
    EXPECT_EQ(layout->dynamic_ubo_mask, 0b1011u);
    EXPECT_EQ(find(*layout, 0, 3)->descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC);
    // Vulkan does not allow dynamic buffer descriptors in descriptor-buffer set layouts, so the
    // two schemes exclude each other.
    EXPECT_FALSE(layout->uses_descriptor_buffers());

    // Over the device's limit nothing is dynamic.
    std::initializer_list<B> nine = {{0, 0, kUbo, 1}, {0, 1, kUbo, 1}, {0, 2, kUbo, 1},
                                     {0, 3, kUbo, 1}, {0, 4, kUbo, 1}, {0, 5, kUbo, 1},
                                     {0, 6, kUbo, 1}, {0, 7, kUbo, 1}, {0, 8, kUbo, 1}};
    const DescriptorLayoutRecord* many =
        nx::nvn::get_pipeline_layout({record(ShaderStage::vertex, nine)});
    ASSERT_NE(many, nullptr);
    // Nine buffers against a limit of 8 give 0 rather than a mask of the first eight.
    EXPECT_EQ(many->dynamic_ubo_mask, 0u);
}

TEST(LayoutFit, ChecksEachSetAndTheAlignedTotal) {
    using Offsets = nx::nvn::DescriptorSetLayoutOffsets;
    const VkDescriptorSetLayoutBinding image{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                             VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    const VkDescriptorSetLayoutBinding image5{5, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                              VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    // The row's table and bindings are used for set 2 while the other sets stay empty, so the
    // outcome depends on that set, the alignment and the ring.
    struct Case {
        const char* what;
        Offsets set2;
        std::vector<VkDescriptorSetLayoutBinding> list2;
        uint64_t alignment, ring;
        bool fits;
    };
    // Offsets are written as the size, then the table. In the first row binding 5 covers bytes 32
    // to 64 of 64 and fits; with a size of 48 the same descriptor runs past the end. An offset of
    // 40 in a size of 32 would wrap an unsigned "size minus offset". 0x100040 is 1 MiB plus 64
    // bytes. With a ring of 0x300, a total of 0x400 fails and 0x200 passes, while a ring of 0 sets
    // no limit.
    const Case cases[] = {
        {"fits", {64, {0, 0, 0, 0, 0, 32}}, {image, image5}, 64, 0, true},
        {"binding outside the table", {64, {0}}, {image, image5}, 64, 0, false},
        {"descriptor past the end", {48, {0, 0, 0, 0, 0, 32}}, {image, image5}, 64, 0, false},
        {"offset past the size", {32, {0, 0, 0, 0, 0, 40}}, {image, image5}, 64, 0, false},
        {"alignment not a power of two", {64, {0, 0, 0, 0, 0, 32}}, {image, image5}, 48, 0, false},
        {"one set over 1 MiB", {0x100040, {0}}, {image}, 64, 0, false},
        {"total over the ring", {0x400, {0}}, {image}, 64, 0x300, false},
        {"total within the ring", {0x200, {0}}, {image}, 64, 0x300, true},
    };
    for (const Case& c : cases) {
        nx::nvn::LayoutDeviceFacts facts = nx::nvn::test::fake_descriptor_buffer_facts();
        facts.descriptor_buffer.descriptorBufferOffsetAlignment = c.alignment;
        facts.upload_ring_bytes = c.ring;
        // Built after the facts are adjusted, and destroyed before them because it is declared
        // later.
        ScopedLayoutFake fake(facts);
        const Offsets empty{};
        const Offsets* offsets[4] = {&empty, &empty, &c.set2, &empty};
        const std::vector<VkDescriptorSetLayoutBinding> lists[4] = {{}, {}, c.list2, {}};
        EXPECT_EQ(nx::nvn::descriptor_buffer_layout_fits(offsets, lists), c.fits) << c.what;
        // A set without an offsets record must fail even in the rows that otherwise fit, unlike
        // the empty record, which is accepted.
        const Offsets* missing[4] = {&empty, nullptr, &c.set2, &empty};
        EXPECT_FALSE(nx::nvn::descriptor_buffer_layout_fits(missing, lists)) << c.what;
    }
}

} // namespace
