#include "nx/pace/guarded_access.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <xmmintrin.h>

// The copy itself. mingw has no __try, so the copy is a few instructions
// whose addresses the exception filter below knows: a fault between the body
// and its end resumes at the failure exit with 0 in EAX. It is a leaf that
// touches neither the stack nor a register the caller keeps, so that exit is
// a plain return. R9 carries the caller's fault record through the fault
// untouched. The copy moves sixty-four bytes a step, then sixteen, eight and
// one: the hooks read a few words at a time, where `rep movsb` costs more to
// start than they take, and whole palettes, where it ran at a fraction of
// what plain vector moves do here.
extern "C" int nx_pace_guarded_copy(void* destination, const void* source, size_t size,
                                    void* fault);
extern "C" char nx_pace_guarded_copy_body[];
extern "C" char nx_pace_guarded_copy_body_end[];
extern "C" char nx_pace_guarded_copy_fault[];

asm(R"(
    .text
    .p2align 4
    .globl nx_pace_guarded_copy
    .globl nx_pace_guarded_copy_body
    .globl nx_pace_guarded_copy_body_end
    .globl nx_pace_guarded_copy_fault
    .def nx_pace_guarded_copy; .scl 2; .type 32; .endef
nx_pace_guarded_copy:
nx_pace_guarded_copy_body:
    cmpq $64, %r8
    jb 7f
3:
    movdqu (%rdx), %xmm0
    movdqu 16(%rdx), %xmm1
    movdqu 32(%rdx), %xmm2
    movdqu 48(%rdx), %xmm3
    movdqu %xmm0, (%rcx)
    movdqu %xmm1, 16(%rcx)
    movdqu %xmm2, 32(%rcx)
    movdqu %xmm3, 48(%rcx)
    addq $64, %rdx
    addq $64, %rcx
    subq $64, %r8
    cmpq $64, %r8
    jae 3b
7:
    cmpq $16, %r8
    jb 5f
6:
    movdqu (%rdx), %xmm0
    movdqu %xmm0, (%rcx)
    addq $16, %rdx
    addq $16, %rcx
    subq $16, %r8
    cmpq $16, %r8
    jae 6b
5:
    cmpq $8, %r8
    jb 2f
1:
    movq (%rdx), %rax
    movq %rax, (%rcx)
    addq $8, %rdx
    addq $8, %rcx
    subq $8, %r8
    cmpq $8, %r8
    jae 1b
2:
    testq %r8, %r8
    jz 4f
    movb (%rdx), %al
    movb %al, (%rcx)
    incq %rdx
    incq %rcx
    decq %r8
    jmp 2b
nx_pace_guarded_copy_body_end:
4:
    movl $1, %eax
    ret
nx_pace_guarded_copy_fault:
    xorl %eax, %eax
    ret
)");

