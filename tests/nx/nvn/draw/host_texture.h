// A texture object over texels of the test's own, for tests and benches that
// draw into or sample guest textures without a guest pool of their own (the
// texels get a host pool): 2D, one level, one sample, four bytes a texel,
// rows packed.
#pragma once

#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/texture.h"
#include "tests/nx/nvn/resources/host_storage_pool.h"

#include <cstdint>
#include <vector>

namespace nx::test {

// The texels stay the caller's and must outlive the texture's use.
template <typename Texel>
nvn::Texture* install_host_texture(uint64_t guest_object, uint32_t format, uint32_t width,
                                   uint32_t height, std::vector<Texel>& texels) {
    nvn::Texture* t = nvn::initialize_object<nvn::Texture>(guest_object);
    t->format = format;
    t->target = 1;
    t->width = width;
    t->height = height;
    t->depth = t->levels = t->samples = 1;
    t->stride = width * 4;
    t->host_address = reinterpret_cast<uintptr_t>(texels.data());
    t->storage_size = texels.size() * sizeof(Texel);
    place_in_host_pool(*t);
    return t;
}

} // namespace nx::test
