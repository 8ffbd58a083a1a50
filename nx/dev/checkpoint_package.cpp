/*
 * Turns a named entry of the checkpoint package into a temporary save file whose contents match a
 * given SHA-256. A request drops the previous file, finds the package, reads it whole into memory,
 * unpacks and checks the entry there, and only then writes to disk. The steps share one
 * process-wide state without a lock, holding the last file's path and the last error, so calls
 * must not overlap. The hashing functions at the end use none of that state.
 */
#include "nx/dev/checkpoint_package.h"

#include "nx/assets/zip_reader.h"
#include "nx/dev/dev_save.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nx::dev {
namespace {

constexpr DWORD kModulePathLimit = 32'767;
constexpr char kPackageName[] = "dev-checkpoints.pak";

constexpr char kInvalidRequest[] = "Invalid checkpoint package request.";
constexpr char kNoExecutable[] = "Cannot locate the executable.";
constexpr char kNoExecutableFolder[] = "Cannot locate the executable folder.";
constexpr char kNoPackage[] = "Place dev-checkpoints.pak beside the executable.";
constexpr char kBadPackage[] = "Invalid or oversized checkpoint package.";
constexpr char kUnreadableZip[] = "Cannot read checkpoint ZIP package.";
constexpr char kBadEntry[] = "Checkpoint ZIP entry, CRC, length or SHA256 validation failed.";
constexpr char kNoTemporary[] = "Cannot create temporary checkpoint.";
constexpr char kNotExtracted[] = "Cannot extract temporary checkpoint.";
constexpr char kPathTooLong[] = "Temporary checkpoint path is too long.";

struct Package {
    std::wstring isolated_file; // the last prepared file; empty when none
    std::string error;
    std::wstring folder_for_test;
};

Package& package() {
    static Package p;
    return p;
}

// Returns false in every case, so a caller can record the reason and leave in one statement.
bool fail(const char* text) {
    package().error = text;
    return false;
}

// The path is forgotten whatever the delete returns, so a later call never tries the same file
// again.
void forget_file(bool remove) {
    Package& p = package();
    if (remove && !p.isolated_file.empty()) DeleteFileW(p.isolated_file.c_str());
    p.isolated_file.clear();
}

bool package_path(std::wstring* path) {
    Package& p = package();
    if (!p.folder_for_test.empty()) {
        *path = p.folder_for_test + L"dev-checkpoints.pak";
        return true;
    }
    std::wstring exe(kModulePathLimit + 1, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), kModulePathLimit + 1);
    // The buffer has one character more than the limit because a truncated path is reported as the
    // full buffer size: 32,768 here, which is over the limit and refused.
    if (n == 0 || n > kModulePathLimit) return fail(kNoExecutable);
    exe.resize(n);
    const size_t cut = exe.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return fail(kNoExecutableFolder);
    // Keeps the separator, so the package name can be appended directly: "C:\game\nx.exe" becomes
    // "C:\game\".
    exe.resize(cut + 1);
    for (const char* c = kPackageName; *c; ++c) exe.push_back(static_cast<wchar_t>(*c));
    *path = exe;
    return true;
}

// The whole package, read through one handle that is checked first: a plain
// file of 1 byte to 16 MiB.
bool read_package(const std::wstring& path, std::vector<uint8_t>* bytes) {
    // A folder opens too, so that it is refused as what it is.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(kNoPackage);
    BY_HANDLE_FILE_INFORMATION info{};
    // The attributes come from the open handle, not from the path, so they describe the very file
    // that is read below. A link was opened as itself and is refused here, not followed.
    bool good =
        GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    // Checked before the buffer is sized; the limit also keeps the cast to DWORD below lossless.
    good = good && size >= 1 && size <= kCheckpointPackageLimit;
    if (good) {
        bytes->resize(static_cast<size_t>(size));
        DWORD got = 0;
        good =
            ReadFile(file, bytes->data(), static_cast<DWORD>(size), &got, nullptr) && got == size;
    }
    CloseHandle(file);
    return good || fail(kBadPackage);
}

// The archive reader's source callback, with the package's byte vector as opaque. A read across
// the end is shortened: offset 90 and count 20 in a 100-byte package give 10 bytes. The offset is
// tested first because the subtraction would wrap around for one past the end.
size_t read_memory(void* opaque, uint64_t offset, void* dest, size_t count) {
    const auto* bytes = static_cast<const std::vector<uint8_t>*>(opaque);
    if (offset > bytes->size()) return 0;
    const size_t n = std::min<uint64_t>(count, bytes->size() - offset);
    std::memcpy(dest, bytes->data() + offset, n);
    return n;
}

// The entry's whole save, checked by name, method, size, CRC-32 and digest.
bool extract_entry(nx::assets::ZipReader& zip, const char* entry_name, const char* digest,
                   std::vector<uint8_t>* save) {
    if (zip.entry_count() > kCheckpointPackageEntryLimit) return false;
    const std::string_view wanted(entry_name);
    for (uint32_t i = 0; i < zip.entry_count(); ++i) {
        // The first entry with the name decides: if it fails a check, the search ends there and
        // later entries are not tried.
        if (zip.name(i) != wanted) continue;
        nx::assets::ZipEntryStat stat;
        // Method 8 is Deflate, so an entry merely stored is refused too. The size must be exactly
        // that of a save, which is what the buffer below is made for.
        if (!zip.stat(i, stat) || stat.method != 8 || stat.uncompressed_size != kSaveFileSize ||
            stat.is_directory || stat.is_encrypted)
            return false;
        save->assign(kSaveFileSize, 0);
        if (!zip.extract_to_memory(i, save->data(), save->size())) return false;
        zip.end();
        return sha256_matches(save->data(), save->size(), digest);
    }
    return false;
}

