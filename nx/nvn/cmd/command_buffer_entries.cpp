// Registered from a static object: linked whole, never from a static library.
#include "nx/nvn/cmd/command_buffer_entries.h"

#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/target_entries.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"

namespace nx::nvn {

// X0 carries the argument in and the result out, so the address is used before it is overwritten.
// The result is 1 whatever happened inside.
void CommandBufferInitialize(CPU& cpu) {
    initialize_command_buffer(cpu.x[0]);
    cpu.x[0] = 1;
}

// Leaves X0 as it was, since there is no result to give.
void CommandBufferFinalize(CPU& cpu) {
    finalize_command_buffer(cpu.x[0]);
}

// The list itself is not shown to the guest here; it learns of it only through the handle that
// ending returns.
void CommandBufferBeginRecording(CPU& cpu) {
    begin_recording(cpu.x[0]);
}

// X30 is the AArch64 link register. Both registers are read before X0 receives the handle, and a
// handle comes back even for an unknown buffer.
void CommandBufferEndRecording(CPU& cpu) {
    cpu.x[0] = end_recording(cpu.x[0], cpu.x[30]);
}

// The stride in X1 is stored as given, with no range or alignment check.
void CommandBufferSetCopyRowStride(CPU& cpu) {
    set_copy_row_stride(cpu.x[0], cpu.x[1]);
}

void CommandBufferSetCopyImageStride(CPU& cpu) {
    set_copy_image_stride(cpu.x[0], cpu.x[1]);
}

// An unknown buffer answers 0, which looks the same as a stride that was never set.
void CommandBufferGetCopyRowStride(CPU& cpu) {
    cpu.x[0] = copy_row_stride(cpu.x[0]);
}

void CommandBufferGetCopyImageStride(CPU& cpu) {
    cpu.x[0] = copy_image_stride(cpu.x[0]);
}

// X1 is the pool, X2 the offset in it and X3 the size. Each call replaces the previous memory and
// restarts its usage at zero.
void CommandBufferAddCommandMemory(CPU& cpu) {
    add_command_memory(cpu.x[0], cpu.x[1], cpu.x[2], cpu.x[3]);
}

void CommandBufferAddControlMemory(CPU& cpu) {
    add_control_memory(cpu.x[0], cpu.x[2]); // X1, the control memory's address, is not kept
}

// Includes commands recorded but not yet ended, so the value grows while recording goes on.
void CommandBufferGetCommandMemoryUsed(CPU& cpu) {
    cpu.x[0] = command_memory_used(cpu.x[0]);
}

void CommandBufferGetCommandMemorySize(CPU& cpu) {
    cpu.x[0] = command_memory_size(cpu.x[0]);
}

// Used and free are separate locked reads; their sum matches the size only if nothing is recorded
// in between.
void CommandBufferGetCommandMemoryFree(CPU& cpu) {
    cpu.x[0] = command_memory_free(cpu.x[0]);
}

void CommandBufferGetControlMemoryUsed(CPU& cpu) {
    cpu.x[0] = control_memory_used(cpu.x[0]);
}

void CommandBufferGetControlMemorySize(CPU& cpu) {
    cpu.x[0] = control_memory_size(cpu.x[0]);
}

// Counts 4 bytes a command, against 16 for command memory.
void CommandBufferGetControlMemoryFree(CPU& cpu) {
    cpu.x[0] = control_memory_free(cpu.x[0]);
}

namespace {

// In the order of the guest interface's command-buffer table.
const GraphicsEntryRegistration register_command_buffer_entries{
    {"nvnCommandBufferInitialize", &CommandBufferInitialize},
    {"nvnCommandBufferFinalize", &CommandBufferFinalize},
    {"nvnCommandBufferBeginRecording", &CommandBufferBeginRecording},
    {"nvnCommandBufferEndRecording", &CommandBufferEndRecording},
    {"nvnCommandBufferSetCopyRowStride", &CommandBufferSetCopyRowStride},
    {"nvnCommandBufferSetCopyImageStride", &CommandBufferSetCopyImageStride},
    {"nvnCommandBufferGetCopyRowStride", &CommandBufferGetCopyRowStride},
    {"nvnCommandBufferGetCopyImageStride", &CommandBufferGetCopyImageStride},
    {"nvnCommandBufferAddCommandMemory", &CommandBufferAddCommandMemory},
    {"nvnCommandBufferAddControlMemory", &CommandBufferAddControlMemory},
    {"nvnCommandBufferGetCommandMemoryUsed", &CommandBufferGetCommandMemoryUsed},
    {"nvnCommandBufferGetCommandMemorySize", &CommandBufferGetCommandMemorySize},
    {"nvnCommandBufferGetCommandMemoryFree", &CommandBufferGetCommandMemoryFree},
    {"nvnCommandBufferGetControlMemoryUsed", &CommandBufferGetControlMemoryUsed},
    {"nvnCommandBufferGetControlMemorySize", &CommandBufferGetControlMemorySize},
    {"nvnCommandBufferGetControlMemoryFree", &CommandBufferGetControlMemoryFree},
    {"nvnCommandBufferSetRenderTargets", &CommandBufferSetRenderTargets},
    {"nvnCommandBufferClearColor", &CommandBufferClearColor},
    {"nvnCommandBufferClearDepthStencil", &CommandBufferClearDepthStencil},
    {"nvnCommandBufferSetViewport", &CommandBufferSetViewport},
    {"nvnCommandBufferSetScissor", &CommandBufferSetScissor},
    {"nvnCommandBufferCallCommands", &CommandBufferCallCommands},
};

} // namespace

} // namespace nx::nvn
