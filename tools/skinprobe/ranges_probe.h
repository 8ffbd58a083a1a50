// skinprobe ranges SCRIPT: the compute-written range map's operations, one a
// line, each echoed and followed by its result and the counters.
#pragma once

#include <cstdio>

// 0 when the script ran, 2 when it could not be read or a line is wrong.
int ranges_probe(const char* script, FILE* out, FILE* err);
