// Links an instance's world transform through the three places it passes:
// the matrix the game computes, the constant block it uploads that matrix
// into (transposed), and the uniform range it binds for the draw. Every link
// is checked against the bytes again when it is used, and a link whose bytes
// are overwritten is forgotten, so a description handed to the binding
// certainly names a recognised instance's transform.
//
// The registry takes no lock: its one owner serialises every call. Guest
// memory is read only through the read function the caller hands in, and
// records are judged only by the caller's check function.
#pragma once

#include "nx/nvn/cmd/bind_snapshot_hooks.h"
#include "nx/nvn/cmd/puzzle_draw_record.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace nx::fast {

using nvn::PuzzleDrawRecord;

// The head of an instance identity: everything that ties a record to one
// identified background instance. A puzzle object's header is all zero (id 0).
struct InstanceIdentityHeader {
    uint64_t id; // never 0 for a background instance
    uint64_t guest_object;
    uint64_t sub_object;
    uint64_t owner_word;
    uint64_t matrix_array;
    uint64_t instance_group;
    uint64_t member_array;
    uint64_t pacing_word;
    uint32_t member_count; // 1 to 64
    uint32_t zero;         // the identity's own bytes end at 68
};
static_assert(sizeof(InstanceIdentityHeader) == 72);
static_assert(offsetof(InstanceIdentityHeader, guest_object) == 8);
static_assert(offsetof(InstanceIdentityHeader, sub_object) == 16);
static_assert(offsetof(InstanceIdentityHeader, owner_word) == 24);
static_assert(offsetof(InstanceIdentityHeader, matrix_array) == 32);
static_assert(offsetof(InstanceIdentityHeader, instance_group) == 40);
static_assert(offsetof(InstanceIdentityHeader, member_array) == 48);
static_assert(offsetof(InstanceIdentityHeader, pacing_word) == 56);
static_assert(offsetof(InstanceIdentityHeader, member_count) == 64);
inline constexpr size_t kInstanceIdentityHeaderBytes = 68;

// What the uniform binding records beside a bound range and the replay reads
// back by these offsets.
struct InstanceDescription {
    InstanceIdentityHeader identity;
    PuzzleDrawRecord puzzle; // all zero for a background instance
    uint64_t object;
    uint64_t sequence;
    uint64_t bound_address;
    uint64_t bound_size;
    float matrix[16]; // as uploaded: the guest matrix transposed
};
static_assert(sizeof(InstanceDescription) == 344);
static_assert(sizeof(InstanceDescription) == nvn::kInstanceDescriptionBytes);
static_assert(offsetof(InstanceDescription, puzzle) == 72);
static_assert(offsetof(InstanceDescription, object) == 248);
static_assert(offsetof(InstanceDescription, sequence) == 256);
static_assert(offsetof(InstanceDescription, bound_address) == 264);
static_assert(offsetof(InstanceDescription, bound_size) == 272);
static_assert(offsetof(InstanceDescription, matrix) == 280);

// A stored instance, under its matrix address. In a stored record the bound
// words are 0 and the matrix is the guest's, not transposed.
struct InstanceRecord {
    InstanceDescription body;
    uint64_t matrix_address;
};
static_assert(sizeof(InstanceRecord) == 352);
static_assert(offsetof(InstanceRecord, body) == 0);
static_assert(offsetof(InstanceRecord, matrix_address) == 344);

// One constant upload. Its body is the armed record's when that record was
// current at the upload, else zero; a matched upload's matrix holds the
// uploaded bytes.
struct InstanceUploadRecord {
    InstanceDescription body;
    uint64_t upload_address;
    uint64_t buffer;
    uint64_t buffer_offset;
    uint64_t draw_offset; // set when bound
    uint8_t matched;
    uint8_t zero[7];
};
static_assert(sizeof(InstanceUploadRecord) == 384);
static_assert(offsetof(InstanceUploadRecord, upload_address) == 344);
static_assert(offsetof(InstanceUploadRecord, buffer) == 352);
static_assert(offsetof(InstanceUploadRecord, buffer_offset) == 360);
static_assert(offsetof(InstanceUploadRecord, draw_offset) == 368);
static_assert(offsetof(InstanceUploadRecord, matched) == 376);

// One thread's view of the instance work: the record its latest rigid draw
// armed, its latest draw binding and its latest upload. The generations let
// one registry reset outdate every thread's capture without visiting it.
struct InstanceCapture {
    uint8_t active;
    InstanceRecord armed_record;
    uint64_t arming_generation;
    uint8_t armed;
    uint64_t draw_buffer;
    uint64_t draw_offset;
    uint64_t draw_generation;
    uint8_t draw_valid;
    InstanceDescription last_upload;
    uint8_t last_upload_matched;
};
static_assert(offsetof(InstanceCapture, armed_record) == 8);
static_assert(offsetof(InstanceCapture, arming_generation) == 360);
static_assert(offsetof(InstanceCapture, armed) == 368);
static_assert(offsetof(InstanceCapture, draw_buffer) == 376);
static_assert(offsetof(InstanceCapture, draw_valid) == 400);
static_assert(offsetof(InstanceCapture, last_upload) == 408);
static_assert(offsetof(InstanceCapture, last_upload_matched) == 752);

// The signature of the guarded read of guest memory.
using InstanceReadFunction = bool (*)(uint64_t source, void* destination, uint64_t length);
// Whether a record still describes a live instance.
using InstanceCheckFunction = bool (*)(const InstanceDescription& record);

