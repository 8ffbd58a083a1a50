#!/usr/bin/env python3
"""Writes the deferral layer's wrapped-name table and its wrappers.

Usage:
  gen_wrappers.py vk.xml wrapped_names.txt vulkan_function_table.h OUT_HEADER OUT_SOURCE
  gen_wrappers.py --fake vk.xml vulkan_function_table.h OUT_SOURCE

wrapped_names.txt holds one "name kind" per line (kind: defer, drain or
queue): the command-buffer calls in byte order, then the others in byte
order. Each name keeps its position as its index whether or not the
renderer's function table holds it. The table's command-buffer calls that the
list does not name are drained too, in a run of their own after the list, so
that no command-buffer call can overtake pending records; the list must name
every other one, or the build stops.

A wrapper is written for every drain and queue name the table holds; deferred
names keep their index and stay on the driver until their records exist.

--fake writes a stand-in driver for tests: one entry per table command that
reports its name, its arguments and their arrays to fake_driver.h.
"""
import re
import sys
import xml.etree.ElementTree as ET

# Command-buffer calls the table holds that belong to none of the kinds: they
# are drained, in the third run.
UNLISTED_DRAINED = ["vkCmdCopyMemoryToMicromapEXT", "vkCmdCopyMicromapEXT"]


def supports_vulkan(element):
    api = element.get("api")
    return api is None or "vulkan" in api.split(",")


def read_commands(registry_path):
    """name -> (return type, [(param text, param name, type, len)])"""
    root = ET.parse(registry_path).getroot()
    protos = {}
    aliases = {}
    for command in root.find("commands"):
        if not supports_vulkan(command):
            continue
        if command.get("alias"):
            aliases[command.get("name")] = command.get("alias")
            continue
        proto = command.find("proto")
        name = proto.find("name").text
        result = "".join(proto.itertext())[: -len(name)].strip()
        params = []
        for param in command.findall("param"):
            if not supports_vulkan(param):
                continue
            text = " ".join("".join(param.itertext()).split())
            params.append((text, param.find("name").text, param.find("type").text,
                           param.get("len")))
        protos[name] = (result, params)
    for name, target in aliases.items():
        while target in aliases:
            target = aliases[target]
        protos[name] = protos[target]
    return protos


def read_table(table_header):
    return re.findall(r"^extern PFN_(\w+) \1;$", open(table_header).read(), re.M)


def read_names(names_path):
    names = []
    for line in open(names_path):
        line = line.strip()
        if line:
            name, kind = line.split()
            if kind not in ("defer", "drain", "queue"):
                sys.exit(f"{names_path}: unknown kind {kind} for {name}")
            names.append((name, kind))
    commands = [n for n, _ in names if n.startswith("vkCmd")]
    others = [n for n, _ in names if not n.startswith("vkCmd")]
    if [n for n, _ in names] != sorted(commands) + sorted(others):
        sys.exit(f"{names_path}: not two runs in byte order")
    return names


def signature(name, result, params):
    return f"{result} VKAPI_CALL {name}({', '.join(p[0] for p in params) or 'void'})"


def arguments(params):
    return ", ".join(p[1] for p in params)


