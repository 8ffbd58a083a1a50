#!/usr/bin/env python3
"""Writes the Vulkan object ledger's counting wrappers from the Vulkan registry.

Usage: gen_vulkan_ledger.py vk.xml FUNCTION_TABLE_HEADER OUT_SOURCE

One wrapper for every command of the renderer's function table (and the
three the context resolves itself) that creates, allocates, destroys or frees
objects, and for the pool resets that free a pool's sets: each calls the
driver's command and tells the ledger which handles of which type appeared or
went. The wrappers keep the registry's parameter lists, so a wrong signature
cannot compile.
"""
import re
import sys
import xml.etree.ElementTree as ET

# Resolved by the context itself, not through the table's slots.
CONTEXT_COMMANDS = {"vkCreateInstance", "vkDestroyInstance", "vkCreateDevice"}
# Commands that free every object of one type their pool (the second
# parameter) holds.
POOL_RELEASES = {
    "vkResetDescriptorPool": "VkDescriptorSet",
    "vkDestroyDescriptorPool": "VkDescriptorSet",
    "vkDestroyCommandPool": "VkCommandBuffer",
}
# Allocations whose objects belong to a pool named in their allocate info.
POOL_MEMBERS = {
    "vkAllocateCommandBuffers": "pAllocateInfo->commandPool",
    "vkAllocateDescriptorSets": "pAllocateInfo->descriptorPool",
}
# Creations whose array entries are valid whatever the result says.
PER_ENTRY_RESULTS = {"vkCreateGraphicsPipelines", "vkCreateComputePipelines",
                     "vkCreateRayTracingPipelinesKHR", "vkCreateRayTracingPipelinesNV"}
KINDS = re.compile(r"^vk(Create|Allocate|Destroy|Free)[A-Z]")


def supports_vulkan(element):
    api = element.get("api")
    return api is None or "vulkan" in api.split(",")


def table_commands(header_path):
    names = set()
    with open(header_path) as header:
        for line in header:
            match = re.match(r"extern PFN_(vk\w+) ", line)
            if match:
                names.add(match.group(1))
    return names


class Param:
    def __init__(self, element):
        self.text = " ".join("".join(element.itertext()).split())
        self.type = element.find("type").text
        self.name = element.find("name").text
        self.len = element.get("len")
        self.pointer = "*" in self.text
        self.const = self.text.startswith("const ")


