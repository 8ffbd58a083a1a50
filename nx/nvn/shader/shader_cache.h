// Shader records by key for the life of the process: the lookup that turns a
// guest (code, control section) pair into a record, finding its SPIR-V and
// resources record in the asset pack or the loose assets, or translating it.
#pragma once

#include "nx/nvn/shader/resources_record.h"
#include "nx/nvn/shader/shader_record.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace nx::nvn {

struct ShaderCache {
    std::mutex mutex;
    // A null record stands for a key whose build failed.
    std::unordered_map<std::string, std::unique_ptr<ShaderRecord>> records;
    ShaderResourcesMap resources;
    bool results_loaded = false;
};

ShaderCache& shader_cache();

// The record of the shader whose code and control section lie at these host
// addresses, or null (every failure is logged). `code_readable` is how many
// bytes from `code` its memory holds: longer code is refused.
const ShaderRecord* LookupShaderRecord(const void* code, size_t code_readable, const void* control);

// Builds `record` from the module words (moved in) and the resources text (or
// null); false with the reason in `error`.
bool BuildShaderObject(const void* code, const void* control, std::vector<uint32_t>&& words,
                       const std::string* resources, ShaderRecord& record, std::string& error);

// The cached record of a 16-digit key, or null.
const ShaderRecord* find_shader_by_key(const std::string& key);

// One shader asset into `out`: from the pack while one is open (entries under
// "<data root>/assets/" only), else from the file. True when all was read.
bool read_shader_asset(const std::string& path, std::string& out);

} // namespace nx::nvn
