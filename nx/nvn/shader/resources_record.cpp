/*
 * Turns the text that says where shader bindings get their resources into roles on those bindings.
 * ParseShaderResults splits the tab-separated table into one text per shader key,
 * ParseResourcesRecord splits such a text into entries, and check_resources_record writes the
 * entries into a reflection. Parsing looks at syntax only; whether an entry fits the shader is
 * decided in the last step, which needs the reflection's stage and bindings filled in.
 */
#include "nx/nvn/shader/resources_record.h"

namespace nx::nvn {
namespace {

// Reads the part of a token before the equals sign. "sb[c0+0x44]" gives cbuf 0 and word offset 68,
// "cb3" gives cbuf 3, and "tex2D[c-1:8x4]" gives type text "2D", cbuf -1, offset 8 and count 4.
// Only the sb offset is hexadecimal.
bool parse_left(std::string_view left, ResourceEntry& e) {
    if (left.substr(0, 4) == "sb[c") {
        e.kind = ResourceEntryKind::sb;
        std::string_view rest = left.substr(4);
        size_t plus = rest.find("+0x");
        if (plus == std::string_view::npos) return false;
        size_t close = rest.find(']', plus + 3);
        if (close == std::string_view::npos || close + 1 != rest.size()) return false;
        uint32_t cbuf = 0, offset = 0;
        if (!parse_unsigned_radix(rest.substr(0, plus), 10, cbuf) ||
            !parse_unsigned_radix(rest.substr(plus + 3, close - plus - 3), 16, offset))
            return false;
        e.cbuf = int32_t(cbuf);
        e.offset = int32_t(offset);
        return true;
    }
    if (left.substr(0, 2) == "cb") {
        uint32_t cbuf = 0;
        if (!parse_unsigned_radix(left.substr(2), 10, cbuf)) return false;
        e.kind = ResourceEntryKind::cb;
        e.cbuf = int32_t(cbuf);
        return true;
    }
    const bool tex = left.substr(0, 3) == "tex";
    if (!tex && left.substr(0, 3) != "img") return false;
    e.kind = tex ? ResourceEntryKind::tex : ResourceEntryKind::img;
    size_t open = left.find("[c");
    size_t colon = left.find(':');
    size_t close = left.find(']');
    if (open == std::string_view::npos || colon == std::string_view::npos ||
        close == std::string_view::npos)
        return false;
    // The first colon must follow "[c" and precede a bracket that ends the text. The substring
    // lengths below rely on this order, since they are unsigned and would wrap.
    if (colon < open + 2 || close < colon || close + 1 != left.size()) return false;
    e.type_text = std::string(left.substr(3, open - 3));
    std::string_view cbuf_text = left.substr(open + 2, colon - open - 2);
    const bool negative = !cbuf_text.empty() && cbuf_text[0] == '-';
    if (negative) cbuf_text.remove_prefix(1);
    uint32_t cbuf = 0;
    if (!parse_unsigned_radix(cbuf_text, 10, cbuf)) return false;
    // The negation is done unsigned: 0 - 1 wraps to 0xFFFFFFFF, which becomes -1.
    e.cbuf = negative ? int32_t(0u - cbuf) : int32_t(cbuf);
    std::string_view inner = left.substr(colon + 1, close - colon - 1);
    // With no x the substring below runs to the end and count keeps its default of 1.
    size_t x = inner.find('x');
    uint32_t offset = 0;
    if (!parse_unsigned_radix(inner.substr(0, x), 10, offset)) return false;
    e.offset = int32_t(offset);
    if (x != std::string_view::npos) {
        uint32_t count = 0;
        if (!parse_unsigned_radix(inner.substr(x + 1), 10, count)) return false;
        e.count = count;
    }
    return true;
}

// Splits a token at its first equals sign: "sb[c0+0x44]=s0b3" is set 0, binding 3, and the left
// part goes to parse_left.
bool parse_token(std::string_view token, ResourceEntry& e) {
    size_t equals = token.find('=');
    if (equals == std::string_view::npos || equals < 2) return false;
    if (equals + 1 >= token.size() || token[equals + 1] != 's') return false;
    std::string_view place = token.substr(equals + 2);
    size_t b = place.find('b');
    if (b == std::string_view::npos) return false;
    if (!parse_unsigned_radix(place.substr(0, b), 10, e.set) ||
        !parse_unsigned_radix(place.substr(b + 1), 10, e.binding))
        return false;
    return parse_left(token.substr(0, equals), e);
}

// The c[0] ranges of storage-buffer address descriptors, per stage.
struct StorageRange {
    ShaderStage stage;
    uint32_t begin; // bytes, 16 descriptors of 16 bytes
    BindingKind role;
};
// The two compute ranges meet at 0x310 without overlapping, so an offset matches one row at most.
// A stage without a row leaves its storage buffers with role none.
constexpr StorageRange kStorageRanges[] = {
    {ShaderStage::vertex, 0x110, BindingKind::storage_buffer},
    {ShaderStage::fragment, 0x510, BindingKind::storage_buffer},
    {ShaderStage::compute, 0x210, BindingKind::uniform_block_as_storage},
    {ShaderStage::compute, 0x310, BindingKind::storage_buffer},
};

// When several bindings share a set and number, the last one wins. The pointer is good only while
// the bindings vector is not resized.
ShaderBinding* find_last(ShaderReflection& r, uint32_t set, uint32_t binding) {
    ShaderBinding* found = nullptr;
    for (ShaderBinding& b : r.bindings)
        if (b.set == set && b.binding == binding) found = &b;
    return found;
}

} // namespace

// Writes `out` only on success. Signs, spaces and a 0x prefix are refused, so callers strip them
// first.
bool parse_unsigned_radix(std::string_view text, unsigned base, uint32_t& out) {
    if (text.empty()) return false;
    uint32_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return false;
        if (digit >= base) return false;
        value = value * base + digit;
    }
    out = value;
    return true;
}

