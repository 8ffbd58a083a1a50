/*
 * Keeps one Vulkan pipeline cache for the process and carries it between runs in a file named
 * after the GPU. The first request loads the file and creates the cache; later requests return the
 * same handle, even a null one. Creation times add up in counters that the periodic statistics
 * call prints and clears, and every tenth such call also saves the cache. A save writes only when
 * the data has outgrown what the file is known to hold. Nothing here takes a lock around the
 * shared state.
 */
#include "nx/nvn/shader/pipeline_cache.h"

#include "nx/core/os.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/shader/pipeline_switches.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace nx::nvn {
namespace {

struct CacheState {
    // Set by the first request whatever its outcome, so a disabled or failed cache is not
    // attempted again.
    bool tried = false;
    VkPipelineCache cache = VK_NULL_HANDLE;
    std::string path;
    // Size of the usable data in the file, and the threshold a save must exceed; 0 lets any
    // non-empty cache be written.
    uint64_t saved_size = 0;
};

struct CreationCounters {
    uint64_t pipelines = 0, pipeline_ns = 0, astc = 0, astc_ns = 0, reports = 0;
};

CacheState& cache_state() {
    static CacheState state;
    return state;
}

CreationCounters& counters() {
    static CreationCounters c;
    return c;
}

// Returns an empty vector when the file is missing, empty or unseekable, which the caller treats
// as starting with no data.
std::vector<uint8_t> read_whole(const std::string& path) {
    std::vector<uint8_t> data;
    std::FILE* f = nx::os::open_file_utf8(path, "rb");
    if (!f) return data;
    if (nx::os::seek64(f, 0, SEEK_END) == 0) {
        const int64_t size = nx::os::tell64(f);
        if (size > 0 && nx::os::seek64(f, 0, SEEK_SET) == 0) {
            data.resize(static_cast<size_t>(size));
            // The second resize trims the buffer to the bytes really read, so a short read leaves
            // no zero padding at the end.
            data.resize(std::fread(data.data(), 1, data.size(), f));
        }
    }
    std::fclose(f);
    return data;
}

// The first conversion call only measures. The length is passed explicitly, so no terminator is
// counted, and empty or unconvertible input gives an empty string.
std::wstring wide(const std::string& utf8) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Writes a temporary file of this process beside the target and moves it over
// the target in one step: the old file stays whole until the new one is, and
// two processes saving at once never interleave their bytes.
bool replace_file(const std::string& path, const std::vector<uint8_t>& data) {
    const std::wstring target = wide(path);
    const std::wstring temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // The count is compared with the full 64-bit size, so a partial write fails, as does a size
    // cut down by the DWORD cast.
    bool ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
              written == data.size();
    // Flushed before the move, so that the target name never passes to a file whose contents are
    // still unwritten.
    ok = ok && FlushFileBuffers(file);
    // CloseHandle stands first so that it runs even after a failed write. The handle was opened
    // without sharing, so the move needs it closed.
    ok = CloseHandle(file) && ok;
    ok = ok && MoveFileExW(temp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) DeleteFileW(temp.c_str());
    return ok;
}

// Tries the given data first and falls back to an empty cache; null means that neither could be
// created or the entry point is absent.
VkPipelineCache create_cache(const std::vector<uint8_t>& data) {
    if (!vkCreatePipelineCache) return VK_NULL_HANDLE;
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = data.size();
    info.pInitialData = data.empty() ? nullptr : data.data();
    VkPipelineCache cache = VK_NULL_HANDLE;
    if (vk_check(vkCreatePipelineCache(vk_device(), &info, nullptr, &cache),
                 "vkCreatePipelineCache"))
        return cache;
    if (data.empty()) return VK_NULL_HANDLE;
    // The driver rejected the blob: start empty.
    info.initialDataSize = 0;
    info.pInitialData = nullptr;
    cache = VK_NULL_HANDLE;
    if (vk_check(vkCreatePipelineCache(vk_device(), &info, nullptr, &cache),
                 "vkCreatePipelineCache"))
        return cache;
    return VK_NULL_HANDLE;
}

} // namespace

// Both IDs are padded to four hex digits: vendor 0x1234 with device 0xab gives
// "/pipelines_1234_00ab.bin" under the data root.
std::string pipeline_cache_path(uint32_t vendor, uint32_t device) {
    char name[64];
    std::snprintf(name, sizeof name, "/pipelines_%04x_%04x.bin", vendor, device);
    return nx::os::data_root() + name;
}

