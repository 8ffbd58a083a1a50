// Registers the name resolution, the device queries and the display-layer
// entries. Linked whole, like every unit that registers from a static object.
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/sdk_functions.h"

namespace nx::nvn {

namespace {

const GraphicsEntryRegistration register_proc_entries{
    {kNvnBootstrapLoader, &BootstrapLoader},
    {"nvnDeviceGetProcAddress", &DeviceGetProcAddress},
};

const GraphicsEntryRegistration register_device_integer_entry{
    {"nvnDeviceGetInteger", &DeviceGetInteger},
};

const GraphicsEntryRegistration register_vi_entries{
    {kViInitialize, &ViSucceed},
    {kViSetLayerScalingMode, &ViSucceed},
    {kViOpenDefaultDisplay, &ViOpenDefaultDisplay},
    {kViCreateLayer, &ViCreateLayer},
    {kViGetNativeWindow, &ViGetNativeWindow},
    {kNvInitializeGraphics, &NvGraphicsSetupIgnored},
    {kNvSetGraphicsAllocator, &NvGraphicsSetupIgnored},
    {kNvSetGraphicsDevtoolsAllocator, &NvGraphicsSetupIgnored},
};

} // namespace

} // namespace nx::nvn
