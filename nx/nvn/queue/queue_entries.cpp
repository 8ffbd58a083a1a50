// Registered from a static object: linked whole, never from a static library.
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/queue/queue.h"

namespace nx::nvn {
namespace {

// In the order of the guest interface's queue and sync table; the window
// entries join it with the window.
const GraphicsEntryRegistration register_queue_entries{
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
