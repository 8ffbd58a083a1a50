// The renderer's Vulkan function table: one global slot per command, filled
// by name. Callers load a slot at each call and never keep the pointer, since
// the call-deferral layer may swap slots for its own wrappers.
#pragma once

#include "nx/nvn/vulkan/vulkan_function_table.h"

namespace nx::nvn {

struct VulkanFunctionEntry {
    const char* name;
    PFN_vkVoidFunction* slot;
};

extern const VulkanFunctionEntry kVulkanFunctionTable[kVulkanFunctionCount];

// Resolves every slot through `get_proc` for `instance`. A null result never
// clears a slot. Without an instance only empty slots are filled, so a pass
// made before any instance exists cannot undo one made with an instance;
// with an instance every non-null result replaces what a slot holds.
void resolve_vulkan_functions(PFN_vkGetInstanceProcAddr get_proc, VkInstance instance);

// Asked before a pass stores a non-null entry into a slot; true when it took
// the entry itself (the call-deferral layer keeps its wrapper in the slot and
// the entry behind it), so the pass leaves the slot alone.
using VulkanSlotRefill = bool (*)(PFN_vkVoidFunction* slot, PFN_vkVoidFunction entry);
void set_vulkan_slot_refill(VulkanSlotRefill refill);

// The slot of a command by name, or null when the table has no such command.
PFN_vkVoidFunction* find_vulkan_slot(const char* name);

} // namespace nx::nvn
