/*
 * Copies a mirrored transform record into a bind command's payload, but only after checking that
 * the record describes exactly the bound 64-byte range. The lookup is an atomic pointer installed
 * from outside; until it is set, each capture returns 0. The mirror writes to a local buffer, so a
 * rejected record leaves the payload zero and the command's mask untouched.
 */
#include "nx/nvn/cmd/transform_snapshot.h"
#include "nx/core/hook_census.h"

#include <atomic>
#include <cstring>

namespace nx::nvn {

namespace {

std::atomic<TransformMirrorLookup> mirror_lookup{nullptr};
const bool hook_counted =
    nx::census::hook("nx/nvn/cmd", "set_transform_mirror_lookup", mirror_lookup);

uint64_t word(const uint8_t* record, uint32_t index) {
    uint64_t value;
    std::memcpy(&value, record + 8 * index, 8);
    return value;
}

// Takes a byte offset, unlike word, which takes an index of 8-byte units.
uint32_t half(const uint8_t* record, uint32_t offset) {
    uint32_t value;
    std::memcpy(&value, record + offset, 4);
    return value;
}

// The layout the replay relies on: a range header (s, s + 16, six more
// pointers), the bound address and size, a small mode and a one.
bool consistent(const uint8_t* record, uint64_t address) {
    const uint64_t s = word(record, 0);
    // Keeps s + 16 from wrapping: 0xFFFFFFFFFFFFFFEF still gives 0xFFFFFFFFFFFFFFFF, one more
    // would give 0.
    if (s == 0 || s > 0xFFFFFFFFFFFFFFEFull) return false;
    for (uint32_t i = 1; i <= 8; ++i)
        if (word(record, i) == 0) return false;
    if (word(record, 1) != s + 16) return false;
    if (address == 0 || address + 64 < address) return false;
    if (word(record, 9) != address || word(record, 10) != 64) return false;
    return half(record, 88) <= 2 && half(record, 92) == 1;
}

} // namespace

int capture_transform_snapshot(uint64_t command_buffer, Cmd& record, uint8_t* payload) {
    std::memset(payload, 0, kTransformSnapshotSize);
    if (record.op != static_cast<uint8_t>(CmdOp::BindUniformBuffers) || record.i[0] != 0 ||
        record.i[1] != 0)
        return 0;
    // Loaded once, so the null check and the call use the same pointer.
    const TransformMirrorLookup lookup = mirror_lookup.load(std::memory_order_acquire);
    if (!lookup) return 0;
    alignas(8) uint8_t mirrored[kTransformSnapshotSize];
    const bool ranged = record.mask == 0;
    const int found =
        lookup(command_buffer, ranged ? record.a0 : 0, ranged ? record.a1 : 0, mirrored);
    // The found test must precede consistent, since mirrored is uninitialized until the lookup
    // fills it.
    if (!ranged || record.a1 != 64 || !found || !consistent(mirrored, record.a0)) return 0;
    std::memcpy(payload, mirrored, kTransformSnapshotSize);
    record.mask = kTransformSnapshotTag;
    return 1;
}

void set_transform_mirror_lookup(TransformMirrorLookup lookup) {
    mirror_lookup.store(lookup, std::memory_order_release);
}

} // namespace nx::nvn
