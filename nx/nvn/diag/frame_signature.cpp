// The frame signature (NX_FRAME_SIG) and snapshot follow (NX_SNAP_FOLLOW).
#include "nx/core/env_switch.h"
#include "nx/core/os.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/diag/replay_traces.h"
#include "nx/nvn/diag/trace_text.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/texture_handles.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/shader/shader_record.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace nx::nvn {

void frame_signature_draw(const TraceDraw& draw);
void frame_signature_dispatch(const ShaderRecord& compute);

namespace {

constexpr uint32_t kVertexStage = 0, kFragmentStage = 1;

// host points into the live pool memory and is not a copy, while hash is taken at the block's
// first draw of the frame. Frame end can therefore hash the same bytes again and see whether they
// changed meanwhile.
struct Block {
    const uint8_t* host;
    uint64_t length;
    uint32_t hash;
    std::string description;
};

struct FrameSignature {
    uint32_t draws = 0;
    // The FNV-1a 32-bit offset basis. Each draw feeds the previous result back in as the seed, so
    // the same draws in another sequence give a different value.
    uint32_t order = 0x811c9dc5u;
    std::string small;
    std::map<std::string, int64_t> prefixes, previous;
    std::map<uint64_t, Block> blocks;
    uint32_t zero = 0;
    std::string zero_list;
    std::set<std::string> watched;
    std::string watch;
    uint64_t last_ns = 0;
};

// Allocated once and not deleted, so the state stays valid even for a draw replayed while static
// objects are being destroyed.
FrameSignature& sig() {
    static auto* const s = new FrameSignature;
    return *s;
}

// switch NX_FRAME_SIG [off]: Logs a signature line of each frame's draws (shader pairs, targets,
// blocks); turns off block-draw batching.
const std::optional<std::string>& sig_switch() {
    static const std::optional<std::string> v = nx::env::value("NX_FRAME_SIG");
    return v;
}

std::string prefix6(const ShaderRecord* record) {
    return record ? record->key.substr(0, 6) : std::string("-");
}

// Host bytes of a uniform buffer inside its pool, at most 4,096.
const uint8_t* block_view(const BufferRange& b, uint64_t& length) {
    // Length is the smallest of three limits: a 0x10000-byte buffer with 0x800 bytes left in its
    // pool gives 2,048, the same buffer with plenty left gives 4,096. A null return leaves length
    // at 0.
    length = 0;
    if (b.address == 0 || b.size == 0) return nullptr;
    const HostRange r = gpu_address_to_host_range(b.address);
    if (r.host == 0) return nullptr;
    length = std::min({b.size, uint64_t{4096}, r.bytes_left});
    return reinterpret_cast<const uint8_t*>(r.host);
}

uint64_t colour0(const TargetSet* t) {
    return t && t->color_count ? t->color[0] : 0;
}

// A switch text of one or two characters just turns the signature on; a longer one is also
// searched for the draw's six-character fragment prefix. The set insert limits each prefix to its
// first draw of the frame, since frame end clears the set.
void watch_draw(FrameSignature& s, const std::string& sw, const TraceDraw& d) {
    if (sw.size() <= 2 || !d.fragment) return;
    const std::string prefix = prefix6(d.fragment);
    if (sw.find(prefix) == std::string::npos || !s.watched.insert(prefix).second) return;
    s.watch += " [" + prefix;
    // "+": where a rendered texture came from in its pool, at the replayed
    // mark and now.
    const bool pool_details = sw.find('+') != std::string::npos;
    for (size_t i = 0; i < d.texture_count; ++i) {
        const TraceTexture& t = d.textures[i];
        DirectTextureAnswer resolved;
        const Texture* tex = resolve_texture_id(t.id, resolved);
        const GpuImage* image = tex ? tex->image.get() : nullptr;
        const bool rendered = image && image->render_target;
        // The ids are cut to their low bits to keep the line short. The second one comes from a
        // host pointer, so it tells images apart within a run but cannot be compared between runs.
        s.watch += trace_format(
            " t%zu=%llx/%llx %ux%u f%x r%llu", i,
            static_cast<unsigned long long>(resolved.texture & 0xFFFFF),
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(image) & 0xFFFFFF),
            tex ? tex->width : 0, tex ? tex->height : 0, tex ? tex->format : 0,
            static_cast<unsigned long long>(rendered ? image->last_pass_serial : 0));
        if (pool_details && rendered) s.watch += describe_pool_entry(t.id);
    }
    for (uint32_t slot = 0; slot < kUniformSlots; ++slot) {
        const BufferRange& b = replay_state().uniform[kFragmentStage][slot];
        uint64_t length = 0;
        const uint8_t* p = block_view(b, length);
        if (!p) continue;
        s.watch += trace_format(" c%u=%llx:%08x", slot, static_cast<unsigned long long>(b.address),
                                fnv1a32(p, length));
    }
    s.watch += "]";
}

} // namespace

