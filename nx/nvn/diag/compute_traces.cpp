// The compute line, the NaN trace of write-backs and the skinned-draw trace.
#include "nx/core/env_switch.h"
#include "nx/core/os.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/diag/replay_traces.h"
#include "nx/nvn/diag/trace_text.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/shader/shader_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace nx::nvn {

void frame_signature_dispatch(const ShaderRecord& compute);

namespace {

// Stage numbers used as the first index into the uniform and storage tables of the replay state.
constexpr uint32_t kVertexStage = 0, kComputeStage = 5;

// Maps the host address where a storage range starts to the key of the last compute shader noted
// with that range bound. nan_trace_note_writers fills it and nan_trace_scan_write_back searches
// it. The map is allocated once and not freed, so it stays usable while static objects are
// destroyed at exit.
std::map<uint64_t, std::string>& writers() {
    static auto* const m = new std::map<uint64_t, std::string>;
    return *m;
}

// The bound range a compute resource reads: uniform blocks of index 17 or
// less, storage buffers below 16; others none.
BufferRange compute_binding_range(const ShaderBinding& b) {
    // The slot is signed and is tested at both ends before it indexes a table. A binding that
    // fails the tests gets an empty range, which trace_compute still logs, so that the list of
    // bindings stays complete.
    const ReplayState& s = replay_state();
    if ((b.role == BindingKind::uniform_block || b.role == BindingKind::uniform_block_as_storage) &&
        b.slot >= 0 && b.slot <= 17)
        return s.uniform[kComputeStage][b.slot];
    if (b.role == BindingKind::storage_buffer && b.slot >= 0 && b.slot < 16)
        return s.storage[kComputeStage][b.slot];
    return {};
}

// Formats four consecutive floats for a log line. Each one is checked against the readable size by
// itself: with 24 bytes available and offset 16, the first two are read and the last two stay 0. A
// null pointer gives four zeros. The copy by memcpy puts no alignment demand on the offset.
std::string four_floats(const uint8_t* p, uint64_t available, uint64_t offset) {
    float f[4] = {};
    for (int k = 0; k < 4; ++k)
        if (p && offset + 4 * k + 4 <= available) std::memcpy(&f[k], p + offset + 4 * k, 4);
    return trace_format("%.4g %.4g %.4g %.4g", double(f[0]), double(f[1]), double(f[2]),
                        double(f[3]));
}

// Laid out exactly as one 12-byte record of the vertex attribute table, because attribute_of
// copies the record over it in one piece. Reordering or widening a field would break that.
struct Attribute {
    uint32_t format, offset, stream;
};
// Reads the record of one attribute location: location 4 occupies bytes 48 to 59, so the table
// must hold at least 60 bytes. The product is formed in 64 bits so that a large location cannot
// wrap past the size test. On false the output is left untouched.
bool attribute_of(uint32_t location, Attribute& a) {
    const std::vector<uint8_t>& records = replay_state().vertex_attributes;
    if (uint64_t{location} * 12 + 12 > records.size()) return false;
    std::memcpy(&a, records.data() + uint64_t{location} * 12, 12);
    return true;
}
// Stream records are 8 bytes with the stride in the first four: stream 3 is read at bytes 24 to
// 27. A stream past the end of the table gives stride 0.
uint32_t stride_of(uint32_t stream) {
    const std::vector<uint8_t>& records = replay_state().vertex_streams;
    uint32_t stride = 0;
    if (uint64_t{stream} * 8 + 8 <= records.size())
        std::memcpy(&stride, records.data() + uint64_t{stream} * 8, 4);
    return stride;
}

} // namespace

