#include "nx/fast/puzzle_objects.h"

#include "nx/fast/front_end_state.h"
#include "nx/fast/guarded_reads.h"
#include "nx/pace/clock.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>

namespace nx::fast {

namespace {

// Every read of the game's objects goes through the guarded read: the
// records keep pointers the game may have freed since. The reads and the
// checks built on them are inlined, so that each stays the few instructions
// of its load: a draw capture makes about twenty.
template <typename T> [[gnu::always_inline]] inline bool read(uint64_t address, T& out) {
    return guarded_instance_read(address, &out, sizeof out);
}

// The reads as the helpers below take them: each answers as the guarded read
// of the same bytes.
struct EachRead {
    template <typename T> [[gnu::always_inline]] bool operator()(uint64_t address, T& out) const {
        return read(address, out);
    }
};
inline constexpr EachRead each_read{};

// The same reads for a pass that found the guarded copy chosen and its fault
// filter installed when it began: each is then only its address check and
// its load. The draw capture makes its twenty reads so, rather than asking
// the switch and the filter again at each.
struct InPlaceRead {
    pace::GuardedLoads loads;
    template <typename T> [[gnu::always_inline]] bool operator()(uint64_t address, T& out) const {
        if (address == 0 || address > UINT64_MAX - sizeof(T)) return false;
        if constexpr (sizeof(T) == 16) {
            return loads.load_16(address, &out);
        } else if constexpr (sizeof(T) == 8) {
            return loads.load_8(address, &out);
        } else if constexpr (sizeof(T) == 4) {
            return loads.load_4(address, &out);
        } else if constexpr (sizeof(T) == 2) {
            return loads.load_2(address, &out);
        } else {
            static_assert(sizeof(T) == 1);
            return loads.load_1(address, &out);
        }
    }
};

// The words of a puzzle object the registry looks at, read in one go.
struct ObjectWords {
    uint64_t type_word;
    uint64_t model;
    uint32_t kind, variant;
    uint32_t extra[2];
    uint32_t check_word;
};

// Read as the fields themselves, each straight into its word: the first and
// the last field bound the object's 376 bytes, which lie on at most two
// pages, so the answer is that of one read of the whole object.
template <typename Read>
[[gnu::always_inline]] inline bool read_object(const Read& read, uint64_t object, ObjectWords& w) {
    uint64_t kind_variant, extra;
    if (!read(object, w.type_word) || !read(object + 32, w.model) ||
        !read(object + 224, kind_variant) || !read(object + 232, extra) ||
        !read(object + 372, w.check_word))
        return false;
    w.kind = static_cast<uint32_t>(kind_variant);
    w.variant = static_cast<uint32_t>(kind_variant >> 32);
    w.extra[0] = static_cast<uint32_t>(extra);
    w.extra[1] = static_cast<uint32_t>(extra >> 32);
    return true;
}
[[gnu::always_inline]] inline bool read_object(uint64_t object, ObjectWords& w) {
    return read_object(each_read, object, w);
}

// What the model points at: its sub-object, that one's palette header, and
// the transform object.
struct ModelLinks {
    uint64_t sub_object = 0, palette_header = 0, transform_object = 0;
};
[[gnu::always_inline]] inline ModelLinks read_model_links(uint64_t model) {
    // Two words 64 bytes apart, each copied in place; together they fail
    // exactly when one read spanning both would.
    ModelLinks l;
    if (!read(model + 1128, l.sub_object) || !read(model + 1192, l.transform_object)) return {};
    if (l.sub_object && !read(l.sub_object + 312, l.palette_header)) l.palette_header = 0;
    return l;
}

// The palette header: its matrix count and the offsets in its three slots.
struct HeaderWords {
    uint32_t count;
    uint64_t slot_values[3];
};
// The count and the slots are read as themselves: a slot taken out of one
// 16-byte copy of the header would straddle two of its stores and wait for
// both. The four bytes skipped lie between two that are read, so the reads
// fail exactly when one of the whole 32 bytes would.
[[gnu::always_inline]] inline bool read_header(uint64_t header, HeaderWords& h) {
    return read(header, h.count) && !(header > UINT64_MAX - 8) &&
           guarded_instance_read(header + 8, h.slot_values, sizeof h.slot_values);
}

[[gnu::always_inline]] inline uint32_t header_count(uint64_t header) {
    uint32_t n = 0;
    return read(header, n) ? n : 0;
}

bool high_rate() {
    return nx::pace::presentation_flag() == 1;
}

// Bit 0 of the game's flag byte: animated objects are neither kept nor made
// while it is set. A byte that cannot be read counts as set.
template <typename Read = EachRead>
[[gnu::always_inline]] inline bool game_flag_set(const Read& read = each_read) {
    uint8_t flag = 1;
    return !read(kPuzzleGameFlagByte, flag) || (flag & 1) != 0;
}

bool animated(uint32_t object_class) {
    return object_class == 9 || object_class == 12;
}
bool rigid(uint32_t object_class) {
    return object_class == 2 || object_class == 3;
}
uint32_t wanted_count(uint32_t object_class) {
    return animated(object_class) ? 15 : 20;
}

[[gnu::always_inline]] inline const char* model_name(uint32_t kind, uint32_t variant) {
    switch (kind) {
    case 1:
        return variant == 9    ? "puzzle/object/c001_094.GMD"
               : variant == 12 ? "puzzle/object/c001_097.GMD"
                               : nullptr;
    case 9:
        return "puzzle/object/c001_010.GMD";
    case 12:
        return "puzzle/object/c001_013.GMD";
    case 2:
    case 3:
        return "puzzle/object/c001_004.GMD";
    default:
        return nullptr;
    }
}

// The save value and game-state word that make a kind-1 object animated.
template <typename Read> bool kind_one_state_allows(const Read& read) {
    uint64_t save = 0;
    if (!read(kSaveBufferPointer, save) || !save) return false;
    uint8_t alternate = 0;
    if (!read(save + 0xce5c, alternate)) return false;
    uint16_t value = 0;
    if (!read(save + (alternate ? 0xce60 : 0x9b58), value) || value != 3) return false;
    uint64_t state = 0, inner = 0;
    if (!read(kGameStatePointer, state) || !state || !read(state + 1640, inner) || !inner)
        return false;
    uint32_t word = 0;
    return read(inner + 24, word) && word >= 1 && word <= 10;
}

template <typename Read = EachRead>
uint32_t classify(const ObjectWords& w, uint64_t model, const Read& read = each_read);

bool kinds_agree(uint32_t a, uint32_t b) {
    return a == b || (rigid(a) && rigid(b));
}

bool finite_matrix(const float (&m)[16]) {
    for (float f : m) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        if ((bits & 0x7fffffffu) > 0x7f7fffffu) return false;
    }
    return true;
}

[[gnu::always_inline]] inline bool read_matrix(uint64_t transform_object, float (&m)[16]) {
    return guarded_instance_read(transform_object + 32, m, sizeof m);
}

// The base of the engine's palette buffer, 0 when it cannot be read.
uint64_t palette_base() {
    uint64_t singleton = 0, word = 0, base = 0;
    if (!read(kEngineSingletonPointer, singleton) || !singleton) return 0;
    if (!read(singleton + 25104, word) || !word) return 0;
    return read(word, base) ? base : 0;
}

// Captures serve draws within two ticks of their own, and only on fast
// frames on both sides.
bool pacing_window(uint64_t now, uint64_t then) {
    if (!nx::pace::pacing_short_frame(now) || !nx::pace::pacing_short_frame(then)) return false;
    return nx::pace::pacing_tick(now) - nx::pace::pacing_tick(then) <= 2;
}

// The record's object-to-header fields, from the registry's record.
void fill_from(PuzzleDrawRecord& r, const PuzzleObjectRecord& o, const ObjectWords& w,
               uint64_t slot, uint64_t slot_value, uint64_t palette_address) {
    r.set = 1;
    r.object = o.object;
    r.check_word = o.check_word;
    r.sequence = o.sequence;
    r.model = o.model;
    r.sub_object = o.sub_object;
    r.palette_header = o.palette_header;
    r.slot = slot;
    r.slot_value = slot_value;
    r.palette_address = palette_address;
    r.transform_object = o.transform_object;
    r.pacing_word = nx::pace::pacing_word();
    r.kind = w.kind;
    r.variant = w.variant;
    r.extra[0] = w.extra[0];
    r.extra[1] = w.extra[1];
}

// The object, its model and the model's links are still those of the record.
[[gnu::always_inline]] inline bool links_unchanged(const PuzzleObjectRecord& o,
                                                   const ObjectWords& w) {
    if (w.check_word != o.check_word || w.model != o.model) return false;
    const ModelLinks l = read_model_links(o.model);
    return l.sub_object == o.sub_object && l.transform_object == o.transform_object &&
           l.palette_header == o.palette_header;
}

} // namespace