size_t ParseShaderResults(std::string_view text, ShaderResourcesMap& resources) {
    size_t column = 0;
    bool header = true;
    size_t stored = 0;
    std::vector<std::string_view> cells;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        cells.clear();
        for (size_t start = 0;;) {
            size_t tab = line.find('\t', start);
            // On the last cell tab is npos, and the oversized length is cut to the end of the
            // line. At least one cell is pushed even for an empty line, so cells[0] exists below.
            cells.push_back(line.substr(start, tab - start));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (header) {
            header = false;
            bool found = false;
            for (size_t i = 0; i < cells.size(); ++i)
                if (cells[i] == "resources") {
                    column = i;
                    found = true;
                }
            if (!found) return 0;
            continue;
        }
        // Rows with an empty key, or too short to reach the resources column, are skipped and not
        // counted.
        if (cells[0].empty() || cells.size() <= column) continue;
        resources[std::string(cells[0])] = std::string(cells[column]);
        ++stored;
    }
    return stored;
}

// Only spaces separate tokens. An empty or blank record succeeds with no entries; after a failure
// `entries` still holds the tokens read before the bad one.
bool ParseResourcesRecord(std::string_view text, std::vector<ResourceEntry>& entries) {
    entries.clear();
    while (!text.empty()) {
        size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        size_t end = text.find(' ');
        ResourceEntry e;
        if (!parse_token(text.substr(0, end), e)) return false;
        entries.push_back(std::move(e));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    return true;
}

// A mismatch clears the result but the loop goes on, so the remaining entries still take effect.
bool check_resources_record(ShaderReflection& r, const std::vector<ResourceEntry>& entries) {
    bool all = true;
    for (const ResourceEntry& e : entries) {
        ShaderBinding* b = find_last(r, e.set, e.binding);
        if (!b) {
            all = false;
            continue;
        }
        switch (e.kind) {
        case ResourceEntryKind::tex:
        case ResourceEntryKind::img:
            // A handle offset that is already set is kept; the record only fills in bindings that
            // have none.
            if (b->handle_offset < 0)
                apply_handle_role(*b, e.cbuf, uint32_t(e.offset), e.kind == ResourceEntryKind::img);
            break;
        case ResourceEntryKind::cb:
            break;
        case ResourceEntryKind::sb: {
            if (b->descriptor_type != descriptor::storage_buffer || e.cbuf != 0) {
                all = false;
                break;
            }
            // Words become bytes in 64 bits, so a huge offset cannot wrap into a range: word
            // 0x40000044 is byte 0x100000110, not 0x110.
            const uint64_t bytes = uint64_t(uint32_t(e.offset)) * 4;
            b->storage_buffer_offset = int32_t(uint32_t(bytes));
            b->role = BindingKind::none;
            b->slot = -1;
            // A descriptor takes four words, so an offset between two descriptors gets no role or
            // slot. For compute, word 0x88 is byte 0x220, which lies in the range from 0x210 and
            // gives slot (0x220 - 0x210) / 16 = 1.
            if (uint32_t(e.offset) % 4 != 0) break;
            for (const StorageRange& range : kStorageRanges)
                if (range.stage == r.stage && bytes >= range.begin && bytes < range.begin + 256) {
                    b->role = range.role;
                    b->slot = int32_t((bytes - range.begin) / 16);
                }
            break;
        }
        }
    }
    return all;
}

} // namespace nx::nvn