void trace_compute(const ShaderRecord& compute, uint32_t x, uint32_t y, uint32_t z) {
    static auto* const seen = new std::set<std::string>;
    // The frame signature must see every dispatch, so this call comes before the test below, which
    // lets each shader key through once. The logged group counts and ranges are therefore those of
    // the shader's first dispatch.
    frame_signature_dispatch(compute);
    if (!seen->insert(compute.key).second) return;
    std::string list;
    for (const ShaderBinding& b : compute.reflection.bindings)
        list += trace_format(" %s(s%u)", b.name.c_str(), b.set);
    render_log("nvn: compute %s groups %ux%ux%u local %ux%ux%u:%s", compute.key.c_str(), x, y, z,
               compute.local_size[0], compute.local_size[1], compute.local_size[2], list.c_str());
    for (const ShaderBinding& b : compute.reflection.bindings) {
        const BufferRange r = compute_binding_range(b);
        render_log("  %s: %s %d -> %llx+%llx", b.name.c_str(), binding_kind_name(b.role), b.slot,
                   static_cast<unsigned long long>(r.address),
                   static_cast<unsigned long long>(r.size));
    }
}

// switch NX_TRACE_NAN [off]: Present: write-backs with suspicious floats are logged ("nan: ..."),
// 200 at most, with the compute shader that wrote them.
void nan_trace_note_writers(const ShaderRecord& compute) {
    static const bool on = nx::env::present("NX_TRACE_NAN");
    if (!on) return;
    // Reads the storage bindings as they stand in the replay state, so it has to run while the
    // dispatch's own bindings are still set. Addresses are translated to host addresses because
    // the write-back scan looks writers up by host destination. A later dispatch with the same
    // range start replaces the earlier name.
    for (uint32_t slot = 0; slot < kStorageSlots; ++slot) {
        const BufferRange& b = replay_state().storage[kComputeStage][slot];
        const HostRange r = b.address ? gpu_address_to_host_range(b.address) : HostRange{};
        if (r.host) writers()[r.host] = compute.key;
    }
}

void nan_trace_scan_write_back(const void* words, uint64_t destination, uint64_t bytes) {
    static const bool on = nx::env::present("NX_TRACE_NAN");
    static uint64_t reports = 0;
    // The limit counts reported write-backs, not floats, so one bad buffer uses up one report.
    // Once it is reached, the scan costs no more than this test. Fewer than 4 bytes hold no whole
    // word.
    if (!on || reports >= 200 || bytes < 4) return;
    const auto* p = static_cast<const uint8_t*>(words);
    uint64_t suspicious = 0, first = 0;
    uint32_t first_bits = 0;
    for (uint64_t i = 0; i < bytes / 4; ++i) {
        uint32_t w;
        std::memcpy(&w, p + 4 * i, 4);
        // Exponent 167 and up: a magnitude of 2^40 or more, infinities, NaNs.
        if (((w >> 23) & 0xFF) >= 167) {
            // Only the first hit is kept in detail; the others are merely counted, so that a
            // buffer full of NaNs still gives one line.
            if (suspicious == 0) {
                first = i;
                first_bits = w;
            }
            ++suspicious;
        }
    }
    if (suspicious == 0) return;
    std::string key;
    const std::map<uint64_t, std::string>& w = writers();
    // Finds the noted range that starts last inside the written bytes. For destination 0x1000 and
    // 0x100 bytes, upper_bound(0x10FF) gives the first start past the end, and one step back gives
    // the greatest start at or below 0x10FF. It counts only if it is 0x1000 or more; otherwise the
    // line is logged with an empty shader name.
    auto it = w.upper_bound(destination + bytes - 1);
    if (it != w.begin()) {
        --it;
        if (it->first >= destination) key = it->second;
    }
    ++reports;
    render_log("nan: frame %llu write-back %p (%llu bytes): %llu suspicious floats, first at word "
               "%llu = %08x, cs %s",
               static_cast<unsigned long long>(nx::os::present_count()),
               reinterpret_cast<void*>(static_cast<uintptr_t>(destination)),
               static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(suspicious),
               static_cast<unsigned long long>(first), first_bits, key.c_str());
}