namespace {
template <typename Read = EachRead>
[[gnu::always_inline]] inline bool name_matches(uint64_t model, uint32_t kind, uint32_t variant,
                                                const Read& read = each_read) {
    const char* name = model_name(kind, variant);
    if (!name || !model) return false;
    // The 27 bytes from +28 as two overlapping 16-byte reads, which together
    // cover exactly those bytes and so fail exactly when one read of them
    // would. Compared in the registers they were read into, bytes 0-15 and
    // 11-25 against the name (its own 27 bytes hold both ranges), the last
    // byte against the three endings.
    __m128i head, tail;
    if (!read(model + 28, head) || !read(model + 39, tail)) return false;
    const int end = _mm_extract_epi16(tail, 7) >> 8;
    if (!(end == 0 || end == ' ' || end == '(')) return false;
    const auto* want = reinterpret_cast<const __m128i*>(name);
    const auto* want_tail = reinterpret_cast<const __m128i*>(name + 11);
    const int same_head = _mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_loadu_si128(want)));
    const int same_tail = _mm_movemask_epi8(_mm_cmpeq_epi8(tail, _mm_loadu_si128(want_tail)));
    return (same_head & (same_tail | 0x8000)) == 0xffff;
}

template <typename Read> uint32_t classify(const ObjectWords& w, uint64_t model, const Read& read) {
    if (w.kind != 1) return w.kind;
    if (w.variant != 9 && w.variant != 12) return 0;
    if (w.type_word != kAnimatedPuzzleType) return 0;
    if (!name_matches(model, 1, w.variant, read)) return 0;
    return kind_one_state_allows(read) ? w.variant : 0;
}
} // namespace

