#pragma once
// A recording stand-in for the driver's layout commands, for tests of
// descriptor-buffer layouts (no driver here offers them): set layouts, their
// sizes and binding offsets, support queries and pipeline layouts are
// answered and recorded without a device, and the layouts' device facts say
// descriptor buffers are in use with the fake's properties.

#include "nx/nvn/shader/layout_device.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <vector>

namespace nx::nvn::test {

struct FakeSetLayout {
    VkDescriptorSetLayoutCreateFlags flags = 0;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
};

struct LayoutFake {
    // Every set layout made, by handle (handle = kFirstHandle + index).
    std::vector<FakeSetLayout> set_layouts;
    // The set layouts of every pipeline layout made, by handle likewise.
    std::vector<std::vector<VkDescriptorSetLayout>> pipeline_layouts;
    // The next this many creations fail.
    int fail_set_layouts = 0;
    int fail_pipeline_layouts = 0;
    // Pipeline layouts over descriptor-buffer set layouts fail.
    bool refuse_descriptor_buffer_pipeline_layouts = false;
    // Support queries answer "unsupported".
    bool unsupported = false;
    // Added to every descriptor-buffer set layout's size.
    uint64_t extra_set_bytes = 0;
    uint64_t size_queries = 0, offset_queries = 0, support_queries = 0;
};

inline constexpr uint64_t kFirstFakeHandle = 0x1000;

// The fake's state; installing resets it.
LayoutFake& layout_fake();

// Device facts of a descriptor-buffer device: 32-byte image descriptors,
// 16-byte buffer descriptors, alignment 64, ranges of 256 MiB and roomy
// limits (8 dynamic uniform buffers per layout).
LayoutDeviceFacts fake_descriptor_buffer_facts();

// Puts the fake into the function table and its facts (or `facts`) in place
// of the device's; the destructor puts back what was there.
class ScopedLayoutFake {
public:
    explicit ScopedLayoutFake(const LayoutDeviceFacts& facts = fake_descriptor_buffer_facts());
    ~ScopedLayoutFake();
    ScopedLayoutFake(const ScopedLayoutFake&) = delete;
    ScopedLayoutFake& operator=(const ScopedLayoutFake&) = delete;

private:
    void* saved_[7];
};

// The recorded set layout behind a handle of the fake, or null.
const FakeSetLayout* fake_set_layout(VkDescriptorSetLayout handle);

} // namespace nx::nvn::test
