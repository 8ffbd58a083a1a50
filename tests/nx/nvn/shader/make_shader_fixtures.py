#!/usr/bin/env python3
"""Builds the shader fixtures into OUT: GLSL compiled by glslang and assembly
assembled by spirv-as, one .spv each; for the reflection fixtures a .expected
file of rows made from spirv-cross's own reflection; SHA-1 vectors from hashlib.

usage: make_shader_fixtures.py FIXTURES_DIR OUT_DIR"""
import hashlib
import json
import os
import subprocess
import sys

# (source, output name, glslang target environment). The reflection fixtures
# span SPIR-V 1.0 to 1.6.
REFLECTED = [
    ("stages.vert", "stages_1_0", "spirv1.0"),
    ("interfaces.frag", "interfaces_1_1", "spirv1.1"),
    ("compute.comp", "compute_1_2", "spirv1.2"),
    ("resources.frag", "resources_1_3", "spirv1.3"),
    ("modern.vert", "modern_1_4", "spirv1.4"),
    ("compute.comp", "compute_1_5", "spirv1.5"),
    ("resources.frag", "resources_1_6", "spirv1.6"),
    ("stages.vert", "stages_1_6", "spirv1.6"),
]
# Inputs of the rewrite tests, compiled without expectations.
REWRITTEN = [
    ("shared.comp", "shared_1_0", "spirv1.0"),
    ("shared.comp", "shared_1_5", "spirv1.5"),
    ("unwritten.frag", "unwritten_1_0", "spirv1.0"),
    ("unwritten.frag", "unwritten_1_5", "spirv1.5"),
    ("unwritten_matrix.frag", "unwritten_matrix", "spirv1.0"),
    ("integer_attribute.vert", "integer_attribute_1_0", "spirv1.0"),
    ("integer_attribute.vert", "integer_attribute_1_6", "spirv1.6"),
    ("integer_attribute_late.vert", "integer_attribute_late", "spirv1.0"),
    ("uniform_index.frag", "uniform_index_1_0", "spirv1.0"),
    ("uniform_index.frag", "uniform_index_1_6", "spirv1.6"),
    ("parameter_store.frag", "parameter_store", "spirv1.0"),
    ("storage_write.frag", "storage_write", "spirv1.3"),
    ("clip.vert", "clip_1_0", "spirv1.0"),
    ("clip.vert", "clip_1_4", "spirv1.4"),
    ("constant_sized.comp", "constant_sized_1_5", "spirv1.5"),
    ("constant_sized.comp", "constant_sized_1_6", "spirv1.6"),
]
ASSEMBLED = [
    ("clip_direct.spvasm", "clip_direct"),
    ("clip_no_return.spvasm", "clip_no_return"),
    ("attribute_call.spvasm", "attribute_call"),
]

STAGES = {"vert": 1, "frag": 2, "comp": 3}
# spirv-cross's resource lists and the descriptor type of each; texel buffers
# are told apart by their type name.
RESOURCE_KINDS = {
    "ubos": (6, 6),
    "ssbos": (7, 7),
    "textures": (1, 4),
    "separate_images": (2, 4),
    "separate_samplers": (0, 0),
    "images": (3, 5),
}
BLOCK_KINDS = ("ubos", "ssbos")


def component_info(type_name):
    """(component kind, components) of a GLSL type name as spirv-cross writes it."""
    scalars = {"float": 1, "int": 2, "uint": 3, "bool": 4}
    if type_name in scalars:
        return scalars[type_name], 1
    prefixes = {"vec": 1, "ivec": 2, "uvec": 3, "bvec": 4}
    for prefix, kind in prefixes.items():
        if type_name.startswith(prefix) and type_name[len(prefix):].isdigit():
            return kind, int(type_name[len(prefix):])
    return 0, 1


def expected_rows(reflection):
    entry = reflection["entryPoints"][0]
    rows = ["stage %d" % STAGES[entry["mode"]], "entry %s" % entry["name"]]
    size = entry.get("workgroup_size", [0, 0, 0])
    rows.append("local %d %d %d" % tuple(size))
    bindings = []
    for kind, (plain, buffer) in RESOURCE_KINDS.items():
        for resource in reflection.get(kind, []):
            descriptor = buffer if "Buffer" in resource["type"] else plain
            count = 1
            for length in resource.get("array", []):
                count *= length
            # spirv-cross names blocks by their type, not their variable.
            name = "*" if kind in BLOCK_KINDS else resource["name"]
            bindings.append((resource["set"], resource["binding"], descriptor, count, name))
    for b in sorted(bindings):
        rows.append("binding %d %d %d %d %s" % b)
    for direction in ("inputs", "outputs"):
        for var in reflection.get(direction, []):
            kind, components = component_info(var["type"])
            array = var.get("array", [1])
            rows.append("%s %d %d %d %d" % (direction[:-1], var["location"], kind, components,
                                            array[0]))
    return rows


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def main():
    source, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for glsl, name, env in REFLECTED + REWRITTEN:
        run(["glslangValidator", "-V", "--target-env", env, os.path.join(source, glsl), "-o",
             os.path.join(out, name + ".spv")])
    for asm, name in ASSEMBLED:
        run(["spirv-as", "--target-env", "vulkan1.0", os.path.join(source, asm), "-o",
             os.path.join(out, name + ".spv")])
    for _, name, _ in REFLECTED:
        text = subprocess.run(["spirv-cross", os.path.join(out, name + ".spv"), "--reflect"],
                              check=True, capture_output=True, text=True).stdout
        rows = expected_rows(json.loads(text))
        with open(os.path.join(out, name + ".expected"), "w") as f:
            f.write("\n".join(rows) + "\n")
    with open(os.path.join(out, "reflected.txt"), "w") as f:
        f.write("\n".join(name for _, name, _ in REFLECTED) + "\n")
    # SHA-1 of a fixed byte pattern at lengths around the block boundaries.
    with open(os.path.join(out, "sha1.txt"), "w") as f:
        for length in (0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 4101, 65536):
            data = bytes((i * 7 + 3) & 0xFF for i in range(length))
            f.write("%d %s\n" % (length, hashlib.sha1(data).hexdigest()))


if __name__ == "__main__":
    main()
