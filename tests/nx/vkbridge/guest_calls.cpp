/*
 * Calls guest functions by address through a guest context and returns X0, with the X registers
 * poisoned beforehand so that a test can see which ones changed. Commands are found as a guest
 * finds them: the constructor gets the address of vkGetInstanceProcAddr and later lookups go
 * through it. Two text helpers split captured output into lines and count equal ones.
 */
#include "guest_calls.h"

#include <algorithm>

#include "guest/guest_functions.h"
#include "nx/nvn/entry/entry_registry.h"

namespace nx::test {
namespace {
constexpr uint64_t kReturn = 0x7000040004;
}

GuestVulkan::GuestVulkan() {
    get_instance_proc_ = nx::nvn::graphics_proc_address("vkGetInstanceProcAddr");
}

uint64_t GuestVulkan::call(uint64_t target, std::initializer_list<uint64_t> args) {
    for (uint64_t& x : ctx.x) x = kPoison;
    size_t i = 0;
    for (uint64_t a : args) ctx.x[i++] = a;
    nx::fixture::call_indirect(&ctx, target, kReturn);
    return ctx.x[0];
}

// Speaks of the latest call only, since each one poisons the registers anew. X30 is left out of
// the loop because it holds the return address.
bool GuestVulkan::registers_kept_above(unsigned last_argument) const {
    for (unsigned i = last_argument + 1; i < 30; ++i)
        if (ctx.x[i] != kPoison) return false;
    return ctx.x[30] == kReturn;
}

uint64_t GuestVulkan::proc(const char* name, uint64_t instance) {
    return call(get_instance_proc_, {instance, reinterpret_cast<uint64_t>(name)});
}

uint64_t GuestVulkan::device_proc(const char* name, uint64_t device) {
    return call(proc("vkGetDeviceProcAddr"), {device, reinterpret_cast<uint64_t>(name)});
}

uint64_t GuestVulkan::vk(const char* name, std::initializer_list<uint64_t> args) {
    return call(proc(name), args);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Inner empty lines are kept and a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        std::string line = text.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = stop + 1;
    }
    return lines;
}

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

} // namespace nx::test
