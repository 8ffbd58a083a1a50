// The ledger counts what the renderer's function table makes and frees, on the
// software driver: single objects, arrays, pool members that go with their
// pool's reset or destruction, and releases it never saw made.
#include "tests/support/vulkan_ledger.h"

#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using nx::test::vulkan_ledger_counts;
using nx::test::VulkanLedgerCounts;

// Takes a snapshot of the ledger's counts, makes Vulkan calls through the function table, takes
// another snapshot and compares the two. Working with differences keeps the objects the context
// itself holds out of the results. The suite setup installs the ledger and then creates the one
// device the fixture's tests share, and the teardown of each test fails it on collected validation
// errors. The last test needs no device: it fills a counts value by hand and checks the text made
// from it.
class VulkanLedger : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Must come before the device is created. Otherwise the context's own instance, device and
        // pools would be made past the counting wrappers, and the first test expects to find them
        // counted.
        nx::test::install_vulkan_ledger();
        nx::nvn::set_window_handle_source(nullptr);
        // The device is created with the Vulkan mutex held; the guard lets go of it when the setup
        // returns, also when the assertion fails.
        std::lock_guard hold(nx::nvn::vulkan_mutex());
        ASSERT_TRUE(nx::nvn::create_vulkan_device());
    }
    void TearDown() override {
        // With no validation log configured there is nothing to collect, so the check is passed
        // over.
        if (!nx::test::validation_log_configured()) return;
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        EXPECT_TRUE(errors.empty()) << errors.size() << " validation errors, the first:\n"
                                    << (errors.empty() ? "" : errors[0]);
    }
    static VkDevice device() { return nx::nvn::vk_device(); }
};

TEST_F(VulkanLedger, TheContextsOwnObjectsAreCountedFromTheStart) {
    const VulkanLedgerCounts counts = vulkan_ledger_counts();
    // Exact numbers for the instance and the device, lower bounds for the rest, since the context
    // may hold several buffers, memory blocks or pools.
    EXPECT_EQ(counts.of("VkInstance"), 1);
    EXPECT_EQ(counts.of("VkDevice"), 1);
    // The upload buffer and its memory, the context's command pool.
    EXPECT_GE(counts.of("VkBuffer"), 1);
    EXPECT_GE(counts.of("VkDeviceMemory"), 1);
    EXPECT_GE(counts.of("VkCommandPool"), 1);
    EXPECT_EQ(counts.duplicate_creations, 0u);
    // The slots hold the counting wrappers, not the driver's commands.
    ASSERT_NE(nx::nvn::find_vulkan_slot("vkCreateImage"), nullptr);
    // The lookup gives the address of the slot, so it is dereferenced to compare the function
    // installed there with the one the ledger hands out for that name.
    EXPECT_EQ(*nx::nvn::find_vulkan_slot("vkCreateImage"),
              nx::test::vulkan_ledger_get_instance_proc(nx::nvn::vk_instance(), "vkCreateImage"));
}

TEST_F(VulkanLedger, SingleObjectsComeAndGo) {
    const VulkanLedgerCounts before = vulkan_ledger_counts();
    VkSamplerCreateInfo sampler_info{};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler_info.maxLod = 1.0f;
    VkSampler samplers[3] = {};
    for (VkSampler& s : samplers)
        ASSERT_EQ(vkCreateSampler(device(), &sampler_info, nullptr, &s), VK_SUCCESS);
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFence(device(), &fence_info, nullptr, &fence), VK_SUCCESS);

    // Three samplers and one fence make four creations, so `created` must rise by 4 while each
    // type rises by its own share.
    const VulkanLedgerCounts during = vulkan_ledger_counts();
    EXPECT_EQ(during.of("VkSampler"), before.of("VkSampler") + 3);
    EXPECT_EQ(during.of("VkFence"), before.of("VkFence") + 1);
    EXPECT_EQ(during.created, before.created + 4);

    // The middle sampler goes first, so the count has to follow releases that are not in the order
    // of creation.
    vkDestroySampler(device(), samplers[1], nullptr);
    EXPECT_EQ(vulkan_ledger_counts().of("VkSampler"), before.of("VkSampler") + 2);
    vkDestroySampler(device(), samplers[0], nullptr);
    vkDestroySampler(device(), samplers[2], nullptr);
    vkDestroyFence(device(), fence, nullptr);
    vkDestroyFence(device(), VK_NULL_HANDLE, nullptr); // allowed, and not a release

    const VulkanLedgerCounts after = vulkan_ledger_counts();
    EXPECT_EQ(after.of("VkSampler"), before.of("VkSampler"));
    EXPECT_EQ(after.of("VkFence"), before.of("VkFence"));
    // Three samplers and one fence make 4 releases. The destroy of a null handle must raise
    // neither this total nor the unknown releases below.
    EXPECT_EQ(after.released, before.released + 4);
    EXPECT_EQ(after.unknown_releases, before.unknown_releases);
}

