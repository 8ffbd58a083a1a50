// skinprobe smooth SCRIPT: scripted frames of one or more recognised small
// palettes fed to the slot table and the slot history, each answer's
// translations printed.
#pragma once

#include <cstdio>

// 0 when the script ran, 2 when it could not be read or a line is wrong.
int smooth_probe(const char* script, FILE* out, FILE* err);
