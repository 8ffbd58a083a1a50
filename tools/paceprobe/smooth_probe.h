// paceprobe smooth: a script of frames, position writes, object resets and
// broken chain links run on the two smoothed characters.
#pragma once

namespace paceprobe {

extern const char kSmoothHelp[];
int smooth(int argc, char** argv);

} // namespace paceprobe
