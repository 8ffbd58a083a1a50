// A synthetic world of the game's character models in guest memory: the two
// model managers and their instance lists, character model objects, model
// resources with node and mesh tables, transform blocks, and the chain that
// hangs the attached model on its main model. Shared by the built-in sample,
// the probe, the tests and the benchmark; guest addresses are host addresses.
#pragma once

#include "nx/core/address_space.h"
#include "nx/fast/model_attachment.h"
#include "nx/fast/model_mirror.h"
#include "nx/fast/model_table.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace nx::fast::world {

inline constexpr uint64_t kManagerPage = 0x7000cca000;
inline constexpr uint64_t kHeap = 0x7200000000;
inline constexpr uint64_t kHeapSize = 64ull << 20;
// An instance as far as the game's facing update reads it (its target angle
// at 192) and a little beyond.
inline constexpr uint64_t kInstanceBytes = 256;

template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
template <typename T> T get(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

struct Model {
    const KnownModelFile* row = nullptr;
    uint64_t instance = 0, owner = 0, resource = 0, node = 0, list_end = 0, root_parent = 0;
    uint64_t node_header = 0, mesh_header = 0, palette = 0;
    std::vector<uint64_t> nodes, meshes, blocks; // blocks of the drawn meshes, in mesh order
    uint64_t attachment_root = 0;                // the registry key, when attached
    uint64_t attached_resource = 0;
    std::vector<uint64_t> attached_blocks, attached_meshes;
};

class World {
public:
    World() {
        // The page may already sit in a reservation of the process's own.
        if (!VirtualAlloc(reinterpret_cast<void*>(kManagerPage), 0x1000, MEM_RESERVE | MEM_COMMIT,
                          PAGE_READWRITE))
            VirtualAlloc(reinterpret_cast<void*>(kManagerPage), 0x1000, MEM_COMMIT, PAGE_READWRITE);
        heap_ = VirtualAlloc(reinterpret_cast<void*>(kHeap), kHeapSize, MEM_RESERVE | MEM_COMMIT,
                             PAGE_READWRITE);
        ok_ = heap_ != nullptr;
        if (!ok_) return;
        std::memset(reinterpret_cast<void*>(kManagerPage), 0, 0x1000);
        next_ = kHeap;
        end_ = kHeap + kHeapSize;
        make_managers();
    }
    void make_managers() {
        const uint64_t offsets[2] = {kListHeadOffsetFirst, kListHeadOffsetSecond};
        const uint64_t classes[2] = {kListClassFirst, kListClassSecond};
        const uint64_t pointers[2] = {kManagerPointerFirst, kManagerPointerSecond};
        for (int k = 0; k < 2; ++k) {
            const uint64_t cell = alloc(8);
            managers_[k] = alloc(0xa20);
            put(pointers[k], cell);
            put(cell, managers_[k]);
            put(managers_[k] + offsets[k], classes[k]);
        }
    }
    // Over guest memory the caller keeps committed, [arena, arena + size):
    // the program's own guest space, where the default heap may be taken.
    // The manager page's other words (the game's globals beside the two
    // manager pointers) are left as they are.
    World(uint64_t arena, uint64_t size) : end_(arena + size) {
        ok_ = commit_guest_range(kManagerPage, 0x1000);
        if (!ok_) return;
        next_ = arena;
        make_managers();
    }
    ~World() {
        if (heap_) VirtualFree(heap_, 0, MEM_RELEASE);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    bool ok() const { return ok_; }
    uint64_t manager(int kind) const { return managers_[kind - 1]; }
    uint64_t list_end(int kind) const {
        return managers_[kind - 1] + (kind == 1 ? kListHeadOffsetFirst : kListHeadOffsetSecond) + 8;
    }

    // Zeroed guest memory, 64-byte aligned so every object has its own
    // cache lines and blocks never touch by accident.
    uint64_t alloc(uint64_t size) {
        const uint64_t at = (next_ + 63) & ~uint64_t{63};
        next_ = at + size;
        if (next_ > end_) std::abort(); // a world too small for its models
        return at;
    }

    // One live instance of the row's model, shaped to its counts: hidden
    // meshes after the drawn ones, the nodes a chain from the root.
    Model add_model(int row_index, int32_t variant_override = -1) {
        Model m;
        m.row = &known_model_files[row_index];
        const KnownModelFile& row = *m.row;
        const int kind = row.model_kind;
        m.owner = alloc(1456);
        put(m.owner, kOwnerClass);
        put<uint64_t>(m.owner + kOwnerActive, 1);
        put<int32_t>(m.owner + kOwnerNumbers, row.number);
        put<int32_t>(m.owner + kOwnerNumbers + 4,
                     variant_override >= 0 ? variant_override : row.variant);
        put<int32_t>(m.owner + kOwnerNumbers + 8, row.form);
        m.root_parent = alloc(16);
        put(m.owner + kOwnerRootParent, m.root_parent);
        m.resource = alloc(320);
        put(m.owner + kOwnerResource, m.resource);
        fill_tables(m.resource, m.root_parent, row.nodes, row.meshes, row.drawn, m.nodes, m.meshes,
                    m.blocks, m.node_header, m.mesh_header);
        for (size_t i = 0; i < m.meshes.size(); ++i)
            put(m.meshes[i] + 8, m.nodes[i % m.nodes.size()]);
        m.palette = alloc(8);
        put<uint32_t>(m.palette, static_cast<uint32_t>(row.palette_count));
        put(m.resource + 312, m.palette);

        m.instance = alloc(kInstanceBytes);
        put(m.instance, kind == 1 ? kInstanceClassFirst : kInstanceClassSecond);
        put(m.instance + 16, kInnerClass);
        put(m.instance + 32, m.instance + 40);
        m.node = alloc(24);
        put(m.node + 16, m.instance);
        m.list_end = list_end(kind);
        put(m.node + 8, get<uint64_t>(m.list_end + 8));
        put(m.list_end + 8, m.node);
        return m;
    }

    // The node and mesh tables of a resource: a chain of nodes from the
    // root, the first `drawn` meshes drawn, each with its own block.
    void fill_tables(uint64_t resource, uint64_t root_parent, uint16_t node_count,
                     uint16_t mesh_count, uint16_t drawn, std::vector<uint64_t>& nodes,
                     std::vector<uint64_t>& meshes, std::vector<uint64_t>& blocks,
                     uint64_t& node_header, uint64_t& mesh_header) {
        node_header = alloc(24);
        const uint64_t node_array = alloc(8ull * node_count);
        put<uint32_t>(node_header + 8, node_count);
        put(node_header + 16, node_array);
        for (uint16_t i = 0; i < node_count; ++i) {
            const uint64_t node = alloc(16);
            put(node + 8, i == 0 ? root_parent : nodes.back());
            put(node_array + 8ull * i, node);
            nodes.push_back(node);
        }
        put(resource + 40, nodes[0]);
        put(resource + 48, node_header);
        mesh_header = alloc(24);
        const uint64_t mesh_array = alloc(8ull * mesh_count);
        put<uint32_t>(mesh_header + 8, mesh_count);
        put(mesh_header + 16, mesh_array);
        put(resource + 56, mesh_header);
        for (uint16_t i = 0; i < mesh_count; ++i) {
            const uint64_t mesh = alloc(456);
            put(mesh_array + 8ull * i, mesh);
            put(mesh + 448, resource);
            put(mesh + 8, nodes[0]);
            if (i < drawn) {
                const uint64_t block = alloc(192);
                put(mesh + 440, block);
                blocks.push_back(block);
            } else {
                put<uint32_t>(mesh + 32, 1);
            }
            meshes.push_back(mesh);
        }
    }

    // The chain from the main model's attach node to an attached model of 3
    // nodes and 6 drawn meshes, its root registered unless the caller
    // announces it itself, as the game's code does.
    void attach(Model& m, const AttachmentDescriptor& d, bool announce = true) {
        const uint64_t attach_node = m.nodes[d.attach_node];
        const uint64_t anchor_header = alloc(24);
        const uint64_t anchors = alloc(8ull * d.anchor_count);
        put<uint32_t>(anchor_header + 8, d.anchor_count);
        put(anchor_header + 16, anchors);
        put(m.resource + 96, anchor_header);
        const uint64_t anchor = alloc(96);
        for (uint32_t i = 0; i < d.anchor_count; ++i)
            put(anchors + 8ull * i, i == d.anchor_index ? anchor : alloc(16));
        put<uint32_t>(anchor, 7);
        put(anchor + 8, attach_node);
        const uint64_t target = alloc(240), bridge = alloc(232);
        put(anchor + 64, target);
        put(target + 8, attach_node);
        put<uint16_t>(target + 234, 1);
        put(target + 216, bridge);
        put(bridge + 8, target);
        const uint64_t holder = alloc(24), cell = alloc(8), link = alloc(96);
        put(anchor + 80, holder);
        put<uint32_t>(holder + 8, 1);
        put(holder + 16, cell);
        put(cell, link);
        put<uint32_t>(link, 8);
        put(link + 8, bridge);
        const uint64_t link_target = alloc(16), root = alloc(152);
        put(link + 88, link_target);
        put<uint32_t>(link_target, 7);
        put(link_target + 8, root);
        put<uint32_t>(root + 80, 1);
        const uint64_t link_object = alloc(16), two = alloc(8), attached_parent = alloc(16);
        put(root + 136, link_object);
        put(root + 144, attached_parent);
        put(link_object, two);
        put<uint32_t>(two, 2);
        const uint64_t attached = alloc(320);
        put(link_object + 8, attached);
        std::vector<uint64_t> nodes, meshes;
        uint64_t node_header = 0, mesh_header = 0;
        fill_tables(attached, attached_parent, 3, kAttachedMeshes, kAttachedMeshes, nodes, meshes,
                    m.attached_blocks, node_header, mesh_header);
        for (uint64_t mesh : meshes) put(mesh + 8, nodes[2]);
        m.attachment_root = root;
        m.attached_resource = attached;
        m.attached_meshes = meshes;
        if (announce) attachment_event(kAttachmentRegister, root);
    }

    // The table's view of the model: the file bound, the record claimed and
    // the identity stored, as the hooks leave them.
    static bool track(const Model& m, CaptureKey& key) {
        const KnownModelFile& row = *m.row;
        if (row.model_kind == 1) {
            bind_first_kind_file(m.owner, m.resource, row.number,
                                 get<int32_t>(m.owner + kOwnerNumbers + 4), row.form, true);
        } else {
            bind_second_kind_file(m.owner, &row);
            const uint64_t token = second_kind_token(m.owner);
            set_attachment(m.owner, m.owner + 8, token);
            set_binding_data(m.owner, m.resource, token);
        }
        claim_model_record(m.instance);
        return restore(m, key);
    }
    // Stores the identity read now and makes its key.
    static bool restore(const Model& m, CaptureKey& key) {
        ModelIdentity identity{};
        return read_model_identity(&read_guest, m.owner, m.instance, m.node, m.list_end,
                                   identity) &&
               store_model_identity(identity) && make_capture_key(identity, key);
    }

private:
    void* heap_ = nullptr;
    bool ok_ = false;
    uint64_t next_ = 0, end_ = 0;
    uint64_t managers_[2] = {};
};

} // namespace nx::fast::world