void frame_signature_draw(const TraceDraw& d) {
    const std::optional<std::string>& sw = sig_switch();
    if (!sw) return;
    FrameSignature& s = sig();
    // Runs before the counters change and reads the same replay state, so the watch text shows the
    // bindings as this draw sees them.
    watch_draw(s, *sw, d);
    s.draws += 1;
    const std::string order = d.fragment ? d.fragment->key.substr(0, 8) : std::string("-");
    s.order = fnv1a32(order.data(), order.size(), s.order);
    s.prefixes[prefix6(d.fragment)] += 1;
    const ReplayState& state = replay_state();
    for (const auto& [stage, letter] :
         {std::pair{kVertexStage, 'v'}, std::pair{kFragmentStage, 'f'}})
        for (uint32_t slot = 0; slot < kUniformSlots; ++slot) {
            const BufferRange& b = state.uniform[stage][slot];
            // The first binding of an address in a frame wins: a later draw with the same address,
            // even with another size or stage, neither hashes it again nor appears in its
            // description.
            if (b.address == 0 || b.size < 16 || s.blocks.count(b.address)) continue;
            uint64_t length = 0;
            const uint8_t* p = block_view(b, length);
            if (!p) continue;
            Block block{p, length, fnv1a32(p, length),
                        trace_format(" %c%u:%llx+%llx(%.6s)", letter, slot,
                                     static_cast<unsigned long long>(b.address),
                                     static_cast<unsigned long long>(b.size),
                                     d.fragment ? d.fragment->key.c_str() : "-")};
            if (std::all_of(p, p + length, [](uint8_t v) { return v == 0; })) {
                s.zero += 1;
                // The limit is tested before appending, so the list may run past 599 by one
                // description but never ends in half an entry. The zero count goes on after the
                // list is full.
                if (s.zero_list.size() <= 599) s.zero_list += block.description;
            }
            s.blocks.emplace(b.address, std::move(block));
        }
    const int32_t count = d.command ? (d.indexed ? d.command->i[0] : d.command->i[1]) : 0;
    const int32_t instances = d.command ? d.command->i[3] : 0;
    // Picks small non-indexed single-instance draws, such as a full-screen pass of 3 or 6
    // vertices. A draw without a command has 0 instances here and is left out.
    if (!d.indexed && count <= 6 && instances == 1 && s.small.size() <= 2000) {
        uint32_t hash = 0x811c9dc5u;
        for (uint32_t slot = 0; slot < kUniformSlots; ++slot) {
            uint64_t length = 0;
            // One hash runs through the fragment slots in order. An unbound slot leaves it
            // unchanged, so moving a block to another slot without passing a bound one gives the
            // same value.
            if (const uint8_t* p = block_view(state.uniform[kFragmentStage][slot], length))
                hash = fnv1a32(p, length, hash);
        }
        s.small +=
            trace_format(" %.6s>%llx:%08x", d.fragment ? d.fragment->key.c_str() : "-",
                         static_cast<unsigned long long>(colour0(d.targets) & 0xFFFFF), hash);
    }
}

void frame_signature_dispatch(const ShaderRecord& compute) {
    if (!sig_switch()) return;
    // The leading "C" keeps compute entries apart from fragment prefixes in the shared map.
    // Dispatches thus show up in the frame diff but leave the draw count and the order hash alone.
    sig().prefixes["C" + compute.key.substr(0, 6)] += 1;
}