bool puzzle_model_name_matches(uint64_t model, uint32_t kind, uint32_t variant) {
    return name_matches(model, kind, variant);
}

uint32_t classify_puzzle_object(uint64_t object, uint64_t model) {
    ObjectWords w;
    return read_object(object, w) ? classify(w, model) : 0;
}

namespace {
// still_valid over words already read.
template <typename Read = EachRead>
[[gnu::always_inline]] inline bool valid_as(const PuzzleObjectRecord& r, const ObjectWords& w,
                                            const Read& read = each_read) {
    if (w.check_word != r.check_word || w.model != r.model) return false;
    if (!kinds_agree(w.kind, r.kind)) return false;
    if (r.kind == 1 && w.variant != r.variant) return false;
    if (!kinds_agree(classify(w, r.model, read), r.object_class)) return false;
    return name_matches(r.model, w.kind, w.variant, read);
}
} // namespace

bool PuzzleObjectRecord::still_valid() const {
    ObjectWords w;
    return read_object(object, w) && valid_as(*this, w);
}

PuzzleObjectRegistry::PuzzleObjectRegistry() {
    objects_.reserve(kMaxPuzzleObjects);
    slots_.reserve(3 * kMaxPuzzleObjects);
}

uint64_t PuzzleObjectRegistry::next_sequence() {
    if (++sequence_ == 0) ++sequence_;
    return sequence_;
}
uint64_t PuzzleObjectRegistry::next_capture_number() {
    if (++capture_number_ == 0) ++capture_number_;
    return capture_number_;
}

void PuzzleObjectRegistry::erase_capture(uint64_t slot) {
    const auto it = captures_.find(slot);
    if (it == captures_.end()) return;
    captures_by_palette_.erase({it->second.block.palette_address, slot});
    captures_.erase(it);
    capture_count_.store(captures_.size(), std::memory_order_relaxed);
}

void PuzzleObjectRegistry::erase_overlapping(uint64_t start, uint64_t length) {
    if (captures_by_palette_.empty()) return;
    const uint64_t end = start + length < start ? ~uint64_t{0} : start + length;
    const uint64_t reach = nvn::kPuzzlePaletteBytes - 1;
    auto it = captures_by_palette_.lower_bound({start > reach ? start - reach : 0, 0});
    while (it != captures_by_palette_.end() && it->first < end) {
        captures_.erase(it->second);
        it = captures_by_palette_.erase(it);
    }
    capture_count_.store(captures_.size(), std::memory_order_relaxed);
}

