// What the probes that run on the real device share: the renderer's device
// made once without a window, and shader records read from SPIR-V files.
#pragma once

#include "nx/nvn/shader/shader_record.h"

#include <cstdint>
#include <string>

namespace nx::probe {

// The renderer's device, made at the first call (headless); false without one.
bool probe_device();

// A record of the SPIR-V file, reflected and kept for the process (the
// renderer's caches key on it); its key is key_base plus its number. Null
// with the reason in `error`.
const nvn::ShaderRecord* load_probe_shader(const std::string& path, uint64_t key_base,
                                           std::string& error);

} // namespace nx::probe
