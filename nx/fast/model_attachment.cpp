/*
 * Recognises the two character files that can carry an attached model, follows guest pointers from
 * the character to that model, and captures both as one slot. matching_attachment_descriptor picks
 * the expected shape, read_attachment_area walks and cross-checks the chain, and
 * capture_with_attachment joins the two mesh lists and fills the slot. The registry holds, for a
 * root object, two stamps and the model bound to it; a slot keeps copies, which registry_confirms
 * compares later. Attachment events change the registry and purge the slots that depend on the
 * object. Registry and slots are both mirror state, and the hooks reach them under its lock.
 */
#include "nx/fast/model_attachment.h"

#include <cstring>

namespace nx::fast {

// The counts must equal those of the file's row exactly. In both entries the drawn meshes are the
// meshes less the hidden ones: 33 - 11 = 22 and 28 - 8 = 20.
const std::array<AttachmentDescriptor, 2> attachment_descriptors = {{
    {0, "character/20/c20_00.GFS", 216, 33, 11, 22, 108, 1, 0, kInstanceClassFirst, 1},
    {2, "character/20/c20_02_0001.GMD", 202, 28, 8, 20, 74, 5, 1, kInstanceClassSecond, 2},
}};

const KnownModelFile attached_model_file = {20, 0, 1, "", 0, 3, 6, 0, 6, 18, 0, 1, 1};

namespace {

constexpr uint64_t kLowestAddress = 0x10000;
constexpr uint16_t kMostDrawnWithAttachment = 23;

AttachmentRegistry& registry() {
    return character_model_mirror().registry;
}

// Suspending clears active and sets suspended, and a resume undoes both. An entry made inactive
// without being suspended is not revived by a resume alone.
bool usable(const AttachmentEntry& entry) {
    return entry.registered && entry.active && !entry.suspended;
}

// Reads along the chain: every field address must lie above the low pages,
// where no object of the game lives.
template <typename T> bool chain_read(GuestReadFunction read, uint64_t address, T& out) {
    out = T{};
    // A null pointer plus a small field offset, such as 0 + 48, falls below the limit, so most
    // links of the chain need no null test of their own. The upper bound keeps the read from
    // wrapping.
    if (address < kLowestAddress || address > UINT64_MAX - sizeof(T)) return false;
    return read(address, &out, sizeof out);
}

// A duplicate fails the whole capture: the parts of the chain must be distinct objects, and
// finding one twice means the walk went somewhere unexpected.
bool add_member(AttachmentArea& area, uint64_t member) {
    if (member == 0 || area.member_count >= kAttachmentMembers) return false;
    for (uint16_t i = 0; i < area.member_count; ++i)
        if (area.members[i] == member) return false;
    area.members[area.member_count++] = member;
    return true;
}

// The walk goes from the character's node array to its anchor, over target, bridge and link to the
// root object, and from there to the attached model. Where two pointers should lead to the same
// object, both are read and compared. A failure may leave the area half filled;
// read_attachment_area clears it.
bool read_area(GuestReadFunction read, const CaptureKey& key,
               const AttachmentDescriptor& descriptor, AttachmentArea& area) {
    const uint64_t resource = key.identity.resource;
    const uint16_t n = descriptor.nodes;
    // Keeps the node array within its local buffer and the attach node's index within the nodes
    // read.
    if (n > kMirrorMostNodes || n <= descriptor.attach_node) return false;
    uint64_t header = 0, array = 0;
    uint32_t count = 0;
    // A count at 8 and an array pointer at 16: the anchor list, the holder and the attached
    // model's nodes are read by the same layout.
    if (!chain_read(read, resource + 48, header) || !chain_read(read, header + 8, count) ||
        count != n || !chain_read(read, header + 16, array) || array < kLowestAddress)
        return false;
    uint64_t nodes[kMirrorMostNodes] = {};
    if (array > UINT64_MAX - uint64_t{8} * n || !read(array, nodes, uint64_t{8} * n)) return false;
    for (uint16_t i = 0; i < n; ++i)
        if (nodes[i] == 0) return false;
    const uint64_t attach_node = nodes[descriptor.attach_node];

    uint64_t anchors = 0, anchor = 0, word = 0;
    uint32_t value = 0;
    if (!chain_read(read, resource + 96, header) || !chain_read(read, header + 8, count) ||
        count != descriptor.anchor_count || !chain_read(read, header + 16, anchors) ||
        anchors == 0 || !chain_read(read, anchors + uint64_t{8} * descriptor.anchor_index, anchor))
        return false;
    if (!chain_read(read, anchor, value) || value != 7) return false;
    if (!chain_read(read, anchor + 8, word) || word != attach_node) return false;

    uint64_t target = 0, bridge = 0;
    uint16_t one = 0;
    if (!chain_read(read, anchor + 64, target) || !chain_read(read, target + 8, word) ||
        word != attach_node || !chain_read(read, target + 234, one) || one != 1 ||
        !chain_read(read, target + 216, bridge) || bridge == 0)
        return false;
    // The bridge must point back to the target, and its own word at 216, the offset that led from
    // the target to the bridge, must be 0.
    if (!chain_read(read, bridge + 8, word) || word != target ||
        !chain_read(read, bridge + 224, word) || word != 0 ||
        !chain_read(read, bridge + 216, word) || word != 0)
        return false;

    uint64_t holder = 0, link = 0, link_target = 0, root = 0, link_object = 0, root_parent = 0;
    // The count of 1 is what allows the first element to be taken as the link without a search.
    if (!chain_read(read, anchor + 80, holder) || !chain_read(read, holder + 8, value) ||
        value != 1 || !chain_read(read, holder + 16, word) || !chain_read(read, word, link))
        return false;
    if (!chain_read(read, link, value) || value != 8 || !chain_read(read, link + 8, word) ||
        word != bridge)
        return false;
    if (!chain_read(read, link + 88, link_target) || !chain_read(read, link_target, value) ||
        value != 7)
        return false;
    if (!chain_read(read, link_target + 8, root) || !chain_read(read, root + 80, value) ||
        value != 1)
        return false;
    if (!chain_read(read, root + 136, link_object) || !chain_read(read, root + 144, root_parent))
        return false;
    uint64_t kind_at = 0, attached = 0, attached_root = 0;
    if (!chain_read(read, link_object, kind_at) || !chain_read(read, kind_at, value) || value != 2)
        return false;
    if (!chain_read(read, link_object + 8, attached) || attached == 0 || attached == resource)
        return false;
    // The attached root's parent is reached here through the model and was read above through the
    // root object; a difference means the two do not belong together.
    if (!chain_read(read, attached + 40, attached_root) || attached_root == 0 ||
        !chain_read(read, attached_root + 8, word) || word != root_parent)
        return false;

    // A root object that is unregistered, suspended or inactive stops the capture here. The stamps
    // go into the area so that a later change in the registry shows up against the slot.
    if (!registry_stamps(root, area.stamps[0], area.stamps[1])) return false;
    area.root_object = root;
    area.link_object = link_object;
    area.resource = attached;
    area.root_node = attached_root;
    area.root_parent = root_parent;
    area.anchor = anchor;
    area.anchor_target = target;
    area.link = link;
    area.link_target = link_target;

    for (uint16_t i = 0; i < n; ++i)
        if (!add_member(area, nodes[i])) return false;
    // These nine join the character's nodes as members, so that purge_members can find the slot by
    // whichever of them changes.
    for (uint64_t member : {key.identity.root_parent, target, bridge, root_parent, attached_root,
                            anchor, link, link_target, root})
        if (!add_member(area, member)) return false;

    uint64_t block = 0, first = 0, second = 0;
    // The attached model must have exactly three nodes. The first is its root, already a member,
    // so two more are added; a character of 216 nodes ends with 216 + 9 + 2 = 227 members.
    if (!chain_read(read, attached + 48, header) || !chain_read(read, header + 8, value) ||
        value != 3 || !chain_read(read, header + 16, block) || !chain_read(read, block, word) ||
        word != attached_root || !chain_read(read, block + 8, first) ||
        !chain_read(read, block + 16, second) || !add_member(area, first) ||
        !add_member(area, second))
        return false;

    // Binding changes the registry, so it waits until every read and comparison has passed.
    if (!registry_bind(root, attached)) return false;
    area.present = 1;
    return true;
}

bool capture_pair(GuestReadFunction read, const CaptureKey& key, const KnownModelFile& row,
                  const AttachmentDescriptor& descriptor) {
    if (row.drawn > kMostDrawnWithAttachment || row.nodes > kMirrorMostNodes ||
        row.meshes > kMirrorMostMeshes)
        return false;
    MeshBlock meshes;
    size_t drawn = 0;
    if (!read_mesh_tables(read, key.identity, row, meshes, drawn, true)) return false;
    AttachmentArea area;
    if (!read_attachment_area(read, key, descriptor, area)) return false;

    // The copy differs in resource, root node and root parent, which makes read_mesh_tables read
    // the attached model. The slot itself is filled under the character's own key.
    CaptureKey attached_key = key;
    attached_key.identity.resource = area.resource;
    attached_key.identity.root_node = area.root_node;
    attached_key.identity.root_parent = area.root_parent;
    MeshBlock attached_meshes;
    size_t attached_drawn = 0;
    if (!read_mesh_tables(read, attached_key.identity, attached_model_file, attached_meshes,
                          attached_drawn, false) ||
        attached_drawn != kAttachedMeshes)
        return false;

    uint64_t header = 0, nodes = 0, parent = 0;
    // The word at nodes + 16 is the third node, and every attached mesh must have it as parent.
    if (!read(area.resource + 48, &header, 8) || header == 0 || !read(header + 16, &nodes, 8) ||
        nodes == 0 || !read(nodes + 16, &parent, 8))
        return false;
    for (size_t a = 0; a < kAttachedMeshes; ++a) {
        const MeshEntry& entry = attached_meshes[a];
        if (entry.parent != parent || drawn >= kMirrorMeshes) return false;
        // The list grows as meshes are added, so an attached mesh is compared with the character's
        // and with the attached ones before it.
        for (size_t m = 0; m < drawn; ++m) {
            if (meshes[m].mesh == entry.mesh) return false;
            const uint64_t x = meshes[m].transform_block, y = entry.transform_block;
            // Transform blocks are 192 bytes long and must not overlap, or one address could
            // belong to two meshes. Blocks at 0x1000 and 0x10c0 just touch and pass; 0x1000 and
            // 0x1080 overlap and fail.
            if (x < y + 192 && y < x + 192) return false;
        }
        meshes[drawn++] = entry;
    }
    return fill_slot(key, row, meshes, static_cast<uint16_t>(row.drawn + kAttachedMeshes), &area);
}

} // namespace

const AttachmentDescriptor* matching_attachment_descriptor(const CaptureKey& key,
                                                           const KnownModelFile& row) {
    const ModelIdentity& id = key.identity;
    if (row.number != 20 || row.form != 1 || id.number != 20 || id.form != 1) return nullptr;
    for (const AttachmentDescriptor& descriptor : attachment_descriptors) {
        // Both the live identity and the file's row must name the variant; a row that disagrees
        // with the instance matches nothing.
        if (id.variant != descriptor.variant || row.variant != descriptor.variant) continue;
        if (std::string_view(row.name, row.name_length) != descriptor.file) continue;
        if (row.file_kind != descriptor.kind || row.model_kind != descriptor.kind) continue;
        if (row.nodes != descriptor.nodes || row.meshes != descriptor.meshes ||
            row.hidden != descriptor.hidden || row.drawn != descriptor.drawn)
            continue;
        if (id.instance_class != descriptor.instance_class) continue;
        return &descriptor;
    }
    return nullptr;
}

bool read_attachment_area(GuestReadFunction read, const CaptureKey& key,
                          const AttachmentDescriptor& descriptor, AttachmentArea& out) {
    std::memset(&out, 0, sizeof out);
    if (read_area(read, key, descriptor, out)) return true;
    std::memset(&out, 0, sizeof out);
    return false;
}

bool capture_with_attachment(GuestReadFunction read, const CaptureKey& key,
                             const KnownModelFile& row, const AttachmentDescriptor& descriptor) {
    if (capture_pair(read, key, row, descriptor)) return true;
    // An older slot of this instance must not stay in use after a failed capture.
    purge_instance(key.identity.instance);
    return false;
}

bool registry_stamps(uint64_t root_object, uint64_t& stamp_a, uint64_t& stamp_b) {
    stamp_a = stamp_b = 0;
    const auto entry = registry().entries.find(root_object);
    if (entry == registry().entries.end() || !usable(entry->second)) return false;
    if (entry->second.stamp_a == 0 || entry->second.stamp_b == 0) return false;
    stamp_a = entry->second.stamp_a;
    stamp_b = entry->second.stamp_b;
    return true;
}

bool registry_bind(uint64_t root_object, uint64_t resource) {
    const auto found = registry().entries.find(root_object);
    if (found == registry().entries.end()) return false;
    AttachmentEntry& entry = found->second;
    if (!usable(entry) || entry.stamp_a == 0) return false;
    // An unbound root takes the model, and binding the same model again succeeds. A second model
    // makes the entry inactive, until the root is registered again or is suspended and then
    // resumed.
    if (entry.bound_model != 0 && entry.bound_model != resource) {
        entry.active = 0; // one root never carries two models: the chain is stale
        return false;
    }
    entry.bound_model = resource;
    return true;
}

// A slot captured before a suspend fails here even after the resume, because the suspend took a
// new second stamp and cleared the bound model.
bool registry_confirms(const MirrorSlot& slot) {
    const auto found = registry().entries.find(slot.attachment.root_object);
    if (found == registry().entries.end()) return false;
    const AttachmentEntry& entry = found->second;
    return usable(entry) && entry.stamp_a != 0 && entry.stamp_b != 0 &&
           entry.stamp_a == slot.attachment.stamps[0] &&
           entry.stamp_b == slot.attachment.stamps[1] &&
           entry.bound_model == slot.attachment.resource;
}

// The affected instances are gathered first, then the registry is changed, and the slots are
// purged last, so no slot is purged while the list is being walked. A resume purges nothing and
// returns an empty list.
PurgedInstances attachment_event(int32_t code, uint64_t object) {
    PurgedInstances purged;
    AttachmentRegistry& reg = registry();
    if (code == kAttachmentResume) {
        const auto found = reg.entries.find(object);
        if (found != reg.entries.end() && found->second.registered && found->second.suspended &&
            found->second.stamp_b != 0) {
            found->second.active = 1;
            found->second.suspended = 0;
        }
        return purged;
    }
    if (code < kAttachmentRegister || code > kAttachmentResourceGone) return purged;

    PurgedInstances collected;
    for (const MirrorSlot& slot : character_model_mirror().slots) {
        if (slot.valid != 1 || !slot.attachment.present || object == 0) continue;
        const uint64_t instance = slot.key.identity.instance;
        if (code == kAttachmentResourceGone) {
            const bool key_resource = slot.key.identity.resource == object;
            if (slot.attachment.resource != object && !key_resource) continue;
            // When the character's own resource goes, the root's entry is closed here: its bound
            // model is the attached one, so the search by resource further down would not find it.
            if (key_resource) {
                const auto root = reg.entries.find(slot.attachment.root_object);
                if (root != reg.entries.end()) root->second.active = root->second.suspended = 0;
            }
        } else if (slot.attachment.root_object != object) {
            continue;
        }
        if (!collected.contains(instance)) collected.push(instance);
    }

    switch (code) {
    case kAttachmentRegister: {
        auto found = reg.entries.find(object);
        if (found == reg.entries.end()) {
            // A full registry takes no new root, but the slots gathered above are still purged. A
            // root already present is reset in place.
            if (reg.entries.size() >= kAttachmentRegistryEntries) break;
            found = reg.entries.emplace(object, AttachmentEntry{}).first;
        }
        AttachmentEntry& entry = found->second;
        entry = AttachmentEntry{};
        entry.stamp_a = take_generation(reg.generation);
        entry.stamp_b = take_generation(reg.generation);
        // A stamp of 0 counts as none, so an entry that received one stays unregistered.
        entry.registered = entry.active = entry.stamp_a != 0 && entry.stamp_b != 0;
        break;
    }
    case kAttachmentSuspend: {
        const auto found = reg.entries.find(object);
        if (found != reg.entries.end() && found->second.registered) {
            found->second.active = 0;
            found->second.suspended = 1;
            // With the binding cleared, a different model may be bound after the resume.
            found->second.bound_model = 0;
            found->second.stamp_b = take_generation(reg.generation);
        }
        break;
    }
    case kAttachmentRemove:
        reg.entries.erase(object);
        break;
    case kAttachmentResourceGone:
        if (object == 0) break;
        for (auto& [root, entry] : reg.entries)
            if (entry.bound_model == object) entry.active = entry.suspended = 0;
        break;
    }

    for (size_t i = 0; i < collected.count; ++i) {
        const PurgedInstances one = purge_instance(collected.items[i]);
        for (size_t k = 0; k < one.count; ++k)
            if (!purged.contains(one.items[k])) purged.push(one.items[k]);
    }
    return purged;
}

PurgedInstances purge_members(uint64_t first, uint64_t second, uint64_t third) {
    PurgedInstances purged;
    if (second == third) return purged;
    PurgedInstances collected;
    for (const MirrorSlot& slot : character_model_mirror().slots) {
        if (slot.valid != 1 || !slot.attachment.present) continue;
        bool member = false;
        for (uint16_t i = 0; i < slot.attachment.member_count && !member; ++i) {
            const uint64_t m = slot.attachment.members[i];
            // An argument of 0 names no object and is skipped, so it cannot match by accident.
            member = (first != 0 && m == first) || (second != 0 && m == second) ||
                     (third != 0 && m == third);
        }
        if (member && !collected.contains(slot.key.identity.instance))
            collected.push(slot.key.identity.instance);
    }
    for (size_t i = 0; i < collected.count; ++i) {
        const PurgedInstances one = purge_instance(collected.items[i]);
        for (size_t k = 0; k < one.count; ++k) purged.push(one.items[k]);
    }
    return purged;
}

} // namespace nx::fast
