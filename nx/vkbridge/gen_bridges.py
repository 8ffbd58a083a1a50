#!/usr/bin/env python3
"""Writes the guest's generic Vulkan command bridges.

Usage: gen_bridges.py vk.xml loader.cpp OUT_DIR

The bridged commands are the renderer's function table (its generator's own
list, imported, so the two never drift) less every command the bridge serves
by hand (the intercept list of loader.cpp). Each bridge is one instance of the
bridge form over its command's slot; placement and widths come from the slot's
function type. Writes:
  generic_bridges.h           one host function per bridged command
  generic_bridges.cpp         the bridges and their table, name order
  generic_registration.cpp    their registration, name order
  bridge_captures.cpp         a recording stand-in per command, for the probe
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nvn", "vulkan"))
import gen_function_table  # noqa: E402


def intercepted(loader_source):
    text = open(loader_source).read()
    block = re.search(r"kIntercepted\s*=\s*\{(.*?)\};", text, re.S)
    if not block:
        sys.exit("gen_bridges.py: no intercept list in " + loader_source)
    return set(re.findall(r'"(vk\w+)"', block.group(1)))


HANDLES = {"VkSurfaceKHR": "ArgWidth::Surface", "VkSwapchainKHR": "ArgWidth::Swapchain"}


def text_of(element):
    return "".join(element.itertext())


def registry_facts(root):
    """Structures by name: (members, the structures they extend); commands by
    name: their parameters. A member is (type, name, pointer, len, values), a
    parameter (type, name, pointer, len, const)."""
    structs = {}
    for t in root.find("types"):
        if t.get("category") not in ("struct", "union") or not gen_function_table.supports_vulkan(t):
            continue
        members = [(m.find("type").text, m.find("name").text, "*" in text_of(m), m.get("len"),
                    m.get("values"))
                   for m in t.findall("member") if gen_function_table.supports_vulkan(m)]
        extends = t.get("structextends")
        structs[t.get("name")] = (members, extends.split(",") if extends else [])
    commands = {}
    for c in root.find("commands"):
        if c.get("alias") or not gen_function_table.supports_vulkan(c):
            continue
        name = c.find("proto").find("name").text
        commands[name] = [(p.find("type").text, p.find("name").text, "*" in text_of(p), p.get("len"),
                           text_of(p).lstrip().startswith("const"))
                          for p in c.findall("param") if gen_function_table.supports_vulkan(p)]
    for c in root.find("commands"):
        if c.get("alias") and c.get("alias") in commands:
            commands[c.get("name")] = commands[c.get("alias")]
    return structs, commands


def handle_members(structs, name):
    return [(t, n) for t, n, ptr, _, _ in structs.get(name, ([], []))[0] if t in HANDLES and not ptr]


def special_bridge(name, params, structs, chain_only):
    """The body of a bridge that translates made-up handles inside what a
    parameter points at, or None when the command needs no more than the
    bridge form."""
    index = {p[1]: i for i, p in enumerate(params)}
    steps = []
    for i, (ptype, pname, ptr, plen, const) in enumerate(params):
        # Only what the host reads: a handle the host writes back is its own.
        if not ptr or not const:
            continue
        count = "1"
        if plen and plen in index:
            count = f"static_cast<uint32_t>(local.x[{index[plen]}])"
        # The copies replace X registers by parameter index, which holds
        # while every parameter before them is an integer one in X0..X7.
        if i >= 8 or any(p[0] == "float" and not p[2] for p in params[:i]):
            if (ptype in HANDLES or handle_members(structs, ptype)
                    or any(ptype in structs[c][1] for c in chain_only)):
                sys.exit(f"gen_bridges.py: {name} passes handles the bridge cannot place")
            continue
        if ptype in HANDLES:
            steps.append(("array", i, ptype, count, None))
        elif handle_members(structs, ptype):
            steps.append(("struct", i, ptype, count, handle_members(structs, ptype)))
        else:
            extenders = [c for c in chain_only if ptype in structs[c][1]]
            if extenders:
                steps.append(("chain", i, ptype, count, extenders))
    if not steps:
        return None
    out = [f"void {name}(CPU& cpu) {{", "    CPU local = cpu;"]
    for kind, i, ptype, count, extra in steps:
        if kind == "array":
            out += [f"    std::vector<{ptype}> copy{i};",
                    f"    if (!copy_translated_handles<&::{name}>(cpu, local, {i}, {count}, copy{i}, "
                    f"{HANDLES[ptype]})) return;"]
        elif kind == "struct":
            fixes = " && ".join(f"translate_member(s.{m}, {HANDLES[t]}, refusal)" for t, m in extra)
            out += [f"    std::vector<{ptype}> copy{i};",
                    f"    if (!copy_translated<&::{name}>(cpu, local, {i}, {count}, copy{i},",
                    f"            []({ptype}& s, VkResult& refusal) {{ return {fixes}; }})) return;"]
        else:
            for c in extra:
                members = handle_members(structs, c)
                stype = [v for t, n, _, _, v in structs[c][0] if n == "sType"][0]
                checks = " || ".join(f"made_up_handle(reinterpret_cast<uint64_t>(s->{m}))" for _, m in members)
                out += [f"    if (chain_holds<{ptype}, {c}>(local, {i}, {count}, {stype},",
                        f"            [](const {c}* s) {{ return {checks}; }})) {{",
                        f"        refuse<&::{name}>(cpu, VK_ERROR_INITIALIZATION_FAILED);",
                        "        return;", "    }"]
    out += [f"    bridge<&::{name}>(local, \"{name}\");", "    cpu.x[0] = local.x[0];", "}"]
    return "\n".join(out) + "\n"


def main():
    registry, loader_source, out_dir = sys.argv[1:4]
    table = gen_function_table.table_commands(ET.parse(registry).getroot())
    skip = intercepted(loader_source)
    names = sorted(n for n in table if n not in skip)
    structs, commands = registry_facts(ET.parse(registry).getroot())
    tops = {p[0] for n in names for p in commands[n] if p[2]}
    chain_only = sorted(n for n in structs if handle_members(structs, n) and structs[n][1] and n not in tops)
    os.makedirs(out_dir, exist_ok=True)
    banner = "// Generated from the Vulkan registry by gen_bridges.py; do not edit.\n"

    with open(os.path.join(out_dir, "generic_bridges.h"), "w") as out:
        out.write(banner)
        out.write("#pragma once\n\n#include <span>\n\n#include \"nx/vkbridge/bridge_form.h\"\n\n")
        out.write("namespace nx::vkbridge {\n\n")
        out.write(f"inline constexpr unsigned kBridgedCommandCount = {len(names)};\n")
        out.write("// Every bridged command in name order.\n")
        out.write("std::span<const BridgedCommand, kBridgedCommandCount> bridged_commands();\n")
        out.write("const BridgedCommand* find_bridged_command(const char* name);\n\n")
        for n in names:
            out.write(f"void {n}(CPU& cpu);\n")
        out.write("\n} // namespace nx::vkbridge\n")

    with open(os.path.join(out_dir, "generic_bridges.cpp"), "w") as out:
        out.write(banner)
        out.write("#include \"nx/vkbridge/generic_bridges.h\"\n\n#include <cstring>\n\n")
        out.write("#include \"nx/nvn/vulkan/function_table.h\"\n")
        out.write("#include \"nx/vkbridge/bridge_handles.h\"\n\n")
        out.write("namespace nx::vkbridge {\n\n")
        for n in names:
            special = special_bridge(n, commands[n], structs, chain_only)
            if special:
                out.write(special)
            else:
                out.write(f"void {n}(CPU& cpu) {{ bridge<&::{n}>(cpu, \"{n}\"); }}\n")
        out.write("\nnamespace {\n\n")
        for n in names:
            out.write(f"constexpr auto kPlaces_{n} = places_of<&::{n}>();\n")
        out.write("\nconst BridgedCommand kCommands[kBridgedCommandCount] = {\n")
        for n in names:
            out.write(f"    {{\"{n}\", reinterpret_cast<PFN_vkVoidFunction*>(&::{n}), &{n}, "
                      f"kPlaces_{n}.data(), kPlaces_{n}.size(), result_bytes_of<&::{n}>()}},\n")
        out.write("};\n\n} // namespace\n\n")
        out.write("std::span<const BridgedCommand, kBridgedCommandCount> bridged_commands() {\n"
                  "    return std::span<const BridgedCommand, kBridgedCommandCount>(kCommands);\n}\n\n")
        out.write("const BridgedCommand* find_bridged_command(const char* name) {\n"
                  "    for (const BridgedCommand& c : kCommands)\n"
                  "        if (std::strcmp(c.name, name) == 0) return &c;\n"
                  "    return nullptr;\n}\n\n")
        out.write("} // namespace nx::vkbridge\n")

    with open(os.path.join(out_dir, "generic_registration.cpp"), "w") as out:
        out.write(banner)
        out.write("#include \"nx/nvn/entry/entry_registry.h\"\n")
        out.write("#include \"nx/vkbridge/generic_bridges.h\"\n\n")
        out.write("namespace nx::vkbridge {\n\n")
        out.write("// No direct variants: every bridge call takes the registry's conversion.\n")
        out.write("const nx::nvn::GraphicsEntryRegistration register_generic_commands{\n")
        for n in names:
            out.write(f"    {{\"{n}\", &{n}}},\n")
        out.write("};\n\n} // namespace nx::vkbridge\n")

    with open(os.path.join(out_dir, "bridge_captures.cpp"), "w") as out:
        out.write(banner)
        out.write("#include <cstring>\n\n#include \"nx/nvn/vulkan/function_table.h\"\n")
        out.write("#include \"nx/vkbridge/bridge_capture.h\"\n\n")
        out.write("namespace nx::vkbridge {\n\n")
        out.write("namespace {\n\nstruct CaptureRow {\n    const char* name;\n"
                  "    PFN_vkVoidFunction capture;\n};\n\n")
        out.write("const CaptureRow kCaptures[] = {\n")
        for n in names:
            out.write(f"    {{\"{n}\", reinterpret_cast<PFN_vkVoidFunction>("
                      f"capture_for<decltype(::{n})>())}},\n")
        out.write("};\n\n} // namespace\n\n")
        out.write("PFN_vkVoidFunction capturing_function(const char* name) {\n"
                  "    for (const CaptureRow& row : kCaptures)\n"
                  "        if (std::strcmp(row.name, name) == 0) return row.capture;\n"
                  "    return nullptr;\n}\n\n")
        out.write("} // namespace nx::vkbridge\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
