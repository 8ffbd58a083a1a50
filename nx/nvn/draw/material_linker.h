// The material linker: for every replayed draw and dispatch, the complete
// list of descriptor writes of the program (a buffer write per set-0/1
// binding, the image writes of the texture gather), collected in one reused
// output object that the descriptor-set stage consumes.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/descriptor_payload.h"
#include "nx/nvn/draw/material_plans.h"

#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <vector>

namespace nx::nvn {

// One write of a set as the set cache compares it.
struct SetKeyRecord {
    uint32_t binding = 0;
    uint32_t descriptor_type = 0;
    uint64_t words[3] = {};
};
static_assert(sizeof(SetKeyRecord) == 32);

inline constexpr uint32_t kMaterialSets = 4;

struct MaterialWrites {
    VkDescriptorSet sets[kMaterialSets] = {};
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<uint8_t> set_indices;
    std::vector<VkDescriptorBufferInfo> buffer_infos;
    std::vector<VkDescriptorImageInfo> image_infos;
    // Per write: its info's index, the image list's marked by the top bit.
    // The write's pointer is set once the lists are complete, since a large
    // draw may move them while it is being linked.
    std::vector<uint32_t> info_index;
    std::vector<CompactDescriptorValue> compact;
    bool compact_on = false;
    bool no_descriptor_sets = false;
    std::vector<SetKeyRecord> key_scratch;
    uint64_t dynamic_present = 0;
    uint32_t dynamic_offsets[64] = {};
    const DescriptorLayoutRecord* layout = nullptr;
};

// The one output object (replay only).
MaterialWrites& material_writes();

// Fills material_writes() for the draw or dispatch.
void LinkNativeMaterials(VkCommandBuffer command_buffer,
                         const std::vector<const ShaderRecord*>& shaders,
                         const DescriptorLayoutRecord* layout);

void current_material_sets(VkDescriptorSet (&sets)[kMaterialSets]);
// Copies the compact values into `destination` unless it is the output's own
// list; returns the compact flag.
bool take_compact_descriptor_values(std::vector<CompactDescriptorValue>& destination);

// Appends a write for the texture gather's image (or any other) infos.
void emit_material_buffer_write(uint32_t descriptor_type, uint32_t set, uint32_t binding,
                                const VkDescriptorBufferInfo& info);
void emit_material_image_write(uint32_t descriptor_type, uint32_t set, uint32_t binding,
                               const VkDescriptorImageInfo& info);

// The texture and image writes of a draw (sets 2 and 3), the linker's last
// step: by default the texture gather's writes (null restores them).
using MaterialImageStage = void (*)(VkCommandBuffer command_buffer,
                                    const std::vector<const ShaderRecord*>& shaders,
                                    const DescriptorLayoutRecord* layout);
void set_material_image_stage(MaterialImageStage stage);

struct StorageSlotSource {
    const uint8_t* host = nullptr;
    uint64_t size = 0;
    bool written = false;
};
StorageSlotSource storage_slot_source(const MaterialRecipe& recipe);
// The same from the reflected binding, as the direct path computes it.
StorageSlotSource storage_slot_source_direct(const ShaderRecord& shader,
                                             const ShaderBinding& binding);

// 64 zero bytes for the draw path.
MaterialBufferBinding default_uniform_block64();

// What a draw's geometry staging leaves for the draw: the index binding and
// type, and the vertex streams the vertex shader reads.
struct DrawIndexState {
    uint32_t index_type = VK_INDEX_TYPE_UINT16;
    MaterialBufferBinding index{};
    const uint8_t* index_host = nullptr; // the guest's index bytes, null when none
    uint64_t index_bytes = 0;            // of them inside their memory pool
    replay::DrawVertexBindings geometry{};
};
bool stage_draw_index_range(VkCommandBuffer command_buffer, const ShaderRecord* vertex_shader,
                            bool indexed, const Cmd& draw, DrawIndexState& state);
namespace testing {
// The draw's vertex streams come from the last draw's when their inputs are
// unchanged in the same upload generation (on by default); off asks for
// every stream at every draw.
void set_stream_memo(bool on);
} // namespace testing

// The render size the support buffer and the memo use: the first viewport as
// replayed, 1280 x 720 before any.
void material_render_size(float& width, float& height);

// NX_COMPACT_DESCRIPTOR_VALUES starts with "1".
bool compact_descriptor_values_switch();
// NX_WRITE_BACK_ALL is set.
bool write_back_all_switch();

// Tests: a change applied to every plan-path storage source before the
// verifying mode compares it with the direct one (null: none).
void set_storage_source_test_seam(void (*seam)(StorageSlotSource&));

} // namespace nx::nvn
