#!/usr/bin/env python3
"""Writes the renderer's Vulkan function table from the Vulkan registry.

Usage: gen_function_table.py vk.xml OUT_HEADER OUT_SOURCE

The table holds every core and extension command of the registry that can
exist on Windows: commands of other window systems and of provisional
extensions are left out, and so are the few the context resolves itself or
never uses. Each command gets a global slot named after it.
"""
import sys
import xml.etree.ElementTree as ET

RESOLVED_ELSEWHERE = {
    "vkCreateInstance",
    "vkDestroyInstance",
    "vkEnumerateInstanceExtensionProperties",
    "vkEnumerateInstanceLayerProperties",
    "vkEnumeratePhysicalDevices",
    "vkCreateDevice",
    "vkGetInstanceProcAddr",
    "vkGetDeviceProcAddr",
    "vkCreateDebugReportCallbackEXT",
    "vkDestroyDebugReportCallbackEXT",
    "vkCreateDebugUtilsMessengerEXT",
    "vkDestroyDebugUtilsMessengerEXT",
}
ALLOWED_PLATFORMS = {None, "win32"}


def supports_vulkan(element):
    api = element.get("api")
    return api is None or "vulkan" in api.split(",")


def table_commands(root):
    """The table's command names, in registry order: the one list the
    renderer's slots and the guest's generated bridges share."""
    known = set()
    for command in root.find("commands"):
        if not supports_vulkan(command):
            continue
        name = command.get("name")
        if name is None:
            proto = command.find("proto")
            name = proto.find("name").text
        known.add(name)

    wanted = []
    seen = set()

    def take(block):
        for require in block.findall("require"):
            if not supports_vulkan(require):
                continue
            for command in require.findall("command"):
                name = command.get("name")
                if name in known and name not in seen and name not in RESOLVED_ELSEWHERE:
                    seen.add(name)
                    wanted.append(name)

    for feature in root.findall("feature"):
        if supports_vulkan(feature):
            take(feature)
    for extension in root.find("extensions"):
        supported = extension.get("supported", "")
        if "vulkan" not in supported.split(","):
            continue
        if extension.get("provisional") == "true":
            continue
        platform = extension.get("platform")
        if platform not in ALLOWED_PLATFORMS:
            continue
        take(extension)
    return wanted


def main():
    registry_path, header_path, source_path = sys.argv[1:4]
    root = ET.parse(registry_path).getroot()
    wanted = table_commands(root)

    with open(header_path, "w") as out:
        out.write("// Generated from the Vulkan registry; do not edit.\n")
        out.write("// One slot per Vulkan command the renderer may call, named after it.\n")
        out.write("#pragma once\n\n#include \"nx/nvn/vulkan/vulkan_headers.h\"\n\n")
        for name in wanted:
            out.write(f"extern PFN_{name} {name};\n")
        out.write("\nnamespace nx::nvn {\n")
        out.write(f"inline constexpr unsigned kVulkanFunctionCount = {len(wanted)};\n")
        out.write("}\n")

    with open(source_path, "w") as out:
        out.write("// Generated from the Vulkan registry; do not edit.\n")
        out.write("#include \"nx/nvn/vulkan/vulkan_function_table.h\"\n\n")
        out.write("#include \"nx/nvn/vulkan/function_table.h\"\n\n")
        for name in wanted:
            out.write(f"PFN_{name} {name} = nullptr;\n")
        out.write("\nnamespace nx::nvn {\n\n")
        out.write("const VulkanFunctionEntry kVulkanFunctionTable[kVulkanFunctionCount] = {\n")
        for name in wanted:
            out.write(f"    {{\"{name}\", reinterpret_cast<PFN_vkVoidFunction*>(&{name})}},\n")
        out.write("};\n\n} // namespace nx::nvn\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
