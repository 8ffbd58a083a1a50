#include "nx/vkbridge/bridge_capture.h"

namespace nx::vkbridge {

CapturedCall& captured_call() {
    static CapturedCall call;
    return call;
}

} // namespace nx::vkbridge
