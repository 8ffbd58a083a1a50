#include "nx/nvn/resources/upload_signatures.h"

#include "nx/nvn/resources/image_purge.h"

namespace nx::nvn {

namespace {

UploadSignatureCache& cache() {
    static UploadSignatureCache records{};
    return records;
}

// Every record of the image goes, not only the first: an image uploaded
// under two signatures would otherwise keep a handle a new image may reuse.
void purge_signatures(VkImage image, VkImageView) {
    for (UploadSignature& r : cache().records)
        if (r.image == image) r = UploadSignature{};
}

} // namespace

UploadSignatureCache& upload_signature_cache() {
    static const bool registered = [] {
        add_image_purge(&purge_signatures);
        return true;
    }();
    (void)registered;
    return cache();
}

} // namespace nx::nvn
