#include "nx/movie/codec_dispatch_hook.h"

namespace nx::movie {

// Movie playback does not exist yet: every target goes on to the game's own
// codec functions.
int codec_dispatch_hook(GuestContext*) {
    return 0;
}

} // namespace nx::movie
