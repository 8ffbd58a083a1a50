/*
 * Decides, for a draw's vertex-c3 read, whether the bound model matrix is used as it is or
 * replaced by a smoothed one. The quick way in is inactive_c3_shortcut: when the matrix is exactly
 * affine and the replay stamps show no smoothing at work, it hands back the pointer it was given;
 * otherwise it goes on to smooth_rigid_instance_transform. That path hashes the mesh into a
 * geometry key, checks the shader, tries the chain follower, then gives the matrix an identity
 * that lasts across frames and updates the motion history kept under it. Getting the caller's own
 * pointer back means unchanged. The tables, caches and counters are plain globals without locks,
 * so they rely on a single replay thread.
 */
#include "nx/fast/rigid_smoothing.h"

#include "nx/core/bytes_equal.h"
#include "nx/core/env_switch.h"
#include "nx/core/os.h"
#include "nx/fast/chain_memo.h"
#include "nx/fast/near_affine.h"
#include "nx/fast/rigid_lookups.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/skin/shadow_ranges.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

namespace nx::fast {

namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;
// Geometry keys start from this seed and whole-mesh digests from kFnvOffset, so the two hashes of
// the same bytes differ. The geometry keys listed in the chain rows hold only for this seed.
constexpr uint64_t kGeometrySeed = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
// Only this many leading vertex bytes enter a geometry key, so meshes that share them and the
// stride share a key. Chain meshes are therefore confirmed by a digest of the whole buffer as
// well.
constexpr size_t kKeyBytes = 64;
constexpr uint64_t kLineEvery = 100000;

int shortcut_mode() {
    // switch VORELIN_INACTIVE_C3 [off]: Exactly "1": rigid instance smoothing is skipped for
    // draws it provably cannot change, with a count line in the render log; exactly "2": the
    // skipped draws are also run through it, and a difference ends the process.
    static const int mode = [] {
        const auto v = env::value("VORELIN_INACTIVE_C3");
        if (v && *v == "1") return 1;
        if (v && *v == "2") return 2;
        return 0;
    }();
    return mode;
}

bool parallel98() {
    // switch VORELIN_PARALLEL98 [on]: Unless it begins with "0", rigid instance smoothing
    // memoises geometry keys and trusts its per-frame identity cache.
    static const bool on = env::on_unless_leading_zero("VORELIN_PARALLEL98");
    return on;
}

InactiveC3Counters g_counters{};
// The request count of the next count line: a compare per request, where a
// remainder would be a division on every vertex-c3 read.
uint64_t g_next_line = 1;
// The smoothing state once built (replay thread only): the shortcut asks
// whether it is active without the guarded first use.
RigidSmoothing* g_smoothing = nullptr;
RigidFullPathForTesting g_full_path = nullptr;
// The shortcut's mode once read; -1 before. The switch is read out of line,
// so that the shortcut's own frame stays small.
int g_mode = -1;

// Both the shortcut's fallback and the mode 2 comparison get the full path from here, so a test's
// replacement is seen by both.
RigidFullPathForTesting full_path() {
    return g_full_path ? g_full_path : &smooth_rigid_instance_transform;
}

using rigid::replay_stamps;

// --- recognised data -------------------------------------------------------

struct GameTables {
    std::vector<std::string> rigid_keys; // sorted
    std::vector<ChainMeshRow> chain_rows;
    std::vector<std::string> trace_keys; // the shaders whose smoothing the trace records
};

// The tables are built in static storage by placement new, so no destructor runs at exit and a
// replay thread that is still working then finds them intact.
GameTables& tables() {
    alignas(GameTables) static unsigned char storage[sizeof(GameTables)];
    static GameTables* const t = [] {
        auto* made = ::new (storage) GameTables;
        // These must stay in ascending order, because rigid_shader_key_known searches them by
        // halves; an entry out of place could be missed.
        made->rigid_keys = {"0120bfdcf516a05a", "013969070b320df9", "0265968a4b93ec2a",
                            "5abe931033fb4344", "e16573779a2ed545", "fe25d256fef4ec47",
                            "ff549219fb84291b", "fff0dbbc3771a58b"};
        made->chain_rows = {{0x5d85a105c9d1820full, 279936, 0x3cdb7d4d416eaafdull},
                            {0x74b7033ab5e79527ull, 77760, 0xf2eae36d4d0c8e84ull},
                            {0xb423bd2d0d6de2e9ull, 508032, 0xa3e926e6753d7572ull},
                            {0xdde09f70b0bd2816ull, 279936, 0x9b9d3bc7c7ee5b5cull}};
        made->trace_keys = {"e16573779a2ed545", "5abe931033fb4344"};
        return made;
    }();
    return *t;
}

// Vertex-buffer pointers already checked against one chain mesh row.
struct ChainMeshMemo {
    std::vector<std::pair<const void*, bool>> checked;
};
// Memo i belongs to chain row i. Rows are only ever appended, so growing the list here keeps
// earlier memos with their rows. Growth can move the elements, so a reference into the list should
// not be held over a later call.
std::vector<ChainMeshMemo>& chain_memos() {
    alignas(std::vector<ChainMeshMemo>) static unsigned char
        storage[sizeof(std::vector<ChainMeshMemo>)];
    static auto* const m = ::new (storage) std::vector<ChainMeshMemo>;
    if (m->size() < tables().chain_rows.size()) m->resize(tables().chain_rows.size());
    return *m;
}

const std::string& trace_path();
bool trace_key_listed(const std::string& key);

bool rigid_shader(const nx::nvn::ShaderRecord* shader) {
    return rigid::shader_flags(shader).known;
}

// --- the rigid motion trace ------------------------------------------------

// Meshes drawn so often that their records would crowd out the rest.
constexpr uint64_t kUntracedGeometry[2] = {0xdd998f7e9c594a11ull, 0x6e047bf4182d1f95ull};
// At 184 bytes a record, 2,000,000 records keep the trace file to 368,000,000 bytes.
constexpr uint64_t kTraceRecordCap = 2000000;

struct TraceTriple {
    uint64_t kind, geometry, identity;
    friend bool operator==(const TraceTriple&, const TraceTriple&) = default;
};
// Kind and identity are multiplied by large odd constants before the mix, so that small
// consecutive values spread over the high bits instead of cancelling each other in the XOR.
struct TraceTripleHash {
    size_t operator()(const TraceTriple& t) const noexcept {
        return static_cast<size_t>((t.kind * 0x9e3779b97f4a7c15ull) ^ t.geometry ^
                                   (t.identity * 0x06e8feb86659fd93ull));
    }
};

// Replay thread only; kept for the life of the process, like the smoothing
// state the replay may still use while the process ends.
struct RigidTrace {
    bool opened = false;
    std::FILE* file = nullptr;
    uint64_t written = 0;
    uint64_t cap = kTraceRecordCap;
    std::unordered_map<TraceTriple, uint64_t, TraceTripleHash> last_frame;
};
RigidTrace& rigid_trace() {
    alignas(RigidTrace) static unsigned char storage[sizeof(RigidTrace)];
    static RigidTrace* const t = ::new (storage) RigidTrace;
    return *t;
}

const std::string& trace_path() {
    // switch VORELIN_TRACE_RIGID_MOTION [off]: the path of a binary trace file of rigid motion
    // smoothing: one 184-byte "RMOTION1" record per kind, mesh and identity a frame for the
    // traced shaders, at most 2,000,000; read once.
    static const std::string path = env::value("VORELIN_TRACE_RIGID_MOTION").value_or("");
    return path;
}

bool trace_key_listed(const std::string& key) {
    const auto& keys = tables().trace_keys;
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The open is tried once, at the first record that gets this far. A failure is remembered through
// the null file, so later records are dropped without another attempt or log line.
std::FILE* trace_file() {
    RigidTrace& t = rigid_trace();
    if (!t.opened) {
        t.opened = true;
        t.file = std::fopen(trace_path().c_str(), "wb");
        if (!t.file)
            nx::nvn::render_log("Rigid motion trace: cannot open \"%s\"; tracing off",
                                trace_path().c_str());
    }
    return t.file;
}

// Writes the low byte first whatever the host's order: 0x0102 becomes 02 01 followed by six zero
// bytes.
void put64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// --- chain geometry dumps --------------------------------------------------

bool dump_switch() {
    // switch VORELIN_DUMP_CHAIN_GEOMETRY [off]: Present (any value): the first time a chain
    // mesh's geometry key is computed, its vertex bytes go to "logs/chain-geometry-KEY.bin" and
    // vertex buffer 1's to "logs/chain-uv-KEY.bin", and the render log gets their sizes and
    // strides and the draw's vertex attributes. Read once.
    static const bool on = env::present("VORELIN_DUMP_CHAIN_GEOMETRY");
    return on;
}

// The chain keys dumped so far; kept for the life of the process like the
// rest of the replay's state.
std::vector<uint64_t>& dumped_chain_keys() {
    alignas(std::vector<uint64_t>) static unsigned char storage[sizeof(std::vector<uint64_t>)];
    static auto* const keys = ::new (storage) std::vector<uint64_t>;
    return *keys;
}

// Reads as 0 when fewer than four bytes remain at the offset, so short replay state gives zeros in
// the log instead of a read past the end.
uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

void write_dump(const char* kind, uint64_t key, const void* bytes, uint64_t length) {
    const std::string folder = nx::os::data_root() + "/logs";
    nx::os::create_directories(folder);
    char name[64];
    std::snprintf(name, sizeof name, "/chain-%s-%llx.bin", kind,
                  static_cast<unsigned long long>(key));
    const std::string path = folder + name;
    std::FILE* file = nx::os::open_file_utf8(path, "wb");
    bool written = file != nullptr;
    if (file) {
        written = length == 0 || std::fwrite(bytes, 1, length, file) == length;
        // The close comes first in the condition so that it happens even after a short write. Its
        // result counts because buffered bytes may reach the disk only then.
        written = std::fclose(file) == 0 && written;
    }
    if (!written) nx::nvn::render_log("Chain geometry dump: cannot write \"%s\"", path.c_str());
}

// --- geometry keys ---------------------------------------------------------

struct GeometrySlot {
    const void* pointer;
    uint32_t length;
    uint32_t stride;
    uint8_t bytes[kKeyBytes];
    uint64_t key;
};
// One entry per index, replaced on a collision. The bytes are kept beside the key so that a hit
// can be checked against what the buffer holds now.
GeometrySlot g_geometry[256];

// The stride goes in last, with a multiply of its own, so the same bytes read at another stride
// give another key. With n at 0 the bytes are not touched and the key depends on the stride alone.
uint64_t hash_geometry(const uint8_t* bytes, size_t n, uint32_t stride) {
    uint64_t h = kGeometrySeed;
    for (size_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= kFnvPrime;
    }
    h ^= uint64_t{stride};
    return h * kFnvPrime;
}

uint64_t fnv1a(const uint8_t* bytes, uint64_t n) {
    uint64_t h = kFnvOffset;
    for (uint64_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= kFnvPrime;
    }
    return h;
}

// --- the tracker's per-frame cache -----------------------------------------

uint64_t matrix_word(const ModelTransform& m, int k) {
    uint64_t w;
    std::memcpy(&w, reinterpret_cast<const uint8_t*>(&m) + 8 * k, 8);
    return w;
}

// All 64 matrix bytes take part, so instances of one mesh that differ in a single element usually
// start at different slots. The final mask works only while kRigidCacheSlots is a power of two.
uint32_t cache_index(uint64_t key, const ModelTransform& m) {
    constexpr uint64_t kMul = 0xbf58476d1ce4e5b9ull;
    uint64_t h = (key * 0x9e3779b97f4a7c15ull ^ matrix_word(m, 0)) * kMul;
    for (int k = 1; k < 8; ++k) h = (h ^ (h >> 29) ^ matrix_word(m, k)) * kMul;
    return static_cast<uint32_t>((h ^ (h >> 29)) & (kRigidCacheSlots - 1));
}

// Compares bits, not values: +0 and -0 count as different, and a NaN equals itself when its bits
// agree. This keeps the comparison in step with cache_index, which hashes the same bits.
bool same_bytes(const ModelTransform& a, const ModelTransform& b) {
    return bytes_equal(&a, &b, sizeof a);
}

const uint64_t* cache_find(const RigidInstanceTracker& t, uint64_t key, const ModelTransform& m) {
    const uint32_t start = cache_index(key, m);
    for (uint32_t i = 0; i < 32; ++i) {
        const RigidCacheSlot& s = t.cache[(start + i) & (kRigidCacheSlots - 1)];
        // A slot from another generation ends the search. cache_store fills the first such slot on
        // the same path and nothing is removed within a generation, so the entry cannot lie
        // further along, nor in the overflow list.
        if (s.generation != t.generation) return nullptr;
        if (s.key == key && same_bytes(s.transform, m)) return &s.identity;
    }
    if (t.overflow_used)
        for (const auto& [k, id] : t.overflow)
            if (k.key == key && same_bytes(k.transform, m)) return &id;
    return nullptr;
}

// Uses the same start and the same 32 steps as cache_find; the two must change together. An entry
// goes to the overflow list only when all 32 slots hold entries of the current generation.
void cache_store(RigidInstanceTracker& t, uint64_t key, const ModelTransform& m, uint64_t id) {
    const uint32_t start = cache_index(key, m);
    for (uint32_t i = 0; i < 32; ++i) {
        RigidCacheSlot& s = t.cache[(start + i) & (kRigidCacheSlots - 1)];
        if (s.generation != t.generation) {
            s = {t.generation, key, m, id};
            return;
        }
    }
    t.overflow.push_back({{key, m}, id});
    t.overflow_used = true;
}

// Raising the number makes every cached slot stale at once, without touching the slots. When the
// counter wraps to 0, slots from long ago could match again, so the cache is really cleared and
// counting resumes at 1.
void new_generation(RigidInstanceTracker& t) {
    if (++t.generation == 0) {
        std::fill(t.cache.begin(), t.cache.end(), RigidCacheSlot{});
        t.generation = 1;
    }
    if (t.overflow_used) {
        t.overflow.clear();
        t.overflow_used = false;
    }
}

// A frame later than now is not old, and testing that first keeps the unsigned subtraction from
// wrapping. With then at 100, frame 180 is still too early and frame 181 makes it old.
bool frame_old(uint64_t then, uint64_t now) {
    return then <= now && now - then >= 81;
}

// --- the full path's pieces ------------------------------------------------

[[gnu::always_inline]] inline bool frame_known(uint64_t frame) {
    const nx::nvn::ObjectThreadState& s = nx::nvn::object_thread_state();
    return s.replay_serial != 0 && s.replay_mark != 0 && frame != 0;
}

// Entries 12 to 14 are +0 or -0 and entry 15 is exactly 1.0: the float
// compares on their bits, two loads and two compares where four float
// compares each test for a NaN as well.
bool exactly_affine(const void* transform) {
    uint64_t e12_13, e14_15;
    std::memcpy(&e12_13, static_cast<const char*>(transform) + 48, 8);
    std::memcpy(&e14_15, static_cast<const char*>(transform) + 56, 8);
    // The first mask drops the sign bits of entries 12 and 13. The second drops only that of entry
    // 14, the low half, so entry 15 must match 0x3f800000 in full and -1.0 is refused.
    return (e12_13 & 0x7fffffff7fffffffull) == 0 &&
           (e14_15 & 0xffffffff7fffffffull) == 0x3f80000000000000ull;
}

void log_counters() {
    const InactiveC3Counters& c = g_counters;
    nx::nvn::render_log(
        "Inactive C3: requests %llu skipped %llu compared %llu full %llu unknown "
        "%llu active %llu clockOn %llu diagnostic %llu",
        static_cast<unsigned long long>(c.requests), static_cast<unsigned long long>(c.skipped),
        static_cast<unsigned long long>(c.compared), static_cast<unsigned long long>(c.full),
        static_cast<unsigned long long>(c.unknown), static_cast<unsigned long long>(c.active),
        static_cast<unsigned long long>(c.clock_on), 0ull);
}

} // namespace

void set_rigid_full_path_for_testing(RigidFullPathForTesting path) {
    g_full_path = path;
}

namespace rigid {

ReplayStampsForTesting stamps_for_testing = nullptr;

uint64_t shader_answer_generation = 1;

// Stores the key's length and its two words beside the bits, which is what answer_current
// compares. A key shorter than 8 or longer than 16 characters leaves the words at zero and is
// refused there by its length, so its answer is taken afresh at each look.
void take_shader_answer(const nx::nvn::ShaderRecord& shader) {
    uint32_t bits = 0;
    if (rigid_shader_key_known(shader.key)) bits |= kAnswerKnown;
    // With no trace path set the traced bit stays clear, so readers of the kept answer need not
    // ask about the path themselves.
    if (!trace_path().empty() && trace_key_listed(shader.key)) bits |= kAnswerTraced;
    nx::nvn::RecordAnswer& a = shader.rigid_answer;
    a.bits = bits;
    a.generation = shader_answer_generation;
    const size_t n = shader.key.size();
    a.size = uint32_t(n);
    a.head = a.tail = 0;
    if (n >= 8 && n <= 16) {
        std::memcpy(&a.head, shader.key.data(), 8);
        std::memcpy(&a.tail, shader.key.data() + n - 8, 8);
    }
}

} // namespace rigid

void rigid_replay_stamps(uint64_t& frame, nx::pace::PacingWord& word) {
    replay_stamps(frame, word);
}

void set_replay_stamps_for_testing(ReplayStampsForTesting stamps) {
    rigid::stamps_for_testing = stamps;
}

const InactiveC3Counters& inactive_c3_counters() {
    return g_counters;
}

void add_rigid_shader_keys(std::span<const std::string_view> keys) {
    auto& table = tables().rigid_keys;
    for (std::string_view k : keys) table.emplace_back(k);
    // Sorting and removing duplicates restores the order the binary search needs. Raising the
    // generation afterwards makes every answer already kept with a shader record out of date,
    // including a "not known" for a key just added.
    std::sort(table.begin(), table.end());
    table.erase(std::unique(table.begin(), table.end()), table.end());
    ++rigid::shader_answer_generation;
}

void add_chain_mesh_rows(std::span<const ChainMeshRow> rows) {
    // Appending leaves the indexes of existing rows, and so their memos, as they were. The shader
    // answers do not depend on these rows, so their generation need not move.
    tables().chain_rows.insert(tables().chain_rows.end(), rows.begin(), rows.end());
}

RigidShaderFlags rigid_shader_flags(const nx::nvn::ShaderRecord* shader) {
    return rigid::shader_flags(shader);
}

bool rigid_shader_key_known(std::string_view key) {
    const auto& table = tables().rigid_keys;
    // The comparison works on views, so the lookup builds no string for the key.
    return std::binary_search(table.begin(), table.end(), key,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

void add_rigid_trace_keys(std::span<const std::string_view> keys) {
    for (std::string_view k : keys) tables().trace_keys.emplace_back(k);
    // The list is searched from end to end, so it needs no sorting, but kept answers carry the
    // traced bit and must be retaken.
    ++rigid::shader_answer_generation;
}

bool rigid_trace_shader(const nx::nvn::ShaderRecord* shader) {
    if (!shader || trace_path().empty()) return false;
    return trace_key_listed(shader->key);
}

// Writes at most one record per kind, geometry and identity in a frame. The cheap refusals come
// first, so the file is not even created until a record is due.
void trace_rigid_motion(uint64_t kind, uint64_t frame, nx::pace::PacingWord word, uint64_t geometry,
                        uint64_t identity, uint64_t mesh, const void* drawn,
                        const void* substituted) {
    if (trace_path().empty() || !drawn || !substituted) return;
    if (geometry == kUntracedGeometry[0] || geometry == kUntracedGeometry[1]) return;
    RigidTrace& t = rigid_trace();
    if (t.written >= t.cap) return;
    std::FILE* file = trace_file();
    if (!file) return;
    const auto [slot, fresh] =
        t.last_frame.try_emplace(TraceTriple{kind, geometry, identity}, frame);
    // Only the latest frame of each triple is remembered, which is enough to drop repeats within a
    // frame: a second call with frame 50 stops here, and one with frame 51 goes on.
    if (!fresh && slot->second == frame) return;
    slot->second = frame;
    // The layout is an 8-byte tag, six 8-byte words up to offset 56, then two 64-byte matrices at
    // 56 and 120, which ends at 184. A reader of the trace depends on these offsets.
    uint8_t record[kRigidTraceRecordBytes];
    std::memcpy(record, "RMOTION1", 8);
    put64(record + 8, kind);
    put64(record + 16, frame);
    put64(record + 24, word);
    put64(record + 32, geometry);
    put64(record + 40, identity);
    put64(record + 48, mesh);
    std::memcpy(record + 56, drawn, 64);
    std::memcpy(record + 120, substituted, 64);
    // Each record whole on disk: a run may end without closing the file.
    if (std::fwrite(record, sizeof record, 1, file) == 1) std::fflush(file);
    // Counts a record whose write failed too, so the cap limits attempts.
    ++t.written;
}

void set_rigid_trace_cap_for_testing(uint64_t cap) {
    rigid_trace().cap = cap;
}

namespace {

// Returns the same key with or without the memo, which only saves the hashing. A null pointer
// skips the memo and is hashed as zero bytes plus the stride.
uint64_t computed_geometry_key(const void* vertices, uint64_t vertex_bytes, uint32_t stride) {
    const auto* bytes = static_cast<const uint8_t*>(vertices);
    const size_t n = bytes ? static_cast<size_t>(std::min<uint64_t>(vertex_bytes, kKeyBytes)) : 0;
    if (!parallel98() || !bytes) return hash_geometry(bytes, n, stride);
    const auto p = reinterpret_cast<uintptr_t>(vertices);
    // Folds higher address bits into the index, so buffers a multiple of 4096 bytes apart need not
    // share a slot. For address 0x12340 the index is 0x34 ^ 0x12 = 0x26.
    GeometrySlot& slot = g_geometry[((p >> 4) ^ (p >> 12)) & 0xff];
    // The stored bytes are compared as well as the address, since a buffer may be refilled in
    // place. They are exactly the bytes that would be hashed, so a hit cannot return an outdated
    // key.
    if (slot.pointer == vertices && slot.length == n && slot.stride == stride &&
        bytes_equal(slot.bytes, bytes, n))
        return slot.key;
    slot.pointer = vertices;
    slot.length = static_cast<uint32_t>(n);
    slot.stride = stride;
    std::memcpy(slot.bytes, bytes, n);
    slot.key = hash_geometry(bytes, n, stride);
    return slot.key;
}

} // namespace

uint64_t geometry_key(const void* vertices, uint64_t vertex_bytes, uint32_t stride) {
    const uint64_t key = computed_geometry_key(vertices, vertex_bytes, stride);
    // The dump sits outside the memo, so a key served from a slot still reaches it.
    if (dump_switch()) [[unlikely]]
        dump_chain_geometry(key, vertices, vertex_bytes, stride);
    return key;
}

void dump_chain_geometry(uint64_t key, const void* vertices, uint64_t vertex_bytes,
                         uint32_t stride) {
    const auto& rows = tables().chain_rows;
    if (!vertices || std::none_of(rows.begin(), rows.end(),
                                  [key](const ChainMeshRow& r) { return r.geometry_key == key; }))
        return;
    std::vector<uint64_t>& dumped = dumped_chain_keys();
    if (std::find(dumped.begin(), dumped.end(), key) != dumped.end()) return;
    // The key is noted before anything is written, so a dump that fails is reported once and not
    // tried again at each later draw of the mesh.
    dumped.push_back(key);
    const auto k = static_cast<unsigned long long>(key);
    write_dump("geometry", key, vertices, vertex_bytes);
    nx::nvn::render_log("CHAIN_GEOMETRY geometry=%llx bytes=%llu stride=%u", k,
                        static_cast<unsigned long long>(vertex_bytes), stride);
    // Buffer 1 and the attributes come from the replay's current state, so this describes the
    // right mesh only when called while its own draw is being replayed.
    const nx::nvn::ReplayState& state = nx::nvn::replay_state();
    const nx::nvn::BufferRange& uv = state.vertex_buffers[1];
    const nx::nvn::HostRange host =
        uv.address ? nx::nvn::gpu_address_to_host_range(uv.address) : nx::nvn::HostRange{};
    if (host.host) {
        // The bound size may exceed what is mapped from that address on, so the smaller of the two
        // limits the read.
        const uint64_t bytes = std::min(uv.size, host.bytes_left);
        write_dump("uv", key, reinterpret_cast<const void*>(host.host), bytes);
        nx::nvn::render_log("CHAIN_UV geometry=%llx bytes=%llu stride=%u", k,
                            static_cast<unsigned long long>(bytes),
                            u32_at(state.vertex_streams, 8));
    }
    for (size_t at = 0; at + 12 <= state.vertex_attributes.size(); at += 12)
        nx::nvn::render_log("CHAIN_ATTRIBUTE location=%u stream=%u offset=%u format=%x",
                            static_cast<unsigned>(at / 12), u32_at(state.vertex_attributes, at + 8),
                            u32_at(state.vertex_attributes, at + 4),
                            u32_at(state.vertex_attributes, at));
}

// Returns 9 for a mesh that matches a chain row in key, byte count and whole-buffer digest, and 1
// for anything else. The key covers just the first 64 bytes, so it serves to find the row and the
// digest decides.
unsigned chain_symmetry_order(uint64_t key, const void* vertices, uint64_t vertex_bytes,
                              uint32_t stride) {
    if (stride != 36 || !vertices) return 1;
    const auto& rows = tables().chain_rows;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].geometry_key != key || rows[i].vertex_bytes != vertex_bytes) continue;
        ChainMeshMemo& memo = chain_memos()[i];
        // Hashing a listed mesh means reading up to 508,032 bytes, so the verdict is kept per
        // pointer, a failed match included. Key and byte count have been matched again by this
        // point, but the digest is not retaken.
        for (const auto& [pointer, match] : memo.checked)
            if (pointer == vertices) return match ? 9 : 1;
        const bool match =
            fnv1a(static_cast<const uint8_t*>(vertices), vertex_bytes) == rows[i].digest;
        // Bounds the linear search above. Clearing costs one new digest for each buffer that is
        // still in use.
        if (memo.checked.size() >= 64) memo.checked.clear();
        memo.checked.push_back({vertices, match});
        return match ? 9 : 1;
    }
    return 1;
}

