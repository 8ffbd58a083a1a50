/*
 * Reads the SID of the process token's user, builds an access list with one entry for it, then
 * creates and maps the section under that list. The first step to fail ends the work with an empty
 * result; on success the handle and the view pass to the caller.
 */
#include "nx/core/private_mapping.h"

#include <cstdint>
#include <vector>

namespace nx {
namespace {

std::vector<unsigned char> current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // This call is meant to fail: it only reports the size needed, and a size left at 0 counts as
    // failure below.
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

} // namespace

PrivateMapping create_private_mapping(const wchar_t* name, size_t bytes) {
    PrivateMapping result;
    std::vector<unsigned char> sid = current_user_sid();
    if (sid.empty()) return result;
    // ACCESS_ALLOWED_ACE already counts the SID's first 4 bytes, so a 28-byte SID gives 8 + 12 +
    // 28 = 48, 4 more than needed.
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
    const HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE,
                                              static_cast<DWORD>(uint64_t{bytes} >> 32),
                                              static_cast<DWORD>(bytes), name);
    if (!mapping) return result;
    // An existing name still yields a valid handle, to the block already there; only the last
    // error tells, so no other call may come before this check.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mapping);
        return result;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
    if (!view) {
        CloseHandle(mapping);
        return result;
    }
    result.mapping = mapping;
    result.view = view;
    return result;
}

} // namespace nx
