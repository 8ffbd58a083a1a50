// paceprobe facing and uploads: scripts of turns, draws and the game's load,
// upload, bind and query steps run on the two smoothed characters.
#pragma once

namespace paceprobe {

extern const char kFacingHelp[];
int facing(int argc, char** argv);
int uploads(int argc, char** argv);

} // namespace paceprobe