void PuzzleObjectRegistry::add_slot_owner(uint64_t slot, uint64_t object) {
    std::vector<uint64_t>& owners = slots_[slot];
    // A capture describes its slot's one owner; a shared slot has none.
    if (!owners.empty()) erase_capture(slot);
    owners.push_back(object);
}

const PuzzleObjectRecord* PuzzleObjectRegistry::sole_owner(uint64_t slot) const {
    const auto s = slots_.find(slot);
    if (s == slots_.end() || s->second.size() != 1) return nullptr;
    const auto o = objects_.find(s->second.front());
    return o == objects_.end() ? nullptr : &o->second;
}

bool PuzzleObjectRegistry::unregister_locked(uint64_t object) {
    const auto it = objects_.find(object);
    if (it == objects_.end()) return false;
    const PuzzleObjectRecord r = it->second;
    objects_.erase(it);
    if (r.counts_active()) active_.fetch_sub(1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint64_t slot = r.slot(i);
        erase_capture(slot);
        const auto s = slots_.find(slot);
        if (s == slots_.end()) continue;
        std::vector<uint64_t>& owners = s->second;
        owners.erase(std::remove(owners.begin(), owners.end(), object), owners.end());
        if (owners.empty()) slots_.erase(s);
    }
    return true;
}

// Drops an animated object while the game's flag says so; true when dropped.
bool PuzzleObjectRegistry::drop_if_flagged(const PuzzleObjectRecord& record) {
    if (!animated(record.object_class) || !game_flag_set()) return false;
    unregister_locked(record.object);
    return true;
}

void PuzzleObjectRegistry::register_locked(uint64_t object) {
    if (removed_.count(object)) return;
    ObjectWords w;
    if (!read_object(object, w) || w.model == 0) {
        unregister_locked(object);
        return;
    }
    const uint32_t object_class = classify(w, w.model);
    if (!(rigid(object_class) || animated(object_class)) ||
        (animated(object_class) && game_flag_set())) {
        unregister_locked(object);
        return;
    }
    const ModelLinks l = read_model_links(w.model);
    if (!puzzle_model_name_matches(w.model, w.kind, w.variant) || !l.sub_object ||
        !l.palette_header || !l.transform_object ||
        header_count(l.palette_header) != wanted_count(object_class)) {
        unregister_locked(object);
        return;
    }
    const PuzzleObjectRecord fresh{
        object,           w.check_word,       0,      w.model,   l.sub_object,
        l.palette_header, l.transform_object, w.kind, w.variant, object_class};
    if (const auto it = objects_.find(object); it != objects_.end()) {
        const PuzzleObjectRecord& old = it->second;
        if (old.check_word == fresh.check_word && old.model == fresh.model &&
            old.sub_object == fresh.sub_object && old.palette_header == fresh.palette_header &&
            old.transform_object == fresh.transform_object && kinds_agree(old.kind, w.kind) &&
            (old.kind != 1 || old.variant == w.variant) &&
            kinds_agree(old.object_class, object_class))
            return;
        unregister_locked(object);
    }
    if (objects_.size() >= kMaxPuzzleObjects) return;
    PuzzleObjectRecord& r = objects_.emplace(object, fresh).first->second;
    r.sequence = next_sequence();
    if (r.counts_active()) active_.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < 3; ++i) add_slot_owner(r.slot(i), object);
}

void PuzzleObjectRegistry::register_object(uint64_t object) {
    if (!object || !high_rate()) return;
    std::lock_guard<std::mutex> hold(mutex_);
    register_locked(object);
}

void PuzzleObjectRegistry::reregister_object(uint64_t object) {
    if (!object) return;
    std::lock_guard<std::mutex> hold(mutex_);
    unregister_locked(object);
    removed_.erase(object);
    if (high_rate()) register_locked(object);
}

void PuzzleObjectRegistry::unregister_object(uint64_t object) {
    if (!object) return;
    std::lock_guard<std::mutex> hold(mutex_);
    unregister_locked(object);
    removed_.insert(object);
}

