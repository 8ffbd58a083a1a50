// The native pipeline memo: its bucket, the last hit, associative hits and
// collisions, eviction in rotor order, the CRC-32C refinement and mode 2.
// The bucket and memo switches are read once: runs of their own.
#include "nx/nvn/draw/pipeline_memo.h"
#include "nx/nvn/shader/shader_record.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

namespace nx::nvn {
namespace {

ShaderRecord vertex_record, fragment_record;

uint64_t made = 0;
// Takes the place of Vulkan and returns a new handle at each call, 0x9001 first. The count is
// never set back between tests, so a test compares it with an earlier reading.
VkPipeline counting_creator(const NativePipelineDefinition&, const PipelineLayoutRecord&) {
    return reinterpret_cast<VkPipeline>(0x9000 + ++made);
}

bool env_is(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// request() hands out pointers to these members, so a change to one of them shows in the next
// lookup, and a request may not outlive the fixture. SetUp puts the process-wide creator, memo and
// memo counters in a known state before each test.
struct MemoFixture : ::testing::Test {
    ProducerFixedState producer = initial_producer_fixed_state();
    Cmd draw{};
    PipelineLayoutRecord layout;
    uint32_t formats[8] = {VK_FORMAT_R8G8B8A8_UNORM};

    void SetUp() override {
        draw.a2 = 3;
        draw.a3 = cmd_tag("UVKPTOP1");
        layout.layout = reinterpret_cast<VkPipelineLayout>(0x4400);
        producer.attributes.count = 2;
        producer.attributes.attributes[1].format = VK_FORMAT_R32G32_SFLOAT;
        producer.streams.count = 1;
        producer.streams.bindings[0].stride = 8;
        set_replay_pipeline_creator(counting_creator);
        testing::clear_native_pipeline_memo();
        testing::set_memo_matcher(nullptr);
        native_pipeline_memo_counters() = {};
    }
    // A creator left installed would give later tests of the process fake handles.
    void TearDown() override { set_replay_pipeline_creator(nullptr); }

    NativePipelineRequest request() {
        return {&vertex_record, &fragment_record, &draw, &layout, formats, 0, 1, 0, 1,
                nullptr,        &producer};
    }
    // A state that differs from the others only in its first blend.
    const ReplayPipelineEntry* lookup_blend(uint32_t factor) {
        // The factor stays in the shared producer block, so a later request() sees it too.
        producer.fixed.attachments[0].src_color_factor = factor;
        return native_pipeline_memo_lookup(request()).entry;
    }
};

TEST_F(MemoFixture, BucketStaysInRange) {
    std::mt19937_64 random(7);
    for (int n = 0; n < 4000; ++n) {
        NativePipelineRequest r = request();
        // Random pointers cannot be followed, so the bucket may depend on the addresses only; a
        // read through one would most likely end the run.
        r.vertex = reinterpret_cast<const ShaderRecord*>(random());
        r.fragment = reinterpret_cast<const ShaderRecord*>(random());
        layout.layout = reinterpret_cast<VkPipelineLayout>(random());
        draw.a2 = random();
        r.depth_format = static_cast<uint32_t>(random());
        r.color_count = static_cast<uint32_t>(random());
        r.sample_count = static_cast<uint32_t>(random());
        r.r11g11b10_mask = static_cast<uint32_t>(random());
        producer.attributes.count = static_cast<uint32_t>(random() % 17);
        producer.streams.count = static_cast<uint32_t>(random() % 17);
        uint32_t* words = reinterpret_cast<uint32_t*>(&producer.fixed);
        for (size_t w = 0; w < sizeof producer.fixed / 4; ++w)
            words[w] = static_cast<uint32_t>(random());
        formats[0] = static_cast<uint32_t>(random());
        formats[1] = static_cast<uint32_t>(random());
        ASSERT_LT(memo_bucket(r), 64u);
    }
}

TEST_F(MemoFixture, TheLastEntryIsAHitThatIsNotAssociative) {
    // A copy, because SetUp does not reset these counters and the test needs the difference; c
    // below is a reference and follows later lookups.
    const NativePipelineCounters before = native_pipeline_counters();
    const NativePipelineResult first = native_pipeline_memo_lookup(request());
    const NativePipelineResult second = native_pipeline_memo_lookup(request());
    EXPECT_EQ(first.entry, second.entry);
    EXPECT_EQ(second.pipeline, first.entry->pipeline);
    const NativePipelineMemoCounters& c = native_pipeline_memo_counters();
    EXPECT_EQ(c.requests, 2u);
    EXPECT_EQ(c.misses, 1u);
    EXPECT_EQ(c.hits, 1u);
    EXPECT_EQ(c.associative, 0u);
    EXPECT_EQ(c.collisions, 0u);
    EXPECT_EQ(native_pipeline_counters().hits, before.hits + 1);
    // A changed producer block is a miss.
    producer.streams.bindings[0].stride = 12;
    EXPECT_NE(native_pipeline_memo_lookup(request()).entry, first.entry);
    EXPECT_EQ(c.misses, 2u);
}

// Without the refinement (the switch unset here) draws differing only in
// blend share a bucket: another way's entry is an associative hit, and each
// occupied way that does not match counts a collision.
TEST_F(MemoFixture, OtherWaysOfTheBucketHitAssociatively) {
    if (pipeline_state_buckets_enabled()) GTEST_SKIP() << "the bucket switch is on";
    std::set<uint32_t> buckets;
    for (uint32_t f : {1u, 2u, 3u}) {
        producer.fixed.attachments[0].src_color_factor = f;
        buckets.insert(memo_bucket(request()));
    }
    EXPECT_EQ(buckets.size(), 1u);
    // The three misses fill the first three ways. The second one counts no collision, because the
    // only occupied way is the last entry, which is skipped; the third passes a and counts one.
    const ReplayPipelineEntry* a = lookup_blend(1);
    const ReplayPipelineEntry* b = lookup_blend(2);
    lookup_blend(3);
    const NativePipelineMemoCounters& c = native_pipeline_memo_counters();
    EXPECT_EQ(c.misses, 3u);
    EXPECT_EQ(c.collisions, 1u);   // c's miss visited a (b, the last, is skipped)
    EXPECT_EQ(lookup_blend(2), b); // a visited first
    EXPECT_EQ(c.associative, 1u);
    EXPECT_EQ(c.collisions, 2u);
    EXPECT_EQ(lookup_blend(1), a); // the last entry (b) is skipped
    EXPECT_EQ(c.associative, 2u);
    EXPECT_EQ(c.collisions, 2u);
    // Associative hits are counted in hits as well, so both figures end at 2.
    EXPECT_EQ(c.hits, 2u);
}

TEST_F(MemoFixture, AFifthEntryEvictsInRotorOrder) {
    if (pipeline_state_buckets_enabled()) GTEST_SKIP() << "the bucket switch is on";
    // All blend factors share this bucket while the refinement is off, so one index serves the
    // whole test.
    const uint32_t bucket = memo_bucket(request());
    const ReplayPipelineEntry* e[6];
    // Four lookups fill ways 0 to 3; factor 14 then replaces way 0 and factor 15 way 1, which
    // makes two evictions and leaves the rotor at way 2.
    for (uint32_t k = 0; k < 6; ++k) e[k] = lookup_blend(10 + k);
    const NativePipelineMemoCounters& c = native_pipeline_memo_counters();
    EXPECT_EQ(c.evictions, 2u);
    EXPECT_EQ(testing::memo_way(bucket, 0), e[4]);
    EXPECT_EQ(testing::memo_way(bucket, 1), e[5]);
    EXPECT_EQ(testing::memo_way(bucket, 2), e[2]);
    EXPECT_EQ(testing::memo_way(bucket, 3), e[3]);
    // The evicted entry is still the map's: asking again makes nothing new.
    const uint64_t creations = made;
    EXPECT_EQ(lookup_blend(10), e[0]);
    EXPECT_EQ(made, creations);
    // The entry comes back at the rotor's place, way 2, and not at its old way 0; e[2] is the one
    // pushed out.
    EXPECT_EQ(testing::memo_way(bucket, 2), e[0]);
}

TEST_F(MemoFixture, TheRefinementSpreadsBlendStates) {
    if (!pipeline_state_buckets_enabled()) GTEST_SKIP() << "a run with the bucket switch on";
    std::set<uint32_t> buckets;
    for (uint32_t f = 0; f < 16; ++f) {
        producer.fixed.attachments[0].src_color_factor = f;
        buckets.insert(memo_bucket(request()));
    }
    // Sixteen states over 64 buckets may share some by chance, so the bound is above eight and not
    // sixteen.
    EXPECT_GT(buckets.size(), 8u);
}

TEST(Crc32c, HardwareAndSoftwareAgree) {
    std::mt19937_64 random(11);
    // The step itself inverts nothing, so zero in gives zero out; callers add the inversions.
    EXPECT_EQ(crc32c_step_software(0, 0), 0u);
    for (int n = 0; n < 10000; ++n) {
        const uint32_t crc = static_cast<uint32_t>(random());
        const uint64_t value = random();
        ASSERT_EQ(crc32c_step(crc, value), crc32c_step_software(crc, value)) << n;
    }
    // The check value of "12345678" (bit-serial reference), inversions outside.
    uint64_t eight;
    std::memcpy(&eight, "12345678", 8);
    EXPECT_EQ(crc32c_step_software(0xFFFFFFFFu, eight), 0x9F787F65u);
    // 0x9F787F65 with all bits inverted is 0x6087809A, so this is the same result as above with
    // the final inversion applied.
    EXPECT_EQ(crc32c_step(0xFFFFFFFFu, eight) ^ 0xFFFFFFFFu, 0x6087809Au);
    EXPECT_TRUE(crc32c_hardware_available()); // every x86-64 host this runs on
}

// VORELIN_VULKAN_NATIVE_PIPELINE_MEMO=2: every hit compares both keys.
TEST_F(MemoFixture, ModeTwoComparesEveryHit) {
    if (!env_is("VORELIN_VULKAN_NATIVE_PIPELINE_MEMO", "2")) GTEST_SKIP() << "a run of its own";
    native_pipeline_memo_lookup(request());
    native_pipeline_memo_lookup(request());
    native_pipeline_memo_lookup(request());
    // The first lookup misses and has nothing to compare; the two hits after it give 2.
    EXPECT_EQ(native_pipeline_memo_counters().compared, 2u);
}

// Runs only when the test below starts it by name. The matcher looks at the vertex record alone,
// so the second lookup accepts the entry of factor 1 for factor 2, and the comparison of mode 2
// must end the process before the printf. A null entry is refused, so the first lookup still
// misses.
TEST_F(MemoFixture, DISABLED_ChildAcceptsAnEntryOfOtherState) {
    testing::set_memo_matcher([](const NativePipelineRequest& r, const ReplayPipelineEntry* e) {
        return e && e->definition.vertex == r.vertex;
    });
    lookup_blend(1);
    lookup_blend(2);
    std::printf("still running\n");
}

TEST_F(MemoFixture, ModeTwoEndsTheProcessOnADisagreement) {
    if (!env_is("VORELIN_VULKAN_NATIVE_PIPELINE_MEMO", "2")) GTEST_SKIP() << "a run of its own";
    test::ChildOptions options;
    options.output = test::ChildOutput::capture;
    const test::ChildResult result =
        test::run_this_test(L"MemoFixture.DISABLED_ChildAcceptsAnEntryOfOtherState", options);
    EXPECT_EQ(result.exit_code, 4u) << result.output;
    // Counts as they stand after the child's first lookup, one request and one miss.
    EXPECT_NE(result.output.find("Native pipeline memo: requests 1 hits 0 misses 1 compared 0 "
                                 "associative 0 collisions 0 evictions 0\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Native pipeline memo disagrees with current named fields\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("still running"), std::string::npos);
}

} // namespace
} // namespace nx::nvn
