#include "nx/dev/direct_start.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace nx::dev {
namespace {

constexpr int kPathTooLong = -111;
constexpr size_t kRedirectCapacity = 255;

struct DirectStart {
    std::mutex lock; // the start-request lock
    std::map<uint32_t, uint32_t> catalogue;
    bool pending = false;
    bool queued = false;
    DirectStartRequest pending_request{};
    DirectStartRequest queued_request{};
    DirectStartStatus status{};
    std::atomic<int> dev_menu{0};
    std::wstring save_redirect;
    bool redirect = false;
    std::atomic<unsigned> folder_counter{0}; // the first folder gets 1
};

DirectStart& state() {
    static DirectStart s;
    return s;
}

bool well_formed(const DirectStartRequest& r) {
    if (r.version != 1 || r.standing_override > 1) return false;
    if (r.standing_override == 1 && r.standing > 255) return false;
    if (r.difficulty < -1 || r.difficulty > 3) return false;
    if (r.reserved_minus_one != -1) return false;
    for (uint32_t word : r.reserved)
        if (word != 0) return false;
    return true;
}

void set_status_text(DirectStartStatus& status, const char* text) {
    std::memset(status.text, 0, sizeof status.text);
    std::strncpy(status.text, text, sizeof status.text - 1);
}

} // namespace

void register_destination(uint32_t id, uint32_t capabilities) {
    std::lock_guard hold(state().lock);
    state().catalogue[id] = capabilities;
}

bool submit_start_request(const DirectStartRequest& request) {
    if (!well_formed(request)) return false;
    DirectStart& s = state();
    std::lock_guard hold(s.lock);
    auto found = s.catalogue.find(request.destination_id);
    if (found == s.catalogue.end()) return false;
    uint32_t caps = found->second;
    if (!(caps & kCanStart)) return false;
    if (request.standing_override == 1 && !(caps & kCanOverrideStanding)) return false;
    if (request.difficulty != -1 && !(caps & kCanChooseDifficulty)) return false;
    if (s.pending) {
        s.queued = true;
        s.queued_request = request;
        return true;
    }
    s.pending = true;
    s.pending_request = request;
    s.status.version = 1;
    ++s.status.sequence;
    s.status.active = 1;
    s.status.destination_id = request.destination_id;
    set_status_text(s.status, "Queued for the scene manager.");
    return true;
}

int start_pending() {
    std::lock_guard hold(state().lock);
    return state().pending ? 1 : 0;
}

void copy_start_status(DirectStartStatus* out) {
    if (!out) return;
    std::lock_guard hold(state().lock);
    *out = state().status;
}

void set_dev_menu_mode(bool on) {
    state().dev_menu.store(on ? 1 : 0);
}

int dev_menu_mode() {
    return state().dev_menu.load();
}

int prepare_dev_save_copy() {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0) return -static_cast<int>(GetLastError());
    if (n > MAX_PATH) return kPathTooLong;
    wchar_t name[96];
    swprintf(name, 96, L"VorelinDev-%lu-%llu-%u", GetCurrentProcessId(),
             static_cast<unsigned long long>(GetTickCount64()), ++state().folder_counter);
    std::wstring folder = std::wstring(temp, n) + name;
    std::wstring copy = folder + L"\\save.dat";
    if (copy.size() > kRedirectCapacity) return kPathTooLong;
    if (!CreateDirectoryW(folder.c_str(), nullptr)) return -static_cast<int>(GetLastError());
    const wchar_t* source = L"save.dat";
    if (GetFileAttributesW(source) == INVALID_FILE_ATTRIBUTES) source = L"save\\system_dat";
    if (GetFileAttributesW(source) != INVALID_FILE_ATTRIBUTES &&
        !CopyFileW(source, copy.c_str(), TRUE))
        return -static_cast<int>(GetLastError());
    std::lock_guard hold(state().lock);
    state().save_redirect = copy;
    state().redirect = true;
    return 1;
}

bool save_redirect(std::wstring* path) {
    std::lock_guard hold(state().lock);
    if (!state().redirect) return false;
    if (path) *path = state().save_redirect;
    return true;
}

} // namespace nx::dev