void PuzzleObjectRegistry::palette_written(uint64_t sub_object, uint32_t slot_index,
                                           uint64_t palette_address, uint32_t count) {
    const bool fast = high_rate();
    // At 30 Hz with nothing stored there is nothing to erase or store.
    if (!fast && capture_count_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> hold(mutex_);
    erase_overlapping(palette_address, uint64_t{count} * 64);
    uint64_t header = 0;
    if (slot_index < 3 && sub_object && read(sub_object + 312, header) && header)
        erase_capture(header + 8 + 8 * uint64_t{slot_index});
    if (count != 15 || !palette_address || !fast || !header || slot_index >= 3 || game_flag_set())
        return;
    const uint64_t slot = header + 8 + 8 * uint64_t{slot_index};
    const PuzzleObjectRecord* owner = sole_owner(slot);
    if (!owner || owner->sub_object != sub_object || owner->palette_header != header ||
        !animated(owner->object_class) || !owner->still_valid())
        return;
    ObjectWords w;
    if (!read_object(owner->object, w) || !links_unchanged(*owner, w) ||
        header_count(header) != 15 || !puzzle_model_name_matches(owner->model, w.kind, w.variant))
        return;

    PaletteCapture capture{};
    PuzzleDrawRecord& r = capture.record;
    uint64_t slot_value = 0;
    if (!read(slot, slot_value) || !read_matrix(owner->transform_object, r.matrix)) return;
    fill_from(r, *owner, w, slot, slot_value, 0);

    const uint64_t base = palette_base();
    if (!nx::pace::pacing_short_frame(r.pacing_word) || !finite_matrix(r.matrix) || !base ||
        base > palette_address || palette_address - base != slot_value)
        return;
    erase_capture(slot);
    erase_overlapping(palette_address, nvn::kPuzzlePaletteBytes);
    if (!r.set || !r.sequence || !nvn::puzzle_kind_is(r, 9, 12) || r.slot != slot) return;
    capture.palette_address = palette_address;
    if (!guarded_instance_read(palette_address, capture.palette, sizeof capture.palette)) return;
    if (captures_.size() >= kMaxPaletteCaptures) {
        captures_.clear();
        captures_by_palette_.clear();
    }
    capture.capture_number = next_capture_number();
    captures_.emplace(slot, StoredCapture{capture, owner});
    captures_by_palette_.insert({palette_address, slot});
    capture_count_.store(captures_.size(), std::memory_order_relaxed);
}

namespace {

// The stored block into the thread's, 64 bytes a step in 16-byte moves: on
// these machines the compiler's string move of a 1,152-byte struct takes half
// as long again, when the thread's block is aligned. Out of line and on a
// line of its own, so that the loop lies alike in every build: inlined, its
// place in the capture moved the capture's time by a quarter from one build
// of the same code to the next.
[[gnu::noinline, gnu::aligned(64)]] void copy_block(PuzzlePaletteBlock& to,
                                                    const PuzzlePaletteBlock& from) {
    static_assert(sizeof(PuzzlePaletteBlock) % 64 == 0);
    const auto* s = reinterpret_cast<const __m128i*>(&from);
    auto* d = reinterpret_cast<__m128i*>(&to);
    for (size_t i = 0; i < sizeof(PuzzlePaletteBlock) / 16; i += 4) {
        const __m128i a = _mm_loadu_si128(s + i), b = _mm_loadu_si128(s + i + 1);
        const __m128i c = _mm_loadu_si128(s + i + 2), e = _mm_loadu_si128(s + i + 3);
        _mm_storeu_si128(d + i, a);
        _mm_storeu_si128(d + i + 1, b);
        _mm_storeu_si128(d + i + 2, c);
        _mm_storeu_si128(d + i + 3, e);
    }
}

bool size_and_count_known(uint64_t size, uint32_t count) {
    if (size == 960)
        return count == 25 || count == 64 || count == 79 || count == 273 || count == 298;
    if (size == 1280) return count == 393 || count == 1457;
    return false;
}

} // namespace

bool PuzzleObjectRegistry::capture_draw(uint64_t packet, uint64_t palette_address,
                                        PuzzleDrawRecord& record, PuzzlePaletteBlock& block) {
    if (!packet || !high_rate()) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    if (guarded_read_detail::guarded_copy_chosen())
        return capture_locked(InPlaceRead{}, packet, palette_address, record, block);
    return capture_locked(each_read, packet, palette_address, record, block);
}

template <typename Read>
bool PuzzleObjectRegistry::capture_locked(const Read& read, uint64_t packet,
                                          uint64_t palette_address, PuzzleDrawRecord& record,
                                          PuzzlePaletteBlock& block) {
    // The packet's fields, each into its word: the first and the last bound
    // its 48 bytes, so the reads fail exactly when one read of them would.
    uint64_t handler, slot, palette_size;
    uint32_t count;
    if (!read(packet, handler) || !read(packet + 16, count) || !read(packet + 32, slot) ||
        !read(packet + 40, palette_size) || handler != kPuzzleSkinningHandler ||
        !size_and_count_known(palette_size, count))
        return false;
    // A stored capture names its slot's one owner (every change of the
    // slot's owners erases it), which spares the slot table's lookup.
    const auto stored = captures_.find(slot);
    const PuzzleObjectRecord* owner =
        stored != captures_.end() ? stored->second.owner : sole_owner(slot);
    ObjectWords w;
    if (!owner || !read_object(read, owner->object, w) || !valid_as(*owner, w, read)) return false;
    const uint32_t c = owner->object_class;
    if (animated(c) && game_flag_set(read)) {
        unregister_locked(owner->object);
        return false;
    }
    if (c == 9 && !(palette_size == 960 && count == 25)) return false;
    if (c == 12 && !(palette_size == 960 && count != 25)) return false;
    if (rigid(c) && palette_size != 1280) return false;
    // The model's links, compared as they are read; a failed or different
    // one ends the capture alike.
    uint64_t sub_object, transform_object, header;
    if (w.check_word != owner->check_word || w.model != owner->model ||
        !read(owner->model + 1128, sub_object) || !read(owner->model + 1192, transform_object) ||
        sub_object != owner->sub_object || transform_object != owner->transform_object ||
        !read(sub_object + 312, header) || header != owner->palette_header)
        return false;
    // The slot table keys only its owners' header slots.
    const uint64_t slot_index = (slot - header - 8) / 8;
    if (slot_index > 2) return false;
    // The header's count, the slot's offset and its last word: the first and
    // the last of its 32 bytes, as one read of them all would.
    uint32_t matrices;
    uint64_t slot_value, last_slot;
    if (!read(header, matrices) || !read(header + 8 + 8 * slot_index, slot_value) ||
        !read(header + 24, last_slot) || matrices != wanted_count(c))
        return false;
    if (animated(c)) {
        uint64_t singleton = 0, word = 0, base = 0;
        if (!read(kEngineSingletonPointer, singleton) || !singleton ||
            !read(singleton + 25104, word) || !word || !read(word, base) || !base ||
            base + slot_value < base)
            return false;
        if (stored == captures_.end() || !palette_address) return false;
        const PaletteCapture& s = stored->second.block;
        const PuzzleDrawRecord& sr = s.record;
        if (s.palette_address != base + slot_value || sr.slot_value != slot_value ||
            sr.kind != w.kind || sr.variant != w.variant || sr.object != owner->object ||
            sr.check_word != owner->check_word || sr.sequence != owner->sequence ||
            sr.model != owner->model || sr.sub_object != owner->sub_object ||
            sr.palette_header != owner->palette_header ||
            sr.transform_object != owner->transform_object ||
            !pacing_window(nx::pace::pacing_word(), sr.pacing_word))
            return false;
        copy_block(block, s);
        block.record.palette_address = palette_address;
        return true;
    }
    if (!(w.kind == 2 || w.kind == 3 || w.kind == 9 || w.kind == 12)) return false;
    float matrix[16];
    if (!read_matrix(owner->transform_object, matrix) || !finite_matrix(matrix)) return false;
    fill_from(record, *owner, w, slot, slot_value, palette_address);
    std::memcpy(record.matrix, matrix, sizeof matrix);
    return true;
}

bool PuzzleObjectRegistry::record_current(const PuzzleDrawRecord& r) {
    if (!r.set || !r.sequence) return false;
    if (!(r.kind == 9 || (r.kind == 1 && (r.variant == 9 || r.variant == 12)))) return false;
    if (!high_rate()) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = objects_.find(r.object);
    if (it == objects_.end()) return false;
    const PuzzleObjectRecord& o = it->second;
    if (o.check_word != r.check_word || o.sequence != r.sequence || o.model != r.model ||
        o.sub_object != r.sub_object || o.palette_header != r.palette_header ||
        o.transform_object != r.transform_object || o.kind != r.kind ||
        (r.kind == 1 && o.variant != r.variant) || !o.counts_active() || !o.still_valid())
        return false;
    if (drop_if_flagged(o)) return false;
    if (!pacing_window(nx::pace::pacing_word(), r.pacing_word)) return false;
    if (r.slot != o.slot(0) && r.slot != o.slot(1) && r.slot != o.slot(2)) return false;
    const PuzzleObjectRecord* owner = sole_owner(r.slot);
    if (owner != &o || !o.still_valid()) return false;
    const ModelLinks l = read_model_links(o.model);
    return l.sub_object == o.sub_object && l.transform_object == o.transform_object &&
           l.palette_header == o.palette_header && header_count(o.palette_header) == 15;
}

bool PuzzleObjectRegistry::describe_rigid_draw(uint64_t object, uint32_t index,
                                               uint64_t matrix_address, PuzzleDrawRecord& out) {
    out = {};
    if (!active() || !matrix_address || index > 2 || !object) return false;
    if (!high_rate() || game_flag_set()) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    uint32_t flags = 0;
    uint64_t linked = 0, matrices = 0, sub_object = 0, header = 0;
    if (!read(object + 32, flags) || (flags & 1) || !read(object + 8, linked) || !linked ||
        !read(object + 440, matrices) || !matrices ||
        matrix_address != matrices + 64 * uint64_t{index} || !read(object + 448, sub_object) ||
        !sub_object || !read(sub_object + 312, header) || !header)
        return false;
    const uint64_t slot = header + 8 + 8 * uint64_t{index};
    const PuzzleObjectRecord* owner = sole_owner(slot);
    if (!owner || !owner->counts_active() || owner->sub_object != sub_object ||
        owner->palette_header != header || !owner->still_valid())
        return false;
    ObjectWords w;
    if (!read_object(owner->object, w) || !links_unchanged(*owner, w) || header_count(header) != 15)
        return false;
    // The drawn object must be one member, once, of the sub-object's group.
    uint64_t group = 0, members = 0;
    uint32_t count = 0;
    if (!read(sub_object + 56, group) || !group || !read(group + 8, count) || count < 1 ||
        count > 64 || !read(group + 16, members) || !members)
        return false;
    uint64_t member[64];
    if (!guarded_instance_read(members, member, 8 * uint64_t{count})) return false;
    if (std::count(member, member + count, object) != 1) return false;
    PuzzleDrawRecord r{};
    uint64_t slot_value = 0;
    if (!read(slot, slot_value) || !read_matrix(owner->transform_object, r.matrix)) return false;
    fill_from(r, *owner, w, slot, slot_value, 0);
    if (!nx::pace::pacing_short_frame(r.pacing_word) || !finite_matrix(r.matrix)) return false;
    out = r;
    return true;
}

PuzzleRegistryCheck PuzzleObjectRegistry::check() {
    std::lock_guard<std::mutex> hold(mutex_);
    PuzzleRegistryCheck c{objects_.size(),  slots_.size(), removed_.size(),
                          captures_.size(), active(),      true};
    uint32_t counted = 0;
    for (const auto& [object, r] : objects_) {
        counted += r.counts_active();
        for (uint32_t i = 0; i < 3; ++i) {
            const auto s = slots_.find(r.slot(i));
            if (s == slots_.end() || std::count(s->second.begin(), s->second.end(), object) != 1)
                c.consistent = false;
        }
    }
    for (const auto& [slot, owners] : slots_) {
        if (owners.empty()) c.consistent = false;
        for (uint64_t object : owners) {
            const auto o = objects_.find(object);
            if (o == objects_.end() || (o->second.slot(0) != slot && o->second.slot(1) != slot &&
                                        o->second.slot(2) != slot))
                c.consistent = false;
        }
    }
    for (const auto& [slot, stored] : captures_) {
        const PaletteCapture& capture = stored.block;
        const auto o = objects_.find(capture.record.object);
        if (o == objects_.end() || &o->second != stored.owner) c.consistent = false;
        const auto s = slots_.find(slot);
        if (s == slots_.end() || s->second.size() != 1 ||
            s->second.front() != capture.record.object ||
            !captures_by_palette_.count({capture.palette_address, slot}))
            c.consistent = false;
    }
    if (counted != c.active || captures_by_palette_.size() != captures_.size() ||
        objects_.size() > kMaxPuzzleObjects || captures_.size() > kMaxPaletteCaptures)
        c.consistent = false;
    return c;
}

void PuzzleObjectRegistry::reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    objects_.clear();
    slots_.clear();
    removed_.clear();
    captures_.clear();
    captures_by_palette_.clear();
    active_.store(0, std::memory_order_relaxed);
    capture_count_.store(0, std::memory_order_relaxed);
    sequence_ = 0;
    capture_number_ = 0;
}

