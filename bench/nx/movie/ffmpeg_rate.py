#!/usr/bin/python3
"""Measures ffmpeg's own one-thread H.264 decoding rate natively, for the
movie decode benchmark.

Usage: ffmpeg_rate.py BIN_DIR

Decodes BIN_DIR/movie-streams/bench-1920x1080.h264 (made by the build) three
times and writes the best rate to BIN_DIR/ffmpeg-h264-rate.txt as
"bench-1920x1080 THREADS PICTURES_PER_SECOND".
"""
import os
import subprocess
import sys
import time

PICTURES = 120

bin_dir = sys.argv[1]
stream = os.path.join(bin_dir, "movie-streams", "bench-1920x1080.h264")
if not os.path.exists(stream):
    sys.exit(f"ffmpeg_rate.py: no {stream} (the build makes it)")
best = 0.0
for _ in range(3):
    start = time.perf_counter()
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", stream,
                    "-f", "null", "-"], check=True)
    best = max(best, PICTURES / (time.perf_counter() - start))
with open(os.path.join(bin_dir, "ffmpeg-h264-rate.txt"), "w") as f:
    f.write(f"bench-1920x1080 1 {best:.1f}\n")