// Writes the save to a new file in the user's temporary folder and gives its path as UTF-8. On
// failure no path is handed out, and a file already made is deleted through forget_file.
bool write_temporary(const std::vector<uint8_t>& save, char* out_path, size_t out_size) {
    Package& p = package();
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(folder, L"VDV", 0, name) == 0)
        return fail(kNoTemporary);
    // GetTempFileNameW, given 0, has already created the file, empty. Its path is recorded at once
    // so that the failures below can remove it, and the open that follows truncates an existing
    // file instead of creating one.
    p.isolated_file = name;
    HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_TEMPORARY, nullptr);
    bool written = file != INVALID_HANDLE_VALUE;
    if (written) {
        DWORD put = 0;
        written = WriteFile(file, save.data(), static_cast<DWORD>(save.size()), &put, nullptr) &&
                  put == save.size();
        // Closed before any delete, since the handle was opened without sharing and would make
        // DeleteFileW fail.
        CloseHandle(file);
        // Opening an existing file does not take the attribute given at the open.
        written = written && SetFileAttributesW(name, FILE_ATTRIBUTE_TEMPORARY);
    }
    if (!written) {
        forget_file(true);
        return fail(kNotExtracted);
    }
    // The length of -1 makes the call convert the closing zero as well, so success means that the
    // whole path and its end fit. An out_size of 0 would only ask for the needed length and look
    // like success; prepare_isolated_checkpoint refuses anything below 2.
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, -1, out_path,
                                           static_cast<int>(std::min<size_t>(out_size, INT_MAX)),
                                           nullptr, nullptr);
    if (length <= 0) {
        forget_file(true);
        // A failed conversion may have left part of the path in the buffer.
        if (out_size) out_path[0] = '\0';
        return fail(kPathTooLong);
    }
    return true;
}

} // namespace

bool prepare_isolated_checkpoint(const char* entry_name, const char* digest, const char*,
                                 char* out_path, size_t out_size) {
    Package& p = package();
    // Done before the arguments are checked, so even a refused request ends the life of the file
    // from the last one.
    forget_file(true);
    p.error.clear();
    if (!out_path || !digest || !entry_name || out_size < 2) return fail(kInvalidRequest);
    std::wstring path;
    if (!package_path(&path)) return false;
    std::vector<uint8_t> bytes;
    if (!read_package(path, &bytes)) return false;
    std::vector<uint8_t> save;
    {
        // The reader is given the address of bytes, which is declared outside this block and so
        // outlives it.
        nx::assets::ZipReader zip;
        if (!zip.open(&read_memory, &bytes, bytes.size())) return fail(kUnreadableZip);
        if (!extract_entry(zip, entry_name, digest, &save)) return fail(kBadEntry);
    }
    return write_temporary(save, out_path, out_size);
}

const char* checkpoint_error_text() {
    // The pointer is into the shared string: copy the text if it is needed after another call that
    // sets or clears the error.
    return package().error.c_str();
}

void set_checkpoint_error(const char* text) {
    package().error = text ? text : "";
}

void delete_isolated_checkpoint() {
    forget_file(true);
}

// The comparison is case-sensitive, so a digest in lower-case digits does not match.
bool sha256_matches(const void* bytes, size_t size, const char* expected) {
    if (!expected || std::strlen(expected) != 64) return false;
    char text[65];
    return sha256_text(bytes, size, text) && std::strcmp(text, expected) == 0;
}

bool sha256_text(const void* bytes, size_t size, char out[65]) {
    // BCryptHashData takes a ULONG length. Null bytes are accepted only with a size of 0, which
    // gives the hash of no data.
    if (size > ULONG_MAX || (!bytes && size)) return false;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return false;
    DWORD object_size = 0;
    ULONG got = 0;
    bool ok = BCRYPT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH,
                                               reinterpret_cast<PUCHAR>(&object_size),
                                               sizeof object_size, &got, 0));
    // Working memory for the hash object; it must stay alive until BCryptDestroyHash below.
    std::vector<UCHAR> object(ok ? object_size : 0);
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR digest[32] = {};
    // After one failure the remaining steps are skipped, but control still reaches the clean-up.
    ok = ok && BCRYPT_SUCCESS(
                   BCryptCreateHash(algorithm, &hash, object.data(), object_size, nullptr, 0, 0));
    ok = ok && BCRYPT_SUCCESS(BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(bytes)),
                                             static_cast<ULONG>(size), 0));
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return false;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 32; ++i) {
        // High half first: the byte 0x3A becomes "3A".
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[64] = '\0';
    return true;
}

void use_checkpoint_package_folder_for_test(const wchar_t* folder) {
    package().folder_for_test = folder ? folder : L"";
}

} // namespace nx::dev
