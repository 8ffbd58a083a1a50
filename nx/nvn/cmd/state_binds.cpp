/*
 * Turns binds of state objects into commands that carry the decoded fields. Each bind goes through
 * decoded(), which uses the object's own bytes as the key into a per-thread table and asks the
 * driver's getters when no entry matches or the mode calls for a fresh decode. kShapes ties
 * together the key size, record size and command of a member, so the decoders, the cache and the
 * bind functions must agree with it. The tables belong to one thread each, while the counters and
 * diagnostic sets are shared between threads.
 */
#include "nx/nvn/cmd/state_binds.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/graphics_memory.h"
#include "nx/nvn/entry/graphics_thread_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/driver_getters.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace nx::nvn {

namespace {

using ull = unsigned long long;

// Getter kinds of the state objects.
enum Kind : uint32_t {
    // These values are handed unchanged to call_state_object_getter, so both sides must agree on
    // them and renumbering is not a local change.
    kAttribFormat = 0,
    kAttribStream = 1,
    kStreamStride = 2,
    kStreamDivisor = 3,
    kBlendTarget = 4,
    kBlendFunc = 5,
    kBlendEquation = 6,
    kColorBlendEnable = 7,
    kColorLogicOp = 8,
    kColorAlphaTest = 9,
    kChannelMask = 10,
    kDepthTest = 11,
    kDepthWrite = 12,
    kDepthFunc = 13,
    kStencilTest = 14,
    kStencilFunc = 15,
    kStencilOp = 16,
    kCullFace = 17,
    kFrontFace = 18,
    kPolygonMode = 19,
    kPolygonOffsetEnables = 20,
    kAlphaToCoverage = 21,
};

// What each member keys on and decodes to.
struct MemberShape {
    const char* word; // in the diagnostic lines; null: no set kept
    uint32_t key_bytes;
    uint32_t record_bytes;
    CmdOp op;
};
// Indexed by the StateMember value, so the rows must keep that enumeration's order. The two array
// members give their largest size here; a bind of fewer elements uses only the front of key and
// record.
constexpr MemberShape kShapes[kStateMembers] = {
    {"attrib", kMaxStateArrayElements * 4, kMaxStateArrayElements * 12,
     CmdOp::BindVertexAttribState},
    {nullptr, kMaxStateArrayElements * 8, kMaxStateArrayElements * 8, CmdOp::BindVertexStreamState},
    {"blend", 8, sizeof(BlendRecord), CmdOp::BindBlendState},
    {"color", 4, sizeof(ColorStateRecord), CmdOp::BindColorState},
    {nullptr, 4, sizeof(ChannelMaskRecord), CmdOp::BindChannelMaskState},
    {"depth", 8, sizeof(DepthStencilRecord), CmdOp::BindDepthStencilState},
    {"polygon", 4, sizeof(PolygonRecord), CmdOp::BindPolygonState},
    {"multisample", 24, 4, CmdOp::BindMultisampleState},
};
// Size of the stack buffers in bind_array and bind_object. decode() zeroes a full record_bytes
// there, so no member's record may be larger than this.
constexpr uint32_t kMaxRecordBytes = kMaxStateArrayElements * 12;

// One slot: valid byte, key length, key, record; laid out per member.
constexpr size_t slot_bytes(const MemberShape& s) {
    // The 8 leading bytes hold the valid byte and, at offset 4, the key length. The sum is rounded
    // up to a multiple of 8 so that the next slot stays aligned: for multisample, 8 + 24 + 4 = 36
    // becomes 40.
    return (8 + s.key_bytes + s.record_bytes + 7) & ~size_t{7};
}
struct SlotView {
    uint8_t* valid;
    uint32_t* key_length;
    uint8_t* key;
    uint8_t* record;
};
SlotView slot_at(uint8_t* table, const MemberShape& s, uint32_t index) {
    uint8_t* p = table + slot_bytes(s) * index;
    return {p, reinterpret_cast<uint32_t*>(p + 4), p + 8, p + 8 + s.key_bytes};
}

struct Counters {
    std::atomic<uint64_t> hits{0}, misses{0}, verified{0}, mismatches{0};
    std::atomic<uint64_t> member_verified[kStateMembers]{};
    std::atomic<uint64_t> member_mismatches[kStateMembers]{};
    std::atomic<uint64_t> attrib_binds{0};
};
Counters& counters() {
    static Counters* const c = new Counters;
    return *c;
}

// The diagnostic sets, one per member, each behind its own mutex.
struct DiagnosticSet {
    std::mutex mutex;
    std::set<std::string> records;
};
DiagnosticSet& diagnostic_set(StateMember m) {
    static DiagnosticSet* const sets = new DiagnosticSet[kStateMembers];
    return sets[static_cast<uint32_t>(m)];
}

// switch NX_NVN_STATES [off]: Present: logs every distinct decoded state-object record and sampler
// state.
bool diagnostics_on(StateMember m) {
    // Read once per member.
    static std::atomic<int8_t> read[kStateMembers]{};
    const uint32_t i = static_cast<uint32_t>(m);
    // 0 means not read yet, 1 on and 2 off. Relaxed order is enough, as the value guards no other
    // data.
    int8_t v = read[i].load(std::memory_order_relaxed);
    if (v == 0) {
        v = nx::env::present("NX_NVN_STATES") ? 1 : 2;
        read[i].store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

// The record's raw bytes are the set's key, so a decoder must leave no byte undefined. Only the
// first 200 distinct records of a member are logged; later ones still enter the set.
void note_distinct(StateMember m, const uint8_t* record, size_t bytes) {
    DiagnosticSet& set = diagnostic_set(m);
    bool log = false;
    {
        std::lock_guard<std::mutex> lock(set.mutex);
        const bool fresh = set.records.emplace(reinterpret_cast<const char*>(record), bytes).second;
        log = fresh && set.records.size() <= 200;
    }
    if (!log) return;
    std::string words;
    for (size_t k = 0; k + 4 <= bytes; k += 4) {
        uint32_t w;
        std::memcpy(&w, record + k, 4);
        char text[16];
        std::snprintf(text, sizeof(text), " %x", w);
        words += text;
    }
    render_log("nvn state %s:%s", kShapes[static_cast<uint32_t>(m)].word, words.c_str());
}

// ---- Decoding through the driver's getters ----------------------------------

uint64_t get(CPU& cpu, uint32_t kind, std::initializer_list<uint64_t> args) {
    return call_state_object_getter(cpu, kind, args);
}

uint32_t u32_at(const uint8_t* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

// Memory for getters that return values through pointers: the getter is given address, and the
// decoder reads the result through page. address is set only in the constructor and is used again
// after clear(), so the decoders depend on driver_scratch giving the same memory each time.
struct Scratch {
    uint8_t local[16];
    uint8_t* page;
    uint64_t address;
    Scratch(CPU& cpu) : page(driver_scratch(cpu, sizeof(local), local)) {
        address = reinterpret_cast<uint64_t>(page);
    }
    void clear(CPU& cpu) { page = driver_scratch(cpu, sizeof(local), local); }
};

// Each 4-byte element becomes three words: format, offset and stream. Element 2 is read at array +
// 8 and written at out + 24.
void decode_attribs(CPU& cpu, uint64_t array, uint32_t count, uint8_t* out) {
    Scratch s(cpu);
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t state = array + 4 * k;
        s.clear(cpu);
        get(cpu, kAttribFormat, {state, s.address, s.address + 8});
        const uint32_t format = u32_at(s.page, 0);
        const uint32_t offset = u32_at(s.page, 8); // the low half of the u64
        const uint32_t stream = static_cast<uint32_t>(get(cpu, kAttribStream, {state}));
        const uint32_t words[3] = {format, offset, stream};
        std::memcpy(out + 12 * k, words, 12);
    }
}

void decode_streams(CPU& cpu, uint64_t array, uint32_t count, uint8_t* out) {
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t state = array + 8 * k;
        const uint32_t words[2] = {static_cast<uint32_t>(get(cpu, kStreamStride, {state})),
                                   static_cast<uint32_t>(get(cpu, kStreamDivisor, {state}))};
        std::memcpy(out + 8 * k, words, 8);
    }
}

// The first getter writes four factors at a to a + 12, and the second reuses the first two places
// for the equations, so the factors must be copied out before it is called.
void decode_blend(CPU& cpu, uint64_t state, uint8_t* out) {
    BlendRecord r{};
    r.target = static_cast<uint32_t>(get(cpu, kBlendTarget, {state}));
    Scratch s(cpu);
    const uint64_t a = s.address;
    get(cpu, kBlendFunc, {state, a, a + 4, a + 8, a + 12});
    r.src_color = u32_at(s.page, 0);
    r.dst_color = u32_at(s.page, 4);
    r.src_alpha = u32_at(s.page, 8);
    r.dst_alpha = u32_at(s.page, 12);
    s.clear(cpu);
    get(cpu, kBlendEquation, {state, a, a + 4});
    r.color_equation = u32_at(s.page, 0);
    r.alpha_equation = u32_at(s.page, 4);
    std::memcpy(out, &r, sizeof(r));
}

void decode_color(CPU& cpu, uint64_t state, uint8_t* out) {
    ColorStateRecord r{};
    for (uint32_t t = 0; t < 8; ++t)
        r.blend_enable[t] = get(cpu, kColorBlendEnable, {state, t}) & 1;
    r.alpha_test = static_cast<uint32_t>(get(cpu, kColorAlphaTest, {state}));
    r.logic_op = static_cast<uint32_t>(get(cpu, kColorLogicOp, {state}));
    std::memcpy(out, &r, sizeof(r));
}

void decode_channel_mask(CPU& cpu, uint64_t state, uint8_t* out) {
    ChannelMaskRecord r{};
    Scratch s(cpu);
    const uint64_t a = s.address;
    // Each target gets a four-bit mask, with bit c set when the first byte of output c is not
    // zero. Outputs 0 and 3 set give 1 | 8 = 9.
    for (uint32_t t = 0; t < 8; ++t) {
        s.clear(cpu);
        get(cpu, kChannelMask, {state, t, a, a + 4, a + 8, a + 12});
        for (uint32_t c = 0; c < 4; ++c)
            if (s.page[4 * c]) r.mask[t] |= static_cast<uint8_t>(1u << c);
    }
    std::memcpy(out, &r, sizeof(r));
}

void decode_depth_stencil(CPU& cpu, uint64_t state, uint8_t* out) {
    DepthStencilRecord r{};
    r.depth_test = get(cpu, kDepthTest, {state}) & 1;
    r.depth_write = get(cpu, kDepthWrite, {state}) & 1;
    r.depth_func = static_cast<uint32_t>(get(cpu, kDepthFunc, {state}));
    r.stencil_test = get(cpu, kStencilTest, {state}) & 1;
    Scratch s(cpu);
    const uint64_t a = s.address;
    // The getters take the faces as 1 and 2 while the record's arrays start at 0, so face 1 fills
    // index 0.
    for (uint32_t face = 1; face <= 2; ++face) {
        const uint32_t f = face - 1;
        r.stencil_func[f] = static_cast<uint32_t>(get(cpu, kStencilFunc, {state, face}));
        s.clear(cpu);
        get(cpu, kStencilOp, {state, face, a, a + 4, a + 8});
        r.fail_op[f] = u32_at(s.page, 0);
        r.depth_fail_op[f] = u32_at(s.page, 4);
        r.pass_op[f] = u32_at(s.page, 8);
    }
    std::memcpy(out, &r, sizeof(r));
}

void decode_polygon(CPU& cpu, uint64_t state, uint8_t* out) {
    const PolygonRecord r{static_cast<uint32_t>(get(cpu, kCullFace, {state})),
                          static_cast<uint32_t>(get(cpu, kFrontFace, {state})),
                          static_cast<uint32_t>(get(cpu, kPolygonMode, {state})),
                          static_cast<uint32_t>(get(cpu, kPolygonOffsetEnables, {state}))};
    std::memcpy(out, &r, sizeof(r));
}

void decode_multisample(CPU& cpu, uint64_t state, uint8_t* out) {
    const uint32_t enable = get(cpu, kAlphaToCoverage, {state}) != 0 ? 1 : 0;
    std::memcpy(out, &enable, 4);
}

// Decodes the member's object (count elements for the arrays) into `out`,
// which holds the member's whole record size, zero beyond what is decoded.
void decode(CPU& cpu, StateMember m, uint64_t object, uint32_t count, uint8_t* out) {
    // decoded() stores and compares the full record_bytes, so the tail behind a short array needs
    // fixed content, or equal objects would count as mismatches.
    std::memset(out, 0, kShapes[static_cast<uint32_t>(m)].record_bytes);
    switch (m) {
    case StateMember::attrib:
        return decode_attribs(cpu, object, count, out);
    case StateMember::stream:
        return decode_streams(cpu, object, count, out);
    case StateMember::blend:
        return decode_blend(cpu, object, out);
    case StateMember::color:
        return decode_color(cpu, object, out);
    case StateMember::mask:
        return decode_channel_mask(cpu, object, out);
    case StateMember::depth:
        return decode_depth_stencil(cpu, object, out);
    case StateMember::polygon:
        return decode_polygon(cpu, object, out);
    case StateMember::multisample:
        return decode_multisample(cpu, object, out);
    }
}

// The table is made on a thread's first cached bind of the member and kept in that thread's state,
// so lookups need no lock.
uint8_t* cache_table(StateMember m) {
    GraphicsThreadState& t = graphics_thread_state();
    void*& table = t.state_caches[static_cast<uint32_t>(m)];
    if (!table) // zero-filled: every slot empty
        table = graphics_allocate(slot_bytes(kShapes[static_cast<uint32_t>(m)]) * kStateCacheSlots);
    return static_cast<uint8_t*>(table);
}

// The decoded record of the bound object, through the cache in modes 1 and 2.
void decoded(CPU& cpu, StateMember m, uint64_t object, uint32_t count, uint32_t key_length,
             uint8_t* out) {
    const MemberShape& shape = kShapes[static_cast<uint32_t>(m)];
    const int mode = state_cache_mode();
    // A null object gives an all-zero record and skips the table, as there are no bytes to use as
    // a key.
    if (mode == 0 || !object) {
        if (object)
            decode(cpu, m, object, count, out);
        else
            std::memset(out, 0, shape.record_bytes);
        return;
    }
    const auto* key = reinterpret_cast<const uint8_t*>(object);
    // The key is the object's memory read in place, so an object whose key bytes changed since its
    // last bind gets another key and needs no invalidation. This holds only while the getters'
    // results depend on those bytes alone.
    const SlotView slot = slot_at(cache_table(m), shape, state_cache_slot(key, key_length));
    Counters& n = counters();
    // The valid byte tells an empty slot from a stored array of zero elements, whose key length is
    // also 0. Comparing the whole key keeps apart objects that share a slot.
    const bool hit = *slot.valid && *slot.key_length == key_length &&
                     std::memcmp(slot.key, key, key_length) == 0;
    // Mode 2 goes past this and decodes again, counting its hits as verified, so hits stays 0 in
    // that mode.
    if (hit && mode == 1) {
        n.hits.fetch_add(1, std::memory_order_relaxed);
        std::memcpy(out, slot.record, shape.record_bytes);
        return;
    }
    decode(cpu, m, object, count, out);
    // The fresh decode is already in out, so a differing record affects only the counters before
    // it is replaced.
    if (hit) {
        const uint32_t i = static_cast<uint32_t>(m);
        n.verified.fetch_add(1, std::memory_order_relaxed);
        n.member_verified[i].fetch_add(1, std::memory_order_relaxed);
        if (std::memcmp(slot.record, out, shape.record_bytes) != 0) {
            n.mismatches.fetch_add(1, std::memory_order_relaxed);
            n.member_mismatches[i].fetch_add(1, std::memory_order_relaxed);
            std::memcpy(slot.record, out, shape.record_bytes);
        }
        return;
    }
    // A key has one possible slot, so a miss replaces whatever was there. Bytes left behind by a
    // longer key do no harm, because key_length limits the comparison.
    n.misses.fetch_add(1, std::memory_order_relaxed);
    *slot.valid = 1;
    *slot.key_length = key_length;
    std::memcpy(slot.key, key, key_length);
    std::memcpy(slot.record, out, shape.record_bytes);
}

// Only the low 32 bits count, so 0x100000003 gives 3. The limit keeps key and record within their
// slot and the record within the stack buffer.
uint32_t clamp_count(uint64_t x1) {
    const auto count = static_cast<uint32_t>(x1);
    return count > kMaxStateArrayElements ? kMaxStateArrayElements : count;
}

void report_attrib_binds() {
    Counters& n = counters();
    // fetch_add gives each call its own number, so one thread alone reports at a multiple of
    // 262144 attribute binds.
    const uint64_t calls = n.attrib_binds.fetch_add(1, std::memory_order_relaxed) + 1;
    if (calls % 262144 != 0) return;
    ull pair[kStateMembers][2];
    for (uint32_t m = 0; m < kStateMembers; ++m) {
        pair[m][0] = n.member_mismatches[m].load(std::memory_order_relaxed);
        pair[m][1] = n.member_verified[m].load(std::memory_order_relaxed);
    }
    render_log("bridge84 mode %d: %llu hits %llu misses; %llu verified, %llu mismatches; by type "
               "(attrib stream blend color mask depth polygon multisample) %llu/%llu %llu/%llu "
               "%llu/%llu %llu/%llu %llu/%llu %llu/%llu %llu/%llu %llu/%llu",
               state_cache_mode(), ull(n.hits.load()), ull(n.misses.load()), ull(n.verified.load()),
               ull(n.mismatches.load()), pair[0][0], pair[0][1], pair[1][0], pair[1][1], pair[2][0],
               pair[2][1], pair[3][0], pair[3][1], pair[4][0], pair[4][1], pair[5][0], pair[5][1],
               pair[6][0], pair[6][1], pair[7][0], pair[7][1]);
}

// element_bytes sets the key length and record_element the payload length: three attributes give a
// 12-byte key and a 36-byte payload. A null array is still recorded, with its count and zeroed
// elements.
void bind_array(CPU& cpu, StateMember m, uint32_t element_bytes, uint32_t record_element) {
    const uint32_t count = clamp_count(cpu.x[1]);
    const uint64_t array = cpu.x[2];
    alignas(8) uint8_t record[kMaxRecordBytes];
    decoded(cpu, m, array, count, count * element_bytes, record);
    if (array && m == StateMember::attrib && diagnostics_on(m))
        for (uint32_t k = 0; k < count; ++k) note_distinct(m, record + 12 * k, 12);
    if (m == StateMember::attrib) report_attrib_binds();
    Cmd c{};
    c.op = static_cast<uint8_t>(kShapes[static_cast<uint32_t>(m)].op);
    c.n = count;
    record_command(cpu.x[0], c, record, count * record_element);
}

void bind_object(CPU& cpu, StateMember m) {
    const MemberShape& shape = kShapes[static_cast<uint32_t>(m)];
    const uint64_t object = cpu.x[1];
    alignas(8) uint8_t record[kMaxRecordBytes];
    decoded(cpu, m, object, 1, shape.key_bytes, record);
    if (object && shape.word && diagnostics_on(m)) note_distinct(m, record, shape.record_bytes);
    Cmd c{};
    c.op = static_cast<uint8_t>(shape.op);
    // The four-byte record is copied into the command itself, so this member is recorded without a
    // payload.
    if (m == StateMember::multisample) {
        std::memcpy(&c.n, record, 4);
        record_command(cpu.x[0], c, nullptr, 0);
        return;
    }
    record_command(cpu.x[0], c, record, shape.record_bytes);
}

} // namespace

// Only the first character decides: "01" switches the cache off like "0", "25" selects checking
// like "2", and "on" gives 1, as does an unset variable.
int parse_state_cache_mode(const char* value) {
    if (!value) return 1;
    if (value[0] == '0') return 0;
    if (value[0] == '2') return 2;
    return 1;
}

// switch VORELIN_PARALLEL84 [1]: Mode of the per-thread cache of decoded state objects: 0... off,
// 2... every hit checked against a fresh decode (differences counted), else on.
int state_cache_mode() {
    static const int mode = [] {
        const auto v = nx::env::value("VORELIN_PARALLEL84");
        return parse_state_cache_mode(v ? v->c_str() : nullptr);
    }();
    return mode;
}

// Starts from the length, then mixes whole 8-byte words, then the remaining bytes singly: 12 bytes
// are one word and four bytes. A collision costs only extra decodes, as decoded() compares the
// full key.
uint32_t state_cache_slot(const uint8_t* key, size_t length) {
    uint64_t h = static_cast<uint64_t>(length) ^ 0x9e3779b97f4a7c15ull;
    size_t k = 0;
    for (; k + 8 <= length; k += 8) {
        uint64_t w;
        std::memcpy(&w, key + k, 8);
        h ^= w;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    }
    for (; k < length; ++k) h = (h ^ key[k]) * 0x100000001b3ull;
    // The mask can reach every slot only while kStateCacheSlots is a power of two; the shift first
    // folds higher bits into the low ones that the mask keeps.
    return static_cast<uint32_t>(((h >> 29) ^ h) & (kStateCacheSlots - 1));
}

// The counters are loaded one after another, so while other threads bind, the totals need not add
// up exactly.
StateCacheStatistics state_cache_statistics() {
    Counters& n = counters();
    StateCacheStatistics s{
        n.hits.load(), n.misses.load(), n.verified.load(), n.mismatches.load(), {}, {}};
    for (uint32_t m = 0; m < kStateMembers; ++m) {
        s.member_verified[m] = n.member_verified[m].load();
        s.member_mismatches[m] = n.member_mismatches[m].load();
    }
    return s;
}

void CommandBufferBindVertexAttribState(CPU& cpu) {
    // 4 and 12 repeat the per-element sizes in kShapes and the strides in decode_attribs; these
    // must change together.
    bind_array(cpu, StateMember::attrib, 4, 12);
}
void CommandBufferBindVertexStreamState(CPU& cpu) {
    bind_array(cpu, StateMember::stream, 8, 8);
}
void CommandBufferBindBlendState(CPU& cpu) {
    bind_object(cpu, StateMember::blend);
}
void CommandBufferBindColorState(CPU& cpu) {
    bind_object(cpu, StateMember::color);
}
void CommandBufferBindChannelMaskState(CPU& cpu) {
    bind_object(cpu, StateMember::mask);
}
void CommandBufferBindDepthStencilState(CPU& cpu) {
    bind_object(cpu, StateMember::depth);
}
void CommandBufferBindPolygonState(CPU& cpu) {
    bind_object(cpu, StateMember::polygon);
}
void CommandBufferBindMultisampleState(CPU& cpu) {
    bind_object(cpu, StateMember::multisample);
}

} // namespace nx::nvn
