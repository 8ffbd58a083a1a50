// Host entries of the guest's texture and texture-builder storage calls.
#pragma once

namespace nx {
// Each entry here takes only the guest CPU state and returns nothing, so a call's arguments and
// its answer both have to pass through that state. The type is only declared, because a reference
// parameter needs no more, and files that include this stay free of its definition.
struct CPU;
}

namespace nx::nvn {

void TextureInitialize(CPU& cpu);
void TextureFinalize(CPU& cpu);
void TextureWriteTexels(CPU& cpu);
void TextureWriteTexelsStrided(CPU& cpu);
void TextureFlushTexels(CPU& cpu);
void TextureGetWidth(CPU& cpu);
void TextureGetHeight(CPU& cpu);
void TextureGetDepth(CPU& cpu);
void TextureGetFormat(CPU& cpu);
void TextureGetTarget(CPU& cpu);
void TextureGetLevels(CPU& cpu);
void TextureGetSamples(CPU& cpu);
void TextureGetFlags(CPU& cpu);
void TextureGetStride(CPU& cpu);
void TextureGetMemoryPool(CPU& cpu);
void TextureGetMemoryOffset(CPU& cpu);
void TextureGetStorageSize(CPU& cpu);
void TextureGetDepthStencilMode(CPU& cpu);

void TextureBuilderGetStorageSize(CPU& cpu);
void TextureBuilderGetStorageAlignment(CPU& cpu);
void TextureBuilderGetStorageClass(CPU& cpu);

} // namespace nx::nvn
