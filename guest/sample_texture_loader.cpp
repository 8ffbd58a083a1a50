// The game's DDS texture loader as far as the sample needs it: its entry
// carries the atlas patch woven in as the translated loader's does, so the
// buffers the sample hands it are examined like the game's files.
#include "guest/guest_functions.h"
#include "nx/fast/texture_patch.h"

namespace {

void load_dds_texture(nx::GuestContext* ctx) {
    nx::fast::patch_recognised_dxt5_atlas(ctx->x[1], static_cast<uint32_t>(ctx->x[2]));
    ctx->x[0] = 0;
}

const nx::fixture::GuestFunctions loader_functions{
    {nx::fast::kDdsLoaderEntry, &load_dds_texture},
};

} // namespace
