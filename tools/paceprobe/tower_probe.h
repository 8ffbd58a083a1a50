// paceprobe tower: a script of one climber's node moves and lookups.
#pragma once

namespace paceprobe {

extern const char kTowerHelp[];
int tower(int argc, char** argv);

} // namespace paceprobe
