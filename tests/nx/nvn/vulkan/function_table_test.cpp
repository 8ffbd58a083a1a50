// The shared Vulkan function table under its two users: a pass without an
// instance (each user's first) never clears or replaces what a pass with an
// instance stored, whichever comes first.
#include "nx/nvn/vulkan/function_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

VkInstance const kInstance = reinterpret_cast<VkInstance>(uintptr_t{0x1000});

// A distinct fake address per table entry, per kind of answer.
PFN_vkVoidFunction fake_address(const char* name, uintptr_t kind) {
    const nx::nvn::VulkanFunctionEntry* first = nx::nvn::kVulkanFunctionTable;
    for (unsigned i = 0; i < nx::nvn::kVulkanFunctionCount; ++i)
        if (std::strcmp(first[i].name, name) == 0)
            return reinterpret_cast<PFN_vkVoidFunction>(kind + 16 * i);
    return nullptr;
}

bool is_global(const char* name) {
    return std::strcmp(name, "vkEnumerateInstanceVersion") == 0;
}

// A loader: without an instance only its global commands; with one, every
// command, at other addresses.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_loader(VkInstance instance, const char* name) {
    if (!instance) return is_global(name) ? fake_address(name, 0x100000) : nullptr;
    return fake_address(name, 0x200000);
}

class SharedFunctionTable : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& entry : nx::nvn::kVulkanFunctionTable) {
            saved_.push_back(*entry.slot);
            *entry.slot = nullptr;
        }
    }
    void TearDown() override {
        for (unsigned i = 0; i < nx::nvn::kVulkanFunctionCount; ++i)
            *nx::nvn::kVulkanFunctionTable[i].slot = saved_[i];
    }
    static void expect_all_from_instance() {
        for (const auto& entry : nx::nvn::kVulkanFunctionTable)
            ASSERT_EQ(*entry.slot, fake_address(entry.name, 0x200000)) << entry.name;
    }

private:
    std::vector<PFN_vkVoidFunction> saved_;
};

TEST_F(SharedFunctionTable, AFirstPassAfterTheOtherUsersInstancePassKeepsEverySlot) {
    nx::nvn::resolve_vulkan_functions(fake_loader, kInstance);
    nx::nvn::resolve_vulkan_functions(fake_loader, VK_NULL_HANDLE);
    expect_all_from_instance();
}

TEST_F(SharedFunctionTable, AnInstancePassAfterBothFirstPassesFillsEverySlot) {
    nx::nvn::resolve_vulkan_functions(fake_loader, VK_NULL_HANDLE);
    for (const auto& entry : nx::nvn::kVulkanFunctionTable)
        ASSERT_EQ(*entry.slot, is_global(entry.name) ? fake_address(entry.name, 0x100000) : nullptr)
            << entry.name;
    nx::nvn::resolve_vulkan_functions(fake_loader, VK_NULL_HANDLE);
    nx::nvn::resolve_vulkan_functions(fake_loader, kInstance);
    expect_all_from_instance();
}

TEST_F(SharedFunctionTable, AnInstanceThatLacksACommandLeavesItsSlot) {
    nx::nvn::resolve_vulkan_functions(fake_loader, kInstance);
    auto lacking = [](VkInstance, const char*) -> PFN_vkVoidFunction { return nullptr; };
    nx::nvn::resolve_vulkan_functions(lacking, kInstance);
    expect_all_from_instance();
}

} // namespace
