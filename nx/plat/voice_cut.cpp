#include "nx/plat/voice_cut.h"

namespace nx::plat {

// Nothing is cut yet: the voice-over plays as the game recorded it.
void arm_voice_cut(int, const TutorialBindings&) {}

} // namespace nx::plat
