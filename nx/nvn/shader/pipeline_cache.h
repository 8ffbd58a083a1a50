// The process's one VkPipelineCache, loaded from and saved to a file named
// after the GPU in the data root, and the creation statistics reported with
// the per-frame statistics (every tenth report also saves the cache).
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <string>

namespace nx::nvn {

// "<data root>/pipelines_<vendor>_<device>.bin", each number "%04x".
std::string pipeline_cache_path(uint32_t vendor, uint32_t device);

// The cache, loaded at the first call (null when NX_PIPELINE_CACHE turns it
// off or it cannot be made). Later calls return the same handle. The caller
// holds the Vulkan mutex; the device must exist.
VkPipelineCache get_pipeline_cache();

// Writes the cache file when the cache grew past what the file holds: a new
// file replaces the old in one step, and a failed write leaves the old one.
void save_pipeline_cache();

// One graphics pipeline created, and one ASTC texture decoded on the CPU.
void note_pipeline_creation(uint64_t nanoseconds);
void note_astc_decode(uint64_t nanoseconds);

// The creation line for the last `frames` frames when anything was counted;
// every tenth call saves the cache.
void print_creation_statistics(uint64_t frames);

// Whether a cache blob was written by this device: its version-one header's
// version, vendor, device and cache UUID match.
bool pipeline_cache_blob_matches(const void* data, size_t size,
                                 const VkPhysicalDeviceProperties& device);

struct PipelineCacheState {
    bool tried;
    VkPipelineCache cache;
    std::string path;
    uint64_t saved_size; // bytes known to be in the file
    uint64_t reports;
};
PipelineCacheState pipeline_cache_state();

namespace testing {
// Destroys the cache and forgets the state and counters, so that the next
// get_pipeline_cache() loads again.
void reset_pipeline_cache();
} // namespace testing

} // namespace nx::nvn