namespace nx::pace {

namespace {

struct GuardedFault {
    uint64_t code;
    uint64_t address;
    uint32_t control; // the control register as the fault found it
};

constexpr DWORD kAccessViolation = 0xC0000005;
constexpr DWORD kInPageError = 0xC0000006;
constexpr DWORD kGuardPageViolation = 0x80000001;

// A guard page fires once and loses its guard; whoever set it (a watcher of
// the game's own, or the game) expects it still to be there.
void rearm_guard(uint64_t code, uint64_t address) {
    if (code != kGuardPageViolation || address == 0) return;
    MEMORY_BASIC_INFORMATION page{};
    const void* where = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
    if (VirtualQuery(where, &page, sizeof page) != sizeof page) return;
    if (page.State != MEM_COMMIT || (page.Protect & PAGE_GUARD) != 0) return;
    DWORD old = 0;
    VirtualProtect(const_cast<void*>(where), 1, page.Protect | PAGE_GUARD, &old);
}

// The image the in-place loads were compiled into: the filter reads the
// marker in front of a faulting instruction only inside it, where the bytes
// are sure to be mapped.
uintptr_t image_start = 0;
uintptr_t image_end = 0;

constexpr size_t kMarkSize = 15;
constexpr uint32_t kMarkTag = 0x5247584e;

// Where a faulting in-place load resumes, or 0 when the instruction is not one.
uintptr_t in_place_exit(uintptr_t rip) {
    if (rip < image_start + kMarkSize || rip >= image_end) return 0;
    const auto* mark = reinterpret_cast<const uint8_t*>(rip - kMarkSize);
    uint32_t tag = 0;
    int32_t distance = 0;
    std::memcpy(&tag, mark + 4, 4);
    std::memcpy(&distance, mark + 11, 4);
    if (mark[0] != 0x0f || mark[1] != 0x1f || mark[2] != 0x84 || mark[3] != 0x00 ||
        tag != kMarkTag || mark[8] != 0x0f || mark[9] != 0x1f || mark[10] != 0x80)
        return 0;
    return rip + static_cast<intptr_t>(distance);
}

// Only the copies' own faults, and only the three memory codes: everything
// else continues the search, so the boot's fault filter still reports a real
// crash. Continuing restores every register from the fault's context, the
// control register with them.
LONG CALLBACK guarded_copy_filter(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    CONTEXT* context = info->ContextRecord;
    const DWORD code = record->ExceptionCode;
    if (code != kAccessViolation && code != kInPageError && code != kGuardPageViolation)
        return EXCEPTION_CONTINUE_SEARCH;
    const uint64_t address = record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
    if (context->Rip >= reinterpret_cast<DWORD64>(nx_pace_guarded_copy_body) &&
        context->Rip < reinterpret_cast<DWORD64>(nx_pace_guarded_copy_body_end)) {
        auto* fault = reinterpret_cast<GuardedFault*>(context->R9);
        fault->code = code;
        fault->address = address;
        fault->control = context->MxCsr;
        context->Rip = reinterpret_cast<DWORD64>(nx_pace_guarded_copy_fault);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    const uintptr_t exit = in_place_exit(static_cast<uintptr_t>(context->Rip));
    if (exit == 0) return EXCEPTION_CONTINUE_SEARCH;
    // An in-place load's failure exit is the caller's own code, with no room
    // for the fault's record, so the guard goes back from here.
    rearm_guard(code, address);
    context->Rip = exit;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Kept out of line: the copies that succeed, nearly all of them, then need no
// room for the page query on their way.
[[gnu::noinline, gnu::cold]] void after_fault(const GuardedFault& fault) {
    _mm_setcsr(fault.control);
    rearm_guard(fault.code, fault.address);
}

bool wraps(uint64_t start, size_t size) {
    return size > UINT64_MAX - start;
}

bool copy_guarded(void* destination, const void* source, size_t size) {
    guarded_detail::ensure_filter();
    // The copy does no arithmetic; only the way back from a fault could hand
    // the control register back changed, so only that way restores it, from
    // the fault's own record of it: reading the register before every copy
    // cost more than the short copies themselves.
    GuardedFault fault{0, 0, 0};
    if (nx_pace_guarded_copy(destination, source, size, &fault)) [[likely]]
        return true;
    after_fault(fault);
    return false;
}

} // namespace

namespace guarded_detail {

// A plain flag in front of the once-only installation: every copy asks, and
// the guard of a function-local static kept the copy's registers saved.
bool filter_ready = false;

// First in the chain, so no handler installed before it sees a fault that is
// only a false answer.
[[gnu::noinline, gnu::cold]] void install_filter() {
    static const bool installed = [] {
        HMODULE image = nullptr;
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCSTR>(&guarded_copy_filter), &image)) {
            const auto base = reinterpret_cast<uintptr_t>(image);
            const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
            const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
            image_start = base;
            image_end = base + headers->OptionalHeader.SizeOfImage;
        }
        return AddVectoredExceptionHandler(1, guarded_copy_filter) != nullptr;
    }();
    (void)installed;
    __atomic_store_n(&filter_ready, true, __ATOMIC_RELEASE);
}

} // namespace guarded_detail

bool guarded_guest_read_any(uint64_t source, void* destination, size_t size) {
    if (source == 0) return false;
    if (size == 0) return true;
    const auto host = reinterpret_cast<uintptr_t>(destination);
    if (destination == nullptr || wraps(source, size) || wraps(host, size)) return false;
    return copy_guarded(destination, reinterpret_cast<const void*>(static_cast<uintptr_t>(source)),
                        size);
}

bool guarded_guest_write(uint64_t destination, const void* source, size_t size) {
    if (destination == 0) return false;
    if (size == 0) return true;
    const auto host = reinterpret_cast<uintptr_t>(source);
    if (source == nullptr || wraps(destination, size) || wraps(host, size)) return false;
    // The copy runs forwards: an overlapping source would read bytes it had
    // already overwritten.
    if (destination < host + size && host < destination + size) return false;
    return copy_guarded(reinterpret_cast<void*>(static_cast<uintptr_t>(destination)), source, size);
}

} // namespace nx::pace
