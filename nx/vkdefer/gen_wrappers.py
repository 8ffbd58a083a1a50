#!/usr/bin/env python3
"""Writes the deferral layer's wrapped-name table and its wrappers.

Usage:
  gen_wrappers.py vk.xml wrapped_names.txt record_sizes.txt vulkan_function_table.h OUT_HEADER OUT_SOURCE
  gen_wrappers.py --fake vk.xml vulkan_function_table.h OUT_SOURCE
  gen_wrappers.py --calls vk.xml wrapped_names.txt record_sizes.txt vulkan_function_table.h OUT_SOURCE

wrapped_names.txt holds one "name kind" per line (kind: defer, drain or
queue): the command-buffer calls in byte order, then the others in byte
order. Each name keeps its position as its index whether or not the
renderer's function table holds it. The table's command-buffer calls that the
list does not name are drained too, in a run of their own after the list, so
that no command-buffer call can overtake pending records; the list must name
every other one, or the build stops.

A wrapper is written for every name the table holds. A deferred name's
wrapper writes a record into the deferral ring and its replay makes the call;
the plain kinds are written here, field by field at offsets that are
multiples of each field's own width, and the bounded-array kinds are written
by hand (bounded_records.cpp). record_sizes.txt holds every deferred kind's
record size, "name size" a line in the list's order; the build stops when a
plain kind's prototype passes a pointer, or its layout gives another size.

--fake writes a stand-in driver for tests: one entry per table command that
reports its name, its arguments and their arrays to fake_driver.h.

--calls writes, for tests, a caller of every plain deferred kind the table
holds, with arguments drawn from a seed, and the listed sizes.
"""
import re
import sys
import xml.etree.ElementTree as ET

# Command-buffer calls the table holds that belong to none of the kinds: they
# are drained, in the third run.
UNLISTED_DRAINED = ["vkCmdCopyMemoryToMicromapEXT", "vkCmdCopyMicromapEXT"]


# Deferred kinds whose arrays or structures only fit a record of fixed
# capacity; their wrappers, replays and header constants are hand-written.
BOUNDED = ["vkCmdBeginRendering", "vkCmdBindDescriptorBuffersEXT", "vkCmdBindDescriptorSets",
           "vkCmdBindVertexBuffers", "vkCmdClearAttachments", "vkCmdCopyBuffer",
           "vkCmdPipelineBarrier", "vkCmdPushConstants", "vkCmdSetDescriptorBufferOffsetsEXT",
           "vkCmdSetScissor", "vkCmdSetViewport"]

# The one fixed array a plain kind passes, stored inline.
INLINE_ARRAYS = {("vkCmdSetBlendConstants", "blendConstants"): (4, 16)}

PRIMITIVE_SIZES = {"uint16_t": 2, "int32_t": 4, "uint32_t": 4, "float": 4, "uint64_t": 8}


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


def read_type_sizes(registry_path):
    """type name -> its width in a record, for the value types commands pass."""
    root = ET.parse(registry_path).getroot()
    sizes = dict(PRIMITIVE_SIZES)
    aliases = {}
    for t in root.find("types"):
        if not supports_vulkan(t):
            continue
        name = t.get("name") or (t.find("name").text if t.find("name") is not None else None)
        if not name:
            continue
        if t.get("alias"):
            aliases[name] = t.get("alias")
            continue
        category = t.get("category")
        inner = t.find("type")
        if category == "handle":
            sizes[name] = 8
        elif category == "enum":
            sizes[name] = 4
        elif category in ("bitmask", "basetype") and inner is not None:
            base = {"VkFlags": 4, "VkFlags64": 8}.get(inner.text, PRIMITIVE_SIZES.get(inner.text))
            if base:
                sizes[name] = base
    for name, target in aliases.items():
        while target in aliases:
            target = aliases[target]
        if target in sizes:
            sizes[name] = sizes[target]
    return sizes


