#!/usr/bin/env python3
"""Writes the built-in sample's loose assets: the four module images at their
exact sizes (zero but for a marker the sample checks), a small RomFS spanning
two pack blocks, and the shader records of the first picture: its vertex and
fragment shaders, the solid-colour fragment shader it loads but never draws
with and the skinning shader that places its corners, the background
instance's vertex shader (guest/sample_instances.h), and the renderer
tour's uniform and compute shaders (guest/renderer_tour.h), compiled by
glslang, each under the key of a made-up
code blob whose code and control section are written beside the assets
(shader-code/).

The RomFS's lines are followed, from offset 0x50000, by the story movie the
sample plays: 60 pictures of ffmpeg's moving test source at 256x144 and 30
fps, encoded as the game's movies are (baseline, no B-frames) and kept in the
AVCC form tools/make-movie-streams describes. With a second argument, ffmpeg's
own decode of it (packed NV12, picture after picture) is written there.

Usage: make_sample_assets.py SAMPLE_DIR [MOVIE_ORACLE]"""
import hashlib
import importlib.machinery
import importlib.util
import os
import struct
import subprocess
import sys

IMAGES = [("main.image", 0x3cce000), ("subsdk0.image", 0x944000),
          ("subsdk1.image", 0x715000), ("sdk.image", 0xcfb000)]
MARKER = b"VORELIN SAMPLE IMAGE\0"
MARKER_OFFSET = 0x100
HEADER = ("hash\tgroup\tstage\tstages_using\tstatus\tms\tspv_bytes\tresources\t"
          "translator_messages\terror\tdraw_time_queries")
HERE = os.path.dirname(os.path.abspath(__file__))
# (shader, stage, resources record). The texture's handle is the first one in
# constant buffer 2 (offset 8): texture slot 0 of the fragment stage.
SHADERS = [("picture.vert", "vertex", ""),
           # The frame's picture, placed by the identity model transform it binds.
           ("picture_model.vert", "vertex", ""),
           # The background instance's square, placed by its uniform transform.
           ("instance.vert", "vertex", ""),
           ("picture.frag", "fragment", "texTexture2D[c2:8]=s2b0"),
           ("solid.frag", "fragment", ""),
           ("movie.frag", "fragment", "texTexture2D[c2:8]=s2b0"),
           ("tour_uniform.frag", "fragment", ""),
           # Its storage buffer is the compute stage's storage slot 0 (c[0] + 0x310).
           ("tour_fill.comp", "compute", "sb[c0+0xC4]=s1b0"),
           # The skinning layout: source (storage slot 1) and palette (slot 0)
           # read at set 1 bindings 0 and 1, the destination (slot 2) written.
           ("skin_quad.comp", "compute", "sb[c0+0xC8]=s1b0 sb[c0+0xC4]=s1b1 sb[c0+0xCC]=s1b2")]
CONTROL_SIZE = 2176
CODE_SIZE = 0x100
CONSTANT_DATA = 16


def code_blob(name):
    """Made-up shader code: a marker naming the shader, then its constant data."""
    code = bytearray(CODE_SIZE)
    marker = ("VORELIN SAMPLE SHADER " + name).encode()
    code[:len(marker)] = marker
    for i in range(CONSTANT_DATA):
        code[CODE_SIZE - CONSTANT_DATA + i] = i
    return bytes(code)


def control_section(code, local_size=(0, 0, 0)):
    """The SDK's control section for the code: magic, constant data, code size
    and, for a compute shader that gives one, its work group."""
    control = bytearray(CONTROL_SIZE)
    struct.pack_into("<I", control, 0x000, 0x98761234)
    struct.pack_into("<3I", control, 0x6FC, CONSTANT_DATA, len(code) - CONSTANT_DATA, len(code))
    struct.pack_into("<3I", control, 0x748, *local_size)
    return bytes(control)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


