#include "nx/plat/bench_pad.h"

#include "nx/plat/window_switches.h"

#include <cwchar>
#include <mutex>
#include <vector>

namespace nx::plat {

namespace {

struct BenchPadMapping {
    HANDLE mapping = nullptr;
    BenchPadBlock* block = nullptr;
};

// The current user's SID, from the process token.
std::vector<unsigned char> current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool ok = size && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!ok) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    std::vector<unsigned char> copy(GetLengthSid(sid));
    if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
    return copy;
}

// Another local process must not be able to drive both players or open the
// developer picker: the block grants access to the current user alone.
BenchPadMapping create_mapping() {
    BenchPadMapping result;
    std::vector<unsigned char> sid = current_user_sid();
    if (sid.empty()) return result;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid.data());
    std::vector<unsigned char> acl_bytes(acl_size);
    ACL* acl = reinterpret_cast<ACL*>(acl_bytes.data());
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, SECTION_ALL_ACCESS, sid.data()) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE))
        return result;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    wchar_t name[64];
    bench_pad_name(GetCurrentProcessId(), name, 64);
    const HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                              sizeof(BenchPadBlock), name);
    if (!mapping) return result;
    // One made before us carries someone else's security; it is not ours.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mapping);
        return result;
    }
    void* view =
        MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(BenchPadBlock));
    if (!view) {
        CloseHandle(mapping);
        return result;
    }
    result.mapping = mapping;
    result.block = static_cast<BenchPadBlock*>(view);
    return result;
}

const BenchPadMapping& mapping() {
    static const BenchPadMapping m = create_mapping();
    return m;
}

} // namespace

void bench_pad_name(DWORD process_id, wchar_t* out, size_t capacity) {
    std::swprintf(out, capacity, L"Local\\VorelinBenchPad-%lu", process_id);
}

BenchPadBlock* bench_pad_block() {
    return mapping().block;
}

HANDLE bench_pad_mapping() {
    return mapping().mapping;
}

bool bench_pad_active(const BenchPadBlock& b) {
    if (background_mode()) return true;
    if (bench_load(b.held_key) || bench_load(b.pad1_buttons) || bench_load(b.pad1_layout) ||
        bench_load(b.pad2_buttons) || bench_load(b.pad2_present))
        return true;
    for (const int32_t& axis : b.pad1_axes)
        if (bench_load(axis)) return true;
    return false;
}

} // namespace nx::plat