def plain_layout(name, params, type_sizes):
    """[(param name, type, offset, width, inline count)], record size."""
    fields = []
    end = 0
    for text, pname, ptype, _ in params:
        inline = INLINE_ARRAYS.get((name, pname))
        if inline:
            count, width = inline
            align = width // count
        else:
            if "*" in text or "[" in text:
                sys.exit(f"{name}: {pname} is passed by pointer; a plain record holds values only")
            if ptype not in type_sizes:
                sys.exit(f"{name}: no record width for {ptype} {pname}")
            count, width = 0, type_sizes[ptype]
            align = width
        offset = (end + align - 1) // align * align
        fields.append((pname, ptype, offset, width, count))
        end = offset + width
    if not fields or fields[0][1] != "VkCommandBuffer" or fields[0][2] != 0:
        sys.exit(f"{name}: a record begins with its command buffer")
    return fields, (16 + end + 15) // 16 * 16


def read_sizes(sizes_path, names):
    sizes = {}
    order = []
    for line in open(sizes_path):
        line = line.strip()
        if line:
            name, size = line.split()
            sizes[name] = int(size)
            order.append(name)
    deferred = [n for n, k in names if k == "defer"]
    if order != deferred:
        sys.exit(f"{sizes_path}: not the deferred names of the wrapped-name list, in its order")
    return sizes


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


def generate(registry_path, names_path, sizes_path, table_header, header_path, source_path):
    protos = read_commands(registry_path)
    type_sizes = read_type_sizes(registry_path)
    table = read_table(table_header)
    names = read_names(names_path)
    sizes = read_sizes(sizes_path, names)
    listed = {n for n, _ in names}
    stray = sorted(n for n in table if n.startswith("vkCmd") and n not in listed
                   and n not in UNLISTED_DRAINED)
    if stray:
        sys.exit("command-buffer calls of the function table in no list: " + ", ".join(stray))
    in_table = set(table)
    names += [(n, "drain") for n in UNLISTED_DRAINED if n in in_table]
    installed = [(i, n, k) for i, (n, k) in enumerate(names) if n in in_table]
    missing = sorted(n for n in BOUNDED if n not in in_table)
    if missing:
        sys.exit("bounded-array kinds the function table lacks: " + ", ".join(missing))
    # Every plain kind the registry knows keeps its listed size, in the table
    # or not.
    layouts = {}
    for name, kind in names:
        if kind != "defer" or name in BOUNDED or name not in protos:
            continue
        result, params = protos[name]
        if result != "void":
            sys.exit(f"{name}: a deferred call returns nothing")
        layouts[name] = plain_layout(name, params, type_sizes)
        if layouts[name][1] != sizes[name]:
            sys.exit(f"{name}: the record's layout takes {layouts[name][1]} bytes, "
                     f"the list {sizes[name]}")

    with open(header_path, "w") as out:
        out.write("// Generated from the Vulkan registry and the wrapped-name list; do not edit.\n")
        out.write("#pragma once\n\n#include <cstdint>\n\nnamespace nx::vkdefer {\n\n")
        out.write(f"inline constexpr unsigned kWrappedCount = {len(names)};\n")
        out.write(f"inline constexpr unsigned kListedCount = {len(listed)};\n")
        out.write(f"inline constexpr unsigned kInstalledCount = {len(installed)};\n")
        for i, (name, _) in enumerate(names):
            out.write(f"inline constexpr unsigned k_{name} = {i};\n")
        out.write("\n// The listed record sizes of the hand-written kinds.\n")
        for name in BOUNDED:
            out.write(f"inline constexpr uint32_t kRecordSize_{name} = {sizes[name]};\n")
        out.write("\n} // namespace nx::vkdefer\n")

    with open(source_path, "w") as out:
        out.write("// Generated from the Vulkan registry and the wrapped-name list; do not edit.\n")
        out.write('#include "nx/vkdefer/wrappers.h"\n\n')
        out.write('#include "nx/nvn/vulkan/vulkan_function_table.h"\n')
        out.write('#include "nx/vkdefer/bounded_records.h"\n')
        out.write('#include "nx/vkdefer/layer.h"\n')
        out.write('#include "nx/vkdefer/wrapper_support.h"\n\n')
        out.write("namespace nx::vkdefer {\n\n")
        out.write("PFN_vkVoidFunction real_entry[kWrappedCount] = {};\n")
        out.write("uint64_t drains_by[kWrappedCount] = {};\n\n")
        out.write("const char* const kWrappedNames[kWrappedCount] = {\n")
        for name, _ in names:
            out.write(f'    "{name}",\n')
        out.write("};\n\n")
        for i, name, kind in installed:
            if kind == "defer":
                if name not in BOUNDED:
                    write_plain_kind(out, i, name, protos[name][1], layouts[name])
                continue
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


