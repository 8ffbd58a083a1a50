#include "nx/fast/instance_registry.h"

#include "nx/core/bytes_equal.h"

#include <cstring>
#include <utility>

namespace nx::fast {

namespace {

constexpr uint64_t kTopOffset = ~uint64_t{0} - 63; // 2^64 - 64

// Sequences and generations never read 0, so a zeroed capture or record can
// never pass for a current one.
void advance(uint64_t& counter) {
    if (++counter == 0) counter = 1;
}

bool is_transpose(const float (&upload)[16], const float (&matrix)[16]) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (std::memcmp(&upload[r * 4 + c], &matrix[c * 4 + r], sizeof(float)) != 0)
                return false;
    return true;
}

// The bytes at an upload address still being those a record kept.
bool holds_matrix(InstanceReadFunction read, uint64_t address, const float (&matrix)[16]) {
    float now[16];
    return read(address, now, sizeof now) && bytes_equal(now, matrix, sizeof now);
}

} // namespace

InstanceUploadRegistry::InstanceUploadRegistry() {
    spares_.reserve(kInstanceSpareEntries);
    kept_matched_.reserve(kInstanceKeptNodes);
    kept_addresses_.reserve(kInstanceKeptNodes);
    kept_offset_maps_.reserve(kInstanceKeptNodes);
    kept_indexes_.reserve(kInstanceKeptNodes);
    kept_bound_.reserve(kInstanceKeptNodes);
    kept_records_.reserve(kInstanceKeptNodes);
}

template <class Map>
void InstanceUploadRegistry::keep(Map& map, typename Map::iterator entry, Nodes<Map>& kept) {
    if (kept.size() < kInstanceKeptNodes)
        kept.push_back(map.extract(entry));
    else
        map.erase(entry);
}

template <class Map, class Value>
void InstanceUploadRegistry::insert_kept(Map& map, uint64_t key, const Value& value,
                                         Nodes<Map>& kept) {
    if (kept.empty()) {
        map.emplace(key, value);
        return;
    }
    typename Map::node_type node = std::move(kept.back());
    kept.pop_back();
    node.key() = key;
    node.mapped() = value;
    map.insert(std::move(node));
}

// The entry under key, made from a kept node (its value emptied) when there
// is none.
template <class Map>
typename Map::iterator InstanceUploadRegistry::slot_kept(Map& map, uint64_t key, Nodes<Map>& kept) {
    auto entry = map.lower_bound(key);
    if (entry != map.end() && entry->first == key) return entry;
    if (kept.empty()) return map.emplace_hint(entry, key, typename Map::mapped_type{});
    typename Map::node_type node = std::move(kept.back());
    kept.pop_back();
    node.key() = key;
    node.mapped().clear();
    return map.insert(entry, std::move(node));
}

// An inner index map's nodes are kept too, so the outer node goes back empty.
void InstanceUploadRegistry::keep_offsets(OffsetMap& map, OffsetMap::iterator entry) {
    IndexMap& inner = entry->second;
    while (!inner.empty() && kept_indexes_.size() < kInstanceKeptNodes)
        kept_indexes_.push_back(inner.extract(inner.begin()));
    inner.clear();
    keep(map, entry, kept_offset_maps_);
}

void InstanceUploadRegistry::store_record(InstanceRecord& record) {
    if (records_.size() >= kInstanceMapCap) records_.clear();
    advance(record_sequence_);
    record.body.sequence = record_sequence_;
    if (auto found = records_.find(record.matrix_address); found != records_.end())
        found->second = record;
    else
        insert_kept(records_, record.matrix_address, record, kept_records_);
}

bool InstanceUploadRegistry::record_background_instance(const InstanceIdentityHeader& header,
                                                        uint64_t matrix_address,
                                                        InstanceReadFunction read) {
    erase_records_overlapping(matrix_address, 64);
    InstanceRecord record{};
    record.body.identity = header;
    record.body.identity.zero = 0;
    record.body.object = header.guest_object;
    record.matrix_address = matrix_address;
    if (!header.id || !header.sub_object || !header.owner_word || !header.matrix_array ||
        !header.instance_group || !header.member_array || header.member_count < 1 ||
        header.member_count > 64)
        return false;
    if (!read(matrix_address, record.body.matrix, sizeof record.body.matrix)) return false;
    store_record(record);
    return true;
}