// Checks only the standard header at the front, not the payload. The size test comes first, so
// empty data with a null pointer is never read; the copy avoids relying on the blob's alignment.
bool pipeline_cache_blob_matches(const void* data, size_t size,
                                 const VkPhysicalDeviceProperties& device) {
    VkPipelineCacheHeaderVersionOne header;
    if (size < sizeof header) return false;
    std::memcpy(&header, data, sizeof header);
    return header.headerSize >= sizeof header &&
           header.headerVersion == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
           header.vendorID == device.vendorID && header.deviceID == device.deviceID &&
           std::memcmp(header.pipelineCacheUUID, device.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

// The first call must come after the Vulkan device exists, because its properties name the file
// and its result is kept for good.
VkPipelineCache get_pipeline_cache() {
    CacheState& s = cache_state();
    if (s.tried) return s.cache;
    s.tried = true;
    if (!pipeline_cache_enabled()) return VK_NULL_HANDLE;
    const VkPhysicalDeviceProperties& device = vulkan_context().properties;
    s.path = pipeline_cache_path(device.vendorID, device.deviceID);
    const std::vector<uint8_t> data = read_whole(s.path);
    s.cache = create_cache(data);
    // A blob of another driver or GPU is not what the file should hold: the
    // first save replaces it, however small the new cache is.
    s.saved_size = pipeline_cache_blob_matches(data.data(), data.size(), device) ? data.size() : 0;
    render_log("nvn/vk: pipeline cache %s (%zu bytes loaded)", s.path.c_str(), data.size());
    return s.cache;
}

void save_pipeline_cache() {
    CacheState& s = cache_state();
    if (!s.cache || !vkGetPipelineCacheData) return;
    size_t size = 0;
    if (vkGetPipelineCacheData(vk_device(), s.cache, &size, nullptr) != VK_SUCCESS) return;
    // After loading a matching 5000-byte file, a cache still at 5000 bytes is skipped and one of
    // 5200 is written.
    if (size <= s.saved_size) return;
    std::vector<uint8_t> data(size);
    // Only negative results are errors. VK_INCOMPLETE is positive, so a cache that grew between
    // the two calls still yields data, and the resize below keeps just the bytes returned.
    if (vkGetPipelineCacheData(vk_device(), s.cache, &size, data.data()) < 0) return;
    data.resize(size);
    // The threshold moves only after a successful replacement, so a failed save is tried again at
    // the next one.
    if (replace_file(s.path, data)) s.saved_size = size;
}

void note_pipeline_creation(uint64_t nanoseconds) {
    CreationCounters& c = counters();
    ++c.pipelines;
    c.pipeline_ns += nanoseconds;
}

void note_astc_decode(uint64_t nanoseconds) {
    CreationCounters& c = counters();
    ++c.astc;
    c.astc_ns += nanoseconds;
}

void print_creation_statistics(uint64_t frames) {
    CreationCounters& c = counters();
    if (c.pipelines != 0 || c.astc != 0)
        render_log("nvn/vk: created over %llu frames: %llu pipelines (%.1f ms), %llu ASTC textures "
                   "decoded (%.1f ms)",
                   (unsigned long long)frames, (unsigned long long)c.pipelines,
                   double(c.pipeline_ns) / 1e6, (unsigned long long)c.astc,
                   double(c.astc_ns) / 1e6);
    // The totals cover one reporting interval, whereas the report count runs on, since the save
    // schedule depends on it.
    c.pipelines = c.pipeline_ns = c.astc = c.astc_ns = 0;
    // Counts calls, including those that print nothing: the 10th, 20th and 30th save.
    if (++c.reports % 10 == 0) save_pipeline_cache();
}

PipelineCacheState pipeline_cache_state() {
    const CacheState& s = cache_state();
    return {s.tried, s.cache, s.path, s.saved_size, counters().reports};
}

namespace testing {
// Clears the tried flag too, so the next request reads the file again. The device must still exist
// when a cache is held, and handles given out earlier become invalid.
void reset_pipeline_cache() {
    CacheState& s = cache_state();
    if (s.cache && vkDestroyPipelineCache) vkDestroyPipelineCache(vk_device(), s.cache, nullptr);
    s = CacheState{};
    counters() = CreationCounters{};
}
} // namespace testing

} // namespace nx::nvn
