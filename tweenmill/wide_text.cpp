/*
 * Both conversions call the system twice, first without a buffer to learn the length and then to
 * fill a string of exactly that size.
 */
#include "tweenmill/wide_text.h"

#include <windows.h>

namespace tweenmill {

std::wstring utf8_to_wide(std::string_view text) {
    // The system call treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return {};
    // Without MB_ERR_INVALID_CHARS the system substitutes U+FFFD for every
    // invalid sequence, which is the replacement the interface promises.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    // The explicit input length means no terminator is counted: the two bytes of "é" give length
    // 1. A failed measurement yields an empty string.
    std::wstring wide(size_t(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
    return wide;
}

std::string wide_to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    // Sized in bytes, not characters: a surrogate pair, two units in, takes four.
    std::string narrow(size_t(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), narrow.data(), length,
                            nullptr, nullptr);
    return narrow;
}

} // namespace tweenmill
