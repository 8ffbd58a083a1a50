// skinprobe memo SCRIPT: the skin-output memo's operations, one a line, each
// echoed and followed by its answer, the record list and the counters.
#pragma once

#include <cstdio>

// 0 when the script ran, 2 when it could not be read or a line is wrong.
int memo_probe(const char* script, FILE* out, FILE* err);