TEST_F(VulkanLedger, PoolMembersGoWithTheirPool) {
    const VulkanLedgerCounts before = vulkan_ledger_counts();
    VkDescriptorSetLayoutBinding binding{};
    binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout_info.bindingCount = 1;
    layout_info.pBindings = &binding;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateDescriptorSetLayout(device(), &layout_info, nullptr, &layout), VK_SUCCESS);
    // Room for 8 sets of one uniform buffer descriptor each, more than the 3 and 2 sets taken from
    // the pools below.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Vulkan allows vkFreeDescriptorSets only on a pool made with this flag. The test frees one
    // set by itself, so it cannot do without it.
    pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool_info.maxSets = 8;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    VkDescriptorPool pools[2] = {};
    for (VkDescriptorPool& p : pools)
        ASSERT_EQ(vkCreateDescriptorPool(device(), &pool_info, nullptr, &p), VK_SUCCESS);

    // An allocation reads one layout for each set asked for, so the same layout is repeated. The
    // lambda below can therefore take `n` up to 3.
    const VkDescriptorSetLayout layouts[3] = {layout, layout, layout};
    auto allocate = [&](VkDescriptorPool pool, uint32_t n, VkDescriptorSet* sets) {
        VkDescriptorSetAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        info.descriptorPool = pool;
        info.descriptorSetCount = n;
        info.pSetLayouts = layouts;
        return vkAllocateDescriptorSets(device(), &info, sets);
    };
    VkDescriptorSet first[3] = {}, second[2] = {};
    ASSERT_EQ(allocate(pools[0], 3, first), VK_SUCCESS);
    ASSERT_EQ(allocate(pools[1], 2, second), VK_SUCCESS);
    EXPECT_EQ(vulkan_ledger_counts().of("VkDescriptorSet"), before.of("VkDescriptorSet") + 5);

    // One set freed alone, the rest of its pool with the pool's reset; the
    // other pool's sets with its destruction.
    ASSERT_EQ(vkFreeDescriptorSets(device(), pools[0], 1, &first[2]), VK_SUCCESS);
    // Of the 3 + 2 = 5 sets one is gone, so 4 are left: two in the first pool and two in the
    // second.
    EXPECT_EQ(vulkan_ledger_counts().of("VkDescriptorSet"), before.of("VkDescriptorSet") + 4);
    ASSERT_EQ(vkResetDescriptorPool(device(), pools[0], 0), VK_SUCCESS);
    // The reset names no sets, so the ledger has to find the two still in pools[0] by their pool.
    // The two in pools[1] must stay counted.
    EXPECT_EQ(vulkan_ledger_counts().of("VkDescriptorSet"), before.of("VkDescriptorSet") + 2);
    vkDestroyDescriptorPool(device(), pools[1], nullptr);
    EXPECT_EQ(vulkan_ledger_counts().of("VkDescriptorSet"), before.of("VkDescriptorSet"));

    // Command buffers go with their pool's destruction, or freed as an array.
    VkCommandPoolCreateInfo command_pool_info{};
    command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    command_pool_info.queueFamilyIndex = nx::nvn::vk_queue_family();
    VkCommandPool command_pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(device(), &command_pool_info, nullptr, &command_pool),
              VK_SUCCESS);
    VkCommandBufferAllocateInfo buffers_info{};
    buffers_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffers_info.commandPool = command_pool;
    buffers_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffers_info.commandBufferCount = 4;
    VkCommandBuffer buffers[4] = {};
    ASSERT_EQ(vkAllocateCommandBuffers(device(), &buffers_info, buffers), VK_SUCCESS);
    EXPECT_EQ(vulkan_ledger_counts().of("VkCommandBuffer"), before.of("VkCommandBuffer") + 4);
    // Frees the first two of the four buffers as an array. The other two are left for the pool's
    // destruction, and the loop at the end of the test shows whether they were released.
    vkFreeCommandBuffers(device(), command_pool, 2, buffers);
    EXPECT_EQ(vulkan_ledger_counts().of("VkCommandBuffer"), before.of("VkCommandBuffer") + 2);
    vkDestroyCommandPool(device(), command_pool, nullptr);

    // The reset has already emptied this pool, so its destruction must release the pool alone and
    // no set a second time.
    vkDestroyDescriptorPool(device(), pools[0], nullptr);
    vkDestroyDescriptorSetLayout(device(), layout, nullptr);
    const VulkanLedgerCounts after = vulkan_ledger_counts();
    // Compares each type in the final snapshot with its starting count, which also covers the
    // layout, the pools and the last command buffers without naming them.
    for (const auto& [type, n] : after.live) EXPECT_EQ(n, before.of(type)) << type;
    EXPECT_EQ(after.unknown_releases, before.unknown_releases);
    EXPECT_EQ(after.duplicate_creations, 0u);
}

TEST_F(VulkanLedger, AReleaseItNeverSawMadeIsAnAnomaly) {
    // A fence made past the ledger, straight through the driver's command,
    // then destroyed through the table.
    const auto create = reinterpret_cast<PFN_vkCreateFence>(
        nx::plat::vulkan_loader_proc()(nx::nvn::vk_instance(), "vkCreateFence"));
    ASSERT_NE(create, nullptr);
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(create(device(), &info, nullptr, &fence), VK_SUCCESS);
    // Taken after the direct creation, so the destroy below is the one event between the two
    // snapshots.
    const VulkanLedgerCounts before = vulkan_ledger_counts();
    vkDestroyFence(device(), fence, nullptr);
    const VulkanLedgerCounts after = vulkan_ledger_counts();
    EXPECT_EQ(after.unknown_releases, before.unknown_releases + 1);
    // A release with no matching creation must not lower the live count, or it would hide another
    // fence that is still alive.
    EXPECT_EQ(after.of("VkFence"), before.of("VkFence"));
}

TEST(VulkanLedgerText, NamesTheTypesWithLiveObjects) {
    VulkanLedgerCounts counts;
    EXPECT_EQ(nx::test::describe_live_objects(counts), "none");
    // A type with a count of zero must be left out of the text, and if nothing is live the text is
    // "none".
    counts.live = {{"VkBuffer", 2}, {"VkFence", 0}, {"VkImage", 3}};
    EXPECT_EQ(nx::test::describe_live_objects(counts), "VkBuffer 2, VkImage 3");
}

} // namespace
