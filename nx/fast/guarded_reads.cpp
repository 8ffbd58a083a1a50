/*
 * Copies bytes out of the game's memory for host code, answering false where the range cannot be
 * read. working_set_guest_read asks the working set about a range on one or two pages,
 * judge_working_set turns the flag words into refuse, copy or walk, and a walk over the regions
 * settles what they leave open. The copy itself still goes through pace::guarded_guest_read. The
 * switch and the page size are each read once per process and kept.
 */
#include "nx/fast/guarded_reads.h"

#include "nx/core/env_switch.h"
#include "nx/pace/guarded_access.h"

#include <psapi.h>
#include <windows.h>

#include <bit>

namespace nx::fast {

namespace {

bool guarded_read_switch_value() {
    // switch VORELIN_ROOT9_GUARDED_READ [on]: unless it begins with 0, host reads of the game's
    // structures copy under the fault guard; beginning with 0 they decide from the page
    // attributes first.
    static const bool on = env::on_unless_leading_zero("VORELIN_ROOT9_GUARDED_READ");
    return on;
}

uint64_t page_size() {
    static const uint64_t size = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return static_cast<uint64_t>(info.dwPageSize);
    }();
    return size;
}

constexpr uint64_t kValid = 1;
constexpr uint64_t kBad = uint64_t{1} << 31;
constexpr uint32_t kNoAccess = 0x01;
constexpr uint32_t kExecuteOnly = 0x10;
constexpr uint32_t kGuard = 0x100;
constexpr uint32_t kAccessBits = 0xFE; // PAGE_READONLY .. PAGE_EXECUTE_WRITECOPY

enum class Page : uint8_t { refused, undecided, readable };

// Bit 0 of the flag word is valid, bits 4 to 14 are the protection, bit 31 is bad. 0x41 is valid
// with protection 0x04, read-write, so readable; 0x101 carries 0x10, execute-only, and is refused.
// A page outside the working set may still be readable, so it stays undecided.
Page judge_page(uint64_t attributes) {
    if (attributes & kBad) return Page::refused;
    if (!(attributes & kValid)) return Page::undecided;
    const uint32_t protection = static_cast<uint32_t>(attributes >> 4) & 0x7FF;
    if (protection & (kNoAccess | kGuard)) return Page::refused;
    const uint32_t access = protection & kAccessBits;
    // Several access bits at once is no protection Windows hands out; let the
    // region walk say what the page really is.
    if (std::popcount(access) != 1) return Page::undecided;
    return access == kExecuteOnly ? Page::refused : Page::readable;
}

// Each region from `start` to `end` must be committed and readable.
bool regions_readable(uint64_t start, uint64_t end) {
    uint64_t at = start;
    while (at < end) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), &region,
                         sizeof region) == 0)
            return false;
        if (region.State != MEM_COMMIT) return false;
        if (region.Protect == kExecuteOnly || (region.Protect & (kNoAccess | kGuard))) return false;
        const auto base = reinterpret_cast<uintptr_t>(region.BaseAddress);
        // An end that wraps or does not pass the current address is refused, so each turn moves
        // forward and the loop must end.
        if (region.RegionSize > UINT64_MAX - base) return false;
        const uint64_t region_end = base + region.RegionSize;
        if (region_end <= at) return false;
        at = region_end;
    }
    return true;
}

} // namespace

// One refused page refuses the range, and a copy needs every page readable; a readable page beside
// an undecided one goes to the walk.
WorkingSetVerdict judge_working_set(std::span<const uint64_t> page_attributes) {
    if (page_attributes.empty() || page_attributes.size() > 2) return WorkingSetVerdict::walk;
    const Page first = judge_page(page_attributes[0]);
    if (first == Page::refused) return WorkingSetVerdict::refuse;
    if (page_attributes.size() == 1)
        return first == Page::readable ? WorkingSetVerdict::copy : WorkingSetVerdict::walk;
    const Page second = judge_page(page_attributes[1]);
    if (second == Page::refused) return WorkingSetVerdict::refuse;
    if (second == Page::readable && first == Page::readable) return WorkingSetVerdict::copy;
    return WorkingSetVerdict::walk;
}

bool working_set_guest_read(uint64_t source, void* destination, uint64_t length, int32_t* status) {
    int32_t ignored = 0;
    int32_t& said = status ? *status : ignored;
    said = kRefusedBeforeWalk;
    if (source == 0 || length > UINT64_MAX - source) return false;
    const uint64_t end = source + length;
    const uint64_t page = page_size();
    if (length != 0 && page != 0) {
        // With 4,096-byte pages, 16 bytes at 0x1FF8 give first 0x1000 and last 0x2000: two pages.
        // Rounding down the last byte, not the end, keeps a range that stops on a page boundary
        // from counting the next page.
        const uint64_t first = source - source % page;
        const uint64_t last = (end - 1) - (end - 1) % page;
        if (last == first || last == first + page) {
            PSAPI_WORKING_SET_EX_INFORMATION pages[2]{};
            const DWORD count = last == first ? 1 : 2;
            pages[0].VirtualAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(first));
            pages[1].VirtualAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(last));
            if (K32QueryWorkingSetEx(GetCurrentProcess(), pages, count * sizeof pages[0])) {
                const uint64_t attributes[2] = {pages[0].VirtualAttributes.Flags,
                                                pages[1].VirtualAttributes.Flags};
                switch (judge_working_set(std::span(attributes, count))) {
                case WorkingSetVerdict::refuse:
                    return false;
                case WorkingSetVerdict::copy:
                    said = kWorkingSetAllowed;
                    return pace::guarded_guest_read(source, destination, length);
                case WorkingSetVerdict::walk:
                    break;
                }
            }
        }
    }
    // Reached for a zero length, a range over more than two pages, a failed query or an undecided
    // page. For a zero length the walk has no region to test and answers true.
    said = kRegionWalk;
    if (!regions_readable(source, end)) return false;
    return pace::guarded_guest_read(source, destination, length);
}

namespace guarded_read_detail {

bool read_guarded_copy_switch() {
    const bool on = guarded_read_switch_value();
    // Threads racing here store the same value, since the switch is kept in one static; relaxed
    // order is enough because no other data is published with it.
    guarded_copy_choice.store(on ? 1 : 0, std::memory_order_relaxed);
    return on;
}

} // namespace guarded_read_detail

} // namespace nx::fast
