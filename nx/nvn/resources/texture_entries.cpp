// Registered from a static object: linked whole, never from a static library.
#include "nx/nvn/resources/texture_entries.h"

#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture_storage.h"
#include "nx/nvn/resources/textures.h"

namespace nx::nvn {
namespace {

// Guest calls pass the object's address in x[0] and take the result from the same register, so the
// lookup comes before the store. The value comes from the host record and is widened to 64 bits.
// An unknown texture answers 0, which the guest cannot tell from a field that is really 0.
template <typename F> void answer(CPU& cpu, F field) {
    const Texture* t = find_texture(cpu.x[0]);
    cpu.x[0] = t ? static_cast<uint64_t>(field(*t)) : 0;
}

} // namespace

void TextureInitialize(CPU& cpu) {
    initialize_texture(cpu, cpu.x[0], cpu.x[1]);
}

void TextureFinalize(CPU& cpu) {
    finalize_texture(cpu.x[0]);
}

// The plain form is the strided one with both strides 0, so the two entries share one path.
void TextureWriteTexels(CPU& cpu) {
    write_texels(cpu, cpu.x[0], cpu.x[1], cpu.x[2], cpu.x[3], 0, 0);
}

// The two strides follow the four common arguments, in x[4] and x[5].
void TextureWriteTexelsStrided(CPU& cpu) {
    write_texels(cpu, cpu.x[0], cpu.x[1], cpu.x[2], cpu.x[3], cpu.x[4], cpu.x[5]);
}

// Writes are queued when made; there is nothing left to flush.
void TextureFlushTexels(CPU&) {}

void TextureGetWidth(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.width; });
}
void TextureGetHeight(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.height; });
}
void TextureGetDepth(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.depth; });
}
void TextureGetFormat(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.format; });
}
void TextureGetTarget(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.target; });
}
void TextureGetLevels(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.levels; });
}
void TextureGetSamples(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.samples; });
}
void TextureGetFlags(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.flags; });
}
// Answers 0 for a block-linear texture, which has no row pitch.
void TextureGetStride(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.stride; });
}
// Gives back the guest address of the pool's object, never a host pointer, so the guest can use it
// in further calls.
void TextureGetMemoryPool(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.memory_pool; });
}
void TextureGetMemoryOffset(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.memory_offset; });
}
void TextureGetStorageSize(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.storage_size; });
}
void TextureGetDepthStencilMode(CPU& cpu) {
    answer(cpu, [](const Texture& t) { return t.depth_stencil_mode; });
}

// Worked out from the builder on each call, so no texture has to exist yet. Size and alignment
// come from the same computation and therefore agree for an unchanged builder.
void TextureBuilderGetStorageSize(CPU& cpu) {
    cpu.x[0] = texture_builder_storage(cpu, cpu.x[0]).size;
}
void TextureBuilderGetStorageAlignment(CPU& cpu) {
    cpu.x[0] = texture_builder_storage(cpu, cpu.x[0]).alignment;
}
void TextureBuilderGetStorageClass(CPU& cpu) {
    // The store is needed even for a constant: without it the builder's address would remain in
    // x[0] and be taken as the result.
    cpu.x[0] = 0;
}

namespace {

// Constructing this object during static initialisation is what registers the handlers. Each
// string is the name an entry is registered under, so changing one changes which name leads to the
// handler, and a new handler does nothing until it has a row here.
const GraphicsEntryRegistration register_pool_entries{
    {"nvnTextureInitialize", &TextureInitialize},
    {"nvnTextureFinalize", &TextureFinalize},
    {"nvnTextureWriteTexels", &TextureWriteTexels},
    {"nvnTextureWriteTexelsStrided", &TextureWriteTexelsStrided},
    {"nvnTextureFlushTexels", &TextureFlushTexels},
    {"nvnTextureGetWidth", &TextureGetWidth},
    {"nvnTextureGetHeight", &TextureGetHeight},
    {"nvnTextureGetDepth", &TextureGetDepth},
    {"nvnTextureGetFormat", &TextureGetFormat},
    {"nvnTextureGetTarget", &TextureGetTarget},
    {"nvnTextureGetLevels", &TextureGetLevels},
    {"nvnTextureGetSamples", &TextureGetSamples},
    {"nvnTextureGetFlags", &TextureGetFlags},
    {"nvnTextureGetStride", &TextureGetStride},
    {"nvnTextureGetMemoryPool", &TextureGetMemoryPool},
    {"nvnTextureGetMemoryOffset", &TextureGetMemoryOffset},
    {"nvnTextureGetStorageSize", &TextureGetStorageSize},
    {"nvnTextureGetDepthStencilMode", &TextureGetDepthStencilMode},
};

// Both storage class names lead to the same handler, so the raw query answers 0 as well.
const GraphicsEntryRegistration register_texture_builder_entries{
    {"nvnTextureBuilderGetStorageSize", &TextureBuilderGetStorageSize},
    {"nvnTextureBuilderGetStorageAlignment", &TextureBuilderGetStorageAlignment},
    {"nvnTextureBuilderGetStorageClass", &TextureBuilderGetStorageClass},
    {"nvnTextureBuilderGetRawStorageClass", &TextureBuilderGetStorageClass},
};

} // namespace

} // namespace nx::nvn