MOVIE_OFFSET = 0x50000
MOVIE_WIDTH, MOVIE_HEIGHT, MOVIE_PICTURES = 256, 144, 60
# What the sample's heap holds of it (guest/sample_movie.cpp).
MOVIE_CAPACITY = 0xA00000 - 0x910000


def movie_streams():
    """tools/make-movie-streams, for its MP4 reading and AVCC writing."""
    path = os.path.join(HERE, "..", "..", "tools", "make-movie-streams")
    loader = importlib.machinery.SourceFileLoader("make_movie_streams", path)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def story_movie(work, oracle):
    """The movie's AVCC form; its decode to `oracle` when that is given."""
    streams = movie_streams()
    mp4 = os.path.join(work, "story-movie.mp4.part")
    # One encoder thread: the same bytes on every machine.
    streams.run(["-f", "lavfi", "-i",
                 "testsrc2=size=%dx%d:rate=30" % (MOVIE_WIDTH, MOVIE_HEIGHT),
                 "-frames:v", str(MOVIE_PICTURES), "-c:v", "libx264", "-profile:v", "baseline",
                 "-bf", "0", "-threads", "1", "-x264-params", "slices=1", "-pix_fmt", "yuv420p",
                 "-f", "mp4", mp4])
    with open(mp4, "rb") as f:
        record, samples = streams.mp4_avcc(f.read())
    avcc = os.path.join(work, "story-movie.avcc")
    streams.write_avcc(avcc, record, samples)
    with open(avcc, "rb") as f:
        data = f.read()
    os.remove(avcc)
    if oracle:
        streams.run(["-threads", "1", "-f", "mp4", "-i", mp4, "-f", "rawvideo", "-pix_fmt", "nv12",
                     oracle + ".part"])
        os.replace(oracle + ".part", oracle)
    os.remove(mp4)
    if len(data) > MOVIE_CAPACITY:
        sys.exit("make_sample_assets: the story movie is larger than the sample's room for it")
    return data


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    assets = os.path.join(sys.argv[1], "assets")
    for name, size in IMAGES:
        image = bytearray(size)
        image[MARKER_OFFSET:MARKER_OFFSET + len(MARKER)] = MARKER
        write(os.path.join(assets, name), bytes(image))
    romfs = bytearray()
    while len(romfs) < 300000:
        romfs += b"sample romfs line %06d\n" % len(romfs)
    del romfs[300000:]
    romfs += bytes(MOVIE_OFFSET - len(romfs))
    os.makedirs(sys.argv[1], exist_ok=True)
    romfs += story_movie(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else None)
    write(os.path.join(assets, "romfs", "romfs.bin"), bytes(romfs))
    spirv_dir = os.path.join(assets, "spirv")
    code_dir = os.path.join(sys.argv[1], "shader-code")
    rows = []
    for shader, stage, resources in SHADERS:
        code = code_blob(shader)
        key = hashlib.sha1(code).hexdigest()[:16]
        compiled = os.path.join(spirv_dir, key + ".spv")
        os.makedirs(spirv_dir, exist_ok=True)
        subprocess.run(["glslangValidator", "-V", "--target-env", "vulkan1.0",
                        os.path.join(HERE, "shaders", shader), "-o", compiled + ".tmp"],
                       check=True, stdout=subprocess.DEVNULL)
        os.replace(compiled + ".tmp", compiled)
        write(os.path.join(spirv_dir, key + ".resources"), resources.encode())
        write(os.path.join(code_dir, shader + ".code"), code)
        local_size = (64, 1, 1) if shader == "skin_quad.comp" else (0, 0, 0)
        write(os.path.join(code_dir, shader + ".control"), control_section(code, local_size))
        rows.append("\t".join([key, "sample", stage, stage, "ok", "0",
                               str(os.path.getsize(compiled)), resources, "", "", "0"]))
    write(os.path.join(spirv_dir, "results.tsv"), (HEADER + "\n" + "\n".join(rows) + "\n").encode())


if __name__ == "__main__":
    main()