bool InstanceUploadRegistry::record_puzzle_instance(const PuzzleDrawRecord* puzzle, uint64_t object,
                                                    uint64_t matrix_address,
                                                    InstanceReadFunction read) {
    erase_records_overlapping(matrix_address, 64);
    if (!puzzle || !puzzle->set || !instance_puzzle_kind_accepted(puzzle->kind, puzzle->variant) ||
        !puzzle->sequence || !object || !matrix_address)
        return false;
    InstanceRecord record{};
    record.body.puzzle = *puzzle;
    record.body.object = object;
    record.matrix_address = matrix_address;
    if (!read(matrix_address, record.body.matrix, sizeof record.body.matrix)) return false;
    store_record(record);
    return true;
}

void InstanceUploadRegistry::record_constant_upload(InstanceCapture& capture,
                                                    uint64_t upload_address, uint64_t buffer,
                                                    uint64_t buffer_offset,
                                                    InstanceReadFunction read,
                                                    InstanceCheckFunction check) {
    // An upload the registry cannot place leaves every link in doubt.
    if (!upload_address || !buffer || buffer_offset >= kTopOffset) {
        clear_all();
        capture.last_upload = {};
        capture.last_upload_matched = 0;
        capture.armed_record = {};
        capture.arming_generation = 0;
        capture.armed = 0;
        capture.draw_buffer = capture.draw_offset = capture.draw_generation = 0;
        capture.draw_valid = 0;
        return;
    }

    // Judged against the registry as it was at the upload, before the erases
    // and resets below; the record itself is made in place afterwards.
    const InstanceRecord& armed = capture.armed_record;
    auto stored = records_.find(armed.matrix_address);
    const bool current = capture.armed && stored != records_.end() &&
                         capture.arming_generation == generation_ &&
                         stored->second.body.sequence == armed.body.sequence && check(armed.body);
    float bytes[16];
    const bool matched = current && read(upload_address, bytes, sizeof bytes) &&
                         is_transpose(bytes, armed.body.matrix);

    erase_bound_by_index(bound_by_address_, upload_address, 64);
    if (auto inner = bound_by_offset_.find(buffer); inner != bound_by_offset_.end())
        erase_bound_by_index(inner->second, buffer_offset, 64);
    invalidate_pending_uploads(upload_address, buffer, buffer_offset);

    auto entry = pending_.find(buffer);
    if (pending_.size() >= kInstanceMapCap ||
        (entry != pending_.end() && entry->second.size() >= kInstanceMapCap)) {
        upload_reset();
        entry = pending_.end();
    }
    if (entry == pending_.end()) {
        if (!spares_.empty()) {
            PendingMap::node_type node = std::move(spares_.back());
            spares_.pop_back();
            node.key() = buffer;
            node.mapped().clear();
            entry = pending_.insert(std::move(node)).position;
        } else {
            entry = pending_.try_emplace(buffer).first;
        }
    }
    InstanceUploadRecord& upload = entry->second.emplace_back(); // all zero
    upload.upload_address = upload_address;
    upload.buffer = buffer;
    upload.buffer_offset = buffer_offset;
    if (current) upload.body = armed.body;
    if (matched) {
        std::memcpy(upload.body.matrix, bytes, sizeof bytes);
        upload.matched = 1;
    }
    if (upload.matched) {
        const uint64_t index = entry->second.size() - 1;
        slot_kept(matched_indexes_, buffer, kept_matched_)->second.push_back(index);
        insert_kept(pending_by_address_, upload_address, PendingRef{buffer, index},
                    kept_addresses_);
        insert_kept(slot_kept(pending_by_offset_, buffer, kept_offset_maps_)->second, buffer_offset,
                    index, kept_indexes_);
    }

    capture.last_upload = upload.body;
    capture.last_upload_matched = upload.matched;
    capture.armed_record = {};
    capture.arming_generation = 0;
    capture.armed = 0;
}