PuzzleObjectRegistry& puzzle_object_registry() {
    // Never destroyed: guest threads run the hooks through the process's exit.
    static PuzzleObjectRegistry* registry = new PuzzleObjectRegistry;
    return *registry;
}

namespace {
// Made before the game starts, so no guest thread builds it.
[[maybe_unused]] PuzzleObjectRegistry& made_at_start = puzzle_object_registry();

// Only the set words are cleared: a capture that succeeds writes every byte
// of what it sets, and the readers hand out nothing for an unset one, so the
// 1,328 bytes are not zeroed twice a skinning packet.
void clear_capture(FrontEndThreadState& s) {
    s.puzzle_record.set = 0;
    s.puzzle_block.record.set = 0;
}
} // namespace

namespace {
// Out of line, so that the hook's answer at 30 Hz needs no stack frame. The
// registry asks the presentation flag itself.
[[gnu::noinline]] void register_object(uint64_t object) {
    puzzle_object_registry().register_object(object);
}
} // namespace

// On a line of its own, so that its answer at 30 Hz is fetched in one piece
// wherever the build puts it.
[[gnu::aligned(64)]] void puzzle_object_register(uint64_t object) {
    // The game registers its objects every update: at 30 Hz the call answers
    // before it reaches the registry.
    if (nx::pace::presentation_plainly_slow()) [[likely]]
        return;
    if (object) register_object(object);
}
void puzzle_object_reregister(uint64_t object) {
    puzzle_object_registry().reregister_object(object);
}
void puzzle_object_unregister(uint64_t object) {
    puzzle_object_registry().unregister_object(object);
}
void puzzle_object_palette(uint64_t sub_object, uint32_t slot_index, uint64_t palette_address,
                           uint32_t count) {
    puzzle_object_registry().palette_written(sub_object, slot_index, palette_address, count);
}

