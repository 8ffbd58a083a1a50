// skinprobe ranges: the compute-written range map's operations from a
// script, over a host-memory upload ring and a function table whose copy,
// barrier and indirect-dispatch slots only count what would be recorded.
#include "tools/skinprobe/ranges_probe.h"

#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/shadow_ranges.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn::replay;

constexpr uint64_t kGuestBytes = 1 << 20;
constexpr uint64_t kRingBytes = 16 << 20;

// Running totals for the whole script, kept by the replaced function-table slots and pass hooks.
// pass_open and alignment go the other way: script lines set them and the hooks and slots report
// them to the range code.
struct Recorded {
    uint64_t copies = 0, copied_bytes = 0, barriers = 0, indirect = 0, closes = 0;
    bool pass_open = false;
    uint64_t alignment = 16;
};
// At namespace scope because the slots take plain function pointers, and a lambda that captured
// anything could not convert to one.
Recorded g_recorded;

// Puts host memory behind the upload ring and counting lambdas behind the Vulkan slots, so range
// operations run without a device. It must come before the first script operation, and the ring
// and its memory must stay alive while operations run.
void install(std::vector<uint8_t>& ring_memory, nx::nvn::UploadRing& ring) {
    ring.buffer = reinterpret_cast<VkBuffer>(uintptr_t{0x5000});
    ring.mapped = ring_memory.data();
    ring.size = kRingBytes;
    nx::nvn::vulkan_context().upload.mapped = ring_memory.data();
    nx::nvn::set_upload_ring(&ring, {});
    // Counts regions, not calls, and moves no bytes: one call with three regions of 64 bytes adds
    // 3 copies and 192 copied bytes.
    vkCmdCopyBuffer = [](VkCommandBuffer, VkBuffer, VkBuffer, uint32_t n, const VkBufferCopy* r) {
        for (uint32_t k = 0; k < n; ++k) {
            ++g_recorded.copies;
            g_recorded.copied_bytes += r[k].size;
        }
    };
    // Counts calls, however many barriers one call carries.
    vkCmdPipelineBarrier = [](VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags,
                              VkDependencyFlags, uint32_t, const VkMemoryBarrier*, uint32_t,
                              const VkBufferMemoryBarrier*, uint32_t,
                              const VkImageMemoryBarrier*) { ++g_recorded.barriers; };
    vkCmdDispatchIndirect = [](VkCommandBuffer, VkBuffer, VkDeviceSize) { ++g_recorded.indirect; };
    // Reads the alignment at the time of the call, so an alignment line affects the queries made
    // after it.
    vkGetPhysicalDeviceProperties = [](VkPhysicalDevice, VkPhysicalDeviceProperties* p) {
        p->limits.minStorageBufferOffsetAlignment = g_recorded.alignment;
    };
    nx::nvn::PassHooks passes{};
    passes.pass_is_open = [] { return g_recorded.pass_open; };
    // Clearing the flag makes pass_is_open answer false until the next pass line, so code that
    // asks first closes a pass once.
    passes.close_pass = [](VkCommandBuffer, uint32_t) {
        ++g_recorded.closes;
        g_recorded.pass_open = false;
    };
    nx::nvn::set_pass_hooks(passes);
}

// The last four figures come from the replaced slots and hooks; the others come from the range
// code's own map, statistics and flags. They are totals so far, so the effect of one line is the
// difference from the listing before it.
void print_counters(FILE* out) {
    const RangeStatistics& s = range_statistics();
    const RangeFlags& f = range_flags();
    std::fprintf(out,
                 "  entries=%zu bindings=%llu merged=%llu composed=%llu indirect=%llu "
                 "accesses=%llu storage_mark=%d copy_bound=%d copies=%llu copied=%llu "
                 "barriers=%llu closes=%llu\n",
                 shadow_ranges().size(), static_cast<unsigned long long>(s.written_copy_bindings),
                 static_cast<unsigned long long>(s.merged),
                 static_cast<unsigned long long>(s.composed_reads),
                 static_cast<unsigned long long>(s.indirect),
                 static_cast<unsigned long long>(f.graphics_access_count),
                 f.graphics_storage_written ? 1 : 0, f.written_copy_bound ? 1 : 0,
                 static_cast<unsigned long long>(g_recorded.copies),
                 static_cast<unsigned long long>(g_recorded.copied_bytes),
                 static_cast<unsigned long long>(g_recorded.barriers),
                 static_cast<unsigned long long>(g_recorded.closes));
}

} // namespace