def main():
    registry_path, header_path, source_path = sys.argv[1:4]
    root = ET.parse(registry_path).getroot()

    handles = {}  # name -> canonical name
    for t in root.find("types"):
        if t.get("category") != "handle":
            continue
        if t.get("alias"):
            handles[t.get("name")] = t.get("alias")
        else:
            handles[t.find("name").text] = t.find("name").text
    for name in list(handles):
        while handles[handles[name]] != handles[name]:
            handles[name] = handles[handles[name]]

    commands = {}
    aliases = {}
    for command in root.find("commands"):
        if not supports_vulkan(command):
            continue
        if command.get("alias"):
            aliases[command.get("name")] = command.get("alias")
            continue
        proto = command.find("proto")
        params = [Param(p) for p in command.findall("param") if supports_vulkan(p)]
        commands[proto.find("name").text] = (proto.find("type").text, params)

    wanted = sorted(n for n in table_commands(header_path) | CONTEXT_COMMANDS
                    if KINDS.match(n) or n in POOL_RELEASES)
    types = set()
    wrappers = []
    for name in wanted:
        target = name
        while target in aliases:
            target = aliases[target]
        if target not in commands:
            continue
        result_type, params = commands[target]
        kind = KINDS.match(name).group(1) if KINDS.match(name) else "Reset"
        body = []
        call = f"real_{name}({', '.join(p.name for p in params)})"
        returns = result_type != "void"
        body.append(f"    {'const auto result = ' if returns else ''}{call};")
        ok = "result >= 0" if result_type == "VkResult" else "true"
        if kind in ("Create", "Allocate"):
            outs = [p for p in params if p.type in handles and p.pointer and not p.const]
            if not outs:
                continue
            out = outs[-1]
            type_name = handles[out.type]
            types.add(type_name)
            parent = POOL_MEMBERS.get(name, "")
            parent_key = f"key({parent})" if parent else "0"
            if out.len:
                count = out.len
                condition = "true" if target in PER_ENTRY_RESULTS else ok
                body.append(f"    if ({condition} && {out.name})")
                body.append(f"        for (uint32_t i = 0; i < {count}; ++i)")
                body.append(f"            if ({out.name}[i]) created(Type::{type_name}, "
                            f"key({out.name}[i]), {parent_key});")
            else:
                body.append(f"    if ({ok} && {out.name} && *{out.name}) created(Type::{type_name}, "
                            f"key(*{out.name}), {parent_key});")
        elif kind in ("Destroy", "Free"):
            gone = [p for p in params[1:] if p.type in handles and not (p.pointer and not p.const)]
            if not gone:
                continue
            if name in POOL_RELEASES:
                member = POOL_RELEASES[name]
                types.add(member)
                body.insert(0, f"    if ({gone[0].name}) released_members(Type::{member}, "
                               f"key({gone[0].name}));")
            arrays = [p for p in gone if p.pointer and p.len]
            # Released before the call: another thread may be handed the
            # same handle as soon as the driver frees it.
            if arrays:
                out = arrays[-1]
                type_name = handles[out.type]
                body[0:0] = [f"    if ({out.name})",
                             f"        for (uint32_t i = 0; i < {out.len}; ++i)",
                             f"            if ({out.name}[i]) released(Type::{type_name}, "
                             f"key({out.name}[i]));"]
            else:
                out = gone[0]
                type_name = handles[out.type]
                body.insert(0, f"    if ({out.name}) released(Type::{type_name}, key({out.name}));")
            types.add(type_name)
        else:
            pool = params[1]
            member = POOL_RELEASES[name]
            types.add(member)
            body.append(f"    if ({ok}) released_members(Type::{member}, key({pool.name}));")
        if returns:
            body.append("    return result;")
        signature = ", ".join(p.text for p in params)
        wrappers.append((name, result_type, signature, body))

    type_list = sorted(types)
    with open(source_path, "w") as out:
        out.write("// Generated from the Vulkan registry; do not edit.\n")
        out.write("#include \"tests/support/vulkan_ledger_book.h\"\n\n")
        out.write("namespace nx::test::ledger {\n\n")
        out.write("namespace {\n\n")
        out.write("template <typename T> uint64_t key(T handle) {\n")
        out.write("    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));\n}\n\n")
        for name, result_type, signature, body in wrappers:
            out.write(f"PFN_{name} real_{name} = nullptr;\n")
            out.write(f"VKAPI_ATTR {result_type} VKAPI_CALL counted_{name}({signature}) {{\n")
            out.write("\n".join(body) + "\n}\n\n")
        out.write("} // namespace\n\n")
        out.write(f"const char* const kTypeNames[kTypeCount] = {{\n")
        for type_name in type_list:
            out.write(f"    \"{type_name}\",\n")
        out.write("};\n\n")
        out.write(f"const Wrapper kWrappers[kWrapperCount] = {{\n")
        for name, _, _, _ in wrappers:
            out.write(f"    {{\"{name}\", reinterpret_cast<PFN_vkVoidFunction*>(&real_{name}),\n"
                      f"     reinterpret_cast<PFN_vkVoidFunction>(&counted_{name})}},\n")
        out.write("};\n\n} // namespace nx::test::ledger\n")

    # The counts the hand-written part needs, in a header of their own.
    header_out = source_path.rsplit(".", 1)[0] + ".h"
    with open(header_out, "w") as out:
        out.write("// Generated from the Vulkan registry; do not edit.\n")
        out.write("#pragma once\n\n#include <cstdint>\n\nnamespace nx::test::ledger {\n\n")
        out.write("enum class Type : uint32_t {\n")
        for type_name in type_list:
            out.write(f"    {type_name},\n")
        out.write("};\n")
        out.write(f"inline constexpr uint32_t kTypeCount = {len(type_list)};\n")
        out.write(f"inline constexpr uint32_t kWrapperCount = {len(wrappers)};\n\n")
        out.write("} // namespace nx::test::ledger\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
