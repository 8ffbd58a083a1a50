/*
 * Gives the device probes one headless Vulkan device and shader records that stay valid until the
 * process ends. Both are held in function-local statics. The device is attempted once, while each
 * file that reflects adds a new record, even when the same path is loaded again.
 */
#include "tools/nvnprobe/probe_device.h"

#include "nx/nvn/shader/shader_reflection.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>

namespace nx::probe {

bool probe_device() {
    // A failure is remembered too: later calls return false without another attempt.
    static const bool made = [] {
        nvn::set_window_handle_source(nullptr);
        std::lock_guard hold(nvn::vulkan_mutex());
        return nvn::create_vulkan_device();
    }();
    return made;
}

const nvn::ShaderRecord* load_probe_shader(const std::string& path, uint64_t key_base,
                                           std::string& error) {
    // A deque, because push_back leaves the addresses of earlier records valid; growing a vector
    // could move records that callers still point to.
    static std::deque<nvn::ShaderRecord> records;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read " + path;
        return nullptr;
    }
    const std::string bytes((std::istreambuf_iterator<char>(f)), {});
    nvn::ShaderRecord r;
    // Whole words only: a 10-byte file gives 2 words and its last 2 bytes are dropped.
    r.words.resize(bytes.size() / 4);
    std::memcpy(r.words.data(), bytes.data(), r.words.size() * 4);
    if (!nvn::ReflectSpirv(r.words.data(), r.words.size(), r.reflection, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    r.stage = r.reflection.stage;
    char key[17];
    std::snprintf(key, sizeof key, "%016llx",
                  static_cast<unsigned long long>(key_base + records.size()));
    r.key = key;
    r.complete = true;
    records.push_back(std::move(r));
    return &records.back();
}

} // namespace nx::probe
