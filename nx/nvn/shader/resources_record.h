// The two texts of the asset-setup tool that say where each SPIR-V binding's
// resource comes from in the guest's model: the shader records table
// "results.tsv" and, per shader, its resources record.
#pragma once

#include "nx/nvn/shader/shader_reflection.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nx::nvn {

enum class ResourceEntryKind : uint8_t { cb = 0, sb = 1, tex = 2, img = 3 };

// One token of a resources record.
struct ResourceEntry {
    ResourceEntryKind kind = ResourceEntryKind::cb;
    uint32_t set = 0;
    uint32_t binding = 0;
    int32_t cbuf = -1;
    int32_t offset = -1; // sb: word index into c[0]; tex, img: handle offset
    uint32_t count = 1;
    std::string type_text;
};

using ShaderResourcesMap = std::unordered_map<std::string, std::string>;

// Stores key -> resources text for every row of the table; the number of rows
// stored (a replaced row counts again). 0 when the first line has no
// "resources" cell.
size_t ParseShaderResults(std::string_view text, ShaderResourcesMap& resources);

// Clears `entries` and parses the record into them; false when any token is
// unreadable.
bool ParseResourcesRecord(std::string_view text, std::vector<ResourceEntry>& entries);

// Applies the entries to the reflection's bindings; false when some entry
// names no binding or the wrong kind of one (the others are still applied).
bool check_resources_record(ShaderReflection& reflection,
                            const std::vector<ResourceEntry>& entries);

// The whole non-empty text as digits of the base (10 or 16), wrapping at 32
// bits.
bool parse_unsigned_radix(std::string_view text, unsigned base, uint32_t& out);

// The handle rules shared by the names and the records: constant buffer 2
// when unnamed (negative), the c[2] slot ranges, handles in uniform blocks.
void apply_handle_role(ShaderBinding& binding, int64_t cbuf, uint32_t offset, bool image);

} // namespace nx::nvn
