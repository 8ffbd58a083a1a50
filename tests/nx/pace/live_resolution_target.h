// Role 1's main target of the fixture renderer on the real renderer, as the
// game has it: the render heap's start is an NVN memory pool, every build of
// the targets makes role 1's texture again in its block through the NVN
// entries (the stand-in guest driver answering the builder getters), and a
// submission through the queue clears it and draws into its left half. Used
// by the live-resolution target test and paceprobe; needs the Vulkan device
// (the test device under NX_HEADLESS).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nx::test {

// RGBA8 texels of the clear and of the left half drawn over it.
inline constexpr uint8_t kClearTexel[4] = {0, 0, 255, 255};
inline constexpr uint8_t kDrawnTexel[4] = {255, 255, 0, 255};

// Makes the device, the pools, the program and the road the fixture's game
// takes; before reset_renderer, which then makes role 1's first texture.
// False (with a line on stderr) when something cannot be made.
bool install_target_road();

// Role 1's NVN texture object (the start of the game's texture object), and
// the memory pool over the render heap's start that its storage lies in.
uint64_t role1_texture();
uint64_t render_heap_pool();

// One list recorded through the command-buffer entries (the clear, then
// the left half) and submitted to the queue; returns once the GPU finished.
// False when an entry did not answer as it must.
bool draw_role1_target();

struct TargetPicture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba; // rows top down, tightly packed
};
// Role 1's GPU image read back; empty when it has none written.
TargetPicture read_role1_target();

// "" when the picture is the clear with its left half drawn, else the first
// texel that is not.
std::string half_split_problem(const TargetPicture& picture);

// The picture as a binary PPM (P6, RGB); false when it cannot be written.
bool write_ppm(const TargetPicture& picture, const std::string& path);

} // namespace nx::test