void InstanceUploadRegistry::invalidate_pending_uploads(uint64_t upload_address, uint64_t buffer,
                                                        uint64_t buffer_offset) {
    auto unmatch = [this](uint64_t owner, uint64_t index) {
        auto entry = pending_.find(owner);
        if (entry != pending_.end() && index < entry->second.size())
            entry->second[index].matched = 0;
    };
    for (auto it = pending_by_address_.lower_bound(instance_overlap_floor(upload_address));
         it != pending_by_address_.end() && instance_range_overlaps(it->first, upload_address, 64);
         ++it)
        unmatch(it->second.buffer, it->second.index);
    auto inner = pending_by_offset_.find(buffer);
    if (inner == pending_by_offset_.end()) return;
    for (auto it = inner->second.lower_bound(instance_overlap_floor(buffer_offset));
         it != inner->second.end() && instance_range_overlaps(it->first, buffer_offset, 64); ++it)
        unmatch(buffer, it->second);
}

void InstanceUploadRegistry::bind_uploads(InstanceCapture& capture, uint64_t buffer,
                                          uint64_t draw_offset, InstanceReadFunction read,
                                          InstanceCheckFunction check) {
    capture.draw_buffer = buffer;
    capture.draw_offset = draw_offset;
    capture.draw_generation = generation_;
    capture.draw_valid = buffer != 0 && draw_offset != 0;
    auto entry = pending_.find(buffer);
    if (entry == pending_.end()) return;

    for (InstanceUploadRecord& r : entry->second) {
        uint64_t bound;
        if (draw_offset == 0 || __builtin_add_overflow(r.buffer_offset, draw_offset, &bound) ||
            bound >= kTopOffset) {
            bound_reset();
            continue;
        }
        erase_bound_overlapping(bound, 64);
        if (r.matched && check(r.body) && holds_matrix(read, r.upload_address, r.body.matrix)) {
            if (bound_.size() >= kInstanceMapCap) bound_reset();
            r.draw_offset = draw_offset;
            r.body.bound_address = bound;
            r.body.bound_size = 64;
            insert_bound(bound, r);
        }
    }
    drop_pending_indexes(buffer, entry->second);

    // A spare keeps its array's capacity, so the next buffer drawn this way
    // appends without allocating; an array that grew large is not worth it.
    if (spares_.size() >= kInstanceSpareEntries ||
        entry->second.capacity() > kInstanceSpareCapacity) {
        pending_.erase(entry);
    } else {
        PendingMap::node_type node = pending_.extract(entry);
        node.mapped().clear();
        spares_.push_back(std::move(node));
    }
    if (auto matched = matched_indexes_.find(buffer); matched != matched_indexes_.end())
        keep(matched_indexes_, matched, kept_matched_);
}

void InstanceUploadRegistry::drop_pending_indexes(
    uint64_t buffer, const std::vector<InstanceUploadRecord>& pending) {
    if (auto matched = matched_indexes_.find(buffer); matched != matched_indexes_.end()) {
        for (uint64_t index : matched->second) {
            if (index >= pending.size()) continue;
            auto [first, last] = pending_by_address_.equal_range(pending[index].upload_address);
            for (auto it = first; it != last; ++it) {
                if (it->second == PendingRef{buffer, index}) {
                    keep(pending_by_address_, it, kept_addresses_);
                    break;
                }
            }
        }
        keep(matched_indexes_, matched, kept_matched_);
    }
    if (auto offsets = pending_by_offset_.find(buffer); offsets != pending_by_offset_.end())
        keep_offsets(pending_by_offset_, offsets);
}

void InstanceUploadRegistry::insert_bound(uint64_t bound_address,
                                          const InstanceUploadRecord& record) {
    if (auto old = bound_.find(bound_address); old != bound_.end()) erase_bound(old);
    insert_kept(bound_, bound_address, record, kept_bound_);
    insert_kept(bound_by_address_, record.upload_address, bound_address, kept_indexes_);
    insert_kept(slot_kept(bound_by_offset_, record.buffer, kept_offset_maps_)->second,
                record.buffer_offset, bound_address, kept_indexes_);
}

