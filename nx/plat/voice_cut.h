// The tutorial voice-over cut: told which tutorial family a rebuilt message
// shows, so the spoken line can stop where the text no longer matches it.
#pragma once

#include "nx/plat/tutorial.h"

namespace nx::plat {

void arm_voice_cut(int family, const TutorialBindings& bindings);

} // namespace nx::plat
