// Descriptor-buffer payloads: a draw's or dispatch's descriptors encoded as
// bytes into the upload buffer, one region per set, with a cache of encoded
// descriptors per descriptor epoch and an optional cache of whole set-2
// (texture) payloads reused within one submit's replay.
#pragma once

#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::nvn {

// The compact form of one descriptor write.
struct CompactDescriptorValue {
    uint32_t type; // VkDescriptorType
    uint32_t binding;
    uint8_t set;
    uint8_t is_buffer; // 1 buffer info, 0 image info
    union {
        VkDescriptorBufferInfo buffer;
        VkDescriptorImageInfo image;
    };
};
static_assert(sizeof(CompactDescriptorValue) == 40);
static_assert(offsetof(CompactDescriptorValue, buffer) == 16);

// Precondition of both: the layout uses descriptor buffers. `sets` holds
// one set number per write.
void write_descriptor_buffer_sets(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point,
                                  const PipelineLayoutRecord& layout,
                                  const std::vector<VkWriteDescriptorSet>& writes,
                                  const std::vector<uint8_t>& sets);
void write_descriptor_buffer_sets_compact(VkCommandBuffer command_buffer,
                                          VkPipelineBindPoint bind_point,
                                          const PipelineLayoutRecord& layout,
                                          const std::vector<CompactDescriptorValue>& values);

// Writes one descriptor's bytes (the device's size for the type) through the
// byte cache; returns the size, 0 for a type payloads do not hold.
uint32_t encode_descriptor(uint8_t* destination, VkDescriptorType type,
                           const VkDescriptorBufferInfo* buffer,
                           const VkDescriptorImageInfo* image);

// The set-2 line (reuse on) and "nvn/vk: descriptor bytes %llu reused, %llu
// generated" when any was encoded; then those two counters start again.
void print_descriptor_reuse_stats();

// VORELIN_VULKAN_DESCRIPTOR_SET2_REUSE: exactly "1" 1, exactly "2" 2, else 0.
int descriptor_set2_reuse_mode();

// The current descriptor epoch: cached descriptor bytes and set-2 payloads
// are valid only within it. Advanced by every submit and every forgotten
// image, whose view and sampler handles new objects may take.
uint64_t descriptor_epoch();
void advance_descriptor_epoch();

struct DescriptorByteCounters {
    uint64_t reused, generated;
};
DescriptorByteCounters descriptor_byte_counters();

struct Set2ReuseCounters {
    uint64_t values, writes, no_set2, requests, hits, misses, compared, stores, collisions,
        evictions, unsupported, guarded, rebuilds, ring_bytes_saved;
};
Set2ReuseCounters& set2_reuse_counters();

inline constexpr uint32_t kDescriptorByteCacheSlots = 8192;
inline constexpr uint32_t kDescriptorByteCacheProbes = 16;
// The slot the byte cache probes first for a (type, resource) key.
uint32_t descriptor_cache_slot(uint32_t type, uint64_t buffer_or_sampler, uint64_t offset_or_view,
                               uint64_t range_or_layout);

namespace testing {
// The payload bytes of the set-2 entry used last (null when none), which a
// test corrupts to see the verification catch it.
uint8_t* last_set2_payload_bytes();
} // namespace testing

} // namespace nx::nvn