def generate(registry_path, names_path, table_header, header_path, source_path):
    protos = read_commands(registry_path)
    table = read_table(table_header)
    names = read_names(names_path)
    listed = {n for n, _ in names}
    stray = sorted(n for n in table if n.startswith("vkCmd") and n not in listed
                   and n not in UNLISTED_DRAINED)
    if stray:
        sys.exit("command-buffer calls of the function table in no list: " + ", ".join(stray))
    in_table = set(table)
    names += [(n, "drain") for n in UNLISTED_DRAINED if n in in_table]
    installed = [(i, n, k) for i, (n, k) in enumerate(names) if k != "defer" and n in in_table]

    with open(header_path, "w") as out:
        out.write("// Generated from the Vulkan registry and the wrapped-name list; do not edit.\n")
        out.write("#pragma once\n\n#include <cstdint>\n\nnamespace nx::vkdefer {\n\n")
        out.write(f"inline constexpr unsigned kWrappedCount = {len(names)};\n")
        out.write(f"inline constexpr unsigned kListedCount = {len(listed)};\n")
        out.write(f"inline constexpr unsigned kInstalledCount = {len(installed)};\n")
        for i, (name, _) in enumerate(names):
            out.write(f"inline constexpr unsigned k_{name} = {i};\n")
        out.write("\n} // namespace nx::vkdefer\n")

    with open(source_path, "w") as out:
        out.write("// Generated from the Vulkan registry and the wrapped-name list; do not edit.\n")
        out.write('#include "nx/vkdefer/wrappers.h"\n\n')
        out.write('#include "nx/nvn/vulkan/vulkan_function_table.h"\n')
        out.write('#include "nx/vkdefer/wrapper_support.h"\n\n')
        out.write("namespace nx::vkdefer {\n\n")
        out.write("PFN_vkVoidFunction real_entry[kWrappedCount] = {};\n")
        out.write("uint64_t drains_by[kWrappedCount] = {};\n\n")
        out.write("const char* const kWrappedNames[kWrappedCount] = {\n")
        for name, _ in names:
            out.write(f'    "{name}",\n')
        out.write("};\n\n")
        for i, name, kind in installed:
            result, params = protos[name]
            ret = "" if result == "void" else "return "
            out.write(f"{signature(name, result, params)} {{\n")
            out.write(f"    const auto real = reinterpret_cast<PFN_{name}>(before_call({i}));\n")
            if kind == "queue":
                out.write("    const QueueCall serialised;\n")
            out.write(f"    {ret}real({arguments(params)});\n}}\n\n")
        out.write("const WrappedSlot kWrappedSlots[kInstalledCount] = {\n")
        for i, name, kind in installed:
            out.write(f"    {{{i}, reinterpret_cast<PFN_vkVoidFunction*>(&::{name}), "
                      f"reinterpret_cast<PFN_vkVoidFunction>(&{name})}},\n")
        out.write("};\n\n} // namespace nx::vkdefer\n")
    return 0


def generate_fake(registry_path, table_header, source_path):
    protos = read_commands(registry_path)
    table = read_table(table_header)
    with open(source_path, "w") as out:
        out.write("// Generated from the Vulkan registry; do not edit.\n")
        out.write('#include "tests/nx/vkdefer/fake_driver.h"\n\n')
        out.write('#include "nx/nvn/vulkan/function_table.h"\n\n')
        out.write("#include <cstring>\n\nnamespace nx::vkdefer::fake {\nnamespace {\n\n")
        for name in table:
            result, params = protos[name]
            out.write(f"{signature('fake_' + name, result, params)} {{\n")
            out.write(f'    FakeCall call = begin_call("{name}");\n')
            known = {p[1] for p in params}
            for _, pname, _, plen in params:
                out.write(f"    add_argument(call, {pname});\n")
                if plen and plen.split(",")[0] in known:
                    out.write(f"    add_array(call, {pname}, {plen.split(',')[0]});\n")
            out.write("    const int32_t result = end_call(std::move(call));\n")
            if result == "VkResult":
                out.write("    return static_cast<VkResult>(result);\n")
            elif result != "void":
                out.write(f"    (void)result;\n    return {result}{{}};\n")
            else:
                out.write("    (void)result;\n")
            out.write("}\n\n")
        out.write("} // namespace\n\nvoid fill_table() {\n")
        for name in table:
            out.write(f"    ::{name} = &fake_{name};\n")
        out.write("}\n\n} // namespace nx::vkdefer::fake\n")
    return 0


def main():
    if sys.argv[1] == "--fake":
        return generate_fake(*sys.argv[2:5])
    return generate(*sys.argv[1:6])


if __name__ == "__main__":
    sys.exit(main())
