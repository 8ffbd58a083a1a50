/*
 * Turns the split command line into a StartupOptions in one left-to-right pass.
 * parse_startup_options writes into the caller's struct as it goes and reads the same fields back
 * to detect repeats, so the struct has to arrive with its defaults. The first problem ends the
 * walk with a fixed text and leaves the options already stored as they are; arguments it does not
 * recognise are skipped.
 */
#include "nx/app/startup_options.h"

#include <windows.h>

#include <cwchar>

namespace nx {
namespace {

constexpr DWORD kPathCapacity = 32768;

constexpr const wchar_t* kDevLevelUsage =
    L"Use --dev-level followed by one numeric destination ID, or use --dev-menu.";
constexpr const wchar_t* kDevLevelValue =
    L"The --dev-level destination ID must be a positive decimal number.";
constexpr const wchar_t* kOneStartOption =
    L"Choose one startup option, --dev-level ID or --dev-menu.";
constexpr const wchar_t* kPackUsage =
    L"Use --assets-pak followed by the path to your shared asset pack.";
constexpr const wchar_t* kPackUnresolved = L"Could not resolve the path supplied to --assets-pak.";

// Digits only, 1 to 4,294,967,295; the caller has checked the first digit.
bool parse_destination(const std::wstring& text, uint32_t* value) {
    uint64_t total = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        total = total * 10 + static_cast<uint64_t>(c - L'0');
        // Tested after each digit, so total is below 2^32 before the next multiplication and the
        // 64-bit sum cannot wrap: 4294967296 fails at its tenth digit.
        if (total > 0xFFFFFFFFull) return false;
    }
    if (total == 0) return false;
    *value = static_cast<uint32_t>(total);
    return true;
}

} // namespace

const wchar_t* parse_startup_options(const std::vector<std::wstring>& arguments,
                                     StartupOptions* options) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::wstring& argument = arguments[i];
        bool has_next = i + 1 < arguments.size();
        if (argument == L"--dev-level") {
            if (options->destination_id || options->dev_menu || !has_next) return kDevLevelUsage;
            const std::wstring& value = arguments[i + 1];
            // The first character picks the text: "abc" gets the usage text here, while "12x" and
            // "0" start with a digit and get the value text below.
            if (value.empty() || value[0] < L'0' || value[0] > L'9') return kDevLevelUsage;
            if (!parse_destination(value, &options->destination_id)) return kDevLevelValue;
            ++i;
        } else if (argument == L"--dev-menu") {
            if (options->destination_id || options->dev_menu) return kOneStartOption;
            options->dev_menu = true;
        } else if (argument == L"--assets-pak") {
            if (!options->pack_path.empty() || !has_next) return kPackUsage;
            const std::wstring& value = arguments[i + 1];
            if (value.empty() || value.rfind(L"--", 0) == 0) return kPackUsage;
            std::wstring full(kPathCapacity, L'\0');
            DWORD n = GetFullPathNameW(value.c_str(), kPathCapacity, full.data(), nullptr);
            // On success the result is the length without the terminator; for a buffer that is too
            // small it is the size needed, so n at or above the capacity means no usable path.
            if (n == 0 || n >= kPathCapacity) return kPackUnresolved;
            full.resize(n);
            options->pack_path = full;
            ++i;
        }
    }
    return nullptr;
}

} // namespace nx
