// A host-memory upload ring in place of the renderer's upload buffer, and a
// recording wrapper over the function table's copy, barrier, indirect
// dispatch and properties slots, so the compute-written ranges can be driven
// without a device.
#pragma once

#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nx::test {

// One flat record serves all four kinds of call, and fields a kind does not use keep their
// defaults. An indirect dispatch puts its argument buffer in target and its position in offset; a
// closed pass fills only reason.
struct RecordedCall {
    std::string what; // "copy", "barrier", "indirect", "close"
    VkBuffer source = VK_NULL_HANDLE, target = VK_NULL_HANDLE;
    VkBufferCopy region{};
    VkPipelineStageFlags source_stage = 0, target_stage = 0;
    VkDependencyFlags dependency = 0;
    uint32_t memory_barriers = 0, buffer_barriers = 0, image_barriers = 0;
    VkAccessFlags source_access = 0, target_access = 0;
    // A copy: how many regions its call carried. A barrier: its first
    // buffer barrier.
    uint32_t call_regions = 0;
    VkBufferMemoryBarrier buffer_barrier{};
    uint64_t offset = 0;
    uint32_t reason = 0;
};

// Call install before the code under test and uninstall before this object goes away. While
// installed it must not be moved or copied over, since the ring pointer, the mapped pointers and
// active all refer to this instance.
struct HostRanges {
    static constexpr uint64_t kRingBytes = 16u << 20;
    // Filled with a nonzero byte so that memory nobody wrote does not pass for zeroed data.
    std::vector<uint8_t> memory = std::vector<uint8_t>(kRingBytes, 0xCD);
    nvn::UploadRing ring;
    std::vector<RecordedCall> calls;
    bool pass_open = false;
    // Read each time the properties function below runs, so a test can change them after install.
    uint64_t storage_alignment = 16, uniform_alignment = 16;
    // The replacements are lambdas without captures, as plain function pointers require, so they
    // reach the instance through this pointer. Only one instance can be installed at a time.
    static inline HostRanges* active = nullptr;

    // A made-up handle that names no Vulkan object. The replacements below only store handles, so
    // it serves for comparison alone.
    static VkBuffer ring_buffer() { return reinterpret_cast<VkBuffer>(uintptr_t{0x5000}); }

    void install() {
        active = this;
        ring.buffer = ring_buffer();
        ring.mapped = memory.data();
        ring.size = kRingBytes;
        // Allocations take the upper half; tests place entries' copies below.
        ring.write = ring.retired = ring.submit_start = ring.part_start = kRingBytes / 2;
        nvn::vulkan_context().upload.mapped = memory.data();
        nvn::set_upload_ring(&ring, {});
        vkCmdCopyBuffer = [](VkCommandBuffer, VkBuffer s, VkBuffer t, uint32_t n,
                             const VkBufferCopy* r) {
            // Each region gets its own entry: a call with 3 regions adds three copies, all with
            // call_regions 3, and a call with none adds nothing.
            for (uint32_t k = 0; k < n; ++k) {
                RecordedCall c{"copy"};
                c.source = s;
                c.target = t;
                c.region = r[k];
                c.call_regions = n;
                active->calls.push_back(c);
            }
        };
        vkCmdPipelineBarrier = [](VkCommandBuffer, VkPipelineStageFlags s, VkPipelineStageFlags t,
                                  VkDependencyFlags d, uint32_t m, const VkMemoryBarrier* mb,
                                  uint32_t b, const VkBufferMemoryBarrier* bb, uint32_t i,
                                  const VkImageMemoryBarrier*) {
            RecordedCall c{"barrier"};
            c.source_stage = s;
            c.target_stage = t;
            c.dependency = d;
            c.memory_barriers = m;
            c.buffer_barriers = b;
            c.image_barriers = i;
            // The arrays are read only when their count is nonzero, as the pointer may be null
            // otherwise. Only the first memory barrier's masks are kept; the counts tell whether
            // there were more.
            if (m) {
                c.source_access = mb[0].srcAccessMask;
                c.target_access = mb[0].dstAccessMask;
            }
            if (b) c.buffer_barrier = bb[0];
            active->calls.push_back(c);
        };
        vkCmdDispatchIndirect = [](VkCommandBuffer, VkBuffer b, VkDeviceSize o) {
            RecordedCall c{"indirect"};
            c.target = b;
            c.offset = o;
            active->calls.push_back(c);
        };
        // Only these two limits are written. Everything else in the structure stays as the caller
        // left it.
        vkGetPhysicalDeviceProperties = [](VkPhysicalDevice, VkPhysicalDeviceProperties* p) {
            p->limits.minStorageBufferOffsetAlignment = active->storage_alignment;
            p->limits.minUniformBufferOffsetAlignment = active->uniform_alignment;
        };
        nvn::PassHooks passes{};
        passes.pass_is_open = [] { return active->pass_open; };
        passes.close_pass = [](VkCommandBuffer, uint32_t reason) {
            RecordedCall c{"close"};
            c.reason = reason;
            active->calls.push_back(c);
            // Later queries of pass_is_open then see the pass closed, as they would after a real
            // close. A test sets pass_open again to model a new pass.
            active->pass_open = false;
        };
        nvn::set_pass_hooks(passes);
    }

    // Leaves null pointers and empty hooks, not whatever was there before install, so later code
    // needing the real functions must load them again. The recorded calls stay readable.
    void uninstall() {
        nvn::set_pass_hooks({});
        vkCmdCopyBuffer = nullptr;
        vkCmdPipelineBarrier = nullptr;
        vkCmdDispatchIndirect = nullptr;
        vkGetPhysicalDeviceProperties = nullptr;
        nvn::set_upload_ring(nullptr, {});
        nvn::vulkan_context().upload.mapped = nullptr;
        active = nullptr;
    }

    // Just the kinds, in call order, so that a test can compare a whole sequence in one
    // expectation.
    std::vector<std::string> sequence() const {
        std::vector<std::string> s;
        for (const RecordedCall& c : calls) s.push_back(c.what);
        return s;
    }
};

} // namespace nx::test