// Finds which instance of the mesh this matrix belongs to. The same matrix seen again in the frame
// gets the same identity; otherwise the closest observation from the last two frames is carried
// on, and failing that a new identity is made. Every result that missed the cache is stored in it,
// which the shortened search below relies on.
uint64_t assign_rigid_instance_identity(RigidInstanceTracker& t, uint64_t key,
                                        const ModelTransform& m, uint64_t f) {
    // Testing f > last_purge_frame first keeps the subtraction from wrapping when frames go
    // backwards. The sweep over all meshes runs at most once in 64 frames; lists left empty are
    // erased so that meshes no longer drawn take no room.
    if (f > t.last_purge_frame && f - t.last_purge_frame > 64) {
        t.last_purge_frame = f;
        for (auto it = t.observations.begin(); it != t.observations.end();) {
            std::erase_if(it->second,
                          [f](const RigidObservation& o) { return frame_old(o.frame, f); });
            it = it->second.empty() ? t.observations.erase(it) : std::next(it);
        }
    }
    if (f != t.current_frame) {
        new_generation(t);
        t.current_frame = f;
        t.cache_complete = true;
    }
    if (const uint64_t* id = cache_find(t, key, m)) return *id;

    std::vector<RigidObservation>& list = t.observations[key];
    // While cache_complete holds, everything observed this frame is in the cache, so the miss
    // above already proves the list has no match. The scan is needed after the cache was dropped
    // in mid-frame, or with the switch off.
    if (!parallel98() || !t.cache_complete) {
        for (const RigidObservation& o : list) {
            if (o.frame == f && same_bytes(o.transform, m)) {
                cache_store(t, key, m, o.identity);
                return o.identity;
            }
        }
    }
    RigidFrameFeatures features;
    rigid_frame_features(m, features);
    RigidObservation* chosen = nullptr;
    // Compared with a squared distance, 5625 is 75 times 75, so only observations less than 75
    // units away start as candidates. The bound then falls to the best score so far.
    double best = 5625.0;
    for (RigidObservation& o : list) {
        // Accepts the previous frame and the one before, so an instance may miss one frame: at f =
        // 10, frames 9 and 8 qualify. An observation already moved to frame 10 does not, so two
        // instances cannot claim it in one frame. Adding to o.frame avoids a wrap when f is 0 or
        // 1.
        if (!(o.frame + 1 == f || o.frame + 2 == f)) continue;
        // An unmoved instance has the identical matrix, which no nearer score could beat, so the
        // search ends. The three translation compares reject most others before all 64 bytes are
        // looked at.
        if (o.transform.m[3] == m.m[3] && o.transform.m[7] == m.m[7] &&
            o.transform.m[11] == m.m[11] && same_bytes(o.transform, m)) {
            chosen = &o;
            break;
        }
        const float dx = o.transform.m[3] - m.m[3], dy = o.transform.m[7] - m.m[7],
                    dz = o.transform.m[11] - m.m[11];
        const float d = dx * dx + dy * dy + dz * dz;
        double score = 0;
        if (d < best && rigid_frame_distance(o.features, features, d, score) && score < best) {
            best = score;
            chosen = &o;
        }
    }
    if (chosen) {
        // The observation is moved forward under its old identity, so the next frame measures from
        // this position and the motion history continues.
        chosen->transform = m;
        chosen->features = features;
        chosen->frame = f;
        cache_store(t, key, m, chosen->identity);
        return chosen->identity;
    }
    if (list.size() > 4096) {
        list.clear();
        // The cache still holds identities from the cleared list, so it is dropped too. That also
        // loses this frame's entries for other meshes, whose lists remain, and so cache_complete
        // turns false until the next frame.
        new_generation(t);
        t.cache_complete = false;
    }
    std::erase_if(list, [f](const RigidObservation& o) { return frame_old(o.frame, f); });
    // Numbers go on rising over list clears and tracker resets, so a new instance does not pick up
    // the history of an earlier one.
    const uint64_t id = t.next_identity++;
    list.push_back({id, f, m, features});
    cache_store(t, key, m, id);
    return id;
}