InstanceUploadRegistry::BoundMap::iterator
InstanceUploadRegistry::erase_bound(BoundMap::iterator entry) {
    const uint64_t bound_address = entry->first;
    const InstanceUploadRecord& r = entry->second;
    auto erase_one = [this, bound_address](IndexMap& index, uint64_t key) {
        auto [first, last] = index.equal_range(key);
        for (auto it = first; it != last; ++it) {
            if (it->second == bound_address) {
                keep(index, it, kept_indexes_);
                return;
            }
        }
    };
    erase_one(bound_by_address_, r.upload_address);
    if (auto inner = bound_by_offset_.find(r.buffer); inner != bound_by_offset_.end()) {
        erase_one(inner->second, r.buffer_offset);
        if (inner->second.empty()) keep_offsets(bound_by_offset_, inner);
    }
    const auto next = std::next(entry);
    keep(bound_, entry, kept_bound_);
    return next;
}

void InstanceUploadRegistry::erase_bound_overlapping(uint64_t address, uint64_t length) {
    auto it = bound_.lower_bound(instance_overlap_floor(address));
    while (it != bound_.end() && instance_range_overlaps(it->first, address, length))
        it = erase_bound(it);
}

void InstanceUploadRegistry::erase_bound_by_index(IndexMap& index, uint64_t address,
                                                  uint64_t length) {
    // Collected first: erasing a bound upload edits the index map, and may
    // erase the very inner map walked here.
    doomed_.clear();
    for (auto it = index.lower_bound(instance_overlap_floor(address));
         it != index.end() && instance_range_overlaps(it->first, address, length); ++it)
        doomed_.push_back(it->second);
    for (uint64_t bound_address : doomed_)
        if (auto entry = bound_.find(bound_address); entry != bound_.end()) erase_bound(entry);
}

bool InstanceUploadRegistry::match_bound_range(const InstanceCapture& capture, uint64_t address,
                                               uint64_t size, InstanceDescription& out,
                                               InstanceReadFunction read,
                                               InstanceCheckFunction check) {
    const auto entry = size == 64 && capture.draw_valid && capture.draw_generation == generation_
                           ? bound_.find(address)
                           : bound_.end();
    if (entry == bound_.end() || entry->second.buffer != capture.draw_buffer ||
        entry->second.draw_offset != capture.draw_offset || !check(entry->second.body) ||
        !holds_matrix(read, entry->second.upload_address, entry->second.body.matrix)) {
        out = {};
        return false;
    }
    out = entry->second.body;
    return true;
}

void InstanceUploadRegistry::forget_object(uint64_t model) {
    // Every background record carries model 0: forgetting 0 would drop them
    // all for an object that was never a puzzle model.
    if (model == 0) return;
    for (auto it = records_.begin(); it != records_.end();)
        it = it->second.body.puzzle.model == model ? records_.erase(it) : std::next(it);
    for (auto it = bound_.begin(); it != bound_.end();)
        it = it->second.body.puzzle.model == model ? erase_bound(it) : std::next(it);
    for (auto& [buffer, pending] : pending_)
        for (InstanceUploadRecord& r : pending)
            if (r.body.puzzle.model == model) r.matched = 0;
}

void InstanceUploadRegistry::bound_reset() {
    bound_.clear();
    bound_by_address_.clear();
    bound_by_offset_.clear();
}

void InstanceUploadRegistry::upload_reset() {
    pending_.clear();
    matched_indexes_.clear();
    pending_by_address_.clear();
    pending_by_offset_.clear();
    bound_reset();
    advance(generation_);
}

void InstanceUploadRegistry::clear_all() {
    records_.clear();
    upload_reset();
}

void InstanceUploadRegistry::erase_records_overlapping(uint64_t address, uint64_t length) {
    auto it = records_.lower_bound(instance_overlap_floor(address));
    while (it != records_.end() && instance_range_overlaps(it->first, address, length)) {
        const auto next = std::next(it);
        keep(records_, it, kept_records_);
        it = next;
    }
}

} // namespace nx::fast
