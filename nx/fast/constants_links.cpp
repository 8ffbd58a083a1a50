/*
 * Keeps the table of constants links, keyed by buffer and 64-byte granule of the offset, in step
 * with what is derived from it: an index by address granule, a count of links per buffer and a
 * count of unaligned links. A new link first evicts whatever shares either of its granules, so a
 * granule leads to one link at most. Each removal has to take the link out of the derived state as
 * well as the table.
 */
#include "nx/fast/model_mirror.h"

namespace nx::fast {

ConstantsLink& ConstantsLinks::put(uint64_t buffer, uint64_t offset, uint64_t address) {
    // Whatever else starts in either granule overlaps this link: it goes, as
    // the draw sites' drops have taken it already.
    if (ConstantsLink* other = by_offset_.find({buffer, offset >> 6});
        other && (other->offset != offset || other->address != address))
        erase(*other);
    if (const LinkAddress* at = by_address_.find(address >> 6);
        at && (at->address != address || at->buffer != buffer || at->offset != offset)) {
        // Erasing the link also clears its address entry through forget_indexes; an entry whose
        // link is gone is dropped by itself.
        if (ConstantsLink* other = find(at->buffer, at->offset))
            erase(*other);
        else
            by_address_.erase(address >> 6);
    }
    bool made = false;
    ConstantsLink& link = by_offset_.get({buffer, offset >> 6}, &made);
    // Replacing the same link must not count it twice.
    if (made) {
        ++per_buffer_[buffer];
        unaligned_ += ((address | offset) & 63) != 0;
    }
    link.address = address;
    link.buffer = buffer;
    link.offset = offset;
    by_address_[address >> 6] = LinkAddress{address, buffer, offset};
    return link;
}

void ConstantsLinks::forget_indexes(const ConstantsLink& link) {
    // Address 0x1040 with offset 0x20 gives 0x1060, whose low six bits are 0x20, so that link was
    // counted.
    unaligned_ -= ((link.address | link.offset) & 63) != 0;
    if (const LinkAddress* at = at_address(link.address);
        at && at->buffer == link.buffer && at->offset == link.offset)
        by_address_.erase(link.address >> 6);
    if (uint32_t* count = per_buffer_.find(link.buffer); count && --*count == 0)
        per_buffer_.erase(link.buffer);
}

void ConstantsLinks::erase(ConstantsLink& link) {
    // The indexes go first, because they are found through the link's own fields.
    forget_indexes(link);
    by_offset_.erase_entry(&link);
}

void ConstantsLinks::erase_buffer(uint64_t buffer) {
    if (!holds_buffer(buffer)) return;
    // Decided on the keys alone, which lie together, until one is the
    // buffer's: a large table is scanned without reading its links.
    by_offset_.erase_if([&](const std::pair<uint64_t, uint64_t>& key, const ConstantsLink& link) {
        if (key.first != buffer) return false;
        unaligned_ -= ((link.address | link.offset) & 63) != 0;
        if (const LinkAddress* at = at_address(link.address); at && at->buffer == buffer)
            by_address_.erase(link.address >> 6);
        return true;
    });
    // The whole count goes at once, so the scan above never lowers it.
    per_buffer_.erase(buffer);
}

void ConstantsLinks::erase_instance(uint64_t instance) {
    by_offset_.erase_if([&](const std::pair<uint64_t, uint64_t>&, const ConstantsLink& link) {
        if (link.record.instance != instance) return false;
        forget_indexes(link);
        return true;
    });
}

void ConstantsLinks::clear() {
    by_offset_.clear();
    by_address_.clear();
    per_buffer_.clear();
    unaligned_ = 0;
}

} // namespace nx::fast
