// The host entries of texture pools, sampler pools and samplers, and the
// texture-handle entries. Pool slots live only in the host pool's maps and
// in the publisher; each registration records what the slot held before in
// the object history.
#pragma once

namespace nx {
struct CPU;
}

namespace nx::nvn {

// X0 pool, X1 memory pool, X2 offset, X3 descriptor count; X0 = 1.
void TextureSamplerPoolInitialize(CPU& cpu);
void TextureSamplerPoolFinalize(CPU& cpu);
// X0 pool, X1 id, X2 texture, X3 view (0: none).
void TexturePoolRegister(CPU& cpu);
// X0 pool, X1 id, X2 sampler or sampler builder.
void SamplerPoolRegisterSampler(CPU& cpu);
void SamplerPoolRegisterSamplerBuilder(CPU& cpu);
void TextureSamplerPoolGetMemoryPool(CPU& cpu);
void TextureSamplerPoolGetMemoryOffset(CPU& cpu);
void TextureSamplerPoolGetSize(CPU& cpu);
// Bits 0-19 the texture id, bits 20-31 the sampler id.
void DeviceGetTextureHandle(CPU& cpu);
void DeviceGetTexelFetchHandle(CPU& cpu);
void DeviceGetImageHandle(CPU& cpu);

// X0 sampler, X1 builder; X0 = 1.
void SamplerInitialize(CPU& cpu);
void SamplerFinalize(CPU& cpu);
// Outputs through non-null pointers; floats in S0. A sampler that is not
// found answers the default values.
void SamplerGetMinMagFilter(CPU& cpu);
void SamplerGetWrapMode(CPU& cpu);
void SamplerGetLodClamp(CPU& cpu);
void SamplerGetLodBias(CPU& cpu);
void SamplerGetMaxAnisotropy(CPU& cpu);
void SamplerGetReductionFilter(CPU& cpu);
void SamplerGetCompare(CPU& cpu);
void SamplerGetBorderColor(CPU& cpu);

} // namespace nx::nvn
