// The texture upload signature cache: the last eight uploads by image, each
// with what was uploaded, so that an unchanged re-upload can be skipped. A
// record names its Vulkan image by handle, so an image that goes away must
// leave every record, or a new image given the same handle would match.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>

namespace nx::nvn {

struct UploadSignature {
    VkImage image; // null: an empty record
    uint64_t words[3];
};
static_assert(sizeof(UploadSignature) == 32);

inline constexpr uint32_t kUploadSignatures = 8;

struct UploadSignatureCache {
    UploadSignature records[kUploadSignatures];
};

// The cache, with its purge registered with forget_image. Replay thread.
UploadSignatureCache& upload_signature_cache();

} // namespace nx::nvn
