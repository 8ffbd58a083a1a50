// The probe's `mirror` command: a synthetic world of character models, then
// table, capture and event steps over it, one answer line per step.
#include "tools/fastprobe/mirror_probe.h"

#include "guest/model_world.h"
#include "nx/fast/angle_smoother.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/mirror.h"
#include "nx/fast/mirror_draw.h"
#include "nx/fast/mirror_hooks.h"

#include <bit>
#include <cstring>

#include <cstdio>
#include <map>
#include <sstream>

namespace fastprobe {

namespace {

using namespace nx::fast;
using nx::fast::world::Model;
using nx::fast::world::World;

// Lives across mirror commands, so a later line can go on with models an earlier one named. A zero
// constants address means the buffer has not been allocated yet.
struct Probe {
    World world;
    std::map<std::string, Model> models;
    uint64_t constants = 0, buffer = 0; // one constant buffer for every draw step
};

Probe& probe() {
    static Probe* p = new Probe; // the world stays mapped for the probe's life
    return *p;
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Base 0 as in C, so 0x10 is 16 and 010 is 8. An overflowing number is not refused: strtoull
// clamps it to the largest 64-bit value.
bool number(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtoull(text.c_str(), &end, 0);
    return end && *end == 0;
}

// The slot number is its index in the mirror's slot array, taken from the pointer's distance to
// the first element. The instance is looked up anew on each call, so the line shows the state
// after the step.
std::string slot_line(const Model& m) {
    const MirrorSlot* slot = find_slot(m.instance);
    if (!slot) return "slot none";
    std::string line = "slot " + std::to_string(slot - character_model_mirror().slots.data()) +
                       " row=" + std::to_string(known_model_row(slot->file)) +
                       " stamp=" + std::to_string(slot->slot_stamp) +
                       " meshes=" + std::to_string(slot->mesh_count) +
                       " passes=" + std::to_string(slot->pass_count) +
                       " attached=" + std::to_string(slot->attachment.present) +
                       " members=" + std::to_string(slot->attachment.member_count);
    return line;
}

// The steps row, exhaust and model come first because they need no existing model. Each later step
// takes a model name as its second word, and the answer starts with the step and that name.
std::string step(const std::vector<std::string>& w) {
    Probe& p = probe();
    if (w.empty()) return "error: mirror: empty step";
    const std::string& op = w[0];
    if (op == "row" && w.size() == 5) {
        uint64_t n, v, f, k;
        if (!number(w[1], n) || !number(w[2], v) || !number(w[3], f) || !number(w[4], k))
            return "error: mirror row: numbers";
        // The arguments are narrowed before the search, so 0xffffffff becomes -1 in the first
        // three and 256 becomes 0 in the last. A negative row means no known file matches.
        const int row = known_model_row(
            find_known_model_file(static_cast<int32_t>(n), static_cast<int32_t>(v),
                                  static_cast<int32_t>(f), static_cast<uint8_t>(k)));
        return "row " + (row < 0 ? std::string("none") : std::to_string(row));
    }
    if (op == "exhaust") {
        // Puts the table's generation at the last value it can hold, so that later steps run with
        // no higher number left to count to.
        model_object_table().generation = UINT64_MAX;
        return "exhaust";
    }
    if (op == "model" && w.size() == 3) {
        uint64_t row = 0;
        if (!number(w[2], row) || row >= kKnownModelFiles) return "error: mirror model: row";
        const Model m = p.world.add_model(static_cast<int>(row));
        // Using a name again makes it stand for the new model. The earlier model is only dropped
        // from this map; nothing is done here to its guest memory or its records.
        p.models[w[1]] = m;
        return "model " + w[1] + " instance=" + hex(m.instance) + " owner=" + hex(m.owner) +
               " resource=" + hex(m.resource);
    }
    if (w.size() < 2) return "error: mirror " + op + ": wrong arguments";
    const auto found = p.models.find(w[1]);
    if (found == p.models.end()) return "error: mirror: no model " + w[1];
    // A reference into the map, not a copy, so changes such as the new block address of a move
    // step are still there for later steps.
    Model& m = found->second;
    const std::string head = op + " " + w[1];
    if (op == "attach") {
        // Only rows with number 20 can match, and then by variant. The loop does not stop at a
        // match, so the last matching descriptor would win.
        const AttachmentDescriptor* d = nullptr;
        for (const AttachmentDescriptor& candidate : attachment_descriptors)
            if (candidate.variant == m.row->variant && m.row->number == 20) d = &candidate;
        if (!d)
            return "error: mirror attach: row " + std::to_string(known_model_row(m.row)) +
                   " carries no attachment";
        p.world.attach(m, *d);
        return head + " root=" + hex(m.attachment_root) + " resource=" + hex(m.attached_resource);
    }
    if (op == "track") {
        // The key only receives the call's output and is dropped; the answer carries just the
        // success flag.
        CaptureKey key{};
        return head + (World::track(m, key) ? " true" : " false");
    }
    if (op == "store") {
        CaptureKey key{};
        return head + (World::restore(m, key) ? " true" : " false");
    }
    // The comma runs the call and then yields the head alone, so these four steps answer the same
    // whatever the call did; a following stamps or slot step shows the effect.
    if (op == "claim") return claim_model_record(m.instance), head;
    if (op == "free") return free_model_record(m.instance), head;
    if (op == "restamp") return restamp_model_record(m.instance), head;
    if (op == "release") return release_owner_records(m.owner), head;
    if (op == "stamps") {
        // The record is found by instance and the binding by owner, so either can be missing while
        // the other is present.
        const ModelRecord* r = find_model_record(m.instance);
        const ModelBinding* b = find_model_binding(m.owner);
        std::string line = head;
        line += r ? " record " + std::to_string(r->claim_stamp) + " " +
                        std::to_string(r->change_stamp) + " " + std::to_string(r->identity_stamp) +
                        " " + std::to_string(r->refresh_stamp)
                  : " record none";
        line += b ? " binding " + std::to_string(b->claim_stamp) + " " +
                        std::to_string(b->data_stamp) + " valid=" + std::to_string(b->data_valid)
                  : " binding none";
        return line;
    }
    if (op == "capture") {
        CaptureKey key{};
        uint64_t refresh = 0;
        // Without a current key there is nothing to capture, so the step ends here with fixed text
        // and does not look up a slot.
        if (!current_capture_key(m.instance, key, refresh)) return head + " nokey | slot none";
        const bool ok = capture_model(key);
        // The key taken before the capture is compared with the slot again afterwards, so
        // "current" means the slot matches that key at the end of the step.
        return head + (ok ? " true | " : " false | ") + slot_line(m) +
               (slot_current(key) ? " current" : "");
    }
    if (op == "slot") return head + " | " + slot_line(m);
    if (op == "hook" && w.size() == 3) {
        // Calls the mirror's hook functions, where the claim, free, restamp and release steps call
        // the record functions directly. The slot line that follows shows what the hook left
        // behind.
        const std::string& which = w[2];
        if (which == "track")
            mirror_track_object(m.instance);
        else if (which == "forget")
            mirror_forget_object(m.instance);
        else if (which == "restamp")
            mirror_restamp_object(m.instance);
        else if (which == "release")
            mirror_release_owner(m.owner);
        else if (which == "link")
            mirror_link_objects(m.owner, m.instance, m.node, m.list_end);
        else if (which == "bind") {
            const KnownModelFile& row = *m.row;
            // Only rows of model kind 1 can be bound by file name here; any other row is refused
            // before memory is allocated.
            if (row.model_kind != 1) return "error: mirror hook bind: a first-kind row";
            const uint64_t name = p.world.alloc(row.name_length + 1);
            std::memcpy(reinterpret_cast<void*>(name), row.name, row.name_length);
            mirror_bind_gfs_file(m.owner, m.resource, name, row.number, row.variant, row.form);
        } else
            return "error: mirror hook: track|forget|restamp|release|link|bind";
        return head + " " + which + " | " + slot_line(m);
    }
    if (op == "rigid") {
        // Every pass of every drawn mesh written and reported, as the game's
        // pass loop does.
        for (size_t i = 0; i < m.blocks.size(); ++i)
            for (uint64_t pass = 0; pass < 3; ++pass) {
                // The value tells mesh, pass and element apart: mesh 1, pass 2, element 5 holds
                // 505. The matrix is written before mirror_rigid is called with its address, so
                // the call finds the new values there.
                for (int f = 0; f < 16; ++f)
                    world::put<float>(m.blocks[i] + 64 * pass + 4 * f,
                                      static_cast<float>(i * 300 + pass * 100 + f));
                mirror_rigid(m.meshes[i], pass, m.blocks[i] + 64 * pass);
            }
        // Looked up after the reports, since they may change what the mirror holds. No slot counts
        // as zero records.
        const MirrorSlot* slot = find_slot(m.instance);
        size_t valid = 0;
        if (slot)
            for (const PassRecord& r : slot->passes) valid += r.valid;
        return head + " records=" + std::to_string(valid);
    }
    if (op == "refresh") {
        // refresh NAME TICK FRACTION TARGET (a fast frame) or refresh NAME
        // TICK tick TARGET (the tick itself).
        uint64_t tick = 0;
        if (w.size() != 5 || !number(w[2], tick))
            return "error: mirror refresh: TICK FRACTION|tick TARGET";
        const float target = std::strtof(w[4].c_str(), nullptr);
        // The tick fills the upper 32 bits. A fast frame adds the fraction's float bits with the
        // top bit set, so tick 3 with fraction 0.5 gives 0x3bf000000. The tick itself leaves the
        // lower half zero, which stays distinct even from fraction 0, whose lower half is
        // 0x80000000.
        uint64_t word = tick << 32;
        if (w[3] != "tick")
            word |= 0x80000000u | std::bit_cast<uint32_t>(std::strtof(w[3].c_str(), nullptr));
        // Float arguments travel as their 32-bit patterns: a target of 1.0 is passed as
        // 0x3f800000. The kind address follows the row's model kind.
        const uint32_t result = mirror_refresh_object(
            m.instance, m.owner, m.row->model_kind == 1 ? kKindAddressFirst : kKindAddressSecond,
            word, std::bit_cast<uint32_t>(target), 0, kDegreeToRadianBits, 0, 1,
            std::bit_cast<uint32_t>(1 / 60.0f));
        SlotStatus status{};
        const bool held = slot_status(m.instance, status);
        return head + " " + hex(result) +
               (held ? " outcome=" + std::to_string(status.outcome) +
                           " steps=" + std::to_string(status.smoothed_steps)
                     : std::string(" slot none"));
    }
    if (op == "draw" || op == "lookup") {
        uint64_t command_buffer = 0;
        if (w.size() != 3 || !number(w[2], command_buffer) || m.blocks.empty())
            return "error: mirror " + op + ": COMMAND_BUFFER and a drawn mesh";
        // Allocated by the first draw or lookup and then kept, so a lookup asks about the same
        // address that an earlier draw step filled and bound.
        if (!p.constants) {
            p.constants = p.world.alloc(4096);
            p.buffer = p.world.alloc(16);
        }
        constexpr uint64_t kOffset = 256;
        if (op == "lookup") {
            uint8_t record[kTransformRecordSize];
            const int owned =
                mirror_lookup_transform(command_buffer, p.constants + kOffset, 64, record);
            TransformOwnerRecord r;
            std::memcpy(&r, record, sizeof r);
            return head + " " + std::to_string(owned) + " instance=" + hex(r.instance) +
                   " mesh=" + hex(r.mesh) + " pass=" + std::to_string(r.pass);
        }
        // The model matrix of the first drawn mesh's first pass, its
        // transposed copy in the constant buffer, the query and the bind.
        mirror_model_begin(m.blocks[0]);
        // Buffer element (row, column) comes from block element (column, row): block float 12
        // lands in buffer float 3, at byte 268 of the buffer. Copying as 32-bit integers keeps the
        // bit patterns exact.
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 4; ++column)
                world::put(p.constants + kOffset + 4 * (row * 4 + column),
                           world::get<uint32_t>(m.blocks[0] + 4 * (column * 4 + row)));
        mirror_constants(p.constants + kOffset, p.buffer, kOffset, 1);
        // Asked before mirror_draw reports the draw, so the answer reflects what the mirror knew
        // before this draw.
        const bool rebind = mirror_draw_query(command_buffer);
        mirror_draw(command_buffer, p.buffer, p.constants, kOffset);
        return head + " rebind=" + std::to_string(rebind) +
               " links=" + std::to_string(character_model_mirror().constants_links.size());
    }
    // The model name is required by the shared lookup above but only appears in the answer; the
    // call itself takes just the command buffer.
    if (op == "forget-command-buffer" && w.size() == 3) {
        uint64_t command_buffer = 0;
        if (!number(w[2], command_buffer)) return "error: mirror forget-command-buffer: address";
        mirror_forget_command_buffer(command_buffer);
        return head + " " + hex(command_buffer);
    }
    if (op == "purge") return head + " purged=" + std::to_string(purge_instance(m.instance).count);
    if (op == "move" || op == "unmap") {
        uint64_t mesh = 0;
        if (w.size() != 3 || !number(w[2], mesh) || mesh >= m.blocks.size())
            return "error: mirror " + op + ": drawn mesh index";
        // A moved block has room for three 64-byte pass matrices. For unmap the address is made up
        // per mesh, 0x7e00002000 for mesh 2, and does not come from the world's allocator.
        const uint64_t block = op == "move" ? p.world.alloc(192) : 0x7e00000000 + mesh * 0x1000;
        // Only a move updates the probe's own list. After unmap it keeps the old block, so a later
        // rigid step still writes to memory that exists.
        if (op == "move") m.blocks[mesh] = block;
        // Changes only the block pointer in the mesh's guest memory; this step makes no mirror
        // call to announce it.
        world::put(m.meshes[mesh] + 440, block);
        return head + " " + hex(block);
    }
    if (op == "active") {
        uint64_t value = 0;
        if (w.size() != 3 || !number(w[2], value)) return "error: mirror active: value";
        world::put<uint64_t>(m.owner + kOwnerActive, value);
        return head + " " + std::to_string(value);
    }
    if (op == "event") {
        uint64_t code = 0;
        if (w.size() != 3 || !number(w[2], code) || code > 4) return "error: mirror event: code";
        // Code 4 is aimed at the model's resource, codes 0 to 3 at its attachment root.
        const uint64_t target = code == 4 ? m.resource : m.attachment_root;
        return head + " " + std::to_string(code) + " purged=" +
               std::to_string(attachment_event(static_cast<int32_t>(code), target).count);
    }
    return "error: mirror: unknown step " + op;
}

} // namespace

std::string mirror(const std::vector<std::string>& words) {
    // Held for the whole line, so its steps run as one unit with respect to other holders of the
    // mirror lock.
    std::lock_guard<MirrorLock> lock(mirror_lock());
    if (!probe().world.ok()) return "error: mirror: the world's guest pages could not be mapped";
    std::string text;
    // The command line was already split into words, and a ';' may cling to one of them. Joining
    // and splitting again makes "model a 3; track a" two steps wherever the spaces stood.
    for (const std::string& w : words) text += w + " ";
    std::string out;
    std::istringstream steps(text);
    for (std::string one; std::getline(steps, one, ';');) {
        std::istringstream in(one);
        std::vector<std::string> parts;
        for (std::string part; in >> part;) parts.push_back(part);
        if (parts.empty()) continue;
        if (!out.empty()) out += "\n";
        // An error answer does not end the line; the remaining steps still run on whatever state
        // the failed one left.
        out += step(parts);
    }
    return out.empty() ? "error: mirror: no steps" : out;
}

} // namespace fastprobe