void capture_puzzle_object_draw(uint64_t packet, uint64_t palette_address) {
    FrontEndThreadState& s = front_end_thread_state();
    clear_capture(s);
    // Writes the capture only when every check passed.
    puzzle_object_registry().capture_draw(packet, palette_address, s.puzzle_record, s.puzzle_block);
}

void clear_puzzle_draw_capture() {
    if (FrontEndThreadState* s = host_thread_state().front_end) clear_capture(*s);
}

const PuzzleDrawRecord* read_puzzle_draw_record() {
    const FrontEndThreadState* s = host_thread_state().front_end;
    if (!s) return nullptr;
    if (s->puzzle_block.record.set) return &s->puzzle_block.record;
    return s->puzzle_record.set ? &s->puzzle_record : nullptr;
}

const PuzzlePaletteBlock* read_puzzle_draw_matrices() {
    const FrontEndThreadState* s = host_thread_state().front_end;
    return s && s->puzzle_block.record.set ? &s->puzzle_block : nullptr;
}

int puzzle_objects_active() {
    return puzzle_object_registry().active() != 0;
}

bool puzzle_record_current(const PuzzleDrawRecord& record) {
    return puzzle_object_registry().record_current(record);
}

int describe_puzzle_rigid_draw(uint64_t object, uint32_t matrix_index, uint64_t matrix_address,
                               PuzzleDrawRecord* out) {
    PuzzleDrawRecord r;
    const bool ok =
        puzzle_object_registry().describe_rigid_draw(object, matrix_index, matrix_address, r);
    if (out) *out = r;
    return ok;
}

} // namespace nx::fast
