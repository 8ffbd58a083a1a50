// The skinning programs' stand-in: the compiled skin-layout module with the
// binding roles the translator gives the game's programs (the arguments
// block in uniform slot 0; source, palette and destination in storage slots
// 1, 0 and 2), its written-binding mask and its local size.
#pragma once

#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/shader/spirv_rewrite.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"

#include <string>

namespace nx::test {

inline nx::nvn::ShaderRecord* skin_fixture_program(const std::string& key) {
    using namespace nx::nvn;
    ShaderRecord* r = nx::nvn::test::fixture_shader("skin_layout", ShaderStage::compute, key);
    for (ShaderBinding& b : r->reflection.bindings) {
        if (b.set == 0 && b.binding == 4) {
            b.role = BindingKind::uniform_block;
            b.slot = 0;
        } else if (b.set == 1) {
            b.role = BindingKind::storage_buffer;
            b.slot = b.binding == 0 ? 1 : b.binding == 1 ? 0 : 2;
        }
    }
    r->written_mask = spirv_written_binding_mask(r->words.data(), r->words.size());
    for (int i = 0; i < 3; ++i) r->local_size[i] = r->reflection.local_size[i];
    return r;
}

} // namespace nx::test
