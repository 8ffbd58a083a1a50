// The command-buffer entries that copy textures into textures and buffers
// into textures, and clear texture regions: recorded as ops 28, 39 and 40
// with native packets unless their switches say otherwise.
#pragma once

#include <cstdint>

namespace nx {
struct CPU;
}

namespace nx::nvn {

void CommandBufferCopyTextureToTexture(CPU& cpu);
void CommandBufferCopyBufferToTexture(CPU& cpu);
void CommandBufferClearTexture(CPU& cpu);

// Transfer packets recorded so far (the packet line counts them).
uint64_t native_transfer_packets_recorded();

} // namespace nx::nvn