def write_plain_kind(out, index, name, params, layout):
    fields, size = layout
    out.write(f"void replay_{name}(void* payload, uint32_t) {{\n")
    out.write("    const auto* p = static_cast<const std::byte*>(payload);\n")
    loads = []
    for pname, ptype, offset, width, count in fields:
        if count:
            loads.append(f"reinterpret_cast<const {ptype}*>(p + {offset})")
        else:
            loads.append(f"load_field<{ptype}>(p + {offset})")
    out.write(f"    driver_entry<PFN_{name}>({index})({', '.join(loads)});\n}}\n\n")
    out.write(f"const RecordHeader kHeader_{name}{{replay_{name}, {size}, 0}};\n\n")
    out.write(f"{signature(name, 'void', params)} {{\n")
    out.write("    if (!deferring()) {\n")
    out.write(f"        driver_entry<PFN_{name}>({index})({arguments(params)});\n")
    out.write("        return;\n    }\n")
    out.write("    DeferralRing& ring = *deferral_ring();\n")
    out.write(f"    const Reservation r = ring.reserve({size});\n")
    out.write(f"    std::memcpy(r.record, &kHeader_{name}, sizeof(RecordHeader));\n")
    out.write("    std::byte* const p = r.record + sizeof(RecordHeader);\n")
    for pname, ptype, offset, width, count in fields:
        if count:
            out.write(f"    std::memcpy(p + {offset}, {pname}, {width});\n")
        else:
            out.write(f"    store_field(p + {offset}, {pname});\n")
    out.write("    ring.commit(r.end);\n}\n\n")


def generate_calls(registry_path, names_path, sizes_path, table_header, source_path):
    protos = read_commands(registry_path)
    type_sizes = read_type_sizes(registry_path)
    in_table = set(read_table(table_header))
    names = read_names(names_path)
    sizes = read_sizes(sizes_path, names)
    with open(source_path, "w") as out:
        out.write("// Generated from the Vulkan registry and the wrapped-name list; do not edit.\n")
        out.write('#include "tests/nx/vkdefer/deferred_calls.h"\n\n')
        out.write('#include "nx/nvn/vulkan/vulkan_function_table.h"\n\n')
        out.write("namespace nx::vkdefer::calls {\nnamespace {\n\n")
        made = []
        for name, kind in names:
            if kind != "defer" or name in BOUNDED or name not in in_table:
                continue
            fields, size = plain_layout(name, protos[name][1], type_sizes)
            out.write(f"void call_{name}(Arguments& a) {{\n")
            values = []
            for pname, ptype, offset, width, count in fields:
                if count:
                    out.write(f"    float {pname}[{count}];\n")
                    out.write(f"    for (float& f : {pname}) f = a.next_float();\n")
                    values.append(pname)
                elif ptype == "float":
                    values.append("a.next_float()")
                else:
                    values.append(f"a.next<{ptype}>()")
            out.write(f"    ::{name}({', '.join(values)});\n}}\n\n")
            made.append((name, size))
        out.write("} // namespace\n\n")
        out.write(f"const PlainCall kPlainCalls[{len(made)}] = {{\n")
        for name, size in made:
            out.write(f'    {{"{name}", {size}, &call_{name}}},\n')
        out.write("};\n")
        out.write(f"const unsigned kPlainCallCount = {len(made)};\n\n")
        out.write(f"const ListedSize kListedSizes[{len(sizes)}] = {{\n")
        for name, size in sizes.items():
            known = "true" if name in in_table else "false"
            out.write(f'    {{"{name}", {size}, {known}}},\n')
        out.write("};\n")
        out.write(f"const unsigned kListedSizeCount = {len(sizes)};\n\n")
        out.write("} // namespace nx::vkdefer::calls\n")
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
            for ptext, pname, _, plen in params:
                pointer = "true" if "*" in ptext or "[" in ptext else "false"
                out.write(f"    add_argument(call, {pname}, {pointer});\n")
                fixed = re.search(r"\[(\d+)\]", ptext)
                if fixed:
                    out.write(f"    add_array(call, {pname}, {fixed.group(1)});\n")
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
    if sys.argv[1] == "--calls":
        return generate_calls(*sys.argv[2:7])
    return generate(*sys.argv[1:7])


if __name__ == "__main__":
    sys.exit(main())
