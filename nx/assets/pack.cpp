/*
 * Wraps one process-wide AssetPack in plain functions that return numbers instead of throwing.
 * Openers and reads reach the pack through an INIT_ONCE, so the first of them decides which pack
 * the process uses; a read made before open_pack_at settles on the default pack. guarded turns
 * exceptions into a failure value and a text in t_error, which belongs to the calling thread.
 */
#include "nx/assets/pack.h"

#include "nx/assets/asset_pack.h"
#include "nx/core/thread_text.h"

#include <windows.h>

#include <type_traits>

namespace nx::assets {
namespace {

struct ProcessPack {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    AssetPack pack;
};

ProcessPack& process_pack() {
    static ProcessPack* pack = new ProcessPack; // never destroyed: callers may run at exit
    return *pack;
}

// The longest text is the missing-entry text for a name of the longest valid
// length (511 bytes); a longer, invalid name is cut.
thread_local nx::ThreadText<1024> t_error;
static_assert(std::is_trivially_destructible_v<decltype(t_error)>);

void set_thread_error(const char* text) {
    t_error.set(text);
}

struct OpenRequest {
    const wchar_t* path;
};

BOOL CALLBACK open_once(PINIT_ONCE, PVOID parameter, PVOID*) {
    const auto* request = static_cast<const OpenRequest*>(parameter);
    process_pack().pack.open(request->path);
    // TRUE even after a failed open, since FALSE would let a later call run the open again; the
    // outcome is kept in the pack's state.
    return TRUE;
}

int open_process_pack(const wchar_t* path) {
    ProcessPack& p = process_pack();
    OpenRequest request{path};
    InitOnceExecuteOnce(&p.once, open_once, &request, nullptr);
    const int state = p.pack.state();
    // Copied on each call, not just the one that opened, so a thread arriving after the failure
    // also gets the text.
    if (state < 0) set_thread_error(p.pack.error().c_str());
    return state;
}

// Runs `body` on the opened pack; any failure leaves its text in the thread's
// last error and yields `failed`.
template <typename Result, typename Body> Result guarded(Result failed, Body&& body) {
    try {
        // The result can be ignored: the AssetPack method in `body` calls require_open, which
        // throws when the pack is absent or failed.
        open_process_pack(nullptr);
        return body(process_pack().pack);
    } catch (const std::exception& e) {
        set_thread_error(e.what());
    } catch (...) {
        set_thread_error("Unknown asset pack failure");
    }
    return failed;
}

} // namespace

int open_default_pack() {
    return open_process_pack(nullptr);
}

int open_pack_at(const wchar_t* path) {
    return open_process_pack(path);
}

const char* last_error() {
    return t_error.c_str();
}

int has_entry(const char* name) {
    return guarded(0, [&](AssetPack& pack) { return pack.has_entry(name) ? 1 : 0; });
}

int read_entry(const char* name, void* buffer, uint64_t size) {
    return guarded(0, [&](AssetPack& pack) {
        pack.read_entry(name, buffer, size);
        return 1;
    });
}

int read_entry_alloc(const char* name, uint8_t** buffer, uint64_t* size) {
    if (!buffer || !size) return 0;
    *buffer = nullptr;
    *size = 0;
    return guarded(0, [&](AssetPack& pack) {
        uint64_t bytes = 0;
        uint8_t* data = pack.read_entry_alloc(name, bytes);
        *buffer = data;
        *size = bytes;
        return 1;
    });
}

void free_buffer(void* buffer) {
    // Has to be the heap AssetPack::read_entry_alloc allocates from.
    if (buffer) HeapFree(GetProcessHeap(), 0, buffer);
}

uint64_t romfs_size() {
    // Result is spelled out because a plain 0 would deduce int and cut the 64-bit size.
    return guarded<uint64_t>(0, [&](AssetPack& pack) { return pack.romfs_size(); });
}

int read_romfs(void* buffer, uint64_t offset, uint64_t length) {
    return guarded(0, [&](AssetPack& pack) {
        pack.read_romfs(buffer, offset, length);
        return 1;
    });
}

} // namespace nx::assets
