// A registering unit as an implementing folder has one: nothing references
// it, so it reaches the registry only when linked whole, as the program links
// its registering units.
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"

namespace {

void linked_entry(nx::CPU& cpu) {
    cpu.x[0] = 0x11;
}
void linked_twin_entry(nx::CPU& cpu) {
    cpu.x[0] = 0x22;
}

const nx::nvn::GraphicsEntryRegistration register_linked_entries{
    {"nvnTestLinkedEntry", &linked_entry},
    {"nvnTestLinkedTwinEntry", &linked_twin_entry},
};

} // namespace
