// The Vulkan sampler cache on the software driver, validation checked after
// every test: one sampler per distinct value record and variant, a failed
// creation said and tried again, and the mirror-clamp fallback.
#include "nx/nvn/resources/sampler.h"
#include "nx/nvn/resources/sampler_cache.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Holds the real entry point once the fake has taken its slot in the function table. It doubles as
// the "already installed" mark: SetUp saves the slot just while this is null, because a second
// save would store the fake itself and make it call itself without end.
PFN_vkCreateSampler real_create = nullptr;
// Copies of the create infos in call order, failed attempts included. The copies are shallow, so
// the tests read plain fields and follow no pNext chain.
std::vector<VkSamplerCreateInfo> g_creates;
// How many of the next creations fail; each failure takes one off, after which calls reach the
// driver again.
int g_failures = 0;

VKAPI_ATTR VkResult VKAPI_CALL create_sampler(VkDevice device, const VkSamplerCreateInfo* info,
                                              const VkAllocationCallbacks* allocator,
                                              VkSampler* sampler) {
    g_creates.push_back(*info);
    if (g_failures > 0) {
        --g_failures;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return real_create(device, info, allocator, sampler);
}

class SamplerCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(nx::test::images::make_context());
        if (!real_create) {
            real_create = ::vkCreateSampler;
            ::vkCreateSampler = &create_sampler;
        }
        // The record and the failure count start afresh, but the sampler cache is not emptied
        // here, so tests use lod_bias values of their own and compare cache sizes by difference.
        g_creates.clear();
        g_failures = 0;
    }
    void TearDown() override {
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        // The message is evaluated only when the expectation fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
};

// The bias keeps the tests' records apart: 0.125, 0.375, 0.5 and 0.625 each need a new sampler.
SamplerValues distinct(float bias) {
    SamplerValues v;
    v.min_filter = 5;
    v.mag_filter = 1;
    v.lod_bias = bias;
    v.compare_function = 2;
    return v;
}

TEST_F(SamplerCache, IdenticalValuesShareOneSamplerPerVariant) {
    const auto a = native_pools::make_sampler_plan(distinct(0.125f));
    const auto b = native_pools::make_sampler_plan(distinct(0.125f));
    const size_t cached = vk_sampler_cache_size();
    const uint64_t uses = sampler_counters().uses.load();
    const VkSampler plain = sampler_plan_vk_sampler(*a, 0);
    const VkSampler compared = sampler_plan_vk_sampler(*a, 1);
    ASSERT_NE(plain, VK_NULL_HANDLE);
    ASSERT_NE(compared, VK_NULL_HANDLE);
    EXPECT_NE(plain, compared);
    EXPECT_EQ(sampler_plan_vk_sampler(*b, 0), plain);
    EXPECT_EQ(sampler_plan_vk_sampler(*b, 1), compared);
    EXPECT_EQ(vk_sampler_for_values(distinct(0.125f), 1), compared);
    EXPECT_EQ(g_creates.size(), 2u);
    EXPECT_EQ(vk_sampler_cache_size(), cached + 2);
    // Five lookups were made but four count as uses: those through a plan. The lookup by values
    // leaves the counter alone.
    EXPECT_EQ(sampler_counters().uses.load(), uses + 4);
    EXPECT_EQ(g_creates[1].compareEnable, VK_TRUE);
    EXPECT_EQ(g_creates[1].compareOp, VK_COMPARE_OP_LESS);
}

TEST_F(SamplerCache, AFailedCreationIsSaidNotCachedAndMadeNextTime) {
    const auto plan = native_pools::make_sampler_plan(distinct(0.375f));
    // One failure is armed: the first call gets -1 and null, the second creates, and the third is
    // answered from the cache, which leaves two recorded attempts.
    g_failures = 1;
    CaptureStderr();
    EXPECT_EQ(sampler_plan_vk_sampler(*plan, 0), VK_NULL_HANDLE);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("nvn/vk: vkCreateSampler failed (-1)"), std::string::npos) << log;
    const VkSampler made = sampler_plan_vk_sampler(*plan, 0);
    EXPECT_NE(made, VK_NULL_HANDLE);
    EXPECT_EQ(sampler_plan_vk_sampler(*plan, 0), made);
    EXPECT_EQ(g_creates.size(), 2u);
}

TEST_F(SamplerCache, MirrorClampIsUsedOnlyWithItsExtension) {
    for (const bool extension : {true, false}) {
        SCOPED_TRACE(extension);
        if (extension && !sampler_mirror_clamp_enabled()) continue;
        const bool saved = vulkan_context().mirror_clamp_to_edge;
        vulkan_context().mirror_clamp_to_edge = extension;
        // Each pass has its own bias, so the second cannot be answered by the sampler the first
        // left in the cache.
        SamplerValues v = distinct(extension ? 0.5f : 0.625f);
        v.wrap_s = 2;
        v.wrap_t = 3;
        v.wrap_r = 4;
        g_creates.clear();
        EXPECT_NE(vk_sampler_for_values(v, 0), VK_NULL_HANDLE);
        // Restored before the ASSERT, which returns from the test on failure and would leave the
        // changed switch to later tests.
        vulkan_context().mirror_clamp_to_edge = saved;
        ASSERT_EQ(g_creates.size(), 1u);
        // Wrap values 2, 3 and 4 share one address mode in either case.
        const VkSamplerAddressMode want = extension ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE
                                                    : VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
        EXPECT_EQ(g_creates[0].addressModeU, want);
        EXPECT_EQ(g_creates[0].addressModeV, want);
        EXPECT_EQ(g_creates[0].addressModeW, want);
    }
}

} // namespace
} // namespace nx::nvn
