/*
 * Registers two purge callbacks, the first of them twice, then forgets one image and checks that
 * each callback ran once, in registration order, and that the first received the image's handle.
 */
#include "nx/nvn/resources/image_purge.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> calls;
VkImage seen_image = VK_NULL_HANDLE;

void first(VkImage image, VkImageView) {
    calls.push_back(1);
    seen_image = image;
}
void second(VkImage, VkImageView) {
    calls.push_back(2);
}

TEST(ImagePurge, RunsEachRegisteredPurgeOnceInOrder) {
    nx::nvn::add_image_purge(first);
    nx::nvn::add_image_purge(second);
    nx::nvn::add_image_purge(first); // ignored
    const auto image = reinterpret_cast<VkImage>(uintptr_t{0x1234});
    nx::nvn::forget_image(image, VK_NULL_HANDLE);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(seen_image, image);
}

} // namespace
