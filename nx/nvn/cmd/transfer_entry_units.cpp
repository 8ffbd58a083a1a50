// Registered from a static object: linked whole, never from a static library.
// The texture copy, buffer-to-texture copy and texture clear entries.
#include "nx/nvn/cmd/transfer_entries.h"
#include "nx/nvn/entry/entry_registry.h"

namespace nx::nvn {
namespace {

const GraphicsEntryRegistration register_transfer_entries{
    {"nvnCommandBufferCopyTextureToTexture", &CommandBufferCopyTextureToTexture},
    {"nvnCommandBufferCopyBufferToTexture", &CommandBufferCopyBufferToTexture},
    {"nvnCommandBufferClearTexture", &CommandBufferClearTexture},
};

} // namespace
} // namespace nx::nvn
