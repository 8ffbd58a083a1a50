// The guest's side of the bridge tests: Vulkan commands called as generated
// code calls them, through a stub address with the dispatcher, every register
// the command does not read poisoned; the first vkGetInstanceProcAddr from
// the registry as the game's import of it resolves.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "nx/core/guest_context.h"

namespace nx::test {

inline constexpr uint64_t kPoison = 0xBADC0FFEE0DDF00D;

class GuestVulkan {
public:
    GuestVulkan();
    // X0, X1, ... from `args`, the rest poisoned; the result is X0.
    uint64_t call(uint64_t target, std::initializer_list<uint64_t> args);
    // The address the guest's vkGetInstanceProcAddr gives for `name`.
    uint64_t proc(const char* name, uint64_t instance = 0);
    uint64_t device_proc(const char* name, uint64_t device);
    // Calls the command `name` (looked up with a null instance).
    uint64_t vk(const char* name, std::initializer_list<uint64_t> args);
    // Whether the registers above the call's last argument and the link
    // register are as the call site left them.
    bool registers_kept_above(unsigned last_argument) const;

    GuestContext ctx{};

private:
    uint64_t get_instance_proc_ = 0;
};

template <typename T> uint64_t guest_address(T* p) {
    return reinterpret_cast<uint64_t>(p);
}

// The stderr lines a call writes.
std::vector<std::string> lines_of(const std::string& text);
size_t count_of(const std::vector<std::string>& lines, const std::string& line);

} // namespace nx::test