// With no observations left, an empty cache is complete again. The frame numbers and next_identity
// are left alone.
void reset_rigid_instance_tracker(RigidInstanceTracker& t) {
    t.observations.clear();
    new_generation(t);
    t.cache_complete = true;
}

RigidSmoothing& rigid_smoothing() {
    alignas(RigidSmoothing) static unsigned char storage[sizeof(RigidSmoothing)];
    // Also sets g_smoothing, so until the first use here the shortcut sees null and takes
    // smoothing as not active.
    static RigidSmoothing* const s = g_smoothing = ::new (storage) RigidSmoothing;
    return *s;
}

const void* smooth_rigid_instance_transform(const void* transform, uint64_t size,
                                            const void* vertices, uint64_t vertex_bytes,
                                            uint32_t stride, const nx::nvn::ShaderRecord* shader) {
    // The key is computed before the draw is found eligible, so the geometry dump also sees meshes
    // whose matrix is returned unchanged.
    const uint64_t key = geometry_key(vertices, vertex_bytes, stride);
    const bool compute_written =
        vertices && nx::nvn::replay::range_has_compute_writes(vertices, vertex_bytes);
    // Compute writes can change the vertex bytes while the pointer stays, and the symmetry memo
    // goes by pointer. Such buffers therefore skip it and count as having no symmetry.
    const unsigned order =
        compute_written ? 1 : chain_symmetry_order(key, vertices, vertex_bytes, stride);
    if (!transform || size != sizeof(ModelTransform) || !shader ||
        shader->stage != nx::nvn::ShaderStage::vertex || !rigid_shader(shader))
        return transform;
    ModelTransform m;
    std::memcpy(&m, transform, sizeof m);
    if (!transform_near_affine(&m)) return transform;
    uint64_t f;
    nx::pace::PacingWord p;
    replay_stamps(f, p);
    // The chain follower comes first, and a matrix it answers for gets no identity and leaves the
    // active flag as it was.
    if (const ModelTransform* followed =
            chain_follow_transform(&chain_palette_memo(), &m, f, p, key)) {
        if (rigid_trace_shader(shader))
            trace_rigid_motion(kRigidTraceChainFollow, f, p, key, 0, 0, transform, followed);
        return followed;
    }
    if (compute_written) return transform;
    RigidSmoothing& s = rigid_smoothing();
    if (!nx::pace::pacing_short_frame(p)) {
        // Leaving short frames drops history and observations once, at the change. Otherwise the
        // next short frames would start from positions that are long out of date.
        if (s.active) {
            clear_motion_history_map(s.history);
            reset_rigid_instance_tracker(s.tracker);
            s.active = false;
        }
        return transform;
    }
    s.active = true;
    const uint64_t id = assign_rigid_instance_identity(s.tracker, key, m, f);
    const ModelTransform* result =
        update_rigid_motion_history(s.history, id, transform, sizeof m, f, p, true, order);
    if (rigid_trace_shader(shader))
        trace_rigid_motion(kRigidTraceRigid, f, p, key, id, 0, transform, result);
    return result;
}