// switch NX_TRACE_SKIN [off]: Present: traces up to 60 skinned draws (bone indices and weights);
// also turns off block-draw batching.
void trace_skin_draw(const TraceDraw& d) {
    static const bool on = nx::env::present("NX_TRACE_SKIN");
    static uint64_t traced = 0;
    // Traces taken per vertex shader key. With three allowed for each, a shader that draws often
    // cannot use up the 60 traces of the whole run.
    static auto* const per_shader = new std::map<std::string, uint32_t>;
    if (!on || traced >= 60 || !d.vertex || !d.command) return;
    // The bone indices: the last input whose attribute has an integer format.
    int32_t bone_location = -1;
    Attribute bone{};
    IntegerShape shape{};
    for (const ShaderInterfaceVar& input : d.vertex->reflection.inputs) {
        Attribute a;
        if (input.location < 0 || !attribute_of(static_cast<uint32_t>(input.location), a)) continue;
        const IntegerShape s = integer_attribute_shape(a.format);
        if (s.components == 0) continue;
        bone_location = input.location;
        bone = a;
        shape = s;
    }
    if (bone_location < 0) return;
    // Tested before the total is raised, so draws refused here do not count towards the 60.
    if ((*per_shader)[d.vertex->key]++ >= 3) return;
    ++traced;
    const Cmd& c = *d.command;
    // The operands of the command depend on its kind: an indexed draw has the count in i[0] and
    // the base vertex in i[1], an array draw has the first vertex in i[0] and the count in i[1].
    // The unused one of base and first is set to 0, so the loop below can serve both kinds.
    const int32_t count = d.indexed ? c.i[0] : c.i[1];
    const int32_t base = d.indexed ? c.i[1] : 0;
    const int32_t first = d.indexed ? 0 : c.i[0];
    render_log("skin: vs %s fs %s %s count %u base %d first %d x%d", d.vertex->key.c_str(),
               d.fragment ? d.fragment->key.c_str() : "-", d.indexed ? "indexed" : "arrays",
               static_cast<uint32_t>(count), base, first, c.i[3]);
    std::string inputs;
    for (const ShaderInterfaceVar& input : d.vertex->reflection.inputs) {
        Attribute a;
        if (input.location < 0 || !attribute_of(static_cast<uint32_t>(input.location), a)) continue;
        inputs += trace_format(" %u:%x/s%u+%u/%u", static_cast<uint32_t>(input.location), a.format,
                               a.stream, a.offset, stride_of(a.stream));
    }
    render_log("skin:  inputs (loc:format/stream+offset/stride)%s", inputs.c_str());
    // Indexed by the binding's cbuf number, not by its slot. The sizes hold what can be read
    // through the view, the bound values what the draw bound; the last line of the trace prints
    // the bound size of bank 8.
    const uint8_t* banks[18] = {};
    uint64_t bank_sizes[18] = {}, bank_bound[18] = {};
    for (const ShaderBinding& b : d.vertex->reflection.bindings) {
        if (b.role != BindingKind::uniform_block || b.slot < 0 || b.slot > 17) continue;
        const BufferRange& r = replay_state().uniform[kVertexStage][b.slot];
        uint64_t available = 0;
        const uint8_t* p = pool_view(r.address, r.size, available);
        render_log("skin:  %s = block %d bank %d, %llu bytes%s%s", b.name.c_str(), b.slot, b.cbuf,
                   static_cast<unsigned long long>(r.size),
                   p ? (", row 0: " + four_floats(p, available, 0)).c_str() : "",
                   p ? "" : " (unbound)");
        if (p && b.cbuf >= 0 && b.cbuf < 18) {
            banks[b.cbuf] = p;
            bank_sizes[b.cbuf] = available;
            bank_bound[b.cbuf] = r.size;
        }
    }
    // Row 8 of 16-byte rows starts at byte 128 and ends at 143, so the bank must hold at least 144
    // bytes.
    if (banks[4] && bank_sizes[4] > 143)
        render_log("skin:  c4[8] %s", four_floats(banks[4], bank_sizes[4], 128).c_str());
    const BufferRange& stream = replay_state().vertex_buffers[bone.stream < 16 ? bone.stream : 0];
    const uint32_t stride = stride_of(bone.stream);
    uint64_t stream_available = 0;
    const uint8_t* vertices = pool_view(stream.address, stream.size, stream_available);
    uint64_t index_available = 0;
    // For an indexed draw the command's mask holds the index width: 0 is one byte, 1 is two,
    // anything else four.
    const uint32_t index_bytes = c.mask == 0 ? 1 : c.mask == 1 ? 2 : 4;
    const uint8_t* indices =
        d.indexed ? pool_view(c.a0, uint64_t(std::max(count, 0)) * index_bytes, index_available)
                  : nullptr;
    uint32_t largest = 0, outside = 0;
    for (int32_t v = 0; v < count; ++v) {
        int64_t vertex = first + v;
        if (d.indexed) {
            // The walk ends where the readable index data ends; vertices after that point are
            // counted neither as inside nor as outside.
            if (!indices || uint64_t(v + 1) * index_bytes > index_available) break;
            uint32_t value = 0;
            // Copies one, two or four bytes into a zeroed word, which widens the index on a
            // little-endian host. The base is then added in 64 bits, so a negative sum stays
            // negative and is caught below.
            std::memcpy(&value, indices + uint64_t(v) * index_bytes, index_bytes);
            vertex = int64_t(value) + base;
        }
        // The clamp to 0 keeps a negative vertex from turning into a huge unsigned offset; the
        // vertex itself is still rejected by the next test.
        const uint64_t at = bone.offset + uint64_t(stride) * uint64_t(std::max<int64_t>(vertex, 0));
        uint32_t component[4] = {};
        if (!vertices || vertex < 0 || at + 16 > stream_available) {
            ++outside;
            continue;
        }
        for (uint32_t k = 0; k < shape.components; ++k) {
            uint32_t value = 0;
            std::memcpy(&value, vertices + at + k * shape.bytes, shape.bytes);
            component[k] = value;
            largest = std::max(largest, value);
        }
        // The largest index and the outside count cover the vertices of the whole draw, while the
        // detailed lines below are limited to its first four.
        if (v >= 4) continue;
        std::string loc4 = "-";
        Attribute a4;
        // Location 4 is shown as eight raw bytes, without reading its format. It stays "-" when
        // the attribute is missing or its bytes lie outside the stream.
        if (replay_state().vertex_attributes.size() > 4 * 12 && attribute_of(4, a4)) {
            const BufferRange& s4 = replay_state().vertex_buffers[a4.stream < 16 ? a4.stream : 0];
            uint64_t available4 = 0;
            const uint8_t* p4 = pool_view(s4.address, s4.size, available4);
            const uint64_t at4 = a4.offset + uint64_t(stride_of(a4.stream)) * uint64_t(vertex);
            if (p4 && at4 + 8 <= available4)
                loc4 = trace_format("%02x%02x%02x%02x %02x%02x%02x%02x", p4[at4], p4[at4 + 1],
                                    p4[at4 + 2], p4[at4 + 3], p4[at4 + 4], p4[at4 + 5], p4[at4 + 6],
                                    p4[at4 + 7]);
        }
        render_log("skin:  vertex %u: loc%d %u %u %u %u, loc4 bytes %s",
                   static_cast<uint32_t>(vertex), bone_location, component[0], component[1],
                   component[2], component[3], loc4.c_str());
        for (uint32_t k = 0; k < std::min(shape.components, 2u); ++k) {
            const uint64_t b = component[k];
            // A bone takes three rows of four floats, 48 bytes: bone 5 lies at bytes 240 to 287
            // and needs a bank of at least 288. The index is widened to 64 bits first, so that a
            // garbage value cannot wrap and pass the test.
            if (!banks[8] || bank_sizes[8] < 48 * b + 48) {
                render_log("skin:   bone %u: past c8 (%llu bytes)", static_cast<uint32_t>(b),
                           static_cast<unsigned long long>(bank_sizes[8]));
                continue;
            }
            render_log("skin:   bone %u: %s | %s | %s", static_cast<uint32_t>(b),
                       four_floats(banks[8], bank_sizes[8], 48 * b).c_str(),
                       four_floats(banks[8], bank_sizes[8], 48 * b + 16).c_str(),
                       four_floats(banks[8], bank_sizes[8], 48 * b + 32).c_str());
        }
    }
    // Sets the bytes the largest index needs against the bytes bound: a largest index of 59 needs
    // 48 * 59 + 48 = 2880.
    render_log(
        "skin:  max bone index %u (c8 needs %u bytes, bound %llu); %u vertices outside their "
        "buffer",
        largest, 48 * largest + 48, static_cast<unsigned long long>(bank_bound[8]), outside);
}

} // namespace nx::nvn
