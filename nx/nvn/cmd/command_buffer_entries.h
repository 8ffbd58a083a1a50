// The host entries of the guest's command-buffer lifetime, recording, copy
// stride and memory calls. X0 is always the guest command buffer.
#pragma once

namespace nx {
struct CPU;
}

namespace nx::nvn {

void CommandBufferInitialize(CPU& cpu);
void CommandBufferFinalize(CPU& cpu);
void CommandBufferBeginRecording(CPU& cpu);
void CommandBufferEndRecording(CPU& cpu);
void CommandBufferSetCopyRowStride(CPU& cpu);
void CommandBufferSetCopyImageStride(CPU& cpu);
void CommandBufferGetCopyRowStride(CPU& cpu);
void CommandBufferGetCopyImageStride(CPU& cpu);
void CommandBufferAddCommandMemory(CPU& cpu);
void CommandBufferAddControlMemory(CPU& cpu);
void CommandBufferGetCommandMemoryUsed(CPU& cpu);
void CommandBufferGetCommandMemorySize(CPU& cpu);
void CommandBufferGetCommandMemoryFree(CPU& cpu);
void CommandBufferGetControlMemoryUsed(CPU& cpu);
void CommandBufferGetControlMemorySize(CPU& cpu);
void CommandBufferGetControlMemoryFree(CPU& cpu);

} // namespace nx::nvn