// Runs one operation a line over a single guest area, each building on the ranges left by the
// earlier ones, and prints the counters after each. Returns 0 at the end of the script, or 2 at an
// unreadable script or the first wrong line.
int ranges_probe(const char* script, FILE* out, FILE* err) {
    std::ifstream in(script);
    if (!in) {
        std::fprintf(err, "skinprobe: cannot read %s\n", script);
        return 2;
    }
    std::vector<uint8_t> guest(kGuestBytes), ring_memory(kRingBytes);
    // Byte k holds k * 7 modulo 256, so bytes less than 256 apart differ.
    for (uint64_t k = 0; k < kGuestBytes; ++k) guest[k] = static_cast<uint8_t>(k * 7);
    nx::nvn::UploadRing ring;
    install(ring_memory, ring);
    const uintptr_t base = reinterpret_cast<uintptr_t>(guest.data());
    // Not a real command buffer: a non-null number to pass along, which the replaced slots ignore.
    const VkCommandBuffer cb = reinterpret_cast<VkCommandBuffer>(uintptr_t{0x77});
    std::string line;
    for (uint64_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string op, kind;
        words >> op;
        // The kind has to be taken off before the numbers, or the loop below would refuse it. A
        // note without a kind, such as note 0 64, loses its first number to it and then fails the
        // count of two.
        if (op == "note") words >> kind; // storage or update, then the numbers
        std::vector<uint64_t> a;
        for (std::string w; words >> w;) {
            char* end = nullptr;
            const uint64_t v = std::strtoull(w.c_str(), &end, 0);
            if (*end) {
                std::fprintf(err, "skinprobe: line %llu: %s is no number\n",
                             static_cast<unsigned long long>(number), w.c_str());
                return 2;
            }
            a.push_back(v);
        }
        const auto needs = [&](size_t n) {
            if (a.size() == n) return true;
            std::fprintf(err, "skinprobe: line %llu: %s takes %zu numbers\n",
                         static_cast<unsigned long long>(number), op.c_str(), n);
            return false;
        };
        // Gives null for a range that leaves the guest area. Comparing n with the space left
        // avoids a sum that could wrap. An empty range at offset 1048576 is accepted and points
        // one past the end.
        const auto at = [&](uint64_t offset, uint64_t n) -> uint8_t* {
            if (offset > kGuestBytes || n > kGuestBytes - offset) return nullptr;
            return guest.data() + offset;
        };
        // Reports the range and yields the exit code, so an operation can return its result
        // directly.
        const auto outside = [&](uint64_t offset, uint64_t n) {
            std::fprintf(err, "skinprobe: line %llu: [%llu, +%llu) lies outside the guest area\n",
                         static_cast<unsigned long long>(number),
                         static_cast<unsigned long long>(offset),
                         static_cast<unsigned long long>(n));
            return 2;
        };
        // Turns a pointer into the ring's memory into an offset from the ring's start, which is
        // stable between runs where the address is not.
        const auto upload_offset = [&](const uint8_t* host) {
            return static_cast<unsigned long long>(host - ring_memory.data());
        };
        std::fprintf(out, "%s\n", line.c_str());
        if (op == "insert") {
            if (!needs(2)) return 2;
            uint8_t* p = at(a[0], a[1]);
            // An empty range ends the script as an error here and never reaches the map.
            if (!p || a[1] == 0) return outside(a[0], a[1]);
            ShadowRecord record = nullptr;
            // The claim comes first, and the shadow is opened only if it succeeded, with the same
            // record passed to both. Failure of either prints refused; a record that is no longer
            // null marks the shadow as reused.
            const bool claimed = claim_destination_range(p, a[1], record);
            uint8_t* shadow = claimed ? open_destination_shadow(p, a[1], record) : nullptr;
            if (shadow)
                std::fprintf(out, "  shadow at upload %llu%s\n", upload_offset(shadow),
                             record ? " (reused)" : "");
            else
                std::fprintf(out, "  refused\n");
        } else if (op == "overlap") {
            if (!needs(2)) return 2;
            // The address is computed as an integer and not checked against the guest area, so a
            // query may reach beyond it; this code only prints positions and sizes.
            const ShadowRangeMap::Run run =
                find_overlapping_ranges(reinterpret_cast<const void*>(base + a[0]), a[1]);
            std::fprintf(out, "  %zu:", run.count());
            // The run is half open: last is not part of it, and an empty run prints just a count
            // of 0.
            for (auto it = run.first; it != run.last; ++it)
                std::fprintf(out, " [%llu, +%llu)",
                             static_cast<unsigned long long>(it->first - base),
                             static_cast<unsigned long long>(it->second.size));
            std::fprintf(out, "\n");
        } else if (op == "cover") {
            if (!needs(4)) return 2;
            const void* p = reinterpret_cast<const void*>(base + a[0]);
            // The covering range is looked for among the ranges overlapping the same offset and
            // size, so the overlap search runs first. The third and fourth numbers are passed
            // through as given.
            const auto* e =
                find_covering_range(p, a[1], a[2], a[3], find_overlapping_ranges(p, a[1]));
            if (e)
                std::fprintf(
                    out, "  [%llu, +%llu) %s\n", static_cast<unsigned long long>(e->first - base),
                    static_cast<unsigned long long>(e->second.size), shadow_state_name(e->second));
            else
                std::fprintf(out, "  none\n");
        } else if (op == "bind" || op == "resolve") {
            // Both take an offset, a size and a third number and yield an upload allocation; bind
            // needs one number more.
            const bool bind = op == "bind";
            if (!needs(bind ? 4 : 3)) return 2;
            uint8_t* p = at(a[0], a[1]);
            if (!p) return outside(a[0], a[1]);
            nx::nvn::UploadAllocation got;
            const bool done = bind ? bind_range_for_gpu(cb, p, a[1], a[2], a[3], got, false)
                                   : resolve_range(cb, p, a[1], a[2], got);
            // The allocation's offset is read only on success, since a failed call need not have
            // filled it.
            if (done)
                std::fprintf(out, "  upload %llu\n", static_cast<unsigned long long>(got.offset));
            else
                std::fprintf(out, "  not bound\n");
        } else if (op == "note") {
            if (!needs(2)) return 2;
            uint8_t* p = at(a[0], a[1]);
            if (!p) return outside(a[0], a[1]);
            // Only the range code is told of the write; the guest bytes stay as they are. The kind
            // is checked after the count and range, so those errors are reported first.
            if (kind == "storage")
                note_graphics_storage_write(p, a[1]);
            else if (kind == "update")
                note_buffer_update(p, a[1]);
            else {
                std::fprintf(err, "skinprobe: line %llu: note takes storage or update\n",
                             static_cast<unsigned long long>(number));
                return 2;
            }
        } else if (op == "pass") {
            // Only raises the flag that pass_is_open reports; closing is left to the range code
            // through its hook.
            g_recorded.pass_open = true;
        } else if (op == "alignment") {
            if (!needs(1)) return 2;
            g_recorded.alignment = a[0];
        } else if (op == "reset") {
            // Leaves g_recorded alone, so copies, copied, barriers and closes keep adding up
            // across a reset, and an open pass and the chosen alignment persist.
            reset_compute_ranges();
        } else {
            std::fprintf(err, "skinprobe: line %llu: unknown operation %s\n",
                         static_cast<unsigned long long>(number), op.c_str());
            return 2;
        }
        // Shown even after a refused or unbound operation, which is an answer and not an error.
        print_counters(out);
    }
    return 0;
}
