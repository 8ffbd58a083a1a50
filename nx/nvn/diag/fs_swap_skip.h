// NX_SWAP_FS ("<key>=<key>") replaces one fragment shader by another for the
// draws that use it; NX_SKIP_FS drops every draw whose fragment key occurs in
// its text. Both by shader key, without touching the game; the draw replay
// calls this once per draw, before anything of it reaches Vulkan.
#pragma once

#include <vector>

namespace nx::nvn {

struct ShaderRecord;

// False when the draw is skipped. On a swap `stages` is pointed at `scratch`
// (a copy with every occurrence of the old fragment shader replaced) and
// `fragment` at the replacement; the bound list itself never changes.
bool apply_fs_swap_and_skip(const std::vector<const ShaderRecord*>*& stages,
                            const ShaderRecord*& fragment,
                            std::vector<const ShaderRecord*>& scratch);

// Either switch is set (block-draw batching stays off then).
bool fs_swap_or_skip_set();

} // namespace nx::nvn
