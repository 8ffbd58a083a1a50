/*
 * Claims guest memory at fixed host addresses with VirtualAlloc, so a block handed out anywhere
 * else counts as a failure and is released. TLS pages go through commit_guest_range, which works
 * inside an existing reservation or makes its own; the stack, heap and alias regions are reserved
 * without access.
 */
#include "nx/core/address_space.h"

#include "nx/core/guest_layout.h"

#include <windows.h>

namespace nx {
namespace {

void* at(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

bool commit_tls_page(uint64_t page) {
    if (!commit_guest_range(page, layout::kTlsPageSize)) return false;
    *static_cast<uint64_t*>(at(page + kTlsThreadTypePointer)) = page + kTlsThreadTypeArea;
    return true;
}

} // namespace

bool commit_guest_range(uint64_t address, uint64_t size) {
    // Committing an already reserved range is the common case for images and
    // TLS pages of a region reserved earlier; try that first.
    void* got = VirtualAlloc(at(address), size, MEM_COMMIT, PAGE_READWRITE);
    // VirtualAlloc returns a rounded-down base, so this exact match needs a page-aligned address,
    // and a new reservation below needs one aligned to 64 KiB.
    if (got == at(address)) return true;
    got = VirtualAlloc(at(address), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (got == at(address)) return true;
    if (got) VirtualFree(got, 0, MEM_RELEASE);
    return false;
}

bool reserve_stack_region() {
    void* got = VirtualAlloc(at(layout::kStackRegionBase), layout::kStackRegionSize, MEM_RESERVE,
                             PAGE_NOACCESS);
    if (got != at(layout::kStackRegionBase)) {
        if (got) VirtualFree(got, 0, MEM_RELEASE);
        return false;
    }
    // Only the first kMainStackSize bytes of the region become usable; the rest stays reserved and
    // faults if touched.
    return VirtualAlloc(at(layout::kStackRegionBase), layout::kMainStackSize, MEM_COMMIT,
                        PAGE_READWRITE) == at(layout::kStackRegionBase);
}

bool commit_main_tls_page() {
    return commit_tls_page(layout::kMainTlsPage);
}

bool commit_thread_tls_page(unsigned record) {
    if (record >= layout::kGuestThreadRecords) return false;
    return commit_tls_page(layout::thread_tls_page(record));
}

bool reserve_heap(bool write_watch, unsigned long* error) {
    DWORD type = MEM_RESERVE | (write_watch ? MEM_WRITE_WATCH : 0);
    void* got = VirtualAlloc(at(layout::kHeapBase), layout::kHeapReserveSize, type, PAGE_NOACCESS);
    if (got == at(layout::kHeapBase)) return true;
    // Taken before VirtualFree, which may replace the thread's last error.
    if (error) *error = GetLastError();
    if (got) VirtualFree(got, 0, MEM_RELEASE);
    return false;
}

uint64_t reserve_alias_region() {
    // Candidates are tried in table order, and a miss leaves nothing reserved before the next one.
    for (uint64_t base : layout::kAliasCandidates) {
        void* got = VirtualAlloc(at(base), layout::kAliasSize, MEM_RESERVE, PAGE_NOACCESS);
        if (got == at(base)) return base;
        if (got) VirtualFree(got, 0, MEM_RELEASE);
    }
    return 0;
}

} // namespace nx