namespace {

// The rare parts of the shortcut, out of line so that the skip stays a few
// loads and compares.
[[gnu::noinline]] void note_count_line() {
    log_counters();
    // Lines come at requests 1, 100,000, 200,000 and so on: the first step replaces 1 by 100,000
    // and does not add to it, which keeps the later counts round.
    g_next_line = g_next_line == 1 ? kLineEvery : g_next_line + kLineEvery;
}

[[gnu::noinline]] void compare_with_full_path(const void* transform, uint64_t size,
                                              const void* vertices, uint64_t vertex_bytes,
                                              uint32_t stride, const nx::nvn::ShaderRecord* shader,
                                              uint64_t frame, nx::pace::PacingWord word) {
    const void* full = full_path()(transform, size, vertices, vertex_bytes, stride, shader);
    uint64_t frame_after;
    nx::pace::PacingWord word_after;
    replay_stamps(frame_after, word_after);
    // A skip is right only if the full path returns the same pointer, leaves smoothing inactive
    // and does not move the stamps. Equal matrix contents at another address still count as a
    // difference.
    if (full != transform || rigid_smoothing().active || frame_after != frame || word_after != word)
        nx::nvn::fatal_graphics_error("Inactive C3 shortcut differs from original model transform");
    ++g_counters.compared;
}

// The full path for a read the shortcut cannot skip, with the reasons
// counted. The stamps are read here once more (they are plain reads of the
// replaying thread's state) so that the skip need not carry them.
[[gnu::noinline]] const void* counted_full_path(const void* transform, uint64_t size,
                                                const void* vertices, uint64_t vertex_bytes,
                                                uint32_t stride,
                                                const nx::nvn::ShaderRecord* shader) {
    uint64_t frame;
    nx::pace::PacingWord word;
    replay_stamps(frame, word);
    InactiveC3Counters& c = g_counters;
    ++c.full;
    // The reasons are counted before the full path runs, because it may itself switch smoothing on
    // or off. One request can add to several of them, or to none when the matrix or its size ruled
    // out the skip.
    if (!frame_known(frame)) ++c.unknown;
    if (g_smoothing && g_smoothing->active) ++c.active;
    if (nx::pace::pacing_short_frame(word)) ++c.clock_on;
    const void* result = full_path()(transform, size, vertices, vertex_bytes, stride, shader);
    if (c.requests == g_next_line) note_count_line();
    return result;
}

[[gnu::noinline]] int read_shortcut_mode() {
    g_mode = shortcut_mode();
    return g_mode;
}

// What the stamps must say for a skip: inside a replay with a frame, no
// smoothing running and the fast-frame bit clear.
bool stamps_allow_skip(uint64_t serial, uint64_t mark, uint64_t frame, nx::pace::PacingWord word) {
    // Running smoothing forbids a skip even when the short-frame bit is clear, because the full
    // path must run once more to clear its history. After that call, later draws can be skipped.
    return serial != 0 && mark != 0 && frame != 0 && !(g_smoothing && g_smoothing->active) &&
           !nx::pace::pacing_short_frame(word);
}

// Every case but the plain one: the switch not read yet, modes 0 and 2, the
// stamps' test seam, a thread whose state block the TEB does not hold.
[[gnu::noinline]] const void* shortcut_general(const void* transform, uint64_t size,
                                               const void* vertices, uint64_t vertex_bytes,
                                               uint32_t stride,
                                               const nx::nvn::ShaderRecord* shader) {
    int mode = g_mode;
    if (mode < 0) mode = read_shortcut_mode();
    // Mode 0 goes straight to the full path and leaves every counter alone, so no count lines
    // appear.
    if (mode == 0) return full_path()(transform, size, vertices, vertex_bytes, stride, shader);
    InactiveC3Counters& c = g_counters;
    ++c.requests;
    // Size and null are tested before the matrix is read, since exactly_affine loads bytes 48 to
    // 63 of it.
    if (!transform || size != sizeof(ModelTransform) || !exactly_affine(transform))
        return counted_full_path(transform, size, vertices, vertex_bytes, stride, shader);
    uint64_t frame;
    nx::pace::PacingWord word;
    replay_stamps(frame, word);
    // Serial and mark come from the thread's own state even when a test supplies the frame and
    // pacing word, so a test must set them up there.
    const nx::nvn::ObjectThreadState& t = nx::nvn::object_thread_state();
    if (!stamps_allow_skip(t.replay_serial, t.replay_mark, frame, word))
        return counted_full_path(transform, size, vertices, vertex_bytes, stride, shader);
    // Mode 2 goes on to return the caller's pointer like mode 1; the comparison only checks the
    // decision.
    if (mode == 2)
        compare_with_full_path(transform, size, vertices, vertex_bytes, stride, shader, frame,
                               word);
    ++c.skipped;
    if (c.requests == g_next_line) note_count_line();
    return transform;
}

[[gnu::noinline]] const void* skipped_with_line(const void* transform) {
    note_count_line();
    return transform;
}

} // namespace

