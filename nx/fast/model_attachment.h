// The one character the game draws together with an attached model, hung on
// a node of the main model through a chain of the game's own objects. The
// mirror keeps the pair in one slot, with every object of the chain, and the
// registry follows the attached model's root objects through the game's
// events; a slot with an attachment is current only while the registry
// still confirms it.
#pragma once

#include "nx/fast/model_mirror.h"

#include <string_view>

namespace nx::fast {

struct AttachmentDescriptor {
    int32_t variant;
    std::string_view file;
    uint16_t nodes;
    uint16_t meshes;
    uint16_t hidden;
    uint16_t drawn;
    uint16_t attach_node;
    uint32_t anchor_count;
    uint32_t anchor_index;
    uint64_t instance_class;
    uint8_t kind;
};
extern const std::array<AttachmentDescriptor, 2> attachment_descriptors;
// The attached model's own shape; no catalogue lookup finds it.
extern const KnownModelFile attached_model_file;
inline constexpr uint16_t kAttachedMeshes = 6;

// The descriptor the key and its row match, if any.
const AttachmentDescriptor* matching_attachment_descriptor(const CaptureKey& key,
                                                           const KnownModelFile& row);
// The capture of a model with its attachment; purges and fails on any
// mismatch.
bool capture_with_attachment(GuestReadFunction read, const CaptureKey& key,
                             const KnownModelFile& row, const AttachmentDescriptor& descriptor);
// The chain from the main model's attach node to the attached model's root.
bool read_attachment_area(GuestReadFunction read, const CaptureKey& key,
                          const AttachmentDescriptor& descriptor, AttachmentArea& out);

enum AttachmentEventCode : int32_t {
    kAttachmentRegister = 0,
    kAttachmentSuspend = 1,
    kAttachmentResume = 2,
    kAttachmentRemove = 3,
    kAttachmentResourceGone = 4,
};
PurgedInstances attachment_event(int32_t code, uint64_t object);
PurgedInstances purge_members(uint64_t first, uint64_t second, uint64_t third);

// The registry still confirms the slot's attachment.
bool registry_confirms(const MirrorSlot& slot);
// Both stamps of a usable root object.
bool registry_stamps(uint64_t root_object, uint64_t& stamp_a, uint64_t& stamp_b);
// Binds the attached model to its root; a different one already bound
// deactivates the root.
bool registry_bind(uint64_t root_object, uint64_t resource);

} // namespace nx::fast
