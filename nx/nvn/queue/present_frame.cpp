#include "nx/nvn/queue/present_frame.h"

#include "nx/core/os.h"
#include "nx/nvn/vulkan/submission.h"

namespace nx::nvn {

void present_frame(uint64_t texture, CropRect) {
    nx::os::count_present();
    count_presented_frame(texture);
}

} // namespace nx::nvn