// The plain case (mode 1, the thread's own stamps) leaves only through tail
// calls, so that a skip saves no registers and builds no frame.
const void* inactive_c3_shortcut(const void* transform, uint64_t size, const void* vertices,
                                 uint64_t vertex_bytes, uint32_t stride,
                                 const nx::nvn::ShaderRecord* shader) {
    const nx::nvn::ObjectThreadState* t = nx::nvn::object_thread_state_if_made();
    // An unread switch leaves g_mode at -1, so the first call goes to the general path, which
    // reads it. The request is counted after this branch because the general path counts its own.
    if (g_mode != 1 || rigid::stamps_for_testing || !t) [[unlikely]]
        return shortcut_general(transform, size, vertices, vertex_bytes, stride, shader);
    InactiveC3Counters& c = g_counters;
    ++c.requests;
    if (!transform || size != sizeof(ModelTransform) || !exactly_affine(transform) ||
        !stamps_allow_skip(t->replay_serial, t->replay_mark, t->replay_frame,
                           t->replay_pacing_word)) [[unlikely]]
        return counted_full_path(transform, size, vertices, vertex_bytes, stride, shader);
    ++c.skipped;
    // Equality is enough: requests rises by one at a time, and each path that counts a request
    // makes this same test before it returns.
    if (c.requests == g_next_line) [[unlikely]]
        return skipped_with_line(transform);
    return transform;
}

} // namespace nx::fast
