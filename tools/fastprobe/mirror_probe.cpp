// The probe's `mirror` command: a synthetic world of character models, then
// table, capture and event steps over it, one answer line per step.
#include "tools/fastprobe/mirror_probe.h"

#include "tools/fastprobe/model_world.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace fastprobe {

namespace {

using namespace nx::fast;
using nx::fast::world::Model;
using nx::fast::world::World;

struct Probe {
    World world;
    std::map<std::string, Model> models;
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

bool number(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtoull(text.c_str(), &end, 0);
    return end && *end == 0;
}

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

std::string step(const std::vector<std::string>& w) {
    Probe& p = probe();
    if (w.empty()) return "error: mirror: empty step";
    const std::string& op = w[0];
    if (op == "row" && w.size() == 5) {
        uint64_t n, v, f, k;
        if (!number(w[1], n) || !number(w[2], v) || !number(w[3], f) || !number(w[4], k))
            return "error: mirror row: numbers";
        const int row = known_model_row(
            find_known_model_file(static_cast<int32_t>(n), static_cast<int32_t>(v),
                                  static_cast<int32_t>(f), static_cast<uint8_t>(k)));
        return "row " + (row < 0 ? std::string("none") : std::to_string(row));
    }
    if (op == "exhaust") {
        model_object_table().generation = UINT64_MAX;
        return "exhaust";
    }
    if (op == "model" && w.size() == 3) {
        uint64_t row = 0;
        if (!number(w[2], row) || row >= kKnownModelFiles) return "error: mirror model: row";
        const Model m = p.world.add_model(static_cast<int>(row));
        p.models[w[1]] = m;
        return "model " + w[1] + " instance=" + hex(m.instance) + " owner=" + hex(m.owner) +
               " resource=" + hex(m.resource);
    }
    if (w.size() < 2) return "error: mirror " + op + ": wrong arguments";
    const auto found = p.models.find(w[1]);
    if (found == p.models.end()) return "error: mirror: no model " + w[1];
    Model& m = found->second;
    const std::string head = op + " " + w[1];
    if (op == "attach") {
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
        CaptureKey key{};
        return head + (World::track(m, key) ? " true" : " false");
    }
    if (op == "store") {
        CaptureKey key{};
        return head + (World::restore(m, key) ? " true" : " false");
    }
    if (op == "claim") return claim_model_record(m.instance), head;
    if (op == "free") return free_model_record(m.instance), head;
    if (op == "restamp") return restamp_model_record(m.instance), head;
    if (op == "release") return release_owner_records(m.owner), head;
    if (op == "stamps") {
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
        if (!current_capture_key(m.instance, key, refresh)) return head + " nokey | slot none";
        const bool ok = capture_model(key);
        return head + (ok ? " true | " : " false | ") + slot_line(m) +
               (slot_current(key) ? " current" : "");
    }
    if (op == "slot") return head + " | " + slot_line(m);
    if (op == "purge") return head + " purged=" + std::to_string(purge_instance(m.instance).count);
    if (op == "move" || op == "unmap") {
        uint64_t mesh = 0;
        if (w.size() != 3 || !number(w[2], mesh) || mesh >= m.blocks.size())
            return "error: mirror " + op + ": drawn mesh index";
        const uint64_t block = op == "move" ? p.world.alloc(192) : 0x7e00000000 + mesh * 0x1000;
        if (op == "move") m.blocks[mesh] = block;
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
        const uint64_t target = code == 4 ? m.resource : m.attachment_root;
        return head + " " + std::to_string(code) + " purged=" +
               std::to_string(attachment_event(static_cast<int32_t>(code), target).count);
    }
    return "error: mirror: unknown step " + op;
}

} // namespace

std::string mirror(const std::vector<std::string>& words) {
    std::lock_guard<std::recursive_mutex> lock(mirror_lock());
    if (!probe().world.ok()) return "error: mirror: the world's guest pages could not be mapped";
    std::string text;
    for (const std::string& w : words) text += w + " ";
    std::string out;
    std::istringstream steps(text);
    for (std::string one; std::getline(steps, one, ';');) {
        std::istringstream in(one);
        std::vector<std::string> parts;
        for (std::string part; in >> part;) parts.push_back(part);
        if (parts.empty()) continue;
        if (!out.empty()) out += "\n";
        out += step(parts);
    }
    return out.empty() ? "error: mirror: no steps" : out;
}

} // namespace fastprobe
