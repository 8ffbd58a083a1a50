#include "nx/vkdefer/layer.h"

#include "nx/core/os.h"
#include "nx/core/process_exit.h"
#include "nx/vkdefer/deferral_switches.h"
#include "nx/vkdefer/system_seam.h"

#include <windows.h>

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>
#include <new>

namespace nx::vkdefer {
namespace {

// The ring lives for the process and is never destroyed: a static buffer
// rather than a static object, so no exit-time destructor runs under a
// recorder that is still executing.
alignas(DeferralRing) unsigned char ring_storage[sizeof(DeferralRing)];
std::atomic<DeferralRing*> the_ring{nullptr};
std::atomic<uint32_t> recorder_id{0};

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Resolved by name: the entry point is newer than the import libraries, and
// some systems export it from kernelbase only.
void describe_thread(const wchar_t* description) {
    FARPROC entry = nullptr;
    for (const wchar_t* module : {L"kernel32.dll", L"kernelbase.dll"}) {
        const HMODULE handle = GetModuleHandleW(module);
        entry = handle ? GetProcAddress(handle, "SetThreadDescription") : nullptr;
        if (entry) break;
    }
    const auto set_description =
        reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(entry));
    if (set_description) set_description(GetCurrentThread(), description);
}

DWORD WINAPI recorder_entry(void*) {
    recorder_thread_main();
}

} // namespace

DeferralRing* deferral_ring() {
    return the_ring.load(std::memory_order_acquire);
}

bool make_ring() {
    if (deferral_ring()) return true;
    void* region = VirtualAlloc(nullptr, kRingBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!region) return false;
    auto* ring = new (ring_storage)
        DeferralRing(static_cast<std::byte*>(region), ring_settings(), system_seam());
    the_ring.store(ring, std::memory_order_release);
    return true;
}

void start_recorder_thread() {
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, recorder_entry, nullptr, 0, &id);
    if (!thread) fail_recorder_start(GetLastError());
    recorder_id.store(id, std::memory_order_release);
    // Detached: the thread never ends, and nothing waits for it.
    CloseHandle(thread);
}

void recorder_thread_main() {
    describe_thread(L"vk record86");
    nx::os::set_thread_name("vk record86");
    deferral_ring()->run_recorder();
}

uint32_t recorder_thread_id() {
    return recorder_id.load(std::memory_order_acquire);
}

void publish() {
    if (DeferralRing* ring = deferral_ring()) ring->publish();
}

void drain() {
    if (DeferralRing* ring = deferral_ring()) ring->drain();
}

int32_t recorder_spin_count() {
    return recorder_spin_count_for(ring_settings());
}

uint64_t wake_threshold_bytes() {
    return ring_settings().wake_threshold;
}

void fail_recorder_start(unsigned long error) {
    nx::print(stderr, "Vulkan call deferral: cannot start the recorder thread (error %lu)\n",
              error);
    nx::end_process(nx::kExitRuntime);
}

} // namespace nx::vkdefer
