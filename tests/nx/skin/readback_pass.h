// What the skin device tests read a destination back with: a GPU pass that
// copies storage slot 0 into storage slot 1, the direct dispatch command that
// runs it, and the storage buffer the last dispatch bound at set 1 with the
// copy out of it.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/shader/spirv_rewrite.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"

#include <cstdint>

namespace nx::test::skin {

// The pass under `key`, its bindings in the storage slots `storage_slot`
// names: under a skin program's key it stands in for a GPU-run skin.
template <class StorageSlot>
const nx::nvn::ShaderRecord* keyed_readback_program(const char* key, StorageSlot storage_slot) {
    using namespace nx::nvn;
    ShaderRecord* r = nx::nvn::test::fixture_shader("skin_readback", ShaderStage::compute, key);
    for (ShaderBinding& b : r->reflection.bindings) {
        b.role = BindingKind::storage_buffer;
        b.slot = storage_slot(b.binding);
    }
    r->written_mask = spirv_written_binding_mask(r->words.data(), r->words.size());
    return r;
}

inline const nx::nvn::ShaderRecord* readback_program() {
    static const nx::nvn::ShaderRecord* made = keyed_readback_program(
        "5b1dbac45b1dbac4", [](uint32_t binding) { return static_cast<int32_t>(binding); });
    return made;
}

// A dispatch of `x` groups by one by one.
inline nx::nvn::Cmd direct_dispatch(uint32_t x) {
    nx::nvn::Cmd c{};
    c.op = static_cast<uint8_t>(nx::nvn::CmdOp::DispatchCompute);
    c.i[0] = static_cast<int32_t>(x);
    c.i[1] = c.i[2] = 1;
    return c;
}

// The buffer the last dispatch bound at set 1, `binding`.
inline VkDescriptorBufferInfo bound_storage(uint32_t binding) {
    const nx::nvn::MaterialWrites& w = nx::nvn::material_writes();
    for (size_t k = 0; k < w.writes.size(); ++k)
        if (w.set_indices[k] == 1 && w.writes[k].dstBinding == binding &&
            !(w.info_index[k] >> 31) && w.info_index[k] < w.buffer_infos.size())
            return w.buffer_infos[w.info_index[k]];
    return {};
}

// Records the copy of `bytes` from the buffer the last dispatch bound at set
// 1, `binding`, into `into` at `at`; false, recording nothing, when nothing
// was bound there.
inline bool copy_bound_storage(VkCommandBuffer cb, uint32_t binding, VkBuffer into, VkDeviceSize at,
                               VkDeviceSize bytes) {
    const VkDescriptorBufferInfo copied = bound_storage(binding);
    if (copied.buffer == VK_NULL_HANDLE) return false;
    const VkBufferCopy region{copied.offset, at, bytes};
    vkCmdCopyBuffer(cb, copied.buffer, into, 1, &region);
    return true;
}

} // namespace nx::test::skin
