// Hands the material stage's descriptor-buffer draws to the payload writers:
// the draw path sits below them and reaches them through its hook.
#include "nx/nvn/draw/descriptor_payload.h"
#include "nx/nvn/draw/material_sets.h"

namespace nx::nvn {
namespace {

void write_compact(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point,
                   const DescriptorLayoutRecord* layout,
                   const std::vector<CompactDescriptorValue>& values) {
    write_descriptor_buffer_sets_compact(command_buffer, bind_point, *layout, values);
}

void write_lists(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point,
                 const DescriptorLayoutRecord* layout,
                 const std::vector<VkWriteDescriptorSet>& writes,
                 const std::vector<uint8_t>& set_indices) {
    write_descriptor_buffer_sets(command_buffer, bind_point, *layout, writes, set_indices);
}

const bool installed = [] {
    DescriptorBufferWriters writers;
    writers.write_sets_compact = write_compact;
    writers.write_sets = write_lists;
    writers.print_reuse_stats = print_descriptor_reuse_stats;
    set_descriptor_buffer_writers(writers);
    return true;
}();

} // namespace
} // namespace nx::nvn