// Whether the 64-byte range starting at k overlaps the n bytes at a: every
// erase of the registry asks this one question.
constexpr bool instance_range_overlaps(uint64_t k, uint64_t a, uint64_t n) {
    if (n == 0) return false;
    if (k >= a) return k - a < n;
    return a - k <= 63;
}
// The lowest key that can overlap a range starting at a.
constexpr uint64_t instance_overlap_floor(uint64_t a) {
    return a < 63 ? 0 : a - 63;
}

// Kind 9, or kind 1 carrying class 9 or 12.
constexpr bool instance_puzzle_kind_accepted(uint32_t kind, uint32_t variant) {
    return kind == 9 || (kind == 1 && (variant == 9 || variant == 12));
}

inline constexpr size_t kInstanceMapCap = 4096;
inline constexpr size_t kInstanceSpareEntries = 32;
inline constexpr size_t kInstanceSpareCapacity = 256;
// Index and bound-upload nodes kept for reuse, per kind of node.
inline constexpr size_t kInstanceKeptNodes = 64;

class InstanceUploadRegistry {
public:
    struct PendingRef {
        uint64_t buffer;
        uint64_t index;
        bool operator==(const PendingRef&) const = default;
    };
    using RecordMap = std::map<uint64_t, InstanceRecord>;
    using PendingMap = std::map<uint64_t, std::vector<InstanceUploadRecord>>;
    using IndexMap = std::multimap<uint64_t, uint64_t>;
    using BoundMap = std::map<uint64_t, InstanceUploadRecord>;

    InstanceUploadRegistry();

    bool record_background_instance(const InstanceIdentityHeader& header, uint64_t matrix_address,
                                    InstanceReadFunction read);
    bool record_puzzle_instance(const PuzzleDrawRecord* record, uint64_t object,
                                uint64_t matrix_address, InstanceReadFunction read);
    void record_constant_upload(InstanceCapture& capture, uint64_t upload_address, uint64_t buffer,
                                uint64_t buffer_offset, InstanceReadFunction read,
                                InstanceCheckFunction check);
    void bind_uploads(InstanceCapture& capture, uint64_t buffer, uint64_t draw_offset,
                      InstanceReadFunction read, InstanceCheckFunction check);
    bool match_bound_range(const InstanceCapture& capture, uint64_t address, uint64_t size,
                           InstanceDescription& out, InstanceReadFunction read,
                           InstanceCheckFunction check);
    void forget_object(uint64_t model);
    void clear_all();
    void erase_records_overlapping(uint64_t address, uint64_t length);
    void invalidate_pending_uploads(uint64_t upload_address, uint64_t buffer,
                                    uint64_t buffer_offset);
    void erase_bound_by_index(IndexMap& index, uint64_t address, uint64_t length);
    void erase_bound_overlapping(uint64_t address, uint64_t length);
    void insert_bound(uint64_t bound_address, const InstanceUploadRecord& record);
    void drop_pending_indexes(uint64_t buffer, const std::vector<InstanceUploadRecord>& pending);
    BoundMap::iterator erase_bound(BoundMap::iterator entry);

    // What the registry holds, for the probe's descriptions and the checks
    // of its consistency.
    const RecordMap& records() const { return records_; }
    const PendingMap& pending() const { return pending_; }
    size_t spare_entries() const { return spares_.size(); }
    const std::map<uint64_t, std::vector<uint64_t>>& matched_indexes() const {
        return matched_indexes_;
    }
    const std::multimap<uint64_t, PendingRef>& pending_by_address() const {
        return pending_by_address_;
    }
    const std::map<uint64_t, IndexMap>& pending_by_offset() const { return pending_by_offset_; }
    const BoundMap& bound() const { return bound_; }
    const IndexMap& bound_by_address() const { return bound_by_address_; }
    const std::map<uint64_t, IndexMap>& bound_by_offset() const { return bound_by_offset_; }
    uint64_t record_sequence() const { return record_sequence_; }
    uint64_t generation() const { return generation_; }

private:
    template <class Map> using Nodes = std::vector<typename Map::node_type>;
    using MatchedMap = std::map<uint64_t, std::vector<uint64_t>>;
    using AddressMap = std::multimap<uint64_t, PendingRef>;
    using OffsetMap = std::map<uint64_t, IndexMap>;

    void store_record(InstanceRecord& record);
    // Node reuse: a steady upload, draw and match cycle moves nodes between
    // the maps and these lists instead of allocating them.
    template <class Map> void keep(Map& map, typename Map::iterator entry, Nodes<Map>& kept);
    template <class Map, class Value>
    void insert_kept(Map& map, uint64_t key, const Value& value, Nodes<Map>& kept);
    template <class Map> typename Map::iterator slot_kept(Map& map, uint64_t key, Nodes<Map>& kept);
    void keep_offsets(OffsetMap& map, OffsetMap::iterator entry);
    void upload_reset();
    void bound_reset();

    RecordMap records_;
    PendingMap pending_;
    std::vector<PendingMap::node_type> spares_;
    std::map<uint64_t, std::vector<uint64_t>> matched_indexes_;
    std::multimap<uint64_t, PendingRef> pending_by_address_;
    std::map<uint64_t, IndexMap> pending_by_offset_;
    BoundMap bound_;
    IndexMap bound_by_address_;
    std::map<uint64_t, IndexMap> bound_by_offset_;
    uint64_t record_sequence_ = 0;
    uint64_t generation_ = 1;
    std::vector<uint64_t> doomed_; // the bound addresses an index erase collects
    Nodes<MatchedMap> kept_matched_;
    Nodes<AddressMap> kept_addresses_;
    Nodes<OffsetMap> kept_offset_maps_;
    Nodes<IndexMap> kept_indexes_;
    Nodes<BoundMap> kept_bound_;
    // A record redrawn every frame is erased and stored again each time.
    Nodes<RecordMap> kept_records_;
};

} // namespace nx::fast