// Closes the frame: compares it with the previous one, logs the line, then resets the per-frame
// state. It has to run after the frame's last draw and while the pool memory behind the blocks is
// still mapped, because the blocks are read again here.
void frame_signature_end(uint64_t present) {
    if (!sig_switch()) return;
    FrameSignature& s = sig();
    std::string diff;
    for (const auto& [prefix, count] : s.prefixes) {
        const auto old = s.previous.find(prefix);
        // A prefix not seen last frame counts as 0 before. With 5 uses then and 7 now the diff
        // gets "*2"; equal counts add nothing.
        const int64_t before = old == s.previous.end() ? 0 : old->second;
        if (count != before)
            diff +=
                trace_format(" %s*%lld", prefix.c_str(), static_cast<long long>(count - before));
    }
    // The loop above cannot see prefixes that vanished, so they are added here with their old
    // count negated: 3 uses last frame and none now gives "*-3".
    for (const auto& [prefix, count] : s.previous)
        if (!s.prefixes.count(prefix))
            diff += trace_format(" %s*-%lld", prefix.c_str(), static_cast<long long>(count));
    if (diff.size() > 1500) diff.resize(1500);
    uint32_t rewritten = 0;
    std::string rewritten_list;
    // A mismatch means the bytes were overwritten after the draw that first used them was
    // replayed. Changes past the hashed length, or undone before this point, do not show.
    for (const auto& [address, block] : s.blocks)
        if (fnv1a32(block.host, block.length) != block.hash) {
            rewritten += 1;
            if (rewritten_list.size() <= 799) rewritten_list += block.description;
        }
    const uint64_t now = nx::os::monotonic_ns();
    // Zero marks that no frame has ended yet, so the first line reports 0.0 ms instead of the time
    // since the clock's start.
    if (s.last_ns == 0) s.last_ns = now;
    const double ms = static_cast<double>(now - s.last_ns) / 1e6;
    s.last_ns = now;
    render_log("fsig %llu: %.1f ms, %u draws, order %08x:%s | %zu blocks, %u zero:%s | %u "
               "rewritten:%s | watch%s | diff%s",
               static_cast<unsigned long long>(present), ms, s.draws, s.order, s.small.c_str(),
               s.blocks.size(), s.zero, s.zero_list.c_str(), rewritten, rewritten_list.c_str(),
               s.watch.c_str(), diff.c_str());
    // Must follow the diff, which needs both maps. A moved-from map has unspecified contents,
    // hence the explicit clear after it.
    s.previous = std::move(s.prefixes);
    s.prefixes.clear();
    s.draws = 0;
    s.order = 0x811c9dc5u;
    s.small.clear();
    s.blocks.clear();
    s.zero = 0;
    s.zero_list.clear();
    s.watched.clear();
    s.watch.clear();
}

// switch NX_SNAP_FOLLOW [off]: "KEY@..." : follows the draws into one colour target from the chosen
// draw or frame on, snapshotting them; turns off block-draw batching.
// switch NX_SNAP_FOLLOW_COUNT [48]: How many draws NX_SNAP_FOLLOW follows.
// switch NX_SNAP_FOLLOW_NOSNAP [off]: Present: NX_SNAP_FOLLOW only logs, takes no snapshots.
bool snap_follow_draw(const TraceDraw& d) {
    static const std::string follow = nx::env::value("NX_SNAP_FOLLOW").value_or("");
    static const uint64_t count = [] {
        const auto v = nx::env::value("NX_SNAP_FOLLOW_COUNT");
        // Text that does not start with a number parses as 0, and then no draw is followed.
        return v ? std::strtoull(v->c_str(), nullptr, 10) : 48ull;
    }();
    static const bool no_snap = nx::env::present("NX_SNAP_FOLLOW_NOSNAP");
    // These last for the whole process: once a target is chosen the search does not start again,
    // even after the count is used up.
    static uint64_t followed = 0, left = 0;
    static bool chosen = false;
    if (follow.empty() || colour0(d.targets) == 0) return false;
    if (!chosen) {
        const size_t at = follow.find('@');
        bool reached;
        // "KEY@f120" starts at present count 120, "KEY@5000" at draw number 5000, and "KEY" alone
        // at the first match. The "@f" form is tested first because the number parser would read
        // "f120" as 0.
        if (follow.find("@f") != std::string::npos)
            reached = nx::os::present_count() >=
                      std::strtoull(follow.c_str() + follow.find("@f") + 2, nullptr, 10);
        else
            reached =
                trace_draw_number() >=
                (at == std::string::npos ? 0 : std::strtoull(follow.c_str() + at + 1, nullptr, 10));
        if (!reached) return false;
        // Just the first 16 characters are compared, and the whole shader key must equal them;
        // either the fragment or the vertex shader may match.
        const std::string key = follow.substr(0, std::min<size_t>(follow.size(), 16));
        const bool match =
            (d.fragment && d.fragment->key == key) || (d.vertex && d.vertex->key == key);
        if (!match) return false;
        chosen = true;
        followed = colour0(d.targets);
        left = count;
    }
    // Draws into other targets do not use up the count, so 48 means 48 draws into the followed
    // target. The draw that chose the target is the first of them.
    if (left == 0 || colour0(d.targets) != followed) return false;
    left -= 1;
    std::string items;
    for (size_t i = 0; i < d.texture_count; ++i) {
        const Texture* tex = find_texture(d.textures[i].address);
        items += trace_format(" t%zu=%llx(%ux%u f%x%s)", i,
                              static_cast<unsigned long long>(d.textures[i].address),
                              tex ? tex->width : 0, tex ? tex->height : 0, tex ? tex->format : 0,
                              tex && tex->image && tex->image->render_target ? " rt" : "");
    }
    render_log("follow: draw %llu vs %s fs %s%s",
               static_cast<unsigned long long>(trace_draw_number()),
               d.vertex ? d.vertex->key.c_str() : "-", d.fragment ? d.fragment->key.c_str() : "-",
               items.c_str());
    // True asks the caller for a snapshot of this draw; the log line has been written either way.
    return !no_snap;
}

} // namespace nx::nvn
