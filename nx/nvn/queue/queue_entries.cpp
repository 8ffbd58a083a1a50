// Registered from a static object: linked whole, never from a static library.
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/window.h"

namespace nx::nvn {
namespace {

// In the order of the guest interface's window, queue and sync table.
const GraphicsEntryRegistration register_queue_entries{
    {"nvnWindowInitialize", &WindowInitialize},
    {"nvnWindowFinalize", &WindowFinalize},
    {"nvnWindowAcquireTexture", &WindowAcquireTexture},
    {"nvnWindowGetNumTextures", &WindowGetNumTextures},
    {"nvnWindowGetNumActiveTextures", &WindowGetNumActiveTextures},
    {"nvnWindowSetNumActiveTextures", &WindowSetNumActiveTextures},
    {"nvnWindowGetPresentInterval", &WindowGetPresentInterval},
    {"nvnWindowSetPresentInterval", &WindowSetPresentInterval},
    {"nvnWindowSetCrop", &WindowSetCrop},
    {"nvnSyncInitialize", &SyncInitialize},
    {"nvnSyncFinalize", &SyncFinalize},
    {"nvnSyncWait", &SyncWait},
    {"nvnQueueInitialize", &QueueInitialize},
    {"nvnQueueFinalize", &QueueFinalize},
    {"nvnQueueSubmitCommands", &QueueSubmitCommands},
    {"nvnQueueFlush", &QueueFlush},
    {"nvnQueueFinish", &QueueFinish},
    {"nvnQueueFenceSync", &QueueFenceSync},
    {"nvnQueueWaitSync", &QueueWaitSync},
    {"nvnQueuePresentTexture", &QueuePresentTexture},
};

} // namespace
} // namespace nx::nvn
