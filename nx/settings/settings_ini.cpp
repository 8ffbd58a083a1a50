/*
 * Splits INI text into lower-cased sections and keys and converts single values to integers or
 * booleans. Parsing first brings UTF-16 input to UTF-8, then goes line by line, filling a map that
 * lookups search with lower-cased names. Malformed lines are skipped rather than reported, and a
 * failed conversion gives nullopt, which lets the loader keep its default.
 */
#include "nx/settings/settings_ini.h"

namespace nx::settings {
namespace {

// Stripping "\r" here is what makes files with Windows line ends work, since parse splits at "\n"
// alone.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Six payload bits go into each continuation byte, and the first byte takes the rest. U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    // The casts to unsigned char stop bytes from 0x80 up being sign-extended and spoiling the
    // other half of the unit.
    auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const std::uint32_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment
                // consumes the low half, which would otherwise be read again as unpaired.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        append_utf8(out, u);
    }
    return out;
}

std::optional<std::int32_t> parse_int(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Lets 2147483648 through for now, since it is valid after a minus sign; the test after
        // the sign is applied refuses it when positive. Stopping here also keeps long digit runs
        // from overflowing.
        if (value > 2147483648ll) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 2147483647ll) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<bool> parse_bool(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "true" || lower == "1") return true;
    if (lower == "false" || lower == "0") return false;
    return std::nullopt;
}

IniDocument IniDocument::parse(std::string_view bytes) {
    // Declared outside the if because bytes may view it until parsing ends.
    std::string converted;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // The converted byte-order mark is stripped with the other line marks below.
        converted = utf16le_to_utf8(bytes);
        bytes = converted;
    }
    IniDocument doc;
    std::string section;
    std::size_t pos = 0;
    // A last line without "\n" sets pos to size + 1, which ends the loop.
    while (pos <= bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(pos, end - pos);
        pos = end + 1;
        if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[' && line.size() >= 2 && line.back() == ']') {
            section = ascii_lower(trim(line.substr(1, line.size() - 2)));
            // A repeated header continues the earlier section. Keys before the first header go
            // into the section with the empty name.
            doc.sections_[section];
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Splits at the first "=", so a value may contain more of them. When a key is repeated,
        // the last one wins.
        doc.sections_[section][ascii_lower(trim(line.substr(0, eq)))] =
            std::string(trim(line.substr(eq + 1)));
    }
    return doc;
}

// The view points into this document and must not outlive it. A missing key and a key with an
// empty value look the same to the caller.
std::string_view IniDocument::value(std::string_view section, std::string_view key) const {
    const auto s = sections_.find(ascii_lower(section));
    if (s == sections_.end()) return {};
    const auto k = s->second.find(ascii_lower(key));
    if (k == s->second.end()) return {};
    return k->second;
}

} // namespace nx::settings
