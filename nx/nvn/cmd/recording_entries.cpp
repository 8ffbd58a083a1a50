// Registered from static objects: linked whole, never from a static library.
// The recording entries of binds, raster state, draws, dispatches, state
// objects and depth/stencil values.
#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/state_binds.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"

namespace nx::nvn {

namespace {

// Constructing this object is its whole effect; nothing below refers to it again. Each row pairs
// an entry name with the function that serves it, and the compute dispatch row also gives a
// second, direct function. The name is a plain string that the compiler cannot check against the
// function beside it, so a misspelt name or a swapped pointer of the same type still builds. Watch
// the singular and plural forms: SetDepthRanges is here, while SetDepthRange is a separate entry
// with its own function in the draw table. No name appears twice across the three tables.
const GraphicsEntryRegistration register_command_bind_entries{
    {"nvnCommandBufferBindImage", &CommandBufferBindImage},
    {"nvnCommandBufferBindImages", &CommandBufferBindImages},
    {"nvnCommandBufferBindImagesDeferred", &CommandBufferBindImagesDeferred},
    {"nvnCommandBufferBindTextures", &CommandBufferBindTextures},
    {"nvnCommandBufferBindTexturesDeferred", &CommandBufferBindTexturesDeferred},
    {"nvnCommandBufferBindUniformBuffers", &CommandBufferBindUniformBuffers},
    {"nvnCommandBufferBindUniformBuffersDeferred", &CommandBufferBindUniformBuffersDeferred},
    {"nvnCommandBufferBindStorageBuffers", &CommandBufferBindStorageBuffers},
    {"nvnCommandBufferBindStorageBuffersDeferred", &CommandBufferBindStorageBuffersDeferred},
    {"nvnCommandBufferBindVertexBuffers", &CommandBufferBindVertexBuffers},
    {"nvnCommandBufferSetViewports", &CommandBufferSetViewports},
    {"nvnCommandBufferSetScissors", &CommandBufferSetScissors},
    {"nvnCommandBufferSetDepthRanges", &CommandBufferSetDepthRanges},
    {"nvnCommandBufferSetRasterizerDiscard", &CommandBufferSetRasterizerDiscard},
    {"nvnCommandBufferSetRenderEnable", &CommandBufferSetRenderEnable},
    {"nvnCommandBufferSetRenderEnableConditional", &CommandBufferSetRenderEnableConditional},
    {"nvnCommandBufferDispatchCompute", &CommandBufferDispatchCompute,
     &CommandBufferDispatchComputeDirect},
    {"nvnCommandBufferDispatchComputeIndirect", &CommandBufferDispatchComputeIndirect},
};

} // namespace

namespace {

// The bool exists so that its initialiser runs the lambda during static initialisation, without
// anyone having to call a setup function. Nothing reads it, hence the attribute that silences the
// unused warning. Objects in one source file are initialised in the order they are defined, so the
// recorder is installed after the bind table above and before the draw table below. The order
// relative to static objects in other source files is not fixed, so the setter must not depend on
// those being ready.
[[maybe_unused]] const bool recorder_installed = [] {
    // Only the function's address is handed over; no draw is recorded at this point.
    set_typed_indexed_draw_recorder(&record_typed_indexed_draw_shortcut);
    // The value carries no result: it is true whatever the setter did, and only gives the bool
    // something to be initialised with.
    return true;
}();

// Single binds, pools, the uniform update, the state binds, blend colour,
// depth range, draws, barrier, counters and timestamps.
const GraphicsEntryRegistration register_draw_entries{
    {"nvnCommandBufferBindTexture", &CommandBufferBindTexture, &CommandBufferBindTextureDirect},
    {"nvnCommandBufferBindUniformBuffer", &CommandBufferBindUniformBuffer,
     &CommandBufferBindUniformBufferDirect},
    {"nvnCommandBufferBindStorageBuffer", &CommandBufferBindStorageBuffer,
     &CommandBufferBindStorageBufferDirect},
    {"nvnCommandBufferBindVertexBuffer", &CommandBufferBindVertexBuffer,
     &CommandBufferBindVertexBufferDirect},
    {"nvnCommandBufferBindProgram", &CommandBufferBindProgram},
    {"nvnCommandBufferSetTexturePool", &CommandBufferSetTexturePool,
     &CommandBufferSetTexturePoolDirect},
    {"nvnCommandBufferSetSamplerPool", &CommandBufferSetSamplerPool,
     &CommandBufferSetSamplerPoolDirect},
    {"nvnCommandBufferUpdateUniformBuffer", &CommandBufferUpdateUniformBuffer,
     &CommandBufferUpdateUniformBufferDirect},
    {"nvnCommandBufferBindVertexAttribState", &CommandBufferBindVertexAttribState},
    {"nvnCommandBufferBindVertexStreamState", &CommandBufferBindVertexStreamState},
    {"nvnCommandBufferBindBlendState", &CommandBufferBindBlendState},
    {"nvnCommandBufferBindColorState", &CommandBufferBindColorState},
    {"nvnCommandBufferBindChannelMaskState", &CommandBufferBindChannelMaskState},
    {"nvnCommandBufferBindDepthStencilState", &CommandBufferBindDepthStencilState},
    {"nvnCommandBufferBindPolygonState", &CommandBufferBindPolygonState},
    {"nvnCommandBufferBindMultisampleState", &CommandBufferBindMultisampleState},
    {"nvnCommandBufferSetBlendColor", &CommandBufferSetBlendColor},
    {"nvnCommandBufferSetDepthRange", &CommandBufferSetDepthRange},
    {"nvnCommandBufferDrawArrays", &CommandBufferDrawArrays, &CommandBufferDrawArraysDirect},
    {"nvnCommandBufferDrawArraysInstanced", &CommandBufferDrawArraysInstanced,
     &CommandBufferDrawArraysInstancedDirect},
    {"nvnCommandBufferDrawElements", &CommandBufferDrawElements, &CommandBufferDrawElementsDirect},
    {"nvnCommandBufferDrawElementsBaseVertex", &CommandBufferDrawElementsBaseVertex,
     &CommandBufferDrawElementsBaseVertexDirect},
    {"nvnCommandBufferDrawElementsInstanced", &CommandBufferDrawElementsInstanced,
     &CommandBufferDrawElementsInstancedDirect},
    {"nvnCommandBufferBarrier", &CommandBufferBarrier},
    {"nvnCommandBufferReportCounter", &CommandBufferReportCounter,
     &CommandBufferReportCounterDirect},
    {"nvnDeviceGetTimestampInNanoseconds", &DeviceGetTimestampInNanoseconds},
    {"nvnDeviceGetCurrentTimestampInNanoseconds", &DeviceGetCurrentTimestampInNanoseconds},
};

} // namespace

namespace {

// These rows give one function each and no direct variant. This is the last of the file's static
// objects to be initialised, but no row relies on the earlier tables. A new depth or stencil entry
// needs its row here as well as its function, because defining the function alone does not tie it
// to a name.
const GraphicsEntryRegistration register_depth_stencil_entries{
    {"nvnCommandBufferSetStencilRef", &CommandBufferSetStencilRef},
    {"nvnCommandBufferSetStencilMask", &CommandBufferSetStencilMask},
    {"nvnCommandBufferSetStencilValueMask", &CommandBufferSetStencilValueMask},
    {"nvnCommandBufferSetPolygonOffsetClamp", &CommandBufferSetPolygonOffsetClamp},
    {"nvnCommandBufferSetDepthBounds", &CommandBufferSetDepthBounds},
    {"nvnCommandBufferSetDepthClamp", &CommandBufferSetDepthClamp},
};

} // namespace

} // namespace nx::nvn
