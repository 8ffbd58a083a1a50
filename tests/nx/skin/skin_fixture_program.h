// The skinning and morph programs' stand-ins: the compiled fixture modules
// with the binding roles the translator gives the game's programs, their
// written-binding masks and their local sizes.
#pragma once

#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/shader/spirv_rewrite.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"

#include <cstdint>
#include <string>

namespace nx::test {

namespace detail {

// `module` under `key` with the arguments block in uniform slot 0 and set 1's
// bindings in the storage slots `storage_slot` names.
template <class StorageSlot>
nx::nvn::ShaderRecord* fixture_program(const char* module, const std::string& key,
                                       StorageSlot storage_slot) {
    using namespace nx::nvn;
    ShaderRecord* r = nx::nvn::test::fixture_shader(module, ShaderStage::compute, key);
    for (ShaderBinding& b : r->reflection.bindings) {
        if (b.set == 0 && b.binding == 4) {
            b.role = BindingKind::uniform_block;
            b.slot = 0;
        } else if (b.set == 1) {
            b.role = BindingKind::storage_buffer;
            b.slot = storage_slot(b.binding);
        }
    }
    r->written_mask = spirv_written_binding_mask(r->words.data(), r->words.size());
    for (int i = 0; i < 3; ++i) r->local_size[i] = r->reflection.local_size[i];
    return r;
}

} // namespace detail

// The skin layout: source, palette and destination in storage slots 1, 0
// and 2.
inline nx::nvn::ShaderRecord* skin_fixture_program(const std::string& key) {
    return detail::fixture_program("skin_layout", key, [](uint32_t binding) {
        return binding == 0 ? 1 : binding == 1 ? 0 : 2;
    });
}

// The in-place morph: deltas in storage slot 0, the destination in slot 1.
inline nx::nvn::ShaderRecord* morph_fixture_program(const std::string& key) {
    return detail::fixture_program("morph_inplace", key,
                                   [](uint32_t binding) { return static_cast<int32_t>(binding); });
}

} // namespace nx::test
